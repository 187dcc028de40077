// FolderLock on Windows: the lock file opened with FILE_FLAG_DELETE_ON_CLOSE and
// locked with LockFileEx; the system removes it and lets the lock go when the
// handle closes, however the process ends.
#include <windows.h>

#include <cerrno>

#include "platform/FolderLock.h"
#include "platform/Win32.h"

namespace duskmere::platform {

FolderLock::~FolderLock() {
  Release();
}

void FolderLock::Release() {
  if (handle_ == kNone) return;
  const HANDLE h = reinterpret_cast<HANDLE>(handle_);
  OVERLAPPED at{};
  ::UnlockFileEx(h, 0, 1, 0, &at);
  ::CloseHandle(h);  // deletes the file
  handle_ = kNone;
}

LockResult FolderLock::TryLock(std::string_view path, int* error) {
  if (handle_ != kNone) return LockResult::Held;
  auto unavailable = [error](int e) {
    if (error != nullptr) *error = e;
    return LockResult::Unavailable;
  };
  const std::wstring wide = win::WidePath(path);
  const DWORD a = ::GetFileAttributesW(wide.c_str());
  if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT)) return unavailable(ELOOP);
  const HANDLE h =
      ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    // Another holder's file is being deleted on its close: it still holds the lock.
    if (code == ERROR_ACCESS_DENIED && a != INVALID_FILE_ATTRIBUTES) return LockResult::HeldByOther;
    return unavailable(win::ErrorNumberOf(code));
  }
  OVERLAPPED at{};
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD code = ::GetLastError();
    ::CloseHandle(h);
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return LockResult::HeldByOther;
    return unavailable(win::ErrorNumberOf(code));
  }
  handle_ = reinterpret_cast<std::intptr_t>(h);
  path_ = path;
  return LockResult::Held;
}

}  // namespace duskmere::platform
