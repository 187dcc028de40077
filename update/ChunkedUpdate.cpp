#include "update/ChunkedUpdate.h"

#include <optional>
#include <unordered_map>

#include "core/Error.h"
#include "platform/FileMove.h"
#include "platform/Platform.h"
#include "platform/RandomAccess.h"
#include "update/ChunkCodec.h"
#include "update/Crc.h"

namespace duskmere {

namespace {

// Counts the bytes of one object's fetch into a running total, and cuts the fetch
// off once it brings more than the object's stored size.
class ObjectObserver : public FetchObserver {
 public:
  ObjectObserver(FetchObserver& outer, std::uint64_t before, std::uint64_t limit)
      : outer_(outer), before_(before), limit_(limit) {}
  void Progress(std::int64_t bytesSoFar) override {
    const auto bytes = static_cast<std::uint64_t>(bytesSoFar);
    if (bytes > limit_) tooLong_ = true;
    // DownloadFile ends every fetch with 0: the total goes on from here.
    if (bytes > 0) outer_.Progress(static_cast<std::int64_t>(before_ + std::min(bytes, limit_)));
  }
  bool StopNow() override { return tooLong_ || outer_.StopNow(); }
  bool TooLong() const { return tooLong_; }

 private:
  FetchObserver& outer_;
  std::uint64_t before_;
  std::uint64_t limit_;
  bool tooLong_ = false;
};

// Where one chunk's bytes lie in a local file.
struct Local {
  std::uint64_t Offset = 0;
  std::uint32_t Size = 0;
};

// Bytes of an object that belong at a place of the output.
struct Use {
  std::size_t Entry = 0;
  std::uint64_t To = 0;  // offset in the output
  std::uint32_t From = 0;
  std::uint32_t Length = 0;
};

class Assembly {
 public:
  Assembly(const ChunkIndex& index, const std::string& target, const std::string& work)
      : index_(index), target_(target), work_(work), offsets_(EntryOffsets(index)),
        pendingParts_(index.Entries.size(), 0) {}

  ChunkedUpdateResult Run(ChunkFetcher& fetcher) {
    result_.Chunks = index_.Entries.size();
    std::vector<bool> done(index_.Entries.size(), false);
    FindLocalChunks();
    platform::RandomWriter out(work_);
    out_ = &out;
    if (out.Size() == index_.FileSize) {
      KeepVerifiedEntries(done);
    } else {
      out.Resize(0);
      out.Resize(index_.FileSize);
    }
    PlanAndCopy(done);
    if (!wanted_.empty()) {
      result_.FetchedObjects = wanted_.size();
      std::vector<bool> arrived(wanted_.size(), false);
      const bool complete = fetcher.Fetch(wanted_, [&](std::size_t which, std::string_view stored) {
        if (which >= wanted_.size() || arrived[which]) throw Error(kChunkMissingMessage);
        arrived[which] = true;
        result_.FetchedBytes += stored.size();
        WriteUses(uses_[which], decoder_.Decode(wanted_[which], stored));
      });
      if (!complete) {
        out.Close();
        result_.Stopped = true;
        return result_;
      }
      for (std::size_t w = 0; w < wanted_.size(); ++w) {
        if (!arrived[w]) {
          throw Error(std::string(kChunkMissingMessage) + " " + ChunkIdText(wanted_[w].Id));
        }
      }
    }
    out.Close();
    out_ = nullptr;
    if (FileCrc(work_) != index_.FileCrc) throw Error(kAssembledCrcMessage);
    platform::CopyFileMode(target_, work_);
    platform::MoveFileOver(work_, target_);
    return result_;
  }

 private:
  // Cuts the local file by the index's rule and keeps where each chunk the index
  // names (as an entry or as an object of its parts) lies in it.
  void FindLocalChunks() {
    if (!platform::FileExists(target_)) return;
    std::unordered_map<ChunkId, bool, ChunkIdHash> named;
    for (const ChunkEntry& e : index_.Entries) named.emplace(e.Id, true);
    for (const ChunkObject& o : index_.Objects) named.emplace(o.Id, true);
    CutFile(target_, index_.Params, [&](const CutChunk& c) {
      if (named.count(c.Id) != 0) {
        local_.emplace(c.Id, Local{c.Offset, static_cast<std::uint32_t>(c.Bytes.size())});
      }
    });
    if (!local_.empty()) reader_.emplace(target_);
  }

  // A work file of the file's size is taken to be an earlier attempt at this very
  // index: every entry whose bytes already hash right there is kept as it is.
  void KeepVerifiedEntries(std::vector<bool>& done) {
    for (std::size_t j = 0; j < index_.Entries.size(); ++j) {
      const ChunkEntry& e = index_.Entries[j];
      buffer_.resize(e.Size);
      out_->ReadAt(offsets_[j], buffer_.data(), e.Size);
      if (HashChunk(buffer_.data(), e.Size) == e.Id) {
        done[j] = true;
        ++result_.ReusedChunks;
      }
    }
  }

