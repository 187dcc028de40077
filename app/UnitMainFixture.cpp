#include "app/UnitMainFixture.h"

#include <QUrl>

#include <unistd.h>

#include <QMouseEvent>

#include "platform/Platform.h"
#include "testing/Programs.h"
#include "testing/ScopedEnv.h"
#include "testing/ZipBuilder.h"
#include "update/list/Crc.h"

namespace duskmere::testing {

QApplication& WindowTestApp() {
  static TempDir user;
  static ScopedEnv env;
  static QApplication* app = [] {
    env.Set("HOME", user.Path());
    env.Set("XDG_CONFIG_HOME", user.File("config"));
    env.Set("XDG_CACHE_HOME", user.File("cache"));
    env.Set("XDG_DATA_HOME", user.File("data"));
    env.Set("XDG_RUNTIME_DIR", user.Path());
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) env.Set("QT_QPA_PLATFORM", "offscreen");
    // The web engine refuses to start as root with its sandbox on; tests only.
    if (::geteuid() == 0) env.Set("QTWEBENGINE_DISABLE_SANDBOX", "1");
    if (!qEnvironmentVariableIsSet("QTWEBENGINE_CHROMIUM_FLAGS"))
      env.Set("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    static int argc = 1;
    static char name[] = "DuskmereUpdater";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

WindowTest::WindowTest() : savedCwd_(platform::CurrentDirectory()) {
  server.ServeDirectory(tree.Path());
  settings.CurrentDir = client.Path();
  // Never the system's hosts file: a file of the test's own, outside the client.
  settings.HostsFile = outside.Write("hosts", "127.0.0.1 localhost\r\n");
  // The launcher as it lives in the client folder (a test that installs it elsewhere
  // says so).
  settings.ExecutablePath = client.File("DuskmereUpdater");
  settings.Download.Agent = "DuskmereUpdater";
  settings.ShowError = [this](const std::string& m) { errors.push_back(m); };
  settings.ShowMessage = [this](const std::string& m) { messages.push_back(m); };
  settings.OpenOutside = [this](const std::string& url) { opened.push_back(url); };
  const char* path = std::getenv("PATH");
  path_.Set("PATH", standIns_.Path() + ":" + (path ? path : "/usr/bin:/bin"));
  StandInPkexec("exit 126");
}

void WindowTest::StandInPkexec(const std::string& body) {
  WriteExecutable(standIns_, "pkexec",
                  "#!/bin/sh\nprintf '%s\n' \"$@\" >> '" + PkexecRecord() + "'\n" + body + "\n");
}

WindowTest::~WindowTest() {
  // START and the restart make another folder current; the runner's stays its own.
  platform::SetCurrentDirectory(savedCwd_);
}

void WindowTest::Config(const std::string& extra) {
  client.Write("updater.ini", "[main]\r\nNewsUrl=" + server.Url("/news.html") +
                                  "\r\nUpdatesUrl=" + server.Url("/") + "\r\n" + extra);
}

void WindowTest::Publish(const std::string& path, const std::string& content, char mode,
                         std::uint16_t method) {
  const std::string archive = ZipBuilder::SingleEntry("entry", content, method);
  std::string urlPath = path;
  for (char& c : urlPath) {
    if (c == '\\') c = '/';
  }
  tree.Write(urlPath + ".zip", archive);
  records.push_back(path + "|" + CrcOf(content) + "|" + std::to_string(archive.size()) + "|" +
                    mode);
}

void WindowTest::ServeList(const std::string& extra) {
  // fcount is one more than the last record's number.
  std::string list = "[files]\r\nfcount=" + std::to_string(records.size() + 1) + "\r\n";
  for (std::size_t i = 0; i < records.size(); ++i) {
    list += "F" + std::to_string(i + 1) + "=" + records[i] + "\r\n";
  }
  tree.Write("updates.lst", list + extra);
}

std::unique_ptr<TFMain> WindowTest::Create() {
  return std::make_unique<TFMain>(settings);
}

std::unique_ptr<TFMain> WindowTest::CreateStarted() {
  auto window = Create();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !window->StartingUp(); }, 20000))
      << "the start-up steps did not end";
  return window;
}

bool WindowTest::WaitForPassEnd(TFMain& window, int limitMs) {
  return QTest::qWaitFor([&] { return !window.PassRunning(); }, limitMs);
}

void WindowTest::Click(QWidget* control) {
  const QPoint middle = control->rect().center();
  QTest::mouseClick(control, Qt::LeftButton, Qt::NoModifier, middle);
}

}  // namespace duskmere::testing
