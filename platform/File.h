// Files opened by path text: a sequential block reader, a random-access reader, a
// writer of a named file, and the atomic writer that replaces a file only once its
// new content is whole. Every open, read, write, flush and rename of the modules
// above goes through here, and so does every fault a test injects (FileFaults.h).
//
// Each step comes twice: TryX returns 0 or the system's error number (errno on
// Linux) and raises nothing; X raises Error with the message named beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace duskmere::platform {

enum class FileKind { Regular, Folder, Other };

// What the file system says of a file.
struct FileStatus {
  FileKind Kind = FileKind::Other;
  std::uint64_t Size = 0;
  std::int64_t ModifiedTime = 0;         // seconds since 1970-01-01 UTC
  std::int32_t ModifiedNanoseconds = 0;  // and the part of a second, where the system keeps it
  unsigned Permissions = 0;              // the permission bits (07777 on Linux)
  // No one may write it: the read-only attribute on Windows.
  bool ReadOnly() const { return (Permissions & 0222) == 0; }
};

// The status of the file at path (links followed), or nothing when it is not there.
std::optional<FileStatus> StatusOf(std::string_view path);

// The status of the file at path itself, never where a link there leads: a link
// (a junction or symbolic link on Windows) is FileKind::Other. Nothing when no
// file of that name is there.
std::optional<FileStatus> OwnStatusOf(std::string_view path);

// A name beside path for a temporary file that no other writer uses: path,
// ".dmtmp", the process id, "." and a number counted up for each name. This is
// the one place that names temporary files, and IsTemporaryName recognises them.
std::string TemporaryNameBeside(std::string_view path);

// True when a file name (no folder) is one TemporaryNameBeside makes: a file that
// only an interrupted writer can have left behind.
bool IsTemporaryName(std::string_view name);

// Writes inside a folder. A writer, rename or removal given a folder as within
// (the client folder, BaseDir) reaches its file from that folder through real
// folders only: each folder below within is opened without following links, so a
// link planted in the client folder, at a folder's name or at the file's own,
// cannot lead a write out of it (ELOOP or ENOTDIR; a path outside within: EXDEV).
// Within itself is taken as it is: the user chose it. An empty within writes
// where path says.

// Creates the folder path and its missing parents below within, through real
// folders only. Returns false on failure; never raises.
bool CreateFoldersWithin(std::string_view path, std::string_view within);

// Deletes the file path below within (a link there is deleted, never followed).
// Returns false when nothing was deleted; never raises.
bool RemoveFileWithin(std::string_view path, std::string_view within);

// Deletes the file path below within (RemoveFileWithin) when the object goes,
// however its scope ends: for a fetched file that must not outlive its check.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path, std::string within = {})
      : path_(std::move(path)), within_(std::move(within)) {}
  ~RemoveOnExit() { RemoveFileWithin(path_, within_); }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::string path_;
  std::string within_;
};

// Removes, in root and every real folder below it (links are not followed), each
// file that IsTemporaryName recognises or that isLeftover names (its argument is
// the file's name without folder); returns how many were removed. What an earlier,
// interrupted run left behind goes before a new run starts. Never raises.
std::size_t SweepTemporaryFiles(std::string_view root,
                                const std::function<bool(std::string_view)>& isLeftover = {});

// Removes, in root and every real folder below it (links are not followed), each
// file that isLeftover names (and nothing else); returns how many. Never raises.
std::size_t SweepFiles(std::string_view root,
                       const std::function<bool(std::string_view)>& isLeftover);

// The same in folder alone, not below it: folder is within or a folder below it,
// reached from within through real folders only (a link on the way: nothing is
// removed). Looks at the folder's names only, not at each file. Never raises.
std::size_t SweepFolderWithin(std::string_view folder, std::string_view within,
                              const std::function<bool(std::string_view)>& isLeftover = {});

// The handle of an open file, closed with the object; move-only. The status is
// taken when the file is opened.
class OpenFile {
 public:
  OpenFile() = default;
  ~OpenFile();
  OpenFile(OpenFile&& other) noexcept;
  OpenFile& operator=(OpenFile&& other) noexcept;

  bool IsOpen() const { return handle_ != kNone; }
  // The path text the file was opened by.
  const std::string& Path() const { return path_; }
  const FileStatus& Status() const { return status_; }
  // Closes the file; 0 or the system's error number (a write the system could not
  // finish may show only here).
  int TryClose();

