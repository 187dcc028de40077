#define QTEST_QPA_MOUSE_HANDLING
#include "ui/MainLayout.h"

#include <QFrame>
#include <QLabel>
#include <QMouseEvent>
#include <QTest>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "ui/Gauge.h"
#include "ui/ImgBtn.h"
#include "ui/ShapeWindow.h"

namespace duskmere {
namespace {

// Stands in for the main window: counts the presses that reach its own surface.
class Form : public QWidget {
 public:
  int presses = 0;

 protected:
  void mousePressEvent(QMouseEvent*) override { ++presses; }
};

class MainLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    form.setWindowFlag(Qt::FramelessWindowHint);
    c = BuildMainLayout(&form);
  }
  Form form;
  MainControls c;
};

TEST_F(MainLayoutTest, EveryControlAtItsPlace) {
  struct Row {
    QWidget* control;
    const char* name;
    QRect geometry;
    bool visible;
  };
  const Row rows[] = {
      {c.Image1, "Image1", {0, 0, 800, 599}, false},
      {c.Gauge1, "Gauge1", {127, 531, 430, 5}, true},
      {c.Gauge2, "Gauge2", {127, 546, 430, 5}, true},
      {c.Label3, "Label3", {128, 512, 429, 13}, true},
      {c.Label4, "Label4", {437, 512, 120, 13}, true},
      {c.ImgBtn1, "ImgBtn1", {686, 485, 96, 99}, true},
      {c.ImgBtn2, "ImgBtn2", {575, 506, 101, 27}, true},
      {c.ImgBtn3, "ImgBtn3", {575, 535, 101, 27}, true},
      {c.ImgBtn4, "ImgBtn4", {768, 15, 20, 20}, true},
      {c.ImgBtn5, "ImgBtn5", {720, 18, 52, 15}, true},
      {c.Panel1, "Panel1", {12, 42, 774, 439}, false},
  };
  form.show();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_NE(r.control, nullptr);
    EXPECT_EQ(r.control->objectName(), QLatin1String(r.name));
    EXPECT_EQ(r.control->parentWidget(), &form);
    EXPECT_EQ(r.control->geometry(), r.geometry);
    EXPECT_EQ(r.control->isVisible(), r.visible);
  }
  EXPECT_EQ(form.size(), QSize(800, 599));
  EXPECT_EQ(form.font().pixelSize(), 11);

  // Creation order is painting order: a later control lies over an earlier one.
  std::vector<QString> order;
  for (QObject* child : form.children())
    if (child->isWidgetType()) order.push_back(child->objectName());
  const std::vector<QString> expected = {"Image1",  "Gauge1",  "Gauge2",  "Label1",  "Label2",
                                         "Label3",  "Label4",  "ImgBtn1", "ImgBtn2", "ImgBtn3",
                                         "ImgBtn4", "ImgBtn5", "Panel1"};
  EXPECT_EQ(order, expected);
  EXPECT_EQ(form.childAt(770, 25), c.ImgBtn5) << "Settings lies over the close cross";
  EXPECT_EQ(form.childAt(775, 25), c.ImgBtn4);

  // The news view inside the panel, two pixels larger on every side, no tab stop.
  EXPECT_EQ(c.WebBrowser1->parentWidget(), c.Panel1);
  EXPECT_EQ(c.WebBrowser1->geometry(), QRect(-2, -2, 778, 443));
  EXPECT_FALSE(c.WebBrowser1->focusPolicy() & Qt::TabFocus);
  EXPECT_EQ(c.Panel1->frameShape(), QFrame::NoFrame);
}

TEST_F(MainLayoutTest, CaptionsColoursAndFonts) {
  struct Row {
    QLabel* label;
    QString caption;
    QColor colour;
  };
  const Row rows[] = {
      {c.Label1, "File Download", QColor(0x85, 0x9D, 0xB3)},
      {c.Label2, "Total Progress", QColor(0x85, 0x9D, 0xB3)},
      {c.Label3, "... Loading ...", QColor(0x5E, 0x7F, 0x8F)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.caption.toStdString());
    EXPECT_EQ(r.label->text(), r.caption);
    EXPECT_EQ(r.label->palette().color(QPalette::WindowText), r.colour);
    EXPECT_EQ(r.label->font().pixelSize(), 11);
    EXPECT_FALSE(r.label->font().bold());
    EXPECT_FALSE(r.label->autoFillBackground()) << "captions are transparent";
    EXPECT_EQ(r.label->height(), 13);
  }
  // The two captions are sized to their text and end left of the gauges.
  for (QLabel* l : {c.Label1, c.Label2}) {
    EXPECT_EQ(l->width(), l->fontMetrics().horizontalAdvance(l->text()));
    EXPECT_LT(l->geometry().right(), c.Gauge1->x());
  }
  EXPECT_EQ(c.Label1->pos(), QPoint(41, 526));
  EXPECT_EQ(c.Label2->pos(), QPoint(41, 540));

  const QColor gauge1(0x3E, 0x5B, 0x96), gauge2(0x8E, 0x41, 0x49);
  EXPECT_EQ(c.Gauge1->ForeColor(), gauge1);
  EXPECT_EQ(c.Gauge2->ForeColor(), gauge2);
  for (TGauge* g : {c.Gauge1, c.Gauge2}) {
    EXPECT_EQ(g->BackColor(), QColor(Qt::black));
    EXPECT_EQ(g->Progress(), 0);
  }
}

