// Starting other programs: found on the PATH, started directly (never through a
// shell) and detached, so that they outlive the launcher and leave no zombie.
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

}  // namespace duskmere::platform
