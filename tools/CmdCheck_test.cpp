// duskmere check, run as the real program against a local HTTP server.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/FolderLock.h"
#include "testing/HttpServer.h"
#include "testing/Subprocess.h"
#include "testing/TempDir.h"
#include "testing/ZipBuilder.h"
#include "update/list/Crc.h"
#include "update/pass/Workflow.h"

namespace fs = std::filesystem;

namespace duskmere {
namespace {

using testing::CrcOf;
using testing::HttpServer;
using testing::RunAndWait;
using testing::Subprocess;
using testing::TempDir;
using testing::ZipBuilder;
using namespace std::chrono_literals;

std::string Tool() {
  return DM_TOOL_PATH;
}

// The progress lines of a fetch of a whole body of size bytes, as --reports prints them.
// The run's last line.
std::string ResultLine(int checked, int updated, std::size_t fetched) {
  return std::to_string(checked) + " files checked, " + std::to_string(updated) + " updated, " +
         std::to_string(fetched) + " bytes fetched, 0 bytes saved by chunks\n";
}

std::string FetchLines(std::size_t size) {
  std::string out;
  for (std::size_t done = 1024; done <= size; done += 1024) {
    out += "FileGaugeProgress\t" + std::to_string(done) + "\n";
  }
  if (size % 1024 != 0) out += "FileGaugeProgress\t" + std::to_string(size) + "\n";
  out += "FileGaugeProgress\t" + std::to_string(size) + "\nFileGaugeProgress\t0\n";
  return out;
}

// A client folder whose updater.ini points at the server, and a published list
// with one start-up file and one Full Check file.
class CheckToolTest : public ::testing::Test {
 protected:
  CheckToolTest() {
    client.Write("updater.ini", "[main]\r\nUpdatesUrl=" + server.Url("/") + "\r\n");
    engineArchive = ZipBuilder::SingleEntry("Engine.dll", engine);
    mapArchive = ZipBuilder::SingleEntry("World.map", map, testing::kBZip2);
    server.Body("/system/Engine.dll.zip", engineArchive);
    server.Body("/maps/World.map.zip", mapArchive);
    List("0");
  }

  void List(const std::string& modifyHost, const std::string& engineCrc = "") {
    server.Body("/updates.lst",
                "[files]\r\nfcount=3\r\n"
                "F1=system\\Engine.dll|" +
                    (engineCrc.empty() ? CrcOf(engine) : engineCrc) + "|" +
                    std::to_string(engineArchive.size()) +
                    "|c\r\n"
                    "F2=maps\\World.map|" +
                    CrcOf(map) + "|" + std::to_string(mapArchive.size()) +
                    "|n\r\n"
                    "[misc]\r\nServer=192.0.2.7\r\nModifyHost=" +
                    modifyHost + "\r\n");
  }

  testing::ProgramResult Check(std::vector<std::string> words, std::string tool = Tool()) {
    std::vector<std::string> argv = {std::move(tool), "check"};
    argv.insert(argv.end(), words.begin(), words.end());
    argv.push_back(client.Path());
    return RunAndWait(argv);
  }

