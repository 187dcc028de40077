#include "platform/RestartScript.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/Error.h"
#include "platform/Platform.h"
#include "testing/Programs.h"
#include "testing/TempDir.h"

namespace duskmere::platform {
namespace {

using duskmere::testing::TempDir;
using namespace std::chrono_literals;

// The batch text: the script's eight lines, CR LF after each, but the
// launcher is ended by its process id alone and its file is deleted only once it
// can be, that is once the launcher has gone.
TEST(BatchRestartScriptTest, EndsOnlyTheLauncherAndWaitsForItsFile) {
  EXPECT_EQ(BatchRestartScript("Launcher.exe", "C:\\Game", true, 4242),
            "@echo off\r\n"
            "taskkill /PID 4242 /F\r\n"
            "del \"C:\\Game\\updates.lst\"\r\n"
            "set waited=0\r\n"
            ":wait\r\n"
            "del \"C:\\Game\\Launcher.exe\" 2> nul\r\n"
            "if not exist \"C:\\Game\\Launcher.exe\" goto replace\r\n"
            "set /a waited+=1\r\n"
            "if %waited% geq 30 exit\r\n"
            "ping 127.0.0.1 -n 2 > nul\r\n"
            "goto wait\r\n"
            ":replace\r\n"
            "rename Launcher.exe.New Launcher.exe\r\n"
            "start Launcher.exe\r\n"
            "del \"Update.bat\"\r\n");
  EXPECT_EQ(BatchRestartScript("Launcher.exe", "C:\\My Game", false, 8),
            "@echo off\r\n"
            "taskkill /PID 8 /F\r\n"
            "ping 127.0.0.1 -n 2 > nul\r\n"
            "start Launcher.exe\r\n"
            "del \"Update.bat\"\r\n");
  for (long id : {-1L, 0L, 1L}) {
    EXPECT_THROW(BatchRestartScript("Launcher.exe", "C:\\Game", true, id), Error) << id;
  }
}

TEST(ShellQuoteTest, EveryCharacterStaysLiteral) {
  EXPECT_EQ(ShellQuote("plain"), "'plain'");
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(ShellQuote("$(rm -rf x) `y` \"z\""), "'$(rm -rf x) `y` \"z\"'");
  EXPECT_EQ(ShellQuote(""), "''");
}

// Starts argv[0] with the arguments in folder cwd; returns the child's id.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& cwd) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Waits, up to limit, for the child to end; its wait status, or nothing.
std::optional<int> WaitEnd(pid_t pid, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// The script runs for real in a folder whose name holds a blank, a quote and a
// dollar sign: it ends only the launcher's process, waits until it has gone, puts
// the new copy in place, starts it and deletes itself and the update list.
TEST(ShellRestartScriptTest, ReplacesAndRestartsOnlyTheGivenProcess) {
  TempDir base;
  const std::string dir = base.Path() + "/my game's $HOME dir";
  base.Write("my game's $HOME dir/updates.lst", "[files]\n");
  duskmere::testing::WriteExecutable(base, "my game's $HOME dir/Launcher", "#!/bin/sh\nexit 9\n");
  duskmere::testing::WriteExecutable(
      base, "my game's $HOME dir/Launcher.New",
      "#!/bin/sh\npwd -P > marker.part && mv marker.part restarted.marker\n");
  const pid_t launcher = Spawn({"/bin/sleep", "60"}, dir);
  const pid_t bystander = Spawn({"/bin/sleep", "60"}, dir);  // same program, another process
  ASSERT_GT(launcher, 0);
  ASSERT_GT(bystander, 0);

  const std::string script = WriteRestartScript(dir, "Launcher", true, launcher);
  EXPECT_EQ(script, dir + "\\update.sh");
  const pid_t runner = Spawn({"/bin/sh", dir + "/update.sh"}, base.Path());

  const std::optional<int> scriptEnd = WaitEnd(runner);
  ASSERT_TRUE(scriptEnd.has_value());
  EXPECT_TRUE(WIFEXITED(*scriptEnd) && WEXITSTATUS(*scriptEnd) == 0);
  const std::optional<int> launcherEnd = WaitEnd(launcher, 1s);
  ASSERT_TRUE(launcherEnd.has_value());
  EXPECT_TRUE(WIFSIGNALED(*launcherEnd) && WTERMSIG(*launcherEnd) == SIGKILL);
  EXPECT_EQ(::kill(bystander, 0), 0) << "another process of the same program was ended";
  ::kill(bystander, SIGKILL);
  WaitEnd(bystander);

  const auto marker = duskmere::testing::WaitForFile(dir + "/restarted.marker");
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(*marker, duskmere::testing::Canonical(dir) + "\n");
  EXPECT_EQ(base.Read("my game's $HOME dir/Launcher"),
            "#!/bin/sh\npwd -P > marker.part && mv marker.part restarted.marker\n");
  EXPECT_FALSE(base.Exists("my game's $HOME dir/Launcher.New"));
  EXPECT_FALSE(base.Exists("my game's $HOME dir/updates.lst"));
  EXPECT_FALSE(base.Exists("my game's $HOME dir/update.sh"));
}

TEST(ShellRestartScriptTest, WithoutANewCopyOnlyRestarts) {
  TempDir dir;
  dir.Write("updates.lst", "[files]\n");
  duskmere::testing::WriteRecorder(dir, "Launcher", dir.File("restarted.marker"));
  const pid_t launcher = Spawn({"/bin/sleep", "60"}, dir.Path());
  WriteRestartScript(dir.Path(), "Launcher", false, launcher);
  const std::string text = ReadFile(dir.File("update.sh"));
  EXPECT_EQ(text.rfind("#!/bin/sh\n", 0), 0u);
  EXPECT_EQ(text.find("mv "), std::string::npos);

  const pid_t runner = Spawn({dir.File("update.sh")}, dir.Path());  // started as a program

  ASSERT_TRUE(WaitEnd(runner).has_value());
  ASSERT_TRUE(WaitEnd(launcher, 1s).has_value());
  EXPECT_TRUE(duskmere::testing::WaitForFile(dir.File("restarted.marker")).has_value());
  EXPECT_TRUE(dir.Exists("updates.lst"));
  EXPECT_FALSE(dir.Exists("update.sh"));
}

}  // namespace
}  // namespace duskmere::platform

namespace duskmere::platform {
namespace {

TEST(ShellRestartScriptTest, RefusesAProcessIdThatWouldSignalAGroupOrEveryProcess) {
  for (long id : {-1L, 0L, 1L}) {
    EXPECT_THROW(ShellRestartScript("Launcher", "/tmp/game", true, id), Error) << id;
  }
  EXPECT_NE(ShellRestartScript("Launcher", "/tmp/game", true, 4242).find("kill -KILL 4242"),
            std::string::npos);
}

}  // namespace
}  // namespace duskmere::platform
