// The speed of a pass's downloads and the time its file gauge still needs, read
// from the gauge's own reports as the window and the tool apply them, and the
// short texts that show them ("1.2 MB/s", "3.4 MB", "0:12").
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "core/PassReport.h"

namespace duskmere {

class TransferMeter {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes a FileGaugeMax or FileGaugeProgress report applied at now; others are
  // ignored. A progress that rises counts as bytes received; 0 ends a fetch.
  void Apply(const PassReport& report, Clock::time_point now);

  // Bytes a second over the last three seconds; nothing before half a second of
  // downloading has been seen.
  std::optional<double> BytesPerSecond(Clock::time_point now) const;

  // Seconds until the gauge is full at that speed; nothing when the speed is not
  // known or the gauge has no maximum.
  std::optional<double> SecondsLeft(Clock::time_point now) const;

  std::int64_t Progress() const { return progress_; }
  std::int64_t Max() const { return max_; }
  // Forgets everything: a new pass.
  void Reset() { *this = TransferMeter(); }

 private:
  struct Sample {
    Clock::time_point At;
    std::int64_t Received;
  };
  std::int64_t max_ = 0;
  std::int64_t progress_ = 0;
  std::int64_t received_ = 0;
  std::deque<Sample> samples_;
};

// "850 B/s", "12.3 kB/s", "1.2 MB/s" (decimal units, as network speeds are told).
std::string SpeedText(double bytesPerSecond);
// "850 B", "12.3 kB", "1.2 MB", "4.0 GB".
std::string ByteText(std::int64_t bytes);
// "0:07", "12:34", "1:02:03"; whole seconds, rounded up.
std::string DurationText(double seconds);

}  // namespace duskmere
