// Mouse input goes through Qt's window-system path, as a real pointer does: the
// widget under the pointer receives it, a press holds the pointer for its widget
// until the release, and Qt derives enter and leave from the moves.
#define QTEST_QPA_MOUSE_HANDLING
#include "ui/ImgBtn.h"

#include <QMouseEvent>
#include <QTest>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace duskmere {
namespace {

QPixmap Solid(const QColor& colour) {
  QPixmap pixmap(40, 20);
  pixmap.fill(colour);
  return pixmap;
}

// A window whose own surface counts the presses that reach it.
class Host : public QWidget {
 public:
  int presses = 0;

 protected:
  void mousePressEvent(QMouseEvent*) override { ++presses; }
};

class ImgBtnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.setWindowFlag(Qt::FramelessWindowHint);
    host.resize(200, 100);
    button = new TImgBtn(&host);
    button->setGeometry(50, 30, 40, 20);
    button->SetPic(pic);
    button->SetPicUp(up);
    button->SetPicDown(down);
    button->OnMouseEnter = [this](const TWMMouse& m) { Log("enter", m, TWMMouse::MouseEnter); };
    button->OnMouseLeave = [this](const TWMMouse& m) { Log("leave", m, TWMMouse::MouseLeave); };
    button->OnMouseDown = [this](const TWMMouse& m) { Log("down", m, TWMMouse::LButtonDown); };
    button->OnMouseUp = [this](const TWMMouse& m) { Log("up", m, TWMMouse::LButtonUp); };
    button->OnClick = [this] {
      log.push_back("click");
      // The click runs before the flags and the picture change.
      clickSawPressed = button->Pressed();
      clickSawPicture = Shown();
    };
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    QTest::mouseMove(&host, away);  // the pointer starts over the window, off the button
    log.clear();
  }

  void Log(const char* what, const TWMMouse& m, TWMMouse::Kind kind) {
    log.push_back(what);
    EXPECT_EQ(m.Msg, kind) << what;
  }

  // Which of the three pictures is on display.
  std::string Shown() const {
    const qint64 key = button->Picture().cacheKey();
    if (key == button->Pic().cacheKey()) return "Pic";
    if (key == button->PicUp().cacheKey()) return "PicUp";
    if (key == button->PicDown().cacheKey()) return "PicDown";
    return "other";
  }

  void MoveTo(QPoint p) { QTest::mouseMove(&host, p); }
  void Press(QPoint p, Qt::MouseButton b = Qt::LeftButton) { QTest::mousePress(&host, b, {}, p); }
  void Release(QPoint p, Qt::MouseButton b = Qt::LeftButton) {
    QTest::mouseRelease(&host, b, {}, p);
  }

  const QPixmap pic = Solid(Qt::red);
  const QPixmap up = Solid(Qt::green);
  const QPixmap down = Solid(Qt::blue);
  const QPoint over{70, 40};
  const QPoint away{150, 80};
  Host host;
  TImgBtn* button = nullptr;
  std::vector<std::string> log;
  bool clickSawPressed = false;
  std::string clickSawPicture;
};

using Texts = std::vector<std::string>;

TEST_F(ImgBtnTest, StartsIdleShowingPic) {
  TImgBtn fresh;
  EXPECT_TRUE(fresh.Supported);
  EXPECT_FALSE(fresh.MouseInside());
  EXPECT_FALSE(fresh.Pressed());
  EXPECT_TRUE(fresh.Pic().isNull() && fresh.PicUp().isNull() && fresh.PicDown().isNull());
  EXPECT_EQ(fresh.focusPolicy(), Qt::NoFocus);
  EXPECT_EQ(Shown(), "Pic");
}

TEST_F(ImgBtnTest, HoverShowsPicUpAndLeavingShowsPic) {
  MoveTo(over);
  EXPECT_TRUE(button->MouseInside());
  EXPECT_EQ(Shown(), "PicUp");
  MoveTo(away);
  EXPECT_FALSE(button->MouseInside());
  EXPECT_EQ(Shown(), "Pic");
  EXPECT_EQ(log, (Texts{"enter", "leave"}));
}

