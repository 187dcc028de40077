// The main window's controller with a recording view instead of a window, against
// a real HTTP server on 127.0.0.1 and a client folder of the test's own.
#include "app/MainController.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "testing/HttpServer.h"
#include "testing/Programs.h"
#include "testing/ScopedEnv.h"
#include "testing/TempDir.h"
#include "testing/ZipBuilder.h"
#include "ui/MainTexts.h"
#include "update/list/UpdateList.h"
#include "update/pass/CheckPass.h"
#include "update/pass/SelfUpdate.h"
#include "update/pass/Workflow.h"

// windows.h, which the server's header includes, names a macro so.
#ifdef SetCurrentDirectory
#undef SetCurrentDirectory
#endif

#ifndef _WIN32
#include "testing/FileRights.h"
#include "testing/Subprocess.h"
#endif

namespace duskmere {
namespace {

using namespace std::chrono_literals;

// A view that records what the controller does to it, one line a call
// ("Status <text>", "FileMax 5", "Buttons 0", ...), and runs the calls posted to
// the user-interface thread when the test asks it to.
class FakeView : public MainView {
 public:
  void SetStatusText(const std::string& text) override { Record("Status " + text); }
  void SetFileGaugeMax(std::int64_t m) override { Record("FileMax " + std::to_string(m)); }
  void SetFileGaugeProgress(std::int64_t p) override {
    fileProgress = p;
    Record("File " + std::to_string(p));
  }
  void SetTotalGaugeMax(std::int64_t m) override { Record("TotalMax " + std::to_string(m)); }
  void SetTotalGaugeProgress(std::int64_t p) override { Record("Total " + std::to_string(p)); }
  void SetSpeedText(const std::string& text) override { Record("Speed " + text); }
  void SetButtonsVisible(bool visible) override {
    buttonsVisible = visible;
    Record(std::string("Buttons ") + (visible ? "1" : "0"));
  }
  void Repaint() override { Record("Repaint"); }
  void ShapeToSkin() override {
    Record("Shape");
    if (failShape) throw std::runtime_error("the skin cannot be read");
  }
  void Navigate(const std::string& url) override { Record("Navigate " + url); }
  void ShowNewsPanel() override { Record("NewsPanel"); }
  void ShowError(const std::string& message) override {
    errors.push_back(message);
    Record("Error " + message);
  }
  void ShowMessage(const std::string& text) override {
    messages.push_back(text);
    Record("Message " + text);
  }
  void ShowOptionsDialog() override { Record("Options"); }
  void Close() override {
    Record("Close");
    // A window's close runs the controller's closing steps, as the real ones do.
    if (controller && !closed) {
      closed = true;
      controller->WindowClosing();
    }
  }
  void PostToUiThread(std::function<void()> call) override {
    const std::lock_guard lock(mutex_);
    posted_.push_back(std::move(call));
    posted_cv_.notify_all();
  }

  // Runs the posted calls, as an event loop would, until done() holds or limit has
  // passed; returns done().
  template <typename Done>
  bool RunUntil(Done done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      RunPosted();
      if (done()) return true;
      std::unique_lock lock(mutex_);
      if (!posted_cv_.wait_until(lock, deadline, [this] { return !posted_.empty(); })) {
        lock.unlock();
        RunPosted();
        return done();
      }
    }
  }

  void RunPosted() {
    while (true) {
      std::function<void()> call;
      {
        const std::lock_guard lock(mutex_);
        if (posted_.empty()) return;
        call = std::move(posted_.front());
        posted_.pop_front();
      }
      call();
    }
  }

  // The recorded lines that begin with prefix, in order.
  std::vector<std::string> Lines(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& line : calls) {
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
  }
  // The text of the last "Status" line; "" when there is none.
  std::string LastStatus() const {
    const auto lines = Lines("Status ");
    return lines.empty() ? std::string() : lines.back().substr(7);
  }

