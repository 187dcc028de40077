#include "update/pass/CheckPipeline.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/Error.h"
#include "platform/File.h"
#include "platform/Thread.h"

namespace duskmere::pass {

namespace {

// A fetch of the pipeline: its bytes so far count into the file gauge's batch.
class BatchObserver : public FetchObserver {
 public:
  BatchObserver(ReportQueue& reports, const StopFlag& stop) : reports_(reports), stop_(stop) {}
  void Progress(std::int64_t bytesSoFar) override {
    if (bytesSoFar > 0) Bytes = bytesSoFar;
  }
  bool StopNow() override { return stop_.IsSet(); }
  void Retrying(int, std::chrono::milliseconds wait) override {
    reports_.Post(PassReport::Message(ReportKind::StatusText, RetryingText(wait)));
  }
  std::int64_t Bytes = 0;  // written by the pass's thread only

 private:
  ReportQueue& reports_;
  const StopFlag& stop_;
};

// A record whose fetch has begun.
struct Flight {
  std::size_t Index = 0;
  RecordWork Work;
  RecordPlan Plan;
  std::unique_ptr<BatchObserver> Observer;
  TransferResult Fetched;  // set when the fetch has ended
  bool ArchiveEnded = false;
  std::unique_ptr<SignatureFetch> Signature;  // its signature's, when archives need one
  std::optional<TransferResult> SignatureEnded;

  // Ready for the installer once every fetch of it has ended.
  bool Ended() const { return ArchiveEnded && (!Signature || SignatureEnded); }
};

// What became of an unpacking.
struct Installed {
  std::size_t Index = 0;
  std::string Key;           // the record's file, free for the next fetch of it
  std::string Error;         // "ERROR: ..." when the record failed
  bool FetchFailed = false;  // the failure was the network's (IsFetchFailure)
  bool Stopped = false;
  bool MirrorFault = false;  // the failure was the mirror's (IsMirrorFault)
  RecordWork Work;           // to fetch it again from another mirror
  RecordPlan Plan;
};

// The most archives an installer takes at once, and the bytes they may come to
// (one larger archive is still taken alone): the new files of a batch are
// flushed together, and until then each takes room beside its old file.
constexpr std::size_t kBatchArchives = 32;
constexpr std::int64_t kBatchBytes = 4 << 20;

// The threads that verify and unpack finished archives, in the order their
// fetches ended. The first uses the pass's archive reader, the others readers of
// their own; nothing else uses them while the pipeline runs. A pass of many
// small files is bound by the disk's flushes: several threads run so that one
// file's flush does not hold up the next, and each takes the archives waiting
// when it is free as one batch, unpacks them all, then flushes the new files
// together before any replaces its old one (CommitUnpacked).
class Installer {
 public:
  Installer(const PassContext& c, TransferEngine& engine, unsigned threads) : engine_(engine) {
    contexts_.push_back(std::make_unique<PassContext>(c));
    for (unsigned i = 1; i < threads; ++i) {
      readers_.push_back(std::make_unique<TZipReader>());
      contexts_.push_back(std::make_unique<PassContext>(PassContext{
          c.Owner, c.Reports, c.Stop, *readers_.back(), c.Download, c.Engine, c.Mirrors}));
    }
    for (const auto& context : contexts_)
      threads_.push_back(platform::StartThread("installer-" + std::to_string(threads_.size()),
                                               [this, &context = *context] { Work(context); }));
  }

