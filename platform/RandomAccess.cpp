/*
 * Reads and writes files by absolute offset with pread and pwrite, so no call depends on a shared
 * file position. Both classes own one descriptor from constructor to destructor and pass their
 * transfers to the same two loops, which return an error number that the caller turns into an
 * Error naming the path. Small files take another way: each is written under a temporary name and
 * renamed, and one later flush covers the whole file system.
 */
#include "platform/RandomAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/Error.h"
#include "platform/Platform.h"

namespace duskmere::platform {

namespace {

[[noreturn]] void Fail(const char* what, const std::string& path, int error) {
  throw Error(std::string(what) + " \"" + path + "\". " + SystemErrorText(error));
}

// Reads exactly size bytes at offset; 0, EIO for a file that ends first, or errno.
int ReadExactly(int fd, std::uint64_t offset, void* out, std::size_t size) {
  auto* p = static_cast<char*>(out);
  // One call may deliver less than asked: of 10 bytes at offset 100, after 4 arrive, the next
  // round asks for 6 at 104. On failure, out may already be partly filled.
  while (size > 0) {
    const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return 0;
}

int WriteExactly(int fd, std::uint64_t offset, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return 0;
}

}  // namespace

RandomReader::RandomReader(std::string_view path) : path_(path) {
  fd_ = ::open(NativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) Fail("Cannot open file", path_, errno);
  struct stat st {};
  // Opening a folder read-only succeeds, so the type is checked here. The destructor does not run
  // when a constructor throws, hence the close by hand before Fail.
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int e = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd_);
    Fail("Cannot open file", path_, e);
  }
  // Taken once at opening; ReadAt does not consult it, but relies on the file's real end.
  size_ = static_cast<std::uint64_t>(st.st_size);
}

RandomReader::~RandomReader() { ::close(fd_); }

void RandomReader::ReadAt(std::uint64_t offset, void* out, std::size_t size) const {
  if (int e = ReadExactly(fd_, offset, out, size); e != 0) Fail("Cannot read file", path_, e);
}

RandomWriter::RandomWriter(std::string_view path) : path_(path) {
  // Without O_TRUNC existing bytes stay; O_NOFOLLOW makes the open fail when the last part of the
  // path is a symbolic link.
  fd_ = ::open(NativePath(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd_ < 0) Fail("Cannot create file", path_, errno);
}

RandomWriter::~RandomWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint64_t RandomWriter::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) Fail("Cannot write file", path_, errno);
  return static_cast<std::uint64_t>(st.st_size);
}

void RandomWriter::Resize(std::uint64_t size) {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) Fail("Cannot write file", path_, errno);
}

void RandomWriter::WriteAt(std::uint64_t offset, const void* data, std::size_t size) {
  if (int e = WriteExactly(fd_, offset, data, size); e != 0) Fail("Cannot write file", path_, e);
}

void RandomWriter::ReadAt(std::uint64_t offset, void* out, std::size_t size) const {
  if (int e = ReadExactly(fd_, offset, out, size); e != 0) Fail("Cannot read file", path_, e);
}

void RandomWriter::Close() {
  const int fd = fd_;
  // Cleared before closing, so that the destructor does not close the same number again when Fail
  // throws, and a second Close does nothing.
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) Fail("Cannot write file", path_, errno);
}

void WriteFileUnflushed(std::string_view path, std::string_view content) {
  const std::string native = NativePath(path);
  const std::string temp = NativePath(TemporaryNameBeside(path));
  // O_EXCL refuses a temporary name already in use; that failure leaves before the unlink below,
  // so the other file stays.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) Fail("Cannot write file", std::string(path), errno);
  int e = WriteExactly(fd, 0, content.data(), content.size());
  // The close always runs, but its error counts only when the write had none: the first failure is
  // the one reported.
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e == 0 && ::rename(temp.c_str(), native.c_str()) != 0) e = errno;
  if (e != 0) {
    ::unlink(temp.c_str());
    Fail("Cannot write file", std::string(path), e);
  }
}

void FlushFileSystem(std::string_view path) {
  const int fd = ::open(NativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail("Cannot write file", std::string(path), errno);
  // syncfs takes any descriptor on the file system, so a read-only one will do, even of a folder.
  const int e = ::syncfs(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (e != 0) Fail("Cannot write file", std::string(path), e);
}

}  // namespace duskmere::platform
