/*
 * Runs real scripts through StartGame and judges it by what they leave behind. The fixture makes a
 * client folder, a test puts programs and [edit] lines into it, and StartGame does the rest. The
 * started program runs on its own, so a test waits for its record file before reading it. Current
 * directory and PATH belong to the whole process, which is why the fixture saves and restores them
 * around each test.
 */
#include "core/GameLaunch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "platform/Error.h"
#include "platform/Platform.h"
#include "platform/Process.h"
#include "testing/Programs.h"
#include "testing/TempDir.h"

namespace duskmere {
namespace {

using duskmere::testing::Canonical;
using duskmere::testing::TempDir;
using duskmere::testing::WaitForFile;
using duskmere::testing::WriteExecutable;
using duskmere::testing::WriteRecorder;

// A client folder with updater.ini; the test process's current directory and PATH
// are restored afterwards, as RunProgram changes the directory.
class GameLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedCwd_ = platform::CurrentDirectory();
    const char* path = std::getenv("PATH");
    savedPath_ = path ? path : "";
    UseClientFolder("client");
  }
  // Runs before the members are destroyed, so the process has left the client folder while dir_
  // still exists.
  void TearDown() override {
    EXPECT_TRUE(platform::SetCurrentDirectory(savedCwd_));
    ::setenv("PATH", savedPath_.c_str(), 1);
  }
  // Writes an updater.ini without an [edit] section. BaseDir needs its closing backslash because
  // EXEPath is appended to it directly.
  void UseClientFolder(const std::string& relative) {
    client_ = relative;
    launcher_.BaseDir = dir_.File(relative) + "\\";
    dir_.Write(relative + "/updater.ini", "[main]\r\nNewsUrl=http://127.0.0.1/\r\n");
  }
  // Replaces the whole file, so settings from an earlier call are gone. It writes to the folder
  // last given to UseClientFolder.
  void SetEdit(const std::string& lines) {
    dir_.Write(client_ + "/updater.ini", "[main]\r\nNewsUrl=x\r\n[edit]\r\n" + lines);
  }
  // The recorded working directory and the lines after it, without the ppid line.
  static std::pair<std::string, std::string> Parse(const std::string& record) {
    // The record "/c\narg:x\nppid:7\n" gives "/c" and "arg:x\n"; a program started without
    // arguments leaves the second part empty.
    const std::size_t nl = record.find('\n');
    std::string rest = record.substr(nl + 1);
    rest = rest.substr(0, rest.find("ppid:"));
    return {record.substr(0, nl), rest};
  }
  // True when the file appears within a short while (a wrongly started program
  // would have written it by then).
  bool WrittenSoon(const std::string& relative) const {
    return WaitForFile(dir_.File(relative), std::chrono::milliseconds(300)).has_value();
  }
  // waitpid fails with ECHILD only when the process has no children at all. A child still running
  // would give 0, and a zombie its process id.
  static void ExpectNoChildLeft() {
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }

  TempDir dir_;
  Launcher launcher_;
  // Client folder relative to dir_, kept in step with launcher_.BaseDir by UseClientFolder.
  std::string client_;

 private:
  std::string savedCwd_;
  std::string savedPath_;
};

TEST_F(GameLaunchTest, StartsTheGameInItsOwnFolderWithoutArguments) {
  WriteRecorder(dir_, "client/system/game.sh", dir_.File("record"));
  SetEdit("EXEPath=system\\game.sh\r\n");
  ASSERT_TRUE(StartGame(launcher_));
  auto record = WaitForFile(dir_.File("record"));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(Parse(*record), std::make_pair(Canonical(dir_.File("client/system")), std::string()));
  // The current directory stays changed, and the started program is no zombie of ours.
  EXPECT_EQ(platform::CurrentDirectory(), Canonical(dir_.File("client/system")));
  ExpectNoChildLeft();
}

// The launcher object stays the same between the two starts; only the file changes, so a cached
// EXEPath would run a.sh again.
TEST_F(GameLaunchTest, ReadsExePathAfreshAtEveryStart) {
  WriteRecorder(dir_, "client/a.sh", dir_.File("a"));
  WriteRecorder(dir_, "client/b.sh", dir_.File("b"));
  SetEdit("EXEPath=a.sh\r\n");
  ASSERT_TRUE(StartGame(launcher_));
  ASSERT_TRUE(WaitForFile(dir_.File("a")).has_value());
  SetEdit("EXEPath=b.sh\r\n");
  ASSERT_TRUE(StartGame(launcher_));
  ASSERT_TRUE(WaitForFile(dir_.File("b")).has_value());
}

