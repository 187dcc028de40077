#include "update/Download.h"

#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Error.h"
#include "platform/File.h"
#include "platform/Platform.h"
#include "platform/Text.h"

namespace duskmere {

std::string RequestUrl(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kUnsafe = "\"<>\\^`{|}";
  std::string out;
  out.reserve(url.size());
  for (char ch : url) {
    const auto b = static_cast<unsigned char>(ch);
    if (b > 0x20 && b < 0x7F && kUnsafe.find(ch) == std::string_view::npos) {
      out += ch;
      continue;
    }
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::uint64_t ArchiveByteLimit(std::int64_t recordSize) {
  const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(recordSize, 0));
  constexpr std::uint64_t kMax = UINT64_MAX / 2;
  if (size > kMax / 2) return kMax;
  return size + size / 100 + 600 + kArchiveHeadroom;
}

DownloadOptions ArchiveDownload(const DownloadOptions& base, std::int64_t recordSize) {
  DownloadOptions options = base;
  options.MaxBytes = ArchiveByteLimit(recordSize);
  std::chrono::milliseconds deadline = std::chrono::minutes(5);
  if (options.MinRate > 0) {
    const std::uint64_t atFloorSeconds = options.MaxBytes / options.MinRate;
    // Past a year the deadline stops meaning anything: the rate floor bounds it.
    deadline += std::chrono::seconds(std::min<std::uint64_t>(atFloorSeconds, 365ull * 24 * 3600));
  }
  options.Deadline = deadline;
  return options;
}

std::string AgentName(std::string_view argv0) {
  const std::size_t cut = argv0.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? argv0 : argv0.substr(cut + 1));
}

namespace {

constexpr std::size_t kBlockSize = 1024;
// libcurl's receive buffer. Large reads keep the cost per byte low; the blocks
// and their progress are cut from them below.
constexpr long kReceiveBuffer = 512 * 1024;
// libcurl hands its buffer over in pieces of at most this size.
constexpr std::size_t kCurlPiece = CURL_MAX_WRITE_SIZE;
// Bytes gathered before they are cut into blocks. Each run of blocks is written
// and reported in one burst, so the window is woken once for many reports; the
// run ends early whenever the network has nothing more for the moment.
constexpr std::size_t kReadAhead = 256 * 1024;
// How long the wait for the network may last before a stop request is looked at.
constexpr std::chrono::milliseconds kStopPoll{50};
constexpr long kMaxRedirects = 20;

using Clock = std::chrono::steady_clock;

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlEasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
// One fetch in progress: the temporary file, the bytes read ahead and not yet
// cut into blocks, and the running total. libcurl calls into it; exceptions are
// kept and raised after libcurl has returned, never thrown through it.
class Transfer {
 public:
  Transfer(const std::string& path, FetchObserver& observer, const DownloadOptions& options)
      : path_(path), observer_(observer), maxBytes_(options.MaxBytes), within_(options.Within) {
    pending_.reserve(kReadAhead + kCurlPiece);
  }

  ~Transfer() { Discard(); }

  // Bytes from libcurl, kept until a read-ahead's worth has come or the network
  // has nothing more for now (Drain). Returns false when the fetch must end: a
  // body past its bound ends before a byte of the excess is kept.
  bool Receive(const char* data, std::size_t size) {
    lastByte_ = Clock::now();
    received_ += size;
    if (maxBytes_ != 0 && received_ > maxBytes_) {
      Refuse(TooLargeMessage(maxBytes_));
      return false;
    }
    pending_.insert(pending_.end(), data, data + size);
    return pending_.size() < kReadAhead || Drain();
  }

  // Ends the fetch with an Error carrying message, raised once libcurl has returned.
  void Refuse(const std::string& message) {
    if (!failure_) failure_ = std::make_exception_ptr(Error(message));
  }

  static std::string TooLargeMessage(std::uint64_t maxBytes) {
    return "Download stopped: more than " + std::to_string(maxBytes) + " bytes";
  }

  std::uint64_t Received() const { return received_; }

  // Cuts the bytes read so far into 1024-byte blocks: all whole blocks are
  // written, then reported one by one, with a stop looked at after each. A short
  // block stays for the next bytes. Returns false when the fetch must end.
  bool Drain() {
    if (failure_ || stopped_) return false;
    try {
      const std::size_t blocks = pending_.size() / kBlockSize;
      if (blocks == 0) return true;
      OpenTemp();
      Write(pending_.data(), blocks * kBlockSize);
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(blocks * kBlockSize));
      return Report(blocks);
    } catch (...) {
      failure_ = std::current_exception();
      return false;
    }
  }

