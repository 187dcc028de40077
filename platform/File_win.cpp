// File.h's steps on Windows: handles of the wide-character API, ReadFile and
// WriteFile, FlushFileBuffers, and MoveFileEx tried again while another process
// holds the target open.
#include <windows.h>
// After windows.h, which they need:
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <vector>
#include <cerrno>
#include <utility>

#include "platform/Error.h"
#include "platform/File.h"
#include "platform/FileFaults.h"
#include "platform/FileSteps.h"
#include "platform/Platform.h"
#include "platform/Process.h"
#include "platform/Win32.h"

namespace duskmere::platform {

namespace {

using detail::Fault;

// How many taken names a new temporary file skips before it gives up.
constexpr int kTemporaryAttempts = 100;
// What marks a temporary file's name (as on Linux).
constexpr const char* kTemporaryMark = ".dmtmp";
// How deep the sweep goes below the client folder.
constexpr int kSweepDepth = 64;

[[noreturn]] void Raise(const char* what, std::string_view path, int error) {
  throw Error(std::string(what) + " \"" + NativePath(path) + "\". " + SystemErrorText(error));
}

// The names below within that lead to path, folders first and the file's own
// last; EXDEV when path does not lie below within or climbs out with "..".
int NamesBelow(std::string_view within, std::string_view path, std::vector<std::string>& names) {
  std::string root = NativePath(within);
  while (root.size() > 3 && root.back() == '\\') root.pop_back();
  const std::string native = NativePath(path);
  if (native.size() <= root.size() || !SameFileName(native.substr(0, root.size()), root)) {
    return EXDEV;
  }
  if (root.back() != '\\' && native[root.size()] != '\\') return EXDEV;
  names.clear();
  std::size_t at = root.size();
  while (at < native.size()) {
    const std::size_t end = std::min(native.find('\\', at), native.size());
    const std::string name = native.substr(at, end - at);
    at = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") return EXDEV;
    names.push_back(name);
  }
  return names.empty() ? EXDEV : 0;
}

// Checks that the first count names below within are real folders (a link or a
// junction: ELOOP; a file: ENOTDIR), creating the missing ones when create is set.
// Windows names files by path only: what is checked here is what is then used.
int CheckWithin(std::string_view within, const std::vector<std::string>& names, std::size_t count,
                bool create) {
  std::string at = NativePath(within);
  while (at.size() > 3 && at.back() == '\\') at.pop_back();
  for (std::size_t i = 0; i < count; ++i) {
    at += (at.back() == '\\' ? "" : "\\") + names[i];
    const std::wstring wide = win::Wide(at);
    DWORD a = ::GetFileAttributesW(wide.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) {
      const int e = win::LastErrorNumber();
      if (e != ENOENT || !create) return e;
      if (!::CreateDirectoryW(wide.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
        return win::LastErrorNumber();
      }
      a = ::GetFileAttributesW(wide.c_str());
      if (a == INVALID_FILE_ATTRIBUTES) return win::LastErrorNumber();
    }
    if (a & FILE_ATTRIBUTE_REPARSE_POINT) return ELOOP;
    if (!(a & FILE_ATTRIBUTE_DIRECTORY)) return ENOTDIR;
  }
  return 0;
}

// CheckWithin for the folders that hold path; with leaf set, a link at path's own
// name is refused too (ELOOP).
int CheckParentWithin(std::string_view within, std::string_view path, bool leaf) {
  std::vector<std::string> names;
  if (int e = NamesBelow(within, path, names); e != 0) return e;
  if (int e = CheckWithin(within, names, names.size() - 1, false); e != 0) return e;
  if (leaf) {
    const DWORD a = ::GetFileAttributesW(win::WidePath(path).c_str());
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT)) return ELOOP;
  }
  return 0;
}


// The most one ReadFile or WriteFile is asked for.
constexpr std::size_t kMaxStep = std::size_t{1} << 30;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE H(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

std::int64_t UnixSeconds(FILETIME t) {
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  return static_cast<std::int64_t>(ticks / 10000000ull) - 11644473600ll;
}

// Permission bits as Windows has them: everyone may read, and write unless the
// file is read-only.
unsigned PermissionsOf(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_READONLY) ? 0444u : 0666u;
}

FileStatus StatusFrom(DWORD attributes, std::uint64_t size, FILETIME modified) {
  FileStatus s;
  s.Kind = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? FileKind::Folder
           : (attributes & FILE_ATTRIBUTE_DEVICE)  ? FileKind::Other
                                                   : FileKind::Regular;
  s.Size = size;
  s.ModifiedTime = UnixSeconds(modified);
  s.Permissions = PermissionsOf(attributes);
  return s;
}

// Opens path for reading with access, its status taken; a folder is refused with
// EISDIR. 0 and handle/status set, or the error number.
int OpenForReading(std::string_view path, DWORD access, DWORD flags, std::intptr_t& handle,
                   FileStatus& status) {
  if (int e = Fault(FileStep::Open, path); e != 0) return e;
  const std::wstring wide = win::WidePath(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return EISDIR;
  }
  const HANDLE h =
      ::CreateFileW(wide.c_str(), access, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win::LastErrorNumber();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) {
    const int e = win::LastErrorNumber();
    ::CloseHandle(h);
    return e;
  }
  handle = reinterpret_cast<std::intptr_t>(h);
  status = StatusFrom(info.dwFileAttributes,
                      (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
                      info.ftLastWriteTime);
  return 0;
}

// Flushes the file at path to the disk; 0 or the error number.
int SyncPath(std::string_view path) {
  if (int e = Fault(FileStep::Sync, path); e != 0) return e;
  const HANDLE h = ::CreateFileW(win::WidePath(path).c_str(), GENERIC_WRITE, kShareAll, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win::LastErrorNumber();
  const int e = ::FlushFileBuffers(h) ? 0 : win::LastErrorNumber();
  ::CloseHandle(h);
  return e;
}

// Writes all of text at the handle's position; 0 or the error number.
int WriteAll(HANDLE h, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const DWORD step = static_cast<DWORD>(std::min(text.size() - done, kMaxStep));
    DWORD n = 0;
    if (!::WriteFile(h, text.data() + done, step, &n, nullptr)) return win::LastErrorNumber();
    if (n == 0) return ENOSPC;
    done += n;
  }
  return 0;
}

// The access list that grants the user running this process alone: "D:P" (no
// inherited entries) and one entry of all rights for the user's own SID.
std::wstring OwnerOnlyDescriptor() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return L"";
  std::wstring out;
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  wchar_t* sid = nullptr;
  if (size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
      ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
    out = L"D:P(A;;FA;;;" + std::wstring(sid) + L")";
    ::LocalFree(sid);
  }
  ::CloseHandle(token);
  return out;
}

}  // namespace

