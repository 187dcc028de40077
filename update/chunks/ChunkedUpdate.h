// Bringing one client file up to date from its chunk index: the local file is cut
// by the index's rule and every chunk found there is reused; only the missing
// objects are fetched, each checked by its hash before it is kept in the work file
// (which an interrupted attempt leaves for the next one to go on from). The file
// is assembled in index order beside the target on a thread of its own while the
// local file is cut and the objects come (it waits at each chunk not there yet),
// every patched chunk checked by its hash, and put in place once every object
// has come and its CRC is the index's. Nothing holds more than a few chunks in
// memory. Any failure is an Error whose message is the
// reason, so that the caller can fall back to the file's archive and say why.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "update/chunks/ChunkIndex.h"
#include "update/chunks/Chunker.h"
#include "update/net/Download.h"

namespace duskmere {

// Reasons the chunked path gives up (besides kDamagedIndexMessage and the
// decoder's "chunk damaged <id>").
inline constexpr const char* kChunkMissingMessage = "chunk missing";
inline constexpr const char* kIndexMismatchMessage = "chunk index is for another file";
inline constexpr const char* kAssembledCrcMessage = "assembled file has the wrong CRC";
// An index that would cost more than its file's archive is not used (followed by
// what it asks and what it may take).
inline constexpr const char* kChunkCostMessage = "chunk index asks too much";
// An index announced larger than this is not fetched.
inline constexpr std::uint64_t kMaxChunkIndexBytes = 16 * 1024 * 1024;

// Passes a fetch's progress on as a running total that began at `before`, and cuts
// the fetch off once it brings more than limit bytes.
class CappedObserver : public FetchObserver {
 public:
  CappedObserver(FetchObserver& outer, std::uint64_t before, std::uint64_t limit)
      : outer_(outer), before_(before), limit_(limit) {}
  void Progress(std::int64_t bytesSoFar) override;
  bool StopNow() override { return tooLong_ || outer_.StopNow(); }
  // True once more than limit bytes came.
  bool TooLong() const { return tooLong_; }

 private:
  FetchObserver& outer_;
  std::uint64_t before_;
  std::uint64_t limit_;
  bool tooLong_ = false;
};

// A piece of a file of the tree: Length bytes of it from First, or with Length 0
// the whole file, which may have at most MaxBytes bytes.
struct ChunkPiece {
  std::string Path;  // under the tree's root, as ChunkObjectPath gives it
  std::uint64_t First = 0;
  std::uint64_t Length = 0;
  std::uint64_t MaxBytes = 0;
};

// Gets the stored bytes of chunk objects: the transfer engine's side of the work.
class ChunkFetcher {
 public:
  using Deliver = std::function<void(std::size_t which, std::string_view stored)>;
  virtual ~ChunkFetcher() = default;
  // Fetches every object of wanted and hands each one's bytes, as they came, to
  // deliver with its place in wanted, one call at a time and at most once per
  // object that deliver took (deliver refuses damaged bytes with DamagedChunk: a
  // fetcher with another server to ask may hand that object again); alongside,
  // the pieces, each one that came handed whole to deliverPiece with its place in
  // pieces, and one that did not passed over. Returns false when a stop was asked
  // for. Raises Error "chunk missing <id>" for an object that cannot be fetched;
  // what deliver raises passes on.
  virtual bool Fetch(const std::vector<ChunkObject>& wanted, const Deliver& deliver,
                     const std::vector<ChunkPiece>& pieces, const Deliver& deliverPiece) = 0;
  // The objects alone.
  bool Fetch(const std::vector<ChunkObject>& wanted, const Deliver& deliver) {
    return Fetch(wanted, deliver, {}, {});
  }
  // Fetches one whole file (the chunk index) as DownloadFile does, and answers as
  // it does; a fetcher that keeps connections fetches it over them.
  virtual bool FetchFile(const std::string& url, const std::string& path, FetchObserver& observer,
                         const DownloadOptions& options);
  // Fetches the pieces alone, quietly (block maps, before the objects are known):
  // each one that came is handed whole to deliver with its place in pieces, one
  // call at a time; a piece the server does not give (none such, another part,
  // too long) is passed over. Returns false when a stop was asked for. This one
  // fetches none.
  virtual bool FetchPieces(const std::vector<ChunkPiece>& pieces, const Deliver& deliver);
};

// A fetcher over DownloadFile: the objects one after another from baseUrl +
// ChunkObjectPath(id), each through the file scratch (removed after). Progress is
// the running total of the bytes fetched (pieces too, from the first call on),
// given to observer; a body longer than the object's stored size is cut off and
// counts as damage.
class DownloadChunkFetcher : public ChunkFetcher {
 public:
  DownloadChunkFetcher(std::string baseUrl, std::string scratch, FetchObserver& observer,
                       const DownloadOptions& options)
      : baseUrl_(std::move(baseUrl)),
        scratch_(std::move(scratch)),
        observer_(observer),
        options_(options) {}
  using ChunkFetcher::Fetch;
  // The pieces first, then the objects; the pieces over one connection of their own.
  bool Fetch(const std::vector<ChunkObject>& wanted, const Deliver& deliver,
             const std::vector<ChunkPiece>& pieces, const Deliver& deliverPiece) override;
  // The pieces one after another over one connection.
  bool FetchPieces(const std::vector<ChunkPiece>& pieces, const Deliver& deliver) override;