  // The whole body arrived: the last short block and the final empty read are
  // reported, and the temporary file replaces the file at path. False when a
  // stop came first.
  bool Finish() {
    if (!Drain()) {
      if (failure_) std::rethrow_exception(failure_);
      return false;  // a stop asked for while the last blocks were reported
    }
    OpenTemp();
    if (!pending_.empty()) {
      Write(pending_.data(), pending_.size());
      total_ += static_cast<std::int64_t>(pending_.size());
      pending_.clear();
      observer_.Progress(total_);
    }
    observer_.Progress(total_);
    // A replaced file keeps its permissions (an executable stays executable).
    if (int e = file_.TryCommit(); e != 0) Fail("Cannot write file", e);
    return true;
  }

  // Removes the temporary file unless it has become the file at path.
  void Discard() { file_.Discard(); }

  bool Stopped() const { return stopped_; }
  std::exception_ptr Failure() const { return failure_; }
  Clock::time_point LastByte() const { return lastByte_; }
  void SawByte() { lastByte_ = Clock::now(); }

 private:
  // What is fetched is verified before anything is made of it (a CRC, a signature),
  // and a fetch runs at the speed of the network: it is not flushed to the disk.
  void OpenTemp() {
    if (file_.IsOpen()) return;
    if (int e = file_.TryCreate(path_, platform::Flush::None, within_); e != 0) {
      Fail("Cannot create file", e);
    }
  }

  void Write(const char* data, std::size_t size) {
    if (int e = file_.TryWrite(data, size); e != 0) Fail("Cannot write file", e);
  }

  // Reports `blocks` more full blocks, asking after each whether to stop.
  bool Report(std::size_t blocks) {
    for (std::size_t i = 0; i < blocks; ++i) {
      total_ += static_cast<std::int64_t>(kBlockSize);
      observer_.Progress(total_);
      if (observer_.StopNow()) {
        stopped_ = true;
        return false;
      }
    }
    return true;
  }

  [[noreturn]] void Fail(const char* what, int error) {
    // The temporary file goes before the error leaves.
    Discard();
    throw Error(std::string(what) + " \"" + platform::NativePath(path_) + "\". " +
                platform::SystemErrorText(error));
  }

  const std::string& path_;
  FetchObserver& observer_;
  const std::uint64_t maxBytes_;
  const std::string& within_;
  std::uint64_t received_ = 0;
  platform::AtomicFile file_;
  bool stopped_ = false;
  std::exception_ptr failure_;
  std::vector<char> pending_;
  std::int64_t total_ = 0;
  Clock::time_point lastByte_ = Clock::now();
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  return t->Receive(data, size * count) ? size * count : 0;
}

std::size_t OnHeader(char*, std::size_t size, std::size_t count, void* user) {
  static_cast<Transfer*>(user)->SawByte();
  return size * count;
}

// True when the URL names its scheme as http:// or https:// (in any letter case).
// libcurl would take a text without one for an http address and look its first
// part up as a host name: an empty UpdatesUrl would send "updates.lst" or
// "system/Engine.dll.zip" to whatever host of that name the network knows.
bool HasHttpScheme(std::string_view url) {
  return platform::StartsWithText(url, "http://") || platform::StartsWithText(url, "https://");
}

// Sets up the request as a browser would make it: redirects followed, the proxy
// from the environment, certificates verified, only http and https, no decoding.
std::unique_ptr<CURL, CurlEasyDeleter> MakeRequest(const std::string& url, Transfer& transfer,
                                                   const DownloadOptions& options) {
  if (!HasHttpScheme(url)) return nullptr;
  std::unique_ptr<CURL, CurlEasyDeleter> easy(curl_easy_init());
  if (!easy) return easy;
  CURL* h = easy.get();
  const std::string requestUrl = RequestUrl(url);
  bool ok = curl_easy_setopt(h, CURLOPT_URL, requestUrl.c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK;
  if (!ok) return nullptr;
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_USERAGENT, options.Agent.c_str());
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  // A body announced longer than the bound is refused before it is read.
  if (options.MaxBytes != 0) {
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(std::min<std::uint64_t>(options.MaxBytes, INT64_MAX)));
  }
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<std::int64_t>(1, options.ConnectTimeout.count())));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  return easy;
}

