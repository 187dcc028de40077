#include "update/list/UpdateList.h"

#include <algorithm>
#include <utility>

#include "core/IniFile.h"

namespace duskmere {

namespace {

// The number k of a record key "F<k>" as the reader names it (either letter case,
// k in decimal without leading zeros), or 0 for any other key.
std::int64_t RecordNumber(std::string_view key) {
  if (key.size() < 2 || key.size() > 11 || (key[0] != 'f' && key[0] != 'F') || key[1] == '0') {
    return 0;
  }
  std::int64_t k = 0;
  for (char c : key.substr(1)) {
    if (c < '0' || c > '9') return 0;
    k = k * 10 + (c - '0');
  }
  return k;
}

}  // namespace

void QueueRecords(Launcher& launcher, int mode) {
  const char wanted = mode == kStartupMode     ? kStartupGroup
                      : mode == kFullCheckMode ? kFullCheckGroup
                                               : '\0';
  // The section is read once: reading the file again for every key made a list
  // of thousands of records cost time in the square of its length.
  const IniSection files = IniFile(launcher.ListPath()).ReadSection("files");
  const std::int32_t count = files.ReadInteger("fcount", 0);
  // Only the keys F1 .. F(fcount-1) that the section holds are looked at, in
  // number order: a key that is not there reads empty and is passed over, so the
  // result is that of reading every number, without a count of two thousand
  // million costing a minute.
  struct Held {
    std::int64_t Number;
    std::string_view Record;
    bool Cut;
  };
  std::vector<Held> held;
  files.ForEachEntry([&](std::string_view key, std::string_view value, bool cut) {
    const std::int64_t k = RecordNumber(key);
    if (k >= 1 && k < count && !value.empty()) held.push_back({k, value, cut});
  });
  std::sort(held.begin(), held.end(),
            [](const Held& a, const Held& b) { return a.Number < b.Number; });
  for (const Held& h : held) {
    if (h.Cut) {
      launcher.PassedOver.push_back({RecordDisplayName(h.Record), kRecordCutMessage});
      continue;
    }
    if (wanted != '\0' && RecordGroup(h.Record) == wanted) {
      launcher.PendingList.emplace_back(h.Record);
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
