// The launcher's start-up state and the steps that set it up: the base folder,
// the configured addresses and the two run-state values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace duskmere {

inline constexpr const char* kConfigName = "updater.ini";
inline constexpr const char* kListName = "updates.lst";
// The highest release serial a keyed launcher has accepted (update/trust/ListState).
inline constexpr const char* kStateName = "updater.state";
// The last accepted update list, kept between runs with its signature and the
// server's validators (update/trust/KeptList): this file holds the rest, the
// list's own bytes stand in kKeptListDataName, alone, so a run can link them.
inline constexpr const char* kKeptListName = "updater.list";
inline constexpr const char* kKeptListDataName = "updater.listdata";
// The start-up queue of the kept list, keyed by every byte of it (update/list/QueueCache).
inline constexpr const char* kQueueCacheName = "updater.queue";
inline constexpr const char* kApplicationTitle = "DuskmereUpdater";
// The most MiB of an update list a launcher takes unless updater.ini says more:
// a list of a million records of a hundred characters has about 100 MiB.
inline constexpr std::int32_t kDefaultMaxListMiB = 256;
inline constexpr const char* kConfigMissingMessage = "ERROR: Updater.ini Not Found !";

// A record of the update list that the next pass cannot handle, with the reason
// that its failure report gives.
struct PassedOverRecord {
  std::string Name;
  std::string Reason;
};

// StartupPass: whether the automatic start-up pass is still to come.
enum StartupPassState : std::int32_t {
  kStartupPassOver = 0,  // the start-up pass has ended, or Full Check was pressed
  kStartupPassDue = 1,   // from start-up until the start-up pass ends
};

// SelfUpdateState: where the launcher's update of itself stands.
enum SelfUpdateStage : std::int32_t {
  kRestartBegun = 0,        // the restart script has been started (and before start-up)
  kSelfUpdateChecking = 1,  // the check is due, or it prepared no new copy
  kRestartDue = 2,          // a verified new copy and the restart script are in place
};

// The places in UrlList.
inline constexpr std::size_t kNewsUrlIndex = 0;
inline constexpr std::size_t kUpdatesUrlIndex = 1;
inline constexpr std::size_t kLauncherRecordIndex = 2;

struct Launcher {
  // The current directory at start-up with one backslash appended; never changes.
  std::string BaseDir;
  // kNewsUrlIndex: news page address, kUpdatesUrlIndex: update base address,
  // kLauncherRecordIndex: the launcher's own record once the self-update check has
  // read it. Read through NewsUrl, UpdatesUrl and LauncherRecord.
  std::vector<std::string> UrlList;
  // Raw update-list records queued for the next pass.
  std::vector<std::string> PendingList;
  // Records queued for the next pass only to be reported: they cannot be read
  // whole. The pass counts each as a file that could not be updated.
  std::vector<PassedOverRecord> PassedOver;
  // The names of the sections of this run's updates.lst, when the queue cache of
  // the kept list gave them (update/list/QueueCache): a pass need not search the
  // list for a section it does not have. Nothing otherwise.
  std::optional<std::vector<std::string>> ListSections;
  StartupPassState StartupPass = kStartupPassOver;
  SelfUpdateStage SelfUpdateState = kRestartBegun;
  // PublicKey of section main: the base64 key line every downloaded archive must be
  // signed with; nothing when the key is missing and archives are taken unsigned.
  // A key that is there but empty is a key that verifies nothing.
  std::optional<std::string> PublicKey;
  // Downloads of section main: archives fetched at once by a pass (at least 1;
  // 1 fetches one after another in list order). 1 until the settings are read.
  std::int32_t Downloads = 1;
  // MaxKBps of section main: the cap of all downloads together in KiB a second;
  // 0 for none.
  std::int32_t MaxKBps = 0;
  // What StartUp found wrong with updater.ini and worked around (ConfigWarnings),
  // for the program to tell the user.
  std::vector<std::string> Warnings;
  // MaxListMiB of section main: the most MiB the update list may have.
  std::int32_t MaxListMiB = kDefaultMaxListMiB;
  // Mirrors of section main: further base addresses, tried after UpdatesUrl, each
  // with its own trailing "/" as UpdatesUrl has. A signed list may add its own.
  std::vector<std::string> Mirrors;

