// DownloadFile: copies the body of one http or https URL into one local file, in
// 1024-byte blocks, with progress after every block. The body goes to a temporary
// file beside the target and replaces it only when the whole body arrived.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace duskmere {

class TransferEngine;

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
};

// Fetches url into path. True when the whole body arrived and now is the file at
// path. False, with the file at path as it was, when the URL cannot be opened, the
// server answers 400 or above, the connection breaks early, fewer bytes arrive than
// announced, or the observer asked to stop. Only URLs that begin with http:// or
// https:// are fetched, and only those schemes are followed on redirects. Raises
// Error when the local file cannot be created or written, and when the server
// passes a bound of options (more than MaxBytes announced or sent, a rate under
// the floor, the deadline): the fetch ends at once, its temporary file removed and
// the file at path as it was; the message says which bound ("Download stopped: ...").
// With an engine the fetch runs on it, over a connection it keeps open (for the
// next fetch of the same run); the engine must run nothing else meanwhile.
// Without one it has a connection of its own.
bool DownloadFile(const std::string& url, const std::string& path, FetchObserver& observer,
                  const DownloadOptions& options, TransferEngine* engine = nullptr);

// The most bytes a record's archive may have: the largest a one-entry ZIP of
// recordSize bytes of content can honestly be, so that an honest archive passes
// whether the size field gives the archive's size (as published) or its
// content's. Content grows by at most 1% and 600 bytes (bzip2's worst case;
// Deflate adds 5 bytes per 64 KiB); the headers, the entry's name and extra
// fields twice and the archive comment add at most kArchiveHeadroom.
inline constexpr std::uint64_t kArchiveHeadroom = 5 * 65536;
std::uint64_t ArchiveByteLimit(std::int64_t recordSize);

// The options of the fetch of a record's archive: base with ArchiveByteLimit and
// a deadline of 5 minutes plus the time the limit takes at the rate floor.
DownloadOptions ArchiveDownload(const DownloadOptions& base, std::int64_t recordSize);

// The URL as sent: bytes that may not stand in a URL (blanks, control and non-ASCII
// bytes, and " < > \ ^ ` { | }) percent-encoded, so a client file whose name holds
// a blank can be fetched; "%" and everything else stay as they are.
std::string RequestUrl(std::string_view url);

// The agent name of an executable started as argv0: its file name without the folder.
std::string AgentName(std::string_view argv0);

}  // namespace duskmere
