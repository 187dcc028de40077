#include "app/UnitMain.h"

#include <QCloseEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <QUrl>
#include <QWebEngineView>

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

TFMain::TFMain(Settings settings) : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint) {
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
  OutsideOpener opener = DesktopOpener();
  if (settings.OpenOutside) {
    opener = [open = settings.OpenOutside](const QUrl& url) {
      open(url.toString(QUrl::FullyEncoded).toStdString());
    };
  }
  newsPage_ = new NewsPage(std::move(opener), WebBrowser1);
  WebBrowser1->setPage(newsPage_);
  controller_ = std::make_unique<MainController>(*this, std::move(settings), &hostsRights_);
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
  controller_->Start();
}

TFMain::~TFMain() {
  // The controller stops its pass while the controls it reports to still exist.
  controller_.reset();
}

void TFMain::CreateOptionsDialog() {
  optionsDialog_ = std::make_unique<TForm1>(
      this, [this](const std::string& m) { ShowErrorMessage(m); },
      [this] { return State().Folder(); });
  SetOptionsDialog(optionsDialog_.get());
}

QWidget* TFMain::BoxParent() {
  // A box over a hidden or disabled window would be placed badly or take no input.
  return isVisible() && isEnabled() ? this : nullptr;
}

void TFMain::SetStatusText(const std::string& text) {
  Label3->setText(Text(text));
}

void TFMain::SetFileGaugeMax(std::int64_t maximum) {
  Gauge1->SetMaxValue(maximum);
}

void TFMain::SetFileGaugeProgress(std::int64_t progress) {
  Gauge1->SetProgress(progress);
}

void TFMain::SetTotalGaugeMax(std::int64_t maximum) {
  Gauge2->SetMaxValue(maximum);
}

void TFMain::SetTotalGaugeProgress(std::int64_t progress) {
  Gauge2->SetProgress(progress);
}

void TFMain::SetSpeedText(const std::string& text) {
  Label4->setText(QString::fromStdString(text));
}

void TFMain::SetButtonsVisible(bool visible) {
  ImgBtn1->setVisible(visible);
  ImgBtn2->setVisible(visible);
}

void TFMain::ShapeToSkin() {
  ShapeWindow(this, Image1->pixmap().toImage());
}

void TFMain::Navigate(const std::string& url) {
  // A news address that is missing or no web page's leaves the skin's artwork.
  newsPage_->SetNewsUrl(url);
  if (newsPage_->ShowsNewsPage()) WebBrowser1->load(QUrl(Text(url)));
}

void TFMain::ShowNewsPanel() {
  Panel1->show();
}

void TFMain::ShowError(const std::string& message) {
  ShowErrorBox(BoxParent(), message);
}

void TFMain::ShowMessage(const std::string& text) {
  ShowMessageBox(BoxParent(), text);
}

void TFMain::ShowOptionsDialog() {
  if (!Form1) return;
  setEnabled(false);
  Form1->show();
  Form1->raise();
  Form1->activateWindow();
}

void TFMain::PostToUiThread(std::function<void()> call) {
  // Queued on this window: a call still waiting when the window goes is dropped.
  QMetaObject::invokeMethod(this, std::move(call), Qt::QueuedConnection);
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
  controller_->WindowClosing();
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
