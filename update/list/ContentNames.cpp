/*
 * Writes and reads the values of a list's content section, each made of a path, a CRC text, an
 * archive name and sometimes an index name, joined by bars. Reading passes over an entry that does
 * not hold up and keeps the rest. A lookup gives names only when both path and CRC text match, and
 * the on-demand form reads the list at its first lookup.
 */
#include "update/list/ContentNames.h"

#include <vector>

#include "core/IniFile.h"
#include "update/list/UpdateList.h"
#include "update/list/UpdateRecord.h"

namespace duskmere {

namespace {

bool IsNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// Empty fields are kept: "a||b" gives three, and an empty value gives one. The views point into
// value's text and must not outlive it.
std::vector<std::string_view> Fields(std::string_view value) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t bar = value.find('|');
    fields.push_back(value.substr(0, bar));
    if (bar == std::string_view::npos) return fields;
    value.remove_prefix(bar + 1);
  }
}

}  // namespace

bool IsPlainRelativeName(std::string_view name) {
  if (name.empty() || name.size() > kMaxContentNameLength) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    const std::string_view segment = name.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty segment means a leading, trailing or doubled slash: "a/" leaves start at 2, where
    // substr gives an empty view.
    if (segment.empty() || segment == "." || segment == "..") return false;
    for (char c : segment) {
      if (!IsNameCharacter(c)) return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string ContentNamesValue(std::string_view listPath, const ContentNames& names) {
  std::string value(listPath);
  value += '|';
  value += names.CrcText;
  value += '|';
  value += names.Archive;
  // Without an index the value ends after three fields, since the reader refuses an empty fourth.
  if (!names.Index.empty()) {
    value += '|';
    value += names.Index;
  }
  return value;
}

std::map<std::string, ContentNames> ReadContentNames(const std::string& listPath,
                                                     const std::set<std::string>* only) {
  std::map<std::string, ContentNames> result;
  const IniSection section = IniFile(listPath).ReadSection(kContentSection);
  const std::int32_t count = section.ReadInteger(kContentCountKey, 0);
  for (const NumberedValue& held : NumberedValues(section, kContentKeyLetter, count)) {
    if (held.Cut) continue;
    const std::vector<std::string_view> f = Fields(held.Value);
    if (f.size() < 3 || f.size() > 4 || f[0].empty() || f[1].empty()) continue;
    if (only && only->count(std::string(f[0])) == 0) continue;
    if (!IsPlainRelativeName(f[2]) || (f.size() == 4 && !IsPlainRelativeName(f[3]))) continue;
    ContentNames names{std::string(f[1]), std::string(f[2]),
                       f.size() == 4 ? std::string(f[3]) : std::string()};
    // When a path is listed twice, emplace keeps the first entry that passed the checks.
    result.emplace(std::string(f[0]), std::move(names));
  }
  return result;
}

const ContentNames* ContentNamesOf(const std::map<std::string, ContentNames>& section,
                                   const std::string& path, std::string_view crcText) {
  const auto it = section.find(path);
  // The texts are compared exactly, so a difference in letter case counts as other content.
  if (it == section.end() || it->second.CrcText != crcText) return nullptr;
  return &it->second;
}

const ContentNames* ContentNamesOnDemand::Of(const std::string& path, std::string_view crcText) {
  // Later calls use this result, and the pointers returned point into it.
  if (!read_) read_ = ReadContentNames(listPath_, &paths_);
  return ContentNamesOf(*read_, path, crcText);
}

}  // namespace duskmere
