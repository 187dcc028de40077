// The chunk index parser over arbitrary bytes: it takes an index or raises
// kDamagedIndexMessage, never anything else; what it takes is written back to the
// very same bytes, its chunks add up to the file, and every part lies inside its
// object.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/FuzzSupport.h"
#include "platform/Error.h"
#include "update/chunks/ChunkIndex.h"
#include "update/chunks/ChunkedUpdate.h"
#include "update/list/Crc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace duskmere;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ChunkIndex index;
  try {
    index = ParseChunkIndex(bytes);
  } catch (const Error& e) {
    fuzzing::Require(std::string_view(e.what()) == kDamagedIndexMessage, "only the damage message");
    return 0;
  }
  fuzzing::Require(SerializeChunkIndex(index) == bytes, "an index is written back as it was read");
  const std::vector<std::uint64_t> offsets = EntryOffsets(index);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < index.Entries.size(); ++i) {
    fuzzing::Require(offsets[i] == total, "entries follow one another");
    fuzzing::Require(index.Entries[i].Size <= index.Params.Max, "no chunk beyond the maximum");
    total += index.Entries[i].Size;
  }
  fuzzing::Require(total == index.FileSize, "the chunks make the file");
  fuzzing::Require(index.Entries.size() <= index.FileSize / index.Params.Min + 1,
                   "the count is bounded by the size");
  for (const ChunkPart& p : index.Parts) {
    const ChunkObject& o = index.Objects.at(p.Object);
    fuzzing::Require(std::uint64_t{p.Offset} + p.Length <= o.Size, "a part lies inside its object");
    fuzzing::Require(index.Entries.at(p.Entry).StoredSize == 0, "only patched chunks have parts");
  }
  // Bound to its own record it is taken; to another one it is refused.
  const std::string crc = CrcText(index.FileCrc);
  ReadChunkIndexFor(bytes, size, index.Path, crc);
  try {
    ReadChunkIndexFor(bytes, size, index.Path + "x", crc);
    fuzzing::Require(false, "an index for another path is refused");
  } catch (const Error&) {
  }
  return 0;
}