  void CopyLocal(const Local& from, std::uint32_t offset, std::uint32_t length, std::uint64_t to) {
    buffer_.resize(length);
    reader_->ReadAt(from.Offset + offset, buffer_.data(), length);
    out_->WriteAt(to, buffer_.data(), length);
  }

  // Copies what the local file has and lists the objects to fetch, each with the
  // places its bytes go to.
  void PlanAndCopy(const std::vector<bool>& done) {
    std::unordered_map<ChunkId, std::size_t, ChunkIdHash> place;
    auto want = [&](const ChunkObject& object, const Use& use) {
      const auto [it, added] = place.emplace(object.Id, wanted_.size());
      if (added) {
        wanted_.push_back(object);
        uses_.emplace_back();
      }
      uses_[it->second].push_back(use);
    };
    std::size_t part = 0;
    for (std::size_t j = 0; j < index_.Entries.size(); ++j) {
      const ChunkEntry& e = index_.Entries[j];
      const std::size_t firstPart = part;
      while (part < index_.Parts.size() && index_.Parts[part].Entry == j) ++part;
      if (done[j]) continue;
      if (const auto it = local_.find(e.Id); it != local_.end() && it->second.Size == e.Size) {
        CopyLocal(it->second, 0, e.Size, offsets_[j]);
        ++result_.ReusedChunks;
        continue;
      }
      if (e.StoredSize != 0) {
        want(ChunkObject{e.Id, e.Size, e.StoredSize}, Use{j, offsets_[j], 0, e.Size});
        continue;
      }
      std::uint64_t to = offsets_[j];
      for (std::size_t k = firstPart; k < part; ++k) {
        const ChunkPart& p = index_.Parts[k];
        const ChunkObject& o = index_.Objects[p.Object];
        if (const auto it = local_.find(o.Id); it != local_.end() && it->second.Size == o.Size) {
          CopyLocal(it->second, p.Offset, p.Length, to);
        } else {
          want(o, Use{j, to, p.Offset, p.Length});
          ++pendingParts_[j];
        }
        to += p.Length;
      }
      if (pendingParts_[j] == 0) VerifyPatched(j);
    }
  }

  void WriteUses(const std::vector<Use>& uses, std::string_view content) {
    for (const Use& u : uses) {
      out_->WriteAt(u.To, content.data() + u.From, u.Length);
      const ChunkEntry& e = index_.Entries[u.Entry];
      if (e.StoredSize == 0 && --pendingParts_[u.Entry] == 0) VerifyPatched(u.Entry);
    }
  }

  // A patched entry is checked by its own hash once all its parts are written.
  void VerifyPatched(std::size_t j) {
    const ChunkEntry& e = index_.Entries[j];
    buffer_.resize(e.Size);
    out_->ReadAt(offsets_[j], buffer_.data(), e.Size);
    if (HashChunk(buffer_.data(), e.Size) != e.Id) {
      throw Error(std::string(kDamagedIndexMessage) + ": " + ChunkIdText(e.Id) +
                  " does not come out of its parts");
    }
  }

  const ChunkIndex& index_;
  const std::string& target_;
  const std::string& work_;
  std::vector<std::uint64_t> offsets_;
  std::vector<std::uint32_t> pendingParts_;
  std::unordered_map<ChunkId, Local, ChunkIdHash> local_;
  std::optional<platform::RandomReader> reader_;
  platform::RandomWriter* out_ = nullptr;
  std::vector<ChunkObject> wanted_;
  std::vector<std::vector<Use>> uses_;
  ChunkDecoder decoder_;
  std::string buffer_;
  ChunkedUpdateResult result_;
};

}  // namespace

bool DownloadChunkFetcher::Fetch(const std::vector<ChunkObject>& wanted, const Deliver& deliver) {
  std::uint64_t total = 0;
  for (std::size_t w = 0; w < wanted.size(); ++w) {
    const ChunkObject& o = wanted[w];
    ObjectObserver observer(observer_, total, o.StoredSize);
    const bool fetched =
        DownloadFile(baseUrl_ + ChunkObjectPath(o.Id), scratch_, observer, options_);
    if (!fetched && !observer.TooLong()) {
      platform::RemoveFile(scratch_);
      if (observer_.StopNow()) return false;
      throw Error(std::string(kChunkMissingMessage) + " " + ChunkIdText(o.Id));
    }
    std::string stored;
    if (fetched) stored = platform::ReadFile(scratch_);
    platform::RemoveFile(scratch_);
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
                                     const std::string& work, ChunkFetcher& fetcher) {
  try {
    return Assembly(index, target, work).Run(fetcher);
  } catch (...) {
    platform::RemoveFile(work);
    throw;
  }
}

std::string ChunkWorkNameOf(std::string_view localFile) {
  return std::string(localFile) + ".uchk";
}

}  // namespace duskmere