namespace detail {

int Fault(FileStep step, std::string_view path) {
  std::size_t none = 0;
  return FaultBefore(step, path, none);
}

// MOVEFILE_WRITE_THROUGH returns once the rename is on the disk: the folder needs
// no flush of its own.
int RenameOver(std::string_view source, std::string_view target, Flush) {
  if (int e = Fault(FileStep::Rename, source); e != 0) return e;
  return win::MoveOver(source, target);
}

bool Unlink(std::string_view path) {
  if (Fault(FileStep::Remove, path) != 0) return false;
  return ::DeleteFileW(win::WidePath(path).c_str()) != 0;
}

int RewriteInPlace(std::string_view path, std::string_view content) {
  const HANDLE h = ::CreateFileW(win::WidePath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                 kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win::LastErrorNumber();
  std::string old;
  int e = 0;
  for (char buf[65536];;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      e = win::LastErrorNumber();
      break;
    }
    if (n == 0) break;
    old.append(buf, n);
  }
  auto writeAtStart = [h](std::string_view text) {
    LARGE_INTEGER zero{};
    if (!::SetFilePointerEx(h, zero, nullptr, FILE_BEGIN)) return win::LastErrorNumber();
    if (int w = WriteAll(h, text); w != 0) return w;
    if (!::SetEndOfFile(h) || !::FlushFileBuffers(h)) return win::LastErrorNumber();
    return 0;
  };
  if (e == 0) {
    e = writeAtStart(content);
    if (e != 0) writeAtStart(old);
  }
  if (!::CloseHandle(h) && e == 0) e = win::LastErrorNumber();
  return e;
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

bool CreateFoldersWithin(std::string_view path, std::string_view within) {
  std::vector<std::string> names;
  if (NamesBelow(within, path, names) != 0) return false;
  return CheckWithin(within, names, names.size(), true) == 0;
}

bool RemoveFileWithin(std::string_view path, std::string_view within) {
  if (within.empty()) return detail::Unlink(path);
  if (Fault(FileStep::Remove, path) != 0) return false;
  // A link at the file's own name is removed itself: DeleteFile never follows one.
  if (CheckParentWithin(within, path, false) != 0) return false;
  return ::DeleteFileW(win::WidePath(path).c_str()) != 0;
}

namespace {

// Removes the leftovers of folder and of its real folders, down to depth.
std::size_t SweepFolder(const std::wstring& folder, int depth,
                        const std::function<bool(std::string_view)>& isLeftover) {
  WIN32_FIND_DATAW found{};
  const HANDLE find = ::FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return 0;
  std::vector<std::wstring> folders;
  std::vector<std::wstring> leftovers;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      // A link is never followed, nor taken for a leftover of ours.
      continue;
    }
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      folders.push_back(name);
    } else {
      const std::string narrow = win::Narrow(name);
      if (IsTemporaryName(narrow) || (isLeftover && isLeftover(narrow))) leftovers.push_back(name);
    }
  } while (::FindNextFileW(find, &found));
  ::FindClose(find);
  std::size_t removed = 0;
  for (const std::wstring& name : leftovers) {
    removed += ::DeleteFileW((folder + L"\\" + name).c_str()) ? 1 : 0;
  }
  if (depth == 0) return removed;
  for (const std::wstring& name : folders) removed += SweepFolder(folder + L"\\" + name, depth - 1, isLeftover);
  return removed;
}

}  // namespace

