#include "update/list/UpdateRecord.h"

#include "core/Launcher.h"
#include "platform/Error.h"
#include "platform/Text.h"

namespace duskmere {

namespace {

// Field indexes of a client file's record, counted from its last field. The
// launcher's record has no group, so each of its fields stands one lower.
constexpr std::size_t kGroupField = 0;
constexpr std::size_t kFileSizeField = 1;
constexpr std::size_t kFileCrcField = 2;
constexpr std::size_t kFilePathField = 3;

}  // namespace

std::vector<std::string> SplitRecord(std::string_view record, std::string_view separators) {
  std::vector<std::string> fields;
  std::string_view rest = record;
  for (;;) {
    std::size_t i = rest.find_last_of(separators);
    std::string_view field = i == std::string_view::npos ? rest : rest.substr(i + 1);
    if (!field.empty()) fields.emplace_back(field);
    if (i == std::string_view::npos) break;
    rest = rest.substr(0, i);
  }
  return fields;
}

std::optional<UpdateRecord> TryParseUpdateRecord(std::string_view text, RecordForm form) {
  const std::vector<std::string> fields = SplitRecord(text, "|");
  const std::size_t shift = form == RecordForm::File ? 0 : 1;
  if (fields.size() < kFilePathField + 1 - shift) return std::nullopt;
  UpdateRecord record;
  record.Path = fields[kFilePathField - shift];
  record.CrcText = fields[kFileCrcField - shift];
  record.Size = fields[kFileSizeField - shift];
  if (form == RecordForm::File) record.Group = fields[kGroupField].back();
  return record;
}

UpdateRecord ParseUpdateRecord(std::string_view text, RecordForm form) {
  std::optional<UpdateRecord> record = TryParseUpdateRecord(text, form);
  if (!record) throw Error("The update list record has too few fields");
  return std::move(*record);
}

std::string FormatUpdateRecord(const UpdateRecord& record, RecordForm form) {
  std::string text = record.Path + "|" + record.CrcText + "|" + record.Size;
  if (form == RecordForm::File) (text += '|') += record.Group;
  return text;
}

char RecordGroup(std::string_view text) {
  return text.empty() ? '\0' : text.back();
}

std::string RecordDisplayName(std::string_view text) {
  const std::vector<std::string> fields = SplitRecord(text, "|");
  return fields.empty() ? std::string(text) : std::string(NameAfterLastBackslash(fields.back()));
}

std::int64_t ParseRecordSize(std::string_view text) {
  std::int64_t value = 0;
  bool ok = !text.empty();
  for (char ch : text) {
    const int digit = ch - '0';
    if (ch < '0' || ch > '9' || value > (INT64_MAX - digit) / 10) {
      ok = false;
      break;
    }
    value = value * 10 + digit;
  }
  if (!ok) throw Error("Invalid file size \"" + std::string(text) + "\"");
  return value;
}

bool IsAcceptablePath(std::string_view path) {
  if (path.empty()) return false;
  if (path.front() == '\\' || path.front() == '/') return false;
  if (path.find(':') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

bool IsProtectedTarget(std::string_view path) {
  std::vector<std::string_view> segments;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    while (!segment.empty() && (segment.back() == '.' || segment.back() == ' ')) {
      segment.remove_suffix(1);
    }
    if (!segment.empty()) segments.push_back(segment);
    start = end + 1;
  }
  if (segments.size() != 1) return false;
  const std::string signature = std::string(kListName) + ".minisig";
  for (std::string_view name :
       {std::string_view(kConfigName), std::string_view(kStateName), std::string_view(kListName),
        std::string_view(signature), std::string_view(kKeptListName),
        std::string_view(kKeptListDataName), std::string_view(kQueueCacheName)}) {
    if (platform::SameText(segments[0], name)) return true;
  }
  return false;
}

bool IsPlainFileName(std::string_view name) {
  if (name.find_first_not_of('.') == std::string_view::npos) return false;  // empty or dots
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return false;
    if (std::string_view("\\/: ,;=&|<>^%\"").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::string_view NameAfterLastBackslash(std::string_view path) {
  std::size_t at = path.rfind('\\');
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

}  // namespace duskmere
