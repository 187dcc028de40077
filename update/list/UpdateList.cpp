#include "update/list/UpdateList.h"

#include <algorithm>
#include <utility>

#include "core/IniFile.h"

namespace duskmere {

namespace {

// The number k of a key "<letter><k>" as a read by number names it (either letter
// case, k in decimal without leading zeros), or 0 for any other key.
std::int64_t KeyNumber(std::string_view key, char letter) {
  const auto lower = static_cast<char>(letter | 0x20);
  if (key.size() < 2 || key.size() > 11 || (key[0] | 0x20) != lower || key[1] == '0') return 0;
  std::int64_t k = 0;
  for (char c : key.substr(1)) {
    if (c < '0' || c > '9') return 0;
    k = k * 10 + (c - '0');
  }
  return k;
}

}  // namespace

std::vector<NumberedValue> NumberedValues(const IniSection& section, char letter,
                                          std::int32_t count) {
  std::vector<NumberedValue> held;
  section.ForEachEntry([&](std::string_view key, std::string_view value, bool cut) {
    const std::int64_t k = KeyNumber(key, letter);
    if (k >= 1 && k < count && !value.empty()) held.push_back({k, value, cut});
  });
  std::sort(held.begin(), held.end(),
            [](const NumberedValue& a, const NumberedValue& b) { return a.Number < b.Number; });
  return held;
}

void QueueRecords(Launcher& launcher, int mode) {
  const char wanted = mode == kStartupMode     ? kStartupGroup
                      : mode == kFullCheckMode ? kFullCheckGroup
                                               : '\0';
  // The section is read once: reading the file again for every key made a list
  // of thousands of records cost time in the square of its length.
  const IniSection files = IniFile(launcher.ListPath()).ReadSection("files");
  // Only the keys F1 .. F(fcount-1) that the section holds are looked at: a key
  // that is not there reads empty and is passed over.
  for (const NumberedValue& h : NumberedValues(files, 'F', files.ReadInteger("fcount", 0))) {
    if (h.Cut) {
      launcher.PassedOver.push_back({RecordDisplayName(h.Value), kRecordCutMessage});
      continue;
    }
    if (wanted != '\0' && RecordGroup(h.Value) == wanted) {
      launcher.PendingList.emplace_back(h.Value);
    }
  }
}

bool IsUpdateList(const Launcher& launcher) {
  const IniSection files = IniFile(launcher.ListPath()).ReadSection("files");
  const std::optional<std::int32_t> count = TryParseProfileInteger(files.ReadString("fcount", ""));
  return files.Exists() && count && *count >= 0;
}

std::string ReplaceAll(std::string_view source, std::string_view find,
                       std::string_view replacement) {
  if (find.empty()) return std::string(source);
  std::string result;
  std::string_view rest = source;
  for (;;) {
    std::size_t at = rest.find(find);
    if (at == std::string_view::npos) {
      result += rest;
      return result;
    }
    result += rest.substr(0, at);
    result += replacement;
    rest = rest.substr(at + find.size());
  }
}

}  // namespace duskmere