// Columns of the label that show any of its text: pixels other than the background,
// which is the colour of most pixels.
std::vector<int> InkedColumns(QLabel* label) {
  const QImage shot = label->grab().toImage().convertToFormat(QImage::Format_ARGB32);
  std::map<QRgb, int> counts;
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x) ++counts[shot.pixel(x, y)];
  QRgb background = 0;
  int most = 0;
  for (const auto& [colour, n] : counts)
    if (n > most) most = n, background = colour;
  std::vector<int> columns;
  for (int x = 0; x < shot.width(); ++x)
    for (int y = 0; y < shot.height(); ++y)
      if (shot.pixel(x, y) != background) {
        columns.push_back(x);
        break;
      }
  return columns;
}

TEST_F(MainLayoutTest, StatusLineIsCentredAndClipped) {
  form.show();
  std::vector<int> ink = InkedColumns(c.Label3);
  ASSERT_FALSE(ink.empty());
  const int leftMargin = ink.front();
  const int rightMargin = c.Label3->width() - 1 - ink.back();
  EXPECT_NEAR(leftMargin, rightMargin, 2) << "not centred";
  EXPECT_GT(leftMargin, 100);

  c.Label3->setText(QString(200, QLatin1Char('W')));
  QCoreApplication::processEvents();
  EXPECT_EQ(c.Label3->geometry(), QRect(128, 512, 429, 13)) << "a long status widened the line";
  ink = InkedColumns(c.Label3);
  ASSERT_FALSE(ink.empty());
  EXPECT_LE(ink.front(), 2);
  EXPECT_GE(ink.back(), 426);
}

TEST_F(MainLayoutTest, ButtonsShowTheirPicturesAndLightUp) {
  const QImage skin = MainSkin().convertToFormat(QImage::Format_RGB32);
  struct Row {
    TImgBtn* button;
    const char* name;
    bool picIsSkin;       // the idle picture is exactly the skin under the button
    bool cornersAreSkin;  // the button's corners show the skin around it
  };
  const Row rows[] = {{c.ImgBtn1, "START", false, true},
                      {c.ImgBtn2, "Full Check", false, true},
                      {c.ImgBtn3, "Cancel", false, true},
                      {c.ImgBtn4, "close", true, true},
                      {c.ImgBtn5, "Settings", true, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TImgBtn* b = r.button;
    EXPECT_TRUE(b->Supported);
    EXPECT_EQ(b->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(b->Picture().cacheKey(), b->Pic().cacheKey());
    const QImage under = skin.copy(b->geometry());
    const QImage pics[] = {b->Pic().toImage().convertToFormat(QImage::Format_RGB32),
                           b->PicUp().toImage().convertToFormat(QImage::Format_RGB32),
                           b->PicDown().toImage().convertToFormat(QImage::Format_RGB32)};
    for (const QImage& p : pics) {
      ASSERT_EQ(p.size(), b->size());
      // No key colour inside a picture: it would show as a green spot.
      for (int y = 0; y < p.height(); ++y)
        for (int x = 0; x < p.width(); ++x)
          ASSERT_NE(p.pixel(x, y) & 0xFFFFFFu, 0x00FF01u) << x << "," << y;
      // The corners blend with the skin around the button.
      if (r.cornersAreSkin) {
        const int right = p.width() - 1, bottom = p.height() - 1;
        for (QPoint corner :
             {QPoint(0, 0), QPoint(right, 0), QPoint(0, bottom), QPoint(right, bottom)})
          EXPECT_EQ(p.pixel(corner), under.pixel(corner)) << corner.x() << "," << corner.y();
      }
    }
    EXPECT_EQ(pics[0] == under, r.picIsSkin);
    // Hover and press visibly change a good part of the button.
    auto differing = [](const QImage& a, const QImage& b) {
      int n = 0;
      for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) n += a.pixel(x, y) != b.pixel(x, y);
      return double(n) / (a.width() * a.height());
    };
    EXPECT_GT(differing(pics[0], pics[1]), 0.15);
    EXPECT_GT(differing(pics[0], pics[2]), 0.15);
    EXPECT_GT(differing(pics[1], pics[2]), 0.10);
  }
}

TEST_F(MainLayoutTest, PressesOnControlsNeverReachTheWindow) {
  form.move(0, 0);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  c.Panel1->show();  // as after the first navigation
  struct Spot {
    const char* what;
    QPoint at;
    int reachesForm;
  };
  const Spot spots[] = {
      {"Label1", c.Label1->geometry().center(), 0},
      {"Label2", c.Label2->geometry().center(), 0},
      {"Label3", QPoint(300, 518), 0},
      {"Gauge1", QPoint(300, 533), 0},
      {"Gauge2", QPoint(300, 548), 0},
      {"START", QPoint(734, 534), 0},
      {"Settings", QPoint(730, 25), 0},
      {"news panel", QPoint(400, 300), 0},
      {"bare skin, bottom bar", QPoint(300, 575), 1},
      {"bare skin, title strip", QPoint(200, 25), 1},
  };
  for (const Spot& s : spots) {
    SCOPED_TRACE(s.what);
    form.presses = 0;
    for (Qt::MouseButton b : {Qt::LeftButton, Qt::RightButton}) {
      QTest::mousePress(&form, b, {}, s.at);
      QTest::mouseRelease(&form, b, {}, s.at);
    }
    EXPECT_EQ(form.presses, 2 * s.reachesForm);
  }
}

QImage Rgb(const QImage& image) {
  return image.convertToFormat(QImage::Format_RGB32);
}

TEST(Skins, MainSkinFrame) {
  const QImage skin = Rgb(MainSkin());
  ASSERT_EQ(skin.size(), QSize(800, 599));
  const QRgb key = 0xFF00FF01;
  EXPECT_EQ(skin.pixel(0, 0), key);
  // Row 0: only the tip of the spire at x = 398 belongs to the frame.
  for (int x = 0; x < 800; ++x) EXPECT_EQ(skin.pixel(x, 0) != key, x == 398) << x;
  for (int y : {597, 598})
    for (int x = 0; x < 800; ++x) ASSERT_EQ(skin.pixel(x, y), key) << x << "," << y;
  // The black progress slots under the gauges.
  for (int top : {531, 546})
    for (int y = top; y < top + 5; ++y)
      for (int x = 127; x <= 555; ++x) ASSERT_EQ(skin.pixel(x, y), 0xFF000000u) << x << "," << y;
  // The controls' places are all inside the frame.
  for (const QRect r : {QRect(12, 42, 774, 439), QRect(686, 485, 96, 99), QRect(768, 15, 20, 20),
                        QRect(720, 18, 52, 15), QRect(41, 526, 70, 27)})
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x) ASSERT_NE(skin.pixel(x, y), key) << x << "," << y;
}

