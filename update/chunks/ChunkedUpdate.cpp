#include "update/chunks/ChunkedUpdate.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "platform/Error.h"
#include "platform/File.h"
#include "platform/Platform.h"
#include "platform/Thread.h"
#include "update/chunks/BlockMap.h"
#include "update/chunks/ChunkCodec.h"
#include "update/list/Crc.h"
#include "update/net/TransferEngine.h"

namespace duskmere {

namespace {

// Where an object's content lies: in the local file or in the work file.
struct Source {
  const platform::RandomAccessFile* File = nullptr;
  std::uint64_t Offset = 0;
  std::uint32_t Size = 0;
};

constexpr std::size_t kRecordHeader = 32 + 4;

// The local file is cut on one thread and its chunks named on a few: naming is the
// slower half.
constexpr unsigned kHashThreads = 4;

// The assembled file is handed to the disk in steps of this size as it is written.
constexpr std::uint64_t kWritebackStep = 16 * 1024 * 1024;

// The chunks of one file that are looked at for blocks of the other: those of a
// run of chunks the other file lacks, between chunks both have, when the run is
// this short (an edit, and the chunks after it cut otherwise until the cuts
// agree again), else only this many at each end of the run.
constexpr std::size_t kEdgeRun = 16;
constexpr std::size_t kEdgeReach = 2;

// An object is made of parts only when its map finds this much of it here.
constexpr std::uint64_t kMinFoundBytes = 4096;

// The first block of an assembly's tables; those after it grow from it.
constexpr std::size_t kNodeBlock = 1024 * 1024;

// Memory handed out from a few large blocks, given back together when this ends
// (nothing is given back before); safe to share between threads.
class NodeArena final : public std::pmr::memory_resource {
 public:
  explicit NodeArena(std::size_t firstBlock) : arena_(firstBlock) {}

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    std::lock_guard lock(mutex_);
    return arena_.allocate(bytes, alignment);
  }
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }
  std::mutex mutex_;
  std::pmr::monotonic_buffer_resource arena_;
};

class Assembly {
 public:
  Assembly(const ChunkIndex& index, const std::string& target, const std::string& work,
           std::string_view within, std::uint64_t maxFetched, LocalCut* cut = nullptr)
      : index_(index),
        target_(target),
        work_(work),
        within_(within),
        maxFetched_(maxFetched),
        cut_(cut) {}

  // What Run would fetch, nothing written: the local file cut, the work file read,
  // the objects wanted counted as fetched (FetchedObjects, FetchedBytes, WorkBytes).
  // With maps, the block maps are fetched through it as Run fetches them, and
  // the objects made of parts count the parts: what Run asks the server for.
  ChunkedUpdateResult Plan(ChunkFetcher* maps) {
    Name();
    FindLocalChunks();
    ReadEarlier();
    std::vector<ChunkObject> wanted = Wanted();
    RequireWithinCost(wanted);
    for (const ChunkObject& o : wanted) result_.WorkBytes += o.Size;
    planning_ = true;
    if (maps && !PlanPieces(*maps, wanted)) {
      result_.Stopped = true;
      return result_;
    }
    for (const Pieced& plan : plans_) {
      ++result_.FetchedObjects;
      ++result_.PiecedObjects;
      result_.FetchedParts += plan.Missing;
    }
    for (const ChunkPiece& piece : pieces_) result_.FetchedBytes += piece.Length;
    for (const ChunkObject& o : wanted) {
      ++result_.FetchedObjects;
      result_.FetchedBytes += o.StoredSize;
    }
    return result_;
  }

