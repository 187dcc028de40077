// duskmere publish, run as the real program; its tree fetched from duskmere serve.
#include <gtest/gtest.h>

#include <regex>

#include "testing/Subprocess.h"
#include "testing/TempDir.h"

namespace duskmere {
namespace {

using testing::RunAndWait;
using testing::Subprocess;
using testing::TempDir;

class PublishToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("client/system/Engine.dll", std::string(100000, 'e') + "tail");
    dir_.Write("client/root.txt", "abc");
  }
  testing::ProgramResult Publish(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {DM_TOOL_PATH, "publish", dir_.File("client"),
                                     dir_.File("out")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return RunAndWait(argv);
  }
  TempDir dir_;
};

TEST_F(PublishToolTest, ReportsWhatItPackedAndKept) {
  const std::string list = dir_.File("out") + "/updates.lst";
  auto first = Publish({"--startup", "system/*", "--threads", "2"});
  EXPECT_EQ(first.ExitCode, 0) << first.Output;
  EXPECT_EQ(first.Output, "Published 2 files to " + list + ": 2 packed, 0 unchanged, 0 removed\n");
  auto again = Publish({"--startup", "system/*"});
  EXPECT_EQ(again.Output, "Published 2 files to " + list + ": 0 packed, 2 unchanged, 0 removed\n");
  EXPECT_NE(dir_.Read("out/updates.lst").find("F2=system\\Engine.dll|"), std::string::npos);
}

TEST_F(PublishToolTest, RefusalsExitWithOneAndAMessage) {
  dir_.Write("client/odd|name", "x");
  auto refused = Publish();
  EXPECT_EQ(refused.ExitCode, 1);
  EXPECT_NE(refused.Output.find("Cannot publish \"odd|name\""), std::string::npos)
      << refused.Output;
  EXPECT_FALSE(dir_.Exists("out/updates.lst"));

  struct Case {
    std::vector<std::string> argv;
    const char* says;
  };
  const Case cases[] = {
      {{DM_TOOL_PATH, "publish", dir_.File("client")}, "give CLIENT_DIR and OUT_DIR"},
      {{DM_TOOL_PATH, "publish", "a", "b", "--threads", "0"}, "--threads"},
      {{DM_TOOL_PATH, "publish", "a", "b", "--startup"}, "--startup needs a value"},
      {{DM_TOOL_PATH, "publish", "a", "b", "--fast"}, "unknown option \"--fast\""},
  };
  for (const Case& c : cases) {
    auto r = RunAndWait(c.argv);
    EXPECT_EQ(r.ExitCode, 1) << c.says;
    EXPECT_NE(r.Output.find(c.says), std::string::npos) << r.Output;
    EXPECT_NE(r.Output.find("usage:"), std::string::npos) << r.Output;
  }
}

TEST_F(PublishToolTest, ServedTreeGivesBackTheFiles) {
  ASSERT_EQ(Publish().ExitCode, 0);
  Subprocess server({DM_TOOL_PATH, "serve", dir_.File("out"), "--port", "0"});
  const auto line = server.ReadLine();
  ASSERT_TRUE(line.has_value());
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(*line, m, std::regex("Serving .* on (http://127\\.0\\.0\\.1:[0-9]+/)")))
      << *line;
  const std::string base = m[1].str();

  auto list = RunAndWait({"curl", "-sf", base + "updates.lst"});
  EXPECT_EQ(list.ExitCode, 0);
  EXPECT_EQ(list.Output, dir_.Read("out/updates.lst"));
  ASSERT_EQ(RunAndWait({"curl", "-sf", "-o", dir_.File("got.zip"), base + "system/Engine.dll.zip"})
                .ExitCode,
            0);
  auto unpacked = RunAndWait({"unzip", "-p", dir_.File("got.zip"), "Engine.dll"});
  EXPECT_EQ(unpacked.ExitCode, 0);
  EXPECT_EQ(unpacked.Output, dir_.Read("client/system/Engine.dll"));
}

}  // namespace
}  // namespace duskmere
