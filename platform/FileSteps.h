// The file steps that differ from one system to the next, which the shared code of
// File.cpp and Platform.cpp builds on: File_posix.cpp defines them for Linux,
// File_win.cpp for Windows. Only platform/ includes this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/File.h"
#include "platform/FileFaults.h"

namespace duskmere::platform::detail {

// What separates the folders of a native path, and the length of the shortest root
// ("/" on Linux, "C:\" on Windows), which keeps its separator.
#ifdef _WIN32
inline constexpr char kSeparator = '\\';
inline constexpr std::size_t kRootLength = 3;
#else
inline constexpr char kSeparator = '/';
inline constexpr std::size_t kRootLength = 1;
#endif

// ---- Shared (File.cpp) ----

// 0, or the error number an installed fault gives a step that moves no bytes.
int Fault(FileStep step, std::string_view path);

// Raises Error "<what> \"<native path>\". <the system's text for error>".
[[noreturn]] void Raise(const char* what, std::string_view path, int error);

// The native path of within without the separators that end it (a root keeps its own).
std::string FolderPath(std::string_view within);

// The names below within that lead to path, folders first and the file's own
// last; EXDEV when path does not lie below within or climbs out with "..".
int NamesBelow(std::string_view within, std::string_view path, std::vector<std::string>& names);

// ---- Each system's ----
// The steps below on a handle (OpenFile's) take no faults and keep no status: the
// members of File.cpp put both around them.

// How a file is opened for reading.
enum class ReadMode { Sequential, Random, RandomReadWrite };

// Opens the existing file path, its status taken; a folder is refused with EISDIR.
// 0 and handle/status set, or the error number.
int OpenForReading(std::string_view path, ReadMode mode, std::intptr_t& handle, FileStatus& status);

// Creates path for writing as WritableFile::TryCreate says; 0 and handle set (and
// size, the bytes the file already holds), or the error number.
int CreateForWriting(std::string_view path, CreateMode mode, unsigned permissions,
                     std::string_view within, std::intptr_t& handle, std::uint64_t& size);

// Closes handle; 0 or the error number.
int CloseFile(std::intptr_t handle);

// Reads up to length bytes at the handle's position (n: how many, 0 at the end).
int ReadOnce(std::intptr_t handle, void* buffer, std::size_t length, std::size_t& n);

// Reads up to length bytes at offset, the handle's position untouched (n: how many,
// 0 at the end).
int ReadOnceAt(std::intptr_t handle, std::uint64_t offset, void* buffer, std::size_t length,
               std::size_t& n);

// Writes up to length bytes at the handle's position (n: how many).
int WriteOnce(std::intptr_t handle, const void* data, std::size_t length, std::size_t& n);

// Flushes what was written through handle to the disk.
int SyncHandle(std::intptr_t handle);

// Cuts the file to its first size bytes.
int TruncateHandle(std::intptr_t handle, std::uint64_t size);

// Moves the handle's position to the file's first byte.
int Rewind(std::intptr_t handle);

// Gives the file the permission bits permissions.
int SetPermissions(std::intptr_t handle, unsigned permissions);

// Gives the file the executable bits of executable (0111 of them) where it may be
// read, from base or, without one, the file's own bits; drops set-user-id,
// set-group-id and write for others. Nothing on a system without these bits.
int SetExecutableBits(std::intptr_t handle, std::optional<unsigned> base, unsigned executable);

// Asks the system to start writing the file to the disk; a hint.
void StartWriteback(std::intptr_t handle);

// Flushes the file path (below within when one is given, reached through real
// folders only) to the disk; 0 or the error number.
int SyncFile(std::string_view path, std::string_view within);

// Flushes the folder that holds path (below within when one is given, reached
// through real folders only), so that a rename into it stays; 0 or the error
// number. Nothing on a system whose renames are written through.
int SyncFolderOf(std::string_view path, std::string_view within);

// Renames source over target, both below within when one is given and reached
// through real folders only; for ContentAndFolder the rename itself is flushed
// too. 0 or the error number of the rename.
int RenameWithin(std::string_view source, std::string_view target, Flush flush,
                 std::string_view within);

// Gives the file source the new name target too (a hard link), both below within
// when one is given and reached through real folders only; a link at source is
// linked as itself, never followed. 0 or the error number (EEXIST when target is
// there; a file system without such links gives its own).
int LinkWithin(std::string_view source, std::string_view target, std::string_view within);

// The permission bits of the regular file target that a replacement keeps; nothing
// when there is none. Below within, the file's own name is looked at, not where a
// link there leads.
std::optional<unsigned> KeptPermissions(std::string_view target, std::string_view within);

// Removes a file, through the faults like every other step; false when it is not
// removed.
bool Unlink(std::string_view path);

}  // namespace duskmere::platform::detail