 protected:
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t handle_ = kNone;  // the system's handle, opaque to callers
  std::string path_;
  FileStatus status_;
};

// Reads a file from its first byte to its last in blocks the caller provides.
class SequentialFile : public OpenFile {
 public:
  // Opens path for reading; a folder is refused with EISDIR. Error:
  // "Cannot open file \"<path>\". <reason>".
  int TryOpen(std::string_view path);
  void Open(std::string_view path);

  // Reads the next bytes into buffer (up to length; the buffer is not cleared
  // first): n is how many, 0 at the end of the file. Error: "Cannot read file
  // \"<path>\". <reason>".
  int TryRead(void* buffer, std::size_t length, std::size_t& n);
  std::size_t Read(void* buffer, std::size_t length);
};

// Whether a reader holds its file for reading only or for reading and writing.
enum class FileAccess { Read, ReadWrite };

// Reads bytes anywhere in a file; several threads may read one file at once.
class RandomAccessFile : public OpenFile {
 public:
  // Opens path; a folder is refused with EISDIR. Error: "Cannot open file
  // \"<path>\". <reason>".
  int TryOpen(std::string_view path, FileAccess access = FileAccess::Read);
  void Open(std::string_view path, FileAccess access = FileAccess::Read);

  // Reads up to length bytes at offset into buffer: n is fewer only where the file
  // ends. Error: "Cannot read file \"<path>\". <reason>".
  int TryReadAt(std::uint64_t offset, void* buffer, std::size_t length, std::size_t& n) const;
  std::size_t ReadAt(std::uint64_t offset, void* buffer, std::size_t length) const;
};

// How a writer creates its file.
enum class CreateMode {
  Replace,  // an existing file of that name is emptied
  New,      // the file must not exist yet, nor a link of that name (EEXIST)
  Append,   // an existing file keeps its bytes and writes go to its end
};

// Writes a named file front to back.
class WritableFile : public OpenFile {
 public:
  // Creates path for writing with the permission bits permissions (the process's
  // umask may take bits away); below within when one is given, where a link at
  // path is refused in either mode. Error: "Cannot create file \"<path>\". <reason>".
  int TryCreate(std::string_view path, CreateMode mode = CreateMode::Replace,
                unsigned permissions = 0666, std::string_view within = {});
  void Create(std::string_view path, CreateMode mode = CreateMode::Replace,
              unsigned permissions = 0666, std::string_view within = {});

  // Writes all length bytes (a full disk: ENOSPC). Error: "Cannot write file
  // \"<path>\". <reason>".
  int TryWrite(const void* data, std::size_t length);
  void Write(const void* data, std::size_t length);

  // Empties the file again and goes back to its start; a file that cannot be
  // emptied (a device) gives the system's error number and is left as it is.
  int TryEmpty();

  // Flushes what was written to the disk.
  int TrySync();
  // Asks the system to start writing what was written so far to the disk, without
  // waiting for it. A hint: it never fails.
  void StartWriteback();
  // Cuts the file to its first size bytes. Error: "Cannot write file \"<path>\". <reason>".
  int TryTruncate(std::uint64_t size);
  void Truncate(std::uint64_t size);
  // Gives the file the permission bits permissions.
  int TrySetPermissions(unsigned permissions);
  // Gives the file the executable bits of executable where it may be read, on top
  // of base (or its own bits); never set-id bits nor write for others.
  int TrySetExecutableBits(std::optional<unsigned> base, unsigned executable);
  // Closes the file. Error: "Cannot write file \"<path>\". <reason>".
  void Close();
};

// How much of a replacement is flushed to the disk, so that a crash of the machine
// cannot undo it or leave it half done.
enum class Flush {
  // Nothing: for a fetched file that is verified before anything is made of it; a
  // crash may leave it cut, never a client file.
  None,
  // The content before the rename: after a crash the path names the old file or
  // the whole new one.
  Content,
  // The content before the rename and the folder after it: the new file also stays.
  ContentAndFolder,
};

