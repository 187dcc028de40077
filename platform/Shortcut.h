// The desktop shortcut of the launcher: a file in the desktop folder that starts a
// program with a given current directory. On Windows it is a shell link
// ("<name>.lnk") saved through the shell link object; on Linux a freedesktop
// desktop entry ("<name>.desktop") marked executable.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace duskmere::platform {

struct Shortcut {
  std::string Name;           // what the desktop shows (a desktop entry's Name)
  std::string Target;         // the program, a full native path
  std::string WorkingFolder;  // its current directory, a path text (BaseDir)
  std::string Description;
};

// How a shortcut's file name ends on this system.
#ifdef _WIN32
inline constexpr const char* kShortcutExtension = ".lnk";
#else
inline constexpr const char* kShortcutExtension = ".desktop";
#endif

// Saves shortcut as the file at path, replacing any file of that name. Returns
// false when it cannot be saved. On Windows the link holds the description, the
// target and the working folder as given, nothing else; raises Error when the
// shell link object cannot be created.
bool SaveShortcut(const std::string& path, const Shortcut& shortcut);

#ifdef _WIN32
// The shell link saved at path, read back through the shell link object; nothing
// when it cannot be loaded. Name is left empty.
std::optional<Shortcut> LoadShortcut(const std::string& path);
#endif

// The desktop entry that starts executable with folder (a native path) as its
// current directory, named name, with every value escaped as desktop entries need.
std::string DesktopEntryText(std::string_view name, std::string_view executable,
                             std::string_view folder, std::string_view comment);

}  // namespace duskmere::platform