  MainController* controller = nullptr;
  std::vector<std::string> calls;
  std::vector<std::string> errors;
  std::vector<std::string> messages;
  bool buttonsVisible = true;  // as a window is created
  std::int64_t fileProgress = 0;
  bool closed = false;
  bool failShape = false;

 private:
  void Record(std::string line) { calls.push_back(std::move(line)); }

  std::mutex mutex_;
  std::condition_variable posted_cv_;
  std::deque<std::function<void()>> posted_;
};

// A recording stand-in for the background request of the hosts file's rights.
class FakeRights : public HostsRightsAsker {
 public:
  void Start(const std::vector<std::string>& arguments, std::string,
             std::function<void(const std::string&)> done) override {
    started = arguments;
    done_ = std::move(done);
  }
  bool Running() const override { return static_cast<bool>(done_); }
  void Abandon() override { done_ = nullptr; }
  void Finish(const std::string& failure) {
    auto done = std::move(done_);
    done_ = nullptr;
    done(failure);
  }

  std::vector<std::string> started;

 private:
  std::function<void(const std::string&)> done_;
};

class ControllerTest : public ::testing::Test {
 protected:
  ControllerTest() {
    server.ServeDirectory(tree.Path());
    settings.CurrentDir = client.Path();
    settings.HostsFile = outside.Write("hosts", "127.0.0.1 localhost\r\n");
    // The launcher as it lives in the client folder.
    settings.ExecutablePath = client.File("DuskmereUpdater");
    settings.Download.Agent = "DuskmereUpdater";
  }
  // START and the restart make another folder current; the runner's stays its own.
  ~ControllerTest() override { platform::SetCurrentDirectory(savedCwd_); }

  void Config(const std::string& extra = "") {
    client.Write("updater.ini", "[main]\r\nNewsUrl=" + server.Url("/news.html") +
                                    "\r\nUpdatesUrl=" + server.Url("/") + "\r\n" + extra);
  }
  // Publishes content as the archive of path and adds its record to the list,
  // marked mode ('c' start-up, 'n' Full Check).
  void Publish(const std::string& path, const std::string& content, char mode) {
    const std::string archive = testing::ZipBuilder::SingleEntry("entry", content);
    tree.Write(path + ".zip", archive);
    records.push_back(path + "|" + testing::CrcOf(content) + "|" + std::to_string(archive.size()) +
                      "|" + mode);
  }
  void ServeList(const std::string& extra = "") {
    std::string list = "[files]\r\nfcount=" + std::to_string(records.size() + 1) + "\r\n";
    for (std::size_t i = 0; i < records.size(); ++i) {
      list += "F" + std::to_string(i + 1) + "=" + records[i] + "\r\n";
    }
    tree.Write("updates.lst", list + extra);
  }
  // A started controller over view, as a window makes it.
  std::unique_ptr<MainController> Start(FakeView& v, HostsRightsAsker* rights = nullptr) {
    auto c = std::make_unique<MainController>(v, settings, rights);
    v.controller = c.get();
    c->Start();
    return c;
  }
  // Runs view's posted calls until the start-up steps, and the pass they start,
  // have ended.
  static bool Settle(FakeView& v, const MainController& c) {
    return v.RunUntil([&] { return !c.StartingUp() && !c.PassRunning(); });
  }

