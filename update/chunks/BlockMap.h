// The block map of a chunk object stored as it is: the object cut again, by a
// finer rule, into blocks named by their hash. A client that lacks the object
// but holds some of its blocks (the bytes an edit left in place around it) takes
// those from its own file and asks the server only for the rest, as byte ranges
// of the object; the object is still checked whole by its own hash. Maps lie
// under their own folder of the tree, as "blocks/ab/<id of the object>"; an
// object without one is fetched whole, so trees published before maps existed
// serve as they did.
//
// Blocks are cut where the gear hash of the last 64 bytes has its top 11 bits
// zero (2 KiB apart on average), but never closer than kMinBlock and never
// further than kMaxBlock apart. With so small a floor, two cuts of the same bytes
// that began at other places agree again within a block or so: the blocks after
// an edit are found again at once.
//
// The format is binary, little-endian: "DMCB", u32 block count, then the blocks
// in order (the first 16 bytes of the block's chunk hash, u32 size). It comes
// from the server, which is not trusted: ParseBlockMap takes only a map whose
// sizes follow the rule and add up to the object's size.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "update/chunks/ChunkIndex.h"

namespace duskmere {

inline constexpr std::uint32_t kMinBlock = 256;
inline constexpr std::uint32_t kMaxBlock = 16 * 1024;
// Objects smaller than this get no map: their blocks would spare too little.
inline constexpr std::uint32_t kMinMappedObject = 16 * 1024;
// The folder of the tree that holds the maps.
inline constexpr const char* kBlockMapFolder = "blocks";

using BlockId = std::array<unsigned char, 16>;

struct Block {
  BlockId Id{};
  std::uint32_t Size = 0;
};

struct BlockIdHash {
  std::size_t operator()(const BlockId& id) const;
};

// The blocks of content by the rule above, from its first byte, each hashed.
std::vector<Block> CutBlocks(std::string_view content);

std::string SerializeBlockMap(const std::vector<Block>& blocks);

// The blocks of an object of objectSize bytes from a map's bytes: every block but
// the last between kMinBlock and kMaxBlock, sizes adding up to objectSize, and
// nothing after them. Raises Error kDamagedIndexMessage for anything else.
std::vector<Block> ParseBlockMap(std::string_view bytes, std::uint32_t objectSize);

// The most bytes an honest map of an object of objectSize bytes has.
std::uint64_t BlockMapLimit(std::uint32_t objectSize);

// The path of an object's map under the tree's root: "blocks/ab/abcdef..."
std::string BlockMapPath(const ChunkId& id);

}  // namespace duskmere
