// File.h's steps on Windows: handles of the wide-character API, ReadFile and
// WriteFile, FlushFileBuffers, and MoveFileEx tried again while another process
// holds the target open.
#include <windows.h>
// After windows.h, which they need:
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <utility>
#include <vector>

#include "platform/File.h"
#include "platform/FileFaults.h"
#include "platform/FileSteps.h"
#include "platform/Platform.h"
#include "platform/Win32.h"

namespace duskmere::platform {

namespace {

using detail::Fault;

// How deep the sweep goes below the client folder.
constexpr int kSweepDepth = 64;

// Checks that the first count names below within are real folders (a link or a
// junction: ELOOP; a file: ENOTDIR), creating the missing ones when create is set.
// Windows names files by path only: what is checked here is what is then used.
int CheckWithin(std::string_view within, const std::vector<std::string>& names, std::size_t count,
                bool create) {
  std::string at = detail::FolderPath(within);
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
  if (int e = detail::NamesBelow(within, path, names); e != 0) return e;
  if (int e = CheckWithin(within, names, names.size() - 1, false); e != 0) return e;
  if (leaf) {
    const DWORD a = ::GetFileAttributesW(win::WidePath(path).c_str());
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT)) return ELOOP;
  }
  return 0;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE H(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

// A length for ReadFile and WriteFile, which take 32 bits: the callers ask for at
// most 1 GiB at a time.
DWORD Step(std::size_t length) {
  return static_cast<DWORD>(std::min<std::size_t>(length, DWORD{0x40000000}));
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

int SyncFile(std::string_view path, std::string_view within) {
  if (!within.empty()) {
    if (int e = CheckParentWithin(within, path, true); e != 0) return e;
  }
  return SyncPath(path);
}

// MOVEFILE_WRITE_THROUGH returns once the rename is on the disk: the folder needs
// no flush of its own.
// A rename is written through (win::MoveOver): the folder has nothing of its own to flush.
int SyncFolderOf(std::string_view, std::string_view) {
  return 0;
}

int RenameWithin(std::string_view source, std::string_view target, Flush, std::string_view within) {
  if (int e = Fault(FileStep::Rename, source); e != 0) return e;
  if (!within.empty()) {
    if (int e = CheckParentWithin(within, source, true); e != 0) return e;
    if (int e = CheckParentWithin(within, target, true); e != 0) return e;
  }
  return win::MoveOver(source, target);
}

int LinkWithin(std::string_view source, std::string_view target, std::string_view within) {
  if (int e = Fault(FileStep::Link, source); e != 0) return e;
  if (!within.empty()) {
    if (int e = CheckParentWithin(within, source, true); e != 0) return e;
    if (int e = CheckParentWithin(within, target, true); e != 0) return e;
  }
  if (::CreateHardLinkW(win::WidePath(target).c_str(), win::WidePath(source).c_str(), nullptr)) {
    return 0;
  }
  return win::LastErrorNumber();
}

std::optional<unsigned> KeptPermissions(std::string_view target, std::string_view within) {
  // Below within the file's own name is looked at, not where a link there leads.
  if (!within.empty() && CheckParentWithin(within, target, true) != 0) return std::nullopt;
  const std::optional<FileStatus> old = StatusOf(target);
  if (!old || old->Kind != FileKind::Regular) return std::nullopt;
  return old->Permissions;
}

bool Unlink(std::string_view path) {
  if (Fault(FileStep::Remove, path) != 0) return false;
  return ::DeleteFileW(win::WidePath(path).c_str()) != 0;
}

}  // namespace detail

bool CreateFoldersWithin(std::string_view path, std::string_view within) {
  std::vector<std::string> names;
  if (detail::NamesBelow(within, path, names) != 0) return false;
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
      if (isLeftover(narrow)) leftovers.push_back(name);
    }
  } while (::FindNextFileW(find, &found));
  ::FindClose(find);
  std::size_t removed = 0;
  for (const std::wstring& name : leftovers) {
    removed += ::DeleteFileW((folder + L"\\" + name).c_str()) ? 1 : 0;
  }
  if (depth == 0) return removed;
  for (const std::wstring& name : folders)
    removed += SweepFolder(folder + L"\\" + name, depth - 1, isLeftover);
  return removed;
}

}  // namespace

std::size_t SweepFiles(std::string_view root,
                       const std::function<bool(std::string_view)>& isLeftover) {
  const std::wstring folder = win::Wide(detail::FolderPath(root));
  const DWORD a = ::GetFileAttributesW(folder.c_str());
  if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY)) return 0;
  return SweepFolder(folder, kSweepDepth, isLeftover);
}

std::size_t SweepFolderWithin(std::string_view folder, std::string_view within,
                              const std::function<bool(std::string_view)>& isLeftover) {
  if (detail::FolderPath(folder) != detail::FolderPath(within)) {
    std::vector<std::string> names;
    if (detail::NamesBelow(within, folder, names) != 0) return 0;
    if (CheckWithin(within, names, names.size(), false) != 0) return 0;
  }
  return SweepFolder(win::Wide(detail::FolderPath(folder)), 0, [&](std::string_view name) {
    return IsTemporaryName(name) || (isLeftover && isLeftover(name));
  });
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

std::optional<FileStatus> OwnStatusOf(std::string_view path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(win::WidePath(path).c_str(), GetFileExInfoStandard, &data)) {
    return std::nullopt;
  }
  FileStatus s =
      StatusFrom(data.dwFileAttributes,
                 (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow,
                 data.ftLastWriteTime);
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) s.Kind = FileKind::Other;
  return s;
}

// ---- The steps on a handle ----------------------------------------------------------

