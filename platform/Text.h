// Small text helpers every layer shares: the one splitter of a text into lines and
// the one comparison of names that ignores letter case. ASCII only: the files and
// names they serve (INI files, hosts files, key files, URLs) are compared the same
// way whatever the user's locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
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

// ForEachLine over a text that comes in pieces (a file read block by block): the
// lines are those of the whole text, Begin and Next counted from its start, each
// line's Text valid only during its visit. Only a line that spans pieces is
// copied; nothing else is held.
class LineSplitter {
 public:
  using Visit = std::function<bool(const TextLine&)>;
  // The next piece: visits each line it completes. False once a visit returned
  // false (the rest is then ignored).
  bool Feed(std::string_view piece, const Visit& visit);
  // The end of the text: visits the last line when it has no break.
  bool Finish(const Visit& visit);
  // From the next line on, only lines whose first byte other than a blank (space,
  // tab, CR, VT, FF) is first are visited, the others passed over at the cost of
  // finding their ends; '\0' visits every line again. May be called from a visit.
  void VisitOnlyLinesStartingWith(char first) { only_ = first; }

 private:
  bool Wanted(std::string_view line) const;

  std::string carry_;       // the start of a line that the pieces so far did not end
  std::uint64_t done_ = 0;  // the bytes before carry_
  bool stopped_ = false;
  char only_ = '\0';
};

// c in lower case when it is an ASCII capital letter, else c.
constexpr char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when a and b are equal but for the case of ASCII letters.
bool SameText(std::string_view a, std::string_view b);

// True when text begins with prefix, the case of ASCII letters aside.
bool StartsWithText(std::string_view text, std::string_view prefix);

}  // namespace duskmere::platform
