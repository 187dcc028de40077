#include "update/chunks/Chunker.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "testing/ChunkData.h"
#include "testing/TempDir.h"

namespace duskmere {
namespace {

using testing::RandomBytes;
using testing::TempDir;

struct Piece {
  std::uint64_t Offset;
  std::uint32_t Size;
  ChunkId Id;
};

std::vector<Piece> CutMemory(const std::string& data, const ChunkParams& p = kDefaultChunkParams) {
  std::vector<Piece> pieces;
  std::size_t at = 0;
  while (at < data.size()) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data() + at);
    const std::size_t n = NextCut(p, bytes, data.size() - at);
    pieces.push_back({at, static_cast<std::uint32_t>(n), HashChunk(bytes, n)});
    at += n;
  }
  return pieces;
}

std::set<ChunkId> Ids(const std::vector<Piece>& pieces) {
  std::set<ChunkId> ids;
  for (const Piece& p : pieces) ids.insert(p.Id);
  return ids;
}

// The cut rule is a format: a client cuts its file as the publisher did, so the
// table, the hash and the rule's result on fixed data are pinned.
TEST(ChunkerTest, TheRuleIsFixed) {
  EXPECT_EQ(GearTable()[0], 0xe1d7ed7aa761ae60ull);
  EXPECT_EQ(GearTable()[1], 0x11e4c94259b7280dull);
  EXPECT_EQ(GearTable()[255], 0xa876c1ece32c0712ull);
  EXPECT_EQ(ChunkIdText(HashChunk("abc", 3)),
            "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
  for (const auto& [data, expected] :
       {std::pair{RandomBytes(1 << 20, 42), std::vector<std::uint32_t>{19136, 21378, 71226, 74666}},
        std::pair{testing::TextBytes(1 << 20, 42),
                  std::vector<std::uint32_t>{61533, 56873, 51088, 67926}}}) {
    const std::vector<Piece> pieces = CutMemory(data);
    std::vector<std::uint32_t> sizes;
    for (std::size_t i = 0; i < 4 && i < pieces.size(); ++i) sizes.push_back(pieces[i].Size);
    EXPECT_EQ(sizes, expected);
  }
}

TEST(ChunkerTest, ChunksRespectTheBoundsAndAverageNearTheTarget) {
  const std::string data = RandomBytes(32 << 20, 1);
  const std::vector<Piece> pieces = CutMemory(data);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_LE(pieces[i].Size, kDefaultChunkParams.Max);
    if (i + 1 < pieces.size()) {
      EXPECT_GE(pieces[i].Size, kDefaultChunkParams.Min);
    }
    EXPECT_EQ(pieces[i].Offset, total);
    total += pieces[i].Size;
  }
  EXPECT_EQ(total, data.size());
  const double mean = static_cast<double>(data.size()) / static_cast<double>(pieces.size());
  EXPECT_GT(mean, 56 * 1024);
  EXPECT_LT(mean, 72 * 1024);
}

TEST(ChunkerTest, ContentWithoutCutsIsCutAtTheMaximumAndShortDataIsOneChunk) {
  // The hash of a run of one byte value is constant, so it never meets the masks.
  const std::vector<Piece> zeros = CutMemory(std::string(1 << 20, '\0'));
  ASSERT_EQ(zeros.size(), 4u);
  for (const Piece& p : zeros) EXPECT_EQ(p.Size, kDefaultChunkParams.Max);
  EXPECT_EQ(CutMemory(std::string(100, 'x')).size(), 1u);
  EXPECT_EQ(CutMemory(std::string(kDefaultChunkParams.Min, 'x'))[0].Size, kDefaultChunkParams.Min);
  EXPECT_TRUE(CutMemory("").empty());
}

