#include "update/pass/Leftovers.h"

#include <set>

#include "platform/File.h"
#include "update/list/UpdateRecord.h"

namespace duskmere {

bool IsLeftoverName(std::string_view name) {
  if (platform::IsTemporaryName(name)) return true;
  // The chunked path's index and object while they are checked (".uidx",
  // ".uobj"); its work file (".uchk") is kept on purpose, for the next attempt.
  for (const std::string_view suffix : {".utmp", ".utmp.minisig", ".unew", ".uidx", ".uobj"}) {
    if (name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix)
      return true;
  }
  return false;
}

std::size_t SweepLeftovers(const Launcher& launcher) {
  return platform::SweepFolderWithin(launcher.BaseDir, launcher.BaseDir, IsLeftoverName);
}

std::size_t SweepLeftoversOf(const Launcher& launcher, const std::vector<std::string>& records) {
  // The folder part of each path, as the record spells it ("" for the top).
  std::set<std::string> folders;
  for (const std::string& record : records) {
    const std::vector<std::string> fields = SplitRecord(record, "|");
    if (fields.size() < 4 || !IsAcceptablePath(fields[3])) continue;
    const std::string& path = fields[3];
    const std::size_t cut = path.find_last_of("\\/");
    folders.insert(cut == std::string::npos ? std::string() : path.substr(0, cut));
  }
  std::size_t removed = 0;
  for (const std::string& folder : folders) {
    removed +=
        platform::SweepFolderWithin(launcher.BaseDir + folder, launcher.BaseDir, IsLeftoverName);
  }
  return removed;
}

}  // namespace duskmere
