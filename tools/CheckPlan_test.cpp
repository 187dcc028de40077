// duskmere check --plan, run as the real program against a tree that the
// publisher made, served on 127.0.0.1: what it says the pass would fetch, what
// it fetches itself, the client folder it leaves as it was, and the real check
// that follows fetching what it said.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>

#include "platform/Platform.h"
#include "publish/Publish.h"
#include "publish/Signing.h"
#include "testing/ChunkData.h"
#include "testing/HttpServer.h"
#include "testing/Subprocess.h"
#include "testing/TempDir.h"

namespace fs = std::filesystem;

namespace duskmere {
namespace {

using testing::RunAndWait;
using testing::TempDir;

// Every file below folder with its content, its permissions and its time.
std::map<std::string, std::string> Snapshot(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(e.path(), folder).generic_string();
    if (!e.is_regular_file()) {
      files[name] = "(folder)";
      continue;
    }
    files[name] = platform::ReadFile(e.path().string()) + "|" +
                  std::to_string(static_cast<unsigned>(e.status().permissions())) + "|" +
                  std::to_string(e.last_write_time().time_since_epoch().count());
  }
  return files;
}

std::uint64_t Number(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) {
    ADD_FAILURE() << "no \"" << pattern << "\" in:\n" << text;
    return 0;
  }
  return std::stoull(m[1]);
}

struct PlanCase {
  int Downloads;
  bool Keyed;  // the tree signed, the launcher holding its key
  bool Fresh;  // the second release published into a tree of its own
};

// Two releases published into one tree, the second patching the first's pack,
// changing its readme and adding a file; the client holds the first release
// without its game file. A fresh tree holds the second release alone: its pack's
// chunks are not patched against the first's, and the launcher finds the bytes
// it holds through block maps and asks for the rest as parts of objects.
class CheckPlanTest : public ::testing::TestWithParam<PlanCase> {
 protected:
  CheckPlanTest() {
    const std::string oldPack = testing::RandomBytes(2 << 20, 7) + testing::TextBytes(1 << 20, 8);
    PublishOptions& options = publish;
    options.ClientDir = dir.File("release");
    options.OutDir = dir.File("tree");
    options.StartupPatterns = {"readme.txt"};
    std::string key;
    if (GetParam().Keyed) {
      key = "PublicKey=" +
            PublicKeyLine(WriteNewKeyPair(dir.File("secret.key"), dir.File("public.key"))) + "\r\n";
      options.SigningKey = dir.File("secret.key");
    }
    dir.Write("release/readme.txt", "first");
    dir.Write("release/game", testing::TextBytes(60000, 9));
    dir.Write("release/data/pack.dat", oldPack);
    if (GetParam().Fresh) options.OutDir = dir.File("first-tree");
    Publish(options);
    options.OutDir = dir.File("tree");
    fs::copy(dir.File("release"), dir.File("client"), fs::copy_options::recursive);
    fs::remove(dir.File("client/game"));
    dir.Write("release/readme.txt", "second");
    dir.Write("release/new.txt", testing::TextBytes(30000, 10));
    dir.Write("release/data/pack.dat", testing::PatchEdit(oldPack, 3, 120000, 30000, false, 11));
    Publish(options);
    server.ServeDirectory(dir.File("tree"));
    dir.Write("client/updater.ini", "[main]\r\nUpdatesUrl=" + server.Url("/") + "\r\nDownloads=" +
                                        std::to_string(GetParam().Downloads) + "\r\n" + key);
  }

  testing::ProgramResult Check(std::vector<std::string> words) {
    std::vector<std::string> argv = {DM_TOOL_PATH, "check"};
    argv.insert(argv.end(), words.begin(), words.end());
    argv.push_back(dir.File("client"));
    return RunAndWait(argv);
  }

  std::size_t Requests(std::string_view suffix, std::string_view prefix = "") const {
    std::size_t n = 0;
    for (const auto& r : server.Requests()) {
      const bool ends = r.Path.size() >= suffix.size() &&
                        r.Path.compare(r.Path.size() - suffix.size(), suffix.size(), suffix) == 0;
      n += ends && r.Path.rfind(prefix, 0) == 0;
    }
    return n;
  }

  // The bytes of the served files the requests since ClearRequests named (those
  // whose path begins with prefix).
  std::uint64_t Served(std::string_view prefix = "") const {
    std::uint64_t bytes = 0;
    for (const auto& r : server.Requests()) {
      if (r.Method == "GET" && r.Path.rfind(prefix, 0) == 0) {
        bytes += fs::file_size(dir.File("tree" + r.Path));
      }
    }
    return bytes;
  }

  TempDir dir;
  PublishOptions publish;  // how the second release was published
  testing::HttpServer server;
};

