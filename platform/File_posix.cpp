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

// How deep the sweep goes below the client folder; no client has folders nested
// this deep, and a deeper tree cannot run it out of descriptors.
constexpr int kSweepDepth = 64;

// Handles travel as std::intptr_t through the shared step functions; here each one holds a plain
// int descriptor, so the narrowing loses nothing.
int Fd(std::intptr_t handle) {
  return static_cast<int>(handle);
}

// Makes the read or write call again while a signal interrupts it; n: the bytes
// it moved. 0 or the errno of the failure.
template <typename Call>
int Uninterrupted(Call call, std::size_t& n) {
  // A short count goes back as it is, and n stays untouched on failure. Only EINTR repeats the
  // call; going on after a short read or write is left to the caller.
  for (;;) {
    const ssize_t done = call();
    if (done >= 0) {
      n = static_cast<std::size_t>(done);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

using detail::Fault;

// Shared by stat, lstat and fstat results. A symbolic link seen by lstat is neither regular nor a
// folder and so comes out as Other.
FileStatus StatusFrom(const struct stat& st) {
  FileStatus s;
  s.Kind = S_ISREG(st.st_mode)   ? FileKind::Regular
           : S_ISDIR(st.st_mode) ? FileKind::Folder
                                 : FileKind::Other;
  s.Size = static_cast<std::uint64_t>(st.st_size);
  s.ModifiedTime = static_cast<std::int64_t>(st.st_mtime);
  s.ModifiedNanoseconds = static_cast<std::int32_t>(st.st_mtim.tv_nsec);
  // Drops the file type bits and keeps the set-id and sticky ones: a mode of 0100644 becomes 0644.
  s.Permissions = static_cast<unsigned>(st.st_mode & 07777);
  return s;
}

// The folder part of a native path ("." when there is none).
std::string FolderOf(const std::string& native) {
  // "a/b/f" gives "a/b", "/f" gives "/" (cutting at 0 would leave an empty string), and "f" gives
  // ".".
  const std::size_t at = native.rfind('/');
  if (at == std::string::npos) return ".";
  if (at == 0) return "/";
  return native.substr(0, at);
}

// Flushes the file or folder at native path; 0 or the error number.
int SyncPath(std::string_view path, const std::string& native, int flags) {
  // The fault hook sees the path as the caller wrote it, which for a folder flush is the file's
  // path and not the folder's.
  if (int e = Fault(FileStep::Sync, path); e != 0) return e;
  const int fd = ::open(native.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return errno;
  // errno is saved before close, which may set it anew.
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
  // The source is left with -1, so exactly one of the two objects closes the descriptor.
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    // Without this check a move onto itself would close the descriptor and then keep its dead
    // number.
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
  // within itself may be reached through a link; only the names below it are held to real folders.
  Descriptor at(::open(NativePath(within).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (at.Get() < 0) return errno;
  for (std::size_t i = 0; i < count; ++i) {
    const char* name = names[i].c_str();
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    // O_NOFOLLOW with O_DIRECTORY makes a link at this name fail with ENOTDIR, as a plain file
    // does. Each name is looked up in the descriptor already held, so a folder swapped for a link
    // further up cannot redirect the walk.
    int next = ::openat(at.Get(), name, kFlags);
    if (next < 0 && errno == ENOENT && create) {
      // EEXIST means that somebody else made the name in between. The second openat then decides
      // whether it is a real folder, so a link put there is still refused.
      if (::mkdirat(at.Get(), name, 0777) != 0 && errno != EEXIST) return errno;
      next = ::openat(at.Get(), name, kFlags);
    }
    if (next < 0) return errno;
    // The assignment closes the parent, which is no longer needed once the child is open. However
    // long the chain is, at most two descriptors are held at a time.
    at = Descriptor(next);
  }
  // Handed over only once the whole chain is open; on an error the caller's descriptor stays as it
  // was.
  folder = std::move(at);
  return 0;
}

// The folder that holds path, reached from within through real folders only, and
// path's own name in it.
int OpenParentWithin(std::string_view within, std::string_view path, Descriptor& folder,
                     std::string& leaf) {
  std::vector<std::string> names;
  if (int e = detail::NamesBelow(within, path, names); e != 0) return e;
  // The last name is left out because it may be missing, a file or a link; what is allowed there
  // is up to the caller. The subtraction needs at least one name, which holds because NamesBelow
  // gives an error when path is within itself. Missing parents are not created: they end in
  // ENOENT.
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
  // Names are copied because an entry is valid only until the next readdir. Removal and descent
  // wait until the listing is closed, so the folder does not change while it is read and the
  // listing's descriptor is not held through the recursion.
  std::vector<std::string> folders;
  std::vector<std::string> leftovers;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The kind comes with the name where the file system gives it; only a folder
    // swept below, or a name of ours, needs more.
    bool isFolder = entry->d_type == DT_DIR;
    const bool ours = isLeftover(name);
    // With depth 0 and a name that is not ours the kind makes no difference, so the extra call is
    // saved. AT_SYMLINK_NOFOLLOW keeps a link to a folder from counting as a folder.
    if (entry->d_type == DT_UNKNOWN && (depth > 0 || ours)) {
      struct stat st {};
      if (::fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      isFolder = S_ISDIR(st.st_mode);
    }
    // The folder test comes first: a folder with a leftover's name is descended into and not
    // removed. A link with such a name falls to the second branch, where unlinkat takes the link
    // and leaves its target.
    if (isFolder) {
      folders.emplace_back(name);
    } else if (ours) {
      leftovers.emplace_back(name);
    }
  }
  ::closedir(dir);
  std::size_t removed = 0;
  for (const std::string& name : leftovers)
    removed += ::unlinkat(folder, name.c_str(), 0) == 0 ? 1 : 0;
  // Depth counts the levels still allowed below this folder; at 0 its own files have been swept
  // and its subfolders are left alone.
  if (depth == 0) return removed;
  for (const std::string& name : folders) {
    // The name was a folder when it was listed. If a link has taken its place since, O_NOFOLLOW
    // makes the open fail and the name is skipped.
    Descriptor below(
        ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (below.Get() >= 0) removed += SweepFolder(below.Get(), depth - 1, isLeftover);
  }
  return removed;
}

}  // namespace

namespace detail {

int SyncFile(std::string_view path, std::string_view within) {
  // Handed on before the fault check below, since SyncPath makes its own; otherwise one flush
  // would count as two steps.
  if (within.empty()) return SyncPath(path, NativePath(path), O_RDONLY);
  if (int e = Fault(FileStep::Sync, path); e != 0) return e;
  Descriptor folder;
  std::string leaf;
  if (int e = OpenParentWithin(within, path, folder, leaf); e != 0) return e;
  // fsync needs no write access, so a read-only descriptor will do. A link at the file's own name
  // fails here with ELOOP.
  const Descriptor file(::openat(folder.Get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.Get() < 0) return errno;
  return ::fsync(file.Get()) == 0 ? 0 : errno;
}

// Flushing the folder is what makes a rename or a new name in it durable; flushing the file covers
// only its content.
int SyncFolderOf(std::string_view path, std::string_view within) {
  if (within.empty()) return SyncPath(path, FolderOf(NativePath(path)), O_RDONLY | O_DIRECTORY);
  if (int e = Fault(FileStep::Sync, path); e != 0) return e;
  Descriptor folder;
  std::string leaf;
  if (int e = OpenParentWithin(within, path, folder, leaf); e != 0) return e;
  return ::fsync(folder.Get()) == 0 ? 0 : errno;
}

// A failed folder flush changes nothing a reader could see, so it is not reported.
int RenameWithin(std::string_view source, std::string_view target, Flush flush,
                 std::string_view within) {
  if (int e = Fault(FileStep::Rename, source); e != 0) return e;
  // With no within the paths are used as they are, and links in their folders are followed.
  if (within.empty()) {
    const std::string to = NativePath(target);
    if (::rename(NativePath(source).c_str(), to.c_str()) != 0) return errno;
    // The folder is flushed after the rename, as an earlier flush would not cover the new name. It
    // is the target's folder that is flushed, not the source's.
    if (flush == Flush::ContentAndFolder) SyncPath(target, FolderOf(to), O_RDONLY | O_DIRECTORY);
    return 0;
  }
  Descriptor from, to;
  std::string fromName, toName;
  if (int e = OpenParentWithin(within, source, from, fromName); e != 0) return e;
  // Both parents are open before anything changes, so a target behind a folder link fails with
  // ENOTDIR and the source keeps its name.
  if (int e = OpenParentWithin(within, target, to, toName); e != 0) return e;
  // If both names already belong to the same file, the system reports success and does nothing:
  // the source name is still there afterwards.
  if (::renameat(from.Get(), fromName.c_str(), to.Get(), toName.c_str()) != 0) return errno;
  if (flush == Flush::ContentAndFolder && Fault(FileStep::Sync, target) == 0) ::fsync(to.Get());
  return 0;
}

// Unlike a rename, this fails with EEXIST when the target's name is taken. The 0 flag means a link
// at the source's name is not followed: the link itself would get the second name.
int LinkWithin(std::string_view source, std::string_view target, std::string_view within) {
  if (int e = Fault(FileStep::Link, source); e != 0) return e;
  if (within.empty()) {
    return ::linkat(AT_FDCWD, NativePath(source).c_str(), AT_FDCWD, NativePath(target).c_str(),
                    0) == 0
               ? 0
               : errno;
  }
  Descriptor from, to;
  std::string fromName, toName;
  if (int e = OpenParentWithin(within, source, from, fromName); e != 0) return e;
  if (int e = OpenParentWithin(within, target, to, toName); e != 0) return e;
  return ::linkat(from.Get(), fromName.c_str(), to.Get(), toName.c_str(), 0) == 0 ? 0 : errno;
}

// The permissions a replacement should take over from the file it replaces. Nothing comes back
// when there is no such file, when it is no regular file, or when it cannot be reached. Below
// within a link at the target's name counts as no regular file; without within, StatusOf looks at
// what the link leads to.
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

int OpenForReading(std::string_view path, ReadMode mode, std::intptr_t& handle,
                   FileStatus& status) {
  const int flags = mode == ReadMode::RandomReadWrite ? O_RDWR : O_RDONLY;
  const int fd = ::open(NativePath(path).c_str(), flags | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st {};
  int e = ::fstat(fd, &st) == 0 ? 0 : errno;
  // Linux opens a folder for reading without complaint, so the error has to be made here;
  // otherwise it would show up only at the first read.
  if (e == 0 && S_ISDIR(st.st_mode)) e = EISDIR;
  if (e != 0) {
    ::close(fd);
    return e;
  }
  // Set only on success, when the descriptor passes to the caller, who ends it with CloseFile.
  handle = fd;
  status = StatusFrom(st);
  return 0;
}

int CreateForWriting(std::string_view path, CreateMode mode, unsigned permissions,
                     std::string_view within, std::intptr_t& handle, std::uint64_t& size) {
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
    // New and Append have the flag already; this adds it for Replace, which without within follows
    // a link and empties its target. Replace over a link then gives ELOOP, while New gives EEXIST
    // because O_EXCL finds the name taken.
    flags |= O_NOFOLLOW;  // a link at the file's own name leads nowhere either
    fd = ::openat(folder.Get(), leaf.c_str(), O_WRONLY | O_CLOEXEC | flags,
                  static_cast<mode_t>(permissions));
  }
  if (fd < 0) return errno;
  handle = fd;
  size = 0;
  // Append keeps the bytes already there, so the size starts from them: a file holding "abc"
  // reports 3. A file made new or emptied starts at 0.
  if (mode == CreateMode::Append) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    size = static_cast<std::uint64_t>(st.st_size);
  }
  return 0;
}

int CloseFile(std::intptr_t handle) {
  // Not repeated on EINTR: Linux has freed the descriptor even then, and its number may already
  // belong to a file another thread opened.
  return ::close(Fd(handle)) == 0 ? 0 : errno;
}

int ReadOnce(std::intptr_t handle, void* buffer, std::size_t length, std::size_t& n) {
  // Success with n at 0 is the end of the file, provided length was not 0.
  return Uninterrupted([&] { return ::read(Fd(handle), buffer, length); }, n);
}

int ReadOnceAt(std::intptr_t handle, std::uint64_t offset, void* buffer, std::size_t length,
               std::size_t& n) {
  // pread leaves the file position alone, so reads at different offsets do not disturb each other.
  return Uninterrupted(
      [&] { return ::pread(Fd(handle), buffer, length, static_cast<off_t>(offset)); }, n);
}

int WriteOnce(std::intptr_t handle, const void* data, std::size_t length, std::size_t& n) {
  return Uninterrupted([&] { return ::write(Fd(handle), data, length); }, n);
}

int SyncHandle(std::intptr_t handle) {
  return ::fsync(Fd(handle)) == 0 ? 0 : errno;
}

int TruncateHandle(std::intptr_t handle, std::uint64_t size) {
  // The file position does not move. Under O_APPEND the next write still lands at the new end:
  // "abcdef" cut to 4 and followed by "xy" gives "abcdxy". A handle without it would write at its
  // old position and leave a gap of zeros.
  return ::ftruncate(Fd(handle), static_cast<off_t>(size)) == 0 ? 0 : errno;
}

int Rewind(std::intptr_t handle) {
  return ::lseek(Fd(handle), 0, SEEK_SET) < 0 ? errno : 0;
}

int SetPermissions(std::intptr_t handle, unsigned permissions) {
  // fchmod ignores the umask, so the bits are set exactly as given.
  return ::fchmod(Fd(handle), static_cast<mode_t>(permissions)) == 0 ? 0 : errno;
}

int SetExecutableBits(std::intptr_t handle, std::optional<unsigned> base, unsigned executable) {
  // With no base the file's present mode serves, which already reflects the umask it was created
  // under.
  if (!base) {
    struct stat st {};
    if (::fstat(Fd(handle), &st) != 0) return errno;
    base = static_cast<unsigned>(st.st_mode & 07777);
  }
  // x for whoever may read it (so the umask's choice of readers stands), and never
  // more than that: no set-id bits, no write for others.
  const unsigned readers = (*base & 0444) >> 2;
  const unsigned bits = (*base & 0664) | (executable & 0111 & readers);
  return SetPermissions(handle, bits);
}

// Starts writing the dirty pages out without waiting for them; a length of 0 means up to the end
// of the file. It is only a head start for a later flush and makes nothing durable, so its result
// is ignored.
void StartWriteback(std::intptr_t handle) {
  ::sync_file_range(Fd(handle), 0, 0, SYNC_FILE_RANGE_WRITE);
}

}  // namespace detail

// Follows a link at the path's end, where OwnStatusOf describes the link itself. An empty result
// stands for any failure, not just a missing file.
std::optional<FileStatus> StatusOf(std::string_view path) {
  struct stat st {};
  if (::stat(NativePath(path).c_str(), &st) != 0) return std::nullopt;
  return StatusFrom(st);
}

std::optional<FileStatus> OwnStatusOf(std::string_view path) {
  struct stat st {};
  if (::lstat(NativePath(path).c_str(), &st) != 0) return std::nullopt;
  return StatusFrom(st);
}

bool CreateFoldersWithin(std::string_view path, std::string_view within) {
  std::vector<std::string> names;
  if (detail::NamesBelow(within, path, names) != 0) return false;
  Descriptor folder;
  // The full count includes the last name, so path itself becomes a folder. Folders already there
  // are accepted; those made before a failure further down stay.
  return OpenFolders(within, names, names.size(), true, folder) == 0;
}

bool RemoveFileWithin(std::string_view path, std::string_view within) {
  // Unlink asks the fault hook itself, so this comes before the check below and the step is
  // counted once.
  if (within.empty()) return detail::Unlink(path);
  if (Fault(FileStep::Remove, path) != 0) return false;
  Descriptor folder;
  std::string leaf;
  if (OpenParentWithin(within, path, folder, leaf) != 0) return false;
  return ::unlinkat(folder.Get(), leaf.c_str(), 0) == 0;
}

std::size_t SweepFiles(std::string_view root,
                       const std::function<bool(std::string_view)>& isLeftover) {
  // A root that is missing or no folder counts as nothing to sweep, so the result is 0 and not an
  // error.
  Descriptor folder(::open(NativePath(root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.Get() < 0) return 0;
  return SweepFolder(folder.Get(), kSweepDepth, isLeftover);
}

std::size_t SweepFolderWithin(std::string_view folder, std::string_view within,
                              const std::function<bool(std::string_view)>& isLeftover) {
  std::vector<std::string> names;
  Descriptor at;
  // NamesBelow refuses within itself, so that case is opened directly, with no names to walk.
  if (detail::FolderPath(folder) == detail::FolderPath(within)) {
    if (OpenFolders(within, names, 0, false, at) != 0) return 0;
  } else if (detail::NamesBelow(within, folder, names) != 0 ||
             OpenFolders(within, names, names.size(), false, at) != 0) {
    return 0;
  }
  // Depth 0 keeps the sweep to this one folder. isLeftover may be empty; it is tested before the
  // call, and the writers' own temporary names are swept either way.
  return SweepFolder(at.Get(), 0, [&](std::string_view name) {
    return IsTemporaryName(name) || (isLeftover && isLeftover(name));
  });
}

// ---- The file system ---------------------------------------------------------------

int TryFlushFileSystem(std::string_view path) {
  if (int e = Fault(FileStep::Sync, path); e != 0) return e;
  const int fd = ::open(NativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  // syncfs writes out the whole file system that holds path, so any file or folder on it will do.
  const int e = ::syncfs(fd) == 0 ? 0 : errno;
  ::close(fd);
  return e;
}

bool RemoveFileOrEmptyFolder(std::string_view path, std::string_view within) {
  if (Fault(FileStep::Remove, path) != 0) return false;
  // std::remove takes files and empty folders alike; unlinkat needs a flag for folders, hence the
  // two tries below. The second fails on a folder that still holds something, so its content is
  // not lost.
  if (within.empty()) return std::remove(NativePath(path).c_str()) == 0;
  Descriptor folder;
  std::string leaf;
  if (OpenParentWithin(within, path, folder, leaf) != 0) return false;
  return ::unlinkat(folder.Get(), leaf.c_str(), 0) == 0 ||
         ::unlinkat(folder.Get(), leaf.c_str(), AT_REMOVEDIR) == 0;
}

bool CopyFileMode(std::string_view source, std::string_view target) {
  struct stat st {};
  if (::stat(NativePath(source).c_str(), &st) != 0) return false;
  // Both calls follow links, and the mask lets set-id and sticky bits through along with the rwx
  // ones.
  return ::chmod(NativePath(target).c_str(), st.st_mode & 07777) == 0;
}

}  // namespace duskmere::platform