// Puts the finished file source in place of target: flushes it as flush says and
// renames it over target, both below within when one is given. Raises Error
// "Cannot replace file \"<target>\". <reason>" (target a folder, no access,
// another file system); target is then as it was and source remains.
void MoveFileOver(std::string_view source, std::string_view target,
                  Flush flush = Flush::ContentAndFolder, std::string_view within = {});
int TryMoveFileOver(std::string_view source, std::string_view target,
                    Flush flush = Flush::ContentAndFolder, std::string_view within = {});

// Gives the file source a second name, target, in place of what target was: a hard
// link, both names below within when one is given, target replaced atomically. Costs
// nothing of the file's size; whoever writes either name later must replace it (as
// AtomicFile does), never write into it. 0 or the error number; where the file
// system has no such links the caller copies instead. Nothing changes on failure.
int TryLinkFileOver(std::string_view source, std::string_view target, std::string_view within = {});

// Flushes to the disk every file written so far on the file system that holds path:
// one step for many small files renamed into place with Flush::None. Error:
// "Cannot write file \"<path>\". <reason>".
int TryFlushFileSystem(std::string_view path);
void FlushFileSystem(std::string_view path);

// Deletes a file or an empty folder, below within when one is given (a link there
// is deleted, never followed). Returns false when nothing was deleted; never
// raises.
bool RemoveFileOrEmptyFolder(std::string_view path, std::string_view within = {});

// Gives target the permission bits of source (so a new copy of a program stays
// executable). Returns false when either is missing; never raises.
bool CopyFileMode(std::string_view source, std::string_view target);

// Writes a file that replaces target only once it is whole: the bytes go to a new
// temporary file beside it (TemporaryNameBeside, created new, never through a link),
// which Commit flushes and renames over target. A replaced file's permission bits
// are kept. Destroyed uncommitted, it removes the temporary file. Given a within,
// the temporary file, the rename and the removal all stay below it.
class AtomicFile {
 public:
  AtomicFile() = default;
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Creates the temporary file for target. Error: "Cannot create file
  // \"<target>\". <reason>".
  int TryCreate(std::string_view target, Flush flush, std::string_view within = {});
  void Create(std::string_view target, Flush flush, std::string_view within = {});

  // Writes all length bytes to the temporary file. Error: "Cannot write file
  // \"<target>\". <reason>".
  int TryWrite(const void* data, std::size_t length);
  void Write(const void* data, std::size_t length);

  // WritableFile::StartWriteback of the temporary file, when Commit flushes: a large
  // file's flush at Commit then has less left to wait for.
  void StartWriteback();

  // Empties the temporary file again, as WritableFile::TryEmpty.
  int TryEmpty() { return file_.TryEmpty(); }

  // Makes the new file executable, at Commit, where bits (0111 of them) say and it
  // may be read; it never gets set-id bits or write for others that way.
  void SetExecutableBits(unsigned bits) { executableBits_ = bits & 0111; }

  // Flushes, closes and renames the temporary file over target; on failure it is
  // removed and target is as it was. Error: "Cannot write file \"<target>\". <reason>".
  int TryCommit();
  void Commit();

  // Commits files as TryCommit does, their flushes in one go, which costs the disk
  // far less than one after another for many small files: every file's writeback
  // is started, then each is flushed, then each renamed over its target, then each
  // folder that took a file with Flush::ContentAndFolder flushed once. No file is
  // renamed before its own content is on the disk; one that fails is removed and
  // its target left as it was, and the others go on. Gives 0 or the error number
  // of each file, in files' order.
  static std::vector<int> TryCommitTogether(const std::vector<AtomicFile*>& files);

  // Removes the temporary file unless it has been committed.
  void Discard();

  bool IsOpen() const { return file_.IsOpen(); }
  const std::string& Target() const { return target_; }
  const std::string& TemporaryPath() const { return file_.Path(); }

 private:
  WritableFile file_;
  std::string target_;
  std::string within_;
  Flush flush_ = Flush::Content;
  std::optional<unsigned> keptPermissions_;  // the replaced file's bits
  std::optional<unsigned> executableBits_;   // set by SetExecutableBits
  bool temporaryExists_ = false;             // created and neither renamed nor removed

  // The content flushed (as flush_ says), the bits set, the file closed; on
  // failure it is removed.
  int TrySeal();
  // The sealed file renamed over target, the folder flushed as flush says.
  int TryPlace(Flush flush);
};

}  // namespace duskmere::platform
