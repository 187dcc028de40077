/*
 * Starts the game from the settings now on disk; a true result says only that updater.ini was
 * there, as a failed start shows in the failure text.
 */
#include "core/GameLaunch.h"

#include "core/IniFile.h"
#include "platform/Process.h"

namespace duskmere {

bool StartGame(const Launcher& launcher, std::string* failure) {
  if (!ConfigExists(launcher)) return false;
  const IniFile config(launcher.ConfigPath());
  const std::string exePath = config.ReadString("edit", "EXEPath", "");
  const std::string runner = config.ReadString("edit", "Runner", "wine");
  const std::string failed = platform::RunProgram(launcher.ClientFile(exePath), runner);
  if (failure) *failure = failed;
  return true;
}

}  // namespace duskmere