  ChunkedUpdateResult Run(ChunkFetcher& fetcher) {
    Name();
    // The file is assembled while the local file is cut and the objects come:
    // the writer goes through the index in order and waits at each chunk that is
    // not found yet, until the cut has ended and, for one that must be fetched,
    // until it has come.
    out_.Create(target_, platform::Flush::Content, within_);
    Writer writer(*this);
    FindLocalChunks();
    OpenWork();
    kept_.Open(work_);
    const std::vector<ChunkObject> wanted = Wanted();
    RequireWithinCost(wanted);
    {
      std::lock_guard lock(mutex_);
      for (const ChunkObject& o : wanted) coming_.emplace(o.Id, true);
      known_ = true;
    }
    arrived_.notify_all();
    if (!wanted.empty()) {
      // The objects made of parts come with the others; those whose parts did
      // not all come, or came out wrong, come whole after them.
      std::vector<ChunkObject> rest = wanted;
      bool complete = PlanPieces(fetcher, rest) && FetchWhole(fetcher, rest, writer, pieces_);
      std::vector<ChunkObject> failed;
      for (const Pieced& plan : plans_) {
        if (plan.Failed || plan.Missing > 0) failed.push_back(plan.Object);
      }
      complete = complete && FetchWhole(fetcher, failed, writer, {});
      if (!complete) {
        writer.Abandon();
        spool_.Close();
        result_.Stopped = true;
        return result_;
      }
    }
    writer.Finish();
    spool_.Close();
    if ((crc_ ^ 0xFFFFFFFFu) != index_.FileCrc) throw Error(kAssembledCrcMessage);
    // Windows replaces no file that is open, even shared for deletion: the old copy
    // and the work file are closed first (nothing reads them any more).
    local_.TryClose();
    earlier_.TryClose();
    kept_.TryClose();
    out_.Commit();
    platform::RemoveFileWithin(work_, within_);
    return result_;
  }

 private:
  // The thread that assembles the file while the pass's thread fetches. Abandon
  // or Finish ends it; the destructor abandons it.
  class Writer {
   public:
    explicit Writer(Assembly& owner)
        : owner_(owner), thread_(platform::StartThread("chunk-writer", [this] { Work(); })) {}
    ~Writer() { Abandon(); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Ends the assembly where it is, what was written left to the caller to discard.
    void Abandon() { End(true); }
    // Every object has come: waits for the rest of the file and raises what the
    // assembly raised.
    void Finish() {
      End(false);
      if (failure_) std::rethrow_exception(failure_);
    }
    // Raises what the assembly raised, once it has failed.
    void RaiseFailure() {
      if (failed_.load()) std::rethrow_exception(failure_);
    }

   private:
    void Work() {
      try {
        owner_.Assemble();
      } catch (...) {
        failure_ = std::current_exception();
        failed_.store(true);
      }
    }
    void End(bool abandon) {
      if (!thread_.joinable()) return;
      {
        std::lock_guard lock(owner_.mutex_);
        owner_.over_ = true;
        owner_.abandoned_ = abandon;
      }
      owner_.arrived_.notify_all();
      thread_.join();
    }

    Assembly& owner_;
    std::exception_ptr failure_;  // set before failed_
    std::atomic<bool> failed_{false};
    std::thread thread_;  // last: it starts once everything above is made
  };

  // Raised in the writer when the assembly is abandoned.
  struct Abandoned {};

  // Cuts the local file by the index's rule (or takes the cut made ahead by it)
  // and keeps where each chunk the index names (as an entry or as an object of its
  // parts) lies in it.
  void FindLocalChunks() {
    if (!platform::FileExists(target_)) return;
    local_.Open(target_);
    auto found = [&](std::uint64_t offset, std::uint32_t size, const ChunkId& id) {
      const auto it = named_.find(id);
      const bool named = it != named_.end() && it->second == size;
      localChunks_.push_back(LocalChunk{offset, size, named});
      if (named) {
        {
          std::lock_guard lock(mutex_);
          sources_.emplace(id, Source{&local_, offset, it->second});
        }
        arrived_.notify_all();
      }
    };
    if (const std::vector<LocalCut::Chunk>* ahead =
            cut_ ? cut_->ChunksFor(target_, index_.Params) : nullptr) {
      for (const LocalCut::Chunk& c : *ahead) found(c.Offset, c.Size, c.Id);
      return;
    }
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kHashThreads);
    CutFile(
        target_, index_.Params,
        [&](const CutChunk& c) {
          found(c.Offset, static_cast<std::uint32_t>(c.Bytes.size()), c.Id);
        },
        threads);
  }

  void Name() {
    result_.Chunks = index_.Entries.size();
    for (const ChunkEntry& e : index_.Entries) named_.emplace(e.Id, e.Size);
    for (const ChunkObject& o : index_.Objects) named_.emplace(o.Id, o.Size);
  }

  // Takes the objects an earlier attempt kept, up to the first record that is cut
  // short or does not hash right, and goes on writing after them.
  void OpenWork() {
    const std::uint64_t good = ReadEarlier();
    spool_.Create(work_, platform::CreateMode::Append, 0666, within_);
    if (spool_.Status().Size != good) spool_.Truncate(good);
    spoolSize_ = good;
  }

