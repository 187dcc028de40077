#include "platform/Text.h"

namespace duskmere::platform {

std::vector<TextLine> SplitLines(std::string_view text) {
  std::vector<TextLine> lines;
  ForEachLine(text, [&](const TextLine& l) {
    lines.push_back(l);
    return true;
  });
  return lines;
}

bool LineSplitter::Feed(std::string_view piece, const Visit& visit) {
  while (!stopped_ && !piece.empty()) {
    const std::size_t nl = piece.find('\n');
    if (nl == std::string_view::npos) {
      carry_.append(piece);
      return true;
    }
    std::string_view line = piece.substr(0, nl);
    if (!carry_.empty()) {
      carry_.append(line);
      line = carry_;
    }
    const std::size_t length = !line.empty() && line.back() == '\r' ? line.size() - 1 : line.size();
    const std::uint64_t next = done_ + line.size() + 1;
    if (Wanted(line)) {
      stopped_ = !visit(TextLine{line.substr(0, length), static_cast<std::size_t>(done_),
                                 static_cast<std::size_t>(next)});
    }
    done_ = next;
    carry_.clear();
    piece.remove_prefix(nl + 1);
  }
  return !stopped_;
}

bool LineSplitter::Wanted(std::string_view line) const {
  if (only_ == '\0') return true;
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\v' && c != '\f') return c == only_;
  }
  return false;
}

bool LineSplitter::Finish(const Visit& visit) {
  if (stopped_ || carry_.empty()) return !stopped_;
  if (!Wanted(carry_)) {
    done_ += carry_.size();
    carry_.clear();
    return true;
  }
  const std::uint64_t next = done_ + carry_.size();
  stopped_ =
      !visit(TextLine{carry_, static_cast<std::size_t>(done_), static_cast<std::size_t>(next)});
  done_ = next;
  carry_.clear();
  return !stopped_;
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
