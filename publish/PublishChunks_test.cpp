// publish with chunk indexes: which files get one, what the list says of them,
// what a publish again keeps, removes and adds, and that the tree stays what a
// launcher that knows nothing of chunks needs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/IniFile.h"
#include "platform/Error.h"
#include "platform/Platform.h"
#include "publish/ChunkStore.h"
#include "publish/Publish.h"
#include "publish/Signing.h"
#include "testing/ChunkData.h"
#include "testing/HttpServer.h"
#include "testing/Subprocess.h"
#include "testing/TempDir.h"
#include "update/chunks/ChunkIndex.h"
#include "update/chunks/ChunkedRecord.h"
#include "update/chunks/ChunkedUpdate.h"
#include "update/list/Crc.h"
#include "update/list/UpdateList.h"
#include "update/pass/CheckPass.h"
#include "update/pass/Workflow.h"
#include "update/trust/SignedArchive.h"
#include "update/trust/TrustedComment.h"

namespace fs = std::filesystem;

namespace duskmere {
namespace {

using testing::RandomBytes;
using testing::TempDir;

// Nanoseconds, so that a file rewritten within the same second still shows. A failed stat fails
// the test but goes on, and the zeroed struct then gives 0.
std::int64_t MtimeNs(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
}

// Counts regular files only, since the iterator also visits the folders between them. A tree
// without a chunks folder counts as 0; the iterator would throw on it.
std::size_t CountObjects(const std::string& tree) {
  std::size_t n = 0;
  if (!fs::exists(tree + "/chunks")) return 0;
  for (const auto& f : fs::recursive_directory_iterator(tree + "/chunks")) n += f.is_regular_file();
  return n;
}

// Each test gets its own client folder and output folder under one temporary directory. Tests
// change options_ or the client between calls of Publish and compare what the tree holds
// afterwards.
class PublishChunksTest : public ::testing::Test {
 protected:
  // With the default threshold of 1048576 bytes, the files of 3, 2 and 1 MiB get an index and
  // small.txt does not, which is where the 3 indexes and 4 archives expected below come from.
  void SetUp() override {
    Put("data/pack01.dat", RandomBytes(3 << 20, 31));
    Put("data/pack02.dat", testing::TextBytes(2 << 20, 32));
    Put("small.txt", "a file below the threshold");
    Put("system/edge.bin", RandomBytes(1 << 20, 33));  // exactly the threshold
    options_.ClientDir = dir_.File("client");
    options_.OutDir = dir_.File("out");
  }

  // Changes the client side only; the tree follows at the next Publish.
  void Put(const std::string& path, const std::string& content) {
    dir_.Write("client/" + path, content);
  }

  std::string Out(const std::string& relative) const { return dir_.File("out/" + relative); }

  // Reads the list from disk at each call, so the result belongs to the latest publish. The keys
  // are record paths with "\" between folders.
  std::map<std::string, ChunkAnnouncement> Announced() const {
    return ReadChunkAnnouncements(Out("updates.lst"));
  }

