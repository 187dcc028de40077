// The main window's buttons, the news panel, the error box of a failed handler, the
// self-update's window steps and the drag by the bare skin.
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QSignalSpy>
#include <QToolButton>
#include <QWebEngineView>
#include <QWindow>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "app/UnitMain.h"
#include "app/UnitMainFixture.h"
#include "core/IniFile.h"
#include "options/Frm2.h"
#include "platform/Platform.h"
#include "publish/Signing.h"
#include "testing/FileRights.h"
#include "testing/Programs.h"
#include "testing/ScopedEnv.h"
#include "testing/SignedTree.h"
#include "testing/Subprocess.h"
#include "testing/ZipBuilder.h"
#include "ui/Gauge.h"
#include "ui/ImgBtn.h"
#include "update/pass/SelfUpdate.h"
#include "update/trust/TrustedComment.h"

namespace duskmere {
namespace {

using testing::WindowTest;
using namespace std::chrono_literals;

bool ButtonsVisible(const TFMain& w) {
  return !w.ImgBtn1->isHidden() && !w.ImgBtn2->isHidden();
}

TEST_F(WindowTest, StartRunsTheGameInItsFolderThenCloses) {
  const std::string record = outside.File("started.txt");
  testing::WriteRecorder(client, "game/run game", record);
  Config("[edit]\r\nEXEPath=game\\run game\r\n");
  ServeList();
  auto w = Create();
  ASSERT_TRUE(WaitForPassEnd(*w));
  QSignalSpy closed(w.get(), &TFMain::Closed);
  w->show();

  Click(w->ImgBtn1);

  const auto seen = testing::WaitForFile(record);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->substr(0, seen->find('\n')), testing::Canonical(client.File("game")));
  EXPECT_EQ(closed.count(), 1);
  EXPECT_FALSE(client.Exists("updates.lst"));
  EXPECT_TRUE(errors.empty());
}

TEST_F(WindowTest, StartIntoAMissingFolderShowsTheErrorAndStaysOpen) {
  Config("[edit]\r\nEXEPath=nowhere\\game\r\n");
  ServeList();
  auto w = Create();
  ASSERT_TRUE(WaitForPassEnd(*w));
  QSignalSpy closed(w.get(), &TFMain::Closed);
  w->show();
  Click(w->ImgBtn1);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("nowhere"), std::string::npos) << errors[0];
  EXPECT_EQ(closed.count(), 0);
  EXPECT_TRUE(w->isVisible());
  EXPECT_TRUE(client.Exists("updates.lst"));
}

// A game that lost its executable bit: the player reads why, then the launcher closes.
TEST_F(WindowTest, StartOfAGameThatCannotRunSaysWhyThenCloses) {
  const std::string game = client.Write("game/run", "#!/bin/sh\n");
  ::chmod(game.c_str(), 0644);
  Config("[edit]\r\nEXEPath=game\\run\r\n");
  ServeList();
  auto w = Create();
  ASSERT_TRUE(WaitForPassEnd(*w));
  QSignalSpy closed(w.get(), &TFMain::Closed);
  w->show();

  Click(w->ImgBtn1);

  EXPECT_EQ(errors, std::vector<std::string>{"Cannot start \"" + game + "\". Permission denied"});
  EXPECT_EQ(closed.count(), 1);
}

TEST_F(WindowTest, StartWithoutTheConfigurationSaysSoAndCloses) {
  const std::string record = outside.File("started.txt");
  testing::WriteRecorder(client, "game.sh", record);
  Config("[edit]\r\nEXEPath=game.sh\r\n");
  ServeList();
  auto w = Create();
  ASSERT_TRUE(WaitForPassEnd(*w));
  std::filesystem::remove(client.File("updater.ini"));
  QSignalSpy closed(w.get(), &TFMain::Closed);

  w->ImgBtn1Click();

  EXPECT_EQ(messages, std::vector<std::string>{kConfigMissingMessage});
  EXPECT_EQ(closed.count(), 1);
  EXPECT_FALSE(testing::WaitForFile(record, 500ms).has_value()) << "nothing was started";
}

