#include "platform/File.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "platform/Error.h"
#include "platform/FileFaults.h"
#include "platform/Platform.h"

namespace duskmere::platform {

namespace {

// The most one read or write system call is asked for: Linux moves at most about
// 2 GiB in one call, so larger buffers are done in parts.
constexpr std::size_t kMaxStep = std::size_t{1} << 30;
// How many taken names a new temporary file skips before it gives up: a name is
// taken only by a file that an earlier process of the same id left behind.
constexpr int kTemporaryAttempts = 100;
// What marks a temporary file's name: TemporaryNameBeside puts it between the
// target's name and the numbers.
constexpr const char* kTemporaryMark = ".dmtmp";
// How deep the sweep goes below the client folder; no client has folders nested
// this deep, and a deeper tree cannot run it out of descriptors.
constexpr int kSweepDepth = 64;

int Fd(std::intptr_t handle) {
  return static_cast<int>(handle);
}

// 0, or the error number an installed fault gives a step that moves no bytes.
int Fault(FileStep step, std::string_view path) {
  std::size_t none = 0;
  return detail::FaultBefore(step, path, none);
}

[[noreturn]] void Raise(const char* what, std::string_view path, int error) {
  throw Error(std::string(what) + " \"" + NativePath(path) + "\". " + SystemErrorText(error));
}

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

// Renames source over target and, for ContentAndFolder, flushes target's folder;
// 0 or the error number of the rename. A failed folder flush changes nothing a
// reader could see, so it is not reported.
int RenameOver(std::string_view source, std::string_view target, Flush flush) {
  if (int e = Fault(FileStep::Rename, source); e != 0) return e;
  const std::string to = NativePath(target);
  if (::rename(NativePath(source).c_str(), to.c_str()) != 0) return errno;
  if (flush == Flush::ContentAndFolder) SyncPath(target, FolderOf(to), O_RDONLY | O_DIRECTORY);
  return 0;
}

// Removes a file, through the faults like every other step; false when it is not removed.
bool Unlink(std::string_view path) {
  if (Fault(FileStep::Remove, path) != 0) return false;
  return ::unlink(NativePath(path).c_str()) == 0;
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

// The names below within that lead to path, folders first and the file's own
// last; EXDEV when path does not lie below within or climbs out with "..".
int NamesBelow(std::string_view within, std::string_view path, std::vector<std::string>& names) {
  std::string root = NativePath(within);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  const std::string native = NativePath(path);
  if (native.size() <= root.size() || native.compare(0, root.size(), root) != 0) return EXDEV;
  if (root != "/" && native[root.size()] != '/') return EXDEV;
  names.clear();
  std::size_t at = root.size();
  while (at < native.size()) {
    const std::size_t end = std::min(native.find('/', at), native.size());
    const std::string name = native.substr(at, end - at);
    at = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") return EXDEV;
    names.push_back(name);
  }
  return names.empty() ? EXDEV : 0;
}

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
  if (int e = NamesBelow(within, path, names); e != 0) return e;
  if (int e = OpenFolders(within, names, names.size() - 1, false, folder); e != 0) return e;
  leaf = names.back();
  return 0;
}

// RenameOver below within: both names reached through real folders only.
int RenameWithin(std::string_view source, std::string_view target, Flush flush,
                 std::string_view within) {
  if (int e = Fault(FileStep::Rename, source); e != 0) return e;
  Descriptor from, to;
  std::string fromName, toName;
  if (int e = OpenParentWithin(within, source, from, fromName); e != 0) return e;
  if (int e = OpenParentWithin(within, target, to, toName); e != 0) return e;
  if (::renameat(from.Get(), fromName.c_str(), to.Get(), toName.c_str()) != 0) return errno;
  if (flush == Flush::ContentAndFolder && Fault(FileStep::Sync, target) == 0) ::fsync(to.Get());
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

}  // namespace

std::optional<FileStatus> StatusOf(std::string_view path) {
  struct stat st {};
  if (::stat(NativePath(path).c_str(), &st) != 0) return std::nullopt;
  return StatusFrom(st);
}

std::string TemporaryNameBeside(std::string_view path) {
  static std::atomic<unsigned> counter{0};
  return std::string(path) + kTemporaryMark + std::to_string(::getpid()) + "." +
         std::to_string(counter.fetch_add(1));
}

bool IsTemporaryName(std::string_view name) {
  const std::size_t mark = name.rfind(kTemporaryMark);
  if (mark == std::string_view::npos || mark == 0) return false;
  const std::string_view numbers = name.substr(mark + std::string_view(kTemporaryMark).size());
  const std::size_t dot = numbers.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == numbers.size()) return false;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i != dot && (numbers[i] < '0' || numbers[i] > '9')) return false;
  }
  return true;
}

