// The shaped main window on a real X server (run under xvfb-run): the key-coloured
// pixels are see-through and let clicks through, the skin shows everywhere else,
// and a drag on the bare skin moves the window while a press on a control does not.
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QProcess>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include "ui/MainLayout.h"
#include "ui/ShapeWindow.h"

namespace duskmere {
namespace {

const QColor kDesktop(0x33, 0x66, 0x99);

// A plain window over the whole screen that counts the presses it receives.
class Desktop : public QWidget {
 public:
  int presses = 0;

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), kDesktop); }
  void mousePressEvent(QMouseEvent*) override { ++presses; }
};

// The main window as the launcher wires it: its own surface drives the drag.
class Form : public QWidget {
 public:
  DragState drag;
  int presses = 0;

 protected:
  void mousePressEvent(QMouseEvent* e) override {
    ++presses;
    drag.MouseDown(e->position().toPoint().x(), e->position().toPoint().y());
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    drag.MouseMove(this, e->position().toPoint().x(), e->position().toPoint().y());
  }
  void mouseReleaseEvent(QMouseEvent*) override { drag.MouseUp(); }
};

// Drives the real pointer of the X server.
void Xdotool(const QStringList& args) {
  QProcess tool;
  tool.start(QStringLiteral("xdotool"), args);
  ASSERT_TRUE(tool.waitForFinished(10000)) << "xdotool did not finish";
  ASSERT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
}

// Lets the window system deliver what the pointer did.
void Settle() {
  for (int i = 0; i < 10; ++i) QTest::qWait(30);
}

QImage Screen() {
  return QGuiApplication::primaryScreen()->grabWindow(0).toImage();
}

class ShapedWindowOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
      GTEST_SKIP() << "needs an X server (run under xvfb-run)";
    desktop.setWindowFlag(Qt::FramelessWindowHint);
    desktop.setGeometry(QGuiApplication::primaryScreen()->geometry());
    desktop.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&desktop));
    form.setWindowFlag(Qt::FramelessWindowHint);
    controls = BuildMainLayout(&form);
    skin = MainSkin().convertToFormat(QImage::Format_RGB32);
    ShapeWindow(&form, skin);
    form.move(origin);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    Settle();
  }

  QColor At(const QImage& screen, QPoint inForm) const {
    return screen.pixelColor(form.pos() + inForm);
  }

  Desktop desktop;
  Form form;
  MainControls controls;
  QImage skin;
  const QPoint origin{60, 50};
};

TEST_F(ShapedWindowOnX, KeyPixelsShowTheDesktopAndTheSkinShowsElsewhere) {
  const QImage screen = Screen();
  for (QPoint p : {QPoint(0, 0), QPoint(397, 0), QPoint(399, 0), QPoint(100, 597), QPoint(799, 598),
                   QPoint(0, 300)})
    EXPECT_EQ(At(screen, p), kDesktop) << p.x() << "," << p.y();
  for (QPoint p :
       {QPoint(398, 0), QPoint(400, 300), QPoint(300, 575), QPoint(200, 25), QPoint(20, 300)})
    EXPECT_EQ(At(screen, p), QColor(skin.pixel(p))) << p.x() << "," << p.y();
}

TEST_F(ShapedWindowOnX, ClicksOnKeyPixelsGoThrough) {
  const QPoint corner = form.pos() + QPoint(1, 1);
  Xdotool({"mousemove", QString::number(corner.x()), QString::number(corner.y()), "click", "1"});
  Settle();
  EXPECT_EQ(desktop.presses, 1);
  EXPECT_EQ(form.presses, 0);
}

TEST_F(ShapedWindowOnX, DragOnBareSkinMovesThePressOnAControlDoesNot) {
  // A drag with the right button from the bottom bar's bare skin.
  QPoint start = form.pos() + QPoint(300, 575);
  Xdotool({"mousemove", QString::number(start.x()), QString::number(start.y()), "mousedown", "3"});
  Settle();
  for (int step = 1; step <= 4; ++step) {
    Xdotool({"mousemove", QString::number(start.x() + 10 * step),
             QString::number(start.y() + 5 * step)});
    Settle();
  }
  Xdotool({"mouseup", "3"});
  Settle();
  EXPECT_EQ(form.pos(), origin + QPoint(40, 20));
  EXPECT_FALSE(form.drag.Dragging);

  // The same gesture on the status line leaves the window where it is.
  const QPoint moved = form.pos();
  start = form.pos() + controls.Label3->geometry().center();
  Xdotool({"mousemove", QString::number(start.x()), QString::number(start.y()), "mousedown", "1"});
  Settle();
  Xdotool({"mousemove", QString::number(start.x() + 30), QString::number(start.y() + 10)});
  Settle();
  Xdotool({"mouseup", "1"});
  Settle();
  EXPECT_EQ(form.pos(), moved);
  EXPECT_EQ(form.presses, 1);
}

}  // namespace
}  // namespace duskmere
