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
  std::string Unpacked;    // set once the unpacking has begun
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
void ReplaceFromArchive(const PassContext& c, RecordWork& work, const std::string& path,
                        const std::string& crcText) {
  const std::string localFile = c.Owner.ClientFile(path);
  work.Unpacked = c.Owner.UnpackName(path);
  c.Zip.OpenArchive(work.TempArchive);
  // The CRC comes from the unpacking itself: the new content is not read again.
  const ExtractedEntry unpacked = c.Zip.ExtractEntry(0, work.Unpacked);
  c.Zip.CloseArchive();
  platform::RemoveFile(work.TempArchive);
  if (unpacked.Directory || CrcText(unpacked.Crc) != crcText) throw Error(kCrcMismatchMessage);
  platform::CopyFileMode(localFile, work.Unpacked);
  platform::MoveFileOver(work.Unpacked, localFile);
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

  const std::string folder = localFile.substr(0, localFile.rfind('\\') + 1);
  if (!platform::DirectoryExists(folder)) platform::CreateDirectories(folder);
  PostText(c, ReportKind::StatusText, "Downloading " + work.Name + " ...");
  work.TempArchive = l.TempArchive(path);
  const std::string url = l.ArchiveUrl(path);
  WorkerFetchObserver observer(c.Reports, c.Stop);
  DownloadFile(url, work.TempArchive, observer, ArchiveDownload(c.Download, size));
  if (c.Stop.IsSet()) return RecordOutcome::Stopped;
  // An archive left by an earlier fetch that was cut short is unpacked when this
  // fetch got nothing; its content is verified like any other.
  if (!platform::FileExists(work.TempArchive)) throw Error(kDownloadFailedMessage);
  // With a PublicKey the archive is opened only once its signature is verified.
  const SignatureCheck signature =
      CheckArchiveSignature(l, url, work.TempArchive, observer, c.Download);
  if (signature.Outcome == SignatureOutcome::Stopped) return RecordOutcome::Stopped;
  if (signature.Outcome == SignatureOutcome::Rejected) throw Error(signature.Reason);
  ReplaceFromArchive(c, work, path, record.CrcText);
  return RecordOutcome::Done;
}

void ClearAway(const PassContext& c, const RecordWork& work) {
  c.Zip.CloseArchive();
  if (!work.TempArchive.empty()) platform::RemoveFile(work.TempArchive);
  if (!work.Unpacked.empty()) platform::RemoveFileOrEmptyFolder(work.Unpacked);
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