INSTANTIATE_TEST_SUITE_P(Cases, CheckPlanTest,
                         ::testing::Values(PlanCase{1, false, false}, PlanCase{4, false, false},
                                           PlanCase{4, true, false}, PlanCase{4, false, true},
                                           PlanCase{1, true, true}),
                         [](const ::testing::TestParamInfo<PlanCase>& info) {
                           return "Downloads" + std::to_string(info.param.Downloads) +
                                  (info.param.Keyed ? "Keyed" : "") +
                                  (info.param.Fresh ? "Fresh" : "");
                         });

TEST_P(CheckPlanTest, ThePlanIsWhatTheCheckThenFetchesAndChangesNothing) {
  const auto before = Snapshot(dir.File("client"));

  // The start-up group: the readme alone.
  const testing::ProgramResult startup = Check({"--plan"});
  EXPECT_EQ(startup.ExitCode, 0) << startup.Output;
  EXPECT_NE(startup.Output.find("would update readme.txt: "), std::string::npos) << startup.Output;
  EXPECT_NE(startup.Output.find("1 files checked, 1 would be updated"), std::string::npos);

  server.ClearRequests();
  const std::uint64_t servedBefore = server.FileBytesServed();
  const testing::ProgramResult plan = Check({"--plan", "--full"});
  EXPECT_EQ(plan.ExitCode, 0) << plan.Output;
  // The Full Check group: the pack by its chunks, the others by their archives.
  EXPECT_TRUE(
      std::regex_search(plan.Output, std::regex("would update pack.dat: \\d+ bytes by chunks")))
      << plan.Output;
  for (const char* name : {"game", "new.txt"}) {
    EXPECT_TRUE(std::regex_search(
        plan.Output, std::regex(std::string("would update ") + name + ": \\d+ bytes by archive")))
        << name << "\n"
        << plan.Output;
  }
  EXPECT_EQ(plan.Output.find("readme.txt"), std::string::npos);
  EXPECT_NE(plan.Output.find("3 files checked, 3 would be updated"), std::string::npos);
  // Only the list, the pack's index and signatures came: no archive, no chunk object.
  EXPECT_EQ(Requests(".zip"), 0u);
  EXPECT_EQ(Requests("", "/chunks/"), 0u);
  EXPECT_EQ(Requests("/data/pack.dat.cidx"), 1u);
  EXPECT_EQ(Requests(".minisig") != 0, GetParam().Keyed);
  EXPECT_EQ(server.FileBytesServed() - servedBefore, Served());
  EXPECT_EQ(Snapshot(dir.File("client")), before);

  const std::uint64_t total = Number(plan.Output, "(\\d+) bytes to fetch");
  const std::uint64_t byArchive = Number(plan.Output, "(\\d+) by archive");
  const std::uint64_t byChunks = Number(plan.Output, "(\\d+) by chunks\\)");
  EXPECT_EQ(total, byArchive + byChunks);
  // Far less than the pack's archive: the chunks the old pack holds are not counted.
  EXPECT_LT(byChunks * 4, fs::file_size(dir.File("tree/data/pack.dat.zip")));
  // At least the assembled pack beside the old one.
  EXPECT_GE(Number(plan.Output, "(\\d+) bytes peak extra disk"),
            fs::file_size(dir.File("release/data/pack.dat")));

  // The real check fetches what the plan said, within a hundredth.
  server.ClearRequests();
  const std::uint64_t servedBeforeCheck = server.FileBytesServed();
  const testing::ProgramResult real = Check({"--full"});
  EXPECT_EQ(real.ExitCode, 0) << real.Output;
  const std::uint64_t fetched = Number(real.Output, "(\\d+) bytes fetched");
  EXPECT_LE(std::max(total, fetched) - std::min(total, fetched), fetched / 100)
      << total << " planned, " << fetched << " fetched";
  // To the byte, what the server sent for the pass (the list aside), the archives
  // and their signatures (fetched whole) as the plan said too.
  EXPECT_EQ(server.FileBytesServed() - servedBeforeCheck - Served("/updates.lst"), total);
  EXPECT_EQ(Served("/game.zip") + Served("/new.txt.zip"), byArchive);
  EXPECT_EQ(Requests("/data/pack.dat.zip"), 0u);
  // The fresh tree's pack came in parts of objects, found through block maps.
  EXPECT_EQ(Requests("", "/blocks/") != 0, GetParam().Fresh);

  // Up to date: nothing would be fetched.
  const testing::ProgramResult after = Check({"--plan", "--full"});
  EXPECT_EQ(after.ExitCode, 0) << after.Output;
  EXPECT_NE(after.Output.find("3 files checked, 0 would be updated, 0 bytes to fetch"),
            std::string::npos)
      << after.Output;
}

