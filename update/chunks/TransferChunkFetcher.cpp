#include "update/chunks/TransferChunkFetcher.h"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "platform/Error.h"
#include "platform/File.h"
#include "platform/Platform.h"
#include "update/chunks/ChunkCodec.h"
#include "update/chunks/ChunkIndex.h"

namespace duskmere {

namespace {

// The objects of one Fetch on the engine: each one's progress added into one
// running total, and a stop that also ends them all once the fetch gives up.
class Flights {
 public:
  Flights(TransferEngine& engine, MirrorSet& mirrors, ChunkFetchObserver& outer,
          std::uint64_t before)
      : engine_(engine), mirrors_(&mirrors), outer_(outer), total_(before) {}

  // Ends what is still queued, as a stop would, and removes its scratch files.
  ~Flights() {
    abandoned_ = true;
    while (!running_.empty()) {
      for (const TransferResult& r : engine_.Run(std::chrono::milliseconds(50))) Forget(r.Id);
    }
  }
  Flights(const Flights&) = delete;
  Flights& operator=(const Flights&) = delete;

  struct Flight;

  // One object's fetch: what it brought so far counts into the total.
  class Observer : public FetchObserver {
   public:
    explicit Observer(Flights& owner) : owner_(owner) {}
    void Progress(std::int64_t bytesSoFar) override {
      if (bytesSoFar <= Bytes) return;  // the closing 0, or nothing new
      owner_.total_ += static_cast<std::uint64_t>(bytesSoFar - Bytes);
      Bytes = bytesSoFar;
      owner_.outer_.Progress(static_cast<std::int64_t>(owner_.total_));
    }
    bool StopNow() override { return owner_.abandoned_ || owner_.outer_.StopNow(); }
    std::int64_t Bytes = 0;

   private:
    Flights& owner_;
  };

  struct Flight {
    std::size_t Which = 0;
    std::size_t Slot = 0;
    std::string Scratch;
    std::unique_ptr<Observer> Watch;
    MirrorRoute Route;
  };

  std::size_t Running() const { return running_.size(); }

  // A scratch slot not in use: the lowest number free.
  std::size_t FreeSlot() const {
    std::size_t slot = 0;
    while (std::any_of(running_.begin(), running_.end(),
                       [&](const auto& f) { return f.second.Slot == slot; })) {
      ++slot;
    }
    return slot;
  }

  void Add(TransferRequest request, std::size_t which, std::size_t slot, MirrorRoute route) {
    Flight f{which, slot, request.Path, std::make_unique<Observer>(*this), std::move(route)};
    request.Observer = f.Watch.get();
    within_ = request.Options.Within;
    const std::size_t id = engine_.Add(std::move(request));
    running_.emplace(id, std::move(f));
  }

  // The flight of an ended fetch, no longer counted as running.
  Flight Take(std::size_t id) {
    const auto it = running_.find(id);
    if (it == running_.end()) throw Error(kChunkMissingMessage);  // not ours
    Flight f = std::move(it->second);
    running_.erase(it);
    return f;
  }

  // What an ended fetch brought no longer counts: it is fetched again elsewhere.
  void Refund(const Flight& f) { total_ -= static_cast<std::uint64_t>(f.Watch->Bytes); }

 private:
  void Forget(std::size_t id) {
    const auto it = running_.find(id);
    if (it == running_.end()) return;
    platform::RemoveFileWithin(it->second.Scratch, within_);
    if (mirrors_) it->second.Route.Ended(*mirrors_);
    running_.erase(it);
  }

