#include "update/pass/CheckPass.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "platform/Error.h"
#include "platform/Platform.h"
#include "update/list/QueueCache.h"
#include "update/net/TransferEngine.h"
#include "update/pass/CheckPipeline.h"
#include "update/pass/CrcAhead.h"
#include "update/pass/PassChunks.h"
#include "update/pass/PassPlan.h"
#include "update/pass/PassSteps.h"

namespace duskmere {

namespace {

using namespace pass;

// The worker's observer for a fetch begun ahead of its record's turn: its
// reports wait until the records before it have posted theirs.
class HeldFetchObserver : public FetchObserver {
 public:
  explicit HeldFetchObserver(const PassContext& c) : live_(c.Reports, c.Stop), stop_(c.Stop) {}
  void Progress(std::int64_t bytesSoFar) override {
    if (held_) {
      waiting_.push_back(bytesSoFar);
    } else {
      live_.Progress(bytesSoFar);
    }
  }
  bool StopNow() override { return stop_.IsSet(); }
  // A fetch begun ahead keeps its waits to itself: its record has not had its turn.
  void Retrying(int retry, std::chrono::milliseconds wait) override {
    if (!held_) live_.Retrying(retry, wait);
  }
  // The record's turn: what waited goes out, later reports go out at once.
  void Release() {
    held_ = false;
    for (std::int64_t v : waiting_) live_.Progress(v);
    waiting_.clear();
  }

 private:
  WorkerFetchObserver live_;
  const StopFlag& stop_;
  bool held_ = true;
  std::vector<std::int64_t> waiting_;
};

// One record after another, each fetched and unpacked before the next is read:
// the reports of every record in list order, as the window has always had them.
// While a record's archive is fetched, the next record is read and, when it names
// another file that differs, its fetch is queued behind: it goes out the moment
// this one ends and runs while this archive is unpacked. The network does not
// wait for the disk, and the reports keep their order (those of the early
// fetch are held until its record's turn).
class SerialPass {
 public:
  SerialPass(const PassContext& c, PassResult& result, TransferEngine& engine, CurrentCrcs& crcs,
             const ChunkAnnouncements& chunks, RoomCheck& room)
      : c_(c), result_(result), engine_(engine), crcs_(crcs), chunks_(chunks), room_(room) {}

  // Every record of the list in order; one whose fetch failed (IsFetchFailure) is
  // not reported but goes to retryLater.
  bool Run(std::vector<std::size_t>& retryLater) {
    const std::size_t n = c_.Owner.PendingList.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (c_.Stop.IsSet()) return false;
      if (!Handle(i, &retryLater)) return false;
      Post(c_, ReportKind::TotalGaugeProgress, static_cast<std::int64_t>(i));
    }
    return true;
  }

  // The records whose fetch failed, once more, one after another: what fails now
  // is reported. The total gauge stays where the first round left it.
  bool RunAgain(const std::vector<std::size_t>& indexes) {
    again_ = true;
    for (std::size_t i : indexes) {
      if (c_.Stop.IsSet()) return false;
      if (!Handle(i, nullptr)) return false;
    }
    return true;
  }

 private:
  // False on a stop.
  bool Handle(std::size_t i, std::vector<std::size_t>* retryLater) {
    RecordWork work;
    lastFetch_ = TransferResult{};
    try {
      if (HandleRecord(i, work) == RecordOutcome::Stopped) return false;
    } catch (const std::exception& e) {
      ClearAway(c_, work);
      if (retryLater && IsFetchFailure(e, lastFetch_)) {
        retryLater->push_back(i);
        return true;
      }
      PostText(c_, ReportKind::StatusText, ErrorText(work, e));
      ++result_.FailedRecords;
    }
    return true;
  }

 public:
 private:
  // The next record, read ahead of its turn.
  struct Ahead {
    std::size_t Index = 0;
    std::string Crc;
    std::exception_ptr CrcFailure;
    std::unique_ptr<HeldFetchObserver> Observer;  // set when its fetch has begun
    std::optional<std::size_t> Id;
    std::unique_ptr<SignatureFetch> Signature;  // its signature's, when archives need one
    MirrorChoice Choice;                        // where its fetch went
  };

