// Content-defined chunking: where a file is cut into chunks, and the name of a
// chunk. The cut rule is a gear rolling hash (FastCDC's normalized form): after
// each byte h = (h << 1) + Gear[byte], so the top bits of h depend on the last 64
// bytes alone and a cut found in some content is found wherever that content
// stands. Publisher and client cut with the same rule; it is part of the chunk
// index format and must never change for a given index version.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace duskmere {

// The bounds of a cut. Below Min there is no cut. From Min to the normal size
// (three quarters of Average) a cut needs the top log2(Average)+2 bits of h to be
// zero, from there to Max only the top log2(Average)-2, and at Max the chunk ends
// regardless; only the last chunk of a file may be shorter than Min. Average is a
// power of two. With the defaults chunks of random data average 62 KiB.
struct ChunkParams {
  std::uint32_t Min = 16 * 1024;
  std::uint32_t Average = 64 * 1024;
  std::uint32_t Max = 256 * 1024;
};

inline constexpr ChunkParams kDefaultChunkParams{};

// The largest chunk any index may declare, so that a client's buffers stay small.
inline constexpr std::uint32_t kMaxChunkLimit = 1024 * 1024;

// True when the parameters can be cut with: 1 KiB <= Min <= the normal size,
// Average <= Max <= kMaxChunkLimit and Average a power of two.
bool ValidChunkParams(const ChunkParams& params);

// The gear table: 256 64-bit values from SplitMix64 seeded with
// 0x6475736B6D657265 ("duskmere" in ASCII), entry n being its (n+1)-th output.
const std::array<std::uint64_t, 256>& GearTable();

// The length of the chunk that begins at data: the first cut by the rule, or
// size when the data ends before a cut (the caller passes at least Max bytes
// unless these are the file's last). Precondition: ValidChunkParams(params).
std::size_t NextCut(const ChunkParams& params, const unsigned char* data, std::size_t size);

// A chunk's name: the BLAKE2b-256 hash of its content (libsodium's
// crypto_generichash, unkeyed, 32-byte output).
using ChunkId = std::array<unsigned char, 32>;

ChunkId HashChunk(const void* data, std::size_t size);

// 64 lower-case hexadecimal digits.
std::string ChunkIdText(const ChunkId& id);

struct ChunkIdHash {
  std::size_t operator()(const ChunkId& id) const;
};

// One chunk of a file as CutFile found it. Bytes points into CutFile's buffer and
// is valid only during the callback.
struct CutChunk {
  std::uint64_t Offset = 0;
  std::string_view Bytes;
  ChunkId Id{};
};

// Reads the file at path (a path text) once, in blocks of 4 MiB, and calls onChunk
// for every chunk in order, on the calling thread. The chunks of a block are named
// on up to hashThreads threads; with more than one, while the next block is read
// and cut (two blocks in memory, else one, and one chunk). Returns
// the file's size. Raises Error naming the file when it cannot be opened or read,
// and passes on what onChunk raises.
std::uint64_t CutFile(const std::string& path, const ChunkParams& params,
                      const std::function<void(const CutChunk&)>& onChunk,
                      unsigned hashThreads = 1);

}  // namespace duskmere
