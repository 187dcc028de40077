// What every fetch is given, whether alone (DownloadFile) or on the transfer
// engine: the observer of its progress, its options and bounds, and the URL as
// it is sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "update/net/RetryPolicy.h"

namespace duskmere {

// How one fetch shows its progress and learns that it must stop.
class FetchObserver {
 public:
  virtual ~FetchObserver() = default;
  // After every block written, and after the last (empty) read: the running total.
  // Once more with 0 when a fetch that gives a result ends.
  virtual void Progress(std::int64_t bytesSoFar) = 0;
  // True when the fetch must end now; asked after every block and while waiting.
  virtual bool StopNow() { return false; }
  // The fetch failed on the way and goes out again after wait (retry 1 first).
  virtual void Retrying(int /*retry*/, std::chrono::milliseconds /*wait*/) {}
};

// A fetch whose progress nobody shows and that nothing asks to stop.
class SilentFetchObserver : public FetchObserver {
 public:
  void Progress(std::int64_t) override {}
};

struct DownloadOptions {
  // Sent as the User-Agent: the launcher's executable file name as it was started.
  std::string Agent;
  // A connection not made within this time fails the fetch.
  std::chrono::milliseconds ConnectTimeout{std::chrono::seconds(30)};
  // No byte for this long fails the fetch.
  std::chrono::milliseconds StallTimeout{std::chrono::seconds(60)};
  // The most bytes the body may have; 0 for no bound. Every fetch of the launcher
  // sets one: nothing a server sends is taken without a limit.
  std::uint64_t MaxBytes = 0;
  // The rate floor: a fetch that receives fewer than MinRate bytes a second over a
  // RateWindow (measured window by window from its start) ends; 0 for no floor.
  std::uint64_t MinRate = 1024;
  std::chrono::milliseconds RateWindow{std::chrono::seconds(60)};
  // A fetch not complete this long after it began ends; 0 for no deadline.
  std::chrono::milliseconds Deadline{0};
  // The folder the local file must lie in, reached through real folders only
  // (platform::AtomicFile's within): BaseDir for every fetch of the launcher.
  // Empty: the path is taken as it is.
  std::string Within{};
  // How a fetch that fails on the way (refused, reset, timed out, 429, 5xx) is
  // tried again, within its Deadline; none by default (LauncherRetry for players).
  RetryOptions Retry{};
};

// The URL as sent: bytes that may not stand in a URL (blanks, control and non-ASCII
// bytes, and " < > \ ^ ` { | }) percent-encoded, so a client file whose name holds
// a blank can be fetched; "%" and everything else stay as they are.
std::string RequestUrl(std::string_view url);

}  // namespace duskmere