std::size_t SweepTemporaryFiles(std::string_view root,
                                const std::function<bool(std::string_view)>& isLeftover) {
  std::wstring folder = win::WidePath(root);
  while (folder.size() > 3 && folder.back() == L'\\') folder.pop_back();
  const DWORD a = ::GetFileAttributesW(folder.c_str());
  if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY)) return 0;
  return SweepFolder(folder, kSweepDepth, isLeftover);
}

std::optional<FileStatus> StatusOf(std::string_view path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(win::WidePath(path).c_str(), GetFileExInfoStandard, &data)) {
    return std::nullopt;
  }
  return StatusFrom(data.dwFileAttributes,
                    (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow,
                    data.ftLastWriteTime);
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
  const HANDLE h = H(std::exchange(handle_, kNone));
  return ::CloseHandle(h) ? 0 : win::LastErrorNumber();
}

// ---- SequentialFile ----------------------------------------------------------------

int SequentialFile::TryOpen(std::string_view path) {
  TryClose();
  path_ = path;
  return OpenForReading(path, GENERIC_READ, FILE_FLAG_SEQUENTIAL_SCAN, handle_, status_);
}

int SequentialFile::TryRead(void* buffer, std::size_t length, std::size_t& n) {
  n = 0;
  length = std::min(length, kMaxStep);
  if (int e = detail::FaultBefore(FileStep::Read, path_, length); e != 0) return e;
  DWORD got = 0;
  if (!::ReadFile(H(handle_), buffer, static_cast<DWORD>(length), &got, nullptr)) {
    return win::LastErrorNumber();
  }
  n = got;
  return 0;
}

