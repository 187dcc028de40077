#include "core/Launcher.h"

#include <algorithm>
#include <limits>

#include "core/ConfigWarnings.h"
#include "core/IniFile.h"
#include "platform/Platform.h"
#include "platform/Text.h"

namespace duskmere {

std::string Launcher::ClientFile(std::string_view path) const {
  return BaseDir + std::string(path);
}

std::string Launcher::UrlEntry(std::size_t index) const {
  return index < UrlList.size() ? UrlList[index] : std::string();
}

void Launcher::SetLauncherRecord(std::string record) {
  UrlList.resize(kLauncherRecordIndex);
  UrlList.push_back(std::move(record));
}

std::string Launcher::ArchiveUrl(std::string_view path) const {
  return ArchiveUrlAt(UpdatesUrl(), path);
}

std::string Launcher::ArchiveUrlAt(std::string_view base, std::string_view path) {
  std::string url(base);
  const std::size_t at = url.size();
  url += path;
  std::replace(url.begin() + static_cast<std::ptrdiff_t>(at), url.end(), '\\', '/');
  return url + ".zip";
}

std::string Launcher::TempArchive(std::string_view path) const {
  return ClientFile(path) + ".utmp";
}

std::string Launcher::NewLauncherCopy(std::string_view name) const {
  return ClientFile(name) + ".New";
}

std::string Launcher::Folder() const {
  std::string folder = BaseDir;
  if (!folder.empty() && folder.back() == '\\') folder.pop_back();
  return folder;
}

std::string BaseDirOf(std::string_view folder) {
  return std::string(folder) + "\\";
}

bool ConfigExists(const Launcher& launcher) {
  return platform::FileExists(launcher.ConfigPath());
}

void LoadUrls(Launcher& launcher) {
  IniFile ini(launcher.ConfigPath());
  launcher.UrlList.clear();
  launcher.UrlList.push_back(ini.ReadString("main", "NewsUrl", ""));
  launcher.UrlList.push_back(ini.ReadString("main", "UpdatesUrl", ""));
}

void LoadPublicKeySetting(Launcher& launcher) {
  const IniFile ini(launcher.ConfigPath());
  launcher.PublicKey.reset();
  if (ini.HasKey("main", "PublicKey")) launcher.PublicKey = ini.ReadString("main", "PublicKey", "");
}

void LoadTransferSettings(Launcher& launcher) {
  IniFile ini(launcher.ConfigPath());
  const NumberSetting downloads =
      ReadNumberSetting(ini, "Downloads", kDefaultDownloads, 1, kMaxDownloads);
  const NumberSetting maxKBps =
      ReadNumberSetting(ini, "MaxKBps", 0, 0, std::numeric_limits<std::int32_t>::max());
  const NumberSetting maxListMiB =
      ReadNumberSetting(ini, "MaxListMiB", kDefaultMaxListMiB, 1, kMaxListMiB);
  launcher.Downloads = downloads.Value;
  launcher.MaxKBps = maxKBps.Value;
  launcher.MaxListMiB = maxListMiB.Value;
  for (const NumberSetting* s : {&downloads, &maxKBps, &maxListMiB}) {
    if (s->Warning) launcher.Warnings.push_back(*s->Warning);
  }
}

namespace {

// The words of a text that separates them by blanks.
std::vector<std::string_view> BlankSeparated(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::size_t end = i;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
    if (end > i) out.push_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

bool IsWebAddress(std::string_view word) {
  return platform::StartsWithText(word, "http://") || platform::StartsWithText(word, "https://");
}

}  // namespace

std::vector<std::string> SplitMirrorList(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string_view word : BlankSeparated(text)) {
    if (IsWebAddress(word)) out.emplace_back(word);
  }
  return out;
}

void LoadMirrorSetting(Launcher& launcher) {
  const std::string text = IniFile(launcher.ConfigPath()).ReadString("main", "Mirrors", "");
  launcher.Mirrors = SplitMirrorList(text);
  for (const std::string_view word : BlankSeparated(text)) {
    if (!IsWebAddress(word)) {
      launcher.Warnings.push_back("updater.ini: Mirrors in [main] names " + std::string(word) +
                                  ", no http:// or https:// address; it is left out");
    }
  }
}

bool StartUp(Launcher& launcher, const std::string& currentDir) {
  launcher.PendingList.clear();
  launcher.PassedOver.clear();
  launcher.Warnings.clear();
  launcher.BaseDir = BaseDirOf(currentDir);
  if (!ConfigExists(launcher)) return false;
  if (auto missing = MissingUpdatesUrlWarning(IniFile(launcher.ConfigPath()))) {
    launcher.Warnings.push_back(*missing);
  }
  launcher.StartupPass = kStartupPassDue;
  launcher.SelfUpdateState = kSelfUpdateChecking;
  LoadUrls(launcher);
  LoadPublicKeySetting(launcher);
  LoadTransferSettings(launcher);
  LoadMirrorSetting(launcher);
  return true;
}

}  // namespace duskmere
