// DuskmereUpdater: the launcher window program. It is started in the game client's
// folder, which becomes the root of every file it reads or writes.
//
// With DM_REPORT_FIRST_PAINT set in the environment the program writes one line to
// standard error once its window has first been painted on screen:
// "first-paint <nanoseconds since the epoch>", for start-up measurements.
#include <QApplication>
#include <QEvent>
#include <QMetaObject>

#include <chrono>
#include <cstdio>

#include "app/ErrorBox.h"
#include "app/UnitMain.h"
#include "core/Launcher.h"
#include "update/Download.h"

namespace {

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
  // The news page's view shares its drawing contexts with the windows.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  // The title names the launcher on the task bar and captions every message box.
  QApplication::setApplicationName(QString::fromLatin1(duskmere::kApplicationTitle));

  duskmere::TFMain::Settings settings;
  settings.Download.Agent = duskmere::AgentName(argc > 0 ? argv[0] : duskmere::kApplicationTitle);
  // FormCreate and FormShow run to their end here, before the window is on screen.
  duskmere::TFMain FMain(std::move(settings));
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
