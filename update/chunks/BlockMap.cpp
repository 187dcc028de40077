/*
 * Cuts an object's content into small hashed blocks and turns the list of blocks into a binary map
 * and back. Cutting depends on the bytes alone, so equal content gives equal blocks. Writing and
 * parsing share the header and row sizes, and must change together. The parser settles the map's
 * length before it allocates rows, then checks each size and their sum.
 */
#include "update/chunks/BlockMap.h"

#include <algorithm>
#include <cstring>

#include "platform/Error.h"

namespace duskmere {

namespace {

constexpr char kMagic[4] = {'D', 'M', 'C', 'B'};
constexpr std::size_t kHeaderSize = 4 + 4;
constexpr std::size_t kRowSize = 16 + 4;
// A cut where the top bits of the gear hash are zero: 1 in 2048.
constexpr int kCutShift = 64 - 11;

// Returns the length of the block at the front of data, at least 1 when size is. A cut falls after
// the byte that completes the hash, so the shortest block cut by the hash is kMinBlock + 1, or 257
// bytes.
std::size_t NextBlockCut(const unsigned char* data, std::size_t size) {
  if (size <= kMinBlock) return size;
  const std::array<std::uint64_t, 256>& gear = GearTable();
  const std::size_t end = std::min<std::size_t>(size, kMaxBlock);
  std::uint64_t h = 0;
  // The hash covers the 64 bytes before each place, so it starts that far back.
  for (std::size_t i = kMinBlock - 64; i < kMinBlock; ++i) h = (h << 1) + gear[data[i]];
  for (std::size_t i = kMinBlock; i < end; ++i) {
    // Each step shifts older bytes one bit further up, so a byte's value has left the 64-bit hash
    // after 64 steps.
    h = (h << 1) + gear[data[i]];
    if ((h >> kCutShift) == 0) return i + 1;
  }
  // No cut was found: the block ends at kMaxBlock or with the content.
  return end;
}

std::uint32_t Get32(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    v |= std::uint32_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  }
  return v;
}

void Put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

std::vector<Block> CutBlocks(std::string_view content) {
  std::vector<Block> blocks;
  const auto* data = reinterpret_cast<const unsigned char*>(content.data());
  for (std::size_t at = 0; at < content.size();) {
    const std::size_t n = NextBlockCut(data + at, content.size() - at);
    const ChunkId hash = HashChunk(data + at, n);
    Block b;
    // Only the front of the chunk hash is kept as the block's id.
    std::memcpy(b.Id.data(), hash.data(), b.Id.size());
    b.Size = static_cast<std::uint32_t>(n);
    blocks.push_back(b);
    at += n;
  }
  return blocks;
}

std::string SerializeBlockMap(const std::vector<Block>& blocks) {
  std::string out(kMagic, sizeof kMagic);
  out.reserve(kHeaderSize + blocks.size() * kRowSize);
  Put32(out, static_cast<std::uint32_t>(blocks.size()));
  for (const Block& b : blocks) {
    out.append(reinterpret_cast<const char*>(b.Id.data()), b.Id.size());
    Put32(out, b.Size);
  }
  return out;
}

// Every block but the last takes at least kMinBlock bytes. An object of 16384 bytes has at most
// 16384 / 256 + 1 = 65 rows, so 8 + 65 * 20 = 1308 bytes.
std::uint64_t BlockMapLimit(std::uint32_t objectSize) {
  return kHeaderSize + (std::uint64_t{objectSize} / kMinBlock + 1) * kRowSize;
}

std::vector<Block> ParseBlockMap(std::string_view bytes, std::uint32_t objectSize) {
  const auto damaged = [] { return Error(kDamagedIndexMessage); };
  if (bytes.size() < kHeaderSize || bytes.size() > BlockMapLimit(objectSize) ||
      std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
    throw damaged();
  }
  const std::uint32_t count = Get32(bytes, 4);
  // Computed in 64 bits so that a huge count cannot wrap round to a matching length. It must hold
  // before the vector is sized by count.
  if (bytes.size() != kHeaderSize + std::uint64_t{count} * kRowSize) throw damaged();
  std::vector<Block> blocks(count);
  std::uint64_t total = 0;
  for (std::uint32_t k = 0; k < count; ++k) {
    const std::size_t at = kHeaderSize + k * kRowSize;
    std::memcpy(blocks[k].Id.data(), bytes.data() + at, blocks[k].Id.size());
    blocks[k].Size = Get32(bytes, at + blocks[k].Id.size());
    const std::uint32_t size = blocks[k].Size;
    // Only the last block may be shorter than kMinBlock, as the content can end anywhere.
    if (size < 1 || size > kMaxBlock || (size < kMinBlock && k + 1 != count)) {
      throw damaged();
    }
    total += size;
  }
  if (total != objectSize) throw damaged();
  return blocks;
}

std::size_t BlockIdHash::operator()(const BlockId& id) const {
  std::size_t h = 0;
  // The id is itself part of a hash, so its first bytes serve as the table hash without more
  // mixing.
  std::memcpy(&h, id.data(), sizeof h);
  return h;
}

std::string BlockMapPath(const ChunkId& id) {
  // Drops "chunks" from the front of the object's path and keeps "/ab/...", so both trees share
  // one layout.
  return kBlockMapFolder + ChunkObjectPath(id).substr(std::string_view(kChunkFolder).size());
}

}  // namespace duskmere
