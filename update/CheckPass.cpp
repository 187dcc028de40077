#include "update/CheckPass.h"

#include <cstdint>
#include <exception>

#include "platform/Error.h"
#include "platform/File.h"
#include "platform/Platform.h"
#include "update/Crc.h"
#include "update/SignedArchive.h"
#include "update/UpdateList.h"

namespace duskmere {

namespace {

// Field indexes of a client file record, counted from its last field.
constexpr std::size_t kSizeField = 1;
constexpr std::size_t kCrcField = 2;
constexpr std::size_t kPathField = 3;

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
void ReplaceFromArchive(const PassContext& c, RecordWork& work, const std::string& localFile,
                        const std::string& crcText) {
  work.Unpacked = UnpackNameOf(localFile);
  c.Zip.OpenArchive(work.TempArchive);
  c.Zip.ExtractEntry(0, work.Unpacked);
  c.Zip.CloseArchive();
  platform::RemoveFile(work.TempArchive);
  if (!platform::FileExists(work.Unpacked) || CrcText(FileCrc(work.Unpacked)) != crcText) {
    throw Error(kCrcMismatchMessage);
  }
  platform::CopyFileMode(localFile, work.Unpacked);
  platform::MoveFileOver(work.Unpacked, localFile);
}

RecordOutcome HandleRecord(const PassContext& c, const std::string& record, RecordWork& work) {
  const std::vector<std::string> fields = SplitRecord(record, "|");
  // A record that lost fields is named by its first one, which usually is its path.
  work.Name = fields.empty() ? record : std::string(NameAfterLastBackslash(fields.back()));
  RequireFields(fields, kPathField + 1);
  const std::string& path = fields[kPathField];
  work.Name = NameAfterLastBackslash(path);
  if (!IsAcceptablePath(path)) return RecordOutcome::Done;
  Post(c, ReportKind::FileGaugeMax, ParseRecordSize(fields[kSizeField]));

  const Launcher& l = c.Owner;
  const std::string localFile = LocalFileOf(l, path);
  const std::string& crcText = fields[kCrcField];
  if (CurrentCrcText(localFile) == crcText) return RecordOutcome::Done;

  const std::string folder = localFile.substr(0, localFile.rfind('\\') + 1);
  if (!platform::DirectoryExists(folder)) platform::CreateDirectories(folder);
  PostText(c, ReportKind::StatusText, "Downloading " + work.Name + " ...");
  work.TempArchive = TempArchiveOf(l, path);
  WorkerFetchObserver observer(c.Reports, c.Stop);
  DownloadFile(ArchiveUrlOf(l, path), work.TempArchive, observer, c.Download);
  if (c.Stop.IsSet()) return RecordOutcome::Stopped;
  // An archive left by an earlier fetch that was cut short is unpacked when this
  // fetch got nothing; its content is verified like any other.
  if (!platform::FileExists(work.TempArchive)) throw Error(kDownloadFailedMessage);
  // With a PublicKey the archive is opened only once its signature is verified.
  const SignatureCheck signature =
      CheckArchiveSignature(l, ArchiveUrlOf(l, path), work.TempArchive, observer, c.Download);
  if (signature.Outcome == SignatureOutcome::Stopped) return RecordOutcome::Stopped;
  if (signature.Outcome == SignatureOutcome::Rejected) throw Error(signature.Reason);
  ReplaceFromArchive(c, work, localFile, crcText);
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

void RequireFields(const std::vector<std::string>& fields, std::size_t count) {
  if (fields.size() < count) throw Error("The update list record has too few fields");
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

std::string UnpackNameOf(std::string_view localFile) { return std::string(localFile) + ".unew"; }

}  // namespace duskmere
