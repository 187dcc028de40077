// The check pass's chunked way against a tree that duskmere publish made, served
// on 127.0.0.1: what goes over the wire, the fall back to the archive for every
// kind of damage, the client folder's confinement and a stop in the middle; one
// record after another (Downloads 1) and several downloads at once alike.
#include "update/pass/PassChunks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "platform/Platform.h"
#include "publish/Publish.h"
#include "publish/Signing.h"
#include "testing/ChunkData.h"
#include "testing/HttpServer.h"
#include "testing/TempDir.h"
#include "update/chunks/ChunkCodec.h"
#include "update/chunks/ChunkedRecord.h"
#include "update/chunks/ChunkedUpdate.h"
#include "update/chunks/Chunker.h"
#include "update/list/ContentNames.h"
#include "update/list/UpdateList.h"
#include "update/net/MirrorSet.h"
#include "update/pass/CheckPass.h"
#include "update/pass/Workflow.h"
#include "update/trust/SignedArchive.h"

namespace fs = std::filesystem;

namespace duskmere {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using Reports = std::vector<PassReport>;

constexpr const char* kPack = "data\\pack.dat";
constexpr const char* kPackFile = "data/pack.dat";

std::string Describe(const Reports& reports) {
  std::string out;
  for (const PassReport& r : reports) out += FormatReport(r) + "\n";
  return out;
}

bool HasText(const Reports& reports, const std::string& text) {
  for (const PassReport& r : reports) {
    if (r.Kind == ReportKind::StatusText && r.Text == text) return true;
  }
  return false;
}

// Two releases of a client published into one tree (the second patched against
// the first), and a client folder that holds the first release's pack.
class ChunkTree {
 public:
  explicit ChunkTree(int downloads) : downloads_(downloads) {
    old_ = testing::RandomBytes(3 << 20, 41) + testing::TextBytes(1 << 20, 42);
    new_ = testing::PatchEdit(old_, 3, 150000, 40000, false, 43);
    options_.ClientDir = dir_.File("release");
    options_.OutDir = dir_.File("tree");
    dir_.Write("release/readme.txt", "first");
    dir_.Write("release/" + std::string(kPackFile), old_);
  }

  // The second release published, optionally signed by a key made for the test
  // whose PublicKey the launcher then has.
  void PublishBoth(bool keyed = false) {
    if (keyed) {
      const PublicKey key = WriteNewKeyPair(dir_.File("s.key"), dir_.File("p.pub"));
      options_.SigningKey = dir_.File("s.key");
      launcher_.PublicKey = PublicKeyLine(key);
    }
    Publish(options_);
    dir_.Write("release/readme.txt", "second");
    dir_.Write("release/" + std::string(kPackFile), new_);
    Publish(options_);
    server_.ServeDirectory(dir_.File("tree"));
    launcher_.BaseDir = dir_.File("client") + "\\";
    launcher_.UrlList = {"", server_.Url("/")};
    launcher_.Downloads = downloads_;
    dir_.Write("client/" + std::string(kPackFile), old_);
  }

  // The list fetched, the Full Check group queued, the pass run: its reports.
  Reports Pass() {
    WorkerFetchObserver observer(queue_, stop_);
    EXPECT_EQ(DownloadUpdateList(launcher_, observer, DownloadOptions{"dm-test"}).Outcome,
              ListFetch::Fetched);
    QueueRecords(launcher_, kFullCheckMode);
    server_.ClearRequests();
    servedBefore_ = server_.FileBytesServed();
    PassContext context{launcher_, queue_, stop_, zip_, DownloadOptions{"dm-test"}};
    context.Mirrors = &mirrors_;
    result_ = CheckPass(context);
    Reports got;
    queue_.Deliver([&](const PassReport& r) { got.push_back(r); });
    return got;
  }

  std::uint64_t ServedByPass() const { return server_.FileBytesServed() - servedBefore_; }
  std::string Tree(const std::string& relative) const { return dir_.File("tree/" + relative); }
  std::uint64_t ZipSize() const { return fs::file_size(Tree(std::string(kPackFile) + ".zip")); }

