// Platform.h on Windows: paths with "\", the wide-character API, the Windows folder.
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/Error.h"
#include "platform/Platform.h"
#include "platform/Win32.h"

namespace duskmere::platform {

namespace {

DWORD Attributes(std::string_view path) {
  return ::GetFileAttributesW(win::WidePath(path).c_str());
}

}  // namespace

std::string AbsolutePath(std::string_view text) {
  const std::wstring wide = win::WidePath(text);
  const DWORD n = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return NativePath(text);
  std::wstring full(n, L'\0');
  const DWORD got = ::GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
  if (got == 0 || got >= n) return NativePath(text);
  full.resize(got);
  return win::Narrow(full);
}

// A link followed to its end (GetFinalPathNameByHandle), for a path that is one.
std::string LinkTarget(std::string_view path) {
  const std::wstring wide = win::WidePath(path);
  const DWORD a = ::GetFileAttributesW(wide.c_str());
  if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_REPARSE_POINT)) return std::string(path);
  const HANDLE h =
      ::CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::string(path);
  wchar_t buffer[MAX_PATH * 2] = {};
  const DWORD n = ::GetFinalPathNameByHandleW(h, buffer, MAX_PATH * 2, FILE_NAME_NORMALIZED);
  ::CloseHandle(h);
  if (n == 0 || n >= MAX_PATH * 2) return std::string(path);
  std::wstring target(buffer, n);
  if (target.rfind(L"\\\\?\\", 0) == 0) target.erase(0, 4);
  return win::Narrow(target);
}

// Windows compares file names without regard to letter case.
bool SameFileName(std::string_view a, std::string_view b) {
  const std::wstring wa = win::Wide(a);
  const std::wstring wb = win::Wide(b);
  return ::CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(),
                                static_cast<int>(wb.size()), TRUE) == CSTR_EQUAL;
}

bool FileExists(std::string_view path) {
  const DWORD a = Attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(std::string_view path) {
  const DWORD a = Attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool CreateDirectories(std::string_view path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(win::WidePath(path)), ec);
  return !ec && DirectoryExists(path);
}

std::string CurrentDirectory() {
  const DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  std::wstring buf(n, L'\0');
  const DWORD got = ::GetCurrentDirectoryW(n, buf.data());
  if (got == 0 || got >= n) {
    throw Error("Cannot read the current directory: " + win::MessageOf(::GetLastError()));
  }
  buf.resize(got);
  // A drive's root keeps its backslash ("C:\"), as the system gives it.
  if (buf.size() > 3 && buf.back() == L'\\') buf.pop_back();
  return win::Narrow(buf);
}

bool SetCurrentDirectory(std::string_view path) {
  if (path.empty()) return false;
  return ::SetCurrentDirectoryW(win::WidePath(path).c_str()) != 0;
}

std::string SystemHostsFile() {
  wchar_t buf[MAX_PATH];
  const UINT n = ::GetWindowsDirectoryW(buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::string();
  return win::Narrow(std::wstring(buf, n)) + "\\system32\\drivers\\etc\\hosts";
}

std::string SystemErrorText(int error) {
  if (error >= win::kWindowsCodeBase) {
    return win::MessageOf(static_cast<unsigned long>(error - win::kWindowsCodeBase));
  }
  return std::strerror(error);
}

std::string ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::string();
    if (n < buf.size()) {
      buf.resize(n);
      return win::Narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::uint64_t> FreeDiskSpace(std::string_view folder) {
  ULARGE_INTEGER available{};
  if (!::GetDiskFreeSpaceExW(win::WidePath(folder).c_str(), &available, nullptr, nullptr)) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(available.QuadPart);
}

}  // namespace duskmere::platform