namespace detail {

int OpenForReading(std::string_view path, ReadMode mode, std::intptr_t& handle,
                   FileStatus& status) {
  const std::wstring wide = win::WidePath(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return EISDIR;
  }
  const DWORD access =
      mode == ReadMode::RandomReadWrite ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
  const DWORD flags =
      mode == ReadMode::Sequential ? FILE_FLAG_SEQUENTIAL_SCAN : FILE_FLAG_RANDOM_ACCESS;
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

int CreateForWriting(std::string_view path, CreateMode mode, unsigned permissions,
                     std::string_view within, std::intptr_t& handle, std::uint64_t& size) {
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
  // SetPermissions does.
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
  handle = reinterpret_cast<std::intptr_t>(h);
  size = 0;
  if (mode == CreateMode::Append) {
    // Writes go on from the end of what the file holds.
    LARGE_INTEGER end{};
    if (!::SetFilePointerEx(h, LARGE_INTEGER{}, &end, FILE_END)) return win::LastErrorNumber();
    size = static_cast<std::uint64_t>(end.QuadPart);
  }
  return 0;
}

int CloseFile(std::intptr_t handle) {
  return ::CloseHandle(H(handle)) ? 0 : win::LastErrorNumber();
}

int ReadOnce(std::intptr_t handle, void* buffer, std::size_t length, std::size_t& n) {
  DWORD got = 0;
  if (!::ReadFile(H(handle), buffer, Step(length), &got, nullptr)) return win::LastErrorNumber();
  n = got;
  return 0;
}

// A read at an offset of its own: threads reading one file do not disturb each
// other's position.
int ReadOnceAt(std::intptr_t handle, std::uint64_t offset, void* buffer, std::size_t length,
               std::size_t& n) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  n = 0;
  if (!::ReadFile(H(handle), buffer, Step(length), &got, &at)) {
    const DWORD code = ::GetLastError();
    return code == ERROR_HANDLE_EOF ? 0 : win::ErrorNumberOf(code);
  }
  n = got;
  return 0;
}

int WriteOnce(std::intptr_t handle, const void* data, std::size_t length, std::size_t& n) {
  DWORD done = 0;
  if (!::WriteFile(H(handle), data, Step(length), &done, nullptr)) return win::LastErrorNumber();
  n = done;
  return 0;
}

int SyncHandle(std::intptr_t handle) {
  return ::FlushFileBuffers(H(handle)) ? 0 : win::LastErrorNumber();
}

// The next write goes where it went before, or to the new end when that lies
// before it (as an appending writer's does on Linux).
int TruncateHandle(std::intptr_t handle, std::uint64_t size) {
  LARGE_INTEGER at{};
  if (!::SetFilePointerEx(H(handle), LARGE_INTEGER{}, &at, FILE_CURRENT)) {
    return win::LastErrorNumber();
  }
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>(size);
  if (at.QuadPart > end.QuadPart) at = end;
  if (!::SetFilePointerEx(H(handle), end, nullptr, FILE_BEGIN) || !::SetEndOfFile(H(handle)) ||
      !::SetFilePointerEx(H(handle), at, nullptr, FILE_BEGIN)) {
    return win::LastErrorNumber();
  }
  return 0;
}

int Rewind(std::intptr_t handle) {
  return ::SetFilePointerEx(H(handle), LARGE_INTEGER{}, nullptr, FILE_BEGIN)
             ? 0
             : win::LastErrorNumber();
}

int SetExecutableBits(std::intptr_t, std::optional<unsigned>, unsigned) {
  return 0;  // a Windows file is a program by its name, not by a bit
}

int SetPermissions(std::intptr_t handle, unsigned permissions) {
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(H(handle), FileBasicInfo, &basic, sizeof basic)) {
    return win::LastErrorNumber();
  }
  const DWORD old = basic.FileAttributes;
  basic.FileAttributes = (permissions & 0222) == 0 ? (old | FILE_ATTRIBUTE_READONLY)
                                                   : (old & ~DWORD{FILE_ATTRIBUTE_READONLY});
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (basic.FileAttributes != old &&
      !::SetFileInformationByHandle(H(handle), FileBasicInfo, &basic, sizeof basic)) {
    return win::LastErrorNumber();
  }
  if ((permissions & 077) != 0) {
    // Readable by others again: the owner-only list of the creation gives way to
    // what the folder passes on, as for any new file there.
    ACL empty{};
    if (!::InitializeAcl(&empty, sizeof empty, ACL_REVISION)) return win::LastErrorNumber();
    const DWORD done =
        ::SetSecurityInfo(H(handle), SE_FILE_OBJECT,
                          DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                          nullptr, nullptr, &empty, nullptr);
    if (done != ERROR_SUCCESS) return win::ErrorNumberOf(done);
  }
  return 0;
}

// A hint Windows has no call for: its lazy writer starts on its own.
void StartWriteback(std::intptr_t) {}

}  // namespace detail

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

bool RemoveFileOrEmptyFolder(std::string_view path, std::string_view within) {
  if (Fault(FileStep::Remove, path) != 0) return false;
  if (!within.empty() && CheckParentWithin(within, path, false) != 0) return false;
  const std::wstring wide = win::WidePath(path);
  return ::DeleteFileW(wide.c_str()) != 0 || ::RemoveDirectoryW(wide.c_str()) != 0;
}

// Windows has no permission bits that make a program runnable: a new copy of a
// program runs as the old one did.
bool CopyFileMode(std::string_view source, std::string_view target) {
  return StatusOf(source).has_value() && StatusOf(target).has_value();
}

}  // namespace duskmere::platform
