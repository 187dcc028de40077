/*
 * Starts small scripts from a temporary folder and checks the start of processes, the PATH search
 * and the test for Windows programs on Linux. A started program is no child of the test process,
 * so a test cannot wait for its end; it waits for a file the script writes and judges by the
 * content. Current directory and PATH belong to the whole process, so the fixture saves them
 * before each test and puts them back afterwards.
 */
#include "platform/Process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "testing/Programs.h"
#include "testing/TempDir.h"

namespace duskmere::platform {
namespace {

using duskmere::testing::TempDir;
using duskmere::testing::WaitForFile;
using duskmere::testing::WriteExecutable;
using duskmere::testing::WriteRecorder;

TEST(ProgramFolderOfTest, CutsAfterTheLastBackslashOrColon) {
  // The later of the two separators decides: "a\b:c" is cut after the colon. In
  // "/opt/game\bin/game.sh" the slashes do not count, so "bin/game.sh" goes as a whole.
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\Game\\system\\game.exe", "C:\\Game\\system\\"},
      {"C:game.exe", "C:"},
      {"game.exe", ""},
      {"", ""},
      {"/opt/game/bin/game", ""},
      {"/opt/game\\bin/game.sh", "/opt/game\\"},
      {"a\\b:c", "a\\b:"},
      {"\\", "\\"},
  };
  for (const auto& [path, folder] : cases) EXPECT_EQ(ProgramFolderOf(path), folder) << path;
}

// Restores the current directory and PATH the test changed.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[4096];
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    savedCwd_ = buf;
    const char* path = std::getenv("PATH");
    savedPath_ = path ? path : "";
  }
  void TearDown() override {
    // Runs before dir_ is destroyed, so the process no longer stands inside that folder by then.
    ASSERT_EQ(::chdir(savedCwd_.c_str()), 0);
    ::setenv("PATH", savedPath_.c_str(), 1);
  }
  TempDir dir_;

 private:
  std::string savedCwd_;
  std::string savedPath_;
};

TEST_F(ProcessTest, StartsTheProgramDetachedInTheCurrentDirectoryWithItsArguments) {
  const std::string program = WriteRecorder(dir_, "bin/rec.sh", dir_.File("record"));
  ASSERT_EQ(::mkdir(dir_.File("work").c_str(), 0755), 0);
  ASSERT_EQ(::chdir(dir_.File("work").c_str()), 0);
  // A shell in between would split the first argument, lose the empty one, and expand and cut the
  // third at the semicolon.
  ASSERT_TRUE(StartDetached(program, {"one arg", "", "$HOME;x"}));
  auto record = WaitForFile(dir_.File("record"));
  ASSERT_TRUE(record.has_value());
  const std::string cwd = testing::Canonical(dir_.File("work"));
  EXPECT_EQ(record->substr(0, record->find('\n')), cwd);
  // Arguments arrive as given: no shell split them or expanded anything.
  EXPECT_NE(record->find("\narg:one arg\narg:\narg:$HOME;x\nppid:"), std::string::npos) << *record;
  // The program is no child of ours, and the helper in between has been reaped.
  const int ppid = std::atoi(record->substr(record->find("ppid:") + 5).c_str());
  EXPECT_NE(ppid, ::getpid());
  errno = 0;
  // ECHILD means no child is left at all, neither running nor ended and uncollected; errno is
  // cleared first so that an older value cannot pass for it.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ProcessTest, PassesOnNoDescriptorBeyondTheStandardOnes) {
  const int fd = ::open(dir_.Path().c_str(), O_RDONLY);  // inheritable on purpose
  ASSERT_GE(fd, 3);
  const std::string out = dir_.File("fd");
  // The script looks up the descriptor's number under its own process id, and renames the finished
  // answer into place so that a half-written file is never read.
  const std::string program =
      WriteExecutable(dir_, "check.sh",
                      "#!/bin/sh\nif [ -e /proc/$$/fd/" + std::to_string(fd) +
                          " ]; then r=open; else r=closed; fi\n"
                          "echo $r > '" +
                          out + ".part' && mv '" + out + ".part' '" + out + "'\n");
  ASSERT_TRUE(StartDetached(program));
  auto record = WaitForFile(out);
  ::close(fd);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(*record, "closed\n");
}

TEST_F(ProcessTest, ReportsWhatCannotBeStarted) {
  dir_.Write("plain.txt", "not a program");
  // Executable but without a "#!" line: execve refuses it with ENOEXEC and, unlike execvp, does
  // not fall back to a shell.
  WriteExecutable(dir_, "noshebang", "echo hi\n");
  EXPECT_FALSE(StartDetached(dir_.File("missing")));
  EXPECT_FALSE(StartDetached(dir_.Path()));
  EXPECT_FALSE(StartDetached(dir_.File("plain.txt")));
  EXPECT_FALSE(StartDetached(dir_.File("noshebang")));
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ProcessTest, FindsProgramsOnThePath) {
  WriteExecutable(dir_, "a/tool", "#!/bin/sh\n");
  WriteExecutable(dir_, "b/tool", "#!/bin/sh\n");
  WriteExecutable(dir_, "b/other", "#!/bin/sh\n");
  // A file that may not be executed does not end the search; the one in "b" is found after it.
  dir_.Write("a/other", "not executable");
  ::mkdir(dir_.File("b/folder").c_str(), 0755);
  ::mkdir(dir_.File("a/folder").c_str(), 0755);
  ::setenv("PATH", (dir_.File("none") + ":" + dir_.File("a") + ":" + dir_.File("b")).c_str(), 1);
  EXPECT_EQ(FindOnPath("tool"), dir_.File("a/tool"));
  EXPECT_EQ(FindOnPath("other"), dir_.File("b/other"));
  // Folders carry the execute permission too, so only the regular-file check keeps them out.
  EXPECT_EQ(FindOnPath("folder"), std::nullopt);
  EXPECT_EQ(FindOnPath("missing"), std::nullopt);
  EXPECT_EQ(FindOnPath(""), std::nullopt);
  EXPECT_EQ(FindOnPath(dir_.File("b/tool")), dir_.File("b/tool"));
  EXPECT_EQ(FindOnPath(dir_.File("a/other")), std::nullopt);
  // An empty PATH entry is the current directory.
  ::setenv("PATH", ":/nonexistent", 1);
  ASSERT_EQ(::chdir(dir_.File("b").c_str()), 0);
  EXPECT_EQ(FindOnPath("other"), "./other");
}

TEST_F(ProcessTest, RecognisesWindowsProgramsByTheirFirstTwoBytes) {
  struct Case {
    const char* content;
    // As a C string the first content ends at its zero byte; "M" fails because the read yields one
    // byte, not two.
    bool windows;
  } cases[] = {{"MZ\x90\x00\x03", true}, {"MZ", true}, {"M", false}, {"ZM", false}, {"", false},
               {"#!/bin/sh\n", false}};
  for (const Case& c : cases) {
    const std::string path = dir_.Write("p", c.content);
    EXPECT_EQ(IsWindowsProgram(path), c.windows) << c.content;
  }
  EXPECT_FALSE(IsWindowsProgram(dir_.File("missing")));
  // A folder can be opened for reading, but reading from it fails, which counts as no Windows
  // program.
  EXPECT_FALSE(IsWindowsProgram(dir_.Path()));
}

}  // namespace
}  // namespace duskmere::platform
