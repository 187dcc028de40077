#include "platform/Platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/Error.h"

namespace duskmere::platform {

std::string NativePath(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

bool FileExists(std::string_view path) {
  struct stat st {};
  return ::stat(NativePath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(std::string_view path) {
  struct stat st {};
  return ::stat(NativePath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CreateDirectories(std::string_view path) {
  std::error_code ec;
  std::filesystem::create_directories(NativePath(path), ec);
  return !ec && DirectoryExists(path);
}

bool RemoveFile(std::string_view path) { return ::unlink(NativePath(path).c_str()) == 0; }

std::string CurrentDirectory() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  if (ec) throw Error("Cannot read the current directory: " + ec.message());
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool SetCurrentDirectory(std::string_view path) {
  if (path.empty()) return false;
  return ::chdir(NativePath(path).c_str()) == 0;
}

namespace {

// Reads from fd until its end into out; returns 0 or the errno of the failure.
int ReadFd(int fd, std::string& out) {
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Reads the whole file into out; returns 0 or the errno of the failure.
int ReadAll(const std::string& native, std::string& out) {
  int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return EISDIR;
  }
  int e = ReadFd(fd, out);
  ::close(fd);
  return e;
}

// Writes all of content at offset 0 of fd; returns 0 or the errno of the failure.
int WriteAllAt(int fd, std::string_view content) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::pwrite(fd, content.data() + done, content.size() - done,
                         static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Overwrites the file itself, for a file that cannot be renamed over. The content
// is written before the file is cut, so a write that fails part-way (a full disk)
// never leaves it shorter than before; the old content is then written back.
int RewriteInPlace(const std::string& native, std::string_view content) {
  int fd = ::open(native.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return errno;
  std::string old;
  int e = ReadFd(fd, old);
  if (e == 0) {
    e = WriteAllAt(fd, content);
    if (e == 0 && ::ftruncate(fd, static_cast<off_t>(content.size())) != 0) e = errno;
    if (e == 0 && ::fsync(fd) != 0) e = errno;
    if (e != 0) {
      WriteAllAt(fd, old);
      (void)::ftruncate(fd, static_cast<off_t>(old.size()));
      ::fsync(fd);
    }
  }
  if (::close(fd) != 0 && e == 0) e = errno;
  return e;
}

}  // namespace

std::optional<std::string> TryReadFile(std::string_view path) {
  std::string out;
  if (ReadAll(NativePath(path), out) != 0) return std::nullopt;
  return out;
}

std::string ReadFile(std::string_view path) {
  std::string out;
  if (int e = ReadAll(NativePath(path), out); e != 0) {
    throw Error("Cannot read file \"" + std::string(path) + "\". " + SystemErrorText(e));
  }
  return out;
}

std::string TemporaryNameBeside(std::string_view path) {
  static std::atomic<unsigned> counter{0};
  return std::string(path) + ".tmp" + std::to_string(::getpid()) + "." +
         std::to_string(counter.fetch_add(1));
}

int TryReplaceFileContent(std::string_view path, std::string_view content, BusyFile busy) {
  const std::string native = NativePath(path);
  const std::string temp = NativePath(TemporaryNameBeside(path));
  auto fail = [&](int e) {
    ::unlink(temp.c_str());
    return e;
  };
  struct stat st {};
  const bool existed = ::stat(native.c_str(), &st) == 0;
  const mode_t mode = existed ? (st.st_mode & 07777) : 0;
  // A new file gets the usual permissions under the umask; a replaced one keeps its own.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, existed ? 0600 : 0666);
  if (fd < 0) return errno;
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(e);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || (existed && ::fchmod(fd, mode) != 0)) {
    int e = errno;
    ::close(fd);
    return fail(e);
  }
  if (::close(fd) != 0) return fail(errno);
  if (::rename(temp.c_str(), native.c_str()) != 0) {
    const int e = fail(errno);
    if (e == EBUSY && busy == BusyFile::RewriteInPlace) return RewriteInPlace(native, content);
    return e;
  }
  return 0;
}

void ReplaceFileContent(std::string_view path, std::string_view content) {
  if (int e = TryReplaceFileContent(path, content); e != 0) {
    throw Error("Cannot write file \"" + std::string(path) + "\". " + SystemErrorText(e));
  }
}

int ReadFileReportingError(std::string_view path, std::string& out) {
  return ReadAll(NativePath(path), out);
}

std::string SystemHostsFile() { return "/etc/hosts"; }

std::string SystemErrorText(int error) { return std::strerror(error); }

std::string ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::optional<std::uint64_t> FileSize(std::string_view path) {
  struct stat st {};
  if (::stat(NativePath(path).c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace duskmere::platform