  // Takes the objects an earlier attempt kept, up to the first record that is cut
  // short or does not hash right; returns where that is.
  std::uint64_t ReadEarlier() {
    std::uint64_t good = 0;
    if (platform::FileExists(work_)) {
      earlier_.Open(work_);
      const std::uint64_t size = earlier_.Status().Size;
      std::string record;
      while (size - good >= kRecordHeader) {
        record.resize(kRecordHeader);
        if (earlier_.ReadAt(good, record.data(), kRecordHeader) != kRecordHeader) break;
        ChunkId id{};
        std::memcpy(id.data(), record.data(), id.size());
        std::uint32_t length = 0;
        for (int i = 0; i < 4; ++i) {
          length |= std::uint32_t{static_cast<unsigned char>(record[32 + i])} << (8 * i);
        }
        const auto named = named_.find(id);
        if (named == named_.end() || named->second != length ||
            size - good - kRecordHeader < length) {
          break;
        }
        record.resize(length);
        if (earlier_.ReadAt(good + kRecordHeader, record.data(), length) != length ||
            HashChunk(record.data(), length) != id) {
          break;
        }
        std::lock_guard lock(mutex_);
        if (sources_.emplace(id, Source{&earlier_, good + kRecordHeader, length}).second) {
          ++result_.KeptObjects;
          keptContent_ += length;
        }
        good += kRecordHeader + length;
      }
    }
    return good;
  }

  // The objects neither file has, each once, in the order the file needs them.
  // Those of entries near one the local file has are noted in edge_.
  std::vector<ChunkObject> Wanted() {
    std::vector<ChunkObject> wanted;
    std::pmr::unordered_map<ChunkId, bool, ChunkIdHash> listed{&nodes_};
    const std::size_t n = index_.Entries.size();
    std::vector<bool> local(n, false);
    for (std::size_t j = 0; j < n; ++j) {
      const auto it = sources_.find(index_.Entries[j].Id);
      local[j] = it != sources_.end() && it->second.File == &local_;
    }
    std::vector<bool> edge = NearFound(local);
    // Where the tree patched a run of chunks against the very release this file
    // holds (a patched chunk whose slices of old objects are all found here),
    // the edges are in parts already: no map is asked for there.
    std::vector<std::size_t> firstPart(n + 1, 0);
    for (const ChunkPart& p : index_.Parts) ++firstPart[p.Entry + 1];
    for (std::size_t j = 0; j < n; ++j) firstPart[j + 1] += firstPart[j];
    auto sliced = [&](const ChunkPart& p) {
      return p.Offset > 0 || p.Length < index_.Objects[p.Object].Size;
    };
    auto patchedForUs = [&](std::size_t j) {
      bool any = false;
      for (std::size_t k = firstPart[j]; k < firstPart[j + 1]; ++k) {
        const ChunkPart& p = index_.Parts[k];
        if (!sliced(p)) continue;
        const auto it = sources_.find(index_.Objects[p.Object].Id);
        if (it == sources_.end() || it->second.File != &local_) return false;
        any = true;
      }
      return any;
    };
    for (std::size_t a = 0; a < n;) {
      std::size_t b = a;
      while (b < n && !local[b]) ++b;
      bool forUs = false;
      for (std::size_t j = a; j < b && !forUs; ++j) forUs = patchedForUs(j);
      for (std::size_t j = a; j < b && forUs; ++j) edge[j] = false;
      a = b + 1;
    }
    auto want = [&](const ChunkObject& o, bool nearEdge) {
      if (sources_.count(o.Id) != 0) return;
      if (listed.emplace(o.Id, true).second) wanted.push_back(o);
      if (nearEdge) edge_.emplace(o.Id, true);
    };
    std::size_t part = 0;
    for (std::size_t j = 0; j < n; ++j) {
      const ChunkEntry& e = index_.Entries[j];
      const std::size_t first = part;
      while (part < index_.Parts.size() && index_.Parts[part].Entry == j) ++part;
      if (local[j]) {
        ++result_.ReusedChunks;
        continue;
      }
      if (e.StoredSize != 0) {
        want(ChunkObject{e.Id, e.Size, e.StoredSize}, edge[j]);
        continue;
      }
      if (sources_.count(e.Id) != 0) continue;
      // Only the objects an entry takes slices of may hold bytes found here: the
      // others hold an edit's new bytes alone.
      for (std::size_t k = first; k < part; ++k)
        want(index_.Objects[index_.Parts[k].Object], edge[j] && sliced(index_.Parts[k]));
    }
    return wanted;
  }