  ChunkIndex NewIndex() const {
    return ParseChunkIndex(platform::ReadFile(Tree(ChunkIndexNameOf(kPack))));
  }

  // An object the new release needs that the old pack does not hold.
  ChunkObject NewObject() const {
    const ChunkIndex index = NewIndex();
    const std::string oldFile = dir_.Write("old.dat", old_);
    std::set<ChunkId> inOld;
    CutFile(
        oldFile, index.Params, [&](const CutChunk& c) { inOld.insert(c.Id); }, 1);
    for (const ChunkEntry& e : index.Entries) {
      if (e.StoredSize != 0 && inOld.count(e.Id) == 0) return {e.Id, e.Size, e.StoredSize};
    }
    for (const ChunkObject& o : index.Objects) {
      if (inOld.count(o.Id) == 0) return o;
    }
    ADD_FAILURE() << "no new object";
    return {};
  }

  std::size_t Requests(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& r : server_.Requests()) n += r.Path.rfind(prefix, 0) == 0;
    return n;
  }

  void ExpectNoChunkLeftovers() {
    for (const auto& e : fs::recursive_directory_iterator(dir_.File("client"))) {
      const std::string name = e.path().filename().string();
      EXPECT_FALSE(IsLeftoverName(name)) << name;
      EXPECT_EQ(name.find(".uchk"), std::string::npos) << name;
    }
  }

  int downloads_;
  TempDir dir_;
  PublishOptions options_;
  std::string old_, new_;
  testing::HttpServer server_;
  Launcher launcher_;
  ReportQueue queue_;
  StopFlag stop_;
  TZipReader zip_;
  MirrorSet mirrors_;  // the run's: UpdatesUrl and launcher_.Mirrors
  PassResult result_;
  std::uint64_t servedBefore_ = 0;
};

class PassChunksTest : public ::testing::TestWithParam<int> {};

TEST_P(PassChunksTest, AChangedFileTakesOnlyTheChunksItLacks) {
  ChunkTree t(GetParam());
  t.PublishBoth();
  const Reports got = t.Pass();
  EXPECT_TRUE(t.result_.Ended);
  EXPECT_EQ(t.result_.FailedRecords, 0) << Describe(got);
  EXPECT_TRUE(t.dir_.Read("client/" + std::string(kPackFile)) == t.new_);
  EXPECT_EQ(t.dir_.Read("client/readme.txt"), "second");
  // The pack came by its chunks alone, in far fewer bytes than its archive.
  EXPECT_EQ(t.server_.CountRequests("/data/pack.dat.zip"), 0u);
  EXPECT_EQ(t.server_.CountRequests("/data/pack.dat.cidx"), 1u);
  EXPECT_GT(t.Requests("/chunks/"), 0u);
  const std::uint64_t readme = fs::file_size(t.Tree("readme.txt.zip"));
  const std::uint64_t chunked = t.ServedByPass() - readme;
  EXPECT_LT(chunked * 4, t.ZipSize()) << chunked << " of " << t.ZipSize();
  // What the pass says it did: both files checked and updated, every byte the
  // server sent, and the pack's archive less what its chunks cost.
  EXPECT_EQ(t.result_.FilesChecked, 2);
  EXPECT_EQ(t.result_.FilesUpdated, 2);
  EXPECT_EQ(t.result_.BytesFetched, t.ServedByPass());
  EXPECT_EQ(t.result_.BytesSavedByChunks, t.ZipSize() - chunked);
  // The file gauge counts those very bytes: between the pack's status text and
  // the next report of another kind than the gauge's, its last maximum and the
  // highest progress.
  std::int64_t max = 0, highest = 0;
  bool pack = false;
  for (const PassReport& r : got) {
    if (r.Kind == ReportKind::StatusText) {
      if (pack) break;
      pack = r.Text == "Downloading pack.dat ...";
    } else if (pack && r.Kind == ReportKind::TotalGaugeProgress) {
      break;
    } else if (pack && r.Kind == ReportKind::FileGaugeMax) {
      max = r.Value;
    } else if (pack && r.Kind == ReportKind::FileGaugeProgress) {
      highest = std::max(highest, r.Value);
    }
  }
  EXPECT_EQ(static_cast<std::uint64_t>(max), chunked) << Describe(got);
  EXPECT_EQ(static_cast<std::uint64_t>(highest), chunked);
  EXPECT_TRUE(HasText(got, "Downloading pack.dat ..."));
  t.ExpectNoChunkLeftovers();
}

