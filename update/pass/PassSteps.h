// The steps of a check pass over one record, shared by the pass that handles one
// record after another and the pipeline that runs several downloads at once:
// reading the record, the CRC texts read ahead, the fetch's request, and the
// archive verified and unpacked over the client file. Internal to the update
// engine.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/File.h"
#include "update/list/UpdateRecord.h"
#include "update/net/TransferEngine.h"
#include "update/pass/CrcAhead.h"
#include "update/pass/PassContext.h"
#include "update/trust/SignedArchive.h"

namespace duskmere::pass {

// Where a record's archive is fetched from, where it was tried before, and what
// became of a part a fetch kept.
struct MirrorChoice : MirrorRoute {
  std::optional<std::size_t> PartFrom;  // the mirror whose fetch left the kept part
  bool PartBefore = false;              // the fetch went on from a part another mirror left
  bool FreshAgain = false;              // already fetched once more from byte 0 for that reason
  bool PlainName = false;               // the content name failed on Mirror: "<path>.zip" there
};

// What one record has put on disk so far, so that a failure can clear it away.
struct RecordWork {
  std::string Name;              // the file's name as the status line shows it
  std::string TempArchive;       // set once the fetch has begun
  std::string FetchReason;       // why the archive's fetch failed, once it ended (NoteFetch)
  std::int64_t ResumedFrom = 0;  // the bytes an earlier fetch kept that it went on from
  const ContentNames* Content = nullptr;  // the names of the record's content, if any
  MirrorChoice Choice;
};

// What the archive's fetch gave, for InstallArchive to name the cause of a failure.
void NoteFetch(RecordWork& work, const TransferResult& archive);

// A record's fields, read.
struct RecordPlan {
  bool Acceptable = false;  // false: nothing is read, fetched or written for it
  std::string Path;
  std::string LocalFile;
  std::string CrcText;
  std::int64_t Size = 0;
  UpdateRecord Record;  // as the list has it: an archive's signature must name it
};

enum class RecordOutcome { Done, Stopped };

void Post(const PassContext& c, ReportKind kind, std::int64_t value);
void PostText(const PassContext& c, ReportKind kind, std::string text);

// Splits the record and names it in work; raises for too few fields and, for an
// acceptable path, a bad size.
RecordPlan ReadRecord(const Launcher& l, const std::string& text, RecordWork& work);

// Raises for a record that may not be served: an unusable path, or a file the
// launcher's own state lives in (the configuration holds UpdatesUrl and PublicKey,
// so a record replacing it would take the installation over, whatever its archive).
void RequireServable(const RecordPlan& plan);

// The record file's folders inside the client folder, through real folders only;
// whether that succeeded is not looked at (a folder that cannot be made shows as
// the fetch's failure).
void MakeFolderOf(const Launcher& l, const RecordPlan& plan);

// The options of the fetch of the record's archive: its bounds (ArchiveDownload)
// and the client folder as the folder its files must lie in.
DownloadOptions ArchiveOptions(const PassContext& c, const RecordPlan& plan);

// Chooses the mirror of the record's next fetch (MirrorSet::Pick) and counts the
// fetch as running there. False when every mirror has had it.
bool ChooseMirror(const PassContext& c, RecordWork& work);

// The record's archive fetch has ended: it no longer counts on its mirror.
void FetchEnded(const PassContext& c, RecordWork& work);

// The address of the record's archive on the mirror chosen for it (UpdatesUrl
// before one is): by its content name until that failed there.
std::string ArchiveUrlOf(const PassContext& c, const RecordWork& work, const RecordPlan& plan);

// The names the pass's content section gives the record's content (ContentNamesOf),
// noted in work: its archive is asked for by that name first on each mirror.
void NoteContentNames(const PassContext& c, RecordWork& work, const RecordPlan& plan);

// After a failure of the record's fetch or of what it brought, its files cleared
// away (ClearAway): true when it is to be fetched again, from work's new choice.
// A mirror fault after a fetch by content name asks the same mirror for
// "<path>.zip" next; any other mirror fault sets the mirror aside and moves on to the next one;
// content that failed after the fetch continued a part another mirror of this run left is fetched
// once more from the same mirror from byte 0 first. False for a local failure and when no mirror is
// left.
bool MoveOn(const PassContext& c, RecordWork& work, bool mirrorFault);

// Before its fetch: the file's folder (whether that succeeded is not looked at),
// the status line "Downloading <name> ...", the temporary archive's name, its
// content names (NoteContentNames) and its mirror when none is chosen yet
// (ChooseMirror).
void BeginFetch(const PassContext& c, RecordWork& work, const RecordPlan& plan);

// The text of a refusal for want of room: "Not enough disk space: <need> bytes
// needed, <free> bytes free".
std::string NoRoomText(std::uint64_t need, std::uint64_t free);

// Raises Error NoRoomText when the file system of the client folder has fewer than
// need bytes free; nothing when the system cannot tell.
void RequireRoom(const Launcher& l, std::uint64_t need);

// The bytes the fetch of plan's archive still writes: the record's size less what
// an earlier, cut-off fetch kept of it.
std::uint64_t ArchiveBytesToWrite(const Launcher& l, const RecordPlan& plan);

// The resumable fetch of the record's archive into its temporary archive.
TransferRequest ArchiveRequest(const PassContext& c, const RecordWork& work, const RecordPlan& plan,
                               FetchObserver& observer);

// A fetch's observer that shows nothing and answers the pass's stop only.
class StopOnlyObserver : public FetchObserver {
 public:
  explicit StopOnlyObserver(const StopFlag& stop) : stop_(stop) {}
  void Progress(std::int64_t) override {}
  bool StopNow() override { return stop_.IsSet(); }

