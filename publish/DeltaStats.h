// What a patch costs before it is published: the chunk counts of an old and a new
// release of one file, and the bytes a client holding the old one transfers to
// reach the new one, worked out by the very indexing a publish does (the new
// release patched against the old) without writing a store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "update/chunks/ChunkIndex.h"

namespace duskmere {

struct DeltaStats {
  std::size_t OldChunks = 0;
  std::uint64_t OldBytes = 0;
  std::size_t NewChunks = 0;
  std::uint64_t NewBytes = 0;
  std::size_t SameChunks = 0;  // new chunks the old file holds whole
  std::uint64_t SameBytes = 0;
  std::size_t PatchedChunks = 0;     // new chunks made of parts
  std::size_t NewObjects = 0;        // objects the client lacks and fetches
  std::uint64_t NewObjectBytes = 0;  // their content
  std::uint64_t NewStoredBytes = 0;  // what they weigh on the wire
  std::uint64_t IndexBytes = 0;      // the new release's index
  // The bytes a client with the old file transfers: the index and the objects.
  std::uint64_t TransferBytes() const { return IndexBytes + NewStoredBytes; }
};

// Compares the files at oldFile and newFile (path texts); level is the zstd level
// of the objects, as publish's. Raises Error when either cannot be read.
DeltaStats CompareReleases(const std::string& oldFile, const std::string& newFile, int level);

}  // namespace duskmere
