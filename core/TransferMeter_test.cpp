// Speed and time left from the file gauge's reports, and their texts.
#include "core/TransferMeter.h"

#include <gtest/gtest.h>

namespace duskmere {
namespace {

using namespace std::chrono_literals;
using Clock = TransferMeter::Clock;

PassReport Progress(std::int64_t v) {
  return PassReport::Number(ReportKind::FileGaugeProgress, v);
}
PassReport Max(std::int64_t v) {
  return PassReport::Number(ReportKind::FileGaugeMax, v);
}

TEST(TransferMeterTest, CountsRisingProgressAcrossFetches) {
  TransferMeter m;
  const Clock::time_point t0{};
  m.Apply(Max(10000), t0);
  EXPECT_FALSE(m.BytesPerSecond(t0).has_value());
  // Two fetches of 4000 bytes, one after another, in one second: 8000 B/s.
  m.Apply(Progress(0), t0);
  m.Apply(Progress(2000), t0 + 250ms);
  m.Apply(Progress(4000), t0 + 500ms);
  m.Apply(Progress(0), t0 + 500ms);
  m.Apply(Progress(4000), t0 + 1s);
  ASSERT_TRUE(m.BytesPerSecond(t0 + 1s).has_value());
  EXPECT_DOUBLE_EQ(*m.BytesPerSecond(t0 + 1s), 8000);
  // 6000 of the gauge's 10000 bytes left at 8000 B/s.
  EXPECT_DOUBLE_EQ(*m.SecondsLeft(t0 + 1s), 0.75);
  // Only the last few seconds count: a pause slows it down.
  m.Apply(Progress(5000), t0 + 10s);
  EXPECT_LT(*m.BytesPerSecond(t0 + 10s), 1000);
  m.Reset();
  EXPECT_FALSE(m.BytesPerSecond(t0 + 10s).has_value());
  EXPECT_FALSE(m.SecondsLeft(t0 + 10s).has_value());
}

TEST(TransferMeterTest, Texts) {
  EXPECT_EQ(SpeedText(850), "850 B/s");
  EXPECT_EQ(SpeedText(12345), "12.3 kB/s");
  EXPECT_EQ(SpeedText(1.25e6), "1.2 MB/s");
  EXPECT_EQ(ByteText(4'000'000'000), "4.0 GB");
  EXPECT_EQ(ByteText(0), "0 B");
  EXPECT_EQ(DurationText(6.2), "0:07");
  EXPECT_EQ(DurationText(754), "12:34");
  EXPECT_EQ(DurationText(3723), "1:02:03");
  EXPECT_EQ(DurationText(-1), "0:00");
}

}  // namespace
}  // namespace duskmere
