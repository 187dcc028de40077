#include "update/chunks/Chunker.h"

#include <sodium.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "platform/Error.h"
#include "platform/File.h"
#include "platform/WorkPool.h"

namespace duskmere {

namespace {

constexpr std::array<std::uint64_t, 256> MakeGearTable() {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = 0x6475736B6D657265ull;
  for (std::uint64_t& entry : table) {
    state += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    entry = z ^ (z >> 31);
  }
  return table;
}

constexpr std::array<std::uint64_t, 256> kGear = MakeGearTable();

// The top `bits` bits of a 64-bit word: those depend on the last 64 bytes hashed.
constexpr std::uint64_t TopBits(int bits) {
  return ~std::uint64_t{0} << (64 - bits);
}

// The hash needs the 64 bytes before a position to be fully formed there: older
// bytes have been shifted out.
constexpr std::size_t kWindow = 64;

// File reads of this size keep the system calls few; the buffer also holds the
// unfinished chunk carried over from the previous read.
constexpr std::size_t kReadBlock = 4 * 1024 * 1024;

// Where the harder test gives way to the easier one. Below Average, so that the
// mean size of the chunks comes out near Average.
constexpr std::uint32_t NormalSize(const ChunkParams& p) {
  return p.Average - p.Average / 4;
}

// libsodium picks its fastest BLAKE2b once, before the first hash.
void EnsureHashReady() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw Error("The signature library could not be started");
}

// Names chunks[from, to).
void HashRun(std::vector<CutChunk>& chunks, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    chunks[i].Id = HashChunk(chunks[i].Bytes.data(), chunks[i].Bytes.size());
  }
}

// Starts the naming of the chunks on the pool's threads, each taking a run of them.
platform::WorkPool::Batch StartNaming(platform::WorkPool& pool, std::vector<CutChunk>& chunks) {
  const std::size_t n = chunks.size();
  const std::size_t runs = std::min<std::size_t>(pool.Threads(), n);
  return pool.Start(runs, [&chunks, n, runs](std::size_t t) {
    HashRun(chunks, n * t / runs, n * (t + 1) / runs);
  });
}

// Rolls the hash over data[i, end): true, with i one past the first byte after
// which it meets the mask; false, with i at end, when none does. Four bytes a
// round, one bound check for the four.
inline bool Scan(const unsigned char* data, std::size_t& i, std::size_t end, std::uint64_t mask,
                 std::uint64_t& h) {
  for (; i + 4 <= end; i += 4) {
    h = (h << 1) + kGear[data[i]];
    if ((h & mask) == 0) return i += 1, true;
    h = (h << 1) + kGear[data[i + 1]];
    if ((h & mask) == 0) return i += 2, true;
    h = (h << 1) + kGear[data[i + 2]];
    if ((h & mask) == 0) return i += 3, true;
    h = (h << 1) + kGear[data[i + 3]];
    if ((h & mask) == 0) return i += 4, true;
  }
  for (; i < end; ++i) {
    h = (h << 1) + kGear[data[i]];
    if ((h & mask) == 0) return i += 1, true;
  }
  return false;
}

}  // namespace

bool ValidChunkParams(const ChunkParams& p) {
  return p.Min >= 1024 && p.Min <= NormalSize(p) && p.Average <= p.Max && p.Max <= kMaxChunkLimit &&
         std::has_single_bit(p.Average);
}

const std::array<std::uint64_t, 256>& GearTable() {
  return kGear;
}

std::size_t NextCut(const ChunkParams& params, const unsigned char* data, std::size_t size) {
  if (size <= params.Min) return size;
  const int bits = std::countr_zero(params.Average);
  const std::uint64_t hardMask = TopBits(bits + 2);
  const std::uint64_t easyMask = TopBits(bits - 2);
  const std::size_t end = std::min<std::size_t>(size, params.Max);
  const std::size_t normal = std::min<std::size_t>(end, NormalSize(params));
  // The first length that may be cut at is Min: the byte at Min - 1 is the last one
  // tested, and the hash is formed over the window before it.
  std::size_t i = params.Min - kWindow;
  std::uint64_t h = 0;
  for (; i < params.Min - 1; ++i) h = (h << 1) + kGear[data[i]];
  if (Scan(data, i, normal, hardMask, h) || Scan(data, i, end, easyMask, h)) return i;
  return end;
}

