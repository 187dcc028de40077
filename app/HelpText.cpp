#include "app/HelpText.h"

#include <algorithm>

namespace duskmere {

namespace {

constexpr std::size_t kWidth = 80;

// text cut into lines of at most width characters at blanks, each after indent.
std::string Wrapped(std::string_view text, std::size_t indent, std::size_t width) {
  std::string out;
  std::string line;
  auto flush = [&] {
    out += std::string(out.empty() ? 0 : indent, ' ') + line + "\n";
    line.clear();
  };
  while (!text.empty()) {
    const std::size_t blank = text.find(' ');
    const std::string_view word = text.substr(0, blank);
    text = blank == std::string_view::npos ? std::string_view() : text.substr(blank + 1);
    if (!line.empty() && line.size() + 1 + word.size() > width) flush();
    if (!line.empty()) line += ' ';
    line += word;
  }
  if (!line.empty()) flush();
  return out;
}

}  // namespace

std::vector<HelpVariable> CommonHelpVariables() {
  return {{"DM_CA_FILE=FILE",
           "https servers are verified against the CA certificates in FILE (PEM) in place of "
           "the system's store, for trials against a server of a CA of their own."}};
}

std::string LauncherHelpText(const std::vector<HelpVariable>& variables, std::string_view notes) {
  std::string out =
      "usage: DuskmereUpdater [--help]\n"
      "\n"
      "The launcher and updater of the Duskmere game client. Start it in the client's\n"
      "folder (its desktop shortcut does): that folder holds updater.ini and is the root\n"
      "of every file the launcher reads or writes.\n"
      "\n"
      "Environment:\n";
  std::size_t column = 0;
  for (const HelpVariable& v : variables) column = std::max(column, v.Name.size());
  const std::size_t indent = 2 + column + 2;
  for (const HelpVariable& v : variables) {
    const std::string head =
        "  " + std::string(v.Name) + std::string(column - v.Name.size() + 2, ' ');
    out += head + Wrapped(v.Meaning, indent, kWidth - indent);
  }
  out += "\n";
  if (!notes.empty()) out += std::string(notes) + "\n";
  out +=
      "Every key and section of updater.ini, its default, its range and what a wrong\n"
      "value does: docs/updater-ini.md.\n";
  return out;
}

}  // namespace duskmere