  std::string savedCwd_ = platform::CurrentDirectory();
  testing::TempDir client;
  testing::TempDir tree;
  testing::TempDir outside;
  testing::HttpServer server;
  MainController::Settings settings;
  std::vector<std::string> records;
  FakeView view;
};

TEST_F(ControllerTest, StartUpShapesLoadsTheNewsAndRunsTheStartupPassInOrder) {
  client.Write("a.txt", "old a");
  Publish("a.txt", "new a", 'c');
  Publish("b.txt", "new b", 'n');
  Config();
  ServeList();

  auto c = Start(view);
  ASSERT_FALSE(c->Ended());
  // What Start did before it returned: nothing of it waited for the server.
  const std::vector<std::string> created = {"Shape", "Navigate " + server.Url("/news.html"),
                                            "Buttons 0", std::string("Status ") + kListFetchText};
  EXPECT_EQ(view.calls, created);
  EXPECT_TRUE(c->StartingUp());

  ASSERT_TRUE(Settle(view, *c));
  EXPECT_EQ(client.Read("a.txt"), "new a");
  EXPECT_FALSE(client.Exists("b.txt")) << "the start-up pass checks the start-up group only";
  // The end of the pass, in its order: total gauge, file gauge, buttons, repaint,
  // then the status line.
  const auto end = std::find(view.calls.begin(), view.calls.end(), "Speed ");
  ASSERT_NE(end, view.calls.end());
  EXPECT_EQ(
      std::vector<std::string>(end, view.calls.end()),
      (std::vector<std::string>{"Speed ", "Total 0", "File 0", "Buttons 1", "Repaint", "Status "}));
  EXPECT_EQ(view.Lines("Status Downloading a.txt ...").size(), 1u);
  EXPECT_TRUE(view.buttonsVisible);
  EXPECT_TRUE(view.errors.empty());
  EXPECT_EQ(c->State().StartupPass, 0);
}

TEST_F(ControllerTest, FullCheckQueuesItsGroupAndIsIgnoredWhileBusy) {
  Publish("a.txt", "new a", 'c');
  Publish("b.txt", "new b", 'n');
  Config();
  ServeList();
  auto c = Start(view);
  ASSERT_TRUE(Settle(view, *c));
  view.calls.clear();

  c->ImgBtn2Click();
  EXPECT_TRUE(c->PassRunning());
  EXPECT_EQ(view.calls, (std::vector<std::string>{"Status ", "Buttons 0"}));
  c->ImgBtn2Click();  // a click that was waiting when the buttons went
  EXPECT_EQ(view.calls.size(), 2u);
  ASSERT_TRUE(Settle(view, *c));
  EXPECT_EQ(client.Read("b.txt"), "new b");
  EXPECT_EQ(view.LastStatus(), kAllUpdatedText);
  EXPECT_EQ(server.CountRequests("/b.txt.zip"), 1u);
  EXPECT_TRUE(view.errors.empty());
}

TEST_F(ControllerTest, AFailedListFetchLeavesTheButtonsAndStartsNothing) {
  Config();  // the server has no updates.lst
  auto c = Start(view);
  ASSERT_TRUE(Settle(view, *c));
  EXPECT_EQ(view.LastStatus(), std::string(kListNotFoundText) + ": The server answered 404 (" +
                                   server.Url("/updates.lst") + ")");
  EXPECT_TRUE(view.buttonsVisible);
  EXPECT_TRUE(view.Lines("Total").empty()) << "no pass ran";

  c->ImgBtn2Click();
  EXPECT_FALSE(c->PassRunning());
  EXPECT_EQ(view.LastStatus(), "");
  EXPECT_EQ(outside.Read("hosts"), "127.0.0.1 localhost\r\n");
  EXPECT_TRUE(view.errors.empty());
}

// Full Check rewrites the hosts file when ModifyHost is anything but exactly "0";
// one that cannot be rewritten is shown, and the pass runs all the same.
TEST_F(ControllerTest, FullCheckRewritesTheHostsFileAsTheListAsks) {
  struct Case {
    const char* name;
    const char* misc;
    bool rewritten;
  } cases[] = {
      {"missing", "[misc]\r\nServer=10.1.2.3\r\n", false},
      {"zero", "[misc]\r\nServer=10.1.2.3\r\nModifyHost=0\r\n", false},
      {"empty", "[misc]\r\nServer=10.1.2.3\r\nModifyHost=\r\n", true},
      {"double zero", "[misc]\r\nServer=10.1.2.3\r\nModifyHost=00\r\n", true},
  };
  Publish("b.txt", "new b", 'n');
  Config();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    outside.Write("hosts", "127.0.0.1 localhost\r\n");
    ServeList(k.misc);
    FakeView v;
    auto c = Start(v);
    ASSERT_TRUE(Settle(v, *c));
    c->ImgBtn2Click();
    ASSERT_TRUE(Settle(v, *c));
    EXPECT_EQ(outside.Read("hosts").find("10.1.2.3") != std::string::npos, k.rewritten);
    EXPECT_EQ(v.LastStatus(), kAllUpdatedText);
    EXPECT_TRUE(v.errors.empty());
    c->WindowClosing();
  }

