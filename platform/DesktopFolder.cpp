/*
 * Finds the desktop folder by trying one source after another until one gives an absolute path,
 * and adds execute bits to a file's mode. DesktopFolder gathers the environment and the
 * configuration file, DesktopFromUserDirs walks that file's text, and DesktopOfLine judges a
 * single line. Nothing is cached, so a call sees the variables and the file as they are then.
 */
#include "platform/DesktopFolder.h"

#include <sys/stat.h>

#include <cstdlib>

#include "platform/Platform.h"
#include "platform/Text.h"

namespace duskmere::platform {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The folder of one XDG_DESKTOP_DIR line, or nothing when the line is another one
// or not of the form XDG_DESKTOP_DIR="$HOME/..." or XDG_DESKTOP_DIR="/...".
std::optional<std::string> DesktopOfLine(std::string_view line, std::string_view home) {
  constexpr std::string_view kKey = "XDG_DESKTOP_DIR";
  std::size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  if (line.substr(i, kKey.size()) != kKey) return std::nullopt;
  i += kKey.size();
  while (i < line.size() && IsBlank(line[i])) ++i;
  // XDG_DESKTOP_DIRS passes the key comparison above and is turned away here, by its S.
  if (i >= line.size() || line[i] != '=') return std::nullopt;
  ++i;
  while (i < line.size() && IsBlank(line[i])) ++i;
  if (i >= line.size() || line[i] != '"') return std::nullopt;
  ++i;
  // The value is shell text in double quotes: a backslash takes the next character
  // as it is.
  std::string value;
  bool closed = false;
  for (; i < line.size(); ++i) {
    // A backslash that ends the line has nothing to take and stays; the quote is then unclosed and
    // the line refused.
    if (line[i] == '\\' && i + 1 < line.size()) {
      value += line[++i];
    } else if (line[i] == '"') {
      closed = true;
      break;
    } else {
      value += line[i];
    }
  }
  if (!closed) return std::nullopt;
  constexpr std::string_view kHome = "$HOME";
  // "$HOMEDIR/x" also begins with $HOME, but a D follows instead of a slash, so it is refused
  // below as not absolute.
  if (value.rfind(kHome, 0) == 0 && (value.size() == kHome.size() || value[kHome.size()] == '/')) {
    if (home.empty()) return std::nullopt;
    value = std::string(home) + value.substr(kHome.size());
  } else if (value.empty() || value[0] != '/') {
    return std::nullopt;
  }
  while (value.size() > 1 && value.back() == '/') value.pop_back();
  return value;
}

}  // namespace

std::optional<std::string> DesktopFromUserDirs(std::string_view content, std::string_view home) {
  std::optional<std::string> found;
  for (const TextLine& line : SplitLines(content)) {
    // A later line that gives nothing leaves the earlier folder in place.
    if (auto folder = DesktopOfLine(line.Text, home)) found = std::move(folder);
  }
  return found;
}

std::optional<std::string> DesktopFolder() {
  // A session that exports the user-dirs names has the last word.
  if (std::string exported = Environment("XDG_DESKTOP_DIR");
      !exported.empty() && exported[0] == '/') {
    while (exported.size() > 1 && exported.back() == '/') exported.pop_back();
    return exported;
  }
  std::string home = Environment("HOME");
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (!home.empty() && home[0] != '/') home.clear();
  std::string config = Environment("XDG_CONFIG_HOME");
  if (config.empty() || config[0] != '/') config = home.empty() ? "" : home + "/.config";
  if (!config.empty()) {
    if (auto content = TryReadFile(config + "/user-dirs.dirs")) {
      // home may be empty here, when only XDG_CONFIG_HOME is absolute; a line with an absolute
      // path still counts.
      if (auto folder = DesktopFromUserDirs(*content, home)) return folder;
    }
  }
  if (home.empty()) return std::nullopt;
  return home + "/Desktop";
}

bool MarkExecutable(std::string_view path) {
  const std::string native = NativePath(path);
  struct stat st {};
  if (::stat(native.c_str(), &st) != 0) return false;
  const mode_t mode = st.st_mode & 07777;
  // Each read bit lies two places above its execute bit: 0644 & 0444 is 0444, shifted 0111, which
  // makes 0755.
  return ::chmod(native.c_str(), mode | ((mode & 0444) >> 2)) == 0;
}

}  // namespace duskmere::platform
