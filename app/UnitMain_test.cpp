#include "app/UnitMain.h"

#include <QFrame>
#include <QLabel>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QToolButton>
#include <QWebEngineView>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/UnitMainFixture.h"
#include "hosts/Hosts.h"
#include "options/Frm2.h"
#include "testing/FileRights.h"
#include "testing/Programs.h"
#include "testing/ScopedEnv.h"
#include "testing/Subprocess.h"
#include "testing/ZipBuilder.h"
#include "ui/Gauge.h"
#include "ui/ImgBtn.h"
#include "update/pass/CheckPass.h"
#include "update/pass/Workflow.h"

namespace duskmere {
namespace {

using testing::WindowTest;
using namespace std::chrono_literals;

bool ButtonsVisible(const TFMain& w) {
  EXPECT_EQ(w.ImgBtn1->isHidden(), w.ImgBtn2->isHidden()) << "START and Full Check go together";
  return !w.ImgBtn1->isHidden();
}

std::string Status(const TFMain& w) {
  return w.Label3->text().toStdString();
}

TEST_F(WindowTest, TheWindowIsTheBorderlessFormMain) {
  Config();
  ServeList();
  auto w = Create();
  EXPECT_EQ(w->windowTitle(), "FormMain");
  EXPECT_TRUE(w->windowFlags() & Qt::FramelessWindowHint);
  EXPECT_EQ(w->size(), QSize(800, 599));
  EXPECT_FALSE(w->isVisible()) << "creating the window does not show it";
  for (QWidget* control :
       std::initializer_list<QWidget*>{w->Label1, w->Label2, w->Label3, w->Gauge1, w->Gauge2,
                                       w->ImgBtn1, w->ImgBtn3, w->ImgBtn5}) {
    EXPECT_EQ(control->parentWidget(), w.get()) << control->objectName().toStdString();
  }
  EXPECT_EQ(w->WebBrowser1->parentWidget(), w->Panel1);
  EXPECT_TRUE(w->Image1->isHidden());
  EXPECT_TRUE(w->Panel1->isHidden()) << "the news panel waits for its page";
  EXPECT_TRUE(errors.empty());
}

TEST_F(WindowTest, NormalStartUpdatesTheStartupGroupOnTheWorker) {
  client.Write("system/Engine.dll", "old engine");
  client.Write("maps/World.map", "old map");
  const std::string engine(5000, 'e');
  Publish("system\\Engine.dll", engine, 'c');
  Publish("maps\\World.map", "new map", 'n');
  Config();
  ServeList();

  auto w = CreateStarted();
  // Reports are applied only between events: none has been processed since the
  // pass was started, so the window still shows the pass as running.
  EXPECT_TRUE(w->PassRunning());
  EXPECT_FALSE(ButtonsVisible(*w));
  EXPECT_EQ(Status(*w), "");
  EXPECT_EQ(server.CountRequests("/updates.lst"), 1u);

  ASSERT_TRUE(WaitForPassEnd(*w));
  EXPECT_TRUE(ButtonsVisible(*w));
  EXPECT_EQ(Status(*w), "");
  EXPECT_EQ(w->Gauge1->Progress(), 0);
  EXPECT_EQ(w->Gauge2->Progress(), 0);
  EXPECT_EQ(w->Gauge2->MaxValue(), 1) << "one record in the start-up group";
  EXPECT_EQ(client.Read("system/Engine.dll"), engine);
  EXPECT_EQ(client.Read("maps/World.map"), "old map") << "Full Check's group waits";
  EXPECT_EQ(w->State().StartupPass, 0);
  EXPECT_TRUE(w->State().PendingList.empty());
  for (const auto& r : server.Requests()) {
    if (r.Path != "/news.html") {
      EXPECT_EQ(r.UserAgent, "DuskmereUpdater") << r.Path;
    }
  }
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(messages.empty());
}

TEST_F(WindowTest, StatusLineAndGaugesFollowThePassWhileItFetches) {
  client.Write("big.bin", "old");
  const std::string first(4096, 'a');
  const std::string content = first + std::string(4096, 'b');
  Publish("big.bin", content, 'c', testing::kStored);
  // The archive stops half-way for a while, so the window can be seen mid-fetch.
  const std::string archive = tree.Read("big.bin.zip");
  server.StallMidBody("/big.bin.zip", archive.substr(0, 2048), 1500ms, archive.substr(2048));
  Config();
  ServeList();

  auto w = Create();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->Gauge1->Progress() >= 2048; }, 10000));
  EXPECT_EQ(Status(*w), "Downloading big.bin ...");
  EXPECT_EQ(w->Gauge1->MaxValue(), static_cast<std::int64_t>(archive.size()));
  EXPECT_FALSE(ButtonsVisible(*w));
  ASSERT_TRUE(WaitForPassEnd(*w));
  EXPECT_EQ(client.Read("big.bin"), content);
  EXPECT_EQ(Status(*w), "");
}

