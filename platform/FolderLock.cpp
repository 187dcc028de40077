#include "platform/FolderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Platform.h"

namespace duskmere::platform {

FolderLock::~FolderLock() {
  Release();
}

void FolderLock::Release() {
  if (handle_ == kNone) return;
  // Removed while still held: a launcher that opened the file meanwhile finds
  // its name gone once it has the lock, and takes a new file (TryLock).
  ::unlink(NativePath(path_).c_str());
  ::close(static_cast<int>(handle_));
  handle_ = kNone;
}

LockResult FolderLock::TryLock(std::string_view path, int* error) {
  if (handle_ != kNone) return LockResult::Held;
  const std::string native = NativePath(path);
  auto unavailable = [error](int e) {
    if (error != nullptr) *error = e;
    return LockResult::Unavailable;
  };
  for (;;) {
    const int fd = ::open(native.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return unavailable(errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      ::close(fd);
      if (e == EWOULDBLOCK) return LockResult::HeldByOther;
      if (e == EINTR) continue;
      return unavailable(e);
    }
    // The lock counts only on the file that still bears the name: the one before
    // may have been removed by its holder between the open and the lock.
    struct stat held {
    }, named{};
    if (::fstat(fd, &held) == 0 && ::lstat(native.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      handle_ = fd;
      path_ = path;
      return LockResult::Held;
    }
    ::close(fd);
  }
}

}  // namespace duskmere::platform