TEST_F(WindowTest, SettingsDisablesTheWindowUntilApplyOrCancel) {
  client.Write("system/option.ini", "[Video]\r\nColorBits=16\r\n");
  Config();
  ServeList();
  auto w = Create();
  TForm1 dialog(
      w.get(), [this](const std::string& m) { errors.push_back(m); },
      [this] { return client.Path(); });
  w->SetOptionsDialog(&dialog);
  w->show();

  Click(w->ImgBtn5);
  EXPECT_FALSE(w->isEnabled());
  EXPECT_TRUE(dialog.isVisible());
  Click(dialog.SpeedButton2);  // Cancel
  EXPECT_TRUE(w->isEnabled());
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(client.Read("system/option.ini"), "[Video]\r\nColorBits=16\r\n");

  Click(w->ImgBtn5);
  EXPECT_FALSE(w->isEnabled());
  dialog.ComboBox2->setCurrentIndex(0);  // "32 Bit"
  Click(dialog.SpeedButton1);            // Apply
  EXPECT_TRUE(w->isEnabled());
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(IniFile(client.File("system/option.ini")).ReadString("Video", "ColorBits", ""), "32");
  // The pass went on meanwhile and its end reached the disabled window.
  ASSERT_TRUE(WaitForPassEnd(*w));
  EXPECT_TRUE(ButtonsVisible(*w));
  EXPECT_TRUE(errors.empty());
}

// The program's own dialog reads and writes the option file of the folder BaseDir
// names, whatever folder is current (START and the restart change it).
TEST_F(WindowTest, OptionsDialogUsesTheClientFolderNotTheCurrentDirectory) {
  client.Write("system/option.ini", "[Video]\r\nColorBits=16\r\n");
  outside.Write("system/option.ini", "[Video]\r\nColorBits=32\r\n");
  Config();
  ServeList();
  auto w = Create();
  ASSERT_TRUE(platform::SetCurrentDirectory(outside.Path()));
  w->CreateOptionsDialog();
  auto* dialog = dynamic_cast<TForm1*>(w->Form1);
  ASSERT_NE(dialog, nullptr);
  w->show();
  EXPECT_EQ(dialog->ComboBox2->currentIndex(), 1);  // "16 Bit", the client's
  Click(w->ImgBtn5);
  dialog->ComboBox2->setCurrentIndex(0);  // "32 Bit"
  Click(dialog->SpeedButton1);            // Apply
  EXPECT_EQ(IniFile(client.File("system/option.ini")).ReadString("Video", "ColorBits", ""), "32");
  EXPECT_EQ(outside.Read("system/option.ini"), "[Video]\r\nColorBits=32\r\n");
  ASSERT_TRUE(WaitForPassEnd(*w));
  EXPECT_TRUE(errors.empty());
}

// The window manager's close (Alt+F4, the task bar) reaches the dialog's window as
// a close event: it leaves like Cancel, so the main window takes input again. The
// dialog is transient for the main window, which can never hide it.
TEST_F(WindowTest, ClosingTheSettingsByTheWindowManagerIsCancel) {
  client.Write("system/option.ini", "[Video]\r\nColorBits=16\r\n");
  Config();
  ServeList();
  auto w = Create();
  TForm1 dialog(
      w.get(), [this](const std::string& m) { errors.push_back(m); },
      [this] { return client.Path(); });
  w->SetOptionsDialog(&dialog);
  w->show();
  for (int round = 0; round < 2; ++round) {
    Click(w->ImgBtn5);
    ASSERT_TRUE(dialog.isVisible());
    ASSERT_NE(dialog.windowHandle(), nullptr);
    EXPECT_EQ(dialog.windowHandle()->transientParent(), w->windowHandle());
    EXPECT_FALSE(w->isEnabled());
    dialog.ComboBox2->setCurrentIndex(0);  // "32 Bit", not applied

    QCloseEvent close;
    QCoreApplication::sendEvent(dialog.windowHandle(), &close);

    EXPECT_FALSE(dialog.isVisible()) << "round " << round;
    EXPECT_TRUE(w->isEnabled()) << "round " << round;
    EXPECT_EQ(client.Read("system/option.ini"), "[Video]\r\nColorBits=16\r\n");
    EXPECT_EQ(dialog.ComboBox2->currentIndex(), 0) << "the controls keep what was chosen";
  }
  EXPECT_TRUE(errors.empty());
}

