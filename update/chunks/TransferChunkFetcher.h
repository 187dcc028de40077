// Chunk objects over a TransferEngine: several at once (as many as the engine
// runs), over its kept connections, each into a scratch file of its own inside
// the client folder and bounded by the object's stored size, handed on one at a
// time as they end. The chunk index comes over the same connections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "update/chunks/ChunkedUpdate.h"
#include "update/net/Download.h"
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
  // Objects come from baseUrl + ChunkObjectPath(id) into scratchStem + ".<n>.uobj"
  // (a name the leftover sweep knows), at most inFlight of them queued on engine
  // at once, with options' agent, timeouts and Within. Progress is the running
  // total of the objects' bytes received, given to observer. Precondition: engine
  // runs nothing else while Fetch or FetchFile runs; both outlive this.
  TransferChunkFetcher(TransferEngine& engine, std::string baseUrl, std::string scratchStem,
                       std::size_t inFlight, ChunkFetchObserver& observer,
                       const DownloadOptions& options);

  // Raises Error "chunk missing <id>" for an object the server does not give,
  // the engine's Error for one longer than its stored size or a scratch file that
  // cannot be written. On a stop, and on any failure, the objects still queued
  // end and their scratch files go before it returns.
  // The pieces are queued first and their bytes count into the progress.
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
  // Runs count fetches, at most inFlight_ at once, make(which) giving each one's
  // request (its Path and Observer set here), and hands each complete body to
  // deliver. An ended fetch that is not complete goes to failed, which raises or
  // passes it over. False on a stop.
  bool Drive(std::size_t count, ChunkFetchObserver& observer,
             const std::function<TransferRequest(std::size_t)>& make, const Deliver& deliver,
             const std::function<void(std::size_t, const TransferResult&)>& failed);

  // The request of a piece, bounded by its MaxBytes.
  TransferRequest PieceRequest(const ChunkPiece& piece) const;

  TransferEngine& engine_;
  std::string baseUrl_;
  std::string scratchStem_;
  std::size_t inFlight_;
  ChunkFetchObserver& observer_;
  const DownloadOptions& options_;
  std::uint64_t quietBytes_ = 0;  // what FetchPieces brought so far
};

}  // namespace duskmere
