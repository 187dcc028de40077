#include "ui/ShapeWindow.h"

#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "ui/MainLayout.h"

namespace duskmere {
namespace {

// One flag per pixel, row by row.
using PixelSet = std::vector<bool>;

PixelSet KeyPixels(const QImage& skin) {
  const QImage image = skin.convertToFormat(QImage::Format_RGB32);
  const QRgb key = image.pixel(0, 0) & 0xFFFFFFu;
  PixelSet set(size_t(image.width()) * image.height());
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      set[size_t(y) * image.width() + x] = (image.pixel(x, y) & 0xFFFFFFu) == key;
  return set;
}

// The pixels of region within a width x height area; pixels outside it fail the test.
PixelSet RegionPixels(const QRegion& region, int width, int height) {
  PixelSet set(size_t(width) * height);
  for (const QRect& r : region) {
    EXPECT_TRUE(QRect(0, 0, width, height).contains(r)) << "rectangle outside the skin";
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x) {
        EXPECT_FALSE(set[size_t(y) * width + x]) << "rectangles overlap at " << x << "," << y;
        set[size_t(y) * width + x] = true;
      }
  }
  return set;
}

// The region as the window system's own calls build it: the whole rectangle less one
// 1 x 1 square for every key pixel, column by column.
QRegion SubtractEveryKeyPixel(const QImage& skin) {
  const QImage image = skin.convertToFormat(QImage::Format_RGB32);
  const QRgb key = image.pixel(0, 0) & 0xFFFFFFu;
  QRegion region(0, 0, image.width(), image.height());
  for (int x = 0; x < image.width(); ++x)
    for (int y = 0; y < image.height(); ++y)
      if ((image.pixel(x, y) & 0xFFFFFFu) == key) region -= QRegion(x, y, 1, 1);
  return region;
}

size_t Count(const PixelSet& set) {
  return size_t(std::count(set.begin(), set.end(), true));
}

TEST(SkinRegion, SuppliedSkinsLoseExactlyTheirKeyPixels) {
  struct Case {
    const char* name;
    QImage skin;
    QRgb key;
    size_t keyPixels;  // counted on the committed artwork
  };
  const Case cases[] = {
      {"main", MainSkin(), 0x00FF01, 11283},
      {"dialog", DialogSkin(), 0x00FF18, 1970},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.skin.isNull());
    EXPECT_EQ(c.skin.pixel(0, 0) & 0xFFFFFFu, c.key);
    const PixelSet keys = KeyPixels(c.skin);
    EXPECT_EQ(Count(keys), c.keyPixels);
    const PixelSet inside = RegionPixels(SkinRegion(c.skin), c.skin.width(), c.skin.height());
    ASSERT_EQ(inside.size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i)
      ASSERT_NE(inside[i], keys[i]) << "pixel " << i % c.skin.width() << "," << i / c.skin.width();
  }
}

TEST(SkinRegion, EdgeCases) {
  // One colour everywhere: no window at all.
  QImage plain(40, 30, QImage::Format_RGB32);
  plain.fill(QColor(0x00, 0xFF, 0x01));
  EXPECT_TRUE(SkinRegion(plain).isEmpty());
  EXPECT_TRUE(SkinRegion(QImage()).isEmpty());

  // A pixel one bit away from the key is part of the window; nothing else is.
  QImage nearKey = plain;
  nearKey.setPixel(3, 2, qRgb(0x00, 0xFF, 0x00));
  EXPECT_EQ(SkinRegion(nearKey), QRegion(3, 2, 1, 1));

  // The top-left pixel defines the key, so it is always cut, whatever its colour.
  QImage unique(40, 30, QImage::Format_RGB32);
  unique.fill(QColor(0x20, 0x30, 0x40));
  unique.setPixel(0, 0, qRgb(0x20, 0x30, 0x41));
  EXPECT_TRUE((SkinRegion(unique) ^ (QRegion(0, 0, 40, 30) - QRegion(0, 0, 1, 1))).isEmpty());

  // Alpha plays no part: a translucent key pixel is still the key.
  QImage alpha(8, 8, QImage::Format_ARGB32);
  alpha.fill(qRgba(0x10, 0x10, 0x10, 0xFF));
  alpha.setPixel(0, 0, qRgba(0x00, 0xFF, 0x18, 0xFF));
  alpha.setPixel(5, 5, qRgba(0x00, 0xFF, 0x18, 0x40));
  EXPECT_TRUE(
      (SkinRegion(alpha) ^ (QRegion(0, 0, 8, 8) - QRegion(0, 0, 1, 1) - QRegion(5, 5, 1, 1)))
          .isEmpty());
}