TEST_F(GameLaunchTest, FolderWithBlanksStartsTheWholePathAndNoPrefix) {
  UseClientFolder("My Game");
  // Programs at shorter prefixes of the path, which a start split at blanks would run.
  WriteRecorder(dir_, "My", dir_.File("decoy1"));
  WriteRecorder(dir_, "My Game/the", dir_.File("decoy2"));
  WriteRecorder(dir_, "My Game/the game.sh", dir_.File("record"));
  SetEdit("EXEPath=the game.sh\r\n");
  ASSERT_TRUE(StartGame(launcher_));
  auto record = WaitForFile(dir_.File("record"));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(Parse(*record).first, Canonical(dir_.File("My Game")));
  // Looked for only after the right program has left its record; each absent file costs the full
  // 300 ms wait.
  EXPECT_FALSE(WrittenSoon("decoy1"));
  EXPECT_FALSE(WrittenSoon("decoy2"));
}

// EXEPath is appended to BaseDir even when it looks absolute, so the folder to enter would lie
// below the client folder, where it does not exist.
TEST_F(GameLaunchTest, AbsoluteExePathCannotBeEntered) {
  const std::string before = platform::CurrentDirectory();
  for (const char* exe : {"C:\\Games\\game.exe", "\\abs\\game.sh"}) {
    SetEdit(std::string("EXEPath=") + exe + "\r\n");
    const std::string path = launcher_.BaseDir + exe;
    try {
      StartGame(launcher_);
      ADD_FAILURE() << "no error for " << exe;
    } catch (const Error& e) {
      EXPECT_EQ(
          std::string(e.what()),
          "Cannot enter folder \"" + platform::NativePath(platform::ProgramFolderOf(path)) + "\"");
    }
    // The failed start must leave the current directory alone.
    EXPECT_EQ(platform::CurrentDirectory(), before);
  }
  EXPECT_THROW(platform::RunProgram("game.exe"), Error);  // no folder at all
}

// Only a backslash separates folder from program here: in BaseDir + "bin/game.sh" the last one
// follows "client", so that folder is entered and not bin.
TEST_F(GameLaunchTest, ForwardSlashesLeaveTheBaseFolderCurrent) {
  WriteRecorder(dir_, "client/bin/game.sh", dir_.File("record"));
  SetEdit("EXEPath=bin/game.sh\r\n");
  ASSERT_TRUE(StartGame(launcher_));
  auto record = WaitForFile(dir_.File("record"));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(Parse(*record).first, Canonical(dir_.File("client")));
}

// With nothing after BaseDir the path is the client folder itself. It is entered, but there is no
// program to run, and StartGame still returns true.
TEST_F(GameLaunchTest, EmptyExePathStartsNothingAndRaisesNothing) {
  SetEdit("EXEPath=\r\n");
  EXPECT_TRUE(StartGame(launcher_));
  EXPECT_EQ(platform::CurrentDirectory(), Canonical(dir_.File("client")));
  ExpectNoChildLeft();
}

TEST_F(GameLaunchTest, MissingConfigurationStartsNothing) {
  WriteRecorder(dir_, "client/game.sh", dir_.File("record"));
  std::remove(dir_.File("client/updater.ini").c_str());
  const std::string before = platform::CurrentDirectory();
  EXPECT_FALSE(StartGame(launcher_));
  // The configuration check comes before RunProgram, so not even the folder has changed.
  EXPECT_EQ(platform::CurrentDirectory(), before);
  ExpectNoChildLeft();
  EXPECT_FALSE(dir_.Exists("record"));
}

