#include "platform/Text.h"

namespace duskmere::platform {

std::vector<TextLine> SplitLines(std::string_view text) {
  std::vector<TextLine> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back({text.substr(pos), pos, text.size()});
      break;
    }
    // A "\r" is part of the break only before the "\n": one at the very end is text.
    const std::size_t end = nl > pos && text[nl - 1] == '\r' ? nl - 1 : nl;
    lines.push_back({text.substr(pos, end - pos), pos, nl + 1});
    pos = nl + 1;
  }
  return lines;
}

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

bool StartsWithText(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameText(text.substr(0, prefix.size()), prefix);
}

}  // namespace duskmere::platform