  // Finishes the unpackings under way; those still queued are left undone.
  ~Installer() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    queued_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  void Push(Flight flight) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(flight));
      ++pending_;
    }
    // One free thread takes it (and whatever else waits by then).
    queued_.notify_one();
  }

  // Unpackings queued, under way, or done and not yet taken: zero only when every
  // archive pushed has come back through Take.
  std::size_t Pending() {
    std::lock_guard lock(mutex_);
    return pending_;
  }

  // The unpackings done since the last call; waits up to wait for one when none is.
  std::vector<Installed> Take(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    finished_.wait_for(lock, wait, [this] { return !done_.empty(); });
    std::vector<Installed> out(std::make_move_iterator(done_.begin()),
                               std::make_move_iterator(done_.end()));
    done_.clear();
    pending_ -= out.size();
    return out;
  }

 private:
  void Work(const PassContext& c) {
    std::unique_lock lock(mutex_);
    for (;;) {
      queued_.wait(lock, [this] { return closing_ || !queue_.empty(); });
      if (closing_) return;
      std::vector<Flight> batch;
      std::int64_t bytes = 0;
      while (!queue_.empty() && batch.size() < kBatchArchives &&
             (batch.empty() || bytes + queue_.front().Plan.Size <= kBatchBytes)) {
        bytes += queue_.front().Plan.Size;
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      lock.unlock();
      std::vector<Installed> results = Install(c, batch);
      lock.lock();
      for (Installed& r : results) done_.push_back(std::move(r));
      finished_.notify_all();
      // The pass's thread may be waiting on the network.
      engine_.Wakeup();
    }
  }

  // Unpacks each archive of batch, then puts the new files in place together.
  static std::vector<Installed> Install(const PassContext& c, std::vector<Flight>& batch) {
    std::vector<Installed> results;
    std::vector<std::unique_ptr<platform::AtomicFile>> files(batch.size());
    std::vector<UnpackedRecord> unpacked;
    std::vector<std::size_t> unpackedOf;  // the place in batch of each of unpacked
    for (std::size_t k = 0; k < batch.size(); ++k) {
      Flight& f = batch[k];
      results.push_back(
          Installed{f.Index, CurrentCrcs::Key(f.Plan), {}, false, false, false, {}, {}});
      try {
        const std::optional<FetchedSignature> signature = SettleFetches(
            f.Fetched, f.Signature.get(), f.SignatureEnded ? &*f.SignatureEnded : nullptr);
        NoteFetch(f.Work, f.Fetched);
        files[k] = std::make_unique<platform::AtomicFile>();
        results[k].Stopped =
            UnpackArchive(c, f.Work, f.Plan, *f.Observer, signature ? &*signature : nullptr,
                          *files[k]) == RecordOutcome::Stopped;
        if (!results[k].Stopped) {
          unpacked.push_back(UnpackedRecord{&f.Plan, files[k].get()});
          unpackedOf.push_back(k);
        }
      } catch (const std::exception& e) {
        files[k].reset();  // its temporary file goes now, not after the batch
        Failed(c, f, e, results[k]);
      }
    }
    const std::vector<std::exception_ptr> failures = CommitUnpacked(c, unpacked);
    for (std::size_t u = 0; u < unpacked.size(); ++u) {
      if (!failures[u]) continue;
      try {
        std::rethrow_exception(failures[u]);
      } catch (const std::exception& e) {
        Failed(c, batch[unpackedOf[u]], e, results[unpackedOf[u]]);
      }
    }
    return results;
  }

  // The record of f failed with e: its files cleared away, the failure noted in r.
  static void Failed(const PassContext& c, Flight& f, const std::exception& e, Installed& r) {
    ClearAway(c, f.Work);
    r.Error = ErrorText(f.Work, e);
    r.FetchFailed = f.ArchiveEnded && IsFetchFailure(e, f.Fetched);
    r.MirrorFault = IsMirrorFault(e);
    r.Work = std::move(f.Work);
    r.Plan = std::move(f.Plan);
  }

  TransferEngine& engine_;
  std::vector<std::unique_ptr<TZipReader>> readers_;
  std::vector<std::unique_ptr<PassContext>> contexts_;  // one a thread
  std::mutex mutex_;
  std::condition_variable queued_;    // an archive waits, or the threads close
  std::condition_variable finished_;  // an unpacking is done
  std::deque<Flight> queue_;
  std::vector<Installed> done_;
  std::size_t pending_ = 0;
  bool closing_ = false;
  std::vector<std::thread> threads_;  // last: they start once everything above is made
};

// Unpacking threads for Downloads at once: as many, up to four.
unsigned InstallerThreads(int downloads) {
  return static_cast<unsigned>(std::clamp(downloads, 1, 4));
}

class Pipeline {
 public:
  Pipeline(const PassContext& c, PassResult& result, TransferEngine& engine, CurrentCrcs& crcs,
           const ChunkAnnouncements& chunks, RoomCheck& room, std::vector<std::size_t>& retryLater)
      : c_(c),
        result_(result),
        engine_(engine),
        crcs_(crcs),
        chunks_(chunks),
        room_(room),
        retryLater_(retryLater),
        n_(c.Owner.PendingList.size()),
        errors_(n_),
        done_(n_, false),
        installer_(c, engine, InstallerThreads(c.Owner.Downloads)) {}

