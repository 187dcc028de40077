// When a failed fetch is tried again, and how long it waits first: a bounded
// number of retries, each after a wait drawn at random below a cap that doubles
// from one retry to the next (full jitter), never shorter than the server's
// Retry-After, and never past the time the fetch has left.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace duskmere {

struct RetryOptions {
  // Tries after the first; 0 turns retries off.
  int MaxRetries = 0;
  // The cap of the first wait; each further retry doubles it, up to MaxDelay.
  std::chrono::milliseconds BaseDelay{500};
  std::chrono::milliseconds MaxDelay{std::chrono::seconds(30)};
  // A Retry-After longer than this is not waited for: the fetch fails.
  std::chrono::milliseconds MaxRetryAfter{std::chrono::minutes(2)};
};

// The retries of the launcher's own fetches: six, the waits capped at 1, 2, 4, 8,
// 16 and 30 s (about 30 s in all on average, at most 61 s) after what the server
// asks for.
RetryOptions LauncherRetry();

enum class FailureKind {
  Transient,  // may well succeed later: refused, reset, timed out, 408, 429, 5xx
  Permanent,  // the same answer again: 404 and other client errors, bad URLs, bounds
};

// The kind of a failed attempt from libcurl's result code and the HTTP status (0
// when no answer came).
FailureKind ClassifyFailure(int curlCode, long httpStatus);

// A Retry-After value: delay-seconds or an HTTP-date (RFC 9110), the wait it asks
// for from now (seconds since 1970 UTC); a date in the past asks for 0. Nothing
// for a malformed value.
std::optional<std::chrono::milliseconds> ParseRetryAfter(std::string_view value, std::int64_t now);

class RetryPolicy {
 public:
  // random gives a number uniform in [0, 1); tests pass a fixed one.
  RetryPolicy(RetryOptions options, std::function<double()> random);
  // With a random source of its own.
  explicit RetryPolicy(RetryOptions options);

  // The wait before retry number retry (1 for the first): uniform below
  // min(MaxDelay, BaseDelay * 2^(retry-1)), after retryAfter when the server
  // sent one. Nothing when retry is past MaxRetries, retryAfter past
  // MaxRetryAfter, or the wait would not end within timeLeft.
  std::optional<std::chrono::milliseconds> NextDelay(
      int retry, std::optional<std::chrono::milliseconds> retryAfter,
      std::chrono::milliseconds timeLeft) const;

  const RetryOptions& Options() const { return options_; }

 private:
  RetryOptions options_;
  std::function<double()> random_;
};

}  // namespace duskmere