  // The objects to fetch cost no more than the archive, and with those kept no
  // more disk than the file itself and an eighth (what an honest index needs
  // beyond the file's own chunks: the old chunks its patched ones take parts of):
  // the counts of an index are bounded, the sizes of the objects its parts take
  // slices of are not.
  void RequireWithinCost(const std::vector<ChunkObject>& wanted) const {
    std::uint64_t stored = 0;
    std::uint64_t content = keptContent_;
    for (const ChunkObject& o : wanted) {
      stored += o.StoredSize;
      content += o.Size;
    }
    if (content > index_.FileSize + index_.FileSize / 8) {
      throw Error(std::string(kChunkCostMessage) + ": objects of " + std::to_string(content) +
                  " bytes for a file of " + std::to_string(index_.FileSize));
    }
    if (stored > maxFetched_) {
      throw Error(std::string(kChunkCostMessage) + ": " + std::to_string(stored) +
                  " bytes to fetch, more than the archive's " + std::to_string(maxFetched_));
    }
  }

  // Which of a sequence not found lie near one that is: all of a run of them of
  // at most kEdgeRun next to one found, and kEdgeReach at each end of a longer one.
  static std::vector<bool> NearFound(const std::vector<bool>& found) {
    const std::size_t n = found.size();
    std::vector<bool> near(n, false);
    for (std::size_t a = 0; a < n;) {
      if (found[a]) {
        ++a;
        continue;
      }
      std::size_t b = a;
      while (b < n && !found[b]) ++b;
      const bool left = a > 0;
      const bool right = b < n;
      for (std::size_t j = a; j < b; ++j) {
        near[j] = (left || right) && b - a <= kEdgeRun;
        near[j] = near[j] || (left && j - a < kEdgeReach) || (right && b - j <= kEdgeReach);
      }
      a = b;
    }
    return near;
  }

  // The blocks of the local chunks the index does not name that lie near one it
  // does, by their hash: where an edit's neighbourhood was in the local file.
  void HashLocalEdges() {
    std::vector<bool> named(localChunks_.size());
    for (std::size_t i = 0; i < localChunks_.size(); ++i) named[i] = localChunks_[i].Named;
    const std::vector<bool> near = NearFound(named);
    std::string bytes;
    for (std::size_t i = 0; i < localChunks_.size(); ++i) {
      if (!near[i]) continue;
      const LocalChunk& c = localChunks_[i];
      bytes.resize(c.Size);
      ReadObject(Source{&local_, c.Offset, c.Size}, 0, c.Size, bytes.data());
      std::uint64_t at = c.Offset;
      for (const Block& b : CutBlocks(bytes)) {
        localBlocks_.emplace(b.Id, Source{&local_, at, b.Size});
        at += b.Size;
      }
    }
  }

  // An object to be made of blocks found here and parts fetched.
  struct Pieced {
    ChunkObject Object;
    std::vector<Block> Blocks;
    std::vector<std::optional<Source>> Found;  // per block: where it lies here
    std::size_t FirstPiece = 0;                // its parts among the pieces
    std::size_t Missing = 0;                   // parts not come yet
    bool Failed = false;                       // a part did not come or the object did not come out
  };

