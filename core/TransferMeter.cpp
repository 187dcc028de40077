/*
 * Turns gauge reports into a growing count of received bytes, and derives speed and time left from
 * timed samples of that count. Apply feeds the samples; BytesPerSecond measures from the oldest
 * one kept, and SecondsLeft builds on that speed. The text functions below share no state with the
 * meter.
 */
#include "core/TransferMeter.h"

#include <cmath>
#include <cstdio>

namespace duskmere {

namespace {
constexpr std::chrono::seconds kWindow{3};
constexpr std::chrono::milliseconds kShortest{500};

std::string Scaled(double value, const char* unit) {
  static const char* const kPrefixes[] = {"", "k", "M", "G", "T"};
  int prefix = 0;
  // 12345 is divided once and gives "12.3 k"; the index stops at 4, the last prefix.
  while (value >= 1000 && prefix < 4) {
    value /= 1000;
    ++prefix;
  }
  char text[32];
  if (prefix == 0) {
    std::snprintf(text, sizeof text, "%.0f %s", value, unit);
  } else {
    std::snprintf(text, sizeof text, "%.1f %s%s", value, kPrefixes[prefix], unit);
  }
  return text;
}
}  // namespace

void TransferMeter::Apply(const PassReport& report, Clock::time_point now) {
  if (report.Kind == ReportKind::FileGaugeMax) {
    max_ = report.Value;
    return;
  }
  if (report.Kind != ReportKind::FileGaugeProgress) return;
  // A fall starts a new fetch and subtracts nothing: 4000, 0, 4000 adds 8000.
  if (report.Value > progress_) received_ += report.Value - progress_;
  progress_ = report.Value;
  samples_.push_back({now, received_});
  while (samples_.size() > 2 && now - samples_[1].At >= kWindow) samples_.pop_front();
}

std::optional<double> TransferMeter::BytesPerSecond(Clock::time_point now) const {
  if (samples_.empty()) return std::nullopt;
  const Sample& first = samples_.front();
  const auto span = now - first.At;
  // Also keeps the division below away from a zero span.
  if (span < kShortest) return std::nullopt;
  // With no new reports the speed sinks as now advances.
  return static_cast<double>(received_ - first.Received) /
         std::chrono::duration<double>(span).count();
}

std::optional<double> TransferMeter::SecondsLeft(Clock::time_point now) const {
  const std::optional<double> speed = BytesPerSecond(now);
  if (!speed || *speed <= 0 || max_ <= 0) return std::nullopt;
  // Progress beyond the maximum leaves zero, not a negative time.
  const std::int64_t left = max_ > progress_ ? max_ - progress_ : 0;
  return static_cast<double>(left) / *speed;
}

std::string SpeedText(double bytesPerSecond) {
  return Scaled(bytesPerSecond, "B/s");
}

std::string ByteText(std::int64_t bytes) {
  return Scaled(static_cast<double>(bytes), "B");
}

std::string DurationText(double seconds) {
  // Negative input becomes 0 before rounding up.
  const long long total = static_cast<long long>(std::ceil(std::max(0.0, seconds)));
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60,
                  total % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
  }
  return text;
}

}  // namespace duskmere
