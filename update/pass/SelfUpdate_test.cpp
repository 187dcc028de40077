#include "update/pass/SelfUpdate.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/Error.h"
#include "platform/Platform.h"
#include "testing/HttpServer.h"
#include "testing/Programs.h"
#include "testing/TempDir.h"
#include "testing/ZipBuilder.h"
#include "update/list/Crc.h"
#include "update/list/UpdateRecord.h"

namespace duskmere {
namespace {

using testing::CrcOf;
using testing::HttpServer;
using testing::TempDir;
using testing::ZipBuilder;
using Events = std::vector<std::string>;
using namespace std::chrono_literals;

class RecordingView : public SelfUpdateView {
 public:
  void SetButtonsVisible(bool visible) override { Seen.push_back(visible ? "show" : "hide"); }
  void SetFileGaugeMax(std::int64_t maximum) override {
    Seen.push_back("max " + std::to_string(maximum));
  }
  void SetStatusText(const std::string& text) override { Seen.push_back("status " + text); }
  void ShowMessage(const std::string& text) override { Seen.push_back("message " + text); }
  FetchObserver& FetchProgress() override { return fetch_; }

  Events Seen;

 private:
  SilentFetchObserver fetch_;
};

class SelfUpdateTest : public ::testing::Test {
 protected:
  SelfUpdateTest() {
    launcher.BaseDir = dir.Path() + "\\";
    launcher.UrlList = {"", server.Url("/")};
    launcher.SelfUpdateState = kSelfUpdateChecking;
    dir.Write("Launcher", "the running version");
  }

  void List(const std::string& iam) { dir.Write("updates.lst", "[self]\r\nIAM=" + iam + "\r\n"); }

  // Runs the check; it must never reach the restart here, which would start a
  // script that ends this test's process.
  void Check(const std::string& ownName = "Launcher") {
    CheckSelfUpdate(SelfUpdateContext{launcher, zip, view, DownloadOptions{ownName}, -1, ownName});
  }