  // The objects near an edge that are stored as they are get their block maps
  // fetched; those of which enough is found here leave wanted for plans_, their
  // missing blocks, run by run, for pieces_. False on a stop.
  //
  // Maps and parts come on top of the objects, and an object whose parts do not
  // all come, or come out wrong, is fetched whole after them: so that the whole
  // update stays within maxFetched_ as the objects alone do (RequireWithinCost),
  // a map is asked for only while the most it may have fits in what the objects
  // leave of the bound, and an object is made of parts only while its parts fit
  // in what is left then, as if they all failed.
  bool PlanPieces(ChunkFetcher& fetcher, std::vector<ChunkObject>& wanted) {
    std::uint64_t room = maxFetched_;
    for (const ChunkObject& o : wanted) room -= std::min<std::uint64_t>(room, o.StoredSize);
    std::vector<std::size_t> asked;
    for (std::size_t w = 0; w < wanted.size(); ++w) {
      const ChunkObject& o = wanted[w];
      if (o.StoredSize == o.Size && o.Size >= kMinMappedObject && edge_.count(o.Id) != 0 &&
          BlockMapLimit(o.Size) <= room) {
        asked.push_back(w);
        room -= BlockMapLimit(o.Size);
      }
    }
    if (asked.empty()) return true;
    std::vector<ChunkPiece> maps;
    for (std::size_t w : asked) {
      maps.push_back(ChunkPiece{BlockMapPath(wanted[w].Id), 0, 0, BlockMapLimit(wanted[w].Size)});
    }
    std::vector<std::vector<Block>> mapped(asked.size());
    const bool complete = fetcher.FetchPieces(maps, [&](std::size_t which, std::string_view bytes) {
      if (which >= asked.size()) return;
      result_.FetchedBytes += bytes.size();
      // What a map did not take of its share is free again; one that did not come
      // keeps its share, for what of it may have come before it failed.
      room += maps[which].MaxBytes - std::min<std::uint64_t>(bytes.size(), maps[which].MaxBytes);
      try {
        mapped[which] = ParseBlockMap(bytes, wanted[asked[which]].Size);
      } catch (const Error&) {
        // A map that does not fit its object: the object comes whole.
      }
    });
    if (!complete) return false;
    HashLocalEdges();
    std::pmr::unordered_map<ChunkId, bool, ChunkIdHash> planned{&nodes_};
    for (std::size_t k = 0; k < asked.size(); ++k) {
      Pieced plan;
      plan.Object = wanted[asked[k]];
      plan.Blocks = std::move(mapped[k]);
      std::uint64_t found = 0;
      for (const Block& b : plan.Blocks) {
        const auto it = localBlocks_.find(b.Id);
        plan.Found.push_back(it != localBlocks_.end() && it->second.Size == b.Size
                                 ? std::optional<Source>(it->second)
                                 : std::nullopt);
        if (plan.Found.back()) found += b.Size;
      }
      if (found < kMinFoundBytes || plan.Object.Size - found > room) continue;
      room -= plan.Object.Size - found;
      plan.FirstPiece = pieces_.size();
      std::uint64_t at = 0;
      for (std::size_t b = 0; b < plan.Blocks.size(); at += plan.Blocks[b].Size, ++b) {
        if (plan.Found[b]) continue;
        if (b > 0 && !plan.Found[b - 1]) {
          pieces_.back().Length += plan.Blocks[b].Size;
        } else {
          pieces_.push_back(
              ChunkPiece{ChunkObjectPath(plan.Object.Id), at, plan.Blocks[b].Size, 0});
          pieceOf_.push_back(plans_.size());
        }
        pieces_.back().MaxBytes = pieces_.back().Length;
      }
      plan.Missing = pieces_.size() - plan.FirstPiece;
      planned.emplace(plan.Object.Id, true);
      plans_.push_back(std::move(plan));
    }
    pieceBytes_.resize(pieces_.size());
    std::erase_if(wanted, [&](const ChunkObject& o) { return planned.count(o.Id) != 0; });
    // An object found whole here needs no part.
    for (Pieced& plan : plans_) {
      if (plan.Missing == 0 && !planning_) MakePieced(plan);
    }
    return true;
  }

  // A piece has come: its object is made once all its parts are there.
  void PieceCame(std::size_t which, std::string_view bytes) {
    if (which >= pieces_.size() || pieceBytes_[which]) return;
    ++result_.FetchedParts;
    result_.FetchedBytes += bytes.size();
    Pieced& plan = plans_[pieceOf_[which]];
    if (bytes.size() != pieces_[which].Length) {
      plan.Failed = true;
      return;
    }
    pieceBytes_[which] = std::string(bytes);
    if (--plan.Missing == 0) MakePieced(plan);
  }

  // Puts the object together from the blocks found here and its parts, checks
  // it by its hash and keeps it; one that does not come out is marked failed.
  void MakePieced(Pieced& plan) {
    std::string content(plan.Object.Size, '\0');
    std::size_t piece = plan.FirstPiece;
    std::uint64_t at = 0;
    for (std::size_t b = 0; b < plan.Blocks.size();) {
      if (plan.Found[b]) {
        ReadObject(*plan.Found[b], 0, plan.Blocks[b].Size, content.data() + at);
        at += plan.Blocks[b].Size;
        ++b;
        continue;
      }
      const std::string& bytes = *pieceBytes_[piece];
      std::memcpy(content.data() + at, bytes.data(), bytes.size());
      at += bytes.size();
      for (std::uint64_t n = 0; n < bytes.size(); ++b) n += plan.Blocks[b].Size;
      pieceBytes_[piece++]->clear();
    }
    try {
      Keep(plan.Object, decoder_.Decode(plan.Object, content));
    } catch (const Error&) {
      plan.Failed = true;  // blocks that do not make the object: it comes whole
      return;
    }
    ++result_.FetchedObjects;
    ++result_.PiecedObjects;
  }

