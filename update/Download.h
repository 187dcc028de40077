// DownloadFile: copies the body of one http or https URL into one local file, in
// 1024-byte blocks, with progress after every block. The body goes to a temporary
// file beside the target and replaces it only when the whole body arrived.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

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
};

// Fetches url into path. True when the whole body arrived and now is the file at
// path. False, with the file at path as it was, when the URL cannot be opened, the
// server answers 400 or above, the connection breaks early, fewer bytes arrive than
// announced, or the observer asked to stop. Only URLs that begin with http:// or
// https:// are fetched, and only those schemes are followed on redirects. Raises
// Error when the local file cannot be created or written.
bool DownloadFile(const std::string& url, const std::string& path, FetchObserver& observer,
                  const DownloadOptions& options);

// The URL as sent: bytes that may not stand in a URL (blanks, control and non-ASCII
// bytes, and " < > \ ^ ` { | }) percent-encoded, so a client file whose name holds
// a blank can be fetched; "%" and everything else stay as they are.
std::string RequestUrl(std::string_view url);

// The agent name of an executable started as argv0: its file name without the folder.
std::string AgentName(std::string_view argv0);

}  // namespace duskmere
