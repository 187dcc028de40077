#include "update/CheckPass.h"

#include <cstdint>
#include <exception>

#include "platform/Error.h"
#include "platform/File.h"
#include "platform/Platform.h"
#include "update/Crc.h"
#include "update/SignedArchive.h"
#include "update/UpdateRecord.h"

namespace duskmere {

namespace {

// What one record has put on disk so far, so that a failure can clear it away.
struct RecordWork {
  std::string Name;        // the file's name as the status line shows it
  std::string TempArchive; // set once the fetch has begun
};

enum class RecordOutcome { Done, Stopped };

void Post(const PassContext& c, ReportKind kind, std::int64_t value) {
  c.Reports.Post(PassReport::Number(kind, value));
}

void PostText(const PassContext& c, ReportKind kind, std::string text) {
  c.Reports.Post(PassReport::Message(kind, std::move(text)));
}

std::string CurrentCrcText(const std::string& localFile) {
  return platform::FileExists(localFile) ? CrcText(FileCrc(localFile)) : "0";
}

// The archive's first entry becomes the client file only when its CRC text is the
// record's: a cut archive, an error page or a wrong archive leaves the file alone.
// The entry streams into a new temporary file beside the client file, inside the
// client folder through real folders only, which replaces it once verified.
void ReplaceFromArchive(const PassContext& c, RecordWork& work, const std::string& path,
                        const std::string& crcText) {
  const Launcher& l = c.Owner;
  c.Zip.OpenArchive(work.TempArchive);
  platform::AtomicFile unpacked;
  if (const int e = unpacked.TryCreate(l.ClientFile(path), platform::Flush::ContentAndFolder,
                                       l.BaseDir);
      e != 0) {
    throw Error("Cannot create file \"" + platform::AbsolutePath(l.ClientFile(path)) + "\". " +
                platform::SystemErrorText(e));
  }
  // The CRC comes from the unpacking itself: the new content is not read again.
  const ExtractedEntry entry = c.Zip.ExtractEntry(0, unpacked);
  c.Zip.CloseArchive();
  platform::RemoveFileWithin(work.TempArchive, l.BaseDir);
  if (entry.Directory || CrcText(entry.Crc) != crcText) throw Error(kCrcMismatchMessage);
  if (const int e = unpacked.TryCommit(); e != 0) {
    throw Error("Cannot replace file \"" + platform::NativePath(l.ClientFile(path)) + "\". " +
                platform::SystemErrorText(e));
  }
}

RecordOutcome HandleRecord(const PassContext& c, const std::string& text, RecordWork& work) {
  // A record that lost fields is named by its first one, which usually is its path.
  work.Name = RecordDisplayName(text);
  const UpdateRecord record = ParseUpdateRecord(text, RecordForm::File);
  const std::string& path = record.Path;
  work.Name = NameAfterLastBackslash(path);
  // Nothing is read, fetched or written for it, and it counts as not updated.
  if (!IsAcceptablePath(path)) throw Error(kUnusablePathMessage);
  const std::int64_t size = ParseRecordSize(record.Size);
  Post(c, ReportKind::FileGaugeMax, size);

  const Launcher& l = c.Owner;
  const std::string localFile = l.ClientFile(path);
  if (CurrentCrcText(localFile) == record.CrcText) return RecordOutcome::Done;

  // Its folders are made inside the client folder, never through a link there.
  if (path.find('\\') != std::string::npos) {
    platform::CreateFoldersWithin(l.ClientFile(path.substr(0, path.rfind('\\'))), l.BaseDir);
  }
  PostText(c, ReportKind::StatusText, "Downloading " + work.Name + " ...");
  work.TempArchive = l.TempArchive(path);
  const std::string url = l.ArchiveUrl(path);
  WorkerFetchObserver observer(c.Reports, c.Stop);
  DownloadOptions download = ArchiveDownload(c.Download, size);
  download.Within = l.BaseDir;
  DownloadFile(url, work.TempArchive, observer, download);
  if (c.Stop.IsSet()) return RecordOutcome::Stopped;
  // An archive left by an earlier fetch that was cut short is unpacked when this
  // fetch got nothing; its content is verified like any other.
  if (!platform::FileExists(work.TempArchive)) throw Error(kDownloadFailedMessage);
  // With a PublicKey the archive is opened only once its signature is verified.
  const SignatureCheck signature =
      CheckArchiveSignature(l, url, work.TempArchive, observer, download);
  if (signature.Outcome == SignatureOutcome::Stopped) return RecordOutcome::Stopped;
  if (signature.Outcome == SignatureOutcome::Rejected) throw Error(signature.Reason);
  ReplaceFromArchive(c, work, path, record.CrcText);
  return RecordOutcome::Done;
}

void ClearAway(const PassContext& c, const RecordWork& work) {
  c.Zip.CloseArchive();
  if (!work.TempArchive.empty()) platform::RemoveFileWithin(work.TempArchive, c.Owner.BaseDir);
}

}  // namespace

void WorkerFetchObserver::Progress(std::int64_t bytesSoFar) {
  reports_.Post(PassReport::Number(ReportKind::FileGaugeProgress, bytesSoFar));
}

bool WorkerFetchObserver::StopNow() { return stop_.IsSet(); }

PassResult CheckPass(const PassContext& c) {
  Launcher& l = c.Owner;
  PassResult result;
  // Records that could not even be queued are named first, each a failure.
  for (const PassedOverRecord& record : l.PassedOver) {
    PostText(c, ReportKind::StatusText, "ERROR: " + record.Name + ": " + record.Reason);
    ++result.FailedRecords;
  }
  const std::size_t n = l.PendingList.size();
  if (n > 0) Post(c, ReportKind::TotalGaugeMax, static_cast<std::int64_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    if (c.Stop.IsSet()) return result;
    RecordWork work;
    try {
      if (HandleRecord(c, l.PendingList[i], work) == RecordOutcome::Stopped) return result;
    } catch (const std::exception& e) {
      ClearAway(c, work);
      PostText(c, ReportKind::StatusText, "ERROR: " + work.Name + ": " + e.what());
      ++result.FailedRecords;
    }
    Post(c, ReportKind::TotalGaugeProgress, static_cast<std::int64_t>(i));
  }
  const bool startupPass = l.StartupPass != 0;
  if (startupPass) l.StartupPass = 0;
  const std::string finalText = FinalPassText(startupPass, result.FailedRecords);
  l.PendingList.clear();
  l.PassedOver.clear();
  result.Ended = true;
  PostText(c, ReportKind::PassEnded, finalText);
  return result;
}

std::string FinalPassText(bool startupPass, int failedRecords) {
  if (failedRecords > 0) {
    return "ERROR: " + std::to_string(failedRecords) + " file(s) could not be updated";
  }
  return startupPass ? std::string() : std::string(kAllUpdatedText);
}

}  // namespace duskmere