  // Fetches wanted whole, and the pieces with them. False on a stop; raises
  // Error "chunk missing <id>" for an object of wanted that did not come.
  bool FetchWhole(ChunkFetcher& fetcher, const std::vector<ChunkObject>& wanted, Writer& writer,
                  const std::vector<ChunkPiece>& pieces) {
    if (wanted.empty() && pieces.empty()) return true;
    std::vector<bool> arrived(wanted.size(), false);
    const bool complete = fetcher.Fetch(
        wanted,
        [&](std::size_t which, std::string_view stored) {
          writer.RaiseFailure();  // a writer that failed ends the fetch
          if (which >= wanted.size() || arrived[which]) throw Error(kChunkMissingMessage);
          result_.FetchedBytes += stored.size();
          // Damaged bytes are not the object: the fetcher may bring it again.
          const std::string_view content = decoder_.Decode(wanted[which], stored);
          arrived[which] = true;
          ++result_.FetchedObjects;
          Keep(wanted[which], content);
        },
        pieces,
        [&](std::size_t which, std::string_view bytes) {
          writer.RaiseFailure();
          PieceCame(which, bytes);
        });
    if (!complete) return false;
    for (std::size_t w = 0; w < wanted.size(); ++w) {
      if (!arrived[w]) {
        throw Error(std::string(kChunkMissingMessage) + " " + ChunkIdText(wanted[w].Id));
      }
    }
    return true;
  }

  // Appends a fetched object, already checked, to the work file.
  void Keep(const ChunkObject& object, std::string_view content) {
    std::string header(reinterpret_cast<const char*>(object.Id.data()), object.Id.size());
    for (int i = 0; i < 4; ++i) header += static_cast<char>((object.Size >> (8 * i)) & 0xFF);
    spool_.Write(header.data(), header.size());
    spool_.Write(content.data(), content.size());
    {
      std::lock_guard lock(mutex_);
      sources_.emplace(object.Id, Source{&kept_, spoolSize_ + kRecordHeader, object.Size});
    }
    arrived_.notify_all();
    spoolSize_ += kRecordHeader + object.Size;
  }

  // Reads length bytes from offset of an object's content into out.
  void ReadObject(const Source& source, std::uint32_t offset, std::uint32_t length, char* out) {
    const platform::RandomAccessFile& file = *source.File;
    if (file.ReadAt(source.Offset + offset, out, length) != length) {
      throw Error(Error::Cause{"Cannot read file", file.Path(), 0, "It was cut short"});
    }
  }