  RecordOutcome HandleRecord(std::size_t index, RecordWork& work) {
    const RecordPlan plan = ReadRecord(c_.Owner, c_.Owner.PendingList[index], work);
    RequireServable(plan);
    Post(c_, ReportKind::FileGaugeMax, plan.Size);
    std::optional<Ahead> ahead = TakeAhead(index);
    if (ahead && ahead->CrcFailure) std::rethrow_exception(ahead->CrcFailure);
    // A second try reads the file as it is now: the readers ahead are past it.
    const std::string crc = again_  ? CurrentCrcText(plan.LocalFile)
                            : ahead ? ahead->Crc
                                    : crcs_.Of(index, plan);
    if (crc == plan.CrcText) {
      // Only a file the list announces chunks for may have one (the list's
      // sweep took the others).
      if (chunks_.count(plan.Path) != 0) DropChunkWork(c_, plan);
      return RecordOutcome::Done;
    }
    // The first download of the pass: a pass that cannot fit ends here.
    if (room_.Refuses(index)) return RecordOutcome::Stopped;
    crcs_.Replacing(plan);
    // Nothing was fetched ahead for a file that goes the chunked way first, and
    // nothing else runs on the engine now.
    if (const ChunkAnnouncement* announced = ChunkRouteOf(chunks_, plan)) {
      PostText(c_, ReportKind::StatusText, DownloadingText(work));
      const ChunkOutcome chunked =
          UpdateByChunks(c_, work, plan, *announced, engine_, &result_.BytesSavedByChunks);
      if (chunked == ChunkOutcome::Updated) {
        ++result_.FilesUpdated;
        return RecordOutcome::Done;
      }
      if (chunked == ChunkOutcome::Stopped) return RecordOutcome::Stopped;
    }
    // A download that cannot fit is not begun: the record fails, saying how much
    // is needed and how much is free, and the pass goes on. (One fetched ahead
    // was begun only with room for it.)
    if (!(ahead && ahead->Id)) RequireRoom(c_.Owner, ArchiveBytesToWrite(c_.Owner, plan));
    if (ahead && ahead->Id) work.Choice = ahead->Choice;
    BeginFetch(c_, work, plan);
    std::unique_ptr<FetchObserver> observer;
    std::unique_ptr<SignatureFetch> signature;
    std::size_t id = 0;
    if (ahead && ahead->Id) {
      ahead->Observer->Release();
      observer = std::move(ahead->Observer);
      signature = std::move(ahead->Signature);
      id = *ahead->Id;
    } else {
      observer = std::make_unique<WorkerFetchObserver>(c_.Reports, c_.Stop);
      id = engine_.Add(ArchiveRequest(c_, work, plan, *observer));
      if (ArchivesNeedSignatures(c_.Owner))
        signature = std::make_unique<SignatureFetch>(c_, work, plan, engine_);
    }
    // The next record's fetch waits in the engine and goes out the moment this
    // one ends (on a second try the next is done already).
    if (!again_) ReadAhead(index + 1, plan);
    for (;;) {
      const TransferResult fetched = RunUntil(id);
      lastFetch_ = fetched;
      FetchEnded(c_, work);
      // The signature's fetch ends too, and its file goes, whatever the archive's did.
      std::optional<TransferResult> signatureEnded;
      if (signature) signatureEnded = RunUntil(signature->Id());
      try {
        const std::optional<FetchedSignature> signed_ =
            SettleFetches(fetched, signature.get(), signatureEnded ? &*signatureEnded : nullptr);
        if (c_.Stop.IsSet()) return RecordOutcome::Stopped;
        NoteFetch(work, fetched);
        const RecordOutcome installed =
            InstallArchive(c_, work, plan, *observer, signed_ ? &*signed_ : nullptr);
        if (installed == RecordOutcome::Done) ++result_.FilesUpdated;
        return installed;
      } catch (const std::exception& e) {
        ClearAway(c_, work);
        // No other mirror to ask: the failure goes up, to be tried again at the
        // end of the pass when it was the network's.
        if (!MoveOn(c_, work, IsMirrorFault(e))) throw;
      }
      // Once more from the mirror chosen now.
      observer = std::make_unique<WorkerFetchObserver>(c_.Reports, c_.Stop);
      id = engine_.Add(ArchiveRequest(c_, work, plan, *observer));
      signature.reset();
      if (ArchivesNeedSignatures(c_.Owner))
        signature = std::make_unique<SignatureFetch>(c_, work, plan, engine_);
    }
  }

  // Runs the engine until fetch id has ended; an earlier end of the fetch read
  // ahead is kept for its turn.
  TransferResult RunUntil(std::size_t id) {
    for (;;) {
      if (auto it = ended_.find(id); it != ended_.end()) {
        TransferResult r = std::move(it->second);
        ended_.erase(it);
        return r;
      }
      for (TransferResult& r : engine_.Run(std::chrono::minutes(1))) ended_[r.Id] = std::move(r);
    }
  }

  // Reads record index ahead and begins its fetch when its file differs and is
  // not the one the current record replaces.
  void ReadAhead(std::size_t index, const RecordPlan& current) {
    if (index >= c_.Owner.PendingList.size()) return;
    RecordWork work;
    RecordPlan plan;
    try {
      plan = ReadRecord(c_.Owner, c_.Owner.PendingList[index], work);
    } catch (const std::exception&) {
      return;  // raised again at its turn
    }
    if (!plan.Acceptable || IsProtectedTarget(plan.Path) ||
        CurrentCrcs::Key(plan) == CurrentCrcs::Key(current)) {
      return;
    }
    Ahead ahead;
    ahead.Index = index;
    try {
      ahead.Crc = crcs_.Of(index, plan);
    } catch (...) {
      ahead.CrcFailure = std::current_exception();
    }
    // A fetch that may not fit is left for its turn, which says so.
    const std::optional<std::uint64_t> free = platform::FreeDiskSpace(c_.Owner.Folder());
    const bool room = !free || *free >= ArchiveBytesToWrite(c_.Owner, plan) +
                                            ArchiveBytesToWrite(c_.Owner, current);
    if (room && !ahead.CrcFailure && ahead.Crc != plan.CrcText && !ChunkRouteOf(chunks_, plan)) {
      MakeFolderOf(c_.Owner, plan);
      work.TempArchive = c_.Owner.TempArchive(plan.Path);
      NoteContentNames(c_, work, plan);
      ChooseMirror(c_, work);
      ahead.Choice = work.Choice;
      ahead.Observer = std::make_unique<HeldFetchObserver>(c_);
      ahead.Id = engine_.Add(ArchiveRequest(c_, work, plan, *ahead.Observer));
      if (ArchivesNeedSignatures(c_.Owner))
        ahead.Signature = std::make_unique<SignatureFetch>(c_, work, plan, engine_);
    }
    ahead_ = std::move(ahead);
  }