  // A folder in the hosts file's place refuses everyone: the failure is shown.
  settings.HostsFile = outside.File("hosts-folder");
  std::filesystem::create_directories(settings.HostsFile);
  std::filesystem::remove(client.File("b.txt"));
  ServeList("[misc]\r\nServer=10.1.2.3\r\nModifyHost=1\r\n");
  auto c = Start(view);
  ASSERT_TRUE(Settle(view, *c));
  c->ImgBtn2Click();
  EXPECT_EQ(view.errors.size(), 1u);
  ASSERT_TRUE(Settle(view, *c));
  EXPECT_EQ(client.Read("b.txt"), "new b");
}

#ifndef _WIN32
// A rewrite refused for want of rights goes to the rights asker; the buttons wait,
// Full Check is ignored meanwhile, and the pass starts once the answer is in.
TEST_F(ControllerTest, ARewriteThatLacksRightsWaitsForTheAskerThenRuns) {
  Publish("b.txt", "new b", 'n');
  Config();
  ServeList("[misc]\r\nServer=10.1.2.3\r\nModifyHost=1\r\n");
  FakeRights rights;
  auto c = Start(view, &rights);
  ASSERT_TRUE(Settle(view, *c));
  std::filesystem::permissions(settings.HostsFile, std::filesystem::perms::owner_read);
  std::filesystem::permissions(
      outside.Path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  {
    testing::PermissionsHonoured asAPlayer;
    c->ImgBtn2Click();
  }
  std::filesystem::permissions(outside.Path(), std::filesystem::perms::owner_all);
  ASSERT_EQ(rights.started.size(), 5u);
  EXPECT_EQ(rights.started[3], settings.HostsFile);
  EXPECT_TRUE(c->Busy());
  EXPECT_FALSE(view.buttonsVisible);
  EXPECT_FALSE(c->PassRunning()) << "the pass waits for the answer";
  c->ImgBtn2Click();
  EXPECT_EQ(rights.started.size(), 5u) << "Full Check is ignored while the answer is awaited";
  rights.Finish("consent refused");
  EXPECT_EQ(view.errors, std::vector<std::string>{"consent refused"});
  ASSERT_TRUE(Settle(view, *c));
  EXPECT_EQ(client.Read("b.txt"), "new b");
}
#endif

// What the self-update check had to say stays on the status line after the
// start-up pass, whose own final text is empty.
TEST_F(ControllerTest, TheSelfUpdateNoticeOutlivesTheStartupPass) {
  client.Write("a.txt", "old");
  Publish("a.txt", "new", 'c');
  Config();
  ServeList("[self]\r\nIAM=Other.exe|" + testing::CrcOf("x") + "|1\r\n");
  auto c = Start(view);
  ASSERT_TRUE(Settle(view, *c));
  const std::string notice = std::string("ERROR: Other.exe: ") + kOtherLauncherNameMessage;
  EXPECT_EQ(view.LastStatus(), notice);
  EXPECT_EQ(client.Read("a.txt"), "new") << "the start-up pass ran";
  EXPECT_TRUE(view.buttonsVisible);
  EXPECT_EQ(c->State().LauncherRecord(), "Other.exe|" + testing::CrcOf("x") + "|1");
  EXPECT_TRUE(view.errors.empty());

  // The next pass's own final text replaces it.
  c->ImgBtn2Click();
  ASSERT_TRUE(Settle(view, *c));
  EXPECT_EQ(view.LastStatus(), kAllUpdatedText);
}

// A list fetch that ends in an error (here a list past its size bound) is shown;
// the status line goes back to its first caption, no pass starts and the buttons
// come back.
TEST_F(ControllerTest, AListFetchErrorIsShownAndLeavesTheFirstCaption) {
  // The bound set to 1 MiB, so the list need not have the default's 256 MiB.
  tree.Write("updates.lst", "[files]\r\n" + std::string(ListByteLimit(1) + 1024, ';'));
  Config("MaxListMiB=1\r\n");
  auto c = Start(view);
  ASSERT_TRUE(Settle(view, *c));
  ASSERT_EQ(view.errors.size(), 1u);
  EXPECT_EQ(view.errors[0].rfind("ERROR: updates.lst: ", 0), 0u) << view.errors[0];
  EXPECT_EQ(view.LastStatus(), kInitialStatusText);
  EXPECT_TRUE(view.buttonsVisible);
  EXPECT_TRUE(view.Lines("Total").empty()) << "no pass ran";
}

TEST_F(ControllerTest, CloseDuringASilentListFetchStopsItAndCleansUp) {
  server.Stall("/updates.lst", 60s, "[files]\r\nfcount=1\r\n");
  Config();
  auto c = Start(view);
  ASSERT_TRUE(c->StartingUp());
  // The other buttons work while the list waits.
  c->ImgBtn5Click();
  EXPECT_EQ(view.calls.back(), "Options");

  c->ImgBtn3Click();
  EXPECT_TRUE(view.closed);
  EXPECT_FALSE(c->PassRunning());
  EXPECT_FALSE(client.Exists("updates.lst"));
  EXPECT_TRUE(c->State().UrlList.empty());
  view.RunPosted();
  EXPECT_EQ(view.LastStatus(), kListFetchText) << "nothing of the stopped steps is applied";
  // The folder is free again: a second launcher starts.
  FakeView second;
  auto next = Start(second);
  EXPECT_FALSE(next->Ended());
  next->WindowClosing();
}

TEST_F(ControllerTest, StartupEndsForAMissingConfigurationOrAnotherLauncher) {
  auto missing = Start(view);
  EXPECT_TRUE(missing->Ended());
  EXPECT_EQ(view.messages, std::vector<std::string>{kConfigMissingMessage});
  EXPECT_TRUE(view.Lines("Shape").empty());
  missing->WindowClosing();
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(client.Path()), {}), 0);

  Config();
  ServeList();
  FakeView firstView;
  auto first = Start(firstView);
  ASSERT_TRUE(Settle(firstView, *first));
  FakeView secondView;
  auto second = Start(secondView);
  EXPECT_TRUE(second->Ended());
  EXPECT_EQ(secondView.messages, std::vector<std::string>{kOtherLauncherMessage});
  second->WindowClosing();
  EXPECT_TRUE(client.Exists("updates.lst")) << "the first launcher's list stays";
  EXPECT_TRUE(server.Requests().size() == 1u) << "the second fetched nothing";
}