  // The entries of UrlList; empty while it has none there.
  std::string NewsUrl() const { return UrlEntry(kNewsUrlIndex); }
  std::string UpdatesUrl() const { return UrlEntry(kUpdatesUrlIndex); }
  std::string LauncherRecord() const { return UrlEntry(kLauncherRecordIndex); }
  // Puts record at kLauncherRecordIndex, the last entry of UrlList.
  void SetLauncherRecord(std::string record);

  // The names of the launcher's files. A record path P uses "\" between folders;
  // BaseDir ends with a backslash, so each name is BaseDir followed by P.
  std::string ConfigPath() const { return ClientFile(kConfigName); }
  std::string ListPath() const { return ClientFile(kListName); }
  // BaseDir + P: the client file a record names, or a file of the client folder.
  std::string ClientFile(std::string_view path) const;
  // UpdatesUrl() + P with "/" for every "\" + ".zip": the address of P's archive.
  std::string ArchiveUrl(std::string_view path) const;
  // The same address under another base (a mirror's): base + P + ".zip".
  static std::string ArchiveUrlAt(std::string_view base, std::string_view path);
  // BaseDir + P + ".utmp": the file P's archive is fetched into.
  std::string TempArchive(std::string_view path) const;
  // BaseDir + name + ".New": the prepared new copy of the launcher file name.
  std::string NewLauncherCopy(std::string_view name) const;
  // The folder BaseDir names: BaseDir without its trailing backslash.
  std::string Folder() const;

 private:
  std::string UrlEntry(std::size_t index) const;
};

// The BaseDir of a launcher started in folder (a native folder path): the folder
// with one backslash appended.
std::string BaseDirOf(std::string_view folder);

// The configuration check: true when BaseDir + "updater.ini" exists as a file.
bool ConfigExists(const Launcher& launcher);

// Fills UrlList with NewsUrl and UpdatesUrl of section main (empty when missing).
void LoadUrls(Launcher& launcher);

// Sets PublicKey from PublicKey of section main (nothing when the key is missing,
// the empty text when it has no value); the text is taken as it is, and checked
// where archives are verified.
void LoadPublicKeySetting(Launcher& launcher);

// Sets Downloads (default kDefaultDownloads, at least 1, at most kMaxDownloads),
// MaxKBps (default 0; below 0 counts as 0) and MaxListMiB (default
// kDefaultMaxListMiB, from 1 to kMaxListMiB) from section main; a text that is
// no number gives the default, and each such value adds its warning to Warnings.
void LoadTransferSettings(Launcher& launcher);
inline constexpr std::int32_t kDefaultDownloads = 4;
inline constexpr std::int32_t kMaxDownloads = 32;
inline constexpr std::int32_t kMaxListMiB = 4095;

// The base addresses of a text that separates them by blanks: those that begin
// with http:// or https:// (any letter case), in order.
std::vector<std::string> SplitMirrorList(std::string_view text);

// Sets Mirrors from Mirrors of section main: the addresses separated by blanks
// that begin with http:// or https://, in order; none when the key is missing.
// Each other word is left out with a warning in Warnings.
void LoadMirrorSetting(Launcher& launcher);

// The start-up steps: empty PendingList, BaseDir as BaseDirOf(currentDir), the
// configuration check, kStartupPassDue and kSelfUpdateChecking, LoadUrls,
// LoadPublicKeySetting, LoadTransferSettings and LoadMirrorSetting; Warnings says
// what of updater.ini was worked around. Returns false, with nothing read, when
// updater.ini is missing.
bool StartUp(Launcher& launcher, const std::string& currentDir);

}  // namespace duskmere
