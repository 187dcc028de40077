#include "core/IniFile.h"

#include <optional>
#include <vector>

#include "platform/Error.h"
#include "platform/Platform.h"
#include "platform/Text.h"

namespace duskmere {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

using platform::SameText;
using platform::SplitLines;
using platform::TextLine;

// The offset just past a line's text, before its line break.
std::size_t EndOf(const TextLine& l) {
  return l.Begin + l.Text.size();
}

// The section name of a header line, or nothing when the line is no header.
std::optional<std::string_view> SectionName(std::string_view line) {
  line = Trim(line);
  if (line.empty() || line.front() != '[') return std::nullopt;
  std::size_t close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return Trim(line.substr(1, close - 1));
}

// Where a key was found: the line, and the offset of the first byte after "=".
struct Found {
  std::size_t line;
  std::size_t valueBegin;
};

struct Layout {
  std::vector<TextLine> lines;
  std::optional<Found> key;                // first occurrence of the key
  std::optional<std::size_t> sectionLast;  // last non-blank line of the first matching section
};

// A section name may stand twice in a file: only the first section of that name
// counts, for reads and writes alike; the keys of a later one are never seen.
Layout Locate(std::string_view text, std::string_view section, std::string_view key) {
  Layout out;
  out.lines = SplitLines(text);
  bool inFirst = false;  // inside the first section of that name
  for (std::size_t i = 0; i < out.lines.size(); ++i) {
    const TextLine& l = out.lines[i];
    std::string_view body = l.Text;
    if (auto name = SectionName(body)) {
      inFirst = SameText(*name, section) && !out.sectionLast;
      if (inFirst) out.sectionLast = i;
      continue;
    }
    if (!inFirst) continue;
    std::string_view trimmed = Trim(body);
    if (trimmed.empty()) continue;
    out.sectionLast = i;
    if (out.key || trimmed.front() == ';') continue;
    std::size_t eq = body.find('=');
    if (eq == std::string_view::npos) continue;
    if (SameText(Trim(body.substr(0, eq)), key)) out.key = Found{i, l.Begin + eq + 1};
  }
  return out;
}

// Where a value as a read hands it over lies in the text after "=": up to a NUL
// byte (it is passed on as a C string), blanks dropped, one pair of matching
// quotes removed, cut to kMaxValue characters.
struct CleanPlace {
  std::size_t Offset = 0, Length = 0;
  bool Cut = false;
};

CleanPlace PlaceOfValue(std::string_view value) {
  const char* const start = value.data();
  if (std::size_t nul = value.find('\0'); nul != std::string_view::npos)
    value = value.substr(0, nul);
  value = Trim(value);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  const bool cut = value.size() > IniFile::kMaxValue;
  if (cut) value = value.substr(0, IniFile::kMaxValue);
  return {static_cast<std::size_t>(value.data() - start), value.size(), cut};
}

std::string LowerName(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = platform::LowerAscii(c);
  return out;
}

std::string LineBreakOf(std::string_view text) {
  std::size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return "\r\n";
  return (nl > 0 && text[nl - 1] == '\r') ? "\r\n" : "\n";
}

// Reads the file for a write: a missing file is empty, an unreadable one fails.
std::string ContentForWrite(const std::string& path) {
  if (!platform::FileExists(path) && !platform::DirectoryExists(path)) return {};
  auto content = platform::TryReadFile(path);
  if (!content) throw Error("Unable to write to " + platform::NativePath(path));
  return *content;
}

void Store(const std::string& path, const std::string& content) {
  try {
    platform::ReplaceFileContent(path, content);
  } catch (const Error&) {
    throw Error("Unable to write to " + platform::NativePath(path));
  }
}

}  // namespace