  // Where the object lies once that is known: found by the cut, kept by an
  // earlier attempt or fetched; nothing when it is not there and will not come.
  std::optional<Source> Lookup(const ChunkId& id) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (abandoned_) throw Abandoned{};
      if (const auto it = sources_.find(id); it != sources_.end()) return it->second;
      if (known_ && (over_ || coming_.count(id) == 0)) return std::nullopt;
      arrived_.wait(lock);
    }
  }

  Source SourceOf(const ChunkId& id) {
    if (std::optional<Source> s = Lookup(id)) return *s;
    throw Error(std::string(kChunkMissingMessage) + " " + ChunkIdText(id));
  }

  // Writes the file beside target in index order, chunk by chunk, into out_ and
  // its CRC into crc_ (the writer's thread). An abandoned assembly ends quietly.
  void Assemble() {
    try {
      std::uint32_t crc = 0xFFFFFFFFu;
      std::uint64_t written = 0;
      std::uint64_t writtenBack = 0;
      std::string chunk;
      std::size_t part = 0;
      for (std::size_t j = 0; j < index_.Entries.size(); ++j) {
        const ChunkEntry& e = index_.Entries[j];
        chunk.resize(e.Size);
        const std::size_t first = part;
        while (part < index_.Parts.size() && index_.Parts[part].Entry == j) ++part;
        const std::optional<Source> whole = e.StoredSize != 0 ? SourceOf(e.Id) : Lookup(e.Id);
        if (whole) {
          ReadObject(*whole, 0, e.Size, chunk.data());
        } else {
          std::uint32_t at = 0;
          for (std::size_t k = first; k < part; ++k) {
            const ChunkPart& p = index_.Parts[k];
            ReadObject(SourceOf(index_.Objects[p.Object].Id), p.Offset, p.Length,
                       chunk.data() + at);
            at += p.Length;
          }
          if (HashChunk(chunk.data(), chunk.size()) != e.Id) {
            throw Error(std::string(kDamagedIndexMessage) + ": " + ChunkIdText(e.Id) +
                        " does not come out of its parts");
          }
        }
        crc = CrcUpdate(crc, chunk.data(), chunk.size());
        out_.Write(chunk.data(), chunk.size());
        written += chunk.size();
        if (written - writtenBack >= kWritebackStep) {
          out_.StartWriteback();  // the disk works while the rest is assembled
          writtenBack = written;
        }
      }
      crc_ = crc;
    } catch (const Abandoned&) {
    }
  }

  const ChunkIndex& index_;
  const std::string& target_;
  const std::string& work_;
  const std::string_view within_;
  const std::uint64_t maxFetched_;
  LocalCut* const cut_;            // the local file cut ahead, if any
  bool planning_ = false;          // Plan: nothing is made or kept
  std::uint64_t keptContent_ = 0;  // bytes of the objects an earlier attempt kept
  // The tables below hold a node for every chunk of a large file (tens of thousands):
  // their nodes come from blocks of their own, given back whole when the assembly
  // ends, rather than from the heap as many small blocks, which a heap that keeps
  // freed blocks (Wine's) would keep committed after the pass.
  NodeArena nodes_{kNodeBlock};
  std::pmr::unordered_map<ChunkId, std::uint32_t, ChunkIdHash> named_{&nodes_};  // id -> size
  std::pmr::unordered_map<ChunkId, Source, ChunkIdHash> sources_{&nodes_};
  // The chunks of the local file as the cut found them, named or not by the index.
  struct LocalChunk {
    std::uint64_t Offset = 0;
    std::uint32_t Size = 0;
    bool Named = false;
  };
  std::vector<LocalChunk> localChunks_;
  std::pmr::unordered_map<BlockId, Source, BlockIdHash> localBlocks_{&nodes_};  // HashLocalEdges
  std::pmr::unordered_map<ChunkId, bool, ChunkIdHash> edge_{&nodes_};           // see Wanted
  std::vector<Pieced> plans_;                                                   // see PlanPieces
  std::vector<ChunkPiece> pieces_;
  std::vector<std::size_t> pieceOf_;  // the plan of each piece
  std::vector<std::optional<std::string>> pieceBytes_;
  platform::RandomAccessFile local_;    // the target as it was
  platform::RandomAccessFile earlier_;  // the work file as an earlier attempt left it
  platform::RandomAccessFile kept_;     // the work file as this attempt leaves it
  platform::WritableFile spool_;
  std::uint64_t spoolSize_ = 0;
  platform::AtomicFile out_;  // the assembled file
  std::uint32_t crc_ = 0;     // its CRC register, once the writer is done
  std::mutex mutex_;          // guards sources_ and what follows while the writer runs
  std::condition_variable arrived_;
  std::pmr::unordered_map<ChunkId, bool, ChunkIdHash> coming_{&nodes_};  // the objects fetched
  bool known_ = false;      // the cut is done and coming_ is set
  bool over_ = false;       // no more objects come
  bool abandoned_ = false;  // the writer stops where it is
  ChunkDecoder decoder_;
  ChunkedUpdateResult result_;
};

}  // namespace

void CappedObserver::Progress(std::int64_t bytesSoFar) {
  const auto bytes = static_cast<std::uint64_t>(bytesSoFar);
  if (bytes > limit_) tooLong_ = true;
  // DownloadFile ends every fetch with 0: the total goes on from where it was.
  if (bytes > 0) outer_.Progress(static_cast<std::int64_t>(before_ + std::min(bytes, limit_)));
}

bool ChunkFetcher::FetchFile(const std::string& url, const std::string& path,
                             FetchObserver& observer, const DownloadOptions& options) {
  return DownloadFile(url, path, observer, options);
}

bool ChunkFetcher::FetchPieces(const std::vector<ChunkPiece>&, const Deliver&) {
  return true;
}