  TempDir dir;
  HttpServer server;
  Launcher launcher;
  TZipReader zip;
  RecordingView view;
};

TEST_F(SelfUpdateTest, NoLauncherRecordShowsTheButtons) {
  for (const char* list : {"[files]\r\n", "[self]\r\nIAM=\r\n"}) {
    launcher.UrlList.resize(2);
    view.Seen.clear();
    dir.Write("updates.lst", list);
    Check();
    ASSERT_EQ(launcher.UrlList.size(), 3u);
    EXPECT_EQ(launcher.UrlList[2], "");
    EXPECT_EQ(view.Seen, Events{"show"});
  }
  EXPECT_EQ(launcher.SelfUpdateState, 1);
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(SelfUpdateTest, MatchingLauncherFetchesNothing) {
  const std::string iam = "Launcher|" + CrcOf("the running version") + "|187";
  List(iam);

  Check();

  EXPECT_EQ(view.Seen, (Events{"hide", "max 187", "show"}));
  EXPECT_EQ(launcher.UrlList.at(2), iam);
  EXPECT_EQ(launcher.SelfUpdateState, 1);
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(SelfUpdateTest, ArchiveWithTheWrongContentIsDroppedWithoutARestart) {
  const std::string archive = ZipBuilder::SingleEntry("Launcher", "not the new version");
  server.Body("/Launcher.zip", archive);
  List("Launcher|" + CrcOf("the new version") + "|" + std::to_string(archive.size()));

  Check();

  EXPECT_EQ(view.Seen, (Events{"hide", "max " + std::to_string(archive.size()), "show"}));
  EXPECT_EQ(launcher.SelfUpdateState, 1);
  EXPECT_EQ(server.CountRequests("/Launcher.zip"), 1u);
  EXPECT_EQ(server.Requests().at(0).UserAgent, "Launcher");
  EXPECT_EQ(dir.Read("Launcher"), "the running version");
  for (const char* gone : {"Launcher.New", "Launcher.utmp", "update.sh"}) {
    EXPECT_FALSE(dir.Exists(gone)) << gone;
  }
}

// The new copy comes from the first mirror that has it right: a missing archive,
// an error page and a wrong archive on the ones before are passed over.
TEST_F(SelfUpdateTest, TheNewCopyComesFromTheNextMirrorWhenOneFails) {
  const std::string archive = ZipBuilder::SingleEntry("Launcher", "the new version");
  HttpServer page, wrong, good;
  server.Status("/Launcher.zip", 404);
  page.Body("/Launcher.zip", "<html>Not here</html>", "text/html");
  wrong.Body("/Launcher.zip", ZipBuilder::SingleEntry("Launcher", "not the new version"));
  good.Body("/Launcher.zip", archive);
  launcher.Mirrors = {page.Url("/"), wrong.Url("/"), good.Url("/")};
  List("Launcher|" + CrcOf("the new version") + "|" + std::to_string(archive.size()));
  // Prepared only: the restart script is written (for a process id of no one's),
  // never started.
  PrepareSelfUpdate(
      SelfUpdateContext{launcher, zip, view, DownloadOptions{"Launcher"}, 999999, "Launcher"});
  EXPECT_EQ(launcher.SelfUpdateState, kRestartDue);
  EXPECT_EQ(dir.Read("Launcher.New"), "the new version");
  for (HttpServer* s : {&server, &page, &wrong, &good})
    EXPECT_EQ(s->CountRequests("/Launcher.zip"), 1u);
  EXPECT_FALSE(dir.Exists("Launcher.utmp"));
}

// The new copy is asked for by its content name first, on each mirror; one the
// mirror lacks, or that brings a wrong archive, is followed by the usual name.
TEST_F(SelfUpdateTest, TheNewCopyIsAskedForByItsContentNameFirst) {
  const std::string archive = ZipBuilder::SingleEntry("Launcher", "the new version");
  const std::string name = "content/ab/" + std::string(64, 'a') + ".zip";
  HttpServer other;
  server.Body("/" + name, ZipBuilder::SingleEntry("Launcher", "not the new version"));
  server.Status("/Launcher.zip", 404);
  other.Status("/" + name, 404);
  other.Body("/Launcher.zip", archive);
  launcher.Mirrors = {other.Url("/")};
  const std::string crc = CrcOf("the new version");
  dir.Write("updates.lst", "[self]\r\nIAM=Launcher|" + crc + "|" + std::to_string(archive.size()) +
                               "\r\n\r\n[content]\r\nncount=2\r\nN1=Launcher|" + crc + "|" + name +
                               "\r\n");
  PrepareSelfUpdate(
      SelfUpdateContext{launcher, zip, view, DownloadOptions{"Launcher"}, 999999, "Launcher"});
  EXPECT_EQ(launcher.SelfUpdateState, kRestartDue);
  EXPECT_EQ(dir.Read("Launcher.New"), "the new version");
  for (HttpServer* s : {&server, &other}) {
    EXPECT_EQ(s->CountRequests("/" + name), 1u);
    EXPECT_EQ(s->CountRequests("/Launcher.zip"), 1u);
  }
  // And served right under it, nothing else is asked.
  std::filesystem::remove(dir.File("Launcher.New"));
  server.ClearRequests();
  other.ClearRequests();
  server.Body("/" + name, archive);
  launcher.SelfUpdateState = kSelfUpdateChecking;
  PrepareSelfUpdate(
      SelfUpdateContext{launcher, zip, view, DownloadOptions{"Launcher"}, 999999, "Launcher"});
  EXPECT_EQ(dir.Read("Launcher.New"), "the new version");
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.CountRequests("/" + name), 1u);
  EXPECT_TRUE(other.Requests().empty());
}

#ifndef _WIN32  // symbolic links need privileges on Windows
// Links planted at the names the self-update writes (its new copy, its archive)
// are never written through: the files they point to keep their content.
TEST_F(SelfUpdateTest, PlantedLinksAtItsNamesAreNotWrittenThrough) {
  TempDir outside;
  const std::string archive = ZipBuilder::SingleEntry("Launcher", "not the new version");
  server.Body("/Launcher.zip", archive);
  List("Launcher|" + CrcOf("the new version") + "|" + std::to_string(archive.size()));
  for (const char* planted : {"Launcher.New", "Launcher.utmp"}) {
    SCOPED_TRACE(planted);
    outside.Write("victim", "keep");
    std::filesystem::create_symlink(outside.File("victim"), dir.File(planted));
    launcher.UrlList.resize(2);
    view.Seen.clear();

    Check();

    EXPECT_EQ(outside.Read("victim"), "keep");
    EXPECT_EQ(launcher.SelfUpdateState, 1);
    EXPECT_FALSE(std::filesystem::is_symlink(dir.File(planted)));
    EXPECT_FALSE(dir.Exists("Launcher.New"));
    EXPECT_EQ(dir.Read("Launcher"), "the running version");
  }
}
#endif

TEST_F(SelfUpdateTest, UnsafeNamesAreNeverFetchedOrWritten) {
  for (const char* name : {"..\\Launcher.exe", "sub\\Launcher.exe", "sub/Launcher",
                           "My Launcher.exe", "a&b.exe", "..", "C:Launcher", "a%PATH%", "x\"y",
                           "semi;colon", "tab\there", "a^b", "a=b", "a,b", "a<b", "a>b"}) {
    SCOPED_TRACE(name);
    launcher.UrlList.resize(2);
    view.Seen.clear();
    List(std::string(name) + "|123|x");
    Check();
    EXPECT_EQ(view.Seen, (Events{"hide", "show"}));
    EXPECT_EQ(launcher.SelfUpdateState, 1);
  }
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_FALSE(dir.Exists(platform::kRestartScriptName));
}

TEST(PlainFileNameTest, OnlyNamesWithoutFoldersOrSpecialCharacters) {
  for (const char* good : {"Launcher.exe", "Launcher", ".hidden", "a..b", "dusk-mere_2.exe"}) {
    EXPECT_TRUE(IsPlainFileName(good)) << good;
  }
  for (const char* bad : {"", ".", "...", "a|b", "a\x7f", "a\nb", "a/b", "a\\b", "a:b", "a b"}) {
    EXPECT_FALSE(IsPlainFileName(bad)) << bad;
  }
}

// A launcher record may replace only the launcher's own file: one that names any
// other file of the folder (which the restart would then start) is passed over,
// with nothing fetched, written or started, and the status line says so.
TEST_F(SelfUpdateTest, ARecordThatNamesAnotherFileIsPassedOver) {
  dir.Write("Game.exe", "the game");
  const std::string planted = "#!/bin/sh\necho planted\n";
  server.Body("/Game.exe.zip", ZipBuilder::SingleEntry("Game.exe", planted));
#ifdef _WIN32
  // Windows takes "launcher" for the launcher's own file name: letter case aside.
  const char* names[] = {"Game.exe", "Launcher.exe"};
#else
  const char* names[] = {"Game.exe", "launcher", "Launcher.exe"};
#endif
  for (const std::string name : names) {
    SCOPED_TRACE(name);
    launcher.UrlList.resize(2);
    view.Seen.clear();
    List(name + "|" + CrcOf(planted) + "|99");
    Check();
    EXPECT_EQ(view.Seen,
              (Events{"hide", "status ERROR: " + name + ": " + kOtherLauncherNameMessage, "show"}));
    EXPECT_EQ(launcher.SelfUpdateState, 1);
  }
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(dir.Read("Game.exe"), "the game");
  EXPECT_EQ(dir.Read("Launcher"), "the running version");
  for (const char* gone : {"Game.exe.New", "Game.exe.utmp", platform::kRestartScriptName}) {
    EXPECT_FALSE(dir.Exists(gone)) << gone;
  }
}

// A failure ends the check where it happens and passes to the caller: the buttons
// stay hidden and the state stays 1.
TEST_F(SelfUpdateTest, FailuresPassToTheCaller) {
  const std::string page = "<html>Not here</html>";
  struct Case {
    const char* name;
    std::string iam;
    std::string message;
    Events seen;
    std::string ownName = "Launcher";
  } cases[] = {
      {"mode letter read as the size", "Launcher|123|45|c", "Invalid file size \"c\"", {"hide"}},
      {"too few fields", "Launcher|123", "The update list record has too few fields", {"hide"}},
      {"started under a name that is no file of the folder",
       "Gone|123|5",
       "Cannot open file \"" + dir.File("Gone") + "\"",
       {"hide", "max 5"},
       "Gone"},
      {"error page in place of the archive",
       "Launcher|" + CrcOf("new") + "|9",
       "List index out of bounds (0)",
       {"hide", "max 9"}},
  };
  server.Body("/Launcher.zip", page, "text/html");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    launcher.UrlList.resize(2);
    view.Seen.clear();
    List(c.iam);
    try {
      Check(c.ownName);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
    EXPECT_EQ(view.Seen, c.seen);
    EXPECT_EQ(launcher.SelfUpdateState, 1);
  }
  EXPECT_EQ(dir.Read("Launcher.utmp"), page);  // kept after a failure, as the fetch left it
  EXPECT_FALSE(dir.Exists("update.sh"));
}

#ifdef _WIN32
// Starts program (a copy of the stand-in launcher) in folder with the argument;
// its process handle, to wait on.
HANDLE Start(const std::string& folder, const std::string& program, const std::string& argument) {
  std::string commandLine = "\"" + program + "\" \"" + argument + "\"";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        folder.c_str(), &startup, &process)) {
    return nullptr;
  }
  ::CloseHandle(process.hThread);
  return process.hProcess;
}

// The whole restart on Windows: the stand-in launcher finds itself out of date,
// unpacks and verifies its new version, tells the user and starts Update.bat
// through the command interpreter; the script ends that process alone (another
// process of the same program in another folder lives on), waits until its file
// can be deleted, renames the new copy, starts it and deletes itself.
TEST(SelfUpdateRestartTest, UpdateBatReplacesAndRestartsOnlyTheRunningLauncher) {
  TempDir dir;
  TempDir other;
  HttpServer server;
  const std::string program = platform::ReadFile(DM_SELFUPDATE_TEST_LAUNCHER);
  // A program file with bytes after its image still runs; its CRC is another.
  const std::string newVersion = program + std::string("\0the new version", 16);
  const std::string archive = ZipBuilder::SingleEntry("Launcher.exe", newVersion);
  server.Body("/Launcher.exe.zip", archive);
  server.Body("/updates.lst", "[self]\r\nIAM=Launcher.exe|" + CrcOf(newVersion) + "|" +
                                  std::to_string(archive.size()) + "\r\n[files]\r\nfcount=0\r\n");
  dir.Write("updater.ini", "[main]\r\nUpdatesUrl=" + server.Url("/") + "\r\n");
  dir.Write("Launcher.exe", program);
  other.Write("Launcher.exe", program);
  HttpServer silent;
  silent.Stall("/updates.lst", 50s);
  other.Write("updater.ini", "[main]\r\nUpdatesUrl=" + silent.Url("/") + "\r\n");
  const std::string log = dir.File("events.log");

  // A process of the same name that waits for its update list meanwhile: the
  // script's "taskkill" must leave it alone.
  const HANDLE bystander = Start(other.Path(), other.File("Launcher.exe"), other.File("log"));
  ASSERT_NE(bystander, nullptr);
  const HANDLE launcher = Start(dir.Path(), dir.File("Launcher.exe"), log);
  ASSERT_NE(launcher, nullptr);
  const DWORD waited = ::WaitForSingleObject(launcher, 60000);
  DWORD code = 0;
  ::GetExitCodeProcess(launcher, &code);
  ::CloseHandle(launcher);
  const std::string events = testing::WaitForFile(log, 1s).value_or("");
  ASSERT_EQ(waited, WAIT_OBJECT_0) << events;
  // Ended by "taskkill /F" during its wait (Windows gives exit code 1, Wine 0), not
  // by itself: it would log "not ended" and exit with 3.
  EXPECT_TRUE(code == 0 || code == 1) << code << "\n" << events;

  const auto marker = testing::WaitForFile(dir.File("restarted.marker"), 60s);
  ASSERT_TRUE(marker.has_value()) << events;
  EXPECT_EQ(*marker, "restarted in " + platform::AbsolutePath(dir.Path()) + "\n");
  EXPECT_EQ(dir.Read("Launcher.exe"), newVersion);
  const std::string seen =
      "hide\nmax " + std::to_string(archive.size()) + "\nmessage " + kRestartMessage +
      "\n"
      "at message: Update.bat=yes updates.lst=yes Launcher.exe.New=yes restarted.marker=no \n"
      "message closed: Update.bat=yes updates.lst=yes Launcher.exe.New=yes restarted.marker=no \n";
  EXPECT_TRUE(events == seen || events == seen + "state 0\n") << events;
  for (int i = 0; i < 500 && dir.Exists("Update.bat"); ++i) std::this_thread::sleep_for(10ms);
  for (const char* gone : {"Update.bat", "updates.lst", "Launcher.exe.New", "Launcher.exe.utmp"}) {
    EXPECT_FALSE(dir.Exists(gone)) << gone;
  }

  EXPECT_EQ(::WaitForSingleObject(bystander, 0), static_cast<DWORD>(WAIT_TIMEOUT))
      << "the other process of the same name was ended too";
  ::TerminateProcess(bystander, 0);
  ::WaitForSingleObject(bystander, 5000);
  ::CloseHandle(bystander);
}
#else
// The whole restart with a real program: a small launcher is started in a client
// folder, finds itself out of date, unpacks and verifies its new version, tells
// the user, and starts the restart script, which ends it and starts the new one.
TEST(SelfUpdateRestartTest, OutOfDateLauncherIsReallyReplacedAndRestarted) {
  TempDir dir;
  HttpServer server;
  const std::string newVersion =
      "#!/bin/sh\necho \"restarted in $(pwd -P)\" > marker.part && mv marker.part "
      "restarted.marker\n";
  const std::string archive = ZipBuilder::SingleEntry("Launcher", newVersion);
  server.Body("/Launcher.zip", archive);
  server.Body("/updates.lst", "[self]\r\nIAM=Launcher|" + CrcOf(newVersion) + "|" +
                                  std::to_string(archive.size()) + "\r\n[files]\r\nfcount=0\r\n");
  dir.Write("updater.ini", "[main]\r\nUpdatesUrl=" + server.Url("/") + "\r\n");
  std::filesystem::copy_file(DM_SELFUPDATE_TEST_LAUNCHER, dir.File("Launcher"));
  const std::string log = dir.File("events.log");

  const int status = testing::RunInFolder(dir.Path(), "Launcher", log).value_or(0);
  const std::string events = testing::WaitForFile(log, 1s).value_or("");
  ASSERT_TRUE(WIFSIGNALED(status)) << events;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  const auto marker = testing::WaitForFile(dir.File("restarted.marker"));
  ASSERT_TRUE(marker.has_value()) << events;
  EXPECT_EQ(*marker, "restarted in " + testing::Canonical(dir.Path()) + "\n");
  EXPECT_EQ(dir.Read("Launcher"), newVersion);
  // The process may be ended before it logs the state it left the check in.
  const std::string seen =
      "hide\nmax " + std::to_string(archive.size()) + "\nmessage " + kRestartMessage +
      "\n"
      "at message: update.sh=yes updates.lst=yes Launcher.New=yes restarted.marker=no \n"
      "message closed: update.sh=yes updates.lst=yes Launcher.New=yes restarted.marker=no \n";
  EXPECT_TRUE(events == seen || events == seen + "state 0\n") << events;
  for (int i = 0; i < 500 && dir.Exists("update.sh"); ++i) std::this_thread::sleep_for(10ms);
  for (const char* gone : {"update.sh", "updates.lst", "Launcher.New", "Launcher.utmp"}) {
    EXPECT_FALSE(dir.Exists(gone)) << gone;
  }
}

#endif

}  // namespace
}  // namespace duskmere
