#include "platform/Platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/Error.h"
#include "platform/File.h"
#include "platform/FileFaults.h"

namespace duskmere::platform {

std::string NativePath(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::string AbsolutePath(std::string_view text) {
  std::error_code ec;
  auto full = std::filesystem::absolute(NativePath(text), ec);
  return ec ? NativePath(text) : full.lexically_normal().string();
}

std::string LinkTarget(std::string_view path) {
  const std::string native = NativePath(path);
  struct stat st {};
  if (::lstat(native.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::string(path);
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::canonical(native, ec);
  return ec ? std::string(path) : target.string();
}

bool SameFileName(std::string_view a, std::string_view b) {
  return a == b;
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

bool RemoveFile(std::string_view path) {
  std::size_t none = 0;
  if (detail::FaultBefore(FileStep::Remove, path, none) != 0) return false;
  return ::unlink(NativePath(path).c_str()) == 0;
}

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
int ReadAll(std::string_view path, std::string& out) {
  out.clear();
  SequentialFile file;
  if (int e = file.TryOpen(path); e != 0) return e;
  char buf[65536];
  for (;;) {
    std::size_t n = 0;
    if (int e = file.TryRead(buf, sizeof buf, n); e != 0) return e;
    if (n == 0) return 0;
    out.append(buf, n);
  }
}

// Writes all of content at offset 0 of fd; returns 0 or the errno of the failure.
int WriteAllAt(int fd, std::string_view content) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n =
        ::pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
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
  if (ReadAll(path, out) != 0) return std::nullopt;
  return out;
}

std::string ReadFile(std::string_view path) {
  std::string out;
  if (int e = ReadAll(path, out); e != 0) {
    throw Error("Cannot read file \"" + NativePath(path) + "\". " + SystemErrorText(e));
  }
  return out;
}

int TryReplaceFileContent(std::string_view path, std::string_view content, BusyFile busy) {
  AtomicFile file;
  int e = file.TryCreate(path, Flush::Content);
  if (e == 0) e = file.TryWrite(content.data(), content.size());
  if (e != 0) return e;
  // A file that cannot be renamed over (a bind mount) gets the content in place.
  e = file.TryCommit();
  if (e == EBUSY && busy == BusyFile::RewriteInPlace)
    return RewriteInPlace(NativePath(path), content);
  return e;
}

void ReplaceFileContent(std::string_view path, std::string_view content) {
  if (int e = TryReplaceFileContent(path, content); e != 0) {
    throw Error("Cannot write file \"" + NativePath(path) + "\". " + SystemErrorText(e));
  }
}

int ReadFileReportingError(std::string_view path, std::string& out) {
  return ReadAll(path, out);
}

std::string SystemHostsFile() {
  return "/etc/hosts";
}

std::string HostsFileLocation() {
  const char* trial = std::getenv(kHostsFileVariable);
  return trial && *trial ? std::string(trial) : SystemHostsFile();
}

std::string SystemErrorText(int error) {
  return std::strerror(error);
}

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
