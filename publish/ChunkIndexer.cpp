#include "publish/ChunkIndexer.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/Error.h"
#include "platform/File.h"
#include "update/chunks/BlockMap.h"
#include "update/chunks/ChunkCodec.h"
#include "update/list/Crc.h"

namespace duskmere {

namespace {

// A patch is worth its parts only when they spare this much of the chunk.
constexpr std::uint32_t kMinSlicedBytes = 1024;

// One chunk of the new file as the cut found it.
struct Cut {
  ChunkId Id{};
  std::uint64_t Offset = 0;
  std::uint32_t Size = 0;
  bool Done = false;  // Entry (and its parts, if any) is final
  ChunkEntry Entry;
  std::vector<ChunkPart> Parts;  // Object holds an index into Indexer::objects_
};

// A slice of an object, before the object has its place in the index's table.
struct Slice {
  ChunkObject Object;
  std::uint32_t Offset = 0;
  std::uint32_t Length = 0;
};

class Indexer {
 public:
  Indexer(const std::string& source, ChunkStore& store, const ChunkIndex* previous,
          ChunkEncoder& encoder)
      : source_(source), store_(store), previous_(previous), encoder_(encoder) {}

  IndexedFile Run(const std::string& recordPath, const ChunkParams& params) {
    std::uint32_t crc = 0xFFFFFFFFu;
    const std::uint64_t size = CutFile(source_, params, [&](const CutChunk& c) {
      crc = CrcUpdate(crc, c.Bytes.data(), c.Bytes.size());
      Cut cut;
      cut.Id = c.Id;
      cut.Offset = c.Offset;
      cut.Size = static_cast<std::uint32_t>(c.Bytes.size());
      // Without a previous release nothing can be patched: the object is stored at
      // once, while its bytes are at hand.
      if (!Reuse(cut) && previous_ == nullptr) StoreWhole(cut, c.Bytes);
      cuts_.push_back(std::move(cut));
    });
    if (previous_ != nullptr) PatchRuns();
    result_.Index.Params = params;
    result_.Index.FileSize = size;
    result_.Index.FileCrc = crc ^ 0xFFFFFFFFu;
    result_.Index.Path = recordPath;
    result_.Index.Objects = objects_;
    for (std::size_t i = 0; i < cuts_.size(); ++i) {
      result_.Index.Entries.push_back(cuts_[i].Entry);
      for (ChunkPart part : cuts_[i].Parts) {
        part.Entry = static_cast<std::uint32_t>(i);
        result_.Index.Parts.push_back(part);
      }
    }
    return std::move(result_);
  }

 private:
  // The stored size of an object the store holds in a usable form.
  std::optional<std::uint32_t> Stored(const ChunkId& id, std::uint32_t size) {
    const auto stored = store_.StoredSize(id);
    if (!stored || *stored > size) return std::nullopt;
    return stored;
  }

  // Takes the chunk from the store, or as the previous release patched it. False
  // when the store has neither.
  bool Reuse(Cut& cut) {
    if (auto stored = Stored(cut.Id, cut.Size)) {
      cut.Entry = ChunkEntry{cut.Id, cut.Size, *stored};
      cut.Done = true;
      return true;
    }
    if (previous_ == nullptr) return false;
    IndexPrevious();
    const auto it = patchedBefore_.find(cut.Id);
    if (it == patchedBefore_.end()) return false;
    std::vector<ChunkPart> parts;
    for (std::size_t k = firstPartBefore_[it->second]; k < firstPartBefore_[it->second + 1]; ++k) {
      const ChunkPart& p = previous_->Parts[k];
      const ChunkObject& o = previous_->Objects[p.Object];
      const auto stored = Stored(o.Id, o.Size);
      if (!stored) return false;
      parts.push_back(
          ChunkPart{0, PlaceObject(ChunkObject{o.Id, o.Size, *stored}), p.Offset, p.Length});
    }
    cut.Entry = ChunkEntry{cut.Id, cut.Size, 0};
    cut.Parts = std::move(parts);
    cut.Done = true;
    ++result_.PatchedChunks;
    return true;
  }

