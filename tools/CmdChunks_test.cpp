// duskmere publish with chunks, prune-chunks and delta-stats, run as the real program.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "testing/ChunkData.h"
#include "testing/Subprocess.h"
#include "testing/TempDir.h"

namespace fs = std::filesystem;

namespace duskmere {
namespace {

using testing::RunAndWait;
using testing::TempDir;

std::uint64_t Number(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) {
    ADD_FAILURE() << "no \"" << pattern << "\" in:\n" << text;
    return 0;
  }
  return std::stoull(m[1]);
}

std::size_t CountFiles(const std::string& folder) {
  std::size_t n = 0;
  for (const auto& f : fs::recursive_directory_iterator(folder)) n += f.is_regular_file();
  return n;
}

class ChunkToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = testing::RandomBytes(4 << 20, 41);
    new_ = testing::PatchEdit(old_, 3, 100000, 20000, false, 42);
    dir_.Write("old.dat", old_);
    dir_.Write("new.dat", new_);
  }
  testing::ProgramResult Run(std::vector<std::string> argv) {
    argv.insert(argv.begin(), DM_TOOL_PATH);
    return RunAndWait(argv);
  }
  TempDir dir_;
  std::string old_, new_;
};

TEST_F(ChunkToolsTest, DeltaStatsTellsWhatAPatchCosts) {
  const auto r = Run({"delta-stats", dir_.File("old.dat"), dir_.File("new.dat")});
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_EQ(Number(r.Output, "new: +\\d+ chunks, (\\d+) bytes"), new_.size());
  const std::uint64_t changed = 3 * 100000 + 20000;
  const std::uint64_t fetched =
      Number(r.Output, "to fetch: +\\d+ objects, \\d+ bytes, (\\d+) stored");
  EXPECT_GE(fetched, changed);
  EXPECT_LE(fetched, changed * 11 / 10);
  const std::uint64_t index = Number(r.Output, "index: +(\\d+) bytes");
  EXPECT_EQ(Number(r.Output, "transfer: +(\\d+) bytes"), fetched + index);

  // The same figures as a real re-publish of the edit gives.
  dir_.Write("client/pack.dat", old_);
  ASSERT_EQ(Run({"publish", dir_.File("client"), dir_.File("out")}).ExitCode, 0);
  dir_.Write("client/pack.dat", new_);
  const auto again = Run({"publish", dir_.File("client"), dir_.File("out")});
  EXPECT_EQ(Number(again.Output, "new chunk objects of (\\d+) bytes"), fetched) << again.Output;
  // The real index names the record's path, delta-stats a stand-in of 3 bytes.
  EXPECT_EQ(fs::file_size(dir_.File("out/pack.dat.cidx")), index + 5);

  EXPECT_EQ(Run({"delta-stats", dir_.File("old.dat")}).ExitCode, 1);
  EXPECT_EQ(Run({"delta-stats", dir_.File("old.dat"), dir_.File("missing")}).ExitCode, 1);
}

TEST_F(ChunkToolsTest, PruneChunksRemovesWhatNoIndexUses) {
  dir_.Write("client/pack.dat", old_);
  const auto first = Run({"publish", dir_.File("client"), dir_.File("out")});
  EXPECT_NE(first.Output.find("; 1 chunk indexes (1 written), "), std::string::npos)
      << first.Output;
  dir_.Write("client/pack.dat", testing::RandomBytes(4 << 20, 43));  // nothing in common
  Run({"publish", dir_.File("client"), dir_.File("out")});
  const std::size_t before = CountFiles(dir_.File("out/chunks"));
  const auto dry = Run({"prune-chunks", dir_.File("out"), "--dry-run"});
  ASSERT_EQ(dry.ExitCode, 0) << dry.Output;
  const std::uint64_t doomed = Number(dry.Output, "Would remove (\\d+) chunk objects");
  EXPECT_GT(doomed, 0u);
  EXPECT_EQ(CountFiles(dir_.File("out/chunks")), before);
  const auto pruned = Run({"prune-chunks", dir_.File("out")});
  EXPECT_EQ(Number(pruned.Output, "Removed (\\d+) chunk objects"), doomed);
  EXPECT_EQ(CountFiles(dir_.File("out/chunks")), before - doomed);
  EXPECT_EQ(Run({"prune-chunks"}).ExitCode, 1);
  // Publishing without chunks leaves the objects to the operator as well.
  EXPECT_EQ(Run({"publish", dir_.File("client"), dir_.File("out"), "--no-chunks"}).ExitCode, 0);
  EXPECT_FALSE(fs::exists(dir_.File("out/pack.dat.cidx")));
  EXPECT_EQ(
      Run({"publish", dir_.File("client"), dir_.File("out"), "--chunk-threshold", "x"}).ExitCode,
      1);
}

}  // namespace
}  // namespace duskmere
