// Generated file contents for the chunking tests and benchmarks: random bytes,
// text-like bytes that compress as scripts and tables do, and the edit a game
// patch makes to a pack file (regions rewritten, a block inserted).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace duskmere::testing {

// size bytes from a 64-bit Mersenne twister seeded with seed.
std::string RandomBytes(std::size_t size, std::uint64_t seed);

// size bytes of words and numbers, one record a line; zstd and Deflate shrink them
// to about a third.
std::string TextBytes(std::size_t size, std::uint64_t seed);

// What a patch does to a pack: `regions` regions of regionSize bytes spread evenly
// over the content are rewritten (new bytes of the same kind: text-like when text)
// and insertSize new bytes are inserted at a fifth of the length. The same seed
// gives the same edit. With newBytes, the bytes the edit brought in are appended to
// it, regions first.
std::string PatchEdit(const std::string& content, int regions, std::size_t regionSize,
                      std::size_t insertSize, bool text, std::uint64_t seed,
                      std::string* newBytes = nullptr);

}  // namespace duskmere::testing