  // Builds the look-ups into the previous index, once.
  void IndexPrevious() {
    if (previousIndexed_) return;
    previousIndexed_ = true;
    const std::size_t n = previous_->Entries.size();
    for (std::size_t k = 0; k < n; ++k) {
      const ChunkEntry& e = previous_->Entries[k];
      if (e.StoredSize == 0) patchedBefore_.emplace(e.Id, k);
      positionsBefore_[e.Id].push_back(k);
    }
    offsetsBefore_ = EntryOffsets(*previous_);
    // Parts come in entry order: entry k's are [firstPartBefore_[k], firstPartBefore_[k+1]).
    firstPartBefore_.assign(n + 1, 0);
    for (const ChunkPart& p : previous_->Parts) ++firstPartBefore_[p.Entry + 1];
    for (std::size_t k = 0; k < n; ++k) firstPartBefore_[k + 1] += firstPartBefore_[k];
  }

  std::uint32_t PlaceObject(const ChunkObject& object) {
    const auto [it, added] = objectPlace_.emplace(object.Id, objects_.size());
    if (added) objects_.push_back(object);
    return static_cast<std::uint32_t>(it->second);
  }

  // Stores content as an object unless the store has it; its stored size.
  std::uint32_t Put(const ChunkId& id, std::string_view content) {
    const auto size = static_cast<std::uint32_t>(content.size());
    if (auto stored = Stored(id, size)) return *stored;
    const std::string_view stored = encoder_.Encode(content);
    store_.Put(id, stored);
    // An object stored as it is can be fetched in parts: its map says which.
    if (stored.size() == content.size() && size >= kMinMappedObject) {
      store_.PutBlockMap(id, SerializeBlockMap(CutBlocks(content)));
    }
    ++result_.NewObjects;
    result_.NewStoredBytes += stored.size();
    return static_cast<std::uint32_t>(stored.size());
  }

  void StoreWhole(Cut& cut, std::string_view bytes) {
    cut.Entry = ChunkEntry{cut.Id, cut.Size, Put(cut.Id, bytes)};
    cut.Done = true;
  }

  [[noreturn]] void Changed() const {
    throw Error("The file \"" + source_ + "\" changed while it was published");
  }

  // Fills out from the new file at offset; a file that ends first has changed.
  void ReadNew(std::uint64_t offset, std::string& out) {
    if (!reader_.IsOpen()) reader_.Open(source_);
    if (reader_.ReadAt(offset, out.data(), out.size()) != out.size()) Changed();
  }

  // The bytes of a chunk of the new file, read again and checked against the cut.
  const std::string& ReadCut(const Cut& cut) {
    newBytes_.resize(cut.Size);
    ReadNew(cut.Offset, newBytes_);
    if (HashChunk(newBytes_.data(), newBytes_.size()) != cut.Id) Changed();
    return newBytes_;
  }

  // The content of an unpatched entry of the previous index, or nothing when it is
  // patched or its object cannot be read as it should be.
  std::optional<std::string> PreviousContent(std::size_t k) {
    const ChunkEntry& e = previous_->Entries[k];
    if (e.StoredSize == 0) return std::nullopt;
    try {
      const std::string stored = store_.Get(e.Id);
      const ChunkObject object{e.Id, e.Size, static_cast<std::uint32_t>(stored.size())};
      return std::string(decoder_.Decode(object, stored));
    } catch (const Error&) {
      return std::nullopt;
    }
  }

  // The new chunks that are neither in the store nor patched before come in runs
  // between chunks that are. Each run is compared with the previous release's
  // bytes between the same neighbours: the run's first bytes and last bytes that
  // equal them become slices, the rest new objects.
  void PatchRuns() {
    IndexPrevious();
    std::size_t oldFloor = 0;  // previous entries before this are behind us
    for (std::size_t i = 0; i < cuts_.size();) {
      if (cuts_[i].Done) {
        ++i;
        continue;
      }
      std::size_t end = i;
      while (end < cuts_.size() && !cuts_[end].Done) ++end;
      PatchRun(i, end, oldFloor);
      i = end;
    }
  }

