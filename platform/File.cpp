// What every system shares of File.h: the temporary names, the readers and writers
// with their faults and status, the raising forms and the atomic writer, over the
// steps of FileSteps.h that File_posix.cpp and File_win.cpp each define.
#include "platform/File.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>

#include "platform/Error.h"
#include "platform/FileFaults.h"
#include "platform/FileSteps.h"
#include "platform/Platform.h"
#include "platform/Process.h"

namespace duskmere::platform {

namespace {

// The most one read or write step is asked for: Linux moves at most about 2 GiB in
// one call, Windows takes a 32-bit length, so larger buffers are done in parts.
constexpr std::size_t kMaxStep = std::size_t{1} << 30;
// How many taken names a new temporary file skips before it gives up: a name is
// taken only by a file that an earlier process of the same id left behind.
constexpr int kTemporaryAttempts = 100;
// What marks a temporary file's name: TemporaryNameBeside puts it between the
// target's name and the numbers.
constexpr const char* kTemporaryMark = ".dmtmp";

using detail::Fault;
using detail::Raise;

}  // namespace

namespace detail {

int Fault(FileStep step, std::string_view path) {
  std::size_t none = 0;
  return FaultBefore(step, path, none);
}

void Raise(const char* what, std::string_view path, int error) {
  throw SystemError(what, NativePath(path), error);
}

std::string FolderPath(std::string_view within) {
  std::string root = NativePath(within);
  while (root.size() > kRootLength && root.back() == kSeparator) root.pop_back();
  return root;
}

int NamesBelow(std::string_view within, std::string_view path, std::vector<std::string>& names) {
  const std::string root = FolderPath(within);
  const std::string native = NativePath(path);
  if (native.size() <= root.size() || !SameFileName(native.substr(0, root.size()), root)) {
    return EXDEV;
  }
  // A root ends with its separator; any other folder is followed by one.
  if ((root.empty() || root.back() != kSeparator) && native[root.size()] != kSeparator) {
    return EXDEV;
  }
  names.clear();
  std::size_t at = root.size();
  while (at < native.size()) {
    const std::size_t end = std::min(native.find(kSeparator, at), native.size());
    const std::string name = native.substr(at, end - at);
    at = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") return EXDEV;
    names.push_back(name);
  }
  return names.empty() ? EXDEV : 0;
}

}  // namespace detail

std::string TemporaryNameBeside(std::string_view path) {
  static std::atomic<unsigned> counter{0};
  return std::string(path) + kTemporaryMark + std::to_string(CurrentProcessId()) + "." +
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

std::size_t SweepTemporaryFiles(std::string_view root,
                                const std::function<bool(std::string_view)>& isLeftover) {
  return SweepFiles(root, [&](std::string_view name) {
    return IsTemporaryName(name) || (isLeftover && isLeftover(name));
  });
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
  return detail::CloseFile(std::exchange(handle_, kNone));
}

// ---- SequentialFile ----------------------------------------------------------------

int SequentialFile::TryOpen(std::string_view path) {
  TryClose();
  path_ = path;
  if (int e = Fault(FileStep::Open, path); e != 0) return e;
  return detail::OpenForReading(path, detail::ReadMode::Sequential, handle_, status_);
}

void SequentialFile::Open(std::string_view path) {
  if (int e = TryOpen(path); e != 0) Raise("Cannot open file", path, e);
}

int SequentialFile::TryRead(void* buffer, std::size_t length, std::size_t& n) {
  n = 0;
  length = std::min(length, kMaxStep);
  if (int e = detail::FaultBefore(FileStep::Read, path_, length); e != 0) return e;
  return detail::ReadOnce(handle_, buffer, length, n);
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
  if (int e = Fault(FileStep::Open, path); e != 0) return e;
  const detail::ReadMode mode =
      access == FileAccess::Read ? detail::ReadMode::Random : detail::ReadMode::RandomReadWrite;
  return detail::OpenForReading(path, mode, handle_, status_);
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
    std::size_t got = 0;
    const int e =
        detail::ReadOnceAt(handle_, offset + n, static_cast<char*>(buffer) + n, step, got);
    if (e != 0) return e;
    if (got == 0) break;  // the end of the file
    n += got;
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
  std::uint64_t size = 0;
  if (int e = detail::CreateForWriting(path, mode, permissions, within, handle_, size); e != 0)
    return e;
  status_.Kind = FileKind::Regular;
  status_.Permissions = permissions;
  status_.Size = size;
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
    std::size_t n = 0;
    if (int e = detail::WriteOnce(handle_, p, step, n); e != 0) return e;
    if (n == 0) return ENOSPC;  // nothing written and no reason given
    p += n;
    length -= n;
    status_.Size += n;
  }
  return 0;
}

void WritableFile::Write(const void* data, std::size_t length) {
  if (int e = TryWrite(data, length); e != 0) Raise("Cannot write file", path_, e);
}

int WritableFile::TryEmpty() {
  if (int e = TryTruncate(0); e != 0) return e;
  return detail::Rewind(handle_);
}

int WritableFile::TrySync() {
  if (int e = Fault(FileStep::Sync, path_); e != 0) return e;
  return detail::SyncHandle(handle_);
}

void WritableFile::StartWriteback() {
  if (IsOpen()) detail::StartWriteback(handle_);
}

int WritableFile::TryTruncate(std::uint64_t size) {
  if (int e = Fault(FileStep::Write, path_); e != 0) return e;
  if (int e = detail::TruncateHandle(handle_, size); e != 0) return e;
  status_.Size = size;
  return 0;
}

void WritableFile::Truncate(std::uint64_t size) {
  if (int e = TryTruncate(size); e != 0) Raise("Cannot write file", path_, e);
}

int WritableFile::TrySetExecutableBits(std::optional<unsigned> base, unsigned executable) {
  return detail::SetExecutableBits(handle_, base, executable);
}

int WritableFile::TrySetPermissions(unsigned permissions) {
  if (int e = detail::SetPermissions(handle_, permissions); e != 0) return e;
  status_.Permissions = permissions;
  return 0;
}

void WritableFile::Close() {
  if (int e = TryClose(); e != 0) Raise("Cannot write file", path_, e);
}

// ---- Putting a finished file in place ------------------------------------------------

int TryMoveFileOver(std::string_view source, std::string_view target, Flush flush,
                    std::string_view within) {
  if (flush != Flush::None) {
    if (int e = detail::SyncFile(source, within); e != 0) return e;
  }
  return detail::RenameWithin(source, target, flush, within);
}

void MoveFileOver(std::string_view source, std::string_view target, Flush flush,
                  std::string_view within) {
  if (int e = TryMoveFileOver(source, target, flush, within); e != 0) {
    Raise("Cannot replace file", target, e);
  }
}

int TryLinkFileOver(std::string_view source, std::string_view target, std::string_view within) {
  // A new name beside target first, then renamed over it: a reader of target sees
  // the old file or the linked one, never no file.
  const std::string temporary = TemporaryNameBeside(target);
  if (int e = detail::LinkWithin(source, temporary, within); e != 0) return e;
  const int e = detail::RenameWithin(temporary, target, Flush::None, within);
  // Gone after a rename, but one over another name of the same file (target was
  // linked to source already) leaves both names as they were.
  RemoveFileWithin(temporary, within);
  return e;
}

void FlushFileSystem(std::string_view path) {
  if (int e = TryFlushFileSystem(path); e != 0) Raise("Cannot write file", path, e);
}

// ---- AtomicFile --------------------------------------------------------------------

AtomicFile::~AtomicFile() {
  Discard();
}

int AtomicFile::TryCreate(std::string_view target, Flush flush, std::string_view within) {
  Discard();
  target_ = target;
  within_ = within;
  flush_ = flush;
  keptPermissions_ = detail::KeptPermissions(target, within);
  executableBits_.reset();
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

int AtomicFile::TrySeal() {
  int e = 0;
  if (flush_ != Flush::None) e = file_.TrySync();
  if (e == 0 && executableBits_) {
    e = file_.TrySetExecutableBits(keptPermissions_, *executableBits_);
  } else if (e == 0 && keptPermissions_) {
    e = file_.TrySetPermissions(*keptPermissions_);
  }
  if (e == 0) e = file_.TryClose();
  if (e != 0) Discard();
  return e;
}

int AtomicFile::TryPlace(Flush flush) {
  if (int e = detail::RenameWithin(file_.Path(), target_, flush, within_); e != 0) {
    Discard();
    return e;
  }
  temporaryExists_ = false;
  return 0;
}

int AtomicFile::TryCommit() {
  if (int e = TrySeal(); e != 0) return e;
  return TryPlace(flush_);
}

std::vector<int> AtomicFile::TryCommitTogether(const std::vector<AtomicFile*>& files) {
  std::vector<int> errors(files.size(), 0);
  // The disk gets every file's bytes at once; each flush then mostly waits for
  // writes already under way, and the file system commits them together.
  for (AtomicFile* f : files) f->StartWriteback();
  for (std::size_t i = 0; i < files.size(); ++i) errors[i] = files[i]->TrySeal();
  // Only now, every content on the disk, does any new file become visible.
  struct Folder {
    std::string_view Text;  // the target's path up to its name
    std::string_view Within;
    std::string_view Target;  // one file renamed into it
  };
  std::vector<Folder> folders;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (errors[i] != 0) continue;
    AtomicFile& f = *files[i];
    errors[i] = f.TryPlace(f.flush_ == Flush::None ? Flush::None : Flush::Content);
    if (errors[i] != 0 || f.flush_ != Flush::ContentAndFolder) continue;
    const Folder folder{std::string_view(f.target_).substr(0, f.target_.find_last_of("/\\") + 1),
                        f.within_, f.target_};
    if (std::none_of(folders.begin(), folders.end(), [&](const Folder& known) {
          return known.Text == folder.Text && known.Within == folder.Within;
        })) {
      folders.push_back(folder);
    }
  }
  // As after one rename: a failed folder flush changes nothing a reader could see.
  for (const Folder& folder : folders) detail::SyncFolderOf(folder.Target, folder.Within);
  return errors;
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