TEST_F(ImgBtnTest, PressMoveOffMoveBackReleaseClicksOnce) {
  MoveTo(over);
  std::vector<std::string> shown;
  Press(over);
  shown.push_back(Shown());
  EXPECT_TRUE(button->Pressed());
  MoveTo(away);
  shown.push_back(Shown());
  MoveTo(over + QPoint(5, 2));
  shown.push_back(Shown());
  Release(over + QPoint(5, 2));
  shown.push_back(Shown());
  EXPECT_EQ(shown, (Texts{"PicDown", "Pic", "PicDown", "PicUp"}));
  EXPECT_EQ(log, (Texts{"enter", "down", "leave", "enter", "click", "up"}));
  EXPECT_TRUE(clickSawPressed);
  EXPECT_EQ(clickSawPicture, "PicDown");
  EXPECT_FALSE(button->Pressed());
  EXPECT_TRUE(button->MouseInside());
  EXPECT_EQ(host.presses, 0);
}

TEST_F(ImgBtnTest, ReleaseAwayGivesNoClick) {
  MoveTo(over);
  Press(over);
  MoveTo(away);
  Release(away);
  EXPECT_EQ(Shown(), "Pic");
  EXPECT_FALSE(button->Pressed());
  EXPECT_FALSE(button->MouseInside());
  // The leave Qt sends after the release changes nothing more.
  EXPECT_EQ(log, (Texts{"enter", "down", "leave", "up"}));
  // Coming back later is an ordinary hover, not a press.
  MoveTo(over);
  EXPECT_EQ(Shown(), "PicUp");
}

TEST_F(ImgBtnTest, UnsupportedKeepsPicRaisesNoEventsButClicks) {
  button->Supported = false;
  MoveTo(over);
  Press(over);
  EXPECT_EQ(Shown(), "Pic");
  MoveTo(away);
  MoveTo(over);
  Release(over);
  EXPECT_EQ(Shown(), "Pic");
  EXPECT_EQ(log, (Texts{"click"}));
  EXPECT_FALSE(button->MouseInside());
  EXPECT_FALSE(button->Pressed());
  // A release away from it is still no click.
  Press(over);
  MoveTo(away);
  Release(away);
  EXPECT_EQ(log, (Texts{"click"}));
}

TEST_F(ImgBtnTest, WritingPicturesWhileHovered) {
  MoveTo(over);
  const QPixmap newUp = Solid(Qt::yellow);
  const QPixmap newDown = Solid(Qt::cyan);
  button->SetPicUp(newUp);
  button->SetPicDown(newDown);
  EXPECT_EQ(button->Picture().cacheKey(), up.cacheKey()) << "display changed on write";
  Press(over);
  EXPECT_EQ(button->Picture().cacheKey(), newDown.cacheKey());
  Release(over);
  EXPECT_EQ(button->Picture().cacheKey(), newUp.cacheKey());
  // Writing Pic shows it at once, even while hovered.
  const QPixmap newPic = Solid(Qt::magenta);
  button->SetPic(newPic);
  EXPECT_EQ(button->Picture().cacheKey(), newPic.cacheKey());
}

TEST_F(ImgBtnTest, RightAndMiddleButtonsChangeNothing) {
  for (Qt::MouseButton b : {Qt::RightButton, Qt::MiddleButton}) {
    SCOPED_TRACE(int(b));
    MoveTo(over);
    log.clear();
    Press(over, b);
    EXPECT_FALSE(button->Pressed());
    EXPECT_EQ(Shown(), "PicUp");
    Release(over, b);
    EXPECT_EQ(Shown(), "PicUp");
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(host.presses, 0) << "the press went through to the window";
    MoveTo(away);
  }
}

TEST_F(ImgBtnTest, PaintsItsPictureAtTheTopLeft) {
  QPixmap small(10, 6);
  small.fill(QColor(0x12, 0x34, 0x56));
  button->SetPic(small);
  const QImage shot = button->grab().toImage();
  EXPECT_EQ(shot.pixelColor(0, 0), QColor(0x12, 0x34, 0x56));
  EXPECT_EQ(shot.pixelColor(9, 5), QColor(0x12, 0x34, 0x56));
  EXPECT_NE(shot.pixelColor(10, 6), QColor(0x12, 0x34, 0x56)) << "picture was stretched";
}

}  // namespace
}  // namespace duskmere
