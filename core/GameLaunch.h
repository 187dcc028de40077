// The window-free steps of the START button: the game started from its folder.
#pragma once

#include <string>

#include "core/Launcher.h"

namespace duskmere {

// The START steps without the window: the configuration check (false, nothing
// started, when updater.ini is missing), then EXEPath and Runner of section edit
// read afresh, then platform::RunProgram(BaseDir + EXEPath). Errors of RunProgram
// pass up; a game that could not be started leaves RunProgram's text in failure
// (when given), for the player to read before the launcher closes.
bool StartGame(const Launcher& launcher, std::string* failure = nullptr);

}  // namespace duskmere
