#include "update/SelfUpdate.h"

#include "core/IniFile.h"
#include "platform/File.h"
#include "platform/Platform.h"
#include "platform/Process.h"
#include "update/CheckPass.h"
#include "update/Crc.h"
#include "update/SignedArchive.h"
#include "update/UpdateList.h"

namespace duskmere {

namespace {

// Field indexes of the launcher record, counted from its last field.
constexpr std::size_t kSizeField = 0;
constexpr std::size_t kCrcField = 1;
constexpr std::size_t kNameField = 2;

// The folder BaseDir names, without its trailing backslash.
std::string LauncherFolder(const Launcher& launcher) {
  std::string dir = launcher.BaseDir;
  if (!dir.empty() && dir.back() == '\\') dir.pop_back();
  return dir;
}

// Fetches and unpacks the new copy; true when it is there and its CRC is the
// record's. A copy that is not is deleted again.
bool PrepareNewCopy(const SelfUpdateContext& c, const std::string& name,
                    const std::string& crcText) {
  const Launcher& l = c.Owner;
  const std::string dir = LauncherFolder(l);
  const std::string launcherFile = dir + "\\" + name;
  const std::string newCopy = launcherFile + ".New";
  const std::string tempArchive = l.BaseDir + name + ".utmp";
  const std::string url = ArchiveUrlOf(l, name);
  DownloadFile(url, tempArchive, c.View.FetchProgress(), c.Download);
  // A new copy is unpacked, and so can be started, only from a verified archive.
  const SignatureCheck signature =
      CheckArchiveSignature(l, url, tempArchive, c.View.FetchProgress(), c.Download);
  if (signature.Outcome == SignatureOutcome::Rejected ||
      signature.Outcome == SignatureOutcome::Stopped) {
    platform::RemoveFile(tempArchive);
    c.View.SetStatusText("ERROR: " + name + ": " + signature.Reason);
    return false;
  }
  c.Zip.OpenArchive(tempArchive);
  c.Zip.ExtractEntry(0, newCopy);
  c.Zip.CloseArchive();
  const bool good = platform::FileExists(newCopy) && CrcText(FileCrc(newCopy)) == crcText;
  if (good) {
    // The new copy is started as a program: it gets the old one's permissions.
    platform::CopyFileMode(launcherFile, newCopy);
    WriteUpdateScript(l, name, c.ProcessId);
  } else {
    platform::RemoveFileOrEmptyFolder(newCopy);
  }
  platform::RemoveFile(tempArchive);
  return good;
}

}  // namespace

void CheckSelfUpdate(const SelfUpdateContext& c) {
  Launcher& l = c.Owner;
  l.UrlList.push_back(IniFile(l.ListPath()).ReadString("self", "IAM", ""));
  const std::string record = l.UrlList.back();
  if (!record.empty()) {
    c.View.SetButtonsVisible(false);
    const std::vector<std::string> fields = SplitRecord(record, "|");
    RequireFields(fields, kNameField + 1);
    const std::string& name = fields[kNameField];
    const std::string& crcText = fields[kCrcField];
    if (IsPlainFileName(name)) {
      c.View.SetFileGaugeMax(ParseRecordSize(fields[kSizeField]));
      const std::string launcherFile = LauncherFolder(l) + "\\" + name;
      if (CrcText(FileCrc(launcherFile)) != crcText && PrepareNewCopy(c, name, crcText)) {
        l.SelfUpdateState = 2;
      }
    }
  }
  if (l.SelfUpdateState == 2) {
    l.SelfUpdateState = 0;
    c.View.ShowMessage(kRestartMessage);
    platform::RunProgram(l.BaseDir + platform::kRestartScriptStartName);
    return;
  }
  c.View.SetButtonsVisible(true);
}

void WriteUpdateScript(const Launcher& launcher, const std::string& name, long processId) {
  const std::string dir = LauncherFolder(launcher);
  const bool newCopyExists = platform::FileExists(dir + "\\" + name + ".New");
  platform::WriteRestartScript(dir, name, newCopyExists, processId);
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

}  // namespace duskmere
