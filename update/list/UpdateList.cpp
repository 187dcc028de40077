#include "update/list/UpdateList.h"

#include <algorithm>
#include <utility>

#include "core/IniFile.h"
#include "platform/Text.h"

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

std::uint64_t ListByteLimit(std::int32_t maxListMiB) {
  return static_cast<std::uint64_t>(std::clamp(maxListMiB, 1, kMaxListMiB)) * 1024 * 1024;
}

std::chrono::milliseconds ListDeadline(std::uint64_t limit) {
  return std::chrono::minutes(5) + std::chrono::seconds(limit / (256 * 1024));
}

namespace {

char WantedGroup(int mode) {
  return mode == kStartupMode ? kStartupGroup : mode == kFullCheckMode ? kFullCheckGroup : '\0';
}

// A record that goes to the queue (or, cut, to PassedOver), by the number of its key.
struct Held {
  std::int64_t Number;
  std::string_view Record;
  bool Cut;
};

// Appends the held records, in number order and each number once, to the launcher's
// queue: those of the wanted group to PendingList, those cut to PassedOver.
void QueueHeld(Launcher& launcher, char wanted, const std::vector<Held>& held) {
  for (const Held& h : held) {
    if (h.Record.empty()) continue;
    if (h.Cut) {
      launcher.PassedOver.push_back({RecordDisplayName(h.Record), kRecordCutMessage});
      continue;
    }
    if (wanted != '\0' && RecordGroup(h.Record) == wanted) {
      launcher.PendingList.emplace_back(h.Record);
    }
  }
}

// The section held whole, for a list whose keys do not stand in number order: only
// the keys F1 .. F(fcount-1) that the section holds are looked at, in number order;
// a key that is not there reads empty and is passed over, so the result is that of
// reading every number, without a count of two thousand million costing a minute.
// Of two keys of one number the first counts.
void QueueInAnyOrder(Launcher& launcher, char wanted) {
  const IniEntries files = IniFile(launcher.ListPath()).ReadEntries("files");
  const std::int32_t count = ParseProfileInteger(files.Find("fcount").value_or(""), 0);
  std::vector<Held> held;
  held.reserve(files.Entries().size());
  for (const IniEntries::Entry& e : files.Entries()) {
    const std::int64_t k = KeyNumber(files.Key(e), 'F');
    if (k >= 1 && k < count) held.push_back({k, files.Value(e), e.Cut});
  }
  std::stable_sort(held.begin(), held.end(),
                   [](const Held& a, const Held& b) { return a.Number < b.Number; });
  held.erase(std::unique(held.begin(), held.end(),
                         [](const Held& a, const Held& b) { return a.Number == b.Number; }),
             held.end());
  QueueHeld(launcher, wanted, held);
}

}  // namespace

void QueueRecords(Launcher& launcher, int mode) {
  const char wanted = WantedGroup(mode);
  // One read of the section, in file order, in blocks: only what is queued is
  // kept. A list as publish writes it numbers its keys upwards, so file order is
  // number order and no number stands twice; any other list is read again whole
  // and sorted (QueueInAnyOrder).
  std::optional<std::int32_t> count;
  std::vector<std::string> records;  // the texts held refers to
  std::vector<Held> held;
  std::int64_t last = 0;
  bool ordered = true;
  IniFile(launcher.ListPath())
      .VisitSection("files", [&](std::string_view key, std::string_view value, bool cut) {
        if (!count && platform::SameText(key, "fcount")) count = ParseProfileInteger(value, 0);
        const std::int64_t k = KeyNumber(key, 'F');
        if (k < 1) return true;
        if (k <= last) {
          ordered = false;
          return false;
        }
        last = k;
        if (!value.empty() && (cut || (wanted != '\0' && RecordGroup(value) == wanted))) {
          records.emplace_back(value);
          held.push_back({k, {}, cut});
        }
        return true;
      });
  if (!ordered) {
    QueueInAnyOrder(launcher, wanted);
    return;
  }
  const std::int32_t limit = count.value_or(0);
  for (std::size_t i = 0; i < held.size() && held[i].Number < limit; ++i) {
    if (held[i].Cut) {
      launcher.PassedOver.push_back({RecordDisplayName(records[i]), kRecordCutMessage});
    } else {
      launcher.PendingList.push_back(std::move(records[i]));
    }
  }
}

bool IsUpdateList(const Launcher& launcher) {
  // A count that is there lies in the section, which is then there too; the read
  // stops at it, which stands first in a list.
  const std::optional<std::int32_t> count =
      TryParseProfileInteger(IniFile(launcher.ListPath()).ReadString("files", "fcount", ""));
  return count && *count >= 0;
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

std::unordered_map<std::string, std::uint64_t> ReadContentSizes(const std::string& listPath) {
  std::unordered_map<std::string, std::uint64_t> sizes;
  const IniFile list(listPath);
  const IniSection given = list.ReadSection(kSizesSection);
  if (!given.Exists()) return sizes;
  const IniSection files = list.ReadSection("files");
  const std::int32_t count = files.ReadInteger("fcount", 0);
  std::unordered_map<std::int64_t, std::string_view> records;
  for (const NumberedValue& v : NumberedValues(files, 'F', count))
    records.emplace(v.Number, v.Value);
  for (const NumberedValue& v : NumberedValues(given, 'S', count)) {
    const auto record = records.find(v.Number);
    if (record == records.end() || v.Value.empty() || v.Value.size() > 19 ||
        !std::all_of(v.Value.begin(), v.Value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    sizes.emplace(std::string(record->second), std::stoull(std::string(v.Value)));
  }
  return sizes;
}

}  // namespace duskmere
