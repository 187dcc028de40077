#include "ui/Gauge.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace duskmere {
namespace {

TEST(TGauge, FillWidth) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    int width;
    std::int64_t progress, maxValue;
    int fill;
  };
  const Case cases[] = {
      {430, 0, 100, 0},
      {430, 50, 100, 215},
      {430, 100, 100, 430},
      {430, 1, 3, 143},
      {430, 2, 3, 286},
      {430, 99, 100, 425},
      {430, 150, 100, 430},  // beyond the maximum: full
      {430, 5, 0, 0},        // maximum 0: empty
      {430, 5, -10, 0},
      {430, -5, 100, 0},
      {0, 5, 10, 0},
      // Byte counts past 4 GiB, and past what width * progress holds in 64 bits.
      {430, 3'000'000'000LL, 6'000'000'000LL, 215},
      {430, kMax / 2, kMax, 214},
      {430, kMax - 1, kMax, 429},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " " << c.progress << "/" << c.maxValue);
    EXPECT_EQ(TGauge::FillWidth(c.width, c.progress, c.maxValue), c.fill);
  }
}

// Which colour each column of the painted bar shows.
int FilledColumns(TGauge& gauge, const QColor& bar, const QColor& back) {
  const QImage shot = gauge.grab().toImage();
  int filled = 0;
  for (int x = 0; x < shot.width(); ++x)
    for (int y = 0; y < shot.height(); ++y) {
      const QColor c = shot.pixelColor(x, y);
      EXPECT_TRUE(c == bar || c == back) << "no border or text: " << x << "," << y;
      if (y == 0 && c == bar) ++filled;
    }
  return filled;
}

TEST(TGauge, PaintsTheBarFromTheLeft) {
  TGauge gauge;
  gauge.resize(430, 5);
  const QColor bar(0x3E, 0x5B, 0x96);
  gauge.SetBackColor(Qt::black);
  gauge.SetForeColor(bar);
  EXPECT_EQ(gauge.MaxValue(), 100);
  EXPECT_EQ(gauge.Progress(), 0);
  EXPECT_EQ(FilledColumns(gauge, bar, Qt::black), 0);

  gauge.SetMaxValue(8);
  gauge.SetProgress(3);
  EXPECT_EQ(FilledColumns(gauge, bar, Qt::black), 161);
  const QImage shot = gauge.grab().toImage();
  EXPECT_EQ(shot.pixelColor(160, 2), bar);
  EXPECT_EQ(shot.pixelColor(161, 2), QColor(Qt::black));

  gauge.SetProgress(9);
  EXPECT_EQ(FilledColumns(gauge, bar, Qt::black), 430);
  gauge.SetMaxValue(0);
  EXPECT_EQ(FilledColumns(gauge, bar, Qt::black), 0);
}

}  // namespace
}  // namespace duskmere