  TempDir client;
  HttpServer server;
  const std::string engine = std::string(3000, 'e') + "engine";
  const std::string map = "the world map";
  std::string engineArchive;
  std::string mapArchive;
};

TEST_F(CheckToolTest, StartupRunFetchesTheStartupGroupAndDeletesTheList) {
  TempDir bin;
  fs::create_symlink(Tool(), bin.File("MyLauncher"));
  // One download at a time: every record's reports in list order, block by block.
  client.Write("updater.ini", "[main]\r\nUpdatesUrl=" + server.Url("/") + "\r\nDownloads=1\r\n");

  const testing::ProgramResult r = Check({"--reports"}, bin.File("MyLauncher"));

  EXPECT_EQ(r.Output,
            "TotalGaugeMax\t1\nFileGaugeMax\t" + std::to_string(engineArchive.size()) +
                "\nStatusText\tDownloading Engine.dll ...\n" + FetchLines(engineArchive.size()) +
                "TotalGaugeProgress\t0\nPassEnded\t\n" + ResultLine(1, 1, engineArchive.size()));
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(client.Read("system/Engine.dll"), engine);
  EXPECT_FALSE(client.Exists("maps"));
  EXPECT_FALSE(client.Exists("updates.lst"));
  for (const testing::SeenRequest& seen : server.Requests()) {
    EXPECT_EQ(seen.UserAgent, "MyLauncher") << seen.Path;
  }

  // A second run finds everything current: nothing is fetched, nothing printed.
  server.ClearRequests();
  const testing::ProgramResult again = Check({});
  EXPECT_EQ(again.Output, ResultLine(1, 0, 0));
  EXPECT_EQ(again.ExitCode, 0);
  EXPECT_EQ(server.CountRequests("/system/Engine.dll.zip"), 0u);
}

TEST_F(CheckToolTest, FullRunRewritesTheHostsFileOnlyWhenTheListAsksForIt) {
  struct Case {
    const char* modifyHost;
    bool rewritten;
  } cases[] = {{"0", false}, {"1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.modifyHost);
    TempDir etc;
    const std::string before = "127.0.0.1 localhost\n";
    etc.Write("hosts", before);
    fs::remove_all(client.File("maps"));
    List(c.modifyHost);

    const testing::ProgramResult r = Check({"--full", "--hosts-file", etc.File("hosts")});

    EXPECT_EQ(r.Output, "Downloading World.map ...\nAll the files have been updated\n" +
                            ResultLine(1, 1, mapArchive.size()));
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(client.Read("maps/World.map"), map);
    EXPECT_FALSE(client.Exists("system"));  // the start-up group is not checked
    const std::string after = etc.Read("hosts");
    if (c.rewritten) {
      EXPECT_NE(after.find("192.0.2.7 "), std::string::npos) << after;
    } else {
      EXPECT_EQ(after, before);
    }
    EXPECT_FALSE(client.Exists("updates.lst"));
  }
}

// A hosts file that cannot be rewritten is told and fails the run, and the pass
// repairs the client's files all the same.
TEST_F(CheckToolTest, ARefusedHostsRewriteIsToldAndThePassRunsAnyway) {
  struct Case {
    const char* name;
    std::string error;
  } cases[] = {
      {"a folder where the hosts file should be", "File access denied"},
      {"a file where its folder should be", "Invalid filename"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir etc;
    std::string hosts = etc.File("hosts");
    if (c.error == "File access denied") {
      fs::create_directory(hosts);
    } else {
      etc.Write("hosts", "127.0.0.1 localhost\n");
      hosts += "/hosts";
    }
    fs::remove_all(client.File("maps"));
    List("1");

    const testing::ProgramResult r = Check({"--full", "--hosts-file", hosts});

    EXPECT_EQ(r.Output, c.error + "\nDownloading World.map ...\nAll the files have been updated\n" +
                            ResultLine(1, 1, mapArchive.size()));
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(client.Read("maps/World.map"), map);
  }
}

TEST_F(CheckToolTest, FailuresGiveExitStatusOne) {
  // A record whose archive does not hold what it claims.
  List("0", "12345");
  testing::ProgramResult r = Check({});
  EXPECT_EQ(r.Output,
            "Downloading Engine.dll ...\nERROR: Engine.dll: CRC mismatch\n"
            "ERROR: 1 file(s) could not be updated\n" +
                ResultLine(1, 0, engineArchive.size()));
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_FALSE(client.Exists("system/Engine.dll"));

  // No list on the server.
  server.Status("/updates.lst", 404);
  r = Check({});
  EXPECT_EQ(r.Output, "ERROR: LST file not found: The server answered 404 (" +
                          server.Url("/updates.lst") + ")\n");
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_FALSE(client.Exists("updates.lst"));
}

TEST_F(CheckToolTest, WhatUpdaterIniGetsWrongIsSaidFirst) {
  struct Case {
    const char* name;
    std::string ini;
    std::string output;
  } cases[] = {
      {"values that are no numbers",
       "[main]\r\nUpdatesUrl=" + server.Url("/") + "\r\nDownloads=abc\r\nMaxKBps=-5\r\n",
       "warning: updater.ini: Downloads=abc in [main] is not a number; 4 is used\n"
       "warning: updater.ini: MaxKBps=-5 in [main] is below 0; 0 is used\n"
       "Downloading Engine.dll ...\n" +
           ResultLine(1, 1, engineArchive.size())},
      {"a mistyped key", "[main]\r\nUpdateUrl=" + server.Url("/") + "\r\n",
       "warning: updater.ini has no UpdatesUrl in [main] (it has \"updateurl\" in [main])\n"
       "ERROR: LST file not found: The URL cannot be opened; updater.ini has no UpdatesUrl in "
       "[main] (it has \"updateurl\" in [main]) (updates.lst)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client.Write("updater.ini", c.ini);
    const testing::ProgramResult r = Check({});
    EXPECT_EQ(r.Output, c.output);
  }
}

TEST_F(CheckToolTest, MissingConfigurationTouchesNothing) {
  fs::remove(client.File("updater.ini"));

  const testing::ProgramResult r = Check({"--full"});

  EXPECT_EQ(r.Output, "ERROR: Updater.ini Not Found !\n");
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_TRUE(fs::is_empty(client.Path()));
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(CheckToolTest, CtrlCStopsThePassAsClosingTheWindowDoes) {
  server.Stall("/system/Engine.dll.zip", 60s);
  Subprocess run({Tool(), "check", "--reports", client.Path()});
  for (int i = 0; i < 1000 && server.CountRequests("/system/Engine.dll.zip") == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(server.CountRequests("/system/Engine.dll.zip"), 1u);
  // The status line is printed once the main thread has taken its report; a stop
  // before that would rightly discard it, so wait until it is out.
  std::string output;
  while (output.find("StatusText\tDownloading Engine.dll ...\n") == std::string::npos) {
    const std::optional<std::string> line = run.ReadLine(10s);
    ASSERT_TRUE(line.has_value()) << output;
    output += *line + "\n";
  }

  run.Signal(SIGINT);

  const std::optional<int> status = run.Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  output += run.ReadRest(1s);
  EXPECT_NE(output.find("Interrupted\n"), std::string::npos) << output;
  EXPECT_EQ(output.find("PassEnded"), std::string::npos) << output;
  EXPECT_FALSE(client.Exists("updates.lst"));
  EXPECT_FALSE(client.Exists("system/Engine.dll"));
}

// Two launchers on one folder: the second says so and changes nothing, the first
// goes on undisturbed and completes.
TEST_F(CheckToolTest, ASecondRunOnTheFolderSaysSoAndChangesNothing) {
  server.StallMidBody("/system/Engine.dll.zip", engineArchive.substr(0, 100), 1500ms,
                      engineArchive.substr(100));
  Subprocess first({Tool(), "check", "--reports", client.Path()});
  std::string output;
  while (output.find("StatusText\tDownloading Engine.dll ...\n") == std::string::npos) {
    const std::optional<std::string> line = first.ReadLine(10s);
    ASSERT_TRUE(line.has_value()) << output;
    output += *line + "\n";
  }
  const std::size_t listRequests = server.CountRequests("/updates.lst");

  const testing::ProgramResult second = Check({"--full"});

  EXPECT_EQ(second.Output, std::string(kOtherLauncherMessage) + "\n");
  EXPECT_EQ(second.ExitCode, 1);
  EXPECT_EQ(server.CountRequests("/updates.lst"), listRequests);
  EXPECT_EQ(server.CountRequests("/maps/World.map.zip"), 0u);
  EXPECT_TRUE(client.Exists("updates.lst"));  // the first run's, still in use

  EXPECT_EQ(first.Wait(20s), 0) << output << first.ReadRest(1s);
  EXPECT_EQ(client.Read("system/Engine.dll"), engine);
  EXPECT_FALSE(client.Exists("updates.lst"));
  EXPECT_FALSE(client.Exists("updater.lock"));

  // With the lock taken by something else, no run starts at all.
  platform::FolderLock held;
  ASSERT_EQ(held.TryLock(client.File("updater.lock")), platform::LockResult::Held);
  fs::remove(client.File("system/Engine.dll"));
  server.ClearRequests();
  EXPECT_EQ(Check({}).ExitCode, 1);
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_FALSE(client.Exists("system/Engine.dll"));
}

TEST(CheckToolFormsTest, WrongFormsAreRefused) {
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"--hosts-file"}, {"--bogus"}, {"a", "b"}}) {
    std::vector<std::string> argv = {Tool(), "check"};
    argv.insert(argv.end(), words.begin(), words.end());
    const testing::ProgramResult r = RunAndWait(argv);
    EXPECT_EQ(r.ExitCode, 1) << words[0];
    EXPECT_NE(r.Output.find("usage:"), std::string::npos) << r.Output;
  }
}

}  // namespace
}  // namespace duskmere