TEST_P(PassChunksTest, AMissingFileTakesItsArchive) {
  ChunkTree t(GetParam());
  t.PublishBoth();
  fs::remove(t.dir_.File("client/" + std::string(kPackFile)));
  const Reports got = t.Pass();
  EXPECT_EQ(t.result_.FailedRecords, 0) << Describe(got);
  EXPECT_TRUE(t.dir_.Read("client/" + std::string(kPackFile)) == t.new_);
  EXPECT_EQ(t.server_.CountRequests("/data/pack.dat.zip"), 1u);
  EXPECT_EQ(t.server_.CountRequests("/data/pack.dat.cidx"), 0u);
  EXPECT_EQ(t.Requests("/chunks/"), 0u);
}

// A tree published with content names: the index and the archives are asked for
// by them, signatures beside them; an index missing or other under its content
// name comes by its usual name, and the file still by its chunks.
TEST_P(PassChunksTest, IndexesAndArchivesComeByTheirContentNamesFirst) {
  enum class Damage { None, Missing, Other };
  for (const Damage damage : {Damage::None, Damage::Missing, Damage::Other}) {
    SCOPED_TRACE(static_cast<int>(damage));
    ChunkTree t(GetParam());
    t.options_.ContentNames = true;
    t.PublishBoth(true);
    const auto names = ReadContentNames(t.Tree("updates.lst"));
    ASSERT_EQ(names.count(kPack), 1u);
    const std::string index = names.at(kPack).Index;
    ASSERT_FALSE(index.empty());
    EXPECT_EQ(platform::ReadFile(t.Tree(index)), platform::ReadFile(t.Tree("data/pack.dat.cidx")));
    if (damage == Damage::Missing) fs::remove(t.Tree(index));
    if (damage == Damage::Other) {
      // The first release's index, under the second's content name.
      std::string other = platform::ReadFile(t.Tree("data/pack.dat.cidx"));
      other[other.size() / 2] ^= 1;
      fs::remove(t.Tree(index));
      t.dir_.Write("tree/" + index, other);
    }
    const Reports got = t.Pass();
    EXPECT_EQ(t.result_.FailedRecords, 0) << Describe(got);
    EXPECT_TRUE(t.dir_.Read("client/" + std::string(kPackFile)) == t.new_);
    EXPECT_EQ(t.dir_.Read("client/readme.txt"), "second");
    EXPECT_EQ(t.server_.CountRequests("/" + index), 1u);
    EXPECT_EQ(t.server_.CountRequests("/data/pack.dat.cidx"), damage == Damage::None ? 0u : 1u);
    EXPECT_EQ(t.server_.CountRequests("/data/pack.dat.zip"), 0u);
    EXPECT_GT(t.Requests("/chunks/"), 0u);
    // The readme's archive and signature by content name alone.
    const std::string readme = names.at("readme.txt").Archive;
    EXPECT_EQ(t.server_.CountRequests("/" + readme), 1u);
    EXPECT_EQ(t.server_.CountRequests("/" + readme + ".minisig"), 1u);
    EXPECT_EQ(t.server_.CountRequests("/readme.txt.zip"), 0u);
    EXPECT_EQ(t.server_.CountRequests("/readme.txt.zip.minisig"), 0u);
  }
}