void SequentialFile::Open(std::string_view path) {
  if (int e = TryOpen(path); e != 0) Raise("Cannot open file", path, e);
}

std::size_t SequentialFile::Read(void* buffer, std::size_t length) {
  std::size_t n = 0;
  if (int e = TryRead(buffer, length, n); e != 0) Raise("Cannot read file", path_, e);
  return n;
}

// ---- RandomAccessFile --------------------------------------------------------------

void RandomAccessFile::Open(std::string_view path, FileAccess access) {
  if (int e = TryOpen(path, access); e != 0) Raise("Cannot open file", path, e);
}

std::size_t RandomAccessFile::ReadAt(std::uint64_t offset, void* buffer, std::size_t length) const {
  std::size_t n = 0;
  if (int e = TryReadAt(offset, buffer, length, n); e != 0) Raise("Cannot read file", path_, e);
  return n;
}

int RandomAccessFile::TryOpen(std::string_view path, FileAccess access) {
  TryClose();
  path_ = path;
  const DWORD rights = access == FileAccess::Read ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
  return OpenForReading(path, rights, FILE_FLAG_RANDOM_ACCESS, handle_, status_);
}

int RandomAccessFile::TryReadAt(std::uint64_t offset, void* buffer, std::size_t length,
                                std::size_t& n) const {
  n = 0;
  while (n < length) {
    std::size_t step = std::min(length - n, kMaxStep);
    if (int e = detail::FaultBefore(FileStep::Read, path_, step); e != 0) return e;
    // A read at an offset of its own: threads reading one file do not disturb each
    // other's position.
    OVERLAPPED at{};
    const std::uint64_t where = offset + n;
    at.Offset = static_cast<DWORD>(where);
    at.OffsetHigh = static_cast<DWORD>(where >> 32);
    DWORD got = 0;
    if (!::ReadFile(H(handle_), static_cast<char*>(buffer) + n, static_cast<DWORD>(step), &got,
                    &at)) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_HANDLE_EOF) break;
      return win::ErrorNumberOf(code);
    }
    if (got == 0) break;  // the end of the file
    n += got;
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
  // Below within, a link at a folder's name or at the file's own leads nowhere.
  if (!within.empty()) {
    if (int e = CheckParentWithin(within, path, true); e != 0) return e;
  }
  const DWORD existing = ::GetFileAttributesW(win::WidePath(path).c_str());
  if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_DIRECTORY)) return EISDIR;
  // A file that group and others may not read (a secret key) gets an access list
  // that grants its owner alone, inheriting nothing from the folder.
  PSECURITY_DESCRIPTOR ownerOnly = nullptr;
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  if ((permissions & 077) == 0) {
    const std::wstring descriptor = OwnerOnlyDescriptor();
    if (descriptor.empty() || !::ConvertStringSecurityDescriptorToSecurityDescriptorW(
                                  descriptor.c_str(), SDDL_REVISION_1, &ownerOnly, nullptr)) {
      return win::LastErrorNumber();
    }
    security.lpSecurityDescriptor = ownerOnly;
  }
  // CREATE_NEW also refuses a link of that name, so nothing outside path is created.
  // WRITE_DAC: the owner may always change the access list, which a later
  // TrySetPermissions does.
  const HANDLE h = ::CreateFileW(
      win::WidePath(path).c_str(), GENERIC_READ | GENERIC_WRITE | WRITE_DAC, FILE_SHARE_READ,
      ownerOnly ? &security : nullptr,
      mode == CreateMode::New      ? CREATE_NEW
      : mode == CreateMode::Append ? OPEN_ALWAYS
                                   : CREATE_ALWAYS,
      (permissions & 0222) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL, nullptr);
  const int e = h == INVALID_HANDLE_VALUE ? win::LastErrorNumber() : 0;
  if (ownerOnly) ::LocalFree(ownerOnly);
  if (e != 0) return e;
  handle_ = reinterpret_cast<std::intptr_t>(h);
  status_.Kind = FileKind::Regular;
  status_.Permissions = permissions;
  if (mode == CreateMode::Append) {
    // Writes go on from the end of what the file holds.
    LARGE_INTEGER end{};
    if (!::SetFilePointerEx(h, LARGE_INTEGER{}, &end, FILE_END)) return win::LastErrorNumber();
    status_.Size = static_cast<std::uint64_t>(end.QuadPart);
  }
  return 0;
}

