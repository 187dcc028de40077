#include "platform/Process.h"
#include "platform/Error.h"
#include "platform/Platform.h"

// What every system shares of Process.h: RunProgram over the system's StartProgram.
namespace duskmere::platform {

std::string ProgramFolderOf(std::string_view programPath) {
  const std::size_t sep = programPath.find_last_of("\\:");
  if (sep == std::string_view::npos) return std::string();
  return std::string(programPath.substr(0, sep + 1));
}

std::string RunProgram(const std::string& programPath, const std::string& runner) {
  const std::string folder = ProgramFolderOf(programPath);
  if (!SetCurrentDirectory(folder)) {
    throw Error("Cannot enter folder \"" + NativePath(folder) + "\"");
  }
  // The whole path is the program, however long and whatever blanks it holds.
  const std::string program = NativePath(programPath);
  if (const int e = TryStartProgram(program, runner); e != 0) {
    return "Cannot start \"" + program + "\". " + SystemErrorText(e);
  }
  return "";
}

}  // namespace duskmere::platform
