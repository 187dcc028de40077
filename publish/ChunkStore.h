// The publisher's chunk objects: how an object is encoded, where a published tree
// keeps them (content-addressed files under "chunks/", immutable once written and
// shared by every file and every release), and the pruning of objects that no
// index of the current list uses any more.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "update/chunks/ChunkIndex.h"

namespace duskmere {

// zstd level of the objects: a small patch costs what a chunk costs to make, and
// level 6 keeps publishing at Deflate's speed while it compresses better.
inline constexpr int kChunkLevel = 6;

// Encodes objects one after another, reusing its zstd context. Not to be shared
// between threads.
class ChunkEncoder {
 public:
  explicit ChunkEncoder(int level = kChunkLevel);
  ~ChunkEncoder();
  ChunkEncoder(const ChunkEncoder&) = delete;
  ChunkEncoder& operator=(const ChunkEncoder&) = delete;

  // The stored form of content: one zstd frame (with the content's size in it) when
  // that saves at least 1/32 of the bytes, else the content itself. The view stays
  // valid until the next call.
  std::string_view Encode(std::string_view content);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
  std::string buffer_;
};

// Where objects are kept. Implementations may be used from several threads at once.
class ChunkStore {
 public:
  virtual ~ChunkStore() = default;
  // The stored size of the object, or nothing when the store lacks it.
  virtual std::optional<std::uint32_t> StoredSize(const ChunkId& id) = 0;
  // Adds an object in its stored form (ChunkEncoder's output for its content).
  virtual void Put(const ChunkId& id, std::string_view stored) = 0;
  // The stored bytes of an object the store has. Raises Error when it cannot be read.
  virtual std::string Get(const ChunkId& id) = 0;
  // Adds the block map of an object stored as it is; a store that serves no
  // client keeps none.
  virtual void PutBlockMap(const ChunkId& id, std::string_view map);
};

// The objects of a published tree: root/chunks/ab/abcd... Objects are written
// through a temporary name and renamed, never flushed one by one:
// platform::FlushFileSystem of root must come before anything names them.
class FolderChunkStore : public ChunkStore {
 public:
  explicit FolderChunkStore(std::string root) : root_(std::move(root)) {}
  std::optional<std::uint32_t> StoredSize(const ChunkId& id) override;
  void Put(const ChunkId& id, std::string_view stored) override;
  std::string Get(const ChunkId& id) override;
  // As root/blocks/ab/abcd... (the object's id), written as objects are.
  void PutBlockMap(const ChunkId& id, std::string_view map) override;

 private:
  // Writes bytes at path under root through a temporary name.
  void Write(const std::string& path, std::string_view bytes);
  std::string root_;
};

struct PruneResult {
  std::size_t Kept = 0;     // objects some index of the list uses
  std::size_t Removed = 0;  // objects removed (or, in a dry run, that would be)
  std::uint64_t RemovedBytes = 0;
  std::size_t ContentRemoved = 0;  // content names removed (or that would be), signatures aside
  std::uint64_t ContentRemovedBytes = 0;
};

// Removes every object under root/chunks that no index named by root/updates.lst
// uses (an entry's own object or an object its parts take bytes from), the block
// maps under root/blocks of objects not in use, and the temporary files an
// interrupted publish left in either; likewise the content names under
// root/content (update/list/ContentNames) and their signatures that the list's
// content section does not name. Files whose names are not an object's or a
// content name's are left alone. With dryRun nothing is removed. Raises Error, before
// removing anything, when an index the list names cannot be read or is damaged;
// must not run while a publish writes the same tree.
PruneResult PruneChunks(const std::string& root, bool dryRun);

}  // namespace duskmere
