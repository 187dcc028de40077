// The lock that keeps two launchers (the window or the tool) from working on one
// client folder at once: an exclusive lock on a file in that folder, held while the
// object lives and let go by the system when the process ends, however it ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace duskmere::platform {

enum class LockResult {
  Held,         // this object holds the lock now
  HeldByOther,  // another process holds it: nothing may be changed
  Unavailable,  // the lock file cannot be made (a folder no one may write to)
};

class FolderLock {
 public:
  FolderLock() = default;
  // Release().
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // Takes the lock on the file at path without waiting, the file created when
  // missing but never through a link. error is the system's error number when
  // the result is Unavailable.
  LockResult TryLock(std::string_view path, int* error = nullptr);

  // Lets the lock go and removes its file; nothing when it is not held.
  void Release();

  bool Held() const { return handle_ != kNone; }

 private:
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t handle_ = kNone;  // the system's handle, opaque to callers
  std::string path_;
};

}  // namespace duskmere::platform
