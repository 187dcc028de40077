/*
 * Checks the chunk encoder against the decoder, then the folder store, the indexer and the pruning
 * together on a temporary tree. The fixture's Publish indexes one file, which puts its objects
 * into the tree, and writes the index beside them; passing the index of an earlier call as
 * previous plays the next release. The store tests then rebuild the file from the objects on disk
 * or compare the set of object names before and after. WriteList has to follow Publish and come
 * before PruneChunks, which finds the index through the list.
 */
#include "publish/ChunkStore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "platform/Error.h"
#include "platform/Platform.h"
#include "publish/ChunkIndexer.h"
#include "testing/ChunkData.h"
#include "testing/TempDir.h"
#include "update/chunks/BlockMap.h"
#include "update/chunks/ChunkCodec.h"
#include "update/list/Crc.h"

namespace fs = std::filesystem;

namespace duskmere {
namespace {

using testing::RandomBytes;
using testing::TempDir;
using testing::TextBytes;

// Describes an object as an index would: the id is the hash of the unencoded content, whichever
// form is stored.
ChunkObject ObjectOf(std::string_view content, std::string_view stored) {
  return ChunkObject{HashChunk(content.data(), content.size()),
                     static_cast<std::uint32_t>(content.size()),
                     static_cast<std::uint32_t>(stored.size())};
}

TEST(ChunkCodecTest, CompressesOnlyWhereThatHelpsAndDecodesBack) {
  ChunkEncoder encoder;
  ChunkDecoder decoder;
  // Random bytes do not compress, text does, and for a single byte a zstd frame is longer than the
  // content, so both stored forms are decoded.
  for (const std::string& content :
       {RandomBytes(65536, 1), TextBytes(65536, 2), std::string(1, 'x')}) {
    const std::string stored(encoder.Encode(content));
    EXPECT_LE(stored.size(), content.size());
    EXPECT_EQ(decoder.Decode(ObjectOf(content, stored), stored), content);
  }
  EXPECT_EQ(encoder.Encode(RandomBytes(65536, 1)).size(), 65536u);  // stored as it is
  EXPECT_LT(encoder.Encode(TextBytes(65536, 2)).size(), 65536u / 2);
}

TEST(ChunkCodecTest, RefusesBytesThatAreNotTheObject) {
  ChunkEncoder encoder;
  ChunkDecoder decoder;
  const std::string text = TextBytes(40000, 3);
  const std::string stored(encoder.Encode(text));
  const ChunkObject object = ObjectOf(text, stored);
  const std::string other = TextBytes(40000, 4);
  const std::string otherStored(encoder.Encode(other));
  std::string flipped = stored;
  flipped[flipped.size() / 2] ^= 0x40;
  // A frame that claims the right size but holds other content.
  std::string longer = stored;
  // The matching case below doubles StoredSize as well, so the length of the input alone does not
  // give the second frame away.
  longer += stored;
  struct Case {
    const char* Name;
    ChunkObject Object;
    std::string Bytes;
  };
  // In the case with raw bytes both sizes of the object agree, as for any object stored as it is,
  // so the sizes alone do not show that the content is another one.
  const Case cases[] = {
      {"cut short", object, stored.substr(0, stored.size() - 1)},
      {"a byte too many", object, stored + "x"},
      {"one bit changed", object, flipped},
      {"another object's bytes", object, otherStored.substr(0, stored.size())},
      {"two frames", ChunkObject{object.Id, object.Size, object.StoredSize * 2}, longer},
      {"raw bytes of the wrong content", ObjectOf(text, text), other},
      {"a frame of another size", ChunkObject{object.Id, object.Size - 1, object.StoredSize},
       stored},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_THROW(decoder.Decode(c.Object, c.Bytes), Error);
  }
}

// The source file lies under client/, outside the tree, so the tree holds only what a publish puts
// there.
class StoreTest : public ::testing::Test {
 protected:
  std::string Tree() const { return dir_.File("tree"); }

  // Indexes content as the publisher does and writes the index into the tree.
  IndexedFile Publish(const std::string& content, const ChunkIndex* previous) {
    const std::string source = dir_.Write("client/pack.dat", content);
    IndexedFile indexed = IndexFile(source, "pack.dat", store_, previous, encoder_);
    platform::CreateDirectories(Tree());
    // Each call replaces the index of the one before, so pruning sees only the latest release
    // while the objects of earlier ones are still in the store.
    platform::ReplaceFileContent(Tree() + "/pack.dat.cidx", SerializeChunkIndex(indexed.Index));
    return indexed;
  }

  void WriteList() {
    // The size comes from the index on disk and is used unchecked below, so Publish must have run.
    const auto size = platform::FileSize(Tree() + "/pack.dat.cidx");
    dir_.Write("tree/updates.lst",
               "[files]\r\nfcount=2\r\nF1=pack.dat|1|1|n\r\n[chunks]\r\nccount=2\r\n"
               "C1=pack.dat|1|" +
                   std::to_string(*size) + "\r\n");
  }

