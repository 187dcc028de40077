// Platform.h on Linux.
#include "platform/Platform.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/Error.h"

namespace duskmere::platform {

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

std::string SystemHostsFile() {
  return "/etc/hosts";
}

std::string SystemErrorText(int error) {
  return std::strerror(error);
}

std::string ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::optional<std::uint64_t> FreeDiskSpace(std::string_view folder) {
  struct statvfs fs {};
  if (::statvfs(NativePath(folder).c_str(), &fs) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_frsize);
}

}  // namespace duskmere::platform