TEST_F(WindowTest, NewsPanelAppearsOnTheFirstCompletedNavigation) {
  server.Body("/news.html", "<html><body><a id=l href='/more.html'>more</a></body></html>",
              "text/html");
  server.Body("/more.html", "<html><body>more news</body></html>", "text/html");
  Config();
  ServeList();
  auto w = Create();
  EXPECT_TRUE(w->Panel1->isHidden());
  w->show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w->Panel1->isHidden(); }, 30000));
  EXPECT_GE(server.CountRequests("/news.html"), 1u);
  EXPECT_EQ(w->WebBrowser1->url().toString().toStdString(), server.Url("/news.html"));

  // A link followed inside the page: the panel stays shown.
  QSignalSpy loaded(w->WebBrowser1, &QWebEngineView::loadFinished);
  w->WebBrowser1->load(QUrl(QString::fromStdString(server.Url("/more.html"))));
  ASSERT_TRUE(loaded.wait(30000));
  EXPECT_FALSE(w->Panel1->isHidden());
}

// A news server that is not there: the engine's error page never replaces the
// skin's artwork; the panel waits for a page that loads.
TEST_F(WindowTest, AFailedNewsNavigationLeavesTheArtworkShown) {
  testing::RefusingPort refusing;
  client.Write("updater.ini", "[main]\r\nNewsUrl=" + refusing.Url("/news.html") +
                                  "\r\nUpdatesUrl=" + server.Url("/") + "\r\n");
  ServeList();
  auto w = Create();
  QSignalSpy loaded(w->WebBrowser1, &QWebEngineView::loadFinished);
  w->show();
  ASSERT_TRUE(loaded.count() > 0 || loaded.wait(30000));
  EXPECT_FALSE(loaded.first().first().toBool()) << "the navigation failed";
  QTest::qWait(100);
  EXPECT_TRUE(w->Panel1->isHidden());
}

// The panel keeps to the news site. A link to another site, and every link that
// asks for a window of its own, goes to the player's browser and leaves the panel
// on its page; a local file is never shown nor handed on.
TEST_F(WindowTest, TheNewsPanelKeepsToTheNewsSite) {
  testing::HttpServer other;
  const std::string elsewhere = other.Url("/patch-notes.html");
  other.Body("/patch-notes.html", "<html><body>notes</body></html>", "text/html");
  server.Body("/news.html",
              "<html><body>"
              "<a id='away' href='" +
                  elsewhere +
                  "'>patch notes</a>"
                  "<a id='window' target='_blank' href='" +
                  server.Url("/more.html") +
                  "'>more</a>"
                  "<a id='file' href='file:///etc/passwd'>file</a>"
                  "<a id='here' href='" +
                  server.Url("/more.html") +
                  "'>here</a>"
                  "</body></html>",
              "text/html");
  server.Body("/more.html", "<html><body>more news</body></html>", "text/html");
  client.Write("updater.ini", "[main]\r\nNewsUrl=" + server.Url("/news.html") +
                                  "\r\nUpdatesUrl=" + server.Url("/") + "\r\n");
  ServeList();
  auto w = Create();
  w->show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w->Panel1->isHidden(); }, 30000));
  auto page = [&] { return w->WebBrowser1->url().toString().toStdString(); };
  auto click = [&](const char* id) {
    w->WebBrowser1->page()->runJavaScript(
        QString("document.getElementById('%1').click()").arg(QString::fromLatin1(id)));
  };

  click("away");
  ASSERT_TRUE(QTest::qWaitFor([&] { return opened.size() == 1; }, 30000));
  EXPECT_EQ(opened[0], elsewhere);
  click("window");
  ASSERT_TRUE(QTest::qWaitFor([&] { return opened.size() == 2; }, 30000));
  EXPECT_EQ(opened[1], server.Url("/more.html"));
  click("file");
  QTest::qWait(300);
  EXPECT_EQ(opened.size(), 2u) << "a file is never handed on";
  EXPECT_EQ(page(), server.Url("/news.html")) << "the panel stayed on its page";
  EXPECT_EQ(other.CountRequests("/patch-notes.html"), 0u) << "the panel never went there";

  // A link inside the news site is followed in the panel.
  click("here");
  ASSERT_TRUE(QTest::qWaitFor([&] { return page() == server.Url("/more.html"); }, 30000));
  EXPECT_EQ(opened.size(), 2u);
}