// A duration as messages give it: whole seconds, or tenths below ten seconds.
std::string SecondsText(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  if (ms % 1000 == 0 || ms >= 10000) return std::to_string((ms + 500) / 1000) + " s";
  return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
}

// The bounds of time and rate over one fetch: its deadline, and the rate floor
// looked at once per window from the fetch's start.
class Pace {
 public:
  explicit Pace(const DownloadOptions& options)
      : options_(options), start_(Clock::now()), windowStart_(start_) {}

  // The message when a bound has been passed by now, else empty.
  std::string Check(std::uint64_t received) {
    const auto now = Clock::now();
    if (options_.Deadline.count() > 0 && now - start_ >= options_.Deadline) {
      return "Download stopped: not complete within " + SecondsText(options_.Deadline);
    }
    if (options_.MinRate == 0 || options_.RateWindow.count() <= 0) return {};
    if (now - windowStart_ < options_.RateWindow) return {};
    const auto windowMs = static_cast<std::uint64_t>(options_.RateWindow.count());
    if ((received - windowBytes_) * 1000 < options_.MinRate * windowMs) {
      return "Download stopped: slower than " + std::to_string(options_.MinRate) +
             " bytes a second for " + SecondsText(options_.RateWindow);
    }
    windowStart_ = now;
    windowBytes_ = received;
    return {};
  }

 private:
  const DownloadOptions& options_;
  const Clock::time_point start_;
  Clock::time_point windowStart_;
  std::uint64_t windowBytes_ = 0;
};

// Runs the request until it ends, the observer asks to stop, no byte has come
// for the stall timeout or a bound of the options is passed. Returns libcurl's
// result, or CURLE_ABORTED_BY_CALLBACK for a stop or a bound (the transfer then
// holds the failure) and CURLE_OPERATION_TIMEDOUT for a stall.
CURLcode Run(CURL* easy, Transfer& transfer, FetchObserver& observer,
             const DownloadOptions& options) {
  std::unique_ptr<CURLM, CurlMultiDeleter> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_OK;
  Pace pace(options);
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    if (running == 0) {
      // Bytes that came before the end are read like any others, also when the
      // end is a failure: the reports do not depend on how the network cut them.
      transfer.Drain();
      int left = 0;
      result = CURLE_RECV_ERROR;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      break;
    }
    // What this round brought is cut into blocks before the wait for more.
    if (!transfer.Drain() || observer.StopNow()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (const std::string passed = pace.Check(transfer.Received()); !passed.empty()) {
      transfer.Refuse(passed);
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    const auto silent = Clock::now() - transfer.LastByte();
    if (silent >= options.StallTimeout) {
      result = CURLE_OPERATION_TIMEDOUT;
      break;
    }
    const auto untilStall =
        std::chrono::duration_cast<std::chrono::milliseconds>(options.StallTimeout - silent);
    const auto wait = std::clamp(untilStall, std::chrono::milliseconds(1), kStopPoll);
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  curl_multi_remove_handle(multi.get(), easy);
  return result;
}

}  // namespace

bool DownloadFile(const std::string& url, const std::string& path, FetchObserver& observer,
                  const DownloadOptions& options) {
  InitCurlOnce();
  Transfer transfer(path, observer, options);
  auto easy = MakeRequest(url, transfer, options);
  // A URL without an http or https scheme, or one libcurl refuses to take (a
  // malformed text), cannot be opened, like a host that does not answer.
  const CURLcode result = easy ? Run(easy.get(), transfer, observer, options) : CURLE_URL_MALFORMAT;
  easy.reset();
  // A length announced past the bound, refused by libcurl before the body.
  if (result == CURLE_FILESIZE_EXCEEDED) transfer.Refuse(Transfer::TooLargeMessage(options.MaxBytes));
  if (std::exception_ptr failure = transfer.Failure()) {
    transfer.Discard();
    std::rethrow_exception(failure);
  }
  if (result != CURLE_OK || transfer.Stopped()) {
    transfer.Discard();
    observer.Progress(0);
    return false;
  }
  const bool complete = transfer.Finish();
  if (!complete) transfer.Discard();
  observer.Progress(0);
  return complete;
}

}  // namespace duskmere
