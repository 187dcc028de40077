// Makes the chunk index of one file for the publisher: the file is cut by the
// chunk rule, and every chunk the store lacks is added to it, either as an object
// of its own or, when the previous release's index of the same file shows that the
// chunk begins or ends with bytes an edit left in place, patched: those bytes as
// slices of the previous release's chunks and only the rest as a new object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "publish/ChunkStore.h"
#include "update/chunks/ChunkIndex.h"

namespace duskmere {

struct IndexedFile {
  ChunkIndex Index;
  std::size_t NewObjects = 0;        // objects this call added to the store
  std::uint64_t NewStoredBytes = 0;  // their stored bytes
  std::size_t PatchedChunks = 0;     // entries made of parts
};

// The index of the file at source (a path text) for the record path recordPath.
// previous, when not null, is the index the last release published for the file;
// only its unpatched entries are taken bytes from, and its patched entries are
// kept as they were when their chunk comes back. Raises Error when the file
// cannot be read, changes while it is read, or the store cannot be written.
IndexedFile IndexFile(const std::string& source, const std::string& recordPath, ChunkStore& store,
                      const ChunkIndex* previous, ChunkEncoder& encoder,
                      const ChunkParams& params = kDefaultChunkParams);

}  // namespace duskmere