// While a download runs, its speed and time left stand at the end of the status
// line; the status line keeps its own text, and both are cleared at the end.
TEST_F(WindowTest, SpeedAndTimeLeftShowBesideTheStatusLine) {
  const std::string content = testing::PatternBytes(64 * 1024);
  Publish("slow.bin", content, 'c', testing::kStored);
  const std::string archive = tree.Read("slow.bin.zip");
  // 2 KiB every 40 ms: about 50 kB/s for a second and a half.
  server.Route("/slow.bin.zip", [archive](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(archive.size(), "application/zip",
                             [archive](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               std::this_thread::sleep_for(40ms);
                               const std::size_t n =
                                   std::min<std::size_t>(2048, archive.size() - offset);
                               return sink.write(archive.data() + offset, n);
                             });
  });
  Config();
  ServeList();

  auto w = Create();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w->Label4->text().isEmpty(); }, 10000));
  const QString shown = w->Label4->text();
  EXPECT_TRUE(QRegularExpression("^[0-9.]+ kB/s  0:0[0-9] left$").match(shown).hasMatch())
      << shown.toStdString();
  EXPECT_EQ(Status(*w), "Downloading slow.bin ...");
  ASSERT_TRUE(WaitForPassEnd(*w));
  EXPECT_TRUE(w->Label4->text().isEmpty());
  EXPECT_EQ(client.Read("slow.bin"), content);
}

TEST_F(WindowTest, CancelDuringAPassStopsItAndDeletesTheList) {
  client.Write("big.bin", "old");
  Publish("big.bin", std::string(8192, 'n'), 'c', testing::kStored);
  const std::string archive = tree.Read("big.bin.zip");
  // A server that goes silent mid-body and would stay so for a minute.
  server.StallMidBody("/big.bin.zip", archive.substr(0, 1024), 60s, archive.substr(1024));
  Config();
  ServeList();
  auto w = Create();
  QSignalSpy closed(w.get(), &TFMain::Closed);
  w->show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->Gauge1->Progress() >= 1024; }, 10000));
  ASSERT_TRUE(client.Exists("updates.lst"));

  const auto before = std::chrono::steady_clock::now();
  Click(w->ImgBtn3);

  EXPECT_EQ(closed.count(), 1);
  EXPECT_FALSE(w->isVisible());
  EXPECT_FALSE(w->PassRunning());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s) << "the stop came before the server";
  EXPECT_FALSE(client.Exists("updates.lst"));
  EXPECT_EQ(client.Read("big.bin"), "old");
  EXPECT_FALSE(client.Exists("big.bin.utmp"));
  EXPECT_TRUE(w->State().UrlList.empty());
  EXPECT_TRUE(w->State().PendingList.empty());
  // Whatever the stopped pass had posted is never applied.
  const QString status = w->Label3->text();
  QTest::qWait(100);
  EXPECT_EQ(w->Label3->text(), status);
}

TEST_F(WindowTest, CloseMarkClosesLikeCancel) {
  Config();
  ServeList();
  auto w = Create();
  ASSERT_TRUE(WaitForPassEnd(*w));
  QSignalSpy closed(w.get(), &TFMain::Closed);
  w->show();
  Click(w->ImgBtn4);
  EXPECT_EQ(closed.count(), 1);
  EXPECT_FALSE(client.Exists("updates.lst"));
}

struct HostCase {
  const char* name;
  const char* misc;  // the lines of [misc] besides Server
  bool rewrite;
};

void PrintTo(const HostCase& c, std::ostream* out) {
  *out << c.name;
}

class FullCheckTest : public WindowTest, public ::testing::WithParamInterface<HostCase> {};

