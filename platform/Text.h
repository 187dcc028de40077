// Small text helpers every layer shares: the one splitter of a text into lines and
// the one comparison of names that ignores letter case. ASCII only: the files and
// names they serve (INI files, hosts files, key files, URLs) are compared the same
// way whatever the user's locale.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace duskmere::platform {

// One line of a text: Text is the line without its break (LF or CR LF; a "\r" that
// ends the text unbroken stays part of the last line); Begin is its offset in the text and Next the
// offset where the following line begins (the text's size after the last line).
struct TextLine {
  std::string_view Text;
  std::size_t Begin = 0;
  std::size_t Next = 0;
};

// The lines of a text. A final line break ends the last line rather than starting an
// empty one; an empty text has no lines.
std::vector<TextLine> SplitLines(std::string_view text);

// Calls visit(line) for each line SplitLines gives, in order, without a list of
// them; stops early when visit returns false.
template <typename Visit>
void ForEachLine(std::string_view text, Visit&& visit) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      visit(TextLine{text.substr(pos), pos, text.size()});
      return;
    }
    // A "\r" is part of the break only before the "\n": one at the very end is text.
    const std::size_t end = nl > pos && text[nl - 1] == '\r' ? nl - 1 : nl;
    if (!visit(TextLine{text.substr(pos, end - pos), pos, nl + 1})) return;
    pos = nl + 1;
  }
}

// c in lower case when it is an ASCII capital letter, else c.
constexpr char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when a and b are equal but for the case of ASCII letters.
bool SameText(std::string_view a, std::string_view b);

// True when text begins with prefix, the case of ASCII letters aside.
bool StartsWithText(std::string_view text, std::string_view prefix);

}  // namespace duskmere::platform
