#include "platform/Shortcut.h"

#include "platform/DesktopFolder.h"
#include "platform/Error.h"
#include "platform/Platform.h"

namespace duskmere::platform {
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

}  // namespace

std::string DesktopEntryText(std::string_view name, std::string_view executable,
                             std::string_view folder, std::string_view comment) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" +
         EscapeValue(name) +
         "\n"
         "Comment=" +
         EscapeValue(comment) +
         "\n"
         "Exec=" +
         QuoteProgram(executable) +
         "\n"
         "Path=" +
         EscapeValue(folder) + "\n";
}

bool SaveShortcut(const std::string& path, const Shortcut& shortcut) {
  // A desktop entry names its folder natively, without a trailing separator.
  std::string folder = shortcut.WorkingFolder;
  if (folder.size() > 1 && folder.back() == '\\') folder.pop_back();
  try {
    ReplaceFileContent(path, DesktopEntryText(shortcut.Name, shortcut.Target, NativePath(folder),
                                              shortcut.Description));
  } catch (const Error&) {
    return false;
  }
  // Desktops start only entries marked executable; a failure here leaves an entry
  // that is offered but needs the user's consent, which is still a shortcut.
  MarkExecutable(path);
  return true;
}

}  // namespace duskmere::platform
