// Starting other programs as processes that outlive the launcher: never through a
// shell's word splitting, with nothing of this process's open files passed on;
// RunProgram, which the game start and the self-update's restart use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace duskmere::platform {

// Starts program (a native path) with args as its arguments, in the current
// directory and environment, as a process that runs on after this one ends. No
// descriptor or handle beyond standard input, output and error (Linux) or none at
// all (Windows) is passed on. Returns false when the program could not be started.
bool StartDetached(const std::string& program, const std::vector<std::string>& args = {});

// Starts the program at path (a native path) as the launcher starts the game and
// its restart script, in the current directory and without arguments; the whole
// path is the program, whatever blanks it holds. On Windows its first window is
// shown with SW_RESTORE and a batch script (".bat", ".cmd") is run by the command
// interpreter; on Linux a Windows program (a file beginning with "MZ") is started
// through windowsRunner, found on the PATH, with the path as its one argument.
// Returns false when nothing was started.
bool StartProgram(const std::string& path, std::string_view windowsRunner);
// StartProgram with why it failed: 0 when the program was started, else the
// system's error number (ENOENT, EACCES, ENOEXEC...; ENOENT for a Windows program
// without windowsRunner on the PATH).
int TryStartProgram(const std::string& path, std::string_view windowsRunner);

// The id of the running process.
long CurrentProcessId();

#ifndef _WIN32
// The path of the executable file name found in a folder of the PATH environment
// variable; a name holding "/" is taken as it is. Nothing when there is none.
std::optional<std::string> FindOnPath(std::string_view name);

// True when the file (a path text) begins with the two bytes "MZ" of a Windows program.
bool IsWindowsProgram(std::string_view path);
#endif

// The program path up to and including its last "\" or ":"; empty when it has
// neither. "/" does not count.
std::string ProgramFolderOf(std::string_view programPath);

// Makes the program's folder the current directory, then starts the whole path by
// StartProgram (runner: its windowsRunner). Raises Error "Cannot enter folder
// "<folder>"" when the folder cannot be made current. Returns the empty text when
// the program was started, else "Cannot start "<path>". <reason>" for the user.
std::string RunProgram(const std::string& programPath, const std::string& runner = "wine");

// True when the process runs with the system administrator's rights (root; on
// Windows an elevated token).
bool RunsAsAdministrator();

// True when the process was started with another user's rights through pkexec,
// which names the user who asked for them (PKEXEC_UID).
bool StartedThroughPkexec();

}  // namespace duskmere::platform