// A game that cannot be started says why, for the player to read before the
// launcher closes: the file that lost its executable bit, a missing file, the
// folder itself (an empty EXEPath), a Windows program without its runner.
TEST_F(GameLaunchTest, AGameThatCannotStartSaysWhy) {
  const std::string game = dir_.Write("client/bin/game", "#!/bin/sh\n");
  // With no execute bit set for anyone, the start is refused even to root, so the expected text
  // does not depend on who runs the test.
  ASSERT_EQ(::chmod(game.c_str(), 0644), 0);
  dir_.Write("client/game.exe", "MZ");
  ::setenv("PATH", dir_.File("tools").c_str(), 1);
  struct Case {
    std::string edit;
    std::string failure;
  } cases[] = {
      {"EXEPath=bin\\game\r\n", "Cannot start \"" + game + "\". Permission denied"},
      {"EXEPath=bin\\gone\r\n",
       "Cannot start \"" + dir_.File("client/bin/gone") + "\". No such file or directory"},
      {"EXEPath=\r\n", "Cannot start \"" + dir_.File("client") + "/\". Permission denied"},
      {"EXEPath=game.exe\r\nRunner=no-such-runner\r\n",
       "Cannot start \"" + dir_.File("client/game.exe") + "\". No such file or directory"},
  };
  // In the runner case the text names the game, although the runner is what cannot be found.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edit);
    SetEdit(c.edit);
    // The marker text proves that StartGame writes the string; the last check below needs this
    // too, as success must replace it with an empty one.
    std::string failure = "not set";
    EXPECT_TRUE(StartGame(launcher_, &failure));
    EXPECT_EQ(failure, c.failure);
  }
  // A game that starts leaves no text.
  WriteRecorder(dir_, "client/bin/ok.sh", dir_.File("record"));
  SetEdit("EXEPath=bin\\ok.sh\r\n");
  std::string failure = "not set";
  EXPECT_TRUE(StartGame(launcher_, &failure));
  EXPECT_EQ(failure, "");
  EXPECT_TRUE(WaitForFile(dir_.File("record")).has_value());
}

TEST_F(GameLaunchTest, LongPathIsStartedWhole) {
  std::string folders;
  for (int i = 0; i < 6; ++i) folders += "folder-of-a-long-client-path-" + std::to_string(i) + "/";
  const std::string relative = "client/" + folders + "game.sh";
  WriteRecorder(dir_, relative, dir_.File("record"));
  std::string exe = folders + "game.sh";
  // The file is created with forward slashes, but EXEPath needs backslashes for the innermost
  // folder to be entered.
  for (char& c : exe) c = c == '/' ? '\\' : c;
  // Six folder parts of 31 characters and "game.sh" make 193; BaseDir adds the rest.
  ASSERT_GT((launcher_.BaseDir + exe).size(), 200u);
  SetEdit("EXEPath=" + exe + "\r\n");
  ASSERT_TRUE(StartGame(launcher_));
  auto record = WaitForFile(dir_.File("record"));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(Parse(*record).first,
            Canonical(dir_.File("client/" + folders.substr(0, folders.size() - 1))));
}

TEST_F(GameLaunchTest, WindowsProgramIsStartedThroughTheRunner) {
  // The length is given because the bytes contain NULs: without it the string would end after
  // three bytes.
  const std::string game = dir_.Write("client/system/game.exe", std::string("MZ\x90\0\3\0", 6));
  WriteRecorder(dir_, "tools/fakewine", dir_.File("record"));
  ::setenv("PATH", (dir_.File("tools") + ":/usr/bin:/bin").c_str(), 1);
  SetEdit("EXEPath=system\\game.exe\r\nRunner=fakewine\r\n");
  ASSERT_TRUE(StartGame(launcher_));
  auto record = WaitForFile(dir_.File("record"));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(Parse(*record),
            std::make_pair(Canonical(dir_.File("client/system")), "arg:" + game + "\n"));
}

// No Runner line is written, so StartGame falls back to "wine". PATH holds only the tools folder,
// which keeps an installed Wine from answering.
TEST_F(GameLaunchTest, RunnerDefaultsToWine) {
  dir_.Write("client/game.exe", "MZ");
  WriteRecorder(dir_, "tools/wine", dir_.File("record"));
  ::setenv("PATH", dir_.File("tools").c_str(), 1);
  SetEdit("EXEPath=game.exe\r\n");
  ASSERT_TRUE(StartGame(launcher_));
  auto record = WaitForFile(dir_.File("record"));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(Parse(*record).second, "arg:" + dir_.File("client/game.exe") + "\n");
}

TEST_F(GameLaunchTest, MissingRunnerIsNotReported) {
  dir_.Write("client/game.exe", "MZ");
  // A "wine" elsewhere on the PATH must not be taken for the named runner.
  WriteRecorder(dir_, "tools/wine", dir_.File("record"));
  ::setenv("PATH", dir_.File("tools").c_str(), 1);
  SetEdit("EXEPath=game.exe\r\nRunner=no-such-runner\r\n");
  EXPECT_TRUE(StartGame(launcher_));
  // A Runner key that is present but empty is read as empty text, not as the default, so the
  // "wine" in tools must stay unused here as well.
  SetEdit("EXEPath=game.exe\r\nRunner=\r\n");
  EXPECT_TRUE(StartGame(launcher_));
  ExpectNoChildLeft();
  EXPECT_FALSE(WrittenSoon("record"));
}

}  // namespace
}  // namespace duskmere
