// The one-time desktop shortcut: when updater.ini names a LinkName, a launcher entry
// of that name is put on the user's desktop and the key is removed, so it is made once.
// The shortcut's form is the system's (platform/Shortcut.h).
#pragma once

#include <string>
#include <string_view>

#include "core/Launcher.h"

namespace duskmere {

inline constexpr const char* kShortcutComment = "Play Duskmere";

// Makes the shortcut LinkName asks for, pointing at executablePath with BaseDir as
// its working folder, then deletes LinkName from updater.ini. An empty LinkName does
// nothing. A desktop that cannot be found or written (not made yet at a first
// login), or a name that would leave the desktop folder, makes no shortcut, says
// nothing and keeps the key, so the next start tries again. Returns true when the
// shortcut was written. An updater.ini that cannot be rewritten keeps the key, and
// nothing is said.
bool MakeDesktopShortcut(const Launcher& launcher, const std::string& executablePath);

}  // namespace duskmere