  bool Run() {
    const std::size_t parallel = static_cast<std::size_t>(std::max(1, c_.Owner.Downloads));
    while (posted_ < n_) {
      if (c_.Stop.IsSet()) return false;
      // As many fetches again as run wait in the engine, so a connection that is
      // done with one archive asks for the next at once; none start while many
      // finished archives wait for the disk.
      // Records that failed on one mirror go again first, to the next one.
      // Over HTTP/2 many more run on the same connections (TransferEngine::Capacity).
      const std::size_t capacity = std::max(parallel, engine_.Capacity());
      while (!again_.empty() && flying_.size() < 2 * capacity) {
        Installed retry = std::move(again_.front());
        again_.pop_front();
        StartFetch(retry.Index, std::move(retry.Work), retry.Plan);
      }
      while (next_ < n_ && flying_.size() < 2 * capacity && installer_.Pending() < capacity &&
             Start()) {
        ++next_;
        nextCrc_.reset();
      }
      if (stopped_) {
        // A refused pass still tells what became of the records before it.
        if (room_.Refusal()) PostDone();
        return false;
      }
      PostDone();
      if (flying_.empty() && installer_.Pending() == 0) {
        if (again_.empty()) EndBatch();
        continue;
      }
      if (!flying_.empty()) {
        for (TransferResult& r : engine_.Run(std::chrono::milliseconds(50))) {
          if (!Fetched(std::move(r))) return false;
        }
        PostBatchProgress();
      }
      for (Installed& i : installer_.Take(flying_.empty() ? std::chrono::milliseconds(50)
                                                          : std::chrono::milliseconds(0))) {
        if (i.Stopped) return false;
        flyingFiles_.erase(i.Key);
        if (!i.Error.empty() && MoveOn(c_, i.Work, i.MirrorFault)) {
          flyingFiles_.insert(i.Key);
          again_.push_back(std::move(i));
          continue;
        }
        if (i.FetchFailed) {
          // No other mirror to ask: tried again at the end of the pass.
          retryLater_.push_back(i.Index);
        } else if (!i.Error.empty()) {
          Fail(i.Index, i.Error);
        } else {
          ++result_.FilesUpdated;
        }
        done_[i.Index] = true;
      }
    }
    EndBatch();
    return true;
  }

 private:
  // Reads record next_ and starts its fetch when its file differs. False when it
  // must wait: an earlier fetch of the same file is not yet unpacked.
  bool Start() {
    RecordWork work;
    try {
      const RecordPlan plan = ReadRecord(c_.Owner, c_.Owner.PendingList[next_], work);
      RequireServable(plan);
      const std::string key = CurrentCrcs::Key(plan);
      if (flyingFiles_.count(key)) return false;
      // Read once, however often the record has to wait.
      if (!nextCrc_) nextCrc_ = crcs_.Of(next_, plan);
      if (*nextCrc_ == plan.CrcText) {
        if (chunks_.count(plan.Path) != 0) DropChunkWork(c_, plan);
        return Done(next_);
      }
      // The first download of the pass: a pass that cannot fit ends here.
      if (room_.Refuses(next_)) {
        stopped_ = true;
        return false;
      }
      if (const ChunkAnnouncement* announced = ChunkRouteOf(chunks_, plan)) {
        if (!flying_.empty() || installer_.Pending() != 0) return false;
        switch (UpdateAlone(work, plan, *announced)) {
          case ChunkOutcome::Updated:
            ++result_.FilesUpdated;
            return Done(next_);
          case ChunkOutcome::Stopped:
            stopped_ = true;
            return false;
          case ChunkOutcome::NotUsed:
            break;  // the archive, as for any other record
        }
      }
      // A download that cannot fit is not begun: the record fails, saying how
      // much is needed and how much is free.
      RequireRoom(c_.Owner, ArchiveBytesToWrite(c_.Owner, plan));
      BeginFetch(c_, work, plan);
      crcs_.Replacing(plan);
      flyingFiles_.insert(key);
      StartFetch(next_, std::move(work), plan);
    } catch (const std::exception& e) {
      // Nothing of the record is on disk yet, and the archive reader is the
      // installer's: only the failure is noted.
      Fail(next_, ErrorText(work, e));
      done_[next_] = true;
    }
    return true;
  }

  // Adds the fetches of record index's archive (and its signature) to the engine,
  // from the mirror work names.
  void StartFetch(std::size_t index, RecordWork work, const RecordPlan& plan) {
    batchTotal_ += plan.Size;
    Post(c_, ReportKind::FileGaugeMax, batchTotal_);
    Flight f;
    f.Index = index;
    f.Work = std::move(work);
    f.Plan = plan;
    f.Observer = std::make_unique<BatchObserver>(c_.Reports, c_.Stop);
    const std::size_t id = engine_.Add(ArchiveRequest(c_, f.Work, f.Plan, *f.Observer));
    if (ArchivesNeedSignatures(c_.Owner)) {
      f.Signature = std::make_unique<SignatureFetch>(c_, f.Work, f.Plan, engine_);
      archiveOf_[f.Signature->Id()] = id;
    }
    shownStatus_ = DownloadingText(f.Work);  // BeginFetch's
    flying_.emplace(id, std::move(f));
    ShowUnderWay();
  }