// Runs that repeat from row to row, stop, start again and touch the edges: the
// region must hold the same pixels as one subtraction per key pixel gives.
TEST(SkinRegion, MatchesSubtractingEveryKeyPixel) {
  std::mt19937 dice(17);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    QImage skin(23 + round, 17, QImage::Format_RGB32);
    skin.fill(QColor(0x00, 0xFF, 0x01));
    const int blocks = 1 + round % 6;
    for (int b = 0; b < blocks; ++b) {
      const int x = int(dice() % skin.width()), y = int(dice() % skin.height());
      const int w = 1 + int(dice() % 9), h = 1 + int(dice() % 9);
      for (int yy = y; yy < std::min(y + h, skin.height()); ++yy)
        for (int xx = x; xx < std::min(x + w, skin.width()); ++xx)
          skin.setPixel(xx, yy, qRgb(0x40, int(dice() % 200), 0x20));
    }
    // Scattered single pixels, some of them the key inside the blocks.
    for (int i = 0; i < 15; ++i)
      skin.setPixel(int(dice() % skin.width()), int(dice() % skin.height()),
                    i % 2 ? qRgb(0x00, 0xFF, 0x01) : qRgb(0x00, 0xFF, 0x00));
    skin.setPixel(0, 0, qRgb(0x00, 0xFF, 0x01));
    const QRegion ours = SkinRegion(skin);
    const QRegion theirs = SubtractEveryKeyPixel(skin);
    EXPECT_TRUE((ours ^ theirs).isEmpty());
    EXPECT_EQ(ours, theirs) << "same pixels, but not in the region's banded form";
  }
}

TEST(ShapeWindow, MasksTheWindowAndPaintsTheSkin) {
  QWidget window;
  window.setWindowFlag(Qt::FramelessWindowHint);
  const QImage skin = DialogSkin();
  window.setFixedSize(skin.size());
  ShapeWindow(&window, skin);
  EXPECT_EQ(window.mask(), SkinRegion(skin));

  // The window's own background never shows: every window pixel is the skin's.
  const QImage shown = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(shown.size(), skin.size());
  const QImage expected = skin.convertToFormat(QImage::Format_RGB32);
  int differing = 0;
  for (const QRect& r : window.mask())
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x)
        differing += shown.pixel(x, y) != expected.pixel(x, y);
  EXPECT_EQ(differing, 0);
}

TEST(ShapeWindow, OneColourSkinLeavesNoWindowToSeeOrHit) {
  QImage skin(30, 20, QImage::Format_RGB32);
  skin.fill(QColor(0x00, 0xFF, 0x01));
  QWidget window;
  window.setFixedSize(skin.size());
  ShapeWindow(&window, skin);
  EXPECT_EQ(window.windowOpacity(), 0.0);
  EXPECT_TRUE(window.windowFlags().testFlag(Qt::WindowTransparentForInput));
}

TEST(DragState, MovesByTheDeltaWhileDraggingOnly) {
  QWidget window;
  window.setWindowFlag(Qt::FramelessWindowHint);
  window.resize(100, 80);
  window.move(200, 150);
  DragState drag;
  EXPECT_FALSE(drag.Dragging);

  drag.MouseMove(&window, 60, 60);  // no press yet
  EXPECT_EQ(window.pos(), QPoint(200, 150));

  drag.MouseDown(10, 20);
  EXPECT_TRUE(drag.Dragging);
  EXPECT_EQ(drag.DragStartX, 10);
  EXPECT_EQ(drag.DragStartY, 20);
  drag.MouseMove(&window, 25, 12);
  EXPECT_EQ(window.pos(), QPoint(215, 142));
  // The pressed point stays under the pointer, so the next move counts from there.
  drag.MouseMove(&window, 10, 20);
  EXPECT_EQ(window.pos(), QPoint(215, 142));
  drag.MouseMove(&window, 13, 24);
  EXPECT_EQ(window.pos(), QPoint(218, 146));

  // Off the screen's top-left corner: not corrected.
  drag.MouseMove(&window, 10 - 400, 20 - 300);
  EXPECT_EQ(window.pos(), QPoint(-182, -154));

  drag.MouseUp();
  EXPECT_FALSE(drag.Dragging);
  drag.MouseMove(&window, 90, 90);
  EXPECT_EQ(window.pos(), QPoint(-182, -154));

  // A new press starts from its own point.
  drag.MouseDown(50, 50);
  drag.MouseMove(&window, 40, 45);
  EXPECT_EQ(window.pos(), QPoint(-192, -159));
}

}  // namespace
}  // namespace duskmere
