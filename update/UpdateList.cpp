#include "update/UpdateList.h"

#include "core/IniFile.h"

namespace duskmere {

void QueueRecords(Launcher& launcher, int mode) {
  const char wanted = mode == kStartupMode     ? kStartupGroup
                      : mode == kFullCheckMode ? kFullCheckGroup
                                               : '\0';
  // The section is read once: reading the file again for every key made a list
  // of thousands of records cost time in the square of its length.
  const IniSection files = IniFile(launcher.ListPath()).ReadSection("files");
  const std::int32_t count = files.ReadInteger("fcount", 0);
  for (std::int32_t k = 1; k < count; ++k) {
    std::string record = files.ReadString("F" + std::to_string(k), "");
    if (record.empty()) continue;
    if (wanted != '\0' && RecordGroup(record) == wanted) {
      launcher.PendingList.push_back(std::move(record));
    }
  }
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
