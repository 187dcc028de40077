#include "core/Launcher.h"

#include "core/IniFile.h"
#include "platform/Platform.h"

namespace duskmere {

bool ConfigExists(const Launcher& launcher) { return platform::FileExists(launcher.ConfigPath()); }

void LoadUrls(Launcher& launcher) {
  IniFile ini(launcher.ConfigPath());
  launcher.UrlList.clear();
  launcher.UrlList.push_back(ini.ReadString("main", "NewsUrl", ""));
  launcher.UrlList.push_back(ini.ReadString("main", "UpdatesUrl", ""));
}

void LoadPublicKeySetting(Launcher& launcher) {
  launcher.PublicKey = IniFile(launcher.ConfigPath()).ReadString("main", "PublicKey", "");
}

bool StartUp(Launcher& launcher, const std::string& currentDir) {
  launcher.PendingList.clear();
  launcher.BaseDir = currentDir + "\\";
  if (!ConfigExists(launcher)) return false;
  launcher.StartupPass = 1;
  launcher.SelfUpdateState = 1;
  LoadUrls(launcher);
  LoadPublicKeySetting(launcher);
  return true;
}

}  // namespace duskmere
