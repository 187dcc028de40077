// Starting programs: RunProgram, which the game start and the self-update's restart
// use, and the window-free steps of the START button.
#pragma once

#include <string>
#include <string_view>

#include "core/Launcher.h"

namespace duskmere {

// The program path up to and including its last "\" or ":"; empty when it has
// neither. "/" does not count.
std::string ProgramFolderOf(std::string_view programPath);

// Makes the program's folder the current directory, then starts the whole path as
// the program with no arguments, never through a shell. A Windows program (a file
// beginning with "MZ") is started through runner, found on the PATH, with the path
// as its one argument. Raises Error "Cannot enter folder "<folder>"" when the folder
// cannot be made current; a program that fails to start is not reported.
void RunProgram(const std::string& programPath, const std::string& runner = "wine");

// The START steps without the window: the configuration check (false, nothing
// started, when updater.ini is missing), then EXEPath and Runner of section edit
// read afresh, then RunProgram(BaseDir + EXEPath). Errors of RunProgram pass up.
bool StartGame(const Launcher& launcher);

}  // namespace duskmere
