// Starting other programs: found on the PATH, started directly (never through a
// shell) and detached, so that they outlive the launcher and leave no zombie;
// RunProgram, which the game start and the self-update's restart use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace duskmere::platform {

// Starts program (a native path) with args as its arguments, in the current
// directory and environment, as a process that is no child of this one and runs on
// after it ends. No descriptor beyond standard input, output and error is passed on.
// Returns false when the program could not be started (missing, not executable).
bool StartDetached(const std::string& program, const std::vector<std::string>& args = {});

// The path of the executable file name found in a folder of the PATH environment
// variable; a name holding "/" is taken as it is. Nothing when there is none.
std::optional<std::string> FindOnPath(std::string_view name);

// True when the file (a path text) begins with the two bytes "MZ" of a Windows program.
bool IsWindowsProgram(std::string_view path);

// The program path up to and including its last "\" or ":"; empty when it has
// neither. "/" does not count.
std::string ProgramFolderOf(std::string_view programPath);

// Makes the program's folder the current directory, then starts the whole path as
// the program with no arguments, never through a shell. A Windows program (a file
// beginning with "MZ") is started through runner, found on the PATH, with the path
// as its one argument. Raises Error "Cannot enter folder "<folder>"" when the folder
// cannot be made current; a program that fails to start is not reported.
void RunProgram(const std::string& programPath, const std::string& runner = "wine");

// True when the process runs with the system administrator's rights (root).
bool RunsAsAdministrator();

// True when the process was started with another user's rights through pkexec,
// which names the user who asked for them (PKEXEC_UID).
bool StartedThroughPkexec();

}  // namespace duskmere::platform
