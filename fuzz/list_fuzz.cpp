// The update list over arbitrary list files and records: SplitRecord's fields are
// the record's non-empty pieces, and QueueRecords queues only records of the group
// asked for, each with the names a pass derives from it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "core/Launcher.h"
#include "fuzz/FuzzSupport.h"
#include "update/list/UpdateList.h"

namespace {

using namespace duskmere;

// The definition of an acceptable path, stated independently of the code.
bool Acceptable(std::string_view path) {
  if (path.empty() || path[0] == '\\' || path[0] == '/') return false;
  if (path.find(':') != std::string_view::npos) return false;
  std::string segment;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '\\' || path[i] == '/') {
      if (segment == "..") return false;
      segment.clear();
    } else {
      segment += path[i];
    }
  }
  return true;
}

void CheckRecord(const Launcher& l, const std::string& record) {
  const auto fields = SplitRecord(record, "|");
  std::size_t length = 0;
  for (const std::string& f : fields) {
    fuzzing::Require(!f.empty() && f.find('|') == std::string::npos, "fields are non-empty pieces");
    length += f.size();
  }
  std::size_t pieces = 0;
  for (char c : record) pieces += c != '|';
  fuzzing::Require(length == pieces, "the fields hold every byte but the separators");
  const auto parsed = TryParseUpdateRecord(record, RecordForm::File);
  fuzzing::Require(parsed.has_value() == (fields.size() >= 4), "a file record has four fields");
  if (!parsed) return;
  const auto again =
      TryParseUpdateRecord(FormatUpdateRecord(*parsed, RecordForm::File), RecordForm::File);
  fuzzing::Require(again && again->Path == parsed->Path && again->CrcText == parsed->CrcText &&
                       again->Size == parsed->Size && again->Group == parsed->Group,
                   "a written record reads back as it was");
  const std::string& path = parsed->Path;
  fuzzing::Require(IsAcceptablePath(path) == Acceptable(path), "the acceptable path rule");
  fuzzing::Require(l.ClientFile(path) == l.BaseDir + path, "the local file's name");
  fuzzing::Require(l.TempArchive(path) == l.BaseDir + path + ".utmp", "the archive's name");
  const std::string url = l.ArchiveUrl(path);
  fuzzing::Require(
      url.find('\\') == std::string::npos || l.UrlList[1].find('\\') != std::string::npos,
      "no backslash in an archive's address");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string record = in.ConsumeRandomLengthString(256);
  const std::string list = in.ConsumeRemainingBytesAsString();

  Launcher l;
  l.BaseDir = fuzzing::WorkDir() + "\\";
  l.UrlList = {"", "http://127.0.0.1/"};
  CheckRecord(l, record);

  fuzzing::WriteWhole(l.ListPath(), list);
  for (int mode : {kStartupMode, kFullCheckMode}) {
    l.PendingList.clear();
    QueueRecords(l, mode);
    for (const std::string& queued : l.PendingList) {
      fuzzing::Require(!queued.empty() && queued.back() == (mode == kStartupMode ? 'c' : 'n'),
                       "only the group's records are queued");
      CheckRecord(l, queued);
    }
  }
  return 0;
}
