#include "app/DesktopShortcut.h"

#include "core/IniFile.h"
#include "platform/DesktopFolder.h"
#include "platform/Error.h"
#include "platform/Shortcut.h"

namespace duskmere {
namespace {

// A link name that names a file inside the desktop folder.
bool IsPlainName(std::string_view name) {
  // Path texts map a backslash to "/" as well, so it would name a folder just the same.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

bool MakeDesktopShortcut(const Launcher& launcher, const std::string& executablePath) {
  IniFile config(launcher.ConfigPath());
  const std::string linkName = config.ReadString("main", "LinkName", "");
  if (linkName.empty()) return false;
  bool made = false;
  if (auto desktop = platform::DesktopFolder(); desktop && IsPlainName(linkName)) {
    const std::string path = *desktop + "\\" + linkName + platform::kShortcutExtension;
    // A shortcut that cannot be saved is given up quietly, like any failed save.
    made = platform::SaveShortcut(
        path, platform::Shortcut{linkName, executablePath, launcher.BaseDir, kShortcutComment});
  }
  // Only a shortcut that is there ends the request: one not made is tried again.
  if (!made) return false;
  // Whether the key could be deleted is not looked at: a read-only configuration
  // must not stop the start-up (the next start tries the shortcut again).
  try {
    config.DeleteKey("main", "LinkName");
  } catch (const Error&) {
  }
  return made;
}

}  // namespace duskmere