int WritableFile::TryWrite(const void* data, std::size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    std::size_t step = std::min(length, kMaxStep);
    if (int e = detail::FaultBefore(FileStep::Write, path_, step); e != 0) return e;
    DWORD n = 0;
    if (!::WriteFile(H(handle_), p, static_cast<DWORD>(step), &n, nullptr)) {
      return win::LastErrorNumber();
    }
    if (n == 0) return ENOSPC;  // nothing written and no reason given
    p += n;
    length -= n;
    status_.Size += n;
  }
  return 0;
}

int WritableFile::TrySync() {
  if (int e = Fault(FileStep::Sync, path_); e != 0) return e;
  return ::FlushFileBuffers(H(handle_)) ? 0 : win::LastErrorNumber();
}

void WritableFile::Create(std::string_view path, CreateMode mode, unsigned permissions,
                          std::string_view within) {
  if (int e = TryCreate(path, mode, permissions, within); e != 0) {
    Raise("Cannot create file", path, e);
  }
}

void WritableFile::Write(const void* data, std::size_t length) {
  if (int e = TryWrite(data, length); e != 0) Raise("Cannot write file", path_, e);
}

int WritableFile::TryEmpty() {
  if (int e = TryTruncate(0); e != 0) return e;
  return ::SetFilePointerEx(H(handle_), LARGE_INTEGER{}, nullptr, FILE_BEGIN) ? 0
                                                                               : win::LastErrorNumber();
}

void WritableFile::Truncate(std::uint64_t size) {
  if (int e = TryTruncate(size); e != 0) Raise("Cannot write file", path_, e);
}

void WritableFile::Close() {
  if (int e = TryClose(); e != 0) Raise("Cannot write file", path_, e);
}

// A hint Windows has no call for: its lazy writer starts on its own.
void WritableFile::StartWriteback() {}

int WritableFile::TryTruncate(std::uint64_t size) {
  if (int e = Fault(FileStep::Write, path_); e != 0) return e;
  // The next write goes where it went before, or to the new end when that lies
  // before it (as an appending writer's does on Linux).
  LARGE_INTEGER at{};
  if (!::SetFilePointerEx(H(handle_), LARGE_INTEGER{}, &at, FILE_CURRENT)) {
    return win::LastErrorNumber();
  }
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>(size);
  if (at.QuadPart > end.QuadPart) at = end;
  if (!::SetFilePointerEx(H(handle_), end, nullptr, FILE_BEGIN) || !::SetEndOfFile(H(handle_)) ||
      !::SetFilePointerEx(H(handle_), at, nullptr, FILE_BEGIN)) {
    return win::LastErrorNumber();
  }
  status_.Size = size;
  return 0;
}

