/*
 * Builds signature comments from their fields, takes them apart again, and renders a time as UTC
 * text. Both parsers let Fields check the tag, the names and their order, then pass the values to
 * ParseCommentNumber for a list or DecodeCommentValue for a file. Encoder and decoder share
 * NeedsEscape, so they agree on which bytes are escaped. One refused step refuses the whole
 * comment, and no state is kept between calls.
 */
#include "update/trust/TrustedComment.h"

#include <array>
#include <vector>

namespace duskmere {

namespace {

constexpr std::string_view kListTag = "duskmere-list";
constexpr std::string_view kFileTag = "duskmere-file";
constexpr char kHex[] = "0123456789ABCDEF";

bool NeedsEscape(unsigned char c) {
  return c <= ' ' || c > '~' || c == '%' || c == '=';
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case digits are another encoding of the same byte: refused
}

// The comment cut at single blanks into the tag and the values of the fields
// named, in that order; nothing when the text holds anything else.
template <std::size_t N>
std::optional<std::array<std::string_view, N>> Fields(
    std::string_view text, std::string_view tag, const std::array<std::string_view, N>& names) {
  std::vector<std::string_view> words;
  for (std::size_t start = 0;;) {
    const std::size_t blank = text.find(' ', start);
    // For the last word blank is npos, and substr cuts the oversized length at the end of the
    // text.
    words.push_back(text.substr(start, blank - start));
    if (blank == std::string_view::npos) break;
    start = blank + 1;
  }
  // A doubled, leading or trailing blank yields an empty word, so the count or the tag no longer
  // fits.
  if (words.size() != N + 1 || words[0] != tag) return std::nullopt;
  std::array<std::string_view, N> values;
  for (std::size_t i = 0; i < N; ++i) {
    const std::string_view word = words[i + 1];
    // The size test comes first, so the index of "=" stays inside the word. "serial=" passes with
    // an empty value.
    if (word.size() <= names[i].size() || word.substr(0, names[i].size()) != names[i] ||
        word[names[i].size()] != '=') {
      return std::nullopt;
    }
    values[i] = word.substr(names[i].size() + 1);
  }
  // The values are views into text, valid only as long as the caller's buffer.
  return values;
}

// Days since 1970-01-01 to a civil date (the proleptic Gregorian calendar).
void CivilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
  // Counts from 0000-03-01 instead, so a leap day falls at the end of its year. Day 0 becomes
  // 719468: era 4, yearOfEra 369, dayOfYear 306, mp 10, which gives 1970-01-01.
  days += 719468;
  // Division truncates toward zero; the offset makes negative days round down, keeping dayOfEra in
  // 0..146096.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned mp = (5 * dayOfYear + 2) / 153;
  day = dayOfYear - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the year that began the March before, hence the added 1.
  year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

// Takes 0..99 only; a larger n would give a first character that is no digit.
std::string TwoDigits(unsigned n) {
  return {static_cast<char>('0' + n / 10), static_cast<char>('0' + n % 10)};
}

}  // namespace

std::optional<std::uint64_t> ParseCommentNumber(std::string_view text) {
  // Nineteen digits stay below 2^64, so the sum cannot wrap before the limit is checked.
  if (text.empty() || text.size() > 19 || (text[0] == '0' && text.size() > 1)) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > kMaxCommentNumber) return std::nullopt;
  return value;
}

std::string EncodeCommentValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    // Unsigned, so that a byte such as 0xE9 indexes kHex with 14 and 9; a negative char would
    // index outside it.
    const auto c = static_cast<unsigned char>(ch);
    if (NeedsEscape(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

std::optional<std::string> DecodeCommentValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c != '%') {
      if (NeedsEscape(c)) return std::nullopt;
      out += text[i];
      continue;
    }
    // Both digits must be present: in "a%2" i is 1 and the size 3, so it is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = HexDigit(text[i + 1]);
    const int low = HexDigit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    const auto byte = static_cast<unsigned char>(high * 16 + low);
    if (!NeedsEscape(byte)) return std::nullopt;  // "%41" for "A": a second encoding
    out += static_cast<char>(byte);
    i += 2;
  }
  return out;
}

std::string FormatListComment(const ListComment& comment) {
  return std::string(kListTag) + " serial=" + std::to_string(comment.Serial) +
         " expires=" + std::to_string(comment.Expires);
}

std::string FormatFileComment(const FileComment& comment) {
  return std::string(kFileTag) + " path=" + EncodeCommentValue(comment.Path) +
         " crc=" + EncodeCommentValue(comment.CrcText) +
         " size=" + EncodeCommentValue(comment.Size);
}

std::optional<ListComment> ParseListComment(std::string_view text) {
  static constexpr std::array<std::string_view, 2> kNames = {"serial", "expires"};
  const auto values = Fields(text, kListTag, kNames);
  if (!values) return std::nullopt;
  const auto serial = ParseCommentNumber((*values)[0]);
  const auto expires = ParseCommentNumber((*values)[1]);
  if (!serial || !expires) return std::nullopt;
  // The cast cannot turn negative, as ParseCommentNumber stops at kMaxCommentNumber.
  return ListComment{*serial, static_cast<std::int64_t>(*expires)};
}

std::optional<FileComment> ParseFileComment(std::string_view text) {
  static constexpr std::array<std::string_view, 3> kNames = {"path", "crc", "size"};
  const auto values = Fields(text, kFileTag, kNames);
  if (!values) return std::nullopt;
  FileComment comment;
  for (auto [value, field] :
       {std::pair{(*values)[0], &comment.Path}, std::pair{(*values)[1], &comment.CrcText},
        std::pair{(*values)[2], &comment.Size}}) {
    std::optional<std::string> decoded = DecodeCommentValue(value);
    if (!decoded) return std::nullopt;
    *field = std::move(*decoded);
  }
  return comment;
}

std::string UtcTimeText(std::int64_t seconds) {
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  // The remainder takes the sign of seconds: -1 gives day 0, rest -1, corrected to day -1, rest
  // 86399, or 23:59:59 the day before.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  CivilFromDays(days, year, month, day);
  const auto r = static_cast<unsigned>(rest);
  return std::to_string(year) + "-" + TwoDigits(month) + "-" + TwoDigits(day) + " " +
         TwoDigits(r / 3600) + ":" + TwoDigits(r / 60 % 60) + ":" + TwoDigits(r % 60) + " UTC";
}

}  // namespace duskmere
