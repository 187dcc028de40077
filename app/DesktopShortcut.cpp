#include "app/DesktopShortcut.h"

#include "core/IniFile.h"
#include "platform/DesktopFolder.h"
#include "platform/Error.h"
#include "platform/Platform.h"

namespace duskmere {
namespace {

// A string value of a desktop entry: backslash and control characters escaped, and a
// leading blank kept by "\s".
std::string EscapeValue(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\r')
      out += "\\r";
    else if (c == ' ' && i == 0)
      out += "\\s";
    else
      out += c;
  }
  return out;
}

// The program of an Exec line: in double quotes, with the characters that are special
// inside them (" ` $ \) behind a backslash, and "%" doubled so that no field code is
// read into it. The value escaping applies on top of that.
std::string QuoteProgram(std::string_view program) {
  std::string out = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return EscapeValue(out);
}

// A link name that names a file inside the desktop folder.
bool IsPlainName(std::string_view name) {
  // Path texts map a backslash to "/" as well, so it would name a folder just the same.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

std::string DesktopEntryText(std::string_view name, std::string_view executable,
                             std::string_view folder) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" +
         EscapeValue(name) +
         "\n"
         "Comment=" +
         std::string(kShortcutComment) +
         "\n"
         "Exec=" +
         QuoteProgram(executable) +
         "\n"
         "Path=" +
         EscapeValue(folder) + "\n";
}

bool MakeDesktopShortcut(const Launcher& launcher, const std::string& executablePath) {
  IniFile config(launcher.ConfigPath());
  const std::string linkName = config.ReadString("main", "LinkName", "");
  if (linkName.empty()) return false;
  bool made = false;
  if (auto desktop = platform::DesktopFolder(); desktop && IsPlainName(linkName)) {
    const std::string path = *desktop + "/" + linkName + ".desktop";
    try {
      const std::string workingFolder = platform::NativePath(launcher.Folder());
      platform::ReplaceFileContent(path, DesktopEntryText(linkName, executablePath, workingFolder));
      // Desktops start only entries marked executable; a failure here leaves an entry
      // that is offered but needs the user's consent, which is still a shortcut.
      platform::MarkExecutable(path);
      made = true;
    } catch (const Error&) {
      // A shortcut that cannot be saved is given up quietly, like any failed save.
    }
  }
  // Whether the key could be deleted is not looked at: a read-only configuration
  // must not stop the start-up (the next start tries the shortcut again).
  try {
    config.DeleteKey("main", "LinkName");
  } catch (const Error&) {
  }
  return made;
}

}  // namespace duskmere