// A failing step of FormCreate is shown and skips the rest of it; start-up goes
// on with FormShow.
TEST_F(ControllerTest, AFailedFormCreateStepIsShownAndStartUpGoesOn) {
  Config();
  ServeList();
  view.failShape = true;
  auto c = Start(view);
  EXPECT_EQ(view.errors, std::vector<std::string>{"the skin cannot be read"});
  EXPECT_TRUE(view.Lines("Navigate").empty());
  ASSERT_TRUE(Settle(view, *c));
  EXPECT_TRUE(view.buttonsVisible);
  EXPECT_EQ(view.errors.size(), 1u);
}

TEST_F(ControllerTest, StartIntoAMissingFolderIsShownAndTheWindowStays) {
  Config("[edit]\r\nEXEPath=nowhere\\game.exe\r\n");
  ServeList();
  auto c = Start(view);
  ASSERT_TRUE(Settle(view, *c));
  c->ImgBtn1Click();
  ASSERT_EQ(view.errors.size(), 1u);
  EXPECT_NE(view.errors[0].find("nowhere"), std::string::npos) << view.errors[0];
  EXPECT_FALSE(view.closed);
  c->ImgBtn4Click();
  EXPECT_TRUE(view.closed);
  EXPECT_FALSE(client.Exists("updates.lst"));
}