// Whatever is wrong with the chunked way, the archive brings the right file, and
// the pass says why the chunks were not used.
TEST_P(PassChunksTest, DamageFallsBackToTheArchiveAndSaysWhy) {
  struct Case {
    const char* name;
    bool keyed;
    std::function<std::string(ChunkTree&)> damage;  // returns the reason
  } cases[] = {
      {"a missing chunk object", false,
       [](ChunkTree& t) {
         const ChunkObject o = t.NewObject();
         fs::remove(t.Tree(ChunkObjectPath(o.Id)));
         return std::string(kChunkMissingMessage) + " " + ChunkIdText(o.Id);
       }},
      {"wrong bytes in a chunk object", false,
       [](ChunkTree& t) {
         const ChunkObject o = t.NewObject();
         const std::string file = t.Tree(ChunkObjectPath(o.Id));
         std::string bytes = platform::ReadFile(file);
         bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x55);
         t.dir_.Write("tree/" + ChunkObjectPath(o.Id), bytes);
         return std::string(kDamagedChunkMessage) + " " + ChunkIdText(o.Id);
       }},
      {"an index cut short", false,
       [](ChunkTree& t) {
         const std::string name = ChunkIndexNameOf(kPack);
         const std::string bytes = platform::ReadFile(t.Tree(name));
         t.dir_.Write("tree/" + name, bytes.substr(0, bytes.size() - 100));
         return std::string(kDamagedIndexMessage);
       }},
      {"the index of another file", false,
       [](ChunkTree& t) {
         // Of the same size, so that only what it names gives it away.
         ChunkIndex index = t.NewIndex();
         index.Path = "data\\pack.dbt";
         t.dir_.Write("tree/" + ChunkIndexNameOf(kPack), SerializeChunkIndex(index));
         return std::string(kIndexMismatchMessage);
       }},
      {"an index whose signature is not its own", true,
       [](ChunkTree& t) {
         const std::string name = ChunkIndexNameOf(kPack) + ".minisig";
         t.dir_.Write("tree/" + name, platform::ReadFile(t.Tree("data/pack.dat.zip.minisig")));
         return std::string(kBadSignatureMessage);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkTree t(GetParam());
    t.PublishBoth(c.keyed);
    const std::string reason = c.damage(t);
    const Reports got = t.Pass();
    EXPECT_TRUE(t.result_.Ended);
    EXPECT_EQ(t.result_.FailedRecords, 0) << Describe(got);
    EXPECT_TRUE(t.dir_.Read("client/" + std::string(kPackFile)) == t.new_);
    EXPECT_TRUE(HasText(got, "pack.dat: chunks not used (" + reason + "), downloading the archive"))
        << Describe(got);
    EXPECT_EQ(t.server_.CountRequests("/data/pack.dat.zip"), 1u);
    // The archive's gauge is the archive's again.
    bool archiveGauge = false;
    for (std::size_t i = 0; i + 1 < got.size(); ++i) {
      archiveGauge = archiveGauge || (got[i].Kind == ReportKind::FileGaugeMax &&
                                      got[i].Value == static_cast<std::int64_t>(t.ZipSize()) &&
                                      got[i + 1].Text == "Downloading pack.dat ...");
    }
    EXPECT_TRUE(archiveGauge) << Describe(got);
    t.ExpectNoChunkLeftovers();
  }
}

// The fetches of whole objects (not parts) of one path a server saw.
std::map<std::string, std::size_t> WholeObjects(const testing::HttpServer& server) {
  std::map<std::string, std::size_t> out;
  for (const testing::SeenRequest& r : server.Requests()) {
    if (r.Path.rfind("/chunks/", 0) == 0 && r.Headers.count("Range") == 0) ++out[r.Path];
  }
  return out;
}

// The index and the objects come from the mirrors as archives do: a mirror that
// refuses, lacks them or sends objects that fail their hash is set aside and the
// next one serves them, every object taken only once its hash is right; with
// several mirrors up the objects spread over them. The pack comes by its chunks
// in every case, never by its archive.
TEST_P(PassChunksTest, ChunksComeFromTheMirrorsAndOnlyRightOnesAreTaken) {
  enum class Other { Healthy, Refusing, Corrupting, WithoutChunks };
  const struct Case {
    const char* name;
    Other other;  // the second mirror; WithoutChunks: the first, before the whole tree
  } cases[] = {
      {"two healthy mirrors", Other::Healthy},
      {"a mirror that refuses", Other::Refusing},
      {"a mirror whose objects are all damaged", Other::Corrupting},
      {"a first mirror without the chunks", Other::WithoutChunks},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkTree t(GetParam());
    t.PublishBoth();
    // The other mirror's copy of the tree, damaged as the case has it.
    const std::string copy = t.dir_.File("copy");
    fs::copy(t.Tree(""), copy, fs::copy_options::recursive);
    for (const auto& e : fs::recursive_directory_iterator(copy + "/chunks")) {
      if (!e.is_regular_file()) continue;
      if (c.other == Other::Corrupting) {
        std::string bytes = platform::ReadFile(e.path().string());
        bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x55);
        t.dir_.Write(fs::relative(e.path(), t.dir_.Path()).generic_string(), bytes);
      }
    }
    if (c.other == Other::WithoutChunks) {
      fs::remove_all(copy + "/chunks");
      fs::remove(copy + "/" + ChunkIndexNameOf(kPack));
    }
    testing::HttpServer other;
    other.ServeDirectory(copy);
    const std::string otherUrl =
        c.other == Other::Refusing ? "http://127.0.0.1:1/" : other.Url("/");
    if (c.other == Other::WithoutChunks) {
      t.launcher_.UrlList = {"", otherUrl};
      t.launcher_.Mirrors = {t.server_.Url("/")};
    } else {
      t.launcher_.Mirrors = {otherUrl};
    }
    other.ClearRequests();
    const Reports got = t.Pass();
    EXPECT_TRUE(t.result_.Ended);
    EXPECT_EQ(t.result_.FailedRecords, 0) << Describe(got);
    EXPECT_TRUE(t.dir_.Read("client/" + std::string(kPackFile)) == t.new_);
    for (const PassReport& r : got) EXPECT_EQ(r.Text.find("chunks not used"), std::string::npos);
    EXPECT_EQ(t.server_.CountRequests("/data/pack.dat.zip"), 0u);
    EXPECT_EQ(other.CountRequests("/data/pack.dat.zip"), 0u);
    const std::map<std::string, std::size_t> here = WholeObjects(t.server_);
    const std::map<std::string, std::size_t> there = WholeObjects(other);
    // No object is fetched whole twice from the same mirror.
    for (const auto& seen : {here, there}) {
      for (const auto& [path, count] : seen) EXPECT_EQ(count, 1u) << path;
    }
    const std::size_t inFlight = 2 * static_cast<std::size_t>(GetParam());
    switch (c.other) {
      case Other::Healthy:
        // Spread over both, each object from one of them.
        EXPECT_GE(here.size(), 1u);
        EXPECT_GE(there.size(), 1u);
        for (const auto& [path, count] : there) EXPECT_EQ(here.count(path), 0u) << path;
        EXPECT_EQ(t.server_.CountRequests("/data/pack.dat.cidx") +
                      other.CountRequests("/data/pack.dat.cidx"),
                  1u);
        EXPECT_TRUE(t.mirrors_.Usable(0));
        EXPECT_TRUE(t.mirrors_.Usable(1));
        break;
      case Other::Refusing:
        EXPECT_GE(here.size(), 1u);
        EXPECT_FALSE(t.mirrors_.Usable(1));
        break;
      case Other::Corrupting:
        // It was asked, and set aside once its first object failed: each object
        // it sent came again from the healthy mirror, the only bytes taken.
        EXPECT_GE(there.size(), 1u);
        EXPECT_LE(there.size(), inFlight);
        for (const auto& [path, count] : there) EXPECT_EQ(here.count(path), 1u) << path;
        EXPECT_FALSE(t.mirrors_.Usable(1));
        EXPECT_TRUE(t.mirrors_.Usable(0));
        break;
      case Other::WithoutChunks:
        // Its 404 for the index set it aside: the whole tree gave index and objects.
        EXPECT_EQ(other.CountRequests("/data/pack.dat.cidx"), 1u);
        EXPECT_EQ(t.server_.CountRequests("/data/pack.dat.cidx"), 1u);
        EXPECT_TRUE(there.empty());
        EXPECT_GE(here.size(), 1u);
        EXPECT_FALSE(t.mirrors_.Usable(0));
        break;
    }
    t.ExpectNoChunkLeftovers();
  }
}