bool CreateFoldersWithin(std::string_view path, std::string_view within) {
  std::vector<std::string> names;
  if (NamesBelow(within, path, names) != 0) return false;
  Descriptor folder;
  return OpenFolders(within, names, names.size(), true, folder) == 0;
}

bool RemoveFileWithin(std::string_view path, std::string_view within) {
  if (within.empty()) return Unlink(path);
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

// ---- OpenFile ----------------------------------------------------------------------

OpenFile::~OpenFile() {
  TryClose();
}

OpenFile::OpenFile(OpenFile&& other) noexcept
    : handle_(std::exchange(other.handle_, kNone)),
      path_(std::move(other.path_)),
      status_(other.status_) {}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    TryClose();
    handle_ = std::exchange(other.handle_, kNone);
    path_ = std::move(other.path_);
    status_ = other.status_;
  }
  return *this;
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

void SequentialFile::Open(std::string_view path) {
  if (int e = TryOpen(path); e != 0) Raise("Cannot open file", path, e);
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

std::size_t SequentialFile::Read(void* buffer, std::size_t length) {
  std::size_t n = 0;
  if (int e = TryRead(buffer, length, n); e != 0) Raise("Cannot read file", path_, e);
  return n;
}

// ---- RandomAccessFile --------------------------------------------------------------

int RandomAccessFile::TryOpen(std::string_view path, FileAccess access) {
  TryClose();
  path_ = path;
  return OpenForReading(path, access == FileAccess::Read ? O_RDONLY : O_RDWR, handle_, status_);
}

void RandomAccessFile::Open(std::string_view path, FileAccess access) {
  if (int e = TryOpen(path, access); e != 0) Raise("Cannot open file", path, e);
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

std::size_t RandomAccessFile::ReadAt(std::uint64_t offset, void* buffer, std::size_t length) const {
  std::size_t n = 0;
  if (int e = TryReadAt(offset, buffer, length, n); e != 0) Raise("Cannot read file", path_, e);
  return n;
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

void WritableFile::Create(std::string_view path, CreateMode mode, unsigned permissions,
                          std::string_view within) {
  if (int e = TryCreate(path, mode, permissions, within); e != 0)
    Raise("Cannot create file", path, e);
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

void WritableFile::Write(const void* data, std::size_t length) {
  if (int e = TryWrite(data, length); e != 0) Raise("Cannot write file", path_, e);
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

void WritableFile::Truncate(std::uint64_t size) {
  if (int e = TryTruncate(size); e != 0) Raise("Cannot write file", path_, e);
}

int WritableFile::TrySetPermissions(unsigned permissions) {
  if (::fchmod(Fd(handle_), static_cast<mode_t>(permissions)) != 0) return errno;
  status_.Permissions = permissions;
  return 0;
}

void WritableFile::Close() {
  if (int e = TryClose(); e != 0) Raise("Cannot write file", path_, e);
}

// ---- Putting a finished file in place ------------------------------------------------

int TryMoveFileOver(std::string_view source, std::string_view target, Flush flush,
                    std::string_view within) {
  int e = 0;
  if (flush != Flush::None) {
    if (within.empty()) {
      e = SyncPath(source, NativePath(source), O_RDONLY);
    } else if ((e = Fault(FileStep::Sync, source)) == 0) {
      Descriptor folder;
      std::string leaf;
      e = OpenParentWithin(within, source, folder, leaf);
      Descriptor file(
          e == 0 ? ::openat(folder.Get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1);
      if (e == 0 && file.Get() < 0) e = errno;
      if (e == 0 && ::fsync(file.Get()) != 0) e = errno;
    }
  }
  if (e == 0)
    e = within.empty() ? RenameOver(source, target, flush)
                       : RenameWithin(source, target, flush, within);
  return e;
}

void MoveFileOver(std::string_view source, std::string_view target, Flush flush,
                  std::string_view within) {
  if (int e = TryMoveFileOver(source, target, flush, within); e != 0) {
    Raise("Cannot replace file", target, e);
  }
}

int TryFlushFileSystem(std::string_view path) {
  if (int e = Fault(FileStep::Sync, path); e != 0) return e;
  const int fd = ::open(NativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int e = ::syncfs(fd) == 0 ? 0 : errno;
  ::close(fd);
  return e;
}

void FlushFileSystem(std::string_view path) {
  if (int e = TryFlushFileSystem(path); e != 0) Raise("Cannot write file", path, e);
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

AtomicFile::~AtomicFile() {
  Discard();
}

int AtomicFile::TryCreate(std::string_view target, Flush flush, std::string_view within) {
  Discard();
  target_ = target;
  within_ = within;
  flush_ = flush;
  keptPermissions_.reset();
  if (within.empty()) {
    if (std::optional<FileStatus> old = StatusOf(target); old && old->Kind == FileKind::Regular) {
      keptPermissions_ = old->Permissions;
    }
  } else {
    // Below within the file's own name is looked at, not where a link there leads.
    Descriptor folder;
    std::string leaf;
    struct stat st {};
    if (OpenParentWithin(within, target, folder, leaf) == 0 &&
        ::fstatat(folder.Get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode)) {
      keptPermissions_ = static_cast<unsigned>(st.st_mode & 07777);
    }
  }
  // A replaced file's bits come only at the commit; until then no one else may read
  // the new content (a hosts file, a configuration). A new file gets the usual
  // permissions under the umask.
  const unsigned permissions = keptPermissions_ ? 0600 : 0666;
  int e = 0;
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    e = file_.TryCreate(TemporaryNameBeside(target), CreateMode::New, permissions, within);
    if (e != EEXIST) break;
  }
  temporaryExists_ = e == 0;
  return e;
}

void AtomicFile::Create(std::string_view target, Flush flush, std::string_view within) {
  if (int e = TryCreate(target, flush, within); e != 0) Raise("Cannot create file", target, e);
}

int AtomicFile::TryWrite(const void* data, std::size_t length) {
  return file_.TryWrite(data, length);
}

void AtomicFile::StartWriteback() {
  if (flush_ != Flush::None) file_.StartWriteback();
}

void AtomicFile::Write(const void* data, std::size_t length) {
  if (int e = TryWrite(data, length); e != 0) Raise("Cannot write file", target_, e);
}

int AtomicFile::TryCommit() {
  int e = 0;
  if (flush_ != Flush::None) e = file_.TrySync();
  if (e == 0 && keptPermissions_) e = file_.TrySetPermissions(*keptPermissions_);
  if (e == 0) e = file_.TryClose();
  if (e == 0) {
    e = within_.empty() ? RenameOver(file_.Path(), target_, flush_)
                        : RenameWithin(file_.Path(), target_, flush_, within_);
  }
  if (e != 0) {
    Discard();
    return e;
  }
  temporaryExists_ = false;
  return 0;
}

void AtomicFile::Commit() {
  if (int e = TryCommit(); e != 0) Raise("Cannot write file", target_, e);
}

void AtomicFile::Discard() {
  file_.TryClose();
  if (temporaryExists_) RemoveFileWithin(file_.Path(), within_);
  temporaryExists_ = false;
}

}  // namespace duskmere::platform
