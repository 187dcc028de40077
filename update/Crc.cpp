/*
 * Computes a table-driven CRC-32 and gives it as decimal text. CrcUpdate carries the raw running
 * value, neither preset nor inverted, so that blocks can be chained; FileCrc starts it at all
 * ones, feeds it reads of up to 64 KiB and inverts the result at the end. An empty file therefore
 * comes out as 0.
 */
#include "update/Crc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/Error.h"
#include "platform/Platform.h"

namespace duskmere {
namespace {

constexpr CrcTableType kTable = MakeCrcTable();
constexpr std::size_t kFileBlock = 65536;

}  // namespace

const CrcTableType& CrcTable() { return kTable; }

std::uint32_t CrcUpdate(std::uint32_t crc, const void* buffer, std::size_t length) {
  if (buffer == nullptr || length == 0) return crc;
  const auto* p = static_cast<const unsigned char*>(buffer);
  for (std::size_t i = 0; i < length; ++i) crc = (crc >> 8) ^ kTable[(crc ^ p[i]) & 0xFFu];
  return crc;
}

std::uint32_t FileCrc(std::string_view path) {
  const std::string native = platform::NativePath(path);
  auto fail = [&](int e) -> Error {
    return Error("Cannot open file \"" + std::string(path) + "\". " + platform::SystemErrorText(e));
  };
  int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw fail(errno);
  struct stat st {};
  // Opening a folder read-only succeeds, so it is turned away here with the open message instead
  // of failing at the first read.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw fail(EISDIR);
  }
  auto buffer = std::make_unique<unsigned char[]>(kFileBlock);
  std::uint32_t crc = 0xFFFFFFFFu;
  for (;;) {
    ssize_t n = ::read(fd, buffer.get(), kFileBlock);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before close, which may overwrite errno.
      int e = errno;
      ::close(fd);
      throw Error("Cannot read file \"" + std::string(path) + "\". " + platform::SystemErrorText(e));
    }
    if (n == 0) break;
    crc = CrcUpdate(crc, buffer.get(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return crc ^ 0xFFFFFFFFu;
}

std::string CrcText(std::uint32_t crc) { return std::to_string(crc); }

}  // namespace duskmere
