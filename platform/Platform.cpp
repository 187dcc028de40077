#include "platform/Platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/Error.h"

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

// Reads the whole file into out; returns 0 or the errno of the failure.
int ReadAll(const std::string& native, std::string& out) {
  int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return EISDIR;
  }
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return 0;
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

void ReplaceFileContent(std::string_view path, std::string_view content) {
  const std::string native = NativePath(path);
  const std::string temp = NativePath(TemporaryNameBeside(path));
  auto fail = [&](int e) {
    ::unlink(temp.c_str());
    throw Error("Cannot write file \"" + std::string(path) + "\". " + SystemErrorText(e));
  };
  struct stat st {};
  const bool existed = ::stat(native.c_str(), &st) == 0;
  const mode_t mode = existed ? (st.st_mode & 07777) : 0;
  // A new file gets the usual permissions under the umask; a replaced one keeps its own.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, existed ? 0600 : 0666);
  if (fd < 0) throw Error("Cannot write file \"" + std::string(path) + "\". " + SystemErrorText(errno));
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      fail(e);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || (existed && ::fchmod(fd, mode) != 0)) {
    int e = errno;
    ::close(fd);
    fail(e);
  }
  if (::close(fd) != 0) fail(errno);
  if (::rename(temp.c_str(), native.c_str()) != 0) fail(errno);
}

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
