#include "update/chunks/ChunkedUpdate.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "platform/Error.h"
#include "platform/File.h"
#include "platform/Platform.h"
#include "platform/Thread.h"
#include "update/chunks/ChunkCodec.h"
#include "update/list/Crc.h"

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

class Assembly {
 public:
  Assembly(const ChunkIndex& index, const std::string& target, const std::string& work,
           std::string_view within, std::uint64_t maxFetched)
      : index_(index), target_(target), work_(work), within_(within), maxFetched_(maxFetched) {}

  // What Run would fetch, nothing written: the local file cut, the work file read,
  // the objects wanted counted as fetched (FetchedObjects, FetchedBytes, WorkBytes).
  ChunkedUpdateResult Plan() {
    Name();
    FindLocalChunks();
    ReadEarlier();
    const std::vector<ChunkObject> wanted = Wanted();
    RequireWithinCost(wanted);
    for (const ChunkObject& o : wanted) {
      ++result_.FetchedObjects;
      result_.FetchedBytes += o.StoredSize;
      result_.WorkBytes += o.Size;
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
      std::vector<bool> arrived(wanted.size(), false);
      const bool complete = fetcher.Fetch(wanted, [&](std::size_t which, std::string_view stored) {
        writer.RaiseFailure();  // a writer that failed ends the fetch
        if (which >= wanted.size() || arrived[which]) throw Error(kChunkMissingMessage);
        arrived[which] = true;
        ++result_.FetchedObjects;
        result_.FetchedBytes += stored.size();
        Keep(wanted[which], decoder_.Decode(wanted[which], stored));
      });
      if (!complete) {
        writer.Abandon();
        spool_.Close();
        result_.Stopped = true;
        return result_;
      }
      for (std::size_t w = 0; w < wanted.size(); ++w) {
        if (!arrived[w]) {
          throw Error(std::string(kChunkMissingMessage) + " " + ChunkIdText(wanted[w].Id));
        }
      }
    }
    writer.Finish();
    spool_.Close();
    if ((crc_ ^ 0xFFFFFFFFu) != index_.FileCrc) throw Error(kAssembledCrcMessage);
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

  // Cuts the local file by the index's rule and keeps where each chunk the index
  // names (as an entry or as an object of its parts) lies in it.
  void FindLocalChunks() {
    if (!platform::FileExists(target_)) return;
    local_.Open(target_);
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kHashThreads);
    CutFile(
        target_, index_.Params,
        [&](const CutChunk& c) {
          const auto it = named_.find(c.Id);
          if (it != named_.end() && it->second == c.Bytes.size()) {
            {
              std::lock_guard lock(mutex_);
              sources_.emplace(c.Id, Source{&local_, c.Offset, it->second});
            }
            arrived_.notify_all();
          }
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
  std::vector<ChunkObject> Wanted() {
    std::vector<ChunkObject> wanted;
    std::unordered_map<ChunkId, bool, ChunkIdHash> listed;
    auto want = [&](const ChunkObject& o) {
      if (sources_.count(o.Id) == 0 && listed.emplace(o.Id, true).second) wanted.push_back(o);
    };
    std::size_t part = 0;
    for (std::size_t j = 0; j < index_.Entries.size(); ++j) {
      const ChunkEntry& e = index_.Entries[j];
      const std::size_t first = part;
      while (part < index_.Parts.size() && index_.Parts[part].Entry == j) ++part;
      if (const auto it = sources_.find(e.Id); it != sources_.end() && it->second.File == &local_) {
        ++result_.ReusedChunks;
        continue;
      }
      if (e.StoredSize != 0) {
        want(ChunkObject{e.Id, e.Size, e.StoredSize});
        continue;
      }
      if (sources_.count(e.Id) != 0) continue;
      for (std::size_t k = first; k < part; ++k) want(index_.Objects[index_.Parts[k].Object]);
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
  std::uint64_t keptContent_ = 0;  // bytes of the objects an earlier attempt kept
  std::unordered_map<ChunkId, std::uint32_t, ChunkIdHash> named_;  // id -> size
  std::unordered_map<ChunkId, Source, ChunkIdHash> sources_;
  platform::RandomAccessFile local_;    // the target as it was
  platform::RandomAccessFile earlier_;  // the work file as an earlier attempt left it
  platform::RandomAccessFile kept_;     // the work file as this attempt leaves it
  platform::WritableFile spool_;
  std::uint64_t spoolSize_ = 0;
  platform::AtomicFile out_;  // the assembled file
  std::uint32_t crc_ = 0;     // its CRC register, once the writer is done
  std::mutex mutex_;          // guards sources_ and what follows while the writer runs
  std::condition_variable arrived_;
  std::unordered_map<ChunkId, bool, ChunkIdHash> coming_;  // the objects fetched
  bool known_ = false;                                     // the cut is done and coming_ is set
  bool over_ = false;                                      // no more objects come
  bool abandoned_ = false;                                 // the writer stops where it is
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

bool DownloadChunkFetcher::Fetch(const std::vector<ChunkObject>& wanted, const Deliver& deliver) {
  std::uint64_t total = 0;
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

ChunkedUpdateResult UpdateFromChunks(const ChunkIndex& index, const std::string& target,
                                     const std::string& work, ChunkFetcher& fetcher,
                                     std::string_view within, std::uint64_t maxFetched) {
  try {
    return Assembly(index, target, work, within, maxFetched).Run(fetcher);
  } catch (...) {
    platform::RemoveFileWithin(work, within);
    throw;
  }
}

ChunkedUpdateResult PlanFromChunks(const ChunkIndex& index, const std::string& target,
                                   const std::string& work, std::uint64_t maxFetched) {
  return Assembly(index, target, work, "", maxFetched).Plan();
}

std::string ChunkWorkNameOf(std::string_view localFile) {
  return std::string(localFile) + ".uchk";
}

}  // namespace duskmere