ChunkId HashChunk(const void* data, std::size_t size) {
  EnsureHashReady();
  ChunkId id{};
  crypto_generichash(id.data(), id.size(), static_cast<const unsigned char*>(data), size, nullptr,
                     0);
  return id;
}

std::string ChunkIdText(const ChunkId& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(id.size() * 2);
  for (unsigned char b : id) {
    text += kHex[b >> 4];
    text += kHex[b & 0xF];
  }
  return text;
}

std::size_t ChunkIdHash::operator()(const ChunkId& id) const {
  // The id is a cryptographic hash already: any 8 of its bytes spread well.
  std::size_t value = 0;
  std::memcpy(&value, id.data(), sizeof value);
  return value;
}

std::uint64_t CutFile(const std::string& path, const ChunkParams& params,
                      const std::function<void(const CutChunk&)>& onChunk, unsigned hashThreads) {
  platform::SequentialFile file;
  file.Open(path);
  // With helpers, the chunks of one block are named while the next block is read
  // and cut: two blocks, each with its chunks.
  const bool overlap = hashThreads > 1;
  EnsureHashReady();  // nothing can fail on the naming threads after this
  std::vector<unsigned char> buffers[2];
  std::vector<CutChunk> chunks[2];
  // A block and the unfinished chunk carried over; for a shorter file, the file and
  // a byte more, and never less than a longest chunk, so that a file that grows
  // while it is read is still cut, in further steps.
  const std::size_t block = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(file.Status().Size + 1, params.Max, kReadBlock + params.Max));
  buffers[0].resize(block);
  if (overlap) buffers[1].resize(block);
  // The naming of block `from`'s chunks, when it runs; the batch is waited for
  // before the pool and the blocks go.
  platform::WorkPool pool("chunk-hash", overlap ? hashThreads : 0);
  platform::WorkPool::Batch naming;
  int from = 0;           // the block holding the bytes not yet cut
  std::size_t begin = 0;  // the first byte not yet cut
  std::size_t end = 0;    // one past the last byte read
  std::uint64_t offset = 0;
  bool atEnd = false;
  // The chunks of block `from`, named, handed on.
  bool named = false;  // chunks[from] is being named
  auto deliverNamed = [&] {
    if (!named) return;
    named = false;
    naming.Wait();
    for (const CutChunk& chunk : chunks[from]) onChunk(chunk);
  };
  for (;;) {
    const int to = overlap ? from ^ 1 : from;
    std::vector<unsigned char>& buffer = buffers[to];
    std::memmove(buffer.data(), buffers[from].data() + begin, end - begin);
    end -= begin;
    begin = 0;
    while (!atEnd && end < buffer.size()) {
      const std::size_t n = file.Read(buffer.data() + end, buffer.size() - end);
      end += n;
      atEnd = n == 0;
    }
    if (begin == end) {
      deliverNamed();
      return offset;
    }
    // Every cut the buffer holds for sure: a chunk may end short of Max only where
    // the file does.
    std::vector<CutChunk>& cut = chunks[to];
    cut.clear();
    while (begin < end && (atEnd || end - begin >= params.Max)) {
      const std::size_t length = NextCut(params, buffer.data() + begin, end - begin);
      CutChunk chunk;
      chunk.Offset = offset;
      chunk.Bytes = std::string_view(reinterpret_cast<const char*>(buffer.data() + begin), length);
      cut.push_back(chunk);
      begin += length;
      offset += length;
    }
    if (!overlap) {
      HashRun(cut, 0, cut.size());
      for (const CutChunk& chunk : cut) onChunk(chunk);
      continue;
    }
    deliverNamed();
    naming = StartNaming(pool, cut);
    named = true;
    from = to;
  }
}

}  // namespace duskmere