  // Collects bare file names without their folders, and counts any regular file under chunks/,
  // including ones that are not objects.
  std::set<std::string> ObjectFiles() const {
    std::set<std::string> names;
    for (const auto& f : fs::recursive_directory_iterator(Tree() + "/chunks")) {
      if (f.is_regular_file()) names.insert(f.path().filename().string());
    }
    return names;
  }

  TempDir dir_;
  // Uses dir_ in its initialiser, so it must stay declared after it.
  FolderChunkStore store_{dir_.File("tree")};
  ChunkEncoder encoder_;
};

TEST_F(StoreTest, AnIndexDescribesTheFileAndEveryObjectIsInTheStore) {
  const std::string content = RandomBytes(3 << 20, 5) + TextBytes(2 << 20, 6);
  const IndexedFile indexed = Publish(content, nullptr);
  const ChunkIndex& index = indexed.Index;
  EXPECT_EQ(index.FileSize, content.size());
  EXPECT_EQ(index.Path, "pack.dat");
  EXPECT_EQ(index.FileCrc, FileCrc(dir_.File("client/pack.dat")));
  // Holds because the store starts empty, no chunk occurs twice in this content and, without a
  // previous index, nothing can be patched.
  EXPECT_EQ(indexed.NewObjects, index.Entries.size());
  EXPECT_EQ(indexed.PatchedChunks, 0u);
  ChunkDecoder decoder;
  std::string rebuilt;
  std::uint64_t stored = 0;
  // Entries stand in file order, so joining their contents gives the file. No entry is patched
  // here, so each has an object under its own id.
  for (const ChunkEntry& e : index.Entries) {
    const std::string bytes = platform::ReadFile(Tree() + "/" + ChunkObjectPath(e.Id));
    rebuilt += decoder.Decode(ChunkObject{e.Id, e.Size, e.StoredSize}, bytes);
    stored += bytes.size();
  }
  EXPECT_EQ(rebuilt, content);
  EXPECT_EQ(stored, indexed.NewStoredBytes);
  // The text-like part is stored compressed, the random part as it is.
  EXPECT_LT(stored, content.size() - (1 << 20));
}

TEST_F(StoreTest, APublishAgainStoresNothingNewForTheSameContent) {
  const std::string content = RandomBytes(2 << 20, 8);
  const IndexedFile first = Publish(content, nullptr);
  const auto before = ObjectFiles();
  const IndexedFile again = Publish(content, &first.Index);
  EXPECT_EQ(again.NewObjects, 0u);
  // The serialised indexes must match byte for byte, not just describe the same chunks.
  EXPECT_EQ(SerializeChunkIndex(again.Index), SerializeChunkIndex(first.Index));
  EXPECT_EQ(ObjectFiles(), before);
}

// After a patch's edit the store grows by about the bytes the edit changed: the
// chunks around each edit are patched from the previous release's chunks.
TEST_F(StoreTest, AnEditAddsAboutTheChangedBytes) {
  // The text turn matters because its objects are compressed, while the parts of a patched chunk
  // are slices of the decoded content.
  for (bool text : {false, true}) {
    SCOPED_TRACE(text ? "text" : "random");
    const std::string old = text ? TextBytes(8 << 20, 9) : RandomBytes(8 << 20, 9);
    const IndexedFile first = Publish(old, nullptr);
    const std::string edited = testing::PatchEdit(old, 4, 100000, 30000, text, 10);
    const IndexedFile second = Publish(edited, &first.Index);
    EXPECT_GT(second.PatchedChunks, 0u);
    const std::size_t changed = 4 * 100000 + 30000;
    const std::size_t changedStored =
        text ? ChunkEncoder().Encode(TextBytes(changed, 11)).size() : changed;
    // For random data the changed 430000 bytes allow 516000 + 4096 = 520096 stored bytes, far
    // below the 8 MiB of the file. The margin covers unchanged bytes that are stored again around
    // the edits.
    EXPECT_LE(second.NewStoredBytes, changedStored * 12 / 10 + 4096);
    // The index still rebuilds the edited file from the store alone.
    ChunkDecoder decoder;
    std::string rebuilt;
    // Parts are ordered by the entry they belong to, so this one cursor runs through them once and
    // is not reset between entries.
    std::size_t part = 0;
    const ChunkIndex& index = second.Index;
    for (std::size_t j = 0; j < index.Entries.size(); ++j) {
      const ChunkEntry& e = index.Entries[j];
      if (e.StoredSize != 0) {
        rebuilt += decoder.Decode(ChunkObject{e.Id, e.Size, e.StoredSize},
                                  platform::ReadFile(Tree() + "/" + ChunkObjectPath(e.Id)));
        continue;
      }
      std::string chunk;
      for (; part < index.Parts.size() && index.Parts[part].Entry == j; ++part) {
        const ChunkPart& p = index.Parts[part];
        const ChunkObject& o = index.Objects[p.Object];
        const std::string content(
            decoder.Decode(o, platform::ReadFile(Tree() + "/" + ChunkObjectPath(o.Id))));
        chunk += content.substr(p.Offset, p.Length);
      }
      // The id of a patched chunk is the hash of the whole joined chunk, just as if it had an
      // object of its own.
      EXPECT_EQ(HashChunk(chunk.data(), chunk.size()), e.Id);
      rebuilt += chunk;
    }
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of content.
    EXPECT_TRUE(rebuilt == edited);
    // A third publish of the same content keeps the patches as they are.
    const IndexedFile third = Publish(edited, &second.Index);
    EXPECT_EQ(third.NewObjects, 0u);
    EXPECT_EQ(third.PatchedChunks, second.PatchedChunks);
    // The next turn has to start with an empty store, or objects left from this one would still be
    // there.
    fs::remove_all(Tree());
  }
}

TEST_F(StoreTest, PruneRemovesOnlyObjectsNoIndexUses) {
  const std::string old = RandomBytes(4 << 20, 12);
  const IndexedFile first = Publish(old, nullptr);
  const IndexedFile second =
      Publish(testing::PatchEdit(old, 2, 200000, 0, false, 13), &first.Index);
  WriteList();
  // Works out the ids in use from the index in memory, by the rule PruneChunks applies to the one
  // on disk.
  std::set<std::string> used;
  for (const ChunkEntry& e : second.Index.Entries) {
    if (e.StoredSize != 0) used.insert(ChunkIdText(e.Id));
  }
  for (const ChunkObject& o : second.Index.Objects) used.insert(ChunkIdText(o.Id));
  const std::set<std::string> before = ObjectFiles();
  // Unless the first release left objects the second does not use, the checks below would prove
  // nothing.
  ASSERT_GT(before.size(), used.size());
  // What an interrupted publish leaves, and a file of someone else's.
  const std::string leftover = *used.begin() + ".tmp123.4";
  dir_.Write("tree/chunks/" + leftover.substr(0, 2) + "/" + leftover, "partial");
  // One stray file lies directly in chunks/ and the other in a folder with a valid two-digit name,
  // so both levels of the scan have to pass over a foreign file.
  dir_.Write("tree/chunks/README", "mine");
  dir_.Write("tree/chunks/ab/notes.txt", "mine too");

  const PruneResult dry = PruneChunks(Tree(), true);
  EXPECT_EQ(dry.Removed, before.size() - used.size());
  // The three more are the leftover, README and notes.txt, all still there after a dry run.
  EXPECT_EQ(ObjectFiles().size(), before.size() + 3);

  const PruneResult pruned = PruneChunks(Tree(), false);
  EXPECT_EQ(pruned.Kept, used.size());
  // The leftover is deleted too but not counted, as Removed covers only files named like objects.
  EXPECT_EQ(pruned.Removed, before.size() - used.size());
  EXPECT_GT(pruned.RemovedBytes, 0u);
  std::set<std::string> expected = used;
  expected.insert({"README", "notes.txt"});
  EXPECT_EQ(ObjectFiles(), expected);
  // Block maps stay for the objects kept and go with the others.
  std::size_t maps = 0;
  for (const auto& e : fs::recursive_directory_iterator(Tree() + "/" + kBlockMapFolder)) {
    if (!e.is_regular_file()) continue;
    ++maps;
    EXPECT_EQ(used.count(e.path().filename().string()), 1u) << e.path();
  }
  // Block maps belong to objects stored as they are, which random content mostly gives, so more
  // than half of the kept objects should have one.
  EXPECT_GT(maps, used.size() / 2);
  // Pruned to what the index uses, the tree still rebuilds the file.
  EXPECT_EQ(Publish(testing::PatchEdit(old, 2, 200000, 0, false, 13), &second.Index).NewObjects,
            0u);
}

TEST_F(StoreTest, PruneRemovesNothingWhenAnIndexCannotBeRead) {
  Publish(RandomBytes(2 << 20, 14), nullptr);
  WriteList();
  const std::string index = platform::ReadFile(Tree() + "/pack.dat.cidx");
  // An object no index uses gives the pruning something to delete if it wrongly went ahead.
  dir_.Write("tree/chunks/00/" + std::string(64, '0'), "unused");
  const auto before = ObjectFiles();
  // One index lacks its last byte and the other is empty; the missing file follows after the loop.
  for (const std::string& damaged : {index.substr(0, index.size() - 1), std::string()}) {
    dir_.Write("tree/pack.dat.cidx", damaged);
    EXPECT_THROW(PruneChunks(Tree(), false), Error);
    EXPECT_EQ(ObjectFiles(), before);
  }
  fs::remove(Tree() + "/pack.dat.cidx");
  EXPECT_THROW(PruneChunks(Tree(), false), Error);
  EXPECT_EQ(ObjectFiles(), before);
}

}  // namespace
}  // namespace duskmere
