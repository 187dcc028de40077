#include "ui/SkinShape.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace duskmere {
namespace {

constexpr std::uint32_t kKey = 0xFF00FF01u;

struct Image {
  int width;
  int height;
  std::vector<std::uint32_t> pixels;
  std::uint32_t& at(int x, int y) { return pixels[size_t(y) * width + x]; }
  SkinPixels View() const { return {pixels.data(), width, height, width}; }
};

// Blocks of artwork, single pixels of the key inside them and of near-key colours
// around them, an alpha byte that varies: what a skin's outline is made of.
Image RandomSkin(std::mt19937& dice, int width, int height) {
  Image image{width, height, std::vector<std::uint32_t>(size_t(width) * height, kKey)};
  const int blocks = 1 + int(dice() % 6);
  for (int b = 0; b < blocks; ++b) {
    const int x = int(dice() % width), y = int(dice() % height);
    const int w = 1 + int(dice() % 12), h = 1 + int(dice() % 12);
    for (int yy = y; yy < std::min(y + h, height); ++yy)
      for (int xx = x; xx < std::min(x + w, width); ++xx)
        image.at(xx, yy) = 0x40206000u + dice() % 200;
  }
  for (int i = 0; i < 15; ++i) {
    const std::uint32_t alpha = (dice() % 256) << 24;
    image.at(int(dice() % width), int(dice() % height)) =
        alpha | (i % 2 ? kKey & 0xFFFFFFu : 0x00FF00u);  // the key whatever its alpha; one bit off
  }
  image.at(0, 0) = kKey;
  return image;
}

// One flag per pixel of a width x height area, from rects; a rectangle outside the
// area or over another one fails the test.
std::vector<bool> Covered(const std::vector<SkinRect>& rects, int width, int height) {
  std::vector<bool> set(size_t(width) * height);
  for (const SkinRect& r : rects) {
    EXPECT_TRUE(r.Left >= 0 && r.Top >= 0 && r.Right <= width && r.Bottom <= height &&
                r.Left < r.Right && r.Top < r.Bottom)
        << r.Left << "," << r.Top << "," << r.Right << "," << r.Bottom;
    for (int y = std::max(r.Top, 0); y < std::min(r.Bottom, height); ++y)
      for (int x = std::max(r.Left, 0); x < std::min(r.Right, width); ++x) {
        EXPECT_FALSE(set[size_t(y) * width + x]) << "overlap at " << x << "," << y;
        set[size_t(y) * width + x] = true;
      }
  }
  return set;
}

// The banded form: bands one after another, rectangles of a band sharing its top and
// bottom, left to right with a gap between them, no two touching bands alike.
void ExpectBanded(const std::vector<SkinRect>& rects) {
  std::vector<std::vector<SkinRect>> bands;
  for (const SkinRect& r : rects) {
    if (bands.empty() || bands.back().front().Top != r.Top) {
      if (!bands.empty()) {
        ASSERT_GE(r.Top, bands.back().front().Bottom);
      }
      bands.emplace_back();
    } else {
      ASSERT_EQ(r.Bottom, bands.back().front().Bottom);
      ASSERT_GT(r.Left, bands.back().back().Right);
    }
    bands.back().push_back(r);
  }
  for (size_t i = 1; i < bands.size(); ++i) {
    if (bands[i].front().Top != bands[i - 1].front().Bottom) continue;
    bool same = bands[i].size() == bands[i - 1].size();
    for (size_t j = 0; same && j < bands[i].size(); ++j)
      same = bands[i][j].Left == bands[i - 1][j].Left && bands[i][j].Right == bands[i - 1][j].Right;
    EXPECT_FALSE(same) << "bands at " << bands[i - 1].front().Top << " and " << bands[i].front().Top
                       << " should be one";
  }
}

TEST(SkinRects, HoldExactlyThePixelsThatAreNotTheKey) {
  std::mt19937 dice(29);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    Image skin = RandomSkin(dice, 17 + round, 9 + round % 13);
    const std::vector<SkinRect> rects = SkinRects(skin.View());
    ExpectBanded(rects);
    const std::vector<bool> inside = Covered(rects, skin.width, skin.height);
    for (int y = 0; y < skin.height; ++y)
      for (int x = 0; x < skin.width; ++x)
        ASSERT_EQ(inside[size_t(y) * skin.width + x], (skin.at(x, y) & 0xFFFFFFu) != 0x00FF01u)
            << x << "," << y;
  }
}