  TransferEngine& engine_;
  MirrorSet* mirrors_;
  ChunkFetchObserver& outer_;
  std::map<std::size_t, Flight> running_;  // by the engine's id
  std::uint64_t total_;
  bool abandoned_ = false;
  std::string within_;
};

}  // namespace

TransferChunkFetcher::TransferChunkFetcher(TransferEngine& engine, MirrorSet& mirrors,
                                           std::string scratchStem, std::size_t inFlight,
                                           ChunkFetchObserver& observer,
                                           const DownloadOptions& options)
    : engine_(engine),
      mirrors_(mirrors),
      scratchStem_(std::move(scratchStem)),
      inFlight_(std::max<std::size_t>(1, inFlight)),
      observer_(observer),
      options_(options) {}

namespace {

// Whether an ended fetch that is not complete failed by its server's fault: every
// failure of the network or of what the server sent, not one of this machine.
bool FailedByMirror(const TransferResult& r) {
  if (!r.Failure) return true;
  try {
    std::rethrow_exception(r.Failure);
  } catch (const std::exception& e) {
    return IsMirrorFault(e);
  }
}

}  // namespace

bool TransferChunkFetcher::Drive(
    std::size_t count, std::size_t firstMoving, ChunkFetchObserver& observer,
    const std::function<TransferRequest(std::size_t, const std::string&)>& make,
    const Deliver& deliver, const std::function<void(std::size_t, const TransferResult&)>& failed) {
  Flights flights(engine_, mirrors_, observer, &observer == &observer_ ? quietBytes_ : 0);
  // Fetches that go to another mirror, before the ones not begun yet.
  std::deque<std::pair<std::size_t, MirrorRoute>> again;
  std::size_t next = 0;
  while (next < count || !again.empty() || flights.Running() > 0) {
    while ((next < count || !again.empty()) && flights.Running() < inFlight_) {
      std::size_t which = 0;
      MirrorRoute route;
      if (!again.empty()) {
        which = again.front().first;
        route = std::move(again.front().second);
        again.pop_front();
      } else {
        which = next++;
        route.Choose(mirrors_);
      }
      const std::size_t slot = flights.FreeSlot();
      TransferRequest request = make(which, route.Base);
      request.Path = scratchStem_ + "." + std::to_string(slot) + ".uobj";
      if (which >= firstMoving)
        request.Options = RouteOptions(mirrors_, route, std::move(request.Options));
      flights.Add(std::move(request), which, slot, std::move(route));
    }
    // Every fetch that ended is taken, and its scratch file goes, whichever of
    // them fails or stops the fetch first.
    const std::vector<TransferResult> ended = engine_.Run(std::chrono::minutes(1));
    std::vector<Flights::Flight> taken;
    std::vector<std::unique_ptr<platform::RemoveOnExit>> scratch;
    for (const TransferResult& r : ended) {
      taken.push_back(flights.Take(r.Id));
      taken.back().Route.Ended(mirrors_);
      scratch.push_back(
          std::make_unique<platform::RemoveOnExit>(taken.back().Scratch, options_.Within));
    }
    for (std::size_t k = 0; k < ended.size(); ++k) {
      const TransferResult& r = ended[k];
      Flights::Flight& f = taken[k];
      // The next mirror, when the fetch may move and one is left.
      auto moveOn = [&] {
        if (f.Which < firstMoving || !f.Route.Fail(mirrors_)) return false;
        flights.Refund(f);
        again.emplace_back(f.Which, std::move(f.Route));
        return true;
      };
      if (r.Outcome == TransferOutcome::Stopped) return false;  // the rest end with flights
      if (r.Outcome != TransferOutcome::Complete || r.Failure) {
        if (!r.Failure && observer_.StopNow()) return false;
        if (FailedByMirror(r) && moveOn()) continue;
        failed(f.Which, r);
        continue;
      }
      // One text for every body, grown to the longest: no memory per object.
      if (int e = platform::ReadFileReportingError(f.Scratch, body_); e != 0) {
        throw platform::SystemError("Cannot read file", platform::NativePath(f.Scratch), e);
      }
      try {
        deliver(f.Which, body_);
      } catch (const DamagedChunk&) {
        if (!moveOn()) throw;
      }
    }
  }
  return true;
}

bool TransferChunkFetcher::Fetch(const std::vector<ChunkObject>& wanted, const Deliver& deliver,
                                 const std::vector<ChunkPiece>& pieces,
                                 const Deliver& deliverPiece) {
  std::uint64_t storedBytes = 0;
  for (const ChunkPiece& p : pieces) storedBytes += p.Length;
  for (const ChunkObject& o : wanted) storedBytes += o.StoredSize;
  observer_.Wanted(quietBytes_ + storedBytes);
  // The pieces first: they are small, and lie where the file is assembled first.
  const std::size_t n = pieces.size();
  return Drive(
      n + wanted.size(), n, observer_,
      [&](std::size_t which, const std::string& base) {
        if (which < n) return PieceRequest(pieces[which], base);
        const ChunkObject& o = wanted[which - n];
        DownloadOptions options = options_;
        // No object is taken past its stored size: a longer body ends at that bound.
        options.MaxBytes = o.StoredSize;
        return TransferRequest{base + ChunkObjectPath(o.Id), "", false, std::move(options),
                               nullptr};
      },
      [&](std::size_t which, std::string_view bytes) {
        if (which < n) {
          deliverPiece(which, bytes);
        } else {
          deliver(which - n, bytes);
        }
      },
      [&](std::size_t which, const TransferResult& r) {
        if (which < n) return;  // a piece that did not come is done without
        if (r.Failure) std::rethrow_exception(r.Failure);
        throw Error(std::string(kChunkMissingMessage) + " " + ChunkIdText(wanted[which - n].Id));
      });
}

TransferRequest TransferChunkFetcher::PieceRequest(const ChunkPiece& p,
                                                   const std::string& base) const {
  DownloadOptions options = options_;
  options.MaxBytes = p.MaxBytes;
  TransferRequest request{base + p.Path, "", false, std::move(options), nullptr};
  request.PartFirst = p.First;
  request.PartLength = p.Length;
  return request;
}

namespace {

// The progress of pieces, which nobody is shown; a stop is passed on.
class PieceObserver : public ChunkFetchObserver {
 public:
  explicit PieceObserver(FetchObserver& outer) : outer_(outer) {}
  void Wanted(std::uint64_t) override {}
  void Progress(std::int64_t) override {}
  bool StopNow() override { return outer_.StopNow(); }

 private:
  FetchObserver& outer_;
};

}  // namespace

bool TransferChunkFetcher::FetchPieces(const std::vector<ChunkPiece>& pieces,
                                       const Deliver& deliver) {
  PieceObserver quiet(observer_);
  return Drive(
      pieces.size(), pieces.size(), quiet,
      [&](std::size_t which, const std::string& base) { return PieceRequest(pieces[which], base); },
      [&](std::size_t which, std::string_view bytes) {
        quietBytes_ += bytes.size();
        deliver(which, bytes);
      },
      [](std::size_t, const TransferResult&) {});
}

bool TransferChunkFetcher::FetchFile(const std::string& url, const std::string& path,
                                     FetchObserver& observer, const DownloadOptions& options) {
  return RunAlone(engine_, TransferRequest{url, path, false, options, &observer});
}

}  // namespace duskmere