// The chunk index does not come from UpdatesUrl: its connection breaks mid-body,
// or it is answered 404. The plan asks the mirror for it as the pass does: the pack still by its
// chunks, and what the plan says is what the pass then has both servers send.
TEST_P(CheckPlanTest, AnIndexUpdatesUrlDoesNotGiveIsPlannedFromTheMirror) {
  testing::HttpServer mirror;
  mirror.ServeDirectory(dir.File("tree"));
  if (GetParam().Keyed) {
    server.CloseMidBody("/data/pack.dat.cidx", "broken");
  } else {
    server.Status("/data/pack.dat.cidx", 404);
  }
  dir.Write("client/updater.ini", platform::ReadFile(dir.File("client/updater.ini")) +
                                      "Mirrors=" + mirror.Url("/") + "\r\n");
  const auto sent = [&] { return server.FileBytesServed() + mirror.FileBytesServed(); };
  // The list's bytes (and its signature's), fetched before the pass.
  const auto listBytes = [&] {
    std::uint64_t bytes = 0;
    for (const testing::HttpServer* s : {&server, &mirror}) {
      for (const auto& r : s->Requests()) {
        if (r.Method == "GET" && r.Path.rfind("/updates.lst", 0) == 0) {
          bytes += fs::file_size(dir.File("tree" + r.Path));
        }
      }
    }
    return bytes;
  };
  const auto before = Snapshot(dir.File("client"));

  const testing::ProgramResult plan = Check({"--plan", "--full"});
  EXPECT_EQ(plan.ExitCode, 0) << plan.Output;
  EXPECT_TRUE(
      std::regex_search(plan.Output, std::regex("would update pack.dat: \\d+ bytes by chunks")))
      << plan.Output;
  EXPECT_EQ(plan.Output.find("chunks not used"), std::string::npos) << plan.Output;
  EXPECT_EQ(mirror.CountRequests("/data/pack.dat.cidx"), 1u);
  EXPECT_EQ(server.CountRequests("/data/pack.dat.cidx"), 1u);
  EXPECT_EQ(Snapshot(dir.File("client")), before);
  const std::uint64_t total = Number(plan.Output, "(\\d+) bytes to fetch");
  const std::uint64_t byChunks = Number(plan.Output, "(\\d+) by chunks\\)");
  EXPECT_LT(byChunks * 4, fs::file_size(dir.File("tree/data/pack.dat.zip")));

  server.ClearRequests();
  mirror.ClearRequests();
  const std::uint64_t sentBefore = sent();
  const testing::ProgramResult real = Check({"--full"});
  EXPECT_EQ(real.ExitCode, 0) << real.Output;
  EXPECT_EQ(real.Output.find("chunks not used"), std::string::npos) << real.Output;
  EXPECT_EQ(mirror.CountRequests("/data/pack.dat.zip") + server.CountRequests("/data/pack.dat.zip"),
            0u);
  EXPECT_EQ(sent() - sentBefore - listBytes(), total);
}

// The release published again with content names: the plan asks for the index by
// its content name, as the pass does, and says what the pass then fetches.
TEST_P(CheckPlanTest, TheIndexIsPlannedByItsContentName) {
  publish.ContentNames = true;
  ASSERT_GT(Publish(publish).ContentNamed, 0u);
  const std::string list = platform::ReadFile(dir.File("tree/updates.lst"));
  const std::size_t named = list.find(".cidx", list.find("[content]"));
  ASSERT_NE(named, std::string::npos) << list;
  const std::size_t start = list.rfind('|', named) + 1;
  const std::string indexName = "/" + list.substr(start, named + 5 - start);

  server.ClearRequests();
  const testing::ProgramResult plan = Check({"--plan", "--full"});
  EXPECT_EQ(plan.ExitCode, 0) << plan.Output;
  EXPECT_TRUE(
      std::regex_search(plan.Output, std::regex("would update pack.dat: \\d+ bytes by chunks")))
      << plan.Output;
  EXPECT_EQ(server.CountRequests(indexName), 1u) << indexName;
  EXPECT_EQ(Requests("/data/pack.dat.cidx"), 0u);
  const std::uint64_t total = Number(plan.Output, "(\\d+) bytes to fetch");

  server.ClearRequests();
  const std::uint64_t servedBefore = server.FileBytesServed();
  const testing::ProgramResult real = Check({"--full"});
  EXPECT_EQ(real.ExitCode, 0) << real.Output;
  EXPECT_EQ(server.CountRequests(indexName), 1u);
  EXPECT_EQ(Requests("/data/pack.dat.cidx"), 0u);
  EXPECT_EQ(server.FileBytesServed() - servedBefore - Served("/updates.lst"), total);
}

TEST_P(CheckPlanTest, AListThatDoesNotComeIsSaidAndNothingChanges) {
  dir.Write("client/updater.ini", "[main]\r\nUpdatesUrl=" + server.Url("/nothing/") + "\r\n");
  const auto before = Snapshot(dir.File("client"));
  const testing::ProgramResult plan = Check({"--plan", "--full"});
  EXPECT_EQ(plan.ExitCode, 1);
  EXPECT_NE(plan.Output.find("ERROR: LST file not found: The server answered 404"),
            std::string::npos)
      << plan.Output;
  EXPECT_EQ(Snapshot(dir.File("client")), before);
}

}  // namespace
}  // namespace duskmere
