#include "update/pass/SelfUpdate.h"

#include "core/IniFile.h"
#include "core/PassReport.h"
#include "platform/Error.h"
#include "platform/File.h"
#include "platform/Platform.h"
#include "platform/Process.h"
#include "update/list/ContentNames.h"
#include "update/list/Crc.h"
#include "update/list/UpdateRecord.h"
#include "update/net/MirrorSet.h"
#include "update/pass/CheckPass.h"
#include "update/trust/SignedArchive.h"

namespace duskmere {

namespace {

enum class NewCopy { Prepared, Failed, Stopped };

// Fetches the archive at url and unpacks the new copy; Prepared when it is there
// and its CRC is the record's. A copy that is not is deleted again. A refused
// signature goes to the status line only when last (no other address is left to ask).
NewCopy PrepareNewCopy(const SelfUpdateContext& c, const UpdateRecord& record, std::int64_t size,
                       const std::string& url, bool last) {
  const std::string& name = record.Path;
  const Launcher& l = c.Owner;
  const std::string launcherFile = l.ClientFile(name);
  const std::string newCopy = l.NewLauncherCopy(name);
  const std::string tempArchive = l.TempArchive(name);
  DownloadOptions download = ArchiveDownload(c.Download, size);
  download.Within = l.BaseDir;
  DownloadFile(url, tempArchive, c.View.FetchProgress(), download, c.Engine);
  // A new copy is unpacked, and so can be started, only from a verified archive.
  const SignatureCheck signature = CheckArchiveSignature(
      l, record, url, tempArchive, c.View.FetchProgress(), download, c.Engine);
  if (signature.Outcome == SignatureOutcome::Rejected ||
      signature.Outcome == SignatureOutcome::Stopped) {
    platform::RemoveFileWithin(tempArchive, l.BaseDir);
    if (signature.Outcome == SignatureOutcome::Stopped || last)
      c.View.SetStatusText(FailureText(name, signature.Reason));
    return signature.Outcome == SignatureOutcome::Stopped ? NewCopy::Stopped : NewCopy::Failed;
  }
  c.Zip.OpenArchive(tempArchive);
  // The new copy is a new file in the client folder, never written through a
  // link that is there or on the way; an older copy goes first.
  platform::RemoveFileWithin(newCopy, l.BaseDir);
  platform::WritableFile out;
  if (const int e = out.TryCreate(newCopy, platform::CreateMode::New, 0666, l.BaseDir); e != 0) {
    throw platform::SystemError("Cannot create file", platform::AbsolutePath(newCopy), e);
  }
  const ExtractedEntry unpacked = c.Zip.ExtractEntry(0, out);
  c.Zip.CloseArchive();
  const bool good =
      out.TryClose() == 0 && !unpacked.Directory && CrcText(unpacked.Crc) == record.CrcText;
  if (good) {
    // The new copy is started as a program: it gets the old one's permissions.
    platform::CopyFileMode(launcherFile, newCopy);
    WriteUpdateScript(l, name, c.ProcessId);
  } else {
    platform::RemoveFileWithin(newCopy, l.BaseDir);
  }
  platform::RemoveFileWithin(tempArchive, l.BaseDir);
  return good ? NewCopy::Prepared : NewCopy::Failed;
}

// The new copy from UpdatesUrl, else from each mirror in turn, each asked for the
// archive's content name (when the list's content section gives one for the
// record) before its usual name: an address whose archive is missing, refused or
// wrong is passed for the next; the last one's failure is the check's.
bool PrepareNewCopyFromMirrors(const SelfUpdateContext& c, const UpdateRecord& record,
                               std::int64_t size) {
  const auto content = ReadContentNames(c.Owner.ListPath());
  const ContentNames* names = ContentNamesOf(content, record.Path, record.CrcText);
  std::vector<std::string> urls;
  for (const std::string& base : ArchiveBases(c.Owner)) {
    if (names) urls.push_back(base + names->Archive);
    urls.push_back(Launcher::ArchiveUrlAt(base, record.Path));
  }
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const bool last = i + 1 == urls.size();
    try {
      switch (PrepareNewCopy(c, record, size, urls[i], last)) {
        case NewCopy::Prepared:
          return true;
        case NewCopy::Stopped:
          return false;
        case NewCopy::Failed:
          break;
      }
    } catch (const std::exception& e) {
      c.Zip.CloseArchive();
      if (last || !IsMirrorFault(e)) throw;
    }
  }
  return false;
}

}  // namespace

void PrepareSelfUpdate(const SelfUpdateContext& c) {
  Launcher& l = c.Owner;
  l.SetLauncherRecord(IniFile(l.ListPath()).ReadString("self", "IAM", ""));
  const std::string text = l.LauncherRecord();
  if (!text.empty()) {
    c.View.SetButtonsVisible(false);
    const UpdateRecord record = ParseUpdateRecord(text, RecordForm::Launcher);
    const std::string& name = record.Path;
    if (IsPlainFileName(name)) {
      const std::int64_t size = ParseRecordSize(record.Size);
      if (IsProtectedTarget(name)) {
        // The restart script would rename the new copy over updater.ini.
        c.View.SetStatusText(FailureText(name, kProtectedFileMessage));
      } else if (!platform::SameFileName(name, c.LauncherName)) {
        // A record that names any other file would replace it, end the launcher
        // and start that file: it is passed over, and the status line says so.
        c.View.SetStatusText(FailureText(name, kOtherLauncherNameMessage));
      } else if (!c.LauncherPath.empty() &&
                 !platform::SameFile(c.LauncherPath, l.ClientFile(name))) {
        // The record is the client folder's launcher; this one lives elsewhere (an
        // installed program) and is neither compared nor replaced.
        c.View.SetStatusText(kOutsideClientFolderText);
      } else {
        c.View.SetFileGaugeMax(size);
        if (CrcText(FileCrc(l.ClientFile(name))) != record.CrcText &&
            PrepareNewCopyFromMirrors(c, record, size)) {
          l.SelfUpdateState = kRestartDue;
        }
      }
    }
  }
  if (l.SelfUpdateState != kRestartDue) c.View.SetButtonsVisible(true);
}

void StartRestart(Launcher& launcher, const std::function<void(const std::string&)>& showMessage) {
  if (launcher.SelfUpdateState != kRestartDue) return;
  launcher.SelfUpdateState = kRestartBegun;
  showMessage(kRestartMessage);
  platform::RunProgram(launcher.ClientFile(platform::kRestartScriptStartName));
}

void CheckSelfUpdate(const SelfUpdateContext& c) {
  PrepareSelfUpdate(c);
  StartRestart(c.Owner, [&c](const std::string& text) { c.View.ShowMessage(text); });
}

void WriteUpdateScript(const Launcher& launcher, const std::string& name, long processId) {
  const bool newCopyExists = platform::FileExists(launcher.NewLauncherCopy(name));
  platform::WriteRestartScript(launcher.Folder(), name, newCopyExists, processId);
}

}  // namespace duskmere
