#include "update/chunks/ChunkedUpdate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/Error.h"
#include "platform/FileFaults.h"
#include "platform/Platform.h"
#include "publish/ChunkIndexer.h"
#include "testing/ChunkData.h"
#include "testing/FileFault.h"
#include "testing/HttpServer.h"
#include "testing/TempDir.h"
#include "update/chunks/ChunkCodec.h"
#include "update/list/Crc.h"

namespace fs = std::filesystem;

namespace duskmere {
namespace {

using testing::RandomBytes;
using testing::TempDir;
using testing::TextBytes;

// Keeps the running total it is shown; asks to stop once it passes stopAfter.
class CountingObserver : public FetchObserver {
 public:
  void Progress(std::int64_t bytes) override {
    last = bytes;
    if (bytes > highest) highest = bytes;
  }
  bool StopNow() override { return highest > stopAfter; }
  std::int64_t last = 0;
  std::int64_t highest = 0;
  std::int64_t stopAfter = INT64_MAX;
};

// A published tree with two releases of one pack, served on 127.0.0.1, and a
// client folder that holds the first release.
class ChunkedUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = RandomBytes(3 << 20, 21) + TextBytes(1 << 20, 22);
    new_ = testing::PatchEdit(old_, 3, 150000, 40000, false, 23);
    oldIndex_ = Release(old_, nullptr);
    newIndex_ = Release(new_, &oldIndex_);
    server_.ServeDirectory(dir_.File("tree"));
    target_ = dir_.Write("client/pack.dat", old_);
    work_ = ChunkWorkNameOf(target_);
  }

  ChunkIndex Release(const std::string& content, const ChunkIndex* previous) {
    const std::string source = dir_.Write("release/pack.dat", content);
    ChunkEncoder encoder;
    return IndexFile(source, "pack.dat", store_, previous, encoder).Index;
  }

  ChunkedUpdateResult Update(const ChunkIndex& index) {
    DownloadChunkFetcher fetcher(server_.Url("/"), target_ + ".uobj", observer_, options_);
    return UpdateFromChunks(index, target_, work_, fetcher, {}, maxFetched_);
  }

  std::size_t ObjectRequests() const {
    std::size_t n = 0;
    for (const auto& r : server_.Requests()) n += r.Path.rfind("/chunks/", 0) == 0;
    return n;
  }

  std::string ObjectFile(const ChunkId& id) const {
    return dir_.File("tree/" + ChunkObjectPath(id));
  }

  // An object the new release needs that the old file does not hold.
  ChunkId NewObject() const {
    for (const ChunkObject& o : newIndex_.Objects) {
      bool inOld = false;
      for (const ChunkEntry& e : oldIndex_.Entries) inOld = inOld || e.Id == o.Id;
      if (!inOld) return o.Id;
    }
    ADD_FAILURE() << "no patch object";
    return {};
  }

  // The objects of tree/<tree> with parts of other bytes than the object's for
  // every range asked of one, the whole object as it is; the body bytes of both
  // counted into sent.
  void ServeWrongParts(const std::string& tree, std::atomic<std::uint64_t>* sent = nullptr) {
    for (const auto& e : fs::recursive_directory_iterator(dir_.File("tree/" + tree + "/chunks"))) {
      if (!e.is_regular_file()) continue;
      const std::string body = platform::ReadFile(e.path().string());
      const std::string path = fs::relative(e.path(), dir_.File("tree/" + tree)).generic_string();
      server_.Route("/" + tree + "/" + path,
                    [body, sent](const httplib::Request& req, httplib::Response& res) {
                      if (req.ranges.empty()) {
                        if (sent) *sent += body.size();
                        return res.set_content(body, "text/plain");
                      }
                      const auto [first, last] = req.ranges.front();
                      std::string part = body.substr(first, last - first + 1);
                      part[0] ^= 1;
                      if (sent) *sent += part.size();
                      res.status = 206;
                      res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                          std::to_string(last) + "/" +
                                                          std::to_string(body.size()));
                      res.set_content(part, "text/plain");
                    });
    }
  }

  TempDir dir_;
  FolderChunkStore store_{dir_.File("tree")};
  testing::HttpServer server_;
  CountingObserver observer_;
  DownloadOptions options_{"test-agent"};
  // What the archive of the new release may have, as the pass bounds it.
  std::uint64_t maxFetched_ = ArchiveByteLimit(4 << 20);
  std::string old_, new_, target_, work_;
  ChunkIndex oldIndex_, newIndex_;
};