namespace {

// One entry of a section as a scan of the file gives it: the key as written with
// its blanks dropped, the value as a read gives it.
struct ScannedEntry {
  std::string_view Key;
  std::string_view Value;
  bool Cut = false;
};

// Calls visit(entry) for every entry of the first section of that name in the
// file, in order, reading the file in blocks; stops when visit returns false and
// after the section, past which nothing more can be found. True when the section
// is there; false too when the file cannot be read.
template <typename Visit>
bool ScanSection(const std::string& path, std::string_view section, Visit visit) {
  bool inFirst = false;  // only the first section of that name counts, as in Locate
  bool seen = false;
  // Outside the section only header lines are looked at: the rest of a list of a
  // million records passes at the cost of finding its line ends.
  const int error =
      platform::ScanFileLines(path, [&](const TextLine& l, platform::LineSplitter& lines) {
        std::string_view body = l.Text;
        const std::string_view trimmed = Trim(body);
        if (auto name =
                trimmed.empty() || trimmed.front() != '[' ? std::nullopt : SectionName(trimmed)) {
          if (inFirst) return false;
          inFirst = !seen && SameText(*name, section);
          seen = seen || inFirst;
          lines.VisitOnlyLinesStartingWith(inFirst ? '\0' : '[');
          return true;
        }
        if (!inFirst) {
          lines.VisitOnlyLinesStartingWith('[');
          return true;
        }
        if (trimmed.empty() || trimmed.front() == ';') return true;
        // Blanks before the key are gone already; "=" is the first in the line.
        const std::size_t eq = trimmed.find('=');
        if (eq == std::string_view::npos) return true;
        const std::string_view raw =
            body.substr(static_cast<std::size_t>(trimmed.data() - body.data()) + eq + 1);
        const CleanPlace place = PlaceOfValue(raw);
        return visit(ScannedEntry{Trim(trimmed.substr(0, eq)),
                                  raw.substr(place.Offset, place.Length), place.Cut});
      });
  return error == 0 && seen;
}

// The first entry of key in the first section of that name, its value copied.
std::optional<std::string> FindValue(const std::string& path, std::string_view section,
                                     std::string_view key) {
  std::optional<std::string> found;
  ScanSection(path, section, [&](const ScannedEntry& e) {
    if (!SameText(e.Key, key)) return true;
    found.emplace(e.Value);
    return false;
  });
  return found;
}

}  // namespace

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                std::string_view def) const {
  std::optional<std::string> value = FindValue(path_, section, key);
  return value ? std::move(*value) : std::string(def);
}

bool IniFile::HasKey(std::string_view section, std::string_view key) const {
  return FindValue(path_, section, key).has_value();
}

bool IniFile::VisitSection(std::string_view section, const EntryVisit& visit) const {
  return ScanSection(path_, section,
                     [&](const ScannedEntry& e) { return visit(e.Key, e.Value, e.Cut); });
}

std::vector<std::string> IniFile::SectionNames() const {
  std::vector<std::string> out;
  platform::ForEachFileLine(path_, [&](const TextLine& l) {
    const auto name = SectionName(l.Text);
    if (!name) return true;
    bool seen = false;
    for (const std::string& n : out) seen = seen || SameText(n, *name);
    if (!seen) out.emplace_back(*name);
    return true;
  });
  return out;
}

IniSection IniFile::ReadSection(std::string_view section) const {
  // Only the section's values are kept, one after another.
  IniSection out;
  out.exists_ = ScanSection(path_, section, [&](const ScannedEntry& e) {
    // The first of two equal keys counts, as in Locate.
    if (out.values_
            .emplace(LowerName(e.Key), IniSection::Value{out.text_.size(), e.Value.size(), e.Cut})
            .second) {
      out.text_.append(e.Value);
    }
    return true;
  });
  return out;
}

IniEntries IniFile::ReadEntries(std::string_view section) const {
  // Only the section's keys and values are kept, one after another.
  IniEntries out;
  out.exists_ = ScanSection(path_, section, [&](const ScannedEntry& e) {
    IniEntries::Entry entry;
    entry.KeyAt = out.text_.size();
    entry.KeyLength = e.Key.size();
    out.text_.append(e.Key);
    entry.ValueAt = out.text_.size();
    entry.ValueLength = e.Value.size();
    out.text_.append(e.Value);
    entry.Cut = e.Cut;
    out.entries_.push_back(entry);
    return true;
  });
  return out;
}