// The key colour marks only the outside: every key pixel is joined to the edge of the
// skin through key pixels, so the window has no holes. No pixel of the artwork comes
// near the key either (an antialiased green fringe would show round the outline).
void ExpectKeyOnlyOutside(const QImage& skin) {
  const int w = skin.width(), h = skin.height();
  const QRgb key = skin.pixel(0, 0);
  std::vector<bool> seen(size_t(w) * h);
  std::deque<QPoint> todo;
  auto visit = [&](int x, int y) {
    if (x < 0 || y < 0 || x >= w || y >= h || seen[size_t(y) * w + x] || skin.pixel(x, y) != key)
      return;
    seen[size_t(y) * w + x] = true;
    todo.emplace_back(x, y);
  };
  for (int x = 0; x < w; ++x) visit(x, 0), visit(x, h - 1);
  for (int y = 0; y < h; ++y) visit(0, y), visit(w - 1, y);
  while (!todo.empty()) {
    const QPoint p = todo.front();
    todo.pop_front();
    visit(p.x() + 1, p.y()), visit(p.x() - 1, p.y()), visit(p.x(), p.y() + 1),
        visit(p.x(), p.y() - 1);
  }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const QRgb p = skin.pixel(x, y);
      if (p == key) {
        ASSERT_TRUE(seen[size_t(y) * w + x]) << "key-coloured hole at " << x << "," << y;
      } else {
        const bool greenish = qGreen(p) > 160 && qRed(p) < 90 && qBlue(p) < 90;
        ASSERT_FALSE(greenish) << "near-key colour at " << x << "," << y;
      }
    }
}

TEST(Skins, KeyColourOnlyOutsideTheFrames) {
  {
    SCOPED_TRACE("main");
    ExpectKeyOnlyOutside(Rgb(MainSkin()));
  }
  {
    SCOPED_TRACE("dialog");
    const QImage dialog = Rgb(DialogSkin());
    ASSERT_EQ(dialog.size(), QSize(200, 250));
    EXPECT_EQ(dialog.pixel(0, 0), 0xFF00FF18u);
    ExpectKeyOnlyOutside(dialog);
    // The dialog's controls lie inside its frame.
    for (int y = 48; y <= 235; ++y)
      for (int x = 17; x <= 183; ++x) ASSERT_NE(dialog.pixel(x, y), 0xFF00FF18u) << x << "," << y;
  }
}

TEST_F(MainLayoutTest, Image1HoldsTheMainSkin) {
  EXPECT_EQ(Rgb(c.Image1->pixmap().toImage()), Rgb(MainSkin()));
}

}  // namespace
}  // namespace duskmere