  // The chunked way of record next_, with the engine to itself: the records
  // before it are all done, so their reports go out first, and the file gauge's
  // batch ends.
  ChunkOutcome UpdateAlone(RecordWork& work, const RecordPlan& plan,
                           const ChunkAnnouncement& announced) {
    PostDone();
    EndBatch();
    crcs_.Replacing(plan);
    PostText(c_, ReportKind::StatusText, DownloadingText(work));
    return UpdateByChunks(c_, work, plan, announced, engine_, &result_.BytesSavedByChunks);
  }

  // A fetch ended: its archive goes to the installer. False on a stop.
  bool Fetched(TransferResult r) {
    if (r.Outcome == TransferOutcome::Stopped || c_.Stop.IsSet()) return false;
    std::size_t id = r.Id;
    const auto signatureOf = archiveOf_.find(r.Id);
    const bool isSignature = signatureOf != archiveOf_.end();
    if (isSignature) {
      id = signatureOf->second;
      archiveOf_.erase(signatureOf);
    }
    auto it = flying_.find(id);
    Flight& f = it->second;
    if (isSignature) {
      f.SignatureEnded = std::move(r);
    } else {
      f.Fetched = std::move(r);
      f.ArchiveEnded = true;
      FetchEnded(c_, f.Work);
    }
    if (!f.Ended()) return true;
    finishedBytes_ += f.Observer->Bytes;
    installer_.Push(std::move(f));
    flying_.erase(it);
    ShowUnderWay();
    return true;
  }

  bool Done(std::size_t index) {
    done_[index] = true;
    return true;
  }

  void Fail(std::size_t index, std::string text) {
    errors_[index] = std::move(text);
    ++result_.FailedRecords;
  }

  // The records done from the first not yet reported on, in list order.
  void PostDone() {
    while (posted_ < next_ && done_[posted_]) {
      if (!errors_[posted_].empty()) {
        PostText(c_, ReportKind::StatusText, errors_[posted_]);
        shownStatus_ = errors_[posted_];
      }
      Post(c_, ReportKind::TotalGaugeProgress, static_cast<std::int64_t>(posted_));
      ++posted_;
    }
  }

  // The status line names what the file gauge follows: the one file under way,
  // or how many are when there are several (the gauge then shows their bytes
  // together). Posted only when the text changes.
  void ShowUnderWay() {
    if (flying_.empty()) return;
    const std::string text = flying_.size() == 1 ? DownloadingText(flying_.begin()->second.Work)
                                                 : DownloadingCountText(flying_.size());
    if (text == shownStatus_) return;
    shownStatus_ = text;
    PostText(c_, ReportKind::StatusText, text);
  }

  void PostBatchProgress() {
    std::int64_t bytes = finishedBytes_;
    for (const auto& [id, f] : flying_) bytes += f.Observer->Bytes;
    if (bytes == shownBytes_) return;
    shownBytes_ = bytes;
    Post(c_, ReportKind::FileGaugeProgress, bytes);
  }

  void EndBatch() {
    if (batchTotal_ == 0 && shownBytes_ == 0) return;
    PostBatchProgress();
    Post(c_, ReportKind::FileGaugeProgress, 0);
    batchTotal_ = finishedBytes_ = shownBytes_ = 0;
  }

  const PassContext& c_;
  PassResult& result_;
  TransferEngine& engine_;
  CurrentCrcs& crcs_;
  const ChunkAnnouncements& chunks_;
  RoomCheck& room_;
  std::vector<std::size_t>& retryLater_;
  const std::size_t n_;
  std::vector<std::string> errors_;
  std::vector<bool> done_;
  std::size_t next_ = 0;                  // the next record to read
  std::optional<std::string> nextCrc_;    // its file's CRC text, once read
  bool stopped_ = false;                  // a stop ended a chunked update, or the pass was refused
  std::size_t posted_ = 0;                // records whose reports are out
  std::map<std::size_t, Flight> flying_;  // by the archive fetch's id
  std::string shownStatus_;               // the status text last posted
  std::map<std::size_t, std::size_t> archiveOf_;  // a signature fetch's id: its archive's
  std::set<std::string> flyingFiles_;             // files fetched or unpacked now
  std::deque<Installed> again_;                   // to be fetched from another mirror
  std::int64_t batchTotal_ = 0;
  std::int64_t finishedBytes_ = 0;
  std::int64_t shownBytes_ = 0;
  Installer installer_;  // last: its thread ends before anything above goes
};

}  // namespace

bool RunPipeline(const PassContext& c, PassResult& result, TransferEngine& engine,
                 CurrentCrcs& crcs, const ChunkAnnouncements& chunks, RoomCheck& room,
                 std::vector<std::size_t>& retryLater) {
  return Pipeline(c, result, engine, crcs, chunks, room, retryLater).Run();
}

}  // namespace duskmere::pass
