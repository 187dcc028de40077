// The file steps that differ from one system to the next, which the shared code of
// File.cpp and Platform.cpp builds on: File_posix.cpp defines them for Linux,
// File_win.cpp for Windows. Only platform/ includes this header.
#pragma once

#include <cstddef>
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

// Flushes the file path (below within when one is given, reached through real
// folders only) to the disk; 0 or the error number.
int SyncFile(std::string_view path, std::string_view within);

// Renames source over target, both below within when one is given and reached
// through real folders only; for ContentAndFolder the rename itself is flushed
// too. 0 or the error number of the rename.
int RenameWithin(std::string_view source, std::string_view target, Flush flush,
                 std::string_view within);

// The permission bits of the regular file target that a replacement keeps; nothing
// when there is none. Below within, the file's own name is looked at, not where a
// link there leads.
std::optional<unsigned> KeptPermissions(std::string_view target, std::string_view within);

// Removes a file, through the faults like every other step; false when it is not
// removed.
bool Unlink(std::string_view path);

// Overwrites the existing file at path with content, for a file that cannot be
// renamed over. The content is written before the file is cut, so a write that
// fails part-way (a full disk) never leaves it shorter than before; the old content
// is then written back. 0 or the error number.
int RewriteInPlace(std::string_view path, std::string_view content);

}  // namespace duskmere::platform::detail
