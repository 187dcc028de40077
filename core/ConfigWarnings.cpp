/*
 * Turns bad or absent settings in updater.ini into warning texts, reading through IniFile and
 * keeping no state of its own. A number comes back with a value the caller can use even when a
 * warning is attached. For an absent UpdatesUrl the sections are searched by edit distance, and
 * the near matches are added to the text.
 */
#include "core/ConfigWarnings.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <vector>

#include "core/IniFile.h"

namespace duskmere {

namespace {

constexpr std::string_view kMain = "main";
constexpr std::string_view kUpdatesUrl = "UpdatesUrl";
// Keys this close to UpdatesUrl are taken for a misspelling of it: "UpdateUrl",
// "UpdatesURI", "Updates_Url"; "NewsUrl" (6 away) is not.
constexpr std::size_t kLookAlike = 2;

// The cast matters: std::tolower is undefined for a negative char, which a non-ASCII byte may be.
char Lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

}  // namespace

std::size_t EditDistance(std::string_view a, std::string_view b) {
  // One row of the table is enough: after step i, row[j] is the cost of turning the first i
  // letters of a into the first j of b. diagonal holds the previous row's value at j - 1, which is
  // already overwritten.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const std::size_t change = diagonal + (Lower(a[i - 1]) == Lower(b[j - 1]) ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, change});
      diagonal = above;
    }
  }
  return row[b.size()];
}

NumberSetting ReadNumberSetting(const IniFile& ini, std::string_view key, std::int32_t def,
                                std::int32_t low, std::int32_t high) {
  NumberSetting out{def, std::nullopt};
  // An absent key gives def unwarned and unchecked against the bounds; a key with an empty value
  // goes on and is reported as no number.
  if (!ini.HasKey(kMain, key)) return out;
  const std::string text = ini.ReadString(kMain, key, "");
  const std::string where = "updater.ini: " + std::string(key) + "=" + text + " in [main]";
  // Read with two defaults: a text that is no number gives each its own.
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  const std::int32_t a = ParseProfileInteger(text, kMin);
  if (a != ParseProfileInteger(text, kMax)) {
    out.Warning = where + " is not a number; " + std::to_string(def) + " is used";
    return out;
  }
  out.Value = a;
  if (a < low) {
    out.Value = low;
    out.Warning =
        where + " is below " + std::to_string(low) + "; " + std::to_string(low) + " is used";
  } else if (a > high) {
    out.Value = high;
    out.Warning =
        where + " is above " + std::to_string(high) + "; " + std::to_string(high) + " is used";
  }
  return out;
}

std::optional<std::string> MissingUpdatesUrlWarning(const IniFile& ini) {
  if (ini.HasKey(kMain, kUpdatesUrl)) return std::nullopt;
  std::string text = "updater.ini has no UpdatesUrl in [main]";
  std::vector<std::string> seen;
  // SectionNames gives a repeated name once and ReadSection reads its first section, so an
  // UpdatesUrl in a second [main] is not listed.
  for (const std::string& section : ini.SectionNames()) {
    const IniSection keys = ini.ReadSection(section);
    std::vector<std::string> names;
    keys.ForEachEntry([&](std::string_view key, std::string_view, bool) {
      if (EditDistance(key, kUpdatesUrl) <= kLookAlike) names.emplace_back(key);
    });
    // Sorting fixes the order within a section; the names arrive in lower case.
    std::sort(names.begin(), names.end());
    for (const std::string& key : names) seen.push_back("\"" + key + "\" in [" + section + "]");
  }
  if (!seen.empty()) {
    text += " (it has ";
    for (std::size_t i = 0; i < seen.size(); ++i) text += (i == 0 ? "" : ", ") + seen[i];
    text += ")";
  }
  return text;
}

}  // namespace duskmere