TEST_F(ChunkedUpdateTest, FetchesOnlyWhatTheLocalFileLacks) {
  ::chmod(target_.c_str(), 0750);
  const ChunkedUpdateResult r = Update(newIndex_);
  EXPECT_FALSE(r.Stopped);
  EXPECT_TRUE(dir_.Read("client/pack.dat") == new_);
  EXPECT_FALSE(platform::FileExists(work_));
  EXPECT_FALSE(platform::FileExists(target_ + ".uobj"));
  struct stat st {};
  ::stat(target_.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(r.Chunks, newIndex_.Entries.size());
  EXPECT_GT(r.ReusedChunks, r.Chunks / 2);
  // One request per object fetched whole and per part of one made of parts.
  EXPECT_EQ(ObjectRequests(), r.FetchedObjects - r.PiecedObjects + r.FetchedParts);
  // The edit changed 3 x 150,000 bytes and inserted 40,000: about that went over
  // the network, not the chunks around it.
  EXPECT_GE(r.FetchedBytes, 490000u);
  EXPECT_LE(r.FetchedBytes, 490000u * 11 / 10);
  EXPECT_EQ(static_cast<std::uint64_t>(observer_.highest), r.FetchedBytes);
  for (const auto& request : server_.Requests()) EXPECT_EQ(request.UserAgent, "test-agent");
}

TEST_F(ChunkedUpdateTest, BuildsTheFileFromAnyStartingPoint) {
  struct Case {
    const char* Name;
    std::function<void()> Prepare;
  };
  const Case cases[] = {
      {"no local file", [&] { fs::remove(target_); }},
      {"an empty local file", [&] { dir_.Write("client/pack.dat", ""); }},
      {"unrelated content", [&] { dir_.Write("client/pack.dat", RandomBytes(1 << 20, 24)); }},
      {"the old file cut short", [&] { dir_.Write("client/pack.dat", old_.substr(0, 2 << 20)); }},
      {"already the new content", [&] { dir_.Write("client/pack.dat", new_); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Prepare();
    Update(newIndex_);
    EXPECT_TRUE(dir_.Read("client/pack.dat") == new_);
  }
  // The old release from the new content: the way back works the same.
  EXPECT_GT(Update(oldIndex_).FetchedObjects, 0u);
  EXPECT_TRUE(dir_.Read("client/pack.dat") == old_);
}

// What a client pays for an edit depends on its old file and the new release,
// not on what the tree published before: a tree that published the old release
// and then the new one, a tree that published only the new one, and one that
// published another release between (a client two releases behind) each cost
// about what the edit brought in, and about the same.
TEST_F(ChunkedUpdateTest, TheBytesFetchedDoNotDependOnWhatTheTreePublishedBefore) {
  // Bytes stored as they are: the objects that can be fetched in parts.
  const std::string old = RandomBytes(4 << 20, 26);
  const std::string edited = testing::PatchEdit(old, 3, 150000, 40000, false, 27);
  const std::string between = testing::PatchEdit(old, 4, 120000, 30000, false, 28);
  // Publishes the releases one after another into tree/<name>; the last index.
  auto publish = [&](const std::string& name, const std::vector<const std::string*>& releases) {
    FolderChunkStore store(dir_.File("tree/" + name));
    ChunkIndex index;
    for (const std::string* content : releases) {
      const std::string source = dir_.Write("release/pack.dat", *content);
      ChunkEncoder encoder;
      index =
          IndexFile(source, "pack.dat", store, index.Entries.empty() ? nullptr : &index, encoder)
              .Index;
    }
    return index;
  };
  struct Tree {
    const char* Name;
    std::string Base;  // under the server's root
    ChunkIndex Index;
  };
  const Tree trees[] = {
      {"re-published", "/again/", publish("again", {&old, &edited})},
      {"fresh", "/fresh/", publish("fresh", {&edited})},
      {"two releases behind", "/behind/", publish("behind", {&old, &between, &edited})},
  };
  std::vector<std::uint64_t> fetched;
  std::vector<std::size_t> pieced;
  for (const Tree& t : trees) {
    SCOPED_TRACE(t.Name);
    dir_.Write("client/pack.dat", old);
    DownloadChunkFetcher fetcher(server_.Url(t.Base), target_ + ".uobj", observer_, options_);
    const ChunkedUpdateResult r =
        UpdateFromChunks(t.Index, target_, work_, fetcher, {}, maxFetched_);
    EXPECT_TRUE(dir_.Read("client/pack.dat") == edited);
    // The edit brought in 3 x 150,000 + 40,000 bytes.
    EXPECT_GE(r.FetchedBytes, 490000u);
    EXPECT_LE(r.FetchedBytes, 490000u * 11 / 10);
    fetched.push_back(r.FetchedBytes);
    pieced.push_back(r.PiecedObjects);
  }
  const auto [least, most] = std::minmax_element(fetched.begin(), fetched.end());
  EXPECT_LE(*most, *least * 21 / 20) << "fresh " << fetched[1] << ", re-published " << fetched[0];
  // The fresh tree's objects around the edits came in parts, not whole.
  EXPECT_GE(pieced[1], 4u);
}

// Block maps come from the server too: one that is missing, damaged or lies
// costs only the fetch of its object whole, never a wrong file.
TEST_F(ChunkedUpdateTest, ABlockMapThatIsMissingOrLiesCostsOnlyTheWholeObject) {
  const std::string old = RandomBytes(2 << 20, 29);
  const std::string edited = testing::PatchEdit(old, 2, 100000, 20000, false, 30);
  const std::string source = dir_.Write("release/pack.dat", edited);
  FolderChunkStore store(dir_.File("tree/fresh"));
  ChunkEncoder encoder;
  const ChunkIndex index = IndexFile(source, "pack.dat", store, nullptr, encoder).Index;
  std::vector<std::string> maps;  // their paths under the server's root
  for (const auto& e : fs::recursive_directory_iterator(dir_.File("tree/fresh/blocks"))) {
    if (e.is_regular_file()) {
      maps.push_back("/fresh/" + fs::relative(e.path(), dir_.File("tree/fresh")).generic_string());
    }
  }
  ASSERT_GT(maps.size(), 2u);
  const std::string someMap = platform::ReadFile(dir_.File("tree" + maps[0]));
  struct Case {
    const char* Name;
    std::function<void(const std::string& path, const std::string& map)> Serve;
  };
  const Case cases[] = {
      {"no maps", [&](const std::string& path, const std::string&) { server_.Status(path, 404); }},
      {"maps cut short",
       [&](const std::string& path, const std::string& map) {
         server_.Body(path, map.substr(0, map.size() - 1));
       }},
      {"maps of another object",
       [&](const std::string& path, const std::string&) { server_.Body(path, someMap); }},
      {"parts of other bytes", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    server_.ClearRoutes();
    if (c.Serve == nullptr) ServeWrongParts("fresh");
    for (const std::string& path : maps) {
      if (c.Serve != nullptr) c.Serve(path, platform::ReadFile(dir_.File("tree" + path)));
    }
    dir_.Write("client/pack.dat", old);
    DownloadChunkFetcher fetcher(server_.Url("/fresh/"), target_ + ".uobj", observer_, options_);
    const ChunkedUpdateResult r = UpdateFromChunks(index, target_, work_, fetcher, {}, maxFetched_);
    EXPECT_TRUE(dir_.Read("client/pack.dat") == edited);
    EXPECT_GT(r.FetchedObjects, 4u);
    if (c.Serve == nullptr) {
      // Parts came, and what they made failed its hash: those objects came whole.
      EXPECT_GT(r.FetchedParts, 0u);
    } else {
      // No map was taken but the one that is that object's own.
      EXPECT_LE(r.PiecedObjects, 1u);
    }
  }
}

// Sums the bytes read from one file.
class ReadCounter : public platform::FileFaults {
 public:
  explicit ReadCounter(std::string path) : path_(std::move(path)) {}
  int Before(platform::FileStep step, std::string_view path, std::size_t& length) override {
    if (step == platform::FileStep::Read && path == path_) bytes += length;
    return 0;
  }
  std::atomic<std::uint64_t> bytes{0};

 private:
  std::string path_;
};

// The old file cut ahead (while its index comes) is taken for an index of the same
// rule, and the update does not cut the file again; a cut by another rule, or of
// another file, is passed over. The result is the same either way.
TEST_F(ChunkedUpdateTest, ACutMadeAheadIsTakenForItsOwnRuleOnly) {
  const ChunkParams other{8 * 1024, 32 * 1024, 128 * 1024};
  const struct {
    const char* Name;
    std::string Path;
    ChunkParams Params;
    bool Taken;
  } cases[] = {
      {"the index's rule", target_, newIndex_.Params, true},
      {"another rule", target_, other, false},
      {"another file", target_ + ".other", newIndex_.Params, false},
  };
  std::uint64_t fetched = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    dir_.Write("client/pack.dat", old_);
    dir_.Write("client/pack.dat.other", old_);
    LocalCut cut(c.Path, c.Params);
    // The cut ahead has ended before the update's reads are counted.
    cut.ChunksFor(c.Path, c.Params);
    ReadCounter reads(target_);
    platform::ScopedFileFaults installed(reads);
    DownloadChunkFetcher fetcher(server_.Url("/"), target_ + ".uobj", observer_, options_);
    const ChunkedUpdateResult r =
        UpdateFromChunks(newIndex_, target_, work_, fetcher, {}, maxFetched_, &cut);
    EXPECT_TRUE(dir_.Read("client/pack.dat") == new_);
    if (fetched == 0) fetched = r.FetchedBytes;
    EXPECT_EQ(r.FetchedBytes, fetched);
    // The assembly reads the old file's chunks it reuses; a cut of its own reads
    // all of it once more.
    if (c.Taken) {
      EXPECT_LT(reads.bytes.load(), old_.size());
    } else {
      EXPECT_GE(reads.bytes.load(), old_.size());
    }
  }
}

// Block maps and parts count into the bound as the objects do: parts that come
// out wrong, so that every object made of them is fetched whole after them, still
// cost no more than the bound, however close to the objects' own cost it is.
TEST_F(ChunkedUpdateTest, BlockMapsAndPartsStayWithinTheBound) {
  const std::string old = RandomBytes(2 << 20, 31);
  const std::string edited = testing::PatchEdit(old, 2, 100000, 20000, false, 32);
  const std::string source = dir_.Write("release/pack.dat", edited);
  FolderChunkStore store(dir_.File("tree/fresh"));
  ChunkEncoder encoder;
  const ChunkIndex index = IndexFile(source, "pack.dat", store, nullptr, encoder).Index;
  dir_.Write("client/pack.dat", old);
  // What the objects cost fetched whole.
  const std::uint64_t whole = PlanFromChunks(index, target_, work_, UINT64_MAX).FetchedBytes;
  std::atomic<std::uint64_t> parts{0};
  ServeWrongParts("fresh", &parts);
  for (const std::uint64_t bound : {whole, whole + 2000, whole + whole / 4, 2 * whole, 4 * whole}) {
    SCOPED_TRACE(bound);
    dir_.Write("client/pack.dat", old);
    parts = 0;
    const std::uint64_t before = server_.FileBytesServed();
    DownloadChunkFetcher fetcher(server_.Url("/fresh/"), target_ + ".uobj", observer_, options_);
    const ChunkedUpdateResult r = UpdateFromChunks(index, target_, work_, fetcher, {}, bound);
    EXPECT_TRUE(dir_.Read("client/pack.dat") == edited);
    // What the server sent: the maps from the folder, the objects and their parts
    // from the routes.
    const std::uint64_t sent = server_.FileBytesServed() - before + parts;
    EXPECT_LE(sent, bound);
    EXPECT_LE(r.FetchedBytes, bound);
    // With room enough the parts were tried, and failed.
    if (bound >= 2 * whole) {
      EXPECT_GT(r.FetchedParts, 0u);
    }
    if (bound == whole) {
      EXPECT_EQ(r.FetchedParts, 0u);
    }
  }
}

// Whatever is wrong on the server, the client file is never replaced by anything
// but the index's content, and the reason names what was wrong.
// An update whose objects would cost more than the file's archive may bring is
// refused before anything is fetched, and leaves the file and no work file.
TEST_F(ChunkedUpdateTest, AnUpdateThatCostsMoreThanTheArchiveIsRefusedBeforeAFetch) {
  maxFetched_ = 100000;  // the edit needs about 490,000 bytes
  try {
    Update(newIndex_);
    ADD_FAILURE() << "taken";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind(std::string(kChunkCostMessage) + ": ", 0), 0u)
        << e.what();
    EXPECT_NE(std::string(e.what()).find("more than the archive's 100000"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(ObjectRequests(), 0u);
  EXPECT_TRUE(dir_.Read("client/pack.dat") == old_);
  EXPECT_FALSE(platform::FileExists(work_));
}

TEST_F(ChunkedUpdateTest, DamageFailsWithTheReasonAndLeavesTheFileAlone) {
  const ChunkId victim = NewObject();
  const std::string victimFile = ObjectFile(victim);
  const std::string good = platform::ReadFile(victimFile);
  struct Case {
    const char* Name;
    std::function<void()> Break;
    const char* Reason;
  };
  const Case cases[] = {
      {"a missing object", [&] { fs::remove(victimFile); }, kChunkMissingMessage},
      {"an object cut short",
       [&] { dir_.Write(victimFile.substr(dir_.Path().size() + 1), good.substr(1)); },
       kDamagedChunkMessage},
      {"an object too long",
       [&] { dir_.Write(victimFile.substr(dir_.Path().size() + 1), good + "x"); },
       kDamagedChunkMessage},
      {"another object's bytes",
       [&] {
         std::string other = good;
         other[0] ^= 1;
         dir_.Write(victimFile.substr(dir_.Path().size() + 1), other);
       },
       kDamagedChunkMessage},
      // Last: the route stays.
      {"an error page instead", [&] { server_.Status("/" + ChunkObjectPath(victim), 500); },
       kChunkMissingMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    dir_.Write(victimFile.substr(dir_.Path().size() + 1), good);
    dir_.Write("client/pack.dat", old_);
    c.Break();
    try {
      Update(newIndex_);
      ADD_FAILURE() << "updated";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.Reason), std::string::npos) << e.what();
    }
    EXPECT_TRUE(dir_.Read("client/pack.dat") == old_);
    EXPECT_FALSE(platform::FileExists(work_));
  }
}

TEST_F(ChunkedUpdateTest, AnIndexThatLiesIsCaught) {
  struct Case {
    const char* Name;
    std::function<void(ChunkIndex&)> Lie;
  };
  const Case cases[] = {
      {"a wrong file CRC", [](ChunkIndex& i) { i.FileCrc ^= 1; }},
      {"a patched chunk whose parts are other bytes",
       [](ChunkIndex& i) {
         for (ChunkPart& p : i.Parts) {
           if (p.Length > 2 && p.Offset == 0) {
             p.Offset = 1;
             break;
           }
         }
       }},
      {"a chunk named by another's hash",
       [](ChunkIndex& i) {
         for (ChunkEntry& e : i.Entries) {
           if (e.StoredSize != 0) {
             e.StoredSize = i.Entries.back().StoredSize;
             e.Id = i.Entries.back().Id;
             e.Size = i.Entries.back().Size;
             break;
           }
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    dir_.Write("client/pack.dat", old_);
    ChunkIndex lie = newIndex_;
    c.Lie(lie);
    EXPECT_THROW(Update(lie), Error);
    EXPECT_TRUE(dir_.Read("client/pack.dat") == old_);
    EXPECT_FALSE(platform::FileExists(work_));
  }
}

TEST_F(ChunkedUpdateTest, TheIndexMustBeTheRecordsOwn) {
  const std::string bytes = SerializeChunkIndex(newIndex_);
  const std::string crc = CrcText(newIndex_.FileCrc);
  EXPECT_EQ(ReadChunkIndexFor(bytes, bytes.size(), "pack.dat", crc).FileSize, new_.size());
  struct Case {
    const char* Name;
    std::string Bytes;
    std::uint64_t Announced;
    std::string Path, Crc, Reason;
  };
  const Case cases[] = {
      {"another file's path", bytes, bytes.size(), "other.dat", crc, kIndexMismatchMessage},
      {"another content's CRC", bytes, bytes.size(), "pack.dat", CrcText(oldIndex_.FileCrc),
       kIndexMismatchMessage},
      {"cut short", bytes.substr(0, bytes.size() - 40), bytes.size() - 40, "pack.dat", crc,
       kDamagedIndexMessage},
      {"not the announced size", bytes, bytes.size() + 1, "pack.dat", crc, kDamagedIndexMessage},
      {"an error page", "<html>404</html>", 16, "pack.dat", crc, kDamagedIndexMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    try {
      ReadChunkIndexFor(c.Bytes, c.Announced, c.Path, c.Crc);
      ADD_FAILURE() << "taken";
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.Reason);
    }
  }
}

// A stop keeps the work file; the next attempt completes it and fetches only what
// the first did not get.
TEST_F(ChunkedUpdateTest, AStoppedUpdateResumesFromItsWorkFile) {
  dir_.Write("client/pack.dat", RandomBytes(100, 25));  // nothing to reuse
  observer_.stopAfter = 1 << 20;
  const ChunkedUpdateResult first = Update(newIndex_);
  EXPECT_TRUE(first.Stopped);
  EXPECT_TRUE(platform::FileExists(work_));
  EXPECT_EQ(dir_.Read("client/pack.dat").size(), 100u);
  // Only the old file and the work file: what was assembled goes.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.File("client")), {}), 2);
  observer_ = CountingObserver();
  server_.ClearRequests();
  const ChunkedUpdateResult second = Update(newIndex_);
  EXPECT_FALSE(second.Stopped);
  EXPECT_TRUE(dir_.Read("client/pack.dat") == new_);
  EXPECT_GT(second.KeptObjects, 10u);
  // What the first attempt got before the stop (1 MiB, less the object it was
  // fetching then) is not fetched again.
  dir_.Write("client/pack.dat", RandomBytes(100, 25));
  const ChunkedUpdateResult whole = Update(newIndex_);
  EXPECT_LE(second.FetchedBytes + (1 << 20) - kDefaultChunkParams.Max, whole.FetchedBytes);
}

// The file is assembled on a thread of its own while the objects come: a write
// of it that fails ends the update with the write's reason, and nothing of the
// attempt stays but the old file.
TEST_F(ChunkedUpdateTest, AFailedWriteOfTheAssemblyGivesItsReasonAndLeavesTheOldFile) {
  const testing::FileFault fault(platform::FileStep::Write, "pack.dat.dmtmp", ENOSPC, 1 << 20);
  try {
    Update(newIndex_);
    ADD_FAILURE() << "updated";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Cannot write file", 0), 0u) << e.what();
  }
  EXPECT_GT(fault.Strikes(), 0);
  EXPECT_TRUE(dir_.Read("client/pack.dat") == old_);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.File("client")), {}), 1);
}

// A work file cut in the middle of a record (a crash while it was written) or
// damaged in one is taken up to that record, and the update goes on after it.
TEST_F(ChunkedUpdateTest, AWorkFileIsTakenUpToItsFirstBadRecord) {
  dir_.Write("client/pack.dat", RandomBytes(100, 26));
  observer_.stopAfter = 1 << 20;
  ASSERT_TRUE(Update(newIndex_).Stopped);
  const std::string kept = platform::ReadFile(work_);
  for (const std::string& damaged :
       {kept.substr(0, kept.size() - 10), kept.substr(0, 300000) + "x" + kept.substr(300001)}) {
    dir_.Write(work_.substr(dir_.Path().size() + 1), damaged);
    observer_ = CountingObserver();
    const ChunkedUpdateResult r = Update(newIndex_);
    EXPECT_FALSE(r.Stopped);
    EXPECT_GT(r.KeptObjects, 0u);
    EXPECT_TRUE(dir_.Read("client/pack.dat") == new_);
    dir_.Write("client/pack.dat", RandomBytes(100, 26));
  }
}

// Given the client folder as within, no file of the update is written through a
// link to a folder outside it, though the local file is read through it.
TEST_F(ChunkedUpdateTest, AFolderLinkInsideWithinLeadsNoWriteOutOfIt) {
  TempDir outside;
  const std::string victim = outside.Write("pack.dat", old_);
  fs::create_symlink(outside.Path(), dir_.File("client/linked"));
  const std::string target = dir_.File("client/linked/pack.dat");
  DownloadChunkFetcher fetcher(server_.Url("/"), target + ".uobj", observer_, options_);
  try {
    UpdateFromChunks(newIndex_, target, ChunkWorkNameOf(target), fetcher, dir_.File("client"),
                     maxFetched_);
    ADD_FAILURE() << "written through the link";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Cannot create file", 0), 0u) << e.what();
  }
  EXPECT_TRUE(platform::ReadFile(victim) == old_);
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.Path()), {}), 1);
}

}  // namespace
}  // namespace duskmere
