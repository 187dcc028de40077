#include "platform/NewFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/Error.h"
#include "platform/Platform.h"

namespace duskmere::platform {

void CreateNewFile(std::string_view path, std::string_view content, unsigned mode) {
  const std::string native = NativePath(path);
  auto fail = [&](int e) {
    throw Error("Cannot create file \"" + std::string(path) + "\". " + SystemErrorText(e));
  };
  // O_EXCL also refuses a dangling link, so nothing outside path is ever created.
  const int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        static_cast<mode_t>(mode));
  if (fd < 0) fail(errno);
  std::size_t done = 0;
  int e = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      e = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (e == 0 && ::fsync(fd) != 0) e = errno;
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e != 0) {
    ::unlink(native.c_str());
    fail(e);
  }
}

}  // namespace duskmere::platform
