// Chunk objects over a TransferEngine: several at once (as many as the engine
// runs), over its kept connections, each into a scratch file of its own inside
// the client folder and bounded by the object's stored size, handed on one at a
// time as they end. They spread over the run's mirrors as archives do: an object
// whose fetch fails there, or whose bytes fail their hash, is fetched again from
// the next mirror, and that mirror is set aside for the rest of the run. The
// chunk index comes over the same connections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "update/chunks/ChunkedUpdate.h"
#include "update/net/Download.h"
#include "update/net/MirrorSet.h"
#include "update/net/TransferEngine.h"

namespace duskmere {

// A chunked update's progress: the fetch observer of the index and the objects,
// told first how many stored bytes the objects to fetch come to.
class ChunkFetchObserver : public FetchObserver {
 public:
  // Before the first object: the stored bytes of all the objects to fetch.
  virtual void Wanted(std::uint64_t storedBytes) = 0;
};

class TransferChunkFetcher : public ChunkFetcher {
 public:
  // Objects come from a mirror's base + ChunkObjectPath(id) (MirrorRoute over
  // mirrors, which must hold at least one) into scratchStem + ".<n>.uobj" (a name
  // the leftover sweep knows), at most inFlight of them queued on engine at once,
  // with options' agent, timeouts and Within. Progress is the running total of the
  // objects' bytes received, given to observer; the bytes of a fetch that went to
  // another mirror are taken out again. Precondition: engine and mirrors are used
  // by nothing else while Fetch or FetchFile runs; all three outlive this.
  TransferChunkFetcher(TransferEngine& engine, MirrorSet& mirrors, std::string scratchStem,
                       std::size_t inFlight, ChunkFetchObserver& observer,
                       const DownloadOptions& options);

  // An object is asked of each mirror at most once. Raises Error "chunk missing
  // <id>" for an object no mirror gives, DamagedChunk (from deliver) for one whose
  // bytes every mirror got wrong, the engine's Error for a scratch file that
  // cannot be written (at once: no mirror changes that). On a stop, and on any
  // failure, the objects still queued end and their scratch files go before it
  // returns. The pieces are queued first and their bytes count into the progress;
  // each goes to one mirror only.
  using ChunkFetcher::Fetch;
  bool Fetch(const std::vector<ChunkObject>& wanted, const Deliver& deliver,
             const std::vector<ChunkPiece>& pieces, const Deliver& deliverPiece) override;

  // The pieces as the objects, several at once, a piece that fails in any way
  // passed over; their bytes are shown with the next Fetch's, as bytes fetched
  // before it (in Wanted's total and in the running total).
  bool FetchPieces(const std::vector<ChunkPiece>& pieces, const Deliver& deliver) override;

  // The file over the engine's connections (RunAlone).
  bool FetchFile(const std::string& url, const std::string& path, FetchObserver& observer,
                 const DownloadOptions& options) override;

 private:
  // Runs count fetches, at most inFlight_ at once, make(which, base) giving each
  // one's request from the mirror base chosen for it (its Path and Observer set
  // here), and hands each complete body to deliver. A fetch of which >= firstMoving
  // that failed by its mirror's fault, or whose body deliver refused with
  // DamagedChunk, goes to the next mirror while one is left. Any other ended fetch
  // that is not complete goes to failed, which raises or passes it over. False on
  // a stop.
  bool Drive(std::size_t count, std::size_t firstMoving, ChunkFetchObserver& observer,
             const std::function<TransferRequest(std::size_t, const std::string&)>& make,
             const Deliver& deliver,
             const std::function<void(std::size_t, const TransferResult&)>& failed);

  // The request of a piece from base, bounded by its MaxBytes.
  TransferRequest PieceRequest(const ChunkPiece& piece, const std::string& base) const;

  TransferEngine& engine_;
  MirrorSet& mirrors_;
  std::string scratchStem_;
  std::size_t inFlight_;
  ChunkFetchObserver& observer_;
  const DownloadOptions& options_;
  std::uint64_t quietBytes_ = 0;  // what FetchPieces brought so far
  std::string body_;              // the body of the fetch handed on last
};

}  // namespace duskmere