TEST(SkinRects, StrideEmptyAndOneColourSkins) {
  // Rows further apart than their width: the padding is never read as pixels.
  std::vector<std::uint32_t> padded = {kKey,     0x101010, 0x99999999u,  // row 0 + padding
                                       0x202020, kKey,     0x99999999u};
  const std::vector<SkinRect> rects = SkinRects({padded.data(), 2, 2, 3});
  EXPECT_EQ(rects, (std::vector<SkinRect>{{1, 0, 2, 1}, {0, 1, 1, 2}}));

  std::vector<std::uint32_t> plain(12, 0x00123456u);
  EXPECT_TRUE(SkinRects({plain.data(), 4, 3, 4}).empty());
  EXPECT_TRUE(SkinRects({}).empty());
  EXPECT_TRUE(SkinRects({plain.data(), 0, 3, 4}).empty());
}

TEST(ScaleSkin, EdgesAndSourcePixelsAgreeAtEveryResolution) {
  const int dpis[] = {96, 108, 120, 144, 168, 192, 240, 288};
  for (const int dpi : dpis) {
    SCOPED_TRACE(dpi);
    EXPECT_EQ(ScaleSkin(0, dpi), 0);
    EXPECT_EQ(ScaleSkin(800, dpi), (800 * dpi + 95) / 96);
    for (int dest = 0; dest < 1300; ++dest) {
      const int source = SkinSourcePixel(dest, dpi);
      // Each pixel of the scaled skin lies within its source pixel's scaled edges.
      ASSERT_LE(ScaleSkin(source, dpi), dest);
      ASSERT_LT(dest, ScaleSkin(source + 1, dpi));
    }
    EXPECT_EQ(SkinSourcePixel(-1, dpi), -1);  // left of the skin stays left of it
  }
  // Fewer dots than the skin's own: shown as drawn.
  EXPECT_EQ(SkinDpiFor(72), kSkinDpi);
  EXPECT_EQ(ScaleSkin(599, 72), 599);
  EXPECT_EQ(ScaleSkin(599, 144), 899);
  EXPECT_EQ(ScaleSkin(-2, 144), -3);
  EXPECT_EQ(SkinSourcePixel(898, 144), 598);
}

TEST(SkinDpiFitting, LowersTheResolutionUntilTheWholeSkinFits) {
  struct Case {
    int dpi, areaWidth, areaHeight, fitting;
  };
  const Case cases[] = {
      {144, 1920, 1040, 144},  // 1200 x 899 fits
      {144, 1366, 728, 116},   // ScaleSkin(599, 116) = 724, 117 would give 731
      {192, 1200, 2000, 144},  // as wide as the area at 144
      {144, 640, 480, 96},     // too small for the skin at all: shown as drawn
      {72, 1920, 1080, 96},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dpi << " dpi in " << c.areaWidth << "x" << c.areaHeight);
    const int fitting = SkinDpiFitting(c.dpi, 800, 599, c.areaWidth, c.areaHeight);
    EXPECT_EQ(fitting, c.fitting);
    if (fitting > kSkinDpi) {
      EXPECT_LE(ScaleSkin(800, fitting), c.areaWidth);
      EXPECT_LE(ScaleSkin(599, fitting), c.areaHeight);
    }
  }
}

// The outline of a skin scaled pixel by pixel is its rectangles scaled edge by edge,
// still in the banded form.
TEST(ScaleSkinRects, AreTheRectanglesOfTheScaledSkin) {
  std::mt19937 dice(5);
  for (const int dpi : {120, 144, 192}) {
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE(testing::Message() << dpi << " dpi, round " << round);
      Image skin = RandomSkin(dice, 21 + round, 15);
      const int w = ScaleSkin(skin.width, dpi), h = ScaleSkin(skin.height, dpi);
      Image scaled{w, h, std::vector<std::uint32_t>(size_t(w) * h)};
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          scaled.at(x, y) = skin.at(SkinSourcePixel(x, dpi), SkinSourcePixel(y, dpi));
      const std::vector<SkinRect> byEdges = ScaleSkinRects(SkinRects(skin.View()), dpi);
      EXPECT_EQ(byEdges, SkinRects(scaled.View()));
      ExpectBanded(byEdges);
    }
  }
}

TEST(DragMotion, MovesByThePointersOffsetWhileDraggingOnly) {
  DragMotion drag;
  EXPECT_FALSE(drag.MoveBy(5, 5).has_value());
  drag.MouseDown(10, 20);
  EXPECT_EQ(drag.MoveBy(25, 12), (std::pair{15, -8}));
  EXPECT_EQ(drag.MoveBy(-390, -280), (std::pair{-400, -300}));  // no limit
  drag.MouseUp();
  EXPECT_FALSE(drag.MoveBy(25, 12).has_value());
}

}  // namespace
}  // namespace duskmere
