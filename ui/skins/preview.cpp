// Shows the skinned main window (news panel hidden) or the dialog skin, for looking
// at the artwork and taking screenshots:
//   skinpreview [idle|hover|down|busy|dialog] [X Y]
// hover and down light every button as the pointer would; busy hides START and Full
// Check as a running check does. With X and Y a plain desktop fills the screen behind
// the window, so that its outline shows on a screenshot.
#include <QApplication>
#include <QEnterEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QWidget>

#include <cstring>

#include "ui/Gauge.h"
#include "ui/ImgBtn.h"
#include "ui/MainLayout.h"
#include "ui/ShapeWindow.h"

namespace {

void Light(duskmere::TImgBtn* button, bool press) {
  const QPointF pos(button->width() / 2.0, button->height() / 2.0);
  const QPointF global = button->mapToGlobal(pos);
  QEnterEvent enter(pos, pos, global);
  QApplication::sendEvent(button, &enter);
  if (press) {
    QMouseEvent down(QEvent::MouseButtonPress, pos, pos, global, Qt::LeftButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(button, &down);
  }
}

class Desktop : public QWidget {
 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QLinearGradient g(0, 0, width() * 0.3, height());
    g.setColorAt(0, QColor(0x5B, 0x6F, 0x86));
    g.setColorAt(1, QColor(0x22, 0x2A, 0x36));
    p.fillRect(rect(), g);
  }
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const char* mode = argc > 1 ? argv[1] : "idle";
  Desktop desktop;
  if (argc > 3) {
    desktop.setWindowFlag(Qt::FramelessWindowHint);
    desktop.setGeometry(QGuiApplication::primaryScreen()->geometry());
    desktop.show();
  }
  QWidget form;
  form.setWindowFlag(Qt::FramelessWindowHint);
  if (std::strcmp(mode, "dialog") == 0) {
    form.setFixedSize(200, 250);
    duskmere::ShapeWindow(&form, duskmere::DialogSkin());
  } else {
    const duskmere::MainControls c = duskmere::BuildMainLayout(&form);
    duskmere::ShapeWindow(&form, c.Image1->pixmap().toImage());
    c.Gauge1->SetMaxValue(100);
    c.Gauge1->SetProgress(62);
    c.Gauge2->SetMaxValue(100);
    c.Gauge2->SetProgress(35);
    c.Label3->setText(QStringLiteral("Checking system\\Engine.dll"));
    for (duskmere::TImgBtn* b : {c.ImgBtn1, c.ImgBtn2, c.ImgBtn3, c.ImgBtn4, c.ImgBtn5}) {
      if (std::strcmp(mode, "hover") == 0) Light(b, false);
      if (std::strcmp(mode, "down") == 0) Light(b, true);
    }
    if (std::strcmp(mode, "busy") == 0) {
      c.ImgBtn1->hide();
      c.ImgBtn2->hide();
    }
  }
  form.move(argc > 3 ? std::atoi(argv[2]) : 40, argc > 3 ? std::atoi(argv[3]) : 30);
  form.show();
  return app.exec();
}
