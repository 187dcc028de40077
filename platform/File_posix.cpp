// File.h's steps on Linux: descriptors, openat chains below the client folder,
// fsync and syncfs.
#include "platform/File.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "platform/FileFaults.h"
#include "platform/FileSteps.h"
#include "platform/Platform.h"

namespace duskmere::platform {

namespace {

// The most one read or write system call is asked for: Linux moves at most about
// 2 GiB in one call, so larger buffers are done in parts.
constexpr std::size_t kMaxStep = std::size_t{1} << 30;
// How deep the sweep goes below the client folder; no client has folders nested
// this deep, and a deeper tree cannot run it out of descriptors.
constexpr int kSweepDepth = 64;

int Fd(std::intptr_t handle) {
  return static_cast<int>(handle);
}

using detail::Fault;

FileStatus StatusFrom(const struct stat& st) {
  FileStatus s;
  s.Kind = S_ISREG(st.st_mode)   ? FileKind::Regular
           : S_ISDIR(st.st_mode) ? FileKind::Folder
                                 : FileKind::Other;
  s.Size = static_cast<std::uint64_t>(st.st_size);
  s.ModifiedTime = static_cast<std::int64_t>(st.st_mtime);
  s.ModifiedNanoseconds = static_cast<std::int32_t>(st.st_mtim.tv_nsec);
  s.Permissions = static_cast<unsigned>(st.st_mode & 07777);
  return s;
}

// Opens path for reading with flags, its status taken; a folder is refused with
// EISDIR. 0 and handle/status set, or the error number.
int OpenForReading(std::string_view path, int flags, std::intptr_t& handle, FileStatus& status) {
  if (int e = Fault(FileStep::Open, path); e != 0) return e;
  const int fd = ::open(NativePath(path).c_str(), flags | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st {};
  int e = ::fstat(fd, &st) == 0 ? 0 : errno;
  if (e == 0 && S_ISDIR(st.st_mode)) e = EISDIR;
  if (e != 0) {
    ::close(fd);
    return e;
  }
  handle = fd;
  status = StatusFrom(st);
  return 0;
}

// The folder part of a native path ("." when there is none).
std::string FolderOf(const std::string& native) {
  const std::size_t at = native.rfind('/');
  if (at == std::string::npos) return ".";
  if (at == 0) return "/";
  return native.substr(0, at);
}

// Flushes the file or folder at native path; 0 or the error number.
int SyncPath(std::string_view path, const std::string& native, int flags) {
  if (int e = Fault(FileStep::Sync, path); e != 0) return e;
  const int fd = ::open(native.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return errno;
  const int e = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return e;
}

// A descriptor of the system, closed when it goes.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int Get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Opens within, then each of the first count names below it as a real folder
// (never through a link), creating the missing ones when create is set.
int OpenFolders(std::string_view within, const std::vector<std::string>& names, std::size_t count,
                bool create, Descriptor& folder) {
  Descriptor at(::open(NativePath(within).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (at.Get() < 0) return errno;
  for (std::size_t i = 0; i < count; ++i) {
    const char* name = names[i].c_str();
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = ::openat(at.Get(), name, kFlags);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(at.Get(), name, 0777) != 0 && errno != EEXIST) return errno;
      next = ::openat(at.Get(), name, kFlags);
    }
    if (next < 0) return errno;
    at = Descriptor(next);
  }
  folder = std::move(at);
  return 0;
}

// The folder that holds path, reached from within through real folders only, and
// path's own name in it.
int OpenParentWithin(std::string_view within, std::string_view path, Descriptor& folder,
                     std::string& leaf) {
  std::vector<std::string> names;
  if (int e = detail::NamesBelow(within, path, names); e != 0) return e;
  if (int e = OpenFolders(within, names, names.size() - 1, false, folder); e != 0) return e;
  leaf = names.back();
  return 0;
}

// Removes the files of folder (and of its real folders, down to depth) that
// isLeftover names; returns how many.
std::size_t SweepFolder(int folder, int depth,
                        const std::function<bool(std::string_view)>& isLeftover) {
  // A folder of its own descriptor: closedir closes it, the caller's stays open.
  const int own = ::dup(folder);
  if (own < 0) return 0;
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    ::close(own);
    return 0;
  }
  std::vector<std::string> folders;
  std::vector<std::string> leftovers;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      folders.emplace_back(name);
    } else if (IsTemporaryName(name) || (isLeftover && isLeftover(name))) {
      leftovers.emplace_back(name);
    }
  }
  ::closedir(dir);
  std::size_t removed = 0;
  for (const std::string& name : leftovers)
    removed += ::unlinkat(folder, name.c_str(), 0) == 0 ? 1 : 0;
  if (depth == 0) return removed;
  for (const std::string& name : folders) {
    Descriptor below(
        ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (below.Get() >= 0) removed += SweepFolder(below.Get(), depth - 1, isLeftover);
  }
  return removed;
}

// Reads from fd until its end into out; returns 0 or the errno of the failure.
int ReadFd(int fd, std::string& out) {
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Writes all of content at offset 0 of fd; returns 0 or the errno of the failure.
int WriteAllAt(int fd, std::string_view content) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n =
        ::pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

namespace detail {

int SyncFile(std::string_view path, std::string_view within) {
  if (within.empty()) return SyncPath(path, NativePath(path), O_RDONLY);
  if (int e = Fault(FileStep::Sync, path); e != 0) return e;
  Descriptor folder;
  std::string leaf;
  if (int e = OpenParentWithin(within, path, folder, leaf); e != 0) return e;
  const Descriptor file(::openat(folder.Get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.Get() < 0) return errno;
  return ::fsync(file.Get()) == 0 ? 0 : errno;
}

// A failed folder flush changes nothing a reader could see, so it is not reported.
int RenameWithin(std::string_view source, std::string_view target, Flush flush,
                 std::string_view within) {
  if (int e = Fault(FileStep::Rename, source); e != 0) return e;
  if (within.empty()) {
    const std::string to = NativePath(target);
    if (::rename(NativePath(source).c_str(), to.c_str()) != 0) return errno;
    if (flush == Flush::ContentAndFolder) SyncPath(target, FolderOf(to), O_RDONLY | O_DIRECTORY);
    return 0;
  }
  Descriptor from, to;
  std::string fromName, toName;
  if (int e = OpenParentWithin(within, source, from, fromName); e != 0) return e;
  if (int e = OpenParentWithin(within, target, to, toName); e != 0) return e;
  if (::renameat(from.Get(), fromName.c_str(), to.Get(), toName.c_str()) != 0) return errno;
  if (flush == Flush::ContentAndFolder && Fault(FileStep::Sync, target) == 0) ::fsync(to.Get());
  return 0;
}

std::optional<unsigned> KeptPermissions(std::string_view target, std::string_view within) {
  if (within.empty()) {
    const std::optional<FileStatus> old = StatusOf(target);
    if (!old || old->Kind != FileKind::Regular) return std::nullopt;
    return old->Permissions;
  }
  Descriptor folder;
  std::string leaf;
  struct stat st {};
  if (OpenParentWithin(within, target, folder, leaf) != 0 ||
      ::fstatat(folder.Get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return static_cast<unsigned>(st.st_mode & 07777);
}

bool Unlink(std::string_view path) {
  if (Fault(FileStep::Remove, path) != 0) return false;
  return ::unlink(NativePath(path).c_str()) == 0;
}

int RewriteInPlace(std::string_view path, std::string_view content) {
  const int fd = ::open(NativePath(path).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return errno;
  std::string old;
  int e = ReadFd(fd, old);
  if (e == 0) {
    e = WriteAllAt(fd, content);
    if (e == 0 && ::ftruncate(fd, static_cast<off_t>(content.size())) != 0) e = errno;
    if (e == 0 && ::fsync(fd) != 0) e = errno;
    if (e != 0) {
      WriteAllAt(fd, old);
      (void)::ftruncate(fd, static_cast<off_t>(old.size()));
      ::fsync(fd);
    }
  }
  if (::close(fd) != 0 && e == 0) e = errno;
  return e;
}

}  // namespace detail

std::optional<FileStatus> StatusOf(std::string_view path) {
  struct stat st {};
  if (::stat(NativePath(path).c_str(), &st) != 0) return std::nullopt;
  return StatusFrom(st);
}

bool CreateFoldersWithin(std::string_view path, std::string_view within) {
  std::vector<std::string> names;
  if (detail::NamesBelow(within, path, names) != 0) return false;
  Descriptor folder;
  return OpenFolders(within, names, names.size(), true, folder) == 0;
}

bool RemoveFileWithin(std::string_view path, std::string_view within) {
  if (within.empty()) return detail::Unlink(path);
  if (Fault(FileStep::Remove, path) != 0) return false;
  Descriptor folder;
  std::string leaf;
  if (OpenParentWithin(within, path, folder, leaf) != 0) return false;
  return ::unlinkat(folder.Get(), leaf.c_str(), 0) == 0;
}

std::size_t SweepTemporaryFiles(std::string_view root,
                                const std::function<bool(std::string_view)>& isLeftover) {
  Descriptor folder(::open(NativePath(root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.Get() < 0) return 0;
  return SweepFolder(folder.Get(), kSweepDepth, isLeftover);
}

int OpenFile::TryClose() {
  if (handle_ == kNone) return 0;
  const int fd = Fd(std::exchange(handle_, kNone));
  return ::close(fd) == 0 ? 0 : errno;
}

// ---- SequentialFile ----------------------------------------------------------------

int SequentialFile::TryOpen(std::string_view path) {
  TryClose();
  path_ = path;
  return OpenForReading(path, O_RDONLY, handle_, status_);
}

int SequentialFile::TryRead(void* buffer, std::size_t length, std::size_t& n) {
  n = 0;
  length = std::min(length, kMaxStep);
  if (int e = detail::FaultBefore(FileStep::Read, path_, length); e != 0) return e;
  for (;;) {
    const ssize_t got = ::read(Fd(handle_), buffer, length);
    if (got >= 0) {
      n = static_cast<std::size_t>(got);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

// ---- RandomAccessFile --------------------------------------------------------------

int RandomAccessFile::TryOpen(std::string_view path, FileAccess access) {
  TryClose();
  path_ = path;
  return OpenForReading(path, access == FileAccess::Read ? O_RDONLY : O_RDWR, handle_, status_);
}

int RandomAccessFile::TryReadAt(std::uint64_t offset, void* buffer, std::size_t length,
                                std::size_t& n) const {
  n = 0;
  while (n < length) {
    std::size_t step = std::min(length - n, kMaxStep);
    if (int e = detail::FaultBefore(FileStep::Read, path_, step); e != 0) return e;
    const ssize_t got =
        ::pread(Fd(handle_), static_cast<char*>(buffer) + n, step, static_cast<off_t>(offset + n));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) break;  // the end of the file
    n += static_cast<std::size_t>(got);
  }
  return 0;
}

// ---- WritableFile ------------------------------------------------------------------

int WritableFile::TryCreate(std::string_view path, CreateMode mode, unsigned permissions,
                            std::string_view within) {
  TryClose();
  path_ = path;
  status_ = FileStatus{};
  if (int e = Fault(FileStep::Create, path); e != 0) return e;
  // O_EXCL also refuses a dangling link, so nothing outside path is ever created.
  int flags = mode == CreateMode::New      ? O_CREAT | O_EXCL | O_NOFOLLOW
              : mode == CreateMode::Append ? O_CREAT | O_APPEND | O_NOFOLLOW
                                           : O_CREAT | O_TRUNC;
  int fd = -1;
  if (within.empty()) {
    fd = ::open(NativePath(path).c_str(), O_WRONLY | O_CLOEXEC | flags,
                static_cast<mode_t>(permissions));
  } else {
    Descriptor folder;
    std::string leaf;
    if (int e = OpenParentWithin(within, path, folder, leaf); e != 0) return e;
    flags |= O_NOFOLLOW;  // a link at the file's own name leads nowhere either
    fd = ::openat(folder.Get(), leaf.c_str(), O_WRONLY | O_CLOEXEC | flags,
                  static_cast<mode_t>(permissions));
  }
  if (fd < 0) return errno;
  handle_ = fd;
  status_.Kind = FileKind::Regular;
  status_.Permissions = permissions;
  if (mode == CreateMode::Append) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    status_.Size = static_cast<std::uint64_t>(st.st_size);
  }
  return 0;
}

int WritableFile::TryWrite(const void* data, std::size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    std::size_t step = std::min(length, kMaxStep);
    if (int e = detail::FaultBefore(FileStep::Write, path_, step); e != 0) return e;
    const ssize_t n = ::write(Fd(handle_), p, step);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ENOSPC;  // nothing written and no reason given
    p += n;
    length -= static_cast<std::size_t>(n);
    status_.Size += static_cast<std::uint64_t>(n);
  }
  return 0;
}

int WritableFile::TryEmpty() {
  if (int e = TryTruncate(0); e != 0) return e;
  return ::lseek(Fd(handle_), 0, SEEK_SET) < 0 ? errno : 0;
}

int WritableFile::TrySync() {
  if (int e = Fault(FileStep::Sync, path_); e != 0) return e;
  return ::fsync(Fd(handle_)) == 0 ? 0 : errno;
}

void WritableFile::StartWriteback() {
  if (IsOpen()) ::sync_file_range(Fd(handle_), 0, 0, SYNC_FILE_RANGE_WRITE);
}

int WritableFile::TryTruncate(std::uint64_t size) {
  if (int e = Fault(FileStep::Write, path_); e != 0) return e;
  if (::ftruncate(Fd(handle_), static_cast<off_t>(size)) != 0) return errno;
  status_.Size = size;
  return 0;
}

int WritableFile::TrySetPermissions(unsigned permissions) {
  if (::fchmod(Fd(handle_), static_cast<mode_t>(permissions)) != 0) return errno;
  status_.Permissions = permissions;
  return 0;
}

// ---- The file system ---------------------------------------------------------------

int TryFlushFileSystem(std::string_view path) {
  if (int e = Fault(FileStep::Sync, path); e != 0) return e;
  const int fd = ::open(NativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int e = ::syncfs(fd) == 0 ? 0 : errno;
  ::close(fd);
  return e;
}

bool RemoveFileOrEmptyFolder(std::string_view path) {
  if (Fault(FileStep::Remove, path) != 0) return false;
  return std::remove(NativePath(path).c_str()) == 0;
}

bool CopyFileMode(std::string_view source, std::string_view target) {
  struct stat st {};
  if (::stat(NativePath(source).c_str(), &st) != 0) return false;
  return ::chmod(NativePath(target).c_str(), st.st_mode & 07777) == 0;
}

}  // namespace duskmere::platform