TEST_F(ControllerTest, NewsPanelAndSettingsGoToTheView) {
  Config();
  ServeList();
  auto c = Start(view);
  c->WebBrowser1NavigateComplete2();
  c->ImgBtn5Click();
  EXPECT_EQ(view.Lines("NewsPanel").size(), 1u);
  EXPECT_EQ(view.Lines("Options").size(), 1u);
  ASSERT_TRUE(Settle(view, *c));
}

TEST_F(ControllerTest, StartRunsTheGameInItsFolderThenCloses) {
  const std::string record = outside.File("started.txt");
#ifdef _WIN32
  // The recording program writes "exe:<path>", then "cwd:<folder>", ...
  std::filesystem::create_directories(client.File("game"));
  std::filesystem::copy_file(DM_RECORD_PROGRAM, client.File("game/run game.exe"));
  testing::ScopedEnv env;
  env.Set("DM_RECORD_FILE", record);
  Config("[edit]\r\nEXEPath=game\\run game.exe\r\n");
  const std::string folderLine = "cwd:" + client.File("game");
#else
  // The recorder writes its folder first.
  testing::WriteRecorder(client, "game/run game", record);
  Config("[edit]\r\nEXEPath=game\\run game\r\n");
  const std::string folderLine = testing::Canonical(client.File("game"));
#endif
  ServeList();
  auto c = Start(view);
  ASSERT_TRUE(Settle(view, *c));
  c->ImgBtn1Click();
  const auto seen = testing::WaitForFile(record);
  ASSERT_TRUE(seen.has_value());
  EXPECT_NE(("\n" + *seen).find("\n" + folderLine + "\n"), std::string::npos) << *seen;
  EXPECT_TRUE(view.closed);
  EXPECT_FALSE(client.Exists("updates.lst"));
  EXPECT_TRUE(view.errors.empty());
}

#ifndef _WIN32
// A verified new launcher: the restart's message, the script started, no pass and
// the buttons hidden.
TEST_F(ControllerTest, ANewLauncherRestartsWithItsMessageAndNoPass) {
  testing::Subprocess standIn({"sleep", "60"});
  settings.ProcessId = standIn.Pid();
  const std::string ran = outside.File("new-launcher-ran");
  const std::string newLauncher = "#!/bin/sh\necho ran > '" + ran + "'\n";
  testing::WriteExecutable(client, "DuskmereUpdater", "#!/bin/sh\nexit 0\n");
  tree.Write("DuskmereUpdater.zip", testing::ZipBuilder::SingleEntry("x", newLauncher));
  client.Write("a.txt", "old");
  Publish("a.txt", "new", 'c');
  Config();
  ServeList("[self]\r\nIAM=DuskmereUpdater|" + testing::CrcOf(newLauncher) + "|" +
            std::to_string(tree.Read("DuskmereUpdater.zip").size()) + "\r\n");

  auto c = Start(view);
  ASSERT_TRUE(Settle(view, *c));
  EXPECT_EQ(view.messages, std::vector<std::string>{kRestartMessage});
  EXPECT_FALSE(view.buttonsVisible);
  EXPECT_TRUE(standIn.Wait(10s).has_value());
  EXPECT_TRUE(testing::WaitForFile(ran).has_value());
  EXPECT_EQ(client.Read("a.txt"), "old");
  EXPECT_TRUE(view.errors.empty());
}
#endif

}  // namespace
}  // namespace duskmere