TEST_P(FullCheckTest, RewritesTheHostsFileOnlyWhenModifyHostIsNotExactlyZero) {
  const HostCase& c = GetParam();
  client.Write("maps/World.map", "old map");
  Publish("maps\\World.map", "new map", 'n');
  Config();
  ServeList(std::string("[misc]\r\nServer=10.1.2.3\r\n") + c.misc);
  auto w = Create();
  ASSERT_TRUE(WaitForPassEnd(*w));
  const std::string hostsBefore = outside.Read("hosts");

  w->show();
  Click(w->ImgBtn2);
  EXPECT_FALSE(ButtonsVisible(*w));
  ASSERT_TRUE(WaitForPassEnd(*w));

  EXPECT_EQ(Status(*w), kAllUpdatedText);
  EXPECT_TRUE(ButtonsVisible(*w));
  EXPECT_EQ(client.Read("maps/World.map"), "new map");
  const std::string hosts = outside.Read("hosts");
  if (c.rewrite) {
    EXPECT_NE(hosts.find("10.1.2.3"), std::string::npos) << hosts;
    EXPECT_NE(hosts.find(LiveLoginHost()), std::string::npos) << hosts;
    EXPECT_NE(hosts.find(TestLoginHost()), std::string::npos) << hosts;
  } else {
    EXPECT_EQ(hosts, hostsBefore);
  }
  EXPECT_TRUE(errors.empty());
}