// Without a NewsUrl, or with one that is no web page's, nothing is loaded: the
// skin's artwork stays, as for a news server that is not there.
TEST_F(WindowTest, NoNewsAddressLeavesTheArtworkShown) {
  for (const std::string& news : {std::string(), std::string("file:///etc/hostname")}) {
    SCOPED_TRACE(news);
    client.Write("updater.ini", "[main]\r\n" + (news.empty() ? "" : "NewsUrl=" + news + "\r\n") +
                                    "UpdatesUrl=" + server.Url("/") + "\r\n");
    ServeList();
    auto w = Create();
    QSignalSpy loaded(w->WebBrowser1, &QWebEngineView::loadFinished);
    w->show();
    ASSERT_TRUE(WaitForPassEnd(*w));
    QTest::qWait(300);
    EXPECT_TRUE(w->Panel1->isHidden());
    EXPECT_EQ(loaded.count(), 0);
  }
}

TEST_F(WindowTest, AStalledNewsPageBlocksNeitherTheWindowNorThePass) {
  server.Stall("/news.html", 60s, "<html>late</html>");
  client.Write("a.txt", "old");
  Publish("a.txt", "new", 'c');
  Config();
  ServeList();
  const auto before = std::chrono::steady_clock::now();
  auto w = Create();
  w->show();
  ASSERT_TRUE(WaitForPassEnd(*w));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
  EXPECT_EQ(client.Read("a.txt"), "new");
  EXPECT_TRUE(w->Panel1->isHidden());
}

TEST_F(WindowTest, ShortcutIsMadeOnceDuringCreation) {
  testing::ScopedEnv env;
  env.Set("XDG_CONFIG_HOME", outside.File("config"));
  env.Set("HOME", outside.Path());
  std::filesystem::create_directories(outside.File("Desktop"));
  Config("LinkName=Duskmere\r\n");
  // LinkName belongs to [main], which Config's extra lines continue after UpdatesUrl.
  auto w = Create();
  EXPECT_TRUE(outside.Exists("Desktop/Duskmere.desktop"));
  EXPECT_EQ(IniFile(client.File("updater.ini")).ReadString("main", "LinkName", "gone"), "gone");
  EXPECT_NE(outside.Read("Desktop/Duskmere.desktop").find(settings.ExecutablePath),
            std::string::npos);
}

// An updater.ini the launcher may not rewrite (LinkName cannot be deleted): the
// window is shaped and its news page requested all the same, and nothing is said.
TEST_F(WindowTest, AReadOnlyConfigurationStillShapesTheWindowAndLoadsTheNews) {
  testing::ScopedEnv env;
  env.Set("XDG_CONFIG_HOME", outside.File("config"));
  env.Set("HOME", outside.Path());
  std::filesystem::create_directories(outside.File("Desktop"));
  // No update address: nothing is fetched into the client folder.
  client.Write("updater.ini",
               "[main]\r\nLinkName=Duskmere\r\nNewsUrl=" + server.Url("/news.html") + "\r\n");
  ::chmod(client.File("updater.ini").c_str(), 0444);
  ::chmod(client.Path().c_str(), 0555);
  std::unique_ptr<TFMain> w;
  {
    testing::PermissionsHonoured asAPlayer;
    w = Create();
  }
  ::chmod(client.Path().c_str(), 0755);
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_FALSE(w->mask().isEmpty()) << "the window took its skin's outline";
  EXPECT_TRUE(QTest::qWaitFor([&] { return server.CountRequests("/news.html") > 0; }, 30000))
      << "the news page was asked for";
  EXPECT_TRUE(outside.Exists("Desktop/Duskmere.desktop"));
  EXPECT_NE(client.Read("updater.ini").find("LinkName"), std::string::npos);
}

