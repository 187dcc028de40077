#include "app/UnitMain.h"

#include <QCloseEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <QUrl>
#include <QWebEngineView>

#include "app/DesktopShortcut.h"
#include "core/GameLaunch.h"
#include "hosts/Hosts.h"
#include "options/Frm2.h"
#include "ui/Gauge.h"
#include "ui/ImgBtn.h"

namespace duskmere {
namespace {

// Texts of the launcher's files and of the server are bytes in the system's code page.
QString Text(const std::string& text) {
  return QString::fromLocal8Bit(text);
}

}  // namespace

TFMain::TFMain(Settings settings)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint),
      settings_(std::move(settings)),
      runner_(PassContext{launcher_, reports_, stop_, ZipReader1, settings_.Download}) {
  setObjectName(QStringLiteral("FMain"));
  setWindowTitle(QStringLiteral("FormMain"));
  const MainControls c = BuildMainLayout(this);
  Image1 = c.Image1;
  Gauge1 = c.Gauge1;
  Gauge2 = c.Gauge2;
  Label1 = c.Label1;
  Label2 = c.Label2;
  Label3 = c.Label3;
  Label4 = c.Label4;
  ImgBtn1 = c.ImgBtn1;
  ImgBtn2 = c.ImgBtn2;
  ImgBtn3 = c.ImgBtn3;
  ImgBtn4 = c.ImgBtn4;
  ImgBtn5 = c.ImgBtn5;
  Panel1 = c.Panel1;
  WebBrowser1 = c.WebBrowser1;
  ImgBtn1->OnClick = [this] { ImgBtn1Click(); };
  ImgBtn2->OnClick = [this] { ImgBtn2Click(); };
  ImgBtn3->OnClick = [this] { ImgBtn3Click(); };
  ImgBtn4->OnClick = [this] { ImgBtn4Click(); };
  ImgBtn5->OnClick = [this] { ImgBtn5Click(); };
  // A navigation that failed (no server, no network) completes nothing: the engine's
  // own error page would fill the skin, so the logo artwork stays until a page loads.
  connect(WebBrowser1, &QWebEngineView::loadFinished, this, [this](bool loaded) {
    if (loaded) WebBrowser1NavigateComplete2();
  });

  // The worker's wake-up comes on the worker thread: it only posts a call that
  // drains the queue here, on the user-interface thread, between two events.
  reports_.SetWakeUp([this] {
    QMetaObject::invokeMethod(
        this, [this] { DeliverReports(); }, Qt::QueuedConnection);
  });

  FormCreate();
  if (!ended_) FormShow();
}

TFMain::~TFMain() {
  runner_.StopPass();
  reports_.SetWakeUp(nullptr);
}

void TFMain::CreateOptionsDialog() {
  optionsDialog_ = std::make_unique<TForm1>(
      this, [this](const std::string& m) { ShowErrorMessage(m); },
      [this] { return launcher_.Folder(); });
  SetOptionsDialog(optionsDialog_.get());
}

QWidget* TFMain::BoxParent() {
  // A box over a hidden or disabled window would be placed badly or take no input.
  return isVisible() && isEnabled() ? this : nullptr;
}

void TFMain::ShowErrorMessage(const std::string& message) {
  if (settings_.ShowError) {
    settings_.ShowError(message);
  } else {
    ShowErrorBox(BoxParent(), message);
  }
}

void TFMain::ShowMessage(const std::string& text) {
  if (settings_.ShowMessage) {
    settings_.ShowMessage(text);
  } else {
    ShowMessageBox(BoxParent(), text);
  }
}

template <typename Step>
bool TFMain::Guarded(Step&& step) {
  try {
    step();
    return true;
  } catch (const std::exception& e) {
    ShowErrorMessage(e.what());
    return false;
  }
}

void TFMain::FormCreate() {
  Guarded([this] {
    if (!StartUp(launcher_, settings_.CurrentDir)) {
      ShowMessage(kConfigMissingMessage);
      ended_ = true;
      return;
    }
    if (!LockClientFolder(launcher_, folderLock_)) {
      ShowMessage(kOtherLauncherMessage);
      ended_ = true;
      return;
    }
    MakeDesktopShortcut(launcher_, settings_.ExecutablePath);
    ShapeWindow(this, Image1->pixmap().toImage());
    // The page loads in the background; nothing here waits for it.
    WebBrowser1->load(QUrl(Text(launcher_.UrlList.at(0))));
  });
}

void TFMain::FormShow() {
  // START and Full Check come back when the start-up pass has ended, or when the
  // steps before it end without one.
  SetButtonsVisible(false);
  const bool started = Guarded([this] {
    // The steps wait on the network: they run on the worker, so the window comes
    // on screen and stays live while a server is slow or silent.
    runner_.StartJob([this](const PassContext& c) {
      startup_ = RunStartupSteps(c, settings_.ProcessId, settings_.Download.Agent);
    });
  });
  if (!started) {
    SetButtonsVisible(true);
    return;
  }
  startingUp_ = true;
  Label3->setText(QString::fromLatin1(kListFetchText));
}

void TFMain::StartupStepsEnded() {
  startingUp_ = false;
  const StartupOutcome outcome = startup_;
  // The self-update's reason stays after the start-up pass, whose own text is empty.
  selfUpdateNotice_ = outcome.Notice;
  SetButtonsVisible(outcome.ButtonsVisible);
  if (!outcome.Failure.empty()) {
    // A fetch cut short by an error leaves the caption the window was created with.
    if (Label3->text() == QLatin1String(kListFetchText)) {
      Label3->setText(QString::fromLatin1(kInitialStatusText));
    }
    ShowErrorMessage(outcome.Failure);  // no pass is started
    return;
  }
  if (!outcome.HaveList) return;
  Guarded([this] {
    if (launcher_.SelfUpdateState == 2) {
      StartRestart(launcher_, [this](const std::string& text) { ShowMessage(text); });
      return;  // the restart has begun: no pass, the buttons stay hidden
    }
    SetButtonsVisible(true);
    if (launcher_.StartupPass == 1) StartPass();
  });
}