int WritableFile::TrySetPermissions(unsigned permissions) {
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(H(handle_), FileBasicInfo, &basic, sizeof basic)) {
    return win::LastErrorNumber();
  }
  const DWORD old = basic.FileAttributes;
  basic.FileAttributes = (permissions & 0222) == 0 ? (old | FILE_ATTRIBUTE_READONLY)
                                                   : (old & ~DWORD{FILE_ATTRIBUTE_READONLY});
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (basic.FileAttributes != old &&
      !::SetFileInformationByHandle(H(handle_), FileBasicInfo, &basic, sizeof basic)) {
    return win::LastErrorNumber();
  }
  if ((permissions & 077) != 0) {
    // Readable by others again: the owner-only list of the creation gives way to
    // what the folder passes on, as for any new file there.
    ACL empty{};
    if (!::InitializeAcl(&empty, sizeof empty, ACL_REVISION)) return win::LastErrorNumber();
    const DWORD done =
        ::SetSecurityInfo(H(handle_), SE_FILE_OBJECT,
                          DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                          nullptr, nullptr, &empty, nullptr);
    if (done != ERROR_SUCCESS) return win::ErrorNumberOf(done);
  }
  status_.Permissions = permissions;
  return 0;
}

// ---- Putting a finished file in place ------------------------------------------------

int TryMoveFileOver(std::string_view source, std::string_view target, Flush flush,
                    std::string_view within) {
  int e = 0;
  if (!within.empty()) {
    e = CheckParentWithin(within, source, true);
    if (e == 0) e = CheckParentWithin(within, target, true);
  }
  if (e == 0 && flush != Flush::None) e = SyncPath(source);
  if (e == 0) e = detail::RenameOver(source, target, flush);
  return e;
}

void MoveFileOver(std::string_view source, std::string_view target, Flush flush,
                  std::string_view within) {
  if (int e = TryMoveFileOver(source, target, flush, within); e != 0) {
    Raise("Cannot replace file", target, e);
  }
}

// Windows flushes a whole volume for an administrator only (and Wine not at all);
// otherwise the files written without a flush of their own are left to the
// system's lazy writer, and nothing is reported.
int TryFlushFileSystem(std::string_view path) {
  if (int e = Fault(FileStep::Sync, path); e != 0) return e;
  if (::GetFileAttributesW(win::WidePath(path).c_str()) == INVALID_FILE_ATTRIBUTES) {
    return win::LastErrorNumber();
  }
  wchar_t volume[MAX_PATH] = {};
  if (!::GetVolumePathNameW(win::WidePath(path).c_str(), volume, MAX_PATH)) {
    return win::LastErrorNumber();
  }
  std::wstring device = volume;
  if (!device.empty() && device.back() == L'\\') device.pop_back();
  device = L"\\\\.\\" + device;
  const HANDLE h = ::CreateFileW(device.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    return code == ERROR_ACCESS_DENIED ? 0 : win::ErrorNumberOf(code);
  }
  const DWORD code = ::FlushFileBuffers(h) ? ERROR_SUCCESS : ::GetLastError();
  ::CloseHandle(h);
  return code == ERROR_INVALID_FUNCTION ? 0 : win::ErrorNumberOf(code);
}

void FlushFileSystem(std::string_view path) {
  if (int e = TryFlushFileSystem(path); e != 0) Raise("Cannot write file", path, e);
}

bool RemoveFileOrEmptyFolder(std::string_view path) {
  if (Fault(FileStep::Remove, path) != 0) return false;
  const std::wstring wide = win::WidePath(path);
  return ::DeleteFileW(wide.c_str()) != 0 || ::RemoveDirectoryW(wide.c_str()) != 0;
}

// Windows has no permission bits that make a program runnable: a new copy of a
// program runs as the old one did.
bool CopyFileMode(std::string_view source, std::string_view target) {
  return StatusOf(source).has_value() && StatusOf(target).has_value();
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
  keptPermissions_.reset();
  // Below within the file's own name is looked at, not where a link there leads.
  const bool inside = within.empty() || CheckParentWithin(within, target, true) == 0;
  if (std::optional<FileStatus> old = StatusOf(target);
      inside && old && old->Kind == FileKind::Regular) {
    keptPermissions_ = old->Permissions;
  }
  // A replaced file's bits come only at the commit; a new file gets the usual ones.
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
  if (e == 0 && !within_.empty()) e = CheckParentWithin(within_, target_, true);
  if (e == 0) e = detail::RenameOver(file_.Path(), target_, flush_);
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
