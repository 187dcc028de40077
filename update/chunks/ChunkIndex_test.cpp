/*
 * Checks that a chunk index survives being written and read back, that a damaged one is refused
 * with Error, how index and object files are named, and how an update list's announcements are
 * read. SampleIndex supplies one valid index. The round trip compares it through ExpectSame, and
 * the refusal cases each spoil a fresh copy before it is serialized and parsed, or spoil the
 * serialized bytes directly. The list tests write a small list into a temporary folder and look at
 * the map read from it.
 */
#include "update/chunks/ChunkIndex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "platform/Error.h"
#include "testing/TempDir.h"

namespace duskmere {
namespace {

// Hashes a text holding the number, so the same n gives the same id in every call. The sample's
// entries use 1 to 3 and its objects 10 and 11, which keeps their ids apart.
ChunkId IdOf(int n) {
  const std::string text = "chunk " + std::to_string(n);
  return HashChunk(text.data(), text.size());
}

// Three entries: an object stored as it is, a patched one made of a slice of an
// old chunk and a small new object, and a short compressed last one.
ChunkIndex SampleIndex() {
  ChunkIndex index;
  // Must equal the sum of the entry sizes, 190000 here; cases that resize a chunk adjust it too.
  index.FileSize = 100000 + 70000 + 20000;
  index.FileCrc = 0xCBF43926u;
  index.Path = "data\\pack01.dat";
  // A stored size equal to the size means stored as it is, a smaller one compressed, and 0 that
  // the chunk is put together from Parts.
  index.Entries = {{IdOf(1), 100000, 100000}, {IdOf(2), 70000, 0}, {IdOf(3), 20000, 9000}};
  index.Objects = {{IdOf(10), 80000, 80000}, {IdOf(11), 5000, 2000}};
  // Entry, object, offset, length. The first slice ends exactly at its object's end (15000 + 65000
  // = 80000), and both together fill entry 1: 65000 + 5000 = 70000.
  index.Parts = {{1, 0, 15000, 65000}, {1, 1, 0, 5000}};
  return index;
}

// Compares the serialized bytes first, which is how Objects are covered, then the fields one by
// one, since a field lost in writing would leave the bytes equal. The size assertions keep the
// loops in range; a failed one leaves this function only, and the calling test goes on.
void ExpectSame(const ChunkIndex& a, const ChunkIndex& b) {
  EXPECT_EQ(SerializeChunkIndex(a), SerializeChunkIndex(b));
  EXPECT_EQ(a.Path, b.Path);
  EXPECT_EQ(a.FileSize, b.FileSize);
  EXPECT_EQ(a.FileCrc, b.FileCrc);
  ASSERT_EQ(a.Entries.size(), b.Entries.size());
  for (std::size_t i = 0; i < a.Entries.size(); ++i) {
    EXPECT_EQ(a.Entries[i].Id, b.Entries[i].Id);
    EXPECT_EQ(a.Entries[i].Size, b.Entries[i].Size);
    EXPECT_EQ(a.Entries[i].StoredSize, b.Entries[i].StoredSize);
  }
  ASSERT_EQ(a.Parts.size(), b.Parts.size());
  for (std::size_t i = 0; i < a.Parts.size(); ++i) {
    EXPECT_EQ(a.Parts[i].Entry, b.Parts[i].Entry);
    EXPECT_EQ(a.Parts[i].Object, b.Parts[i].Object);
    EXPECT_EQ(a.Parts[i].Offset, b.Parts[i].Offset);
    EXPECT_EQ(a.Parts[i].Length, b.Parts[i].Length);
  }
}

TEST(ChunkIndexTest, RoundTrips) {
  // Eight parts, the most a chunk may have, are taken.
  ChunkIndex eight = SampleIndex();
  eight.Parts = {};
  for (std::uint32_t k = 0; k < 6; ++k) eight.Parts.push_back({1, 0, k * 9000, 9000});
  // Six slices of 9000 reach 54000, so 11000 more and the 5000 below fill the chunk's 70000.
  eight.Parts.push_back({1, 0, 54000, 11000});
  eight.Parts.push_back({1, 1, 0, 5000});
  ExpectSame(ParseChunkIndex(SerializeChunkIndex(eight)), eight);

  const ChunkIndex index = SampleIndex();
  const std::string bytes = SerializeChunkIndex(index);
  EXPECT_EQ(bytes.substr(0, 4), "DMCX");
  // 46 bytes of fixed fields, then the path, 40 bytes for each entry and each object, and 16 for
  // each part: 46 + 15 + 120 + 80 + 32 = 293.
  EXPECT_EQ(bytes.size(), 46 + index.Path.size() + 3 * 40 + 2 * 40 + 2 * 16);
  ExpectSame(ParseChunkIndex(bytes), index);
  EXPECT_EQ(EntryOffsets(index), (std::vector<std::uint64_t>{0, 100000, 170000}));

  ChunkIndex empty;
  // An index without entries is valid while FileSize is 0, but it still needs a path.
  empty.Path = "empty.dat";
  ExpectSame(ParseChunkIndex(SerializeChunkIndex(empty)), empty);
}

// Everything the server could get wrong, by accident or on purpose, is refused
// whole: nothing of a damaged index is ever used.
TEST(ChunkIndexTest, RefusesEveryInconsistency) {
  struct Case {
    const char* Name;
    std::function<void(ChunkIndex&)> Change;
  };
  const Case cases[] = {
      {"sizes do not add up", [](ChunkIndex& i) { i.FileSize += 1; }},
      {"a chunk below the minimum before the last",
       [](ChunkIndex& i) {
         i.Entries[0].Size = 1000;
         i.Entries[0].StoredSize = 1000;
         // Lowered with the chunk (1000 + 70000 + 20000 = 91000), so the sizes still add up and
         // only the minimum is broken.
         i.FileSize -= 99000;
       }},
      {"a chunk above the maximum",
       [](ChunkIndex& i) {
         i.Entries[2].Size = 300000;
         i.FileSize += 280000;
       }},
      {"stored larger than the content", [](ChunkIndex& i) { i.Entries[0].StoredSize = 100001; }},
      {"an object stored larger", [](ChunkIndex& i) { i.Objects[1].StoredSize = 5001; }},
      {"an object of size 0",
       [](ChunkIndex& i) {
         i.Objects[1] = {IdOf(11), 0, 0};
       }},
      {"a part beyond its object", [](ChunkIndex& i) { i.Parts[1].Offset = 1; }},
      {"a part of a missing object", [](ChunkIndex& i) { i.Parts[1].Object = 2; }},
      {"parts short of the chunk", [](ChunkIndex& i) { i.Parts[1].Length = 4999; }},
      {"a part for an unpatched chunk",
       [](ChunkIndex& i) {
         // In entry order and inside its object; it is wrong only because entry 2 has a stored
         // size of its own.
         i.Parts.push_back({2, 1, 0, 10});
       }},
      {"a patched chunk without parts", [](ChunkIndex& i) { i.Entries[2].StoredSize = 0; }},
      {"parts out of entry order",
       [](ChunkIndex& i) {
         i.Entries[0].StoredSize = 0;
         // The two parts fill entry 0 (80000 + 20000), but they follow those of entry 1.
         i.Parts.push_back({0, 0, 0, 80000});
         i.Parts.push_back({0, 0, 0, 20000});
       }},
      {"an unused object",
       [](ChunkIndex& i) {
         i.Objects.push_back({IdOf(12), 10, 10});
       }},
      {"more parts than a chunk may have",
       [](ChunkIndex& i) {
         i.Parts = {};
         // Ten parts that fill the chunk exactly (56000 + 9000 + 5000 = 70000), so only their
         // number is wrong.
         for (std::uint32_t k = 0; k < 8; ++k) i.Parts.push_back({1, 0, k * 7000, 7000});
         i.Parts.push_back({1, 0, 56000, 9000});
         i.Parts.push_back({1, 1, 0, 5000});
       }},
      {"an empty path", [](ChunkIndex& i) { i.Path.clear(); }},
      {"a control character in the path", [](ChunkIndex& i) { i.Path[2] = '\n'; }},
      {"a path too long", [](ChunkIndex& i) { i.Path = std::string(2048, 'a'); }},
      {"unusable parameters", [](ChunkIndex& i) { i.Params.Average = 60000; }},
      {"a file of 2 GiB", [](ChunkIndex& i) { i.FileSize = std::uint64_t{1} << 31; }},
      {"no chunk for a file with content",
       [](ChunkIndex& i) {
         // FileSize stays at 190000. Parts and objects go too, so that none refers to an entry
         // that is gone or is left unused.
         i.Entries.clear();
         i.Parts.clear();
         i.Objects.clear();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ChunkIndex index = SampleIndex();
    c.Change(index);
    EXPECT_THROW(ParseChunkIndex(SerializeChunkIndex(index)), Error);
  }

  const std::string good = SerializeChunkIndex(SampleIndex());
  const std::pair<const char*, std::string> raw[] = {
      {"empty", ""},
      {"cut short by one byte", good.substr(0, good.size() - 1)},
      {"cut in the header", good.substr(0, 20)},
      {"a byte too many", good + "x"},
      {"another magic", "DMCY" + good.substr(4)},
      {"another version", good.substr(0, 4) + '\x02' + good.substr(5)},
      {"a count far beyond the bytes", good.substr(0, 32) + "\xff\xff\x00\x00" + good.substr(36)},
  };
  for (const auto& [name, bytes] : raw) {
    SCOPED_TRACE(name);
    // Caught by hand because the message matters here as well as the type; ADD_FAILURE is reached
    // only when the bytes were accepted.
    try {
      ParseChunkIndex(bytes);
      ADD_FAILURE() << "taken";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), kDamagedIndexMessage);
    }
  }
}

TEST(ChunkIndexTest, NamesInTheTree) {
  EXPECT_EQ(ChunkIndexNameOf("data\\packs\\pack01.dat"), "data/packs/pack01.dat.cidx");
  const std::string path = ChunkObjectPath(HashChunk("abc", 3));
  // The folder is the first two hex digits of the id, and the file name is the whole id.
  EXPECT_EQ(path, "chunks/bd/bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
}

TEST(ChunkIndexTest, TheListAnnouncesIndexesInASectionOfItsOwn) {
  testing::TempDir dir;
  const std::string list =
      dir.Write("updates.lst",
                "[files]\r\nfcount=3\r\nF1=a.dat|1|2|n\r\nF2=b\\c.dat|3|4|c\r\n"
                "[chunks]\r\nccount=6\r\n"
                "C1=" +
                    ChunkAnnouncementValue("a.dat", {"77", 1234}) +
                    "\r\n"
                    "C2=b\\c.dat|3|999\r\n"
                    "C3=bad|size|x\r\n"
                    "C4=too|few\r\n"
                    "C5=extra|a|b|8|9\r\n"
                    "C6=beyond|1|1\r\n");
  const auto found = ReadChunkAnnouncements(list);
  // C1, C2 and C5 remain. C3 has no numeric size, C4 has too few fields, and C6 is not below
  // ccount, which is one more than the last number read.
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found.at("a.dat").CrcText, "77");
  EXPECT_EQ(found.at("a.dat").IndexSize, 1234u);
  EXPECT_EQ(found.at("b\\c.dat").IndexSize, 999u);
  EXPECT_EQ(found.at("b").IndexSize, 9u);  // fields count from the end, as in records
  EXPECT_TRUE(ReadChunkAnnouncements(dir.File("missing.lst")).empty());
}

// The largest count there is: only the keys the section holds are looked at, in
// number order (the first announcement of a path counts), and a key a read by
// number never names (C0, C02, c+3) is never taken.
TEST(ChunkIndexTest, AHugeCcountReadsTheHeldAnnouncementsAtOnce) {
  testing::TempDir dir;
  const std::string list = dir.Write(
      "updates.lst",
      "[chunks]\r\nccount=2147483647\r\nC2147483646=last|1|10\r\nC20=dup|2|20\r\n"
      "c3=dup|3|30\r\nC2147483647=beyond|1|1\r\nC0=zero|1|1\r\nC02=lead|1|1\r\nc+3=sign|1|1\r\n");
  const auto before = std::chrono::steady_clock::now();
  const auto found = ReadChunkAnnouncements(list);
  // Reading every number up to the count took about 46 s of processor time.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  // Only C2147483646 and dup remain: the number equal to the count is already outside it.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found.at("last").IndexSize, 10u);
  // c3 wins over C20 although it stands later in the file, because 3 is the lower number; the
  // key's lower-case letter does not matter.
  EXPECT_EQ(found.at("dup").CrcText, "3");
}

}  // namespace
}  // namespace duskmere