// No write of the chunked way goes through a link planted in the client folder.
TEST_P(PassChunksTest, PlantedLinksNeverLeadAChunkWriteOutOfTheClientFolder) {
  struct Case {
    const char* name;
    std::string plant;  // where a link to outside/victim is put, under client/
    bool toFolder;      // the link points to the outside folder, else to its victim
    std::string said;   // the start of a status text the pass posts
    bool updated;       // the pack ends up as the new release
  } cases[] = {
      {"link at the work file", std::string(kPackFile) + ".uchk", false,
       "pack.dat: chunks not used (Cannot create file", true},
      {"link at an object's scratch file", std::string(kPackFile) + ".0.uobj", false,
       "Downloading pack.dat", true},
      {"link at the index's file", std::string(kPackFile) + ".uidx", false, "Downloading pack.dat",
       true},
      {"link at the pack's folder", "data", true, "pack.dat: chunks not used (Cannot create file",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkTree t(GetParam());
    t.PublishBoth();
    TempDir outside;
    outside.Write("victim", "keep");
    outside.Write("pack.dat", t.old_);
    const std::string plant = t.dir_.File("client/" + c.plant);
    fs::remove_all(plant);
    fs::create_symlink(c.toFolder ? outside.Path() : outside.File("victim"), plant);
    const Reports got = t.Pass();
    EXPECT_EQ(outside.Read("victim"), "keep");
    EXPECT_TRUE(outside.Read("pack.dat") == t.old_);
    EXPECT_EQ(std::distance(fs::directory_iterator(outside.Path()), {}), 2) << "nothing made";
    bool said = false;
    for (const PassReport& r : got) said = said || r.Text.rfind(c.said, 0) == 0;
    EXPECT_TRUE(said) << Describe(got);
    if (c.updated) {
      EXPECT_EQ(t.result_.FailedRecords, 0) << Describe(got);
      EXPECT_TRUE(t.dir_.Read("client/" + std::string(kPackFile)) == t.new_);
    } else {
      EXPECT_EQ(t.result_.FailedRecords, 1) << Describe(got);
    }
  }
}

// A stop in the middle of the objects ends the pass at once; the objects that
// came stay in the work file, and the next pass fetches none of them again.
TEST_P(PassChunksTest, AStopKeepsTheWorkFileForTheNextPass) {
  ChunkTree t(GetParam());
  t.PublishBoth();
  // Every object answers but the second one asked for, which keeps silent.
  std::atomic<int> asked{0};
  std::atomic<bool> release{false};
  for (const auto& e : fs::recursive_directory_iterator(t.Tree(kChunkFolder))) {
    if (!e.is_regular_file()) continue;
    const std::string path = "/" + fs::relative(e.path(), t.Tree("")).generic_string();
    const std::string body = platform::ReadFile(e.path().string());
    t.server_.Route(path, [&, body](const httplib::Request&, httplib::Response& res) {
      if (++asked == 2) {
        for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(10ms);
        res.status = 503;
        return;
      }
      res.set_content(body, "application/octet-stream");
    });
  }
  std::chrono::steady_clock::time_point stopAt;
  std::thread ui([&] {
    for (int i = 0; i < 500 && asked < 2; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);
    stopAt = std::chrono::steady_clock::now();
    t.stop_.Request();
  });
  t.Pass();
  const auto returnedAt = std::chrono::steady_clock::now();
  ui.join();
  release = true;
  EXPECT_FALSE(t.result_.Ended);
  EXPECT_LT(returnedAt - stopAt, 1s);
  EXPECT_TRUE(t.dir_.Read("client/" + std::string(kPackFile)) == t.old_);
  const std::string work = t.dir_.File("client/" + std::string(kPackFile) + ".uchk");
  ASSERT_TRUE(platform::FileExists(work));
  // The objects it holds: each its id, its size (4 bytes, little-endian), its bytes.
  std::vector<std::string> kept;
  const std::string held = platform::ReadFile(work);
  for (std::size_t at = 0; at + 36 <= held.size();) {
    ChunkId id{};
    std::copy(held.begin() + static_cast<std::ptrdiff_t>(at),
              held.begin() + static_cast<std::ptrdiff_t>(at + 32), id.begin());
    std::uint32_t size = 0;
    for (int i = 0; i < 4; ++i)
      size |= std::uint32_t{static_cast<unsigned char>(held[at + 32 + i])} << (8 * i);
    kept.push_back("/" + ChunkObjectPath(id));
    at += 36 + size;
  }
  EXPECT_FALSE(kept.empty());
  // The leftover sweep of the next start keeps it.
  EXPECT_FALSE(IsLeftoverName(fs::path(work).filename().string()));

  t.server_.ClearRoutes();
  t.stop_.Clear();
  t.launcher_.PendingList.clear();
  const Reports got = t.Pass();
  EXPECT_TRUE(t.result_.Ended);
  EXPECT_EQ(t.result_.FailedRecords, 0) << Describe(got);
  EXPECT_TRUE(t.dir_.Read("client/" + std::string(kPackFile)) == t.new_);
  for (const std::string& path : kept) EXPECT_EQ(t.server_.CountRequests(path), 0u) << path;
  EXPECT_EQ(t.server_.CountRequests("/data/pack.dat.zip"), 0u);
  t.ExpectNoChunkLeftovers();
}

// A work file goes once no record may go on from it: when its record was brought
// up to date by the archive, when the file already is up to date, when the list no
// longer announces the record's content, and when no record names the file.
TEST_P(PassChunksTest, AWorkFileNoRecordNeedsGoes) {
  struct Case {
    const char* name;
    const char* work;  // the leftover work file, below the client folder
    std::function<void(ChunkTree&)> setUp;
  };
  const Case cases[] = {
      {"updated by its archive", "data/pack.dat.uchk",
       [](ChunkTree& t) { fs::remove(t.Tree(ChunkIndexNameOf(kPack))); }},
      {"already up to date", "data/pack.dat.uchk",
       [](ChunkTree& t) { t.dir_.Write("client/" + std::string(kPackFile), t.new_); }},
      {"no longer announced", "data/pack.dat.uchk",
       [](ChunkTree& t) {
         std::string list = platform::ReadFile(t.Tree("updates.lst"));
         const std::size_t at = list.find("[chunks]");
         ASSERT_NE(at, std::string::npos);
         const std::size_t end = list.find('[', at + 1);
         list.erase(at, end == std::string::npos ? std::string::npos : end - at);
         t.server_.Body("/updates.lst", list);
       }},
      {"of a file no record names", "data/gone.dat.uchk", [](ChunkTree&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkTree t(GetParam());
    t.PublishBoth();
    t.dir_.Write("client/" + std::string(c.work), testing::RandomBytes(5000, 44));
    c.setUp(t);
    const Reports got = t.Pass();
    EXPECT_EQ(t.result_.FailedRecords, 0) << Describe(got);
    EXPECT_TRUE(t.dir_.Read("client/" + std::string(kPackFile)) == t.new_);
    EXPECT_FALSE(fs::exists(t.dir_.File("client/" + std::string(c.work))));
    t.ExpectNoChunkLeftovers();
  }
}

INSTANTIATE_TEST_SUITE_P(Downloads, PassChunksTest, ::testing::Values(1, 4),
                         [](const auto& info) { return "Downloads" + std::to_string(info.param); });

}  // namespace
}  // namespace duskmere