 private:
  std::string baseUrl_;
  std::string scratch_;
  FetchObserver& observer_;
  const DownloadOptions& options_;
  std::uint64_t done_ = 0;  // the bytes fetched so far
};

// A local file cut ahead by the rule its index is expected to have, on a thread
// of its own (chunk-cut), begun before the index has come so that the cut and the
// index's round trip overlap. UpdateFromChunks takes it for an index of that very
// rule; for any other, or when the cut failed, it cuts the file itself.
class LocalCut {
 public:
  struct Chunk {
    std::uint64_t Offset = 0;
    std::uint32_t Size = 0;
    ChunkId Id{};
  };

  // Begins the cut of path by params; no file there: nothing to cut.
  LocalCut(std::string path, ChunkParams params);
  // Ends the cut where it is.
  ~LocalCut();
  LocalCut(const LocalCut&) = delete;
  LocalCut& operator=(const LocalCut&) = delete;

  // Waits for the cut: its chunks in order when it cut path by params and
  // succeeded, else null.
  const std::vector<Chunk>* ChunksFor(std::string_view path, const ChunkParams& params);

 private:
  struct Abandoned {};
  std::string path_;
  ChunkParams params_;
  std::vector<Chunk> chunks_;
  bool ok_ = false;  // written by the cut's thread before it ends
  std::atomic<bool> abandoned_{false};
  std::thread thread_;  // last: it starts once everything above is made
};

struct ChunkedUpdateResult {
  bool Stopped = false;            // a stop came first: the work file stays for next time
  std::size_t Chunks = 0;          // entries of the index
  std::size_t ReusedChunks = 0;    // entries found whole in the local file
  std::size_t KeptObjects = 0;     // objects an earlier attempt left in the work file
  std::size_t FetchedObjects = 0;  // objects fetched
  std::size_t PiecedObjects = 0;   // of them, made of blocks found here and parts fetched
  std::size_t FetchedParts = 0;    // the parts fetched for those
  std::uint64_t FetchedBytes = 0;  // what went over the network: objects, parts, block maps
  std::uint64_t WorkBytes = 0;     // PlanFromChunks: the content those objects add to the work file
};

// Parses an index fetched for the record (path, CRC text) that the list announced
// with announcedSize bytes, and checks that it describes that very content.
// Raises Error kDamagedIndexMessage or kIndexMismatchMessage.
ChunkIndex ReadChunkIndexFor(std::string_view bytes, std::uint64_t announcedSize,
                             std::string_view recordPath, std::string_view crcText);

// Brings target to the content index describes, fetching at most maxFetched bytes
// in all, objects, block maps and parts (the bound of the file's archive), and keeping, with what
// an earlier attempt kept, objects of at most 9/8 of the file's size: an index that asks for more
// (slices of many large objects) is refused with kChunkCostMessage before anything is fetched. An
// object stored as it is that the file lacks, next to a chunk it has, is asked for its block map
// first: the blocks found in the chunks of target the index does not name are read from there and
// only the others fetched, as parts of the object (whole, when the map or a part does not come or
// spares too little; maps and parts only while they fit in the bound, as if every part failed and
// its object came whole after all). work (a file beside target) keeps the fetched objects, each as
// its 32-byte id, its size (4 bytes, little-endian) and its content; objects an earlier attempt
// left there are taken again once their hash is checked. On success the assembled file has replaced
// target, keeping target's permissions, and work is removed. A stop leaves target and work for the
// next attempt; any failure removes work and leaves target untouched. Every file written (work, the
// assembled file) lies below within, reached through real folders only (platform::WritableFile's
// within); empty: the paths are taken as they are. Raises Error with the reason.
// With cut, the local file is taken as cut ahead there when its rule is the index's.
ChunkedUpdateResult UpdateFromChunks(const ChunkIndex& index, const std::string& target,
                                     const std::string& work, ChunkFetcher& fetcher,
                                     std::string_view within, std::uint64_t maxFetched,
                                     LocalCut* cut = nullptr);

// What UpdateFromChunks would do, no object fetched and nothing written: the same
// reuse of target and work and the same cost bound (raising as it does), the
// objects it would fetch given as FetchedObjects and FetchedBytes and their
// content as WorkBytes. With maps, the block maps UpdateFromChunks would ask for
// are fetched through maps->FetchPieces, and the objects it would make of parts
// count those parts (FetchedParts) and the maps' bytes in place of their stored
// size; Stopped after a stop. Without, every object counts whole.
ChunkedUpdateResult PlanFromChunks(const ChunkIndex& index, const std::string& target,
                                   const std::string& work, std::uint64_t maxFetched,
                                   ChunkFetcher* maps = nullptr);

// The name of the work file of a client file.
std::string ChunkWorkNameOf(std::string_view localFile);

}  // namespace duskmere
