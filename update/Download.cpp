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
  Transfer(const std::string& path, FetchObserver& observer) : path_(path), observer_(observer) {
    pending_.reserve(kReadAhead + kCurlPiece);
  }

  ~Transfer() { Discard(); }

  // Bytes from libcurl, kept until a read-ahead's worth has come or the network
  // has nothing more for now (Drain). Returns false when the fetch must end.
  bool Receive(const char* data, std::size_t size) {
    lastByte_ = Clock::now();
    pending_.insert(pending_.end(), data, data + size);
    return pending_.size() < kReadAhead || Drain();
  }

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
    if (int e = file_.TryCreate(path_, platform::Flush::None); e != 0) Fail("Cannot create file", e);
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
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<std::int64_t>(1, options.ConnectTimeout.count())));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  return easy;
}

// Runs the request until it ends, the observer asks to stop or no byte has come
// for the stall timeout. Returns libcurl's result, or CURLE_ABORTED_BY_CALLBACK
// for a stop and CURLE_OPERATION_TIMEDOUT for a stall.
CURLcode Run(CURL* easy, Transfer& transfer, FetchObserver& observer,
             const DownloadOptions& options) {
  std::unique_ptr<CURLM, CurlMultiDeleter> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_OK;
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
  Transfer transfer(path, observer);
  auto easy = MakeRequest(url, transfer, options);
  // A URL without an http or https scheme, or one libcurl refuses to take (a
  // malformed text), cannot be opened, like a host that does not answer.
  const CURLcode result = easy ? Run(easy.get(), transfer, observer, options) : CURLE_URL_MALFORMAT;
  easy.reset();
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
