#include "core/GameLaunch.h"

#include "platform/Error.h"
#include "core/IniFile.h"
#include "platform/Platform.h"
#include "platform/Process.h"

namespace duskmere {

std::string ProgramFolderOf(std::string_view programPath) {
  const std::size_t sep = programPath.find_last_of("\\:");
  if (sep == std::string_view::npos) return std::string();
  return std::string(programPath.substr(0, sep + 1));
}

void RunProgram(const std::string& programPath, const std::string& runner) {
  const std::string folder = ProgramFolderOf(programPath);
  if (!platform::SetCurrentDirectory(folder)) {
    throw Error("Cannot enter folder \"" + folder + "\"");
  }
  // The whole path is the program, however long and whatever blanks it holds; a
  // failure to start is not reported.
  const std::string program = platform::NativePath(programPath);
  if (platform::IsWindowsProgram(program)) {
    if (auto found = platform::FindOnPath(runner)) platform::StartDetached(*found, {program});
    return;
  }
  platform::StartDetached(program);
}

bool StartGame(const Launcher& launcher) {
  if (!ConfigExists(launcher)) return false;
  const IniFile config(launcher.ConfigPath());
  const std::string exePath = config.ReadString("edit", "EXEPath", "");
  const std::string runner = config.ReadString("edit", "Runner", "wine");
  RunProgram(launcher.BaseDir + exePath, runner);
  return true;
}

}  // namespace duskmere
