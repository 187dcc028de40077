// The user's desktop folder and the file mode a desktop launcher needs. On Linux the
// desktop is the folder the XDG user-dirs configuration names, else $HOME/Desktop;
// on Windows the shell's known folder of the desktop.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace duskmere::platform {

#ifndef _WIN32
// The desktop folder named by an XDG_DESKTOP_DIR line of a user-dirs.dirs text,
// with a leading $HOME replaced by home; the last such line counts. Nothing when no
// line names an absolute folder (or $HOME is needed and home is empty).
std::optional<std::string> DesktopFromUserDirs(std::string_view content, std::string_view home);
#endif

// The current user's desktop folder: on Linux $XDG_DESKTOP_DIR when the session
// exports an absolute one, else from $XDG_CONFIG_HOME/user-dirs.dirs (default
// $HOME/.config/user-dirs.dirs), else $HOME/Desktop, nothing when neither
// gives an absolute path; on Windows FOLDERID_Desktop, nothing when the shell
// cannot tell it. The folder is not created and need not exist.
std::optional<std::string> DesktopFolder();

// Adds execute permission wherever the file has read permission (nothing to do on
// Windows). Returns false when the mode cannot be read or changed; never raises.
bool MarkExecutable(std::string_view path);

}  // namespace duskmere::platform
