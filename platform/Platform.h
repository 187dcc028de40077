// The small layer that stands in for the operating system: path texts, files,
// folders and the current directory. Everything else names files by path texts
// that use "\" (or "/") between folders; these routines map them to native paths
// at the moment a file is touched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.h"
#include "platform/Text.h"

// windows.h, included before this, would rename SetCurrentDirectory below.
#ifdef SetCurrentDirectory
#undef SetCurrentDirectory
#endif

namespace duskmere::platform {

// The native path of a path text: on Linux every "\" becomes "/".
std::string NativePath(std::string_view text);

// The absolute native path of a path text, "." and ".." segments resolved without
// looking at the disk (as messages name files); the native path itself when the
// current directory cannot be read.
std::string AbsolutePath(std::string_view text);

// The file a path leads to, every symbolic link on the way followed (a link to a
// link included), so that a replacement can go where the content is and leave the
// links as links. The path text itself when nothing needs following or it cannot
// be followed (a dangling link, a missing file).
std::string LinkTarget(std::string_view path);

// True when the file system takes a and b for the same file name: byte for byte on
// Linux (letter case matters there).
bool SameFileName(std::string_view a, std::string_view b);

// True when a and b (path texts) lead to one and the same existing file, through
// whatever links and folder names; false when either is missing. Never raises.
bool SameFile(std::string_view a, std::string_view b);

// True when the path names an existing regular file (a folder does not count).
bool FileExists(std::string_view path);

// True when the path names an existing folder.
bool DirectoryExists(std::string_view path);

// Creates the folder and every missing parent. Returns false on failure; never raises.
bool CreateDirectories(std::string_view path);

// Deletes a file. Returns false when it could not be deleted; never raises.
bool RemoveFile(std::string_view path);

// The process's current directory, as a native path without a trailing separator
// (the root stays "/").
std::string CurrentDirectory();

// Makes the folder the current directory. Returns false when that fails.
bool SetCurrentDirectory(std::string_view path);

// The whole content of a file, or nothing when it cannot be opened or read.
std::optional<std::string> TryReadFile(std::string_view path);

// Calls visit for each line of the file at path, as ForEachLine over its whole
// content gives them, read in blocks (a LineSplitter): the file is never held whole.
// Stops early when visit returns false. 0, or the system's error number when the
// file cannot be opened or read (lines before a failed read have been visited).
int ForEachFileLine(std::string_view path, const LineSplitter::Visit& visit);
// The same, visit being handed the splitter too, to pass lines over
// (LineSplitter::VisitOnlyLinesStartingWith).
int ScanFileLines(std::string_view path,
                  const std::function<bool(const TextLine&, LineSplitter&)>& visit);

// The whole content of a file. Raises Error naming the file and the system's reason.
std::string ReadFile(std::string_view path);

// Replaces the file's content atomically: writes beside it under a temporary name,
// flushes, keeps an existing file's permissions and renames over it. Raises Error
// naming the file and the system's reason; on failure the old file is untouched and
// no temporary file is left.
void ReplaceFileContent(std::string_view path, std::string_view content);

// What a replace does when the file cannot be renamed over because it is busy (a
// bind-mounted file, as /etc/hosts often is in a container).
enum class BusyFile { Fail, RewriteInPlace };

// ReplaceFileContent that reports instead of raising: 0 on success, else the
// system's error number (errno on Linux) of the failing step. With RewriteInPlace a
// busy file is overwritten in place with the ready content, cut to its new length
// and flushed; when that fails its old content is written back.
int TryReplaceFileContent(std::string_view path, std::string_view content,
                          BusyFile busy = BusyFile::Fail);

// The whole content of a file into out: 0, or the system's error number when it
// cannot be opened or read (EISDIR for a folder).
int ReadFileReportingError(std::string_view path, std::string& out);

// The system's hosts file: "/etc/hosts" on Linux. Empty when it cannot be located.
std::string SystemHostsFile();

// The environment variable that points the hosts rewrite at another file, so that
// trials and tests never touch the system's own.
inline constexpr const char* kHostsFileVariable = "DM_HOSTS_FILE";

// The hosts file the rewrite edits: the file DM_HOSTS_FILE names when it is set and
// not empty, else SystemHostsFile().
std::string HostsFileLocation();

// The system's text for an error number (errno on Linux).
std::string SystemErrorText(int error);

// The Error of a system call that failed with error while step ("Cannot create
// file") was taken on the file shown as path: "<step> \"<path>\". <its text>".
Error SystemError(std::string step, std::string path, int error);

// The full path of the running executable.
std::string ExecutablePath();

// The size of a file in bytes, or nothing when it is not there.
std::optional<std::uint64_t> FileSize(std::string_view path);

// The bytes this process may still write on the file system that holds the folder
// path (statvfs on Linux, GetDiskFreeSpaceExW on Windows); nothing when the system
// cannot tell.
std::optional<std::uint64_t> FreeDiskSpace(std::string_view folder);

}  // namespace duskmere::platform
