// The chunk side of a publish: for a file at or above the size threshold, its
// chunk index kept when it still describes the file, or made anew (its new objects
// added to the tree's store, patched against the index the last publish wrote),
// and the value the list's chunks section gives it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "update/chunks/ChunkIndex.h"

namespace duskmere {

// Files of this size or more get a chunk index unless told otherwise.
inline constexpr std::uint64_t kDefaultChunkThreshold = 1024 * 1024;

// One file's chunk work.
struct ChunkedFile {
  std::string Source;      // native path of the content
  std::string RecordPath;  // the record's path, "\" between folders
  std::string CrcText;     // of the content, as its record gives it
  std::string IndexFile;   // native path of its index in the tree
  // Results.
  bool Written = false;  // the index was made anew (else kept as it was)
  std::uint64_t IndexSize = 0;
  std::size_t NewObjects = 0;  // objects added to the store for it
  std::uint64_t NewStoredBytes = 0;
  std::size_t PatchedChunks = 0;
};

// Keeps the file's index when it describes the file (its path, CRC and size, the
// chunk rule) and every object it uses is in the store; else indexes the file
// into the store under root and writes the index, both unflushed (the caller
// flushes the file system before the list names them). Raises Error when the file
// changed since its CRC was taken, or a file cannot be read or written.
void PublishChunks(ChunkedFile& file, const std::string& root, int level);

}  // namespace duskmere
