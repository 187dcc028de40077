// The user's desktop folder and the file mode a desktop launcher needs. On Linux the
// desktop is the folder the XDG user-dirs configuration names, else $HOME/Desktop.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace duskmere::platform {

// The desktop folder named by an XDG_DESKTOP_DIR line of a user-dirs.dirs text,
// with a leading $HOME replaced by home; the last such line counts. Nothing when no
// line names an absolute folder (or $HOME is needed and home is empty).
std::optional<std::string> DesktopFromUserDirs(std::string_view content, std::string_view home);

// The current user's desktop folder, from $XDG_CONFIG_HOME/user-dirs.dirs (default
// $HOME/.config/user-dirs.dirs), else $HOME/Desktop. Nothing when neither gives an
// absolute path. The folder is not created and need not exist.
std::optional<std::string> DesktopFolder();

// Adds execute permission wherever the file has read permission. Returns false when
// the mode cannot be read or changed; never raises.
bool MarkExecutable(std::string_view path);

}  // namespace duskmere::platform