  // The first position at or after floor of the id in the previous index.
  std::optional<std::size_t> PreviousPosition(const ChunkId& id, std::size_t floor) {
    const auto it = positionsBefore_.find(id);
    if (it == positionsBefore_.end()) return std::nullopt;
    const auto at = std::lower_bound(it->second.begin(), it->second.end(), floor);
    if (at == it->second.end()) return std::nullopt;
    return *at;
  }

  void PatchRun(std::size_t first, std::size_t end, std::size_t& oldFloor) {
    // The previous entries between the run's neighbours, found in the same order.
    std::optional<std::size_t> oldFirst = 0;
    if (first > 0) {
      const auto before = PreviousPosition(cuts_[first - 1].Id, oldFloor);
      oldFirst = before ? std::optional<std::size_t>(*before + 1) : std::nullopt;
    }
    std::optional<std::size_t> oldEnd = previous_->Entries.size();
    if (oldFirst && end < cuts_.size()) oldEnd = PreviousPosition(cuts_[end].Id, *oldFirst);
    if (!oldFirst || !oldEnd || *oldEnd <= *oldFirst) {
      for (std::size_t i = first; i < end; ++i) StoreWhole(cuts_[i], ReadCut(cuts_[i]));
      return;
    }
    oldFloor = *oldEnd;
    const std::uint64_t newStart = cuts_[first].Offset;
    const std::uint64_t newLength = cuts_[end - 1].Offset + cuts_[end - 1].Size - newStart;
    const std::uint64_t oldStart = offsetsBefore_[*oldFirst];
    const std::uint64_t oldLength = EndOf(*oldEnd - 1) - oldStart;
    const std::uint64_t limit = std::min(newLength, oldLength);
    const std::uint64_t head = CommonHead(*oldFirst, *oldEnd, newStart, limit);
    const std::uint64_t tail = CommonTail(*oldFirst, *oldEnd, newStart + newLength, limit - head);
    for (std::size_t i = first; i < end; ++i) {
      Cut& cut = cuts_[i];
      const std::string& bytes = ReadCut(cut);
      const std::uint64_t from = cut.Offset - newStart;  // within the run
      const std::uint64_t to = from + cut.Size;
      std::vector<Slice> slices;
      std::uint64_t sliced = 0;
      const std::uint64_t middleFrom = std::max(from, std::min(to, head));
      const std::uint64_t middleTo = std::min(to, std::max(middleFrom, newLength - tail));
      if (from < head) sliced += SlicesOfPrevious(oldStart + from, middleFrom - from, slices);
      if (middleTo > middleFrom) {
        const std::string_view middle(bytes.data() + (middleFrom - from), middleTo - middleFrom);
        const ChunkId id = HashChunk(middle.data(), middle.size());
        const auto size = static_cast<std::uint32_t>(middle.size());
        slices.push_back(Slice{ChunkObject{id, size, 0}, 0, size});
      }
      if (to > middleTo) {
        const std::uint64_t oldAt = oldStart + oldLength - (newLength - middleTo);
        sliced += SlicesOfPrevious(oldAt, to - middleTo, slices);
      }
      if (sliced < std::max<std::uint64_t>(kMinSlicedBytes, cut.Size / 16) ||
          slices.size() > kMaxPartsPerChunk) {
        StoreWhole(cut, bytes);
        continue;
      }
      for (Slice& s : slices) {
        if (s.Object.StoredSize == 0) {
          const std::string_view middle(bytes.data() + (middleFrom - from), s.Length);
          s.Object.StoredSize = Put(s.Object.Id, middle);
        }
        cut.Parts.push_back(ChunkPart{0, PlaceObject(s.Object), s.Offset, s.Length});
      }
      cut.Entry = ChunkEntry{cut.Id, cut.Size, 0};
      cut.Done = true;
      ++result_.PatchedChunks;
    }
  }

  std::uint64_t EndOf(std::size_t k) const {
    return offsetsBefore_[k] + previous_->Entries[k].Size;
  }

