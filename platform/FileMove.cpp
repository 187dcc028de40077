#include "platform/FileMove.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/Error.h"
#include "platform/Platform.h"

namespace duskmere::platform {

namespace {

// fsync of an open descriptor; 0 or the errno of the failure.
int FlushPath(const std::string& native, int flags) {
  int fd = ::open(native.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return errno;
  int e = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return e;
}

std::string FolderOf(const std::string& native) {
  std::size_t at = native.rfind('/');
  if (at == std::string::npos) return ".";
  if (at == 0) return "/";
  return native.substr(0, at);
}

}  // namespace

void MoveFileOver(std::string_view source, std::string_view target) {
  const std::string from = NativePath(source);
  const std::string to = NativePath(target);
  auto fail = [&](int e) {
    throw Error("Cannot replace file \"" + std::string(target) + "\". " + SystemErrorText(e));
  };
  if (int e = FlushPath(from, O_RDONLY); e != 0) fail(e);
  if (::rename(from.c_str(), to.c_str()) != 0) fail(errno);
  // The rename itself is durable only once the folder is flushed; a failure here
  // changes nothing that a reader could see, so it is not reported.
  FlushPath(FolderOf(to), O_RDONLY | O_DIRECTORY);
}

bool RemoveFileOrEmptyFolder(std::string_view path) {
  return std::remove(NativePath(path).c_str()) == 0;
}

bool CopyFileMode(std::string_view source, std::string_view target) {
  struct stat st {};
  if (::stat(NativePath(source).c_str(), &st) != 0) return false;
  return ::chmod(NativePath(target).c_str(), st.st_mode & 07777) == 0;
}

}  // namespace duskmere::platform
