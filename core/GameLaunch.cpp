#include "core/GameLaunch.h"

#include "core/IniFile.h"
#include "platform/Process.h"

namespace duskmere {

bool StartGame(const Launcher& launcher) {
  if (!ConfigExists(launcher)) return false;
  const IniFile config(launcher.ConfigPath());
  const std::string exePath = config.ReadString("edit", "EXEPath", "");
  const std::string runner = config.ReadString("edit", "Runner", "wine");
  platform::RunProgram(launcher.ClientFile(exePath), runner);
  return true;
}

}  // namespace duskmere