std::optional<std::string_view> IniEntries::Find(std::string_view key) const {
  for (const Entry& e : entries_) {
    if (SameText(Key(e), key)) return Value(e);
  }
  return std::nullopt;
}

std::string IniSection::ReadString(std::string_view key, std::string_view def) const {
  auto it = values_.find(LowerName(key));
  return it == values_.end() ? std::string(def) : text_.substr(it->second.At, it->second.Length);
}

bool IniSection::WasCut(std::string_view key) const {
  auto it = values_.find(LowerName(key));
  return it != values_.end() && it->second.Cut;
}

void IniSection::ForEachEntry(const std::function<void(std::string_view key, std::string_view value,
                                                       bool cut)>& visit) const {
  const std::string_view text = text_;
  for (const auto& [key, value] : values_)
    visit(key, text.substr(value.At, value.Length), value.Cut);
}

std::int32_t IniSection::ReadInteger(std::string_view key, std::int32_t def) const {
  return ParseProfileInteger(ReadString(key, ""), def);
}

std::int32_t IniFile::ReadInteger(std::string_view section, std::string_view key,
                                  std::int32_t def) const {
  return ParseProfileInteger(ReadString(section, key, ""), def);
}

void IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  std::string content = ContentForWrite(path_);
  Layout at = Locate(content, section, key);
  const std::string eol = LineBreakOf(content);
  std::string entry = std::string(key) + "=" + std::string(value);
  if (at.key) {
    const TextLine& l = at.lines[at.key->line];
    content.replace(at.key->valueBegin, EndOf(l) - at.key->valueBegin, value);
  } else if (at.sectionLast) {
    const TextLine& l = at.lines[*at.sectionLast];
    if (content[l.Next - 1] != '\n') {  // the section's last line ends the file unbroken
      content.insert(l.Next, eol + entry + eol);
    } else {
      content.insert(l.Next, entry + eol);
    }
  } else {
    if (!content.empty() && content.back() != '\n') content += eol;
    content += "[" + std::string(section) + "]" + eol + entry + eol;
  }
  Store(path_, content);
}

void IniFile::DeleteKey(std::string_view section, std::string_view key) {
  auto existing = platform::TryReadFile(path_);
  if (!existing) return;
  std::string content = *existing;
  Layout at = Locate(content, section, key);
  if (!at.key) return;
  const TextLine& l = at.lines[at.key->line];
  content.erase(l.Begin, l.Next - l.Begin);
  Store(path_, content);
}

namespace {

int DigitValue(char c, int base) {
  int v = -1;
  if (c >= '0' && c <= '9')
    v = c - '0';
  else if (c >= 'a' && c <= 'f')
    v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F')
    v = c - 'A' + 10;
  return v < base ? v : -1;
}

}  // namespace

std::int32_t ParseProfileInteger(std::string_view text, std::int32_t def) {
  return TryParseProfileInteger(text).value_or(def);
}

std::optional<std::int32_t> TryParseProfileInteger(std::string_view text) {
  constexpr std::nullopt_t def = std::nullopt;
  std::string s(text);
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.replace(0, 2, "$");
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  int base = 10;
  if (i < s.size() && (s[i] == '$' || s[i] == 'x' || s[i] == 'X')) {
    base = 16;
    ++i;
  } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i >= s.size()) return def;
  std::uint64_t magnitude = 0;
  for (; i < s.size(); ++i) {
    int d = DigitValue(s[i], base);
    if (d < 0) return def;
    magnitude = magnitude * base + static_cast<unsigned>(d);
    // Hexadecimal text names a 32-bit pattern; decimal text must fit the signed range.
    const std::uint64_t limit =
        base == 16 ? 0xFFFFFFFFull : (negative ? 0x80000000ull : 0x7FFFFFFFull);
    if (magnitude > limit) return def;
  }
  if (base == 16) {
    auto pattern = static_cast<std::uint32_t>(magnitude);
    if (negative) pattern = ~pattern + 1u;
    return static_cast<std::int32_t>(pattern);
  }
  return negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude))
                  : static_cast<std::int32_t>(magnitude);
}

}  // namespace duskmere
