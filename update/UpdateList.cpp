#include "update/UpdateList.h"

#include "core/IniFile.h"

namespace duskmere {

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

void QueueRecords(Launcher& launcher, int mode) {
  const char wanted = mode == kStartupMode ? 'c' : mode == kFullCheckMode ? 'n' : '\0';
  // The section is read once: reading the file again for every key made a list
  // of thousands of records cost time in the square of its length.
  const IniSection files = IniFile(launcher.ListPath()).ReadSection("files");
  const std::int32_t count = files.ReadInteger("fcount", 0);
  for (std::int32_t k = 1; k < count; ++k) {
    std::string record = files.ReadString("F" + std::to_string(k), "");
    if (record.empty()) continue;
    if (wanted != '\0' && record.back() == wanted) launcher.PendingList.push_back(std::move(record));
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

std::string LocalFileOf(const Launcher& launcher, std::string_view path) {
  return launcher.BaseDir + std::string(path);
}

std::string ArchiveUrlOf(const Launcher& launcher, std::string_view path) {
  const std::string base = launcher.UrlList.size() > 1 ? launcher.UrlList[1] : std::string();
  return base + ReplaceAll(path, "\\", "/") + ".zip";
}

std::string TempArchiveOf(const Launcher& launcher, std::string_view path) {
  return launcher.BaseDir + std::string(path) + ".utmp";
}

std::string_view NameAfterLastBackslash(std::string_view path) {
  std::size_t at = path.rfind('\\');
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

}  // namespace duskmere