bool DownloadChunkFetcher::FetchPieces(const std::vector<ChunkPiece>& pieces,
                                       const Deliver& deliver) {
  TransferEngine engine(TransferEngineOptions{1, 0});
  for (std::size_t w = 0; w < pieces.size(); ++w) {
    const ChunkPiece& p = pieces[w];
    DownloadOptions options = options_;
    options.MaxBytes = p.MaxBytes;
    CappedObserver observer(observer_, done_, p.MaxBytes);
    TransferRequest request{baseUrl_ + p.Path, scratch_, false, options, &observer};
    request.PartFirst = p.First;
    request.PartLength = p.Length;
    bool fetched = false;
    try {
      fetched = RunAlone(engine, std::move(request));
    } catch (const Error&) {
      // Past its bound, or not to be written: the caller does without it.
    }
    if (observer_.StopNow()) {
      platform::RemoveFileWithin(scratch_, options_.Within);
      return false;
    }
    if (!fetched) continue;
    const std::string bytes = platform::ReadFile(scratch_);
    platform::RemoveFileWithin(scratch_, options_.Within);
    done_ += bytes.size();
    deliver(w, bytes);
  }
  return true;
}

bool DownloadChunkFetcher::Fetch(const std::vector<ChunkObject>& wanted, const Deliver& deliver,
                                 const std::vector<ChunkPiece>& pieces,
                                 const Deliver& deliverPiece) {
  if (!pieces.empty() && !FetchPieces(pieces, deliverPiece)) return false;
  std::uint64_t total = done_;
  for (std::size_t w = 0; w < wanted.size(); ++w) {
    const ChunkObject& o = wanted[w];
    CappedObserver observer(observer_, total, o.StoredSize);
    const bool fetched =
        DownloadFile(baseUrl_ + ChunkObjectPath(o.Id), scratch_, observer, options_);
    if (!fetched && !observer.TooLong()) {
      platform::RemoveFileWithin(scratch_, options_.Within);
      if (observer_.StopNow()) return false;
      throw Error(std::string(kChunkMissingMessage) + " " + ChunkIdText(o.Id));
    }
    std::string stored;
    if (fetched) stored = platform::ReadFile(scratch_);
    platform::RemoveFileWithin(scratch_, options_.Within);
    total += o.StoredSize;
    done_ = total;
    // A body cut off for its length is handed over as it is, and fails its check.
    deliver(w, stored);
  }
  return true;
}

ChunkIndex ReadChunkIndexFor(std::string_view bytes, std::uint64_t announcedSize,
                             std::string_view recordPath, std::string_view crcText) {
  if (bytes.size() != announcedSize) throw Error(kDamagedIndexMessage);
  ChunkIndex index = ParseChunkIndex(bytes);
  if (index.Path != recordPath || CrcText(index.FileCrc) != crcText) {
    throw Error(kIndexMismatchMessage);
  }
  return index;
}

LocalCut::LocalCut(std::string path, ChunkParams params) : path_(std::move(path)), params_(params) {
  thread_ = platform::StartThread("chunk-cut", [this] {
    try {
      if (!platform::FileExists(path_)) return;
      const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kHashThreads);
      CutFile(
          path_, params_,
          [this](const CutChunk& c) {
            if (abandoned_.load()) throw Abandoned{};
            chunks_.push_back(Chunk{c.Offset, static_cast<std::uint32_t>(c.Bytes.size()), c.Id});
          },
          threads);
      ok_ = true;
    } catch (...) {
      // Abandoned, or the file could not be read: the update cuts it itself.
    }
  });
}

LocalCut::~LocalCut() {
  abandoned_.store(true);
  if (thread_.joinable()) thread_.join();
}

const std::vector<LocalCut::Chunk>* LocalCut::ChunksFor(std::string_view path,
                                                        const ChunkParams& params) {
  if (thread_.joinable()) thread_.join();
  const bool same = path == path_ && params.Min == params_.Min &&
                    params.Average == params_.Average && params.Max == params_.Max;
  return same && ok_ ? &chunks_ : nullptr;
}

ChunkedUpdateResult UpdateFromChunks(const ChunkIndex& index, const std::string& target,
                                     const std::string& work, ChunkFetcher& fetcher,
                                     std::string_view within, std::uint64_t maxFetched,
                                     LocalCut* cut) {
  try {
    return Assembly(index, target, work, within, maxFetched, cut).Run(fetcher);
  } catch (...) {
    platform::RemoveFileWithin(work, within);
    throw;
  }
}

ChunkedUpdateResult PlanFromChunks(const ChunkIndex& index, const std::string& target,
                                   const std::string& work, std::uint64_t maxFetched,
                                   ChunkFetcher* maps) {
  return Assembly(index, target, work, "", maxFetched).Plan(maps);
}

std::string ChunkWorkNameOf(std::string_view localFile) {
  return std::string(localFile) + ".uchk";
}

}  // namespace duskmere