 private:
  const StopFlag& stop_;
};

// The fetch of the archive's signature, when archives need one
// (ArchivesNeedSignatures): added right after the archive's own, it comes on the
// same connection. Only the pass's stop ends it early.
class SignatureFetch {
 public:
  SignatureFetch(const PassContext& c, const RecordWork& work, const RecordPlan& plan,
                 TransferEngine& engine);
  std::size_t Id() const { return id_; }
  // What it brought once its fetch ended, its file deleted; raises the Error of a
  // signature file that could not be written.
  FetchedSignature Take(const TransferResult& ended) const;

 private:
  StopOnlyObserver observer_;
  std::string archive_;
  DownloadOptions options_;
  std::size_t id_ = 0;
};

// Both fetches of a record have ended (signature null: it has none): the
// signature's file is read and deleted, then the archive fetch's local failure is
// raised, else the signature fetch's. What the signature fetch brought, if any.
std::optional<FetchedSignature> SettleFetches(const TransferResult& archive,
                                              const SignatureFetch* signature,
                                              const TransferResult* signatureEnded);

// After the fetch: the archive (or one an earlier fetch left) verified and its
// first entry put in place of the file. Raises kDownloadFailedMessage without an
// archive (followed by the fetch's reason when NoteFetch gave one), the reader's
// errors of an archive whose fetch went on from a kept part with that said, the signature's reason,
// kCrcMismatchMessage and the reader's errors. With a PublicKey the signature is the one given
// (fetched beside the archive), else it is fetched now. Uses the pass's archive reader.
RecordOutcome InstallArchive(const PassContext& c, RecordWork& work, const RecordPlan& plan,
                             FetchObserver& observer, const FetchedSignature* signature = nullptr);

// InstallArchive's steps but the last: the archive verified and its first entry
// unpacked into unpacked (created here), checked and left uncommitted, for
// CommitUnpacked to put in place with others. Raises as InstallArchive does.
RecordOutcome UnpackArchive(const PassContext& c, RecordWork& work, const RecordPlan& plan,
                            FetchObserver& observer, const FetchedSignature* signature,
                            platform::AtomicFile& unpacked);

// A record whose file UnpackArchive made.
struct UnpackedRecord {
  const RecordPlan* Plan = nullptr;
  platform::AtomicFile* File = nullptr;
};

// Puts the unpacked files in place of their records' files, their flushes in one
// go (platform::AtomicFile::TryCommitTogether): none is visible before its
// content is on the disk, and a file that fails leaves its record's file as it
// was. Each record's work file (DropChunkWork) goes once its file is in place.
// The failure of each record ("Cannot replace file ..."), or null, in order.
std::vector<std::exception_ptr> CommitUnpacked(const PassContext& c,
                                               const std::vector<UnpackedRecord>& records);

// The record's file holds the record's content: the work file a chunked attempt
// left beside it, if any, is of no more use and goes.
void DropChunkWork(const PassContext& c, const RecordPlan& plan);

// After a failure: the archive reader closed, the record's temporary files removed.
void ClearAway(const PassContext& c, const RecordWork& work);

// "Downloading <name> ...".
std::string DownloadingText(const RecordWork& work);
// "Downloading <count> files ...": the status line while several fetches run.
std::string DownloadingCountText(std::size_t count);

// True for a failure of the network that a later try may not meet: no archive
// came (kDownloadFailedMessage) after a transient failure of its fetch (refused,
// reset, timed out, 429, 5xx). A fetch that passed a bound is not one: its next
// try would cost as much again.
bool IsFetchFailure(const std::exception& e, const TransferResult& fetched);

// "ERROR: <name>: <message>".
std::string ErrorText(const RecordWork& work, const std::exception& e);

// The CRC texts of the pass's files, read ahead; a file that an earlier record
// of this pass has replaced is read again when its turn comes. One thread uses it.
class CurrentCrcs {
 public:
  CurrentCrcs(const PassContext& c, unsigned readers);

  // The CRC text of record index's file now; raises what FileCrc raises.
  std::string Of(std::size_t index, const RecordPlan& plan);

  // From now on every text read (or failure) is kept, so that the records can be
  // gone through once more from the first: what Of gives for an index it gave
  // before is what it gave then (unless the file was replaced since).
  void KeepAll() { keeping_ = true; }

  // The record's file is being replaced: later records read it afresh.
  void Replacing(const RecordPlan& plan) { replaced_.insert(Key(plan)); }

  // The native path of the record's file, the same for every spelling of it.
  static std::string Key(const RecordPlan& plan);

 private:
  CrcAhead ahead_;
  std::set<std::string> replaced_;
  bool keeping_ = false;
  std::vector<std::optional<std::string>> kept_;      // by index, once KeepAll was called
  std::map<std::size_t, std::exception_ptr> failed_;  // what reading a kept one raised
};

}  // namespace duskmere::pass