// A failure in FormShow is shown; its remaining steps are skipped and the window
// keeps the buttons as the failing step left them.
TEST_F(WindowTest, ASelfUpdateFailureIsShownAndNoPassStarts) {
  client.Write("a.txt", "old");
  Publish("a.txt", "new", 'c');
  Config();
  // The launcher record names this launcher, but what stands under its name is a
  // folder: its CRC cannot be taken.
  std::filesystem::create_directory(client.File("DuskmereUpdater"));
  ServeList("[self]\r\nIAM=DuskmereUpdater|123|456\r\n");
  auto w = CreateStarted();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_FALSE(w->PassRunning());
  EXPECT_FALSE(ButtonsVisible(*w));
  EXPECT_EQ(w->State().SelfUpdateState, 1);
  EXPECT_EQ(client.Read("a.txt"), "old");
}

// An unsigned new launcher under a PublicKey is never unpacked; the reason stays on
// the status line after the start-up pass, whose own final text is empty.
TEST_F(WindowTest, AnUnverifiedNewLauncherIsRefusedAndTheReasonStaysShown) {
  const SecretKey key = GenerateSecretKey();
  client.Write("DuskmereUpdater", "this version");
  tree.Write("DuskmereUpdater.zip", testing::ZipBuilder::SingleEntry("x", "forged version"));
  Config("PublicKey=" + PublicKeyLine(key.Public()) + "\r\n");
  ServeList("[self]\r\nIAM=DuskmereUpdater|" + testing::CrcOf("forged version") + "|14\r\n");
  // The list itself is genuine: only the launcher's archive is not.
  WriteSignatureFile(key, tree.File("updates.lst"),
                     FormatListComment({1, testing::InThirtyDays()}));
  auto w = CreateStarted();
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(w->State().SelfUpdateState, 1);
  ASSERT_TRUE(WaitForPassEnd(*w));
  EXPECT_TRUE(ButtonsVisible(*w));
  EXPECT_EQ(w->Label3->text().toStdString(), "ERROR: DuskmereUpdater: bad signature");
  EXPECT_EQ(client.Read("DuskmereUpdater"), "this version");
  EXPECT_FALSE(client.Exists("DuskmereUpdater.New"));
  EXPECT_FALSE(client.Exists("update.sh"));
}

// A keyed window reads nothing of a list whose signature is missing or expired:
// no launcher check, no pass; the status line says why.
TEST_F(WindowTest, AnUnsignedOrExpiredListIsNotReadByAKeyedWindow) {
  const SecretKey key = GenerateSecretKey();
  client.Write("a.txt", "old");
  Publish("a.txt", "new", 'c');
  Config("PublicKey=" + PublicKeyLine(key.Public()) + "\r\n");
  ServeList("[self]\r\nIAM=Missing.exe|123|456\r\n");
  struct Case {
    const char* name;
    std::int64_t expires;  // 0: no signature
    std::string status;
  } cases[] = {
      {"no signature", 0, "ERROR: updates.lst: no signature"},
      {"expired", 86400, "ERROR: updates.lst: expired on 1970-01-02 00:00:00 UTC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.expires != 0) {
      WriteSignatureFile(key, tree.File("updates.lst"), FormatListComment({1, c.expires}));
    }
    auto w = CreateStarted();
    EXPECT_TRUE(errors.empty());  // the launcher record, had it been read, would fail
    EXPECT_FALSE(w->PassRunning());
    EXPECT_EQ(w->Label3->text().toStdString(), c.status);
    EXPECT_EQ(client.Read("a.txt"), "old");
    EXPECT_FALSE(client.Exists("updates.lst"));
    EXPECT_EQ(server.CountRequests("/a.txt.zip"), 0u);
  }
}

TEST_F(WindowTest, MatchingLauncherGoesOnWithThePass) {
  client.Write("DuskmereUpdater", "this version");
  client.Write("a.txt", "old");
  Publish("a.txt", "new", 'c');
  Config();
  const std::string iam = "DuskmereUpdater|" + testing::CrcOf("this version") + "|12";
  ServeList("[self]\r\nIAM=" + iam + "\r\n");
  auto w = CreateStarted();
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(w->State().UrlList.at(2), iam);
  EXPECT_EQ(w->Gauge1->MaxValue(), 12);
  ASSERT_TRUE(WaitForPassEnd(*w));
  EXPECT_EQ(client.Read("a.txt"), "new");
  EXPECT_TRUE(messages.empty());
}

