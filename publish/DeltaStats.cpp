/*
 * Measures what an update from one file to another would cost, without writing anything. The old
 * file is cut into chunks that OldFileStore serves straight from that file, and the new one is
 * then indexed against them by the publisher's own IndexFile. The figures come from the resulting
 * index and from asking the store which chunks are old, so every old chunk has to be registered
 * before IndexFile runs.
 */
#include "publish/DeltaStats.h"

#include <unordered_map>
#include <unordered_set>

#include "platform/Error.h"
#include "platform/File.h"
#include "publish/ChunkIndexer.h"
#include "publish/ChunkStore.h"

namespace duskmere {

namespace {

// A store that holds the old file's chunks where they lie in the old file, and
// only notes the objects put into it: nothing is written.
class OldFileStore : public ChunkStore {
 public:
  explicit OldFileStore(const std::string& oldFile) { file_.Open(oldFile); }

  void AddOld(const ChunkId& id, std::uint64_t offset, std::uint32_t size) {
    // A chunk that occurs twice keeps its first place, which serves as well since equal ids mean
    // equal bytes.
    old_.emplace(id, Place{offset, size});
  }

  std::optional<std::uint32_t> StoredSize(const ChunkId& id) override {
    if (const auto it = old_.find(id); it != old_.end()) return it->second.Size;
    // Objects put during this run count as present, so a chunk that repeats in the new file is not
    // counted as a new object again.
    if (const auto it = put_.find(id); it != put_.end()) return it->second;
    return std::nullopt;
  }

  void Put(const ChunkId& id, std::string_view stored) override {
    put_.emplace(id, static_cast<std::uint32_t>(stored.size()));
  }

  // An old chunk, stored as it is.
  std::string Get(const ChunkId& id) override {
    const auto it = old_.find(id);
    // Only old chunks can be read back, because Put keeps the size of an object and drops its
    // bytes.
    if (it == old_.end()) throw Error("no such chunk " + ChunkIdText(id));
    std::string bytes(it->second.Size, '\0');
    if (file_.ReadAt(it->second.Offset, bytes.data(), bytes.size()) != bytes.size()) {
      throw Error(Error::Cause{"Cannot read file", file_.Path(), 0, "It was cut short"});
    }
    return bytes;
  }

  bool IsOld(const ChunkId& id) const { return old_.count(id) != 0; }

 private:
  struct Place {
    std::uint64_t Offset;
    std::uint32_t Size;
  };
  platform::RandomAccessFile file_;
  std::unordered_map<ChunkId, Place, ChunkIdHash> old_;
  std::unordered_map<ChunkId, std::uint32_t, ChunkIdHash> put_;
};

}  // namespace

DeltaStats CompareReleases(const std::string& oldFile, const std::string& newFile, int level) {
  DeltaStats stats;
  OldFileStore store(oldFile);
  // The old release as a first publish would index it: every chunk an object.
  ChunkIndex before;
  before.Path = "old";
  before.FileSize = CutFile(oldFile, kDefaultChunkParams, [&](const CutChunk& c) {
    const auto size = static_cast<std::uint32_t>(c.Bytes.size());
    store.AddOld(c.Id, c.Offset, size);
    // Equal sizes mark the chunk as stored uncompressed, which is the form Get returns. The size
    // is not 0, so the entry is unpatched and IndexFile may take bytes from it.
    before.Entries.push_back(ChunkEntry{c.Id, size, size});
  });
  stats.OldChunks = before.Entries.size();
  stats.OldBytes = before.FileSize;

  ChunkEncoder encoder(level);
  const IndexedFile after = IndexFile(newFile, "new", store, &before, encoder);
  const ChunkIndex& index = after.Index;
  stats.NewChunks = index.Entries.size();
  stats.NewBytes = index.FileSize;
  stats.PatchedChunks = after.PatchedChunks;
  stats.NewObjects = after.NewObjects;
  stats.NewStoredBytes = after.NewStoredBytes;
  stats.IndexBytes = SerializeChunkIndex(index).size();
  std::unordered_set<ChunkId, ChunkIdHash> counted;  // an object is fetched once
  for (const ChunkEntry& e : index.Entries) {
    if (store.IsOld(e.Id)) {
      // Old chunks are counted at each occurrence, new objects once: a 65536-byte chunk occurring
      // twice adds 131072 to SameBytes if old, but 65536 to NewObjectBytes if new.
      ++stats.SameChunks;
      stats.SameBytes += e.Size;
    } else if (e.StoredSize != 0 && counted.insert(e.Id).second) {
      stats.NewObjectBytes += e.Size;
    }
  }
  for (const ChunkObject& o : index.Objects) {
    // New objects that hold only the changed bytes of patched chunks appear here, not as entries.
    // Sharing counted with the loop above keeps an object used both ways from being added twice.
    if (!store.IsOld(o.Id) && counted.insert(o.Id).second) stats.NewObjectBytes += o.Size;
  }
  return stats;
}

}  // namespace duskmere