// After an edit only the chunks near it change: those before it keep their
// offsets, those after it come back with the same content at shifted offsets.
TEST(ChunkerTest, CutsAreStableUnderInsertionsAndDeletions) {
  const std::string original = RandomBytes(16 << 20, 7);
  const std::vector<Piece> before = CutMemory(original);
  const std::set<ChunkId> oldIds = Ids(before);
  struct Edit {
    const char* Name;
    std::size_t At;
    std::size_t Erase;
    std::size_t Insert;
  };
  const Edit edits[] = {
      {"one byte inserted", 5'000'000, 0, 1},
      {"100 bytes inserted", 9'999'999, 0, 100},
      {"64 KiB inserted", 3'333'333, 0, 65536},
      {"one byte deleted", 7'777'777, 1, 0},
      {"5000 bytes deleted", 12'000'001, 5000, 0},
      {"a block rewritten", 1'234'567, 300'000, 300'000},
      {"at the very start", 0, 0, 10},
      {"at the very end", original.size(), 0, 10},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.Name);
    std::string edited = original;
    edited.erase(e.At, e.Erase);
    edited.insert(e.At, RandomBytes(e.Insert, 99));
    const std::vector<Piece> after = CutMemory(edited);
    std::uint64_t changedBytes = 0;
    std::size_t changed = 0;
    for (const Piece& p : after) {
      const bool isNew = oldIds.count(p.Id) == 0;
      if (p.Offset + p.Size + 64 <= e.At) {
        EXPECT_FALSE(isNew) << "a chunk before the edit changed at " << p.Offset;
      }
      const std::uint64_t editEnd = e.At + e.Insert;
      if (p.Offset >= editEnd + 6 * kDefaultChunkParams.Max) {
        EXPECT_FALSE(isNew) << "a chunk far after the edit changed at " << p.Offset;
      }
      if (isNew) {
        ++changed;
        changedBytes += p.Size;
      }
    }
    EXPECT_LE(changed, 5u + e.Insert / kDefaultChunkParams.Min);
    EXPECT_LE(changedBytes, e.Insert + 6 * kDefaultChunkParams.Max);
  }
}

TEST(ChunkerTest, ContentIsCutTheSameWhereverItStands) {
  const std::string body = RandomBytes(4 << 20, 3);
  const std::set<ChunkId> alone = Ids(CutMemory(body));
  for (std::size_t prefix : {1u, 777u, 70'000u}) {
    const std::vector<Piece> moved = CutMemory(RandomBytes(prefix, 5) + body);
    std::size_t shared = 0;
    for (const Piece& p : moved) shared += alone.count(p.Id);
    EXPECT_GE(shared + 4, alone.size()) << "prefix of " << prefix;
  }
}

// CutFile reads in blocks and carries the unfinished chunk over: its chunks are
// the ones of a cut in memory, whatever the file's length around the block size.
// CutFile reads in blocks and carries the unfinished chunk over: its chunks are
// the ones of a cut in memory, whatever the file's length around the block size
// and however many threads name them.
TEST(ChunkerTest, CutFileGivesTheChunksOfACutInMemory) {
  TempDir dir;
  for (unsigned threads : {1u, 4u})
    for (std::size_t size :
         {std::size_t{0}, std::size_t{5000}, std::size_t{4} << 20, (std::size_t{9} << 20) + 123}) {
      SCOPED_TRACE(std::to_string(size) + " bytes, " + std::to_string(threads) + " threads");
      const std::string data = RandomBytes(size, size);
      const std::string path = dir.Write("f.bin", data);
      std::vector<Piece> fromFile;
      const std::uint64_t total = CutFile(
          path, kDefaultChunkParams,
          [&](const CutChunk& c) {
            EXPECT_EQ(c.Bytes, std::string_view(data).substr(c.Offset, c.Bytes.size()));
            fromFile.push_back({c.Offset, static_cast<std::uint32_t>(c.Bytes.size()), c.Id});
          },
          threads);
      EXPECT_EQ(total, size);
      const std::vector<Piece> inMemory = CutMemory(data);
      ASSERT_EQ(fromFile.size(), inMemory.size());
      for (std::size_t i = 0; i < inMemory.size(); ++i) {
        EXPECT_EQ(fromFile[i].Offset, inMemory[i].Offset);
        EXPECT_EQ(fromFile[i].Id, inMemory[i].Id);
      }
    }
  EXPECT_THROW(CutFile(dir.File("missing"), kDefaultChunkParams, [](const CutChunk&) {}), Error);
}

TEST(ChunkerTest, OnlySoundParametersAreAccepted) {
  EXPECT_TRUE(ValidChunkParams(kDefaultChunkParams));
  EXPECT_TRUE(ValidChunkParams({1024, 4096, 4096}));
  EXPECT_FALSE(ValidChunkParams({512, 4096, 8192}));                // Min too small
  EXPECT_FALSE(ValidChunkParams({16384, 65000, 262144}));           // Average no power of two
  EXPECT_FALSE(ValidChunkParams({60000, 65536, 262144}));           // Min past the normal size
  EXPECT_FALSE(ValidChunkParams({16384, 65536, 32768}));            // Max below Average
  EXPECT_FALSE(ValidChunkParams({16384, 65536, 2 * 1024 * 1024}));  // Max past the limit
}

}  // namespace
}  // namespace duskmere