// A launcher installed outside the client folder (bin/, where cmake --install puts
// it) is not the file the launcher record names: its update is passed over, the
// status line says so, and the start-up pass runs as ever.
TEST_F(WindowTest, ALauncherOutsideTheClientFolderPassesItsUpdateOver) {
  settings.ExecutablePath = outside.Write("bin/DuskmereUpdater", "the installed version");
  client.Write("a.txt", "old");
  Publish("a.txt", "new", 'c');
  tree.Write("DuskmereUpdater.zip", testing::ZipBuilder::SingleEntry("x", "a newer launcher"));
  Config();
  ServeList("[self]\r\nIAM=DuskmereUpdater|" + testing::CrcOf("a newer launcher") + "|99\r\n");

  auto w = CreateStarted();
  ASSERT_TRUE(WaitForPassEnd(*w));

  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(w->Label3->text().toStdString(), kOutsideClientFolderText);
  EXPECT_TRUE(ButtonsVisible(*w));
  EXPECT_EQ(client.Read("a.txt"), "new");
  EXPECT_FALSE(client.Exists("DuskmereUpdater"));
  EXPECT_FALSE(client.Exists("DuskmereUpdater.New"));
  EXPECT_EQ(outside.Read("bin/DuskmereUpdater"), "the installed version");
  EXPECT_EQ(server.CountRequests("/DuskmereUpdater.zip"), 0u);
}

TEST_F(WindowTest, RestartShowsItsMessageAndStartsNoPass) {
  // The process the restart script ends stands in for this one.
  testing::Subprocess stand_in({"sleep", "60"});
  settings.ProcessId = stand_in.Pid();
  const std::string started = outside.File("new-launcher-ran");
  const std::string newLauncher = "#!/bin/sh\necho ran > '" + started + "'\n";
  testing::WriteExecutable(client, "DuskmereUpdater", "#!/bin/sh\nexit 0\n");
  tree.Write("DuskmereUpdater.zip", testing::ZipBuilder::SingleEntry("x", newLauncher));
  client.Write("a.txt", "old");
  Publish("a.txt", "new", 'c');
  Config();
  ServeList("[self]\r\nIAM=DuskmereUpdater|" + testing::CrcOf(newLauncher) + "|" +
            std::to_string(tree.Read("DuskmereUpdater.zip").size()) + "\r\n");

  auto w = CreateStarted();
  EXPECT_EQ(messages, std::vector<std::string>{kRestartMessage});
  EXPECT_EQ(w->State().SelfUpdateState, 0);
  EXPECT_FALSE(w->PassRunning());
  EXPECT_FALSE(ButtonsVisible(*w));
  // The script ends the stand-in, puts the new copy in place and starts it.
  EXPECT_TRUE(stand_in.Wait(10s).has_value());
  EXPECT_TRUE(testing::WaitForFile(started).has_value());
  EXPECT_EQ(client.Read("a.txt"), "old");
  EXPECT_TRUE(errors.empty());
}

TEST_F(WindowTest, OnlyPressesOnTheBareSkinDragTheWindow) {
  Config();
  ServeList();
  auto w = Create();
  w->show();
  w->move(100, 100);
  // On a caption nothing happens.
  QTest::mousePress(w->Label1, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
  EXPECT_FALSE(w->Drag.Dragging);
  QTest::mouseRelease(w->Label1, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
  // On the skin between the controls, any button starts a drag.
  QTest::mousePress(w.get(), Qt::RightButton, Qt::NoModifier, QPoint(300, 20));
  EXPECT_TRUE(w->Drag.Dragging);
  EXPECT_EQ(w->Drag.DragStartX, 300);
  EXPECT_EQ(w->Drag.DragStartY, 20);
  QTest::mouseMove(w.get(), QPoint(350, 60));
  EXPECT_EQ(w->pos(), QPoint(150, 140));
  QTest::mouseRelease(w.get(), Qt::RightButton, Qt::NoModifier, QPoint(300, 20));
  EXPECT_FALSE(w->Drag.Dragging);
}

}  // namespace
}  // namespace duskmere