  TempDir dir_;
  PublishOptions options_;
};

TEST_F(PublishChunksTest, FilesFromTheThresholdOnGetAnIndexTheListAnnounces) {
  const PublishResult r = Publish(options_);
  EXPECT_EQ(r.Indexed, 3u);
  EXPECT_EQ(r.IndexesWritten, 3u);
  const auto announced = Announced();
  ASSERT_EQ(announced.size(), 3u);
  // These are record paths; for the content in the client folder the separators are turned to "/"
  // below.
  for (const char* path : {"data\\pack01.dat", "data\\pack02.dat", "system\\edge.bin"}) {
    SCOPED_TRACE(path);
    const std::string file = Out(ChunkIndexNameOf(path));
    const std::string bytes = platform::ReadFile(file);
    const ChunkAnnouncement& a = announced.at(path);
    EXPECT_EQ(a.IndexSize, bytes.size());
    const std::string client = dir_.File("client/" + ReplaceAll(path, "\\", "/"));
    EXPECT_EQ(a.CrcText, CrcText(FileCrc(client)));
    // The record and the index name the same content.
    const ChunkIndex index = ReadChunkIndexFor(bytes, a.IndexSize, path, a.CrcText);
    EXPECT_EQ(index.FileSize, fs::file_size(client));
    for (const ChunkEntry& e : index.Entries) {
      EXPECT_TRUE(platform::FileExists(Out(ChunkObjectPath(e.Id))));
    }
  }
  EXPECT_FALSE(platform::FileExists(Out("small.txt.cidx")));
  // The tree was empty before this run, so the objects reported as new must be all the files in
  // the store.
  EXPECT_EQ(CountObjects(Out("")), r.NewChunkObjects);

  // Everything a launcher of the first release reads is as it was without chunks.
  const std::string withChunks = platform::ReadFile(Out("updates.lst"));
  // The same client is published into a second folder without chunks, which leaves the first tree
  // untouched for the comparison.
  options_.OutDir = dir_.File("plain");
  options_.Chunks = false;
  EXPECT_EQ(Publish(options_).Indexed, 0u);
  const std::string plain = platform::ReadFile(dir_.File("plain/updates.lst"));
  // The plain list must be an exact prefix of the other one: the chunks section may only be
  // appended. The 10 characters after it are the line break (2) and "[chunks]" (8).
  EXPECT_EQ(withChunks.substr(0, plain.size()), plain);
  EXPECT_EQ(withChunks.substr(plain.size(), 10), "\r\n[chunks]");
  EXPECT_FALSE(fs::exists(dir_.File("plain/chunks")));
  EXPECT_TRUE(platform::FileExists(Out("data/pack01.dat.zip")));
}

TEST_F(PublishChunksTest, TheThresholdCanBeMovedOrTurnedOff) {
  // 2 << 20 is the exact size of pack02.dat, which therefore still counts, while edge.bin with
  // half of that drops out: 2 indexes.
  options_.ChunkThreshold = 2 << 20;
  EXPECT_EQ(Publish(options_).Indexed, 2u);
  EXPECT_FALSE(platform::FileExists(Out("system/edge.bin.cidx")));
  // Turned off, the indexes go after the list; the objects wait for a prune.
  const std::size_t objects = CountObjects(Out(""));
  options_.Chunks = false;
  const PublishResult off = Publish(options_);
  EXPECT_EQ(off.Indexed, 0u);
  EXPECT_TRUE(Announced().empty());
  EXPECT_FALSE(platform::FileExists(Out("data/pack01.dat.cidx")));
  EXPECT_EQ(CountObjects(Out("")), objects);
  // With no index left in the tree no object is in use, so the prune must take every one.
  EXPECT_EQ(PruneChunks(Out(""), false).Removed, objects);
  EXPECT_EQ(CountObjects(Out("")), 0u);
}

TEST_F(PublishChunksTest, PublishingAgainKeepsWhatIsCurrentAndAddsOnlyNewChunks) {
  const PublishResult first = Publish(options_);
  const std::string index = Out("data/pack01.dat.cidx");
  // Taken before the second publish. The result's counts say only what the run reports; the
  // unchanged time shows that the file was not written.
  const std::int64_t indexTime = MtimeNs(index);
  const PublishResult same = Publish(options_);
  EXPECT_EQ(same.IndexesWritten, 0u);
  EXPECT_EQ(same.NewChunkObjects, 0u);
  EXPECT_EQ(MtimeNs(index), indexTime);

  // An edit: only its bytes are added, and the other files' indexes stay.
  const std::string old = platform::ReadFile(dir_.File("client/data/pack01.dat"));
  Put("data/pack01.dat", testing::PatchEdit(old, 3, 100000, 20000, false, 34));
  const PublishResult edited = Publish(options_);
  EXPECT_EQ(edited.IndexesWritten, 1u);
  // The edit is about 3 * 100000 + 20000 = 320000 bytes, and a fifth more is allowed for chunk
  // borders that do not meet the edits: 384000 bytes, against 3145728 for the whole file.
  EXPECT_LE(edited.NewChunkBytes, (3 * 100000 + 20000) * 12 / 10);
  // Publishing only adds objects. Those of the old version stay until a prune, so the two counts
  // add up.
  EXPECT_EQ(CountObjects(Out("")), first.NewChunkObjects + edited.NewChunkObjects);

  // A lost object makes the index be made again, and the object with it.
  const ChunkIndex current = ParseChunkIndex(platform::ReadFile(Out("data/pack02.dat.cidx")));
  // The index itself is still intact here; only the look into the store can notice the loss. The
  // other objects are found there again, hence exactly one new object.
  fs::remove(Out(ChunkObjectPath(current.Entries[3].Id)));
  const PublishResult healed = Publish(options_);
  EXPECT_EQ(healed.IndexesWritten, 1u);
  EXPECT_EQ(healed.NewChunkObjects, 1u);
  EXPECT_TRUE(platform::FileExists(Out(ChunkObjectPath(current.Entries[3].Id))));

  // A file that shrank below the threshold, and a removed one, lose their index.
  Put("system/edge.bin", "short now");
  fs::remove(dir_.File("client/data/pack02.dat"));
  Publish(options_);
  EXPECT_FALSE(platform::FileExists(Out("system/edge.bin.cidx")));
  EXPECT_FALSE(platform::FileExists(Out("data/pack02.dat.cidx")));
  EXPECT_EQ(Announced().size(), 1u);
  // The prune comes before the update below on purpose of the check: if it took an object that the
  // remaining index needs, the fetch would fail.
  const PruneResult pruned = PruneChunks(Out(""), false);
  EXPECT_GT(pruned.Removed, 0u);
  // What is left still brings a copy of the first release up to date.
  TempDir client;
  // The client starts from the content of the first publish, while the index describes the edited
  // file.
  const std::string target = client.Write("pack01.dat", old);
  testing::HttpServer server;
  server.ServeDirectory(Out(""));
  const auto a = Announced().at("data\\pack01.dat");
  const ChunkIndex index2 = ReadChunkIndexFor(platform::ReadFile(Out("data/pack01.dat.cidx")),
                                              a.IndexSize, "data\\pack01.dat", a.CrcText);
  ReportQueue queue;
  StopFlag stop;
  WorkerFetchObserver observer(queue, stop);
  DownloadOptions options{"test"};
  DownloadChunkFetcher fetcher(server.Url("/"), target + ".uobj", observer, options);
  UpdateFromChunks(index2, target, ChunkWorkNameOf(target), fetcher, {},
                   ArchiveByteLimit(static_cast<std::int64_t>(index2.FileSize)));
  // EXPECT_EQ would print both contents of some 3 MiB on a failure.
  EXPECT_TRUE(client.Read("pack01.dat") == platform::ReadFile(dir_.File("client/data/pack01.dat")));
}

TEST_F(PublishChunksTest, IndexesAreSignedLikeArchives) {
  TempDir keys;
  WriteNewKeyPair(keys.File("s.key"), keys.File("p.pub"));
  options_.SigningKey = keys.File("s.key");
  const PublishResult r = Publish(options_);
  // Four archives and three indexes; the list's own signature is not part of this count.
  EXPECT_EQ(r.Signed, 4u + 3u);
  const auto announced = Announced();
  for (const char* path : {"data\\pack01.dat", "data\\pack02.dat", "system\\edge.bin"}) {
    SCOPED_TRACE(path);
    // Runs the minisign program itself, so it must be installed where the tests run.
    const auto verified = testing::RunAndWait(
        {"minisign", "-Vm", Out(ChunkIndexNameOf(path)), "-p", keys.File("p.pub")});
    EXPECT_EQ(verified.ExitCode, 0);
    // Its comment names the announcement of the chunks section.
    const ChunkAnnouncement& a = announced.at(path);
    EXPECT_NE(
        verified.Output.find("Trusted comment: " +
                             FormatFileComment({path, a.CrcText, std::to_string(a.IndexSize)})),
        std::string::npos)
        << verified.Output;
  }
  // A rewritten index is signed again; without the key it loses its old signature.
  Put("data/pack01.dat", RandomBytes(3 << 20, 35));
  // The archive and the index of pack01.dat; the signatures of the unchanged files are kept.
  EXPECT_EQ(Publish(options_).Signed, 2u);
  // The content must change once more, since an index that is kept would also keep its signature,
  // as that of pack02.dat does below.
  Put("data/pack01.dat", RandomBytes(3 << 20, 36));
  options_.SigningKey.clear();
  Publish(options_);
  EXPECT_FALSE(platform::FileExists(Out("data/pack01.dat.cidx.minisig")));
  EXPECT_TRUE(platform::FileExists(Out("data/pack02.dat.cidx.minisig")));
}

// The first release's launcher reads files, self and misc and fetches archives:
// a tree published with chunks brings its client up to date as before.
TEST_F(PublishChunksTest, ALauncherThatKnowsNoChunksUpdatesFromTheTree) {
  Publish(options_);
  testing::HttpServer server;
  server.ServeDirectory(Out(""));
  TempDir client;
  // One file is outdated and the other three are missing, so the full check below has to queue all
  // 4 records.
  client.Write("data/pack01.dat", "an old version");
  Launcher l;
  l.BaseDir = client.Path() + "\\";
  l.UrlList = {"", server.Url("/")};
  ReportQueue queue;
  StopFlag stop;
  TZipReader zip;
  WorkerFetchObserver observer(queue, stop);
  ASSERT_EQ(DownloadUpdateList(l, observer, DownloadOptions{"test"}).Outcome, ListFetch::Fetched);
  // Makes sure the fetched list does announce chunks; otherwise cutting the section out below
  // would prove nothing.
  ASSERT_FALSE(ReadChunkAnnouncements(l.ListPath()).empty());
  QueueRecords(l, kFullCheckMode);
  EXPECT_EQ(l.PendingList.size(), 4u);
  // Such a launcher reads the files section alone: the list as it sees it has no
  // chunks section, and one record after another (Downloads 1) takes the archives.
  const std::string list = platform::ReadFile(l.ListPath());
  const std::size_t section = list.find("[" + std::string(kChunkSection) + "]");
  ASSERT_NE(section, std::string::npos);
  // Looks for the next section header after this one. Adding 1 skips the line feed, which ends the
  // chunks section, and keeps the "[". With npos the section was the last, and nothing follows it.
  const std::size_t after = list.find("\n[", section);
  client.Write(kListName, list.substr(0, section) +
                              (after == std::string::npos ? "" : list.substr(after + 1)));
  // Also shows that the file written above is the one the launcher reads as its list.
  ASSERT_TRUE(ReadChunkAnnouncements(l.ListPath()).empty());
  l.Downloads = 1;
  const PassResult r = CheckPass(PassContext{l, queue, stop, zip, DownloadOptions{"test"}});
  EXPECT_TRUE(r.Ended);
  EXPECT_EQ(r.FailedRecords, 0);
  for (const char* path : {"data/pack01.dat", "data/pack02.dat", "small.txt", "system/edge.bin"}) {
    EXPECT_TRUE(client.Read(path) == platform::ReadFile(dir_.File(std::string("client/") + path)))
        << path;
  }
  // Correct files alone would not tell how they arrived; the requests show that neither an object
  // nor an index was asked for.
  for (const auto& request : server.Requests()) {
    EXPECT_EQ(request.Path.find("/chunks/"), std::string::npos) << request.Path;
    EXPECT_EQ(request.Path.find(".cidx"), std::string::npos) << request.Path;
  }
}

// The whole chunked path of a record, as the pass will take it: the index from
// the list's announcement, its signature, then the chunks.
TEST_F(PublishChunksTest, ARecordIsUpdatedThroughItsAnnouncedAndSignedIndex) {
  TempDir keys;
  const PublicKey key = WriteNewKeyPair(keys.File("s.key"), keys.File("p.pub"));
  options_.SigningKey = keys.File("s.key");
  // Read before the client folder changes, because this is the version the updated installation
  // starts from.
  const std::string old = platform::ReadFile(dir_.File("client/data/pack01.dat"));
  Publish(options_);
  // The second publish finds the first one's index and objects, so the tree then serves the edited
  // file next to the objects of the old one.
  Put("data/pack01.dat", testing::PatchEdit(old, 2, 80000, 10000, false, 37));
  Publish(options_);
  const std::string wanted = platform::ReadFile(dir_.File("client/data/pack01.dat"));
  testing::HttpServer server;
  server.ServeDirectory(Out(""));
  TempDir client;
  Launcher l;
  l.BaseDir = client.Path() + "\\";
  l.UrlList = {"", server.Url("/")};
  // With a key set, the index's signature is checked, which the failing cases below rely on.
  l.PublicKey = PublicKeyLine(key);
  const UpdateRecord record{"data\\pack01.dat",
                            CrcText(FileCrc(dir_.File("client/data/pack01.dat"))), "1", 'n'};
  const ChunkAnnouncement announced = Announced().at(record.Path);
  ReportQueue queue;
  StopFlag stop;
  WorkerFetchObserver observer(queue, stop);
  const DownloadOptions download{"test"};
  // Puts the old file back first, so every run starts from the same state whatever the run before
  // it left behind.
  auto run = [&](const ChunkAnnouncement& a) {
    client.Write("data/pack01.dat", old);
    DownloadChunkFetcher fetcher(server.Url("/"), ChunkObjectTempOf(l, record.Path), observer,
                                 download);
    return UpdateFromChunkIndex(l, record, a, fetcher, observer, download);
  };
  const ChunkedRecordResult r = run(announced);
  EXPECT_FALSE(r.Update.Stopped);
  EXPECT_EQ(r.IndexBytes, announced.IndexSize);
  EXPECT_TRUE(client.Read("data/pack01.dat") == wanted);
  // The edit is about 2 * 80000 + 10000 = 170000 bytes, so a fetch below 200000 shows that the
  // rest came from the client's own copy.
  EXPECT_LT(r.Update.FetchedBytes, 200000u);
  EXPECT_FALSE(platform::FileExists(ChunkIndexTempOf(l, record.Path)));

  const std::string indexFile = Out("data/pack01.dat.cidx");
  const std::string goodIndex = platform::ReadFile(indexFile);
  // Break damages the served tree, Announced is what the launcher is told, and Reason is the whole
  // text of the error, not a part of it.
  struct Case {
    const char* Name;
    std::function<void()> Break;
    ChunkAnnouncement Announced;
    std::string Reason;
  };
  const std::string goodSignature = platform::ReadFile(indexFile + ".minisig");
  std::string resigned = goodIndex;
  // Flips one bit of byte 60. The length stays as announced and the signature file is left alone,
  // so it is the signature that must reveal the change.
  resigned[60] ^= 1;
  // The first three cases change the tree and keep the true announcement; the last three leave the
  // tree alone and change only the announcement. With the CRC text "12345" both the index and its
  // signature's comment disagree with the announcement, and the mismatch of the index is the error
  // expected. An announced size one byte short must fail too, as must one above the limit.
  const Case cases[] = {
      {"an index signed for another announcement",
       [&] {
         // Signed with the right key over the right bytes; only the size "1" in the comment
         // differs from the announcement.
         WriteSignatureFile(ReadSecretKeyFile(keys.File("s.key")), indexFile,
                            FormatFileComment({record.Path, announced.CrcText, "1"}));
       },
       announced, kOtherRecordMessage},
      {"an index changed after it was signed",
       [&] { dir_.Write("out/data/pack01.dat.cidx", resigned); }, announced, kBadSignatureMessage},
      {"no index on the server", [&] { fs::remove(indexFile); }, announced,
       std::string(kChunkMissingMessage) + " index"},
      {"an announcement for other content",
       [] {},
       {"12345", announced.IndexSize},
       kIndexMismatchMessage},
      {"an index larger than announced",
       [] {},
       {announced.CrcText, announced.IndexSize - 1},
       kDamagedIndexMessage},
      {"an announcement beyond the limit",
       [] {},
       {announced.CrcText, kMaxChunkIndexBytes + 1},
       kIndexTooLargeMessage},
  };
  // Index and signature are both restored before each Break, since an earlier case may have
  // removed or replaced them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    dir_.Write("out/data/pack01.dat.cidx", goodIndex);
    dir_.Write("out/data/pack01.dat.cidx.minisig", goodSignature);
    c.Break();
    try {
      run(c.Announced);
      // Reached only when run did not throw, which is a failure for each of these cases.
      ADD_FAILURE() << "updated";
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.Reason);
    }
    // A refused index must leave the installed file as it was, byte for byte.
    EXPECT_TRUE(client.Read("data/pack01.dat") == old);
  }
}

}  // namespace
}  // namespace duskmere