  // How many bytes from newStart equal the previous entries from oldFirst on, up
  // to limit; a patched or unreadable previous entry ends the comparison.
  std::uint64_t CommonHead(std::size_t oldFirst, std::size_t oldEnd, std::uint64_t newStart,
                           std::uint64_t limit) {
    std::uint64_t same = 0;
    for (std::size_t k = oldFirst; k < oldEnd && same < limit; ++k) {
      const auto old = PreviousContent(k);
      if (!old) break;
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(old->size(), limit - same));
      compare_.resize(n);
      ReadNew(newStart + same, compare_);
      const auto diff = std::mismatch(compare_.begin(), compare_.end(), old->begin());
      same += static_cast<std::uint64_t>(diff.first - compare_.begin());
      if (diff.first != compare_.end() || n < old->size()) break;
    }
    return same;
  }

  // The same from the end: bytes before newEnd equal to the previous entries
  // before oldEnd, up to limit.
  std::uint64_t CommonTail(std::size_t oldFirst, std::size_t oldEnd, std::uint64_t newEnd,
                           std::uint64_t limit) {
    std::uint64_t same = 0;
    for (std::size_t k = oldEnd; k > oldFirst && same < limit; --k) {
      const auto old = PreviousContent(k - 1);
      if (!old) break;
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(old->size(), limit - same));
      compare_.resize(n);
      ReadNew(newEnd - same - n, compare_);
      const auto diff = std::mismatch(compare_.rbegin(), compare_.rend(), old->rbegin());
      same += static_cast<std::uint64_t>(diff.first - compare_.rbegin());
      if (diff.first != compare_.rend() || n < old->size()) break;
    }
    return same;
  }

  // Appends the slices of previous entries that hold the previous file's bytes
  // [at, at + length); returns length.
  std::uint64_t SlicesOfPrevious(std::uint64_t at, std::uint64_t length, std::vector<Slice>& out) {
    auto k = static_cast<std::size_t>(
        std::upper_bound(offsetsBefore_.begin(), offsetsBefore_.end(), at) -
        offsetsBefore_.begin() - 1);
    for (std::uint64_t left = length; left > 0; ++k) {
      const ChunkEntry& e = previous_->Entries[k];
      const auto offset = static_cast<std::uint32_t>(at - offsetsBefore_[k]);
      const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, e.Size - offset));
      const auto stored = Stored(e.Id, e.Size);
      if (!stored) throw Error("The chunk store lost " + ChunkIdText(e.Id));
      out.push_back(Slice{ChunkObject{e.Id, e.Size, *stored}, offset, n});
      at += n;
      left -= n;
    }
    return length;
  }

  const std::string& source_;
  ChunkStore& store_;
  const ChunkIndex* previous_;
  ChunkEncoder& encoder_;
  ChunkDecoder decoder_;
  platform::RandomAccessFile reader_;
  std::vector<Cut> cuts_;
  std::vector<ChunkObject> objects_;
  std::unordered_map<ChunkId, std::size_t, ChunkIdHash> objectPlace_;
  bool previousIndexed_ = false;
  std::unordered_map<ChunkId, std::size_t, ChunkIdHash> patchedBefore_;
  std::vector<std::size_t> firstPartBefore_;
  std::unordered_map<ChunkId, std::vector<std::size_t>, ChunkIdHash> positionsBefore_;
  std::vector<std::uint64_t> offsetsBefore_;
  std::string newBytes_;
  std::string compare_;
  IndexedFile result_;
};

}  // namespace

IndexedFile IndexFile(const std::string& source, const std::string& recordPath, ChunkStore& store,
                      const ChunkIndex* previous, ChunkEncoder& encoder,
                      const ChunkParams& params) {
  // A previous index cut by other parameters shares no cut with this one.
  if (previous != nullptr &&
      (previous->Params.Min != params.Min || previous->Params.Average != params.Average ||
       previous->Params.Max != params.Max)) {
    previous = nullptr;
  }
  return Indexer(source, store, previous, encoder).Run(recordPath, params);
}

}  // namespace duskmere