  std::optional<Ahead> TakeAhead(std::size_t index) {
    if (!ahead_ || ahead_->Index != index) return std::nullopt;
    std::optional<Ahead> out = std::move(ahead_);
    ahead_.reset();
    return out;
  }

  const PassContext& c_;
  PassResult& result_;
  TransferEngine& engine_;
  CurrentCrcs& crcs_;
  const ChunkAnnouncements& chunks_;
  RoomCheck& room_;
  std::optional<Ahead> ahead_;
  std::map<std::size_t, TransferResult> ended_;
  bool again_ = false;        // the second try of failed records
  TransferResult lastFetch_;  // the archive fetch of the record handled
};

}  // namespace

PassResult CheckPass(const PassContext& c) {
  Launcher& l = c.Owner;
  PassResult result;
  // Records that could not even be queued are named first, each a failure.
  for (const PassedOverRecord& record : l.PassedOver) {
    PostText(c, ReportKind::StatusText, FailureText(record.Name, record.Reason));
    ++result.FailedRecords;
  }
  const std::size_t n = l.PendingList.size();
  if (n > 0) Post(c, ReportKind::TotalGaugeMax, static_cast<std::int64_t>(n));
  std::optional<pass::RoomRefusal> refused;
  {
    // One engine for the pass: its connections serve every fetch of it. The
    // run's engine brings the connection of the list fetch; what the pass leaves
    // unfinished (after a stop) ends with the pass, as with an engine of its own.
    std::optional<TransferEngine> own;
    if (!c.Engine) own.emplace(EngineOptions(l));
    TransferEngine& engine = c.Engine ? *c.Engine : *own;
    if (c.Engine) engine.SetLimits(EngineOptions(l));
    // The run's mirrors keep what failed before; a pass without them has its own.
    MirrorSet ownMirrors;
    PassContext pass = c;
    if (!pass.Mirrors) pass.Mirrors = &ownMirrors;
    pass.Mirrors->Configure(ArchiveBases(l));
    const EndAllOnExit ending(engine);
    const std::int64_t receivedBefore = engine.BytesReceived();
    result.FilesChecked = static_cast<int>(n);
    // A Full Check reads the whole client: as many readers as its disk serves
    // best. The start-up group is a few files, read one after another.
    CurrentCrcs crcs(pass, l.StartupPass == kStartupPassDue ? 1 : CrcReaderCount(l.BaseDir));
    // Archives and indexes are asked for by the content names the list gives them,
    // read once something is to be fetched.
    ContentNamesOnDemand content(l.ListPath(), PendingPaths(l));
    pass.Content = &content;
    // The files the list announces chunks for; a list without the section has none.
    const ChunkAnnouncements chunks = ListMayHoldSection(l, kChunkSection)
                                          ? ReadChunkAnnouncements(l.ListPath())
                                          : ChunkAnnouncements{};
    // A pass that cannot fit is refused before its first download, saying how
    // much it needs and how much is free: no file is left half updated for want
    // of room. Each download and unpacking still checks its own room.
    pass::RoomCheck room(pass, crcs, chunks);
    // Records whose archive did not come are tried once more at the end, after
    // the others had their turn, and only then reported.
    std::vector<std::size_t> retryLater;
    SerialPass serial(pass, result, engine, crcs, chunks, room);
    const bool ran = l.Downloads <= 1
                         ? serial.Run(retryLater)
                         : RunPipeline(pass, result, engine, crcs, chunks, room, retryLater);
    refused = room.Refusal();
    const bool ended = ran || refused;
    auto countBytes = [&] {
      result.BytesFetched = static_cast<std::uint64_t>(
          std::max<std::int64_t>(engine.BytesReceived() - receivedBefore, 0));
    };
    countBytes();
    if (!ended) return result;
    if (refused) retryLater.clear();
    std::sort(retryLater.begin(), retryLater.end());
    const bool again = retryLater.empty() || serial.RunAgain(retryLater);
    countBytes();
    if (!again) return result;
  }
  const bool startupPass = l.StartupPass == kStartupPassDue;
  l.StartupPass = kStartupPassOver;
  if (refused) result.FailedRecords += refused->Files;
  const std::string finalText =
      refused ? "ERROR: " + refused->Text : FinalPassText(startupPass, result.FailedRecords);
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
