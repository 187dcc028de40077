// The update list over arbitrary list files and records: SplitRecord's fields are
// the record's non-empty pieces, and QueueRecords queues only records of the group
// asked for, each with the names a pass derives from it; every content name read
// from the list is a plain relative name.
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstdint>
#include <string>

#include "core/Launcher.h"
#include "fuzz/FuzzSupport.h"
#include "update/list/ContentNames.h"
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

// A content name that may follow a base address, stated independently of the code:
// "/"-separated segments of [A-Za-z0-9._-], none empty, "." or "..".
bool PlainName(std::string_view name) {
  if (name.empty() || name.size() > kMaxContentNameLength) return false;
  std::string segment;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/') {
      if (segment.empty() || segment == "." || segment == "..") return false;
      segment.clear();
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (!std::isalnum(c) || c > 0x7F) {
      if (c != '.' && c != '_' && c != '-') return false;
    }
    segment += name[i];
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

  fuzzing::Require(IsPlainRelativeName(record) == PlainName(record), "the plain name rule");
  fuzzing::WriteWhole(l.ListPath(), list);
  for (const auto& [path, names] : ReadContentNames(l.ListPath())) {
    fuzzing::Require(!path.empty() && !names.CrcText.empty() && PlainName(names.Archive) &&
                         (names.Index.empty() || PlainName(names.Index)),
                     "content names are plain relative names");
  }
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
