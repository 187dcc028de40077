// DuskmereUpdater: the launcher window program. It is started in the game client's
// folder, which becomes the root of every file it reads or writes. --help tells its
// environment variables.
#include <QApplication>
#include <QEvent>
#include <QMetaObject>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/ErrorBox.h"
#include "app/HelpText.h"
#include "app/UnitMain.h"
#include "core/Launcher.h"
#include "platform/Process.h"
#include "update/net/Download.h"

namespace {

std::string HelpText() {
  std::vector<duskmere::HelpVariable> variables = duskmere::CommonHelpVariables();
  variables.push_back({"DM_HOSTS_FILE=FILE",
                       "Full Check rewrites FILE in place of the system's hosts file "
                       "(/etc/hosts), for trials and tests; the launcher started by its restart "
                       "after a self-update keeps it."});
  variables.push_back({"DM_REPORT_FIRST_PAINT=1",
                       "writes \"first-paint <nanoseconds since the epoch>\" to standard error "
                       "once the window is first on screen."});
  return duskmere::LauncherHelpText(
      variables,
      "When Full Check may not write the system's hosts file, it asks for an\n"
      "administrator's consent through pkexec (polkit action org.duskmere.updater.hosts).\n");
}

// Writes the moment the watched window's first paint has reached the screen. The
// paint of the window and its children is flushed in one go; the queued call runs
// after that flush.
class FirstPaintReport : public QObject {
 public:
  explicit FirstPaintReport(QWidget* window) : QObject(window) { window->installEventFilter(this); }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && !reported_) {
      reported_ = true;
      watched->removeEventFilter(this);
      QMetaObject::invokeMethod(
          this,
          [] {
            const auto now = std::chrono::system_clock::now().time_since_epoch();
            std::fprintf(stderr, "first-paint %lld\n",
                         static_cast<long long>(
                             std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
            std::fflush(stderr);
          },
          Qt::QueuedConnection);
    }
    return false;
  }

 private:
  bool reported_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(HelpText().c_str(), stdout);
      return 0;
    }
  }
  // The news page's engine refuses to start as root with its sandbox on, and the
  // launcher would end at once: it goes on without the sandbox, and says so.
  if (duskmere::platform::RunsAsAdministrator() &&
      !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX")) {
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    std::fputs("DuskmereUpdater runs as root: the news page is shown without its sandbox.\n",
               stderr);
  }
  // The news page's view shares its drawing contexts with the windows.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  // The title names the launcher on the task bar and captions every message box.
  QApplication::setApplicationName(QString::fromLatin1(duskmere::kApplicationTitle));

  // The settings name the launcher's folder: one that has been deleted under it (or
  // that it may not read) ends the launcher with a message instead of an abort.
  std::optional<duskmere::TFMain::Settings> settings;
  try {
    settings.emplace();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    duskmere::ShowErrorBox(nullptr, e.what());
    return 1;
  }
  settings->Download.Agent = duskmere::AgentName(argc > 0 ? argv[0] : duskmere::kApplicationTitle);
  // FormCreate and FormShow run here; the steps that wait on the network go on on
  // the worker while the window comes on screen.
  duskmere::TFMain FMain(std::move(*settings));
  if (FMain.Ended()) return 0;

  // The launcher ends when its main window has closed, whatever else is open.
  QApplication::setQuitOnLastWindowClosed(false);
  QObject::connect(&FMain, &duskmere::TFMain::Closed, &app, &QCoreApplication::quit,
                   Qt::QueuedConnection);
  if (qEnvironmentVariableIsSet("DM_REPORT_FIRST_PAINT")) new FirstPaintReport(&FMain);
  // The main window is on screen once it has been created, before the dialog exists:
  // an error box of the dialog's loading comes up over it.
  FMain.show();

  FMain.CreateOptionsDialog();
  return app.exec();
}
