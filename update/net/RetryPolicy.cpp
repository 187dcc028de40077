/*
 * Decides whether a failed fetch may go out again, and after how long. The engine gives each
 * failed attempt's libcurl code and HTTP status to ClassifyFailure, and a Retry-After header to
 * ParseRetryAfter, which turns seconds or a date into a wait from now. For a transient failure
 * NextDelay adds a random wait to that one, or returns nothing to give up. The policy keeps no
 * count of retries: the caller passes the retry's number and the time left.
 */
#include "update/net/RetryPolicy.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <random>

namespace duskmere {

namespace {

using std::chrono::milliseconds;

// Digits only, at most 18 of them.
std::optional<std::int64_t> Number(std::string_view s) {
  // Eighteen nines still fit in 64 bits, so the sum below cannot overflow.
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last: January and February belong to the
  // year before. For 6 Nov 1994, era is 4, yoe 394, doy 250 and doe 144155, giving day 9075.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// An IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT", as seconds since 1970.
std::optional<std::int64_t> ParseHttpDate(std::string_view v) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The length is tested first, so the fixed positions read after it exist.
  if (v.size() != 29 || v[3] != ',' || v[4] != ' ' || v[7] != ' ' || v[11] != ' ' || v[16] != ' ' ||
      v[19] != ':' || v[22] != ':' || v[25] != ' ' || v.substr(26) != "GMT") {
    return std::nullopt;
  }
  const auto day = Number(v.substr(5, 2));
  const auto year = Number(v.substr(12, 4));
  const auto hour = Number(v.substr(17, 2));
  const auto minute = Number(v.substr(20, 2));
  const auto second = Number(v.substr(23, 2));
  const auto month = std::find(kMonths.begin(), kMonths.end(), v.substr(8, 3));
  if (!day || !year || !hour || !minute || !second || month == kMonths.end() || *day < 1 ||
      *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  const auto m = static_cast<unsigned>(month - kMonths.begin() + 1);
  return DaysFromCivil(*year, m, static_cast<unsigned>(*day)) * 86400 + *hour * 3600 +
         *minute * 60 + *second;
}

}  // namespace

RetryOptions LauncherRetry() {
  RetryOptions options;
  options.MaxRetries = 6;
  options.BaseDelay = std::chrono::seconds(1);
  return options;
}

FailureKind ClassifyFailure(int curlCode, long httpStatus) {
  switch (httpStatus) {
    case 408:
    case 425:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return FailureKind::Transient;
    default:
      break;
  }
  // An error status outranks the curl code: a 404 whose body then timed out stays permanent.
  if (httpStatus >= 400) return FailureKind::Permanent;
  switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_CONNECT_ERROR:
      return FailureKind::Transient;
    default:
      return FailureKind::Permanent;
  }
}

std::optional<milliseconds> ParseRetryAfter(std::string_view value, std::int64_t now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (const auto seconds = Number(value)) return milliseconds(*seconds * 1000);
  if (const auto date = ParseHttpDate(value)) {
    // Clamped so that a past date cannot shorten the random wait NextDelay adds to it.
    return milliseconds(std::max<std::int64_t>(0, *date - now) * 1000);
  }
  return std::nullopt;
}

RetryPolicy::RetryPolicy(RetryOptions options, std::function<double()> random)
    : options_(options), random_(std::move(random)) {}

// The generator sits behind a pointer so the lambda's const call can advance it; copies of a
// policy draw from one sequence.
RetryPolicy::RetryPolicy(RetryOptions options)
    : RetryPolicy(options, [generator = std::make_shared<std::mt19937_64>(std::random_device{}())] {
        return std::uniform_real_distribution<double>(0.0, 1.0)(*generator);
      }) {}

std::optional<milliseconds> RetryPolicy::NextDelay(int retry,
                                                   std::optional<milliseconds> retryAfter,
                                                   milliseconds timeLeft) const {
  if (retry < 1 || retry > options_.MaxRetries) return std::nullopt;
  if (retryAfter && *retryAfter > options_.MaxRetryAfter) return std::nullopt;
  // BaseDelay * 2^(retry-1), without overflow, capped.
  milliseconds cap = options_.BaseDelay;
  // Stops at the first cap to reach MaxDelay: 100 ms under a 1000 ms limit goes 200, 400, 800,
  // 1600, then is cut to 1000, even for retry 60.
  for (int i = 1; i < retry && cap < options_.MaxDelay; ++i) cap *= 2;
  cap = std::min(cap, options_.MaxDelay);
  const double r = std::clamp(random_(), 0.0, 1.0);
  milliseconds wait(static_cast<milliseconds::rep>(r * static_cast<double>(cap.count())));
  // Never before the server's time, and spread after it: clients told the same
  // time do not all come back at once.
  if (retryAfter) wait += *retryAfter;
  // A wait that uses up all the time left is refused too: 200 ms needs at least 201 ms.
  if (wait >= timeLeft) return std::nullopt;
  return wait;
}

}  // namespace duskmere