void TFMain::ImgBtn1Click() {
  Guarded([this] {
    if (!StartGame(launcher_)) ShowMessage(kConfigMissingMessage);
    close();
  });
}

void TFMain::ImgBtn2Click() {
  if (Busy()) return;
  Guarded([this] {
    const bool haveList = QueueFullCheck(launcher_);
    Label3->setText(QString());
    if (!haveList) return;
    if (HostsRewriteWanted(launcher_) && !RewriteHostsOrAsk()) return;
    StartPass();
  });
}

bool TFMain::RewriteHostsOrAsk() {
  try {
    RewriteHosts(launcher_, settings_.HostsFile);
  } catch (const HostsFileError& e) {
    if (!e.LacksRights()) {
      ShowErrorMessage(e.what());
      return true;
    }
    // START and Full Check wait, as for a pass, until the answer is in.
    SetButtonsVisible(false);
    hostsRights_.Start(
        HostsRightsArguments(settings_.HostsTool, settings_.HostsFile, launcher_.BaseDir), e.what(),
        [this](const std::string& failure) {
          if (!failure.empty()) ShowErrorMessage(failure);
          Guarded([this] { StartPass(); });
        });
    return false;
  }
  return true;
}

void TFMain::ImgBtn3Click() {
  close();
}

void TFMain::ImgBtn4Click() {
  close();
}

void TFMain::ImgBtn5Click() {
  if (!Form1) return;
  setEnabled(false);
  Form1->show();
  Form1->raise();
  Form1->activateWindow();
}

void TFMain::WebBrowser1NavigateComplete2() {
  Panel1->show();
}

void TFMain::FormClose() {
  // A request for the hosts file's rights that is still waiting starts no pass now.
  hostsRights_.Abandon();
  Guarded([this] { CloseWorkflow(launcher_, runner_); });
  folderLock_.Release();
}

void TFMain::StartPass() {
  if (runner_.Running()) return;
  SetButtonsVisible(false);
  try {
    runner_.StartPass();
  } catch (...) {
    // No worker could be started, so no PassEnded will bring the buttons back.
    SetButtonsVisible(true);
    throw;
  }
}

void TFMain::StopPass() {
  runner_.StopPass();
}

void TFMain::ApplyReport(const PassReport& report) {
  switch (report.Kind) {
    case ReportKind::StatusText:
      Label3->setText(Text(report.Text));
      break;
    case ReportKind::FileGaugeMax:
      Gauge1->SetMaxValue(report.Value);
      ShowSpeed(report);
      break;
    case ReportKind::FileGaugeProgress:
      Gauge1->SetProgress(report.Value);
      ShowSpeed(report);
      break;
    case ReportKind::TotalGaugeMax:
      Gauge2->SetMaxValue(report.Value);
      break;
    case ReportKind::TotalGaugeProgress:
      Gauge2->SetProgress(report.Value);
      break;
    case ReportKind::PassEnded:
      meter_.Reset();
      Label4->clear();
      Gauge2->SetProgress(0);
      Gauge1->SetProgress(0);
      SetButtonsVisible(true);
      repaint();
      Label3->setText(Text(report.Text.empty() ? selfUpdateNotice_ : report.Text));
      selfUpdateNotice_.clear();
      runner_.PassEndedApplied();
      break;
    case ReportKind::StartupStepsEnded:
      runner_.PassEndedApplied();
      StartupStepsEnded();
      break;
  }
}

void TFMain::ShowSpeed(const PassReport& report) {
  const auto now = TransferMeter::Clock::now();
  meter_.Apply(report, now);
  // A few times a second is what an eye can read; reports come every kilobyte.
  if (now - speedShownAt_ < std::chrono::milliseconds(250)) return;
  speedShownAt_ = now;
  const std::optional<double> speed = meter_.BytesPerSecond(now);
  if (!speed) return;
  std::string text = SpeedText(*speed);
  if (const std::optional<double> left = meter_.SecondsLeft(now)) {
    text += "  " + DurationText(*left) + " left";
  }
  Label4->setText(QString::fromStdString(text));
}

void TFMain::DeliverReports() {
  reports_.Deliver([this](const PassReport& report) { ApplyReport(report); });
}

void TFMain::SetButtonsVisible(bool visible) {
  ImgBtn1->setVisible(visible);
  ImgBtn2->setVisible(visible);
}

void TFMain::setVisible(bool visible) {
  if (visible && !placed_) {
    placed_ = true;
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
      const QRect desktop = screen->virtualGeometry();
      move(desktop.x() + (desktop.width() - width()) / 2,
           desktop.y() + (desktop.height() - height()) / 2);
    }
  }
  QWidget::setVisible(visible);
}

void TFMain::closeEvent(QCloseEvent* event) {
  // A launcher that found no configuration touches no file, not even at its end.
  if (!ended_) FormClose();
  event->accept();
  emit Closed();
}

void TFMain::mousePressEvent(QMouseEvent* event) {
  const QPoint at = event->position().toPoint();
  FormMouseDown(at.x(), at.y());
}

void TFMain::mouseMoveEvent(QMouseEvent* event) {
  const QPoint at = event->position().toPoint();
  FormMouseMove(at.x(), at.y());
}

void TFMain::mouseReleaseEvent(QMouseEvent*) {
  FormMouseUp();
}

}  // namespace duskmere