INSTANTIATE_TEST_SUITE_P(ModifyHost, FullCheckTest,
                         ::testing::Values(HostCase{"missing", "", false},
                                           HostCase{"zero", "ModifyHost=0\r\n", false},
                                           HostCase{"empty", "ModifyHost=\r\n", true},
                                           HostCase{"double_zero", "ModifyHost=00\r\n", true},
                                           HostCase{"one", "ModifyHost=1\r\n", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The hosts file belongs to the administrator. A rewrite refused for want of rights
// is asked for through pkexec (a stand-in here, first on the PATH), and whatever
// comes of the hosts file, the pass repairs the client's files.
struct RightsCase {
  const char* name;
  const char* pkexec;  // the stand-in's commands; nullptr: no pkexec on the PATH
  bool readOnly;       // the hosts file and its folder refuse the launcher
  bool missing;        // there is no hosts file
  bool mapped;         // the file maps both login host names to the server already
  const char* error;   // the error box's text, or "" for none
  bool asked;          // pkexec was run
  bool rewritten;
};

void PrintTo(const RightsCase& c, std::ostream* out) {
  *out << c.name;
}

class HostsRightsTest : public WindowTest, public ::testing::WithParamInterface<RightsCase> {};

TEST_P(HostsRightsTest, FullCheckAsksForTheRightsItLacksAndRepairsTheFilesAnyway) {
  const RightsCase& c = GetParam();
  client.Write("maps/World.map", "old map");
  Publish("maps\\World.map", "new map", 'n');
  Config();
  ServeList("[misc]\r\nServer=10.1.2.3\r\nModifyHost=1\r\n");
  const std::string before = c.mapped ? "10.1.2.3 " + std::string(TestLoginHost()) +
                                            "\r\n10.1.2.3 " + std::string(LiveLoginHost()) + "\r\n"
                                      : std::string("127.0.0.1 localhost\n");
  settings.HostsFile = outside.File("etc/hosts");
  if (!c.missing) outside.Write("etc/hosts", before);
  settings.HostsTool = DM_TOOL_PATH;
  testing::ScopedEnv env;
  if (c.pkexec) {
    StandInPkexec(c.pkexec);
  } else {
    env.Set("PATH", outside.File("no-programs"));
  }
  auto w = CreateStarted();
  ASSERT_TRUE(WaitForPassEnd(*w));
  w->show();
  if (c.readOnly) {
    ::chmod(outside.File("etc/hosts").c_str(), 0444);
    ::chmod(outside.File("etc").c_str(), 0555);
  }
  {
    testing::PermissionsHonoured asAPlayer;
    Click(w->ImgBtn2);
  }
  EXPECT_FALSE(ButtonsVisible(*w)) << "START and Full Check wait for the answer and the pass";
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w->Busy(); }, 20000));
  ::chmod(outside.File("etc").c_str(), 0755);

  EXPECT_EQ(errors, c.error[0] ? std::vector<std::string>{c.error} : std::vector<std::string>{});
  EXPECT_EQ(client.Read("maps/World.map"), "new map") << "the pass ran";
  EXPECT_EQ(Status(*w), kAllUpdatedText);
  EXPECT_TRUE(ButtonsVisible(*w));
  const auto asked = testing::WaitForFile(PkexecRecord(), std::chrono::milliseconds(0));
  if (c.asked) {
    ASSERT_TRUE(asked.has_value());
    EXPECT_EQ(*asked, std::string(DM_TOOL_PATH) + "\nhosts\n--hosts-file\n" +
                          outside.File("etc/hosts") + "\n" + client.Path() + "\n");
  } else {
    EXPECT_FALSE(asked.has_value()) << *asked;
  }
  if (c.missing) {
    EXPECT_FALSE(outside.Exists("etc/hosts"));
  } else if (c.rewritten && !c.mapped) {
    EXPECT_NE(outside.Read("etc/hosts").find("10.1.2.3 " + std::string(LiveLoginHost())),
              std::string::npos);
  } else {
    EXPECT_EQ(outside.Read("etc/hosts"), before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rights, HostsRightsTest,
    ::testing::Values(
        RightsCase{"writable", "exit 126", false, false, false, "", false, true},
        // The stand-in lends the rights an administrator's consent would.
        RightsCase{"consent_given", "chmod u+w \"$4\" \"$(dirname \"$4\")\"; exec \"$@\"", true,
                   false, false, "", true, true},
        RightsCase{"consent_refused", "exit 126", true, false, false, "File access denied", true,
                   false},
        RightsCase{"no_pkexec", nullptr, true, false, false, "File access denied", false, false},
        RightsCase{"tool_fails", "echo 'Disk full' >&2; exit 1", true, false, false, "Disk full",
                   true, false},
        RightsCase{"no_hosts_file", "exit 126", false, true, false, "File not found", false, false},
        // Nothing to change: nobody is asked, whoever owns the file.
        RightsCase{"already_mapped", "exit 126", true, false, true, "", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowTest, FullCheckTwiceFetchesOnlyWhatStillDiffers) {
  client.Write("a.txt", "old a");
  Publish("a.txt", "new a", 'n');
  Publish("b.txt", "new b", 'n');
  Config();
  ServeList();
  auto w = Create();
  ASSERT_TRUE(WaitForPassEnd(*w));

  w->ImgBtn2Click();
  ASSERT_TRUE(WaitForPassEnd(*w));
  EXPECT_EQ(server.CountRequests("/a.txt.zip"), 1u);
  EXPECT_EQ(server.CountRequests("/b.txt.zip"), 1u);
  w->ImgBtn2Click();
  ASSERT_TRUE(WaitForPassEnd(*w));
  EXPECT_EQ(server.CountRequests("/a.txt.zip"), 1u);
  EXPECT_EQ(server.CountRequests("/b.txt.zip"), 1u);
  EXPECT_EQ(client.Read("b.txt"), "new b");
  EXPECT_EQ(Status(*w), kAllUpdatedText);
}

TEST_F(WindowTest, FullCheckDuringAPassIsIgnored) {
  client.Write("big.bin", "old");
  Publish("big.bin", std::string(4096, 'x'), 'c', testing::kStored);
  Publish("later.txt", "later", 'n');
  const std::string archive = tree.Read("big.bin.zip");
  server.StallMidBody("/big.bin.zip", archive.substr(0, 1024), 1s, archive.substr(1024));
  Config();
  ServeList();
  auto w = CreateStarted();
  ASSERT_TRUE(w->PassRunning());
  w->ImgBtn2Click();  // a click that was already waiting when the buttons went
  EXPECT_EQ(w->State().StartupPass, 1) << "nothing of Full Check ran";
  ASSERT_TRUE(WaitForPassEnd(*w));
  EXPECT_EQ(Status(*w), "") << "the start-up pass's end";
  EXPECT_FALSE(client.Exists("later.txt"));
}

TEST_F(WindowTest, FailedListFetchWithoutAnOldList) {
  Config();  // the tree has no updates.lst: the server answers 404
  auto w = CreateStarted();
  EXPECT_EQ(Status(*w), std::string(kListNotFoundText) + ": The server answered 404 (" +
                            server.Url("/updates.lst") + ")");
  EXPECT_FALSE(w->PassRunning());
  EXPECT_TRUE(ButtonsVisible(*w));
  EXPECT_FALSE(client.Exists("updates.lst"));

  const std::string hostsBefore = outside.Read("hosts");
  w->ImgBtn2Click();
  EXPECT_EQ(Status(*w), "");
  EXPECT_FALSE(w->PassRunning());
  EXPECT_TRUE(ButtonsVisible(*w));
  EXPECT_EQ(outside.Read("hosts"), hostsBefore);
  EXPECT_TRUE(errors.empty());
}

// A list left by an earlier run is never obeyed: with the server's list gone,
// nothing is checked, fetched or rewritten, not even by Full Check.
TEST_F(WindowTest, FailedListFetchIgnoresAnOldList) {
  client.Write("a.txt", "old a");
  Publish("a.txt", "new a", 'c');
  Publish("b.txt", "new b", 'n');
  ServeList("[self]\r\nIAM=\r\n");
  // The list left by an earlier run; the server now has none.
  client.Write("updates.lst", tree.Read("updates.lst"));
  std::filesystem::remove(tree.File("updates.lst"));
  Config();

  auto w = CreateStarted();
  EXPECT_EQ(Status(*w), std::string(kListNotFoundText) + ": The server answered 404 (" +
                            server.Url("/updates.lst") + ")");
  EXPECT_EQ(w->State().UrlList.size(), 2u) << "no self-update check without a list";
  EXPECT_FALSE(w->PassRunning());
  EXPECT_TRUE(ButtonsVisible(*w));
  EXPECT_FALSE(client.Exists("updates.lst"));

  w->ImgBtn2Click();
  EXPECT_FALSE(w->PassRunning());
  EXPECT_EQ(Status(*w), "");
  EXPECT_EQ(client.Read("a.txt"), "old a");
  EXPECT_FALSE(client.Exists("b.txt"));
  EXPECT_EQ(server.CountRequests("/a.txt.zip") + server.CountRequests("/b.txt.zip"), 0u);
  EXPECT_TRUE(errors.empty());
}

// A silent update server holds nothing up: the window is shown and used at once,
// its status line says what it waits for, and a close stops the fetch.
TEST_F(WindowTest, ASilentUpdateServerHoldsUpNeitherTheWindowNorItsClose) {
  server.Stall("/updates.lst", 60s, "[files]\r\nfcount=1\r\n");
  Config();
  const auto before = std::chrono::steady_clock::now();
  auto w = Create();
  w->show();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s) << "the window waited for the server";
  EXPECT_TRUE(w->StartingUp());
  EXPECT_EQ(Status(*w), kListFetchText);
  EXPECT_FALSE(ButtonsVisible(*w)) << "START and Full Check wait for the start-up pass";

  // The window takes input while the fetch waits.
  TForm1 dialog(
      w.get(), [this](const std::string& m) { errors.push_back(m); },
      [this] { return client.Path(); });
  w->SetOptionsDialog(&dialog);
  Click(w->ImgBtn5);
  EXPECT_TRUE(dialog.isVisible());
  Click(dialog.SpeedButton2);
  EXPECT_TRUE(w->isEnabled());
  QTest::qWait(200);
  EXPECT_TRUE(w->StartingUp());
  EXPECT_EQ(Status(*w), kListFetchText);

  QSignalSpy closed(w.get(), &TFMain::Closed);
  Click(w->ImgBtn3);
  EXPECT_EQ(closed.count(), 1);
  EXPECT_FALSE(w->PassRunning());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s) << "the close waited for the server";
  EXPECT_FALSE(client.Exists("updates.lst"));
  EXPECT_TRUE(errors.empty());
}

TEST_F(WindowTest, MissingConfigurationEndsTheLauncherWithNothingDone) {
  client.Write("updates.lst", "[files]\r\nfcount=1\r\n");  // must stay as it is
  {
    auto w = Create();
    EXPECT_TRUE(w->Ended());
    EXPECT_EQ(messages, std::vector<std::string>{kConfigMissingMessage});
    EXPECT_FALSE(w->isVisible());
    EXPECT_FALSE(w->PassRunning());
    EXPECT_TRUE(w->State().UrlList.empty());
    w->close();
  }
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_TRUE(client.Exists("updates.lst"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(client.Path()), {}), 1);
  EXPECT_TRUE(errors.empty());
}

// A second launcher on a folder that another one works on (the window or the
// tool) says so and ends: nothing fetched, nothing deleted, the first untouched.
TEST_F(WindowTest, ASecondLauncherOnTheFolderSaysSoAndEndsWithNothingDone) {
  Publish("a.txt", "new a", 'c');
  ServeList();
  Config();
  auto first = Create();
  ASSERT_FALSE(first->Ended());
  ASSERT_TRUE(WaitForPassEnd(*first));
  ASSERT_EQ(client.Read("a.txt"), "new a");
  ASSERT_TRUE(client.Exists("updates.lst"));
  server.ClearRequests();
  {
    auto second = Create();
    EXPECT_TRUE(second->Ended());
    EXPECT_EQ(messages, std::vector<std::string>{kOtherLauncherMessage});
    EXPECT_FALSE(second->PassRunning());
    second->close();
  }
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_TRUE(client.Exists("updates.lst")) << "the first launcher's list stays";
  EXPECT_TRUE(client.Exists("updater.lock"));
  first->close();
  EXPECT_FALSE(client.Exists("updater.lock"));
  EXPECT_TRUE(errors.empty());
}

}  // namespace
}  // namespace duskmere
