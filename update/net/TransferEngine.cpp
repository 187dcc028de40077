#include "update/net/TransferEngine.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>

#include "platform/Error.h"
#include "platform/File.h"
#include "platform/Platform.h"
#include "platform/Text.h"
#include "update/net/RetryPolicy.h"

namespace duskmere {

namespace {

constexpr std::size_t kBlockSize = 1024;
// libcurl's receive buffer. Large reads keep the cost per byte low; the blocks
// and their progress are cut from them below.
constexpr long kReceiveBuffer = 512 * 1024;
// The same under a bandwidth cap. A fetch the cap pauses leaves with libcurl what
// it had read for it (about two buffers: the piece refused and the next one);
// when the connection dies that is lost with it, for each of up to
// kStreamsPerConnection paused streams. Small buffers keep that loss well under a
// mebibyte, and the pauses short and the rate even.
constexpr long kCappedReceiveBuffer = 8 * 1024;
// A body of known length shorter than kReceiveBuffer gets a buffer of its length,
// at least this.
constexpr long kMinReceiveBuffer = 16 * 1024;
// A body of at most kShortBody (a chunk object, a part) comes in reads of this size:
// several run at once, one after another, and their buffers add up.
constexpr std::uint64_t kShortBody = 1024 * 1024;
constexpr long kShortBodyBuffer = 64 * 1024;
// libcurl hands its buffer over in pieces of at most this size.
constexpr std::size_t kCurlPiece = CURL_MAX_WRITE_SIZE;
// Bytes gathered before they are cut into blocks. Each run of blocks is written
// and reported in one burst, so the window is woken once for many reports; the
// run ends early whenever the network has nothing more for the moment.
constexpr std::size_t kReadAhead = 256 * 1024;
// How long the wait for the network may last before a stop request is looked at.
constexpr std::chrono::milliseconds kStopPoll{50};
constexpr long kMaxRedirects = 20;
// The most of an error page read before its connection is given up.
constexpr std::size_t kErrorPageBytes = 64 * 1024;
// The longest validator kept beside a part: an entity tag or a date is a short
// header value, and one longer than this was not written by a fetch.
constexpr std::size_t kMaxValidatorBytes = 1024;

using Clock = std::chrono::steady_clock;

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CURLM* Multi(void* m) {
  return static_cast<CURLM*>(m);
}

// True when the URL names its scheme as http:// or https:// (in any letter case).
// libcurl would take a text without one for an http address and look its first
// part up as a host name: an empty UpdatesUrl would send "updates.lst" or
// "system/Engine.dll.zip" to whatever host of that name the network knows.
bool HasHttpScheme(std::string_view url) {
  return platform::StartsWithText(url, "http://") || platform::StartsWithText(url, "https://");
}

// The value of a header line "Name: value\r\n" when its name is name (any case).
std::optional<std::string> HeaderValue(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
  if (!platform::StartsWithText(line, name)) return std::nullopt;
  std::string_view v = line.substr(name.size() + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' '))
    v.remove_suffix(1);
  return std::string(v);
}

// The first offset and the total of "bytes FIRST-LAST/TOTAL"; -1 where missing.
void ParseContentRange(std::string_view v, std::int64_t& first, std::int64_t& total) {
  first = total = -1;
  if (!platform::StartsWithText(v, "bytes ")) return;
  v.remove_prefix(6);
  auto number = [](std::string_view s) -> std::int64_t {
    if (s.empty() || s.size() > 18) return -1;
    std::int64_t n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return -1;
      n = n * 10 + (c - '0');
    }
    return n;
  };
  const std::size_t dash = v.find('-');
  const std::size_t slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return;
  first = number(v.substr(0, dash));
  total = number(v.substr(slash + 1));
}

// A duration as messages give it: whole seconds, or tenths below ten seconds.
std::string SecondsText(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  if (ms % 1000 == 0 || ms >= 10000) return std::to_string((ms + 500) / 1000) + " s";
  return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
}

// The validator kept beside a part: only a small regular file of that very name
// (never where a link leads), one line of visible text; nothing for anything else.
std::optional<std::string> ReadValidator(const std::string& path) {
  const std::optional<platform::FileStatus> own = platform::OwnStatusOf(path);
  if (!own || own->Kind != platform::FileKind::Regular || own->Size > kMaxValidatorBytes) {
    return std::nullopt;
  }
  platform::SequentialFile file;
  if (file.TryOpen(path) != 0 || file.Status().Kind != platform::FileKind::Regular) {
    return std::nullopt;
  }
  // Read to one byte past the bound, whatever the file has become meanwhile.
  std::string text(kMaxValidatorBytes + 1, '\0');
  std::size_t got = 0;
  for (std::size_t n = 1; n > 0 && got < text.size(); got += n) {
    if (file.TryRead(text.data() + got, text.size() - got, n) != 0) return std::nullopt;
  }
  if (got == 0 || got > kMaxValidatorBytes) return std::nullopt;
  text.resize(got);
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return std::nullopt;
  }
  return text;
}

// Writes a small file in place, unflushed: the validator is only a hint, checked
// by the server against its own file, so a lost or torn one costs a restart.
bool WriteSmallFile(const std::string& path, const std::string& text, const std::string& within) {
  platform::WritableFile f;
  if (f.TryCreate(path, platform::CreateMode::Replace, 0666, within) != 0) return false;
  const int e = f.TryWrite(text.data(), text.size());
  return f.TryClose() == 0 && e == 0;
}

}  // namespace

// The bandwidth cap of all fetches together: a bucket of bytes filled at the
// rate, at most a twentieth of a second's worth ahead, shared out fairly. A fetch
// whose allowance is spent claims an equal share of what the bucket holds (one of
// as many as fetches run under the cap); one that finds it empty is paused until
// it fills again, so the cap holds for short fetches as well as long ones. A piece
// larger than the allowance is let through and paid for by that fetch's next
// shares, never by the others': each fetch under way gets bytes every second.
class RatePacer {
 public:
  explicit RatePacer(std::int64_t bytesPerSecond)
      : rate_(static_cast<double>(bytesPerSecond)),
        burst_(std::max(16.0 * 1024, rate_ / 20)),
        tokens_(burst_),
        last_(Clock::now()) {}

  // How many fetches share the cap now (at least one).
  void SetSharers(std::size_t sharers) { sharers_ = std::max<std::size_t>(1, sharers); }

  // Takes bytes for a fetch whose allowance is given: false when it must pause.
  bool Take(double& allowance, std::size_t bytes) {
    if (allowance <= 0) {
      Refill();
      if (tokens_ > 0) {
        const double share = tokens_ / static_cast<double>(sharers_);
        allowance += share;
        tokens_ -= share;
      }
      if (allowance <= 0) return false;
    }
    allowance -= static_cast<double>(bytes);
    return true;
  }

  // How long until the paused fetches may go on: until the bucket holds a
  // kilobyte for each of them (or is full).
  std::chrono::milliseconds Wait() {
    Refill();
    const double enough = std::min(burst_, 1024.0 * static_cast<double>(sharers_));
    if (tokens_ >= enough) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(static_cast<long>((enough - tokens_) / rate_ * 1000) + 1);
  }

 private:
  void Refill() {
    const auto now = Clock::now();
    tokens_ =
        std::min(burst_, tokens_ + std::chrono::duration<double>(now - last_).count() * rate_);
    last_ = now;
  }

  const double rate_;
  const double burst_;
  double tokens_;
  std::size_t sharers_ = 1;
  Clock::time_point last_;
};

std::string CertificateMessage(std::string_view url, std::string_view detail) {
  std::string_view host = url;
  if (const std::size_t scheme = url.find("://"); scheme != std::string_view::npos)
    host = url.substr(scheme + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  return "The certificate of " + std::string(host) + " could not be verified (" +
         std::string(detail) + ")";
}

std::string PartialNameOf(std::string_view path) {
  return std::string(path) + ".part";
}

std::string ValidatorNameOf(std::string_view path) {
  return PartialNameOf(path) + ".validator";
}

// One fetch: its request, the file its body goes to, the bytes read ahead and
// not yet cut into blocks, and the running total. libcurl calls into it;
// exceptions are kept and raised after libcurl has returned, never thrown
// through it.
class TransferEngine::Fetch {
 public:
  Fetch(std::size_t id, TransferRequest request)
      : id_(id),
        request_(std::move(request)),
        observer_(*request_.Observer),
        resume_(request_.Resume) {
    pending_.reserve(std::min<std::uint64_t>(kReadAhead + kCurlPiece, ExpectedBytes()));
  }

  ~Fetch() {
    Detach();
    Discard();
  }

  std::size_t Id() const { return id_; }
  FetchObserver& Observer() { return observer_; }
  CURL* Easy() const { return easy_; }
  Clock::time_point LastByte() const { return lastByte_; }
  bool Stopped() const { return stopped_; }
  std::exception_ptr Failure() const { return failure_; }
  const std::string& Reason() const { return reason_; }
  bool WantsRestart() const { return wantsRestart_ && !restarted_; }

  // Makes the request: the name its body goes to, a Range for the rest of a
  // partial body whose validator was kept, and libcurl's handle. False when the
  // URL cannot be opened (a scheme other than http or https, a malformed text).
  bool Prepare(std::int64_t rateCap) {
    if (!prepared_) {
      prepared_ = true;
      prepareOk_ = MakeRequest(rateCap);
    }
    return prepareOk_;
  }

 private:
  bool MakeRequest(std::int64_t rateCap) {
    const DownloadOptions& options = request_.Options;
    if (!HasHttpScheme(request_.Url)) return false;
    if (resume_) {
      target_ = PartialNameOf(request_.Path);
      ChooseResume();
    }
    easy_ = curl_easy_init();
    if (!easy_) return false;
    CURL* h = easy_;
    requestUrl_ = RequestUrl(request_.Url);
    const bool ok = curl_easy_setopt(h, CURLOPT_URL, requestUrl_.c_str()) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK;
    if (!ok) return false;
    // Sets up the request as a browser would make it: redirects followed, the
    // proxy from the environment, certificates verified, no decoding.
    curl_easy_setopt(h, CURLOPT_PRIVATE, this);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(h, CURLOPT_USERAGENT, options.Agent.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // A body known to be short (a chunk object, a part) needs no more than its size,
    // and comes in reads of kShortBodyBuffer.
    long buffer = kCappedReceiveBuffer;
    if (rateCap <= 0) {
      const std::uint64_t expected = ExpectedBytes();
      buffer = static_cast<long>(std::min<std::uint64_t>(expected, kReceiveBuffer));
      if (expected <= kShortBody) buffer = std::min(buffer, kShortBodyBuffer);
      buffer = std::clamp<long>(buffer, kMinReceiveBuffer, kReceiveBuffer);
    }
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, buffer);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<std::int64_t>(1, options.ConnectTimeout.count())));
    // HTTP/2 where a TLS server offers it; a new fetch waits for a connection
    // that can carry it rather than opening one of its own.
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    if (platform::StartsWithText(request_.Url, "https://"))
      curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
    // A trial's own CA in place of the system's store.
    if (const char* ca = std::getenv(kCaFileVariable); ca && *ca)
      curl_easy_setopt(h, CURLOPT_CAINFO, ca);
    errorText_[0] = '\0';
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText_);
    if (quiet_) curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    // A body announced longer than the bound is refused before it is read.
    if (options.MaxBytes != 0) {
      curl_easy_setopt(
          h, CURLOPT_MAXFILESIZE_LARGE,
          static_cast<curl_off_t>(std::min<std::uint64_t>(options.MaxBytes, INT64_MAX)));
    }
    if (Part()) {
      range_ = std::to_string(request_.PartFirst) + "-" +
               std::to_string(request_.PartFirst + request_.PartLength - 1);
      curl_easy_setopt(h, CURLOPT_RANGE, range_.c_str());
    } else if (offset_ > 0) {
      range_ = std::to_string(offset_) + "-";
      curl_easy_setopt(h, CURLOPT_RANGE, range_.c_str());
      AddHeader("If-Range: " + sentValidator_);
    }
    // Validators are single header lines or nothing: a line break in one would
    // add headers of the sender's choosing.
    auto oneLine = [](const std::string& v) {
      return v.find_first_of("\r\n") == std::string::npos;
    };
    if (!request_.IfNoneMatch.empty() && oneLine(request_.IfNoneMatch)) {
      AddHeader("If-None-Match: " + request_.IfNoneMatch);
      conditional_ = true;
    }
    if (!request_.IfModifiedSince.empty() && oneLine(request_.IfModifiedSince)) {
      AddHeader("If-Modified-Since: " + request_.IfModifiedSince);
      conditional_ = true;
    }
    if (headers_) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_);
    if (request_.AcceptGzip) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    return true;
  }

  void AddHeader(std::string line) {
    headerLines_.push_back(std::move(line));
    headers_ = curl_slist_append(headers_, headerLines_.back().c_str());
  }

 public:
  bool Prepared() const { return prepared_; }
  bool Quiet() const { return quiet_; }

  // The request goes out now: its clocks start. The deadline counts from the
  // first try.
  void Begin() {
    lastByte_ = windowStart_ = Clock::now();
    if (!begun_) started_ = lastByte_;
    begun_ = true;
    windowBytes_ = 0;
  }

  // After a failed try: the time until it may go out again, or nothing when it
  // is not to be tried again (a failure that would recur, retries spent, no time).
  std::optional<std::chrono::milliseconds> RetryDelay() {
    const RetryOptions& retry = request_.Options.Retry;
    if (quiet_ || retry.MaxRetries <= 0 || kind_ != FailureKind::Transient) return std::nullopt;
    if (!policy_) policy_ = std::make_unique<RetryPolicy>(retry);
    const std::chrono::milliseconds deadline = request_.Options.Deadline;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_);
    // Without a deadline the waits alone bound the retries.
    const std::chrono::milliseconds left =
        deadline.count() > 0 ? deadline - elapsed : std::chrono::milliseconds::max();
    return policy_->NextDelay(retries_ + 1, retryAfter_, left);
  }

  // Makes the fetch as new for its next try after wait: a part kept for resuming
  // stays, and is continued then.
  void Rearm(std::chrono::milliseconds wait) {
    Detach();
    ++retries_;
    notBefore_ = Clock::now() + wait;
    failure_ = nullptr;
    reason_.clear();
    opened_ = renamed_ = stopped_ = bodyStarted_ = appendTo_ = false;
    keepPartial_ = wantsRestart_ = wholeBody_ = validatorOnDisk_ = paused_ = false;
    errorStatus_ = 0;
    errorBytes_ = 0;
    offset_ = received_ = total_ = 0;
    sentValidator_.clear();
    newValidator_.clear();
    pending_.clear();
    retryAfter_.reset();
    kind_ = FailureKind::Permanent;
    ResetResponse();
  }

  bool Ready(Clock::time_point now) const { return retries_ == 0 || now >= notBefore_; }

  // The handle goes; the file stays as it is until Finish or Discard.
  void Detach() {
    if (easy_) curl_easy_cleanup(easy_);
    easy_ = nullptr;
    prepared_ = false;
    curl_slist_free_all(headers_);
    headers_ = nullptr;
    headerLines_.clear();
    conditional_ = false;
  }

  // For one more try from byte 0: what was kept goes, the state is as new.
  void Reset() {
    Detach();
    Discard();
    DropPartial();
    restarted_ = true;
    wantsRestart_ = false;
    failure_ = nullptr;
    reason_.clear();
    bodyStarted_ = false;
    offset_ = 0;
    total_ = 0;
    sentValidator_.clear();
    newValidator_.clear();
    wholeBody_ = false;
    pending_.clear();
    ResetResponse();
  }

  // Bytes from libcurl, kept until a read-ahead's worth has come or the network
  // has nothing more for now (Drain). Returns false when the fetch must end.
  bool Receive(const char* data, std::size_t size) {
    lastByte_ = Clock::now();
    if (!bodyStarted_ && !StartBody()) return false;
    if (errorStatus_ != 0) {
      // An error page is read to its end, so the connection can serve the next
      // fetch, but kept nowhere; a long one ends the connection.
      errorBytes_ += size;
      return errorBytes_ <= kErrorPageBytes;
    }
    received_ += static_cast<std::int64_t>(size);
    *engineBytes_ += static_cast<std::int64_t>(size);
    // A body past its bound ends before a byte of the excess is kept.
    const std::uint64_t maxBytes = request_.Options.MaxBytes;
    if (maxBytes != 0 && static_cast<std::uint64_t>(offset_ + received_) > maxBytes) {
      Bound(TooLargeMessage(maxBytes));
      return false;
    }
    pending_.insert(pending_.end(), data, data + size);
    return pending_.size() < kReadAhead || Drain();
  }

  void Header(std::string_view line) {
    lastByte_ = Clock::now();
    // Each response of a redirect chain starts over; the last one counts.
    if (platform::StartsWithText(line, "http/")) ResetResponse();
    if (auto v = HeaderValue(line, "ETag")) etag_ = *v;
    if (auto v = HeaderValue(line, "Last-Modified")) lastModified_ = *v;
    if (auto v = HeaderValue(line, "Content-Range"))
      ParseContentRange(*v, rangeFirst_, rangeTotal_);
    if (auto v = HeaderValue(line, "Retry-After"))
      retryAfter_ = ParseRetryAfter(*v, static_cast<std::int64_t>(std::time(nullptr)));
    if (auto v = HeaderValue(line, "Connection")) closeAnnounced_ = platform::SameText(*v, "close");
  }

  // Cuts the bytes read so far into 1024-byte blocks: all whole blocks are
  // written, then reported one by one, with a stop looked at after each. A short
  // block stays for the next bytes. Returns false when the fetch must end.
  bool Drain() {
    if (failure_ || stopped_ || !reason_.empty()) return false;
    try {
      const std::size_t blocks = pending_.size() / kBlockSize;
      if (blocks == 0) return true;
      OpenTarget();
      Write(pending_.data(), blocks * kBlockSize);
      pending_.erase(pending_.begin(),
                     pending_.begin() + static_cast<std::ptrdiff_t>(blocks * kBlockSize));
      return Report(blocks);
    } catch (...) {
      failure_ = std::current_exception();
      return false;
    }
  }

  // The whole body arrived: the last short block and the final empty read are
  // reported, and the file received replaces the file at Path. False when a stop
  // came first or the body is not whole; raises when the file cannot be written.
  bool Finish() {
    if (quiet_) return true;
    if (!Drain()) {
      if (failure_) std::rethrow_exception(failure_);
      return false;
    }
    if (!bodyStarted_ && !StartBody()) return false;  // an empty body
    OpenTarget();
    if (!pending_.empty()) {
      Write(pending_.data(), pending_.size());
      total_ += static_cast<std::int64_t>(pending_.size());
      pending_.clear();
      observer_.Progress(total_);
    }
    observer_.Progress(total_);
    if (!resume_) {
      // A replaced file keeps its permissions (an executable stays executable).
      if (int e = atomic_.TryCommit(); e != 0) Fail("Cannot write file", e);
      renamed_ = true;
      return true;
    }
    if (int e = partial_.TryClose(); e != 0) Fail("Cannot write file", e);
    // A resumed body is whole only when it ends where the server's file does.
    if (rangeTotal_ >= 0 && total_ != rangeTotal_) {
      reason_ = "The download ended at " + std::to_string(total_) + " of " +
                std::to_string(rangeTotal_) + " bytes";
      DropPartial();
      return false;
    }
    platform::CopyFileMode(request_.Path, target_);
    if (int e = platform::TryMoveFileOver(target_, request_.Path, platform::Flush::None, Within());
        e != 0) {
      Fail("Cannot write file", e);
    }
    renamed_ = true;
    RemoveValidator();
    return true;
  }

  // Closes the file. A partial body that can be continued stays with its
  // validator; anything else received is removed.
  void Discard() {
    if (!resume_) {
      atomic_.Discard();
      return;
    }
    // A part is kept only beside its validator (one that came whole is written
    // without it, and a stop at its very end lets it go).
    if (!validatorOnDisk_) keepPartial_ = false;
    if (partial_.IsOpen() && keepPartial_ && !pending_.empty()) {
      // The short last block belongs to the part too.
      partial_.TryWrite(pending_.data(), pending_.size());
      pending_.clear();
    }
    partial_.TryClose();
    if (renamed_ || !opened_ || keepPartial_) return;
    DropPartial();
    opened_ = false;
  }

  // The server answered an HTTP error: a 416 to a Range means the partial body
  // is of no use, so the fetch starts over once; any other error drops it.
  void HttpError(long code) {
    if (code == 416 && offset_ > 0) wantsRestart_ = true;
    keepPartial_ = false;
  }

  bool Resumed() const { return offset_ > 0; }
  bool Part() const { return request_.PartLength > 0 && !request_.Resume; }
  // The most the body can bring: the part's length, else the bound, else no bound.
  std::uint64_t ExpectedBytes() const {
    std::uint64_t most = request_.Options.MaxBytes != 0 ? request_.Options.MaxBytes
                                                        : std::numeric_limits<std::uint64_t>::max();
    if (Part()) most = std::min<std::uint64_t>(most, request_.PartLength);
    return most;
  }
  std::int64_t ResumedFrom() const { return offset_; }

 private:
  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* f = static_cast<Fetch*>(user);
    if (f->pacer_ && !f->pacer_->Take(f->allowance_, size * count)) {
      // libcurl keeps these bytes and hands them over again once resumed.
      f->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    return f->Receive(data, size * count) ? size * count : 0;
  }

  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<Fetch*>(user)->Header(std::string_view(data, size * count));
    return size * count;
  }

  void ResetResponse() {
    closeAnnounced_ = false;
    etag_.clear();
    lastModified_.clear();
    retryAfter_.reset();
    rangeFirst_ = rangeTotal_ = -1;
  }

  // A partial body is continued only when it is a file of its own, within the
  // fetch's bound, and its validator was kept. Anything else at either name (a
  // link, a folder, a huge or unreadable file) goes, so this fetch starts clean.
  void ChooseResume() {
    const std::optional<platform::FileStatus> part = platform::OwnStatusOf(target_);
    const bool validatorThere = platform::OwnStatusOf(ValidatorNameOf(request_.Path)).has_value();
    if (!part && !validatorThere) return;
    const std::uint64_t maxBytes = request_.Options.MaxBytes;
    const std::optional<std::string> validator =
        validatorThere ? ReadValidator(ValidatorNameOf(request_.Path)) : std::nullopt;
    if (part && part->Kind == platform::FileKind::Regular && part->Size > 0 &&
        (maxBytes == 0 || part->Size <= maxBytes) && validator) {
      offset_ = static_cast<std::int64_t>(part->Size);
      sentValidator_ = *validator;
      validatorOnDisk_ = true;
      opened_ = true;  // the partial file is ours to keep or remove
      keepPartial_ = true;
      return;
    }
    DropPartial();
    // Folders at the two names go when they are empty. A part name that stays
    // taken keeps no part: the body goes straight to its file.
    if (validatorThere) platform::RemoveFileOrEmptyFolder(ValidatorNameOf(request_.Path), Within());
    if (part && part->Kind == platform::FileKind::Folder &&
        !platform::RemoveFileOrEmptyFolder(target_, Within())) {
      resume_ = false;
    }
  }

  void DropPartial() {
    Remove(PartialNameOf(request_.Path));
    Remove(ValidatorNameOf(request_.Path));
    validatorOnDisk_ = false;
  }

  const std::string& Within() const { return request_.Options.Within; }

  // Removes a file of this fetch, inside Within when the options name a folder.
  void Remove(const std::string& path) const {
    if (Within().empty()) {
      platform::RemoveFile(path);
    } else {
      platform::RemoveFileWithin(path, Within());
    }
  }

  // The first body byte of the final response: whether it continues the partial
  // body or starts the file over, and the validator kept for a later resume.
  bool StartBody() {
    bodyStarted_ = true;
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 400) {
      errorStatus_ = code;
      return true;
    }
    if (Part()) {
      // Only the part asked for will do: a whole file or another part is refused.
      if (code != 206 || rangeFirst_ != static_cast<std::int64_t>(request_.PartFirst)) {
        return Refuse("The server sent another part than asked for");
      }
    } else if (code == 206) {
      // The validator sent in If-Range is an entity tag or a date: the server's
      // own of that kind, when it gives one, must be the same.
      const std::string& returned = sentValidator_.front() == '"' ? etag_ : lastModified_;
      const bool continues =
          offset_ > 0 && rangeFirst_ == offset_ && (returned.empty() || returned == sentValidator_);
      if (!continues) {
        // Not the part asked for: nothing of it can be trusted to fit.
        wantsRestart_ = offset_ > 0;
        keepPartial_ = false;
        return Refuse("The server sent another part than asked for");
      }
    } else {
      // The whole file: whatever was kept of another version goes.
      offset_ = 0;
      rangeTotal_ = -1;
      appendTo_ = false;
    }
    if (offset_ > 0) appendTo_ = true;
    total_ = offset_;
    if (resume_) {
      // Only a strong entity tag or a date can be sent back in If-Range.
      newValidator_ = !etag_.empty() && etag_.front() == '"' ? etag_ : lastModified_;
      keepPartial_ = !newValidator_.empty();
      if (newValidator_ == sentValidator_) newValidator_.clear();  // kept already
      if (!keepPartial_) RemoveValidator();
    }
    return true;
  }

  // The validator of this response goes to disk before the first bytes of a part
  // that may be kept: a part never lies there without the validator it needs. A
  // body that came whole before anything was written never needs one, so a
  // small fetch writes nothing but its file.
  void KeepValidator() {
    if (newValidator_.empty() || wholeBody_) return;
    // An old part that a new file replaces goes first: it never lies beside the
    // new file's validator.
    if (!appendTo_ && validatorOnDisk_) Remove(target_);
    keepPartial_ = WriteSmallFile(ValidatorNameOf(request_.Path), newValidator_, Within());
    validatorOnDisk_ = true;
    newValidator_.clear();
    if (!keepPartial_) RemoveValidator();
  }

  // Removes the validator file when this fetch found or wrote one.
  void RemoveValidator() {
    if (!validatorOnDisk_) return;
    Remove(ValidatorNameOf(request_.Path));
    validatorOnDisk_ = false;
  }

  // A bound of the options passed: the fetch ends with Error message. The part
  // received stays for a later resume when keep (a slow or late fetch), not when
  // the server sent more than the bound.
  void Bound(const std::string& message, bool keep = false) {
    if (!failure_) failure_ = std::make_exception_ptr(Error(message));
    if (!keep) keepPartial_ = false;
  }

  static std::string TooLargeMessage(std::uint64_t maxBytes) {
    return "Download stopped: more than " + std::to_string(maxBytes) + " bytes";
  }

  // The message when the deadline or the rate floor has been passed by now, else
  // empty; the floor is looked at once per window from the fetch's start.
  std::string PaceCheck(Clock::time_point now) {
    const DownloadOptions& o = request_.Options;
    if (o.Deadline.count() > 0 && now - started_ >= o.Deadline) {
      return "Download stopped: not complete within " + SecondsText(o.Deadline);
    }
    if (o.MinRate == 0 || o.RateWindow.count() <= 0 || paused_) return {};
    if (now - windowStart_ < o.RateWindow) return {};
    const auto windowMs = static_cast<std::uint64_t>(o.RateWindow.count());
    const auto received = static_cast<std::uint64_t>(received_);
    if ((received - windowBytes_) * 1000 < o.MinRate * windowMs) {
      return "Download stopped: slower than " + std::to_string(o.MinRate) + " bytes a second for " +
             SecondsText(o.RateWindow);
    }
    windowStart_ = now;
    windowBytes_ = received;
    return {};
  }

  bool Refuse(std::string reason) {
    reason_ = std::move(reason);
    keepPartial_ = false;
    return false;
  }

  // What is fetched is verified before anything is made of it (a CRC, a
  // signature), and a fetch runs at the speed of the network: it is not flushed.
  void OpenTarget() {
    if (!resume_) {
      if (atomic_.IsOpen()) return;
      if (int e = atomic_.TryCreate(request_.Path, platform::Flush::None, Within()); e != 0) {
        Fail("Cannot create file", e);
      }
      return;
    }
    if (partial_.IsOpen()) return;
    KeepValidator();
    const auto mode = appendTo_ ? platform::CreateMode::Append : platform::CreateMode::Replace;
    if (int e = partial_.TryCreate(target_, mode, 0666, Within()); e != 0) {
      Fail("Cannot create file", e, target_);
    }
    opened_ = true;
  }

  void Write(const char* data, std::size_t size) {
    const int e = resume_ ? partial_.TryWrite(data, size) : atomic_.TryWrite(data, size);
    if (e != 0) Fail("Cannot write file", e);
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

  // Raises "<what> \"<file>\". <reason>" for the file named (the fetch's own by
  // default, the part where that failed).
  [[noreturn]] void Fail(const char* what, int error, const std::string& file = {}) {
    // What was written goes before the error leaves.
    keepPartial_ = false;
    Discard();
    throw platform::SystemError(what, platform::NativePath(file.empty() ? request_.Path : file),
                                error);
  }

  const std::size_t id_;
  const TransferRequest request_;
  FetchObserver& observer_;
  bool resume_;  // a part is kept and continued (request_.Resume, unless its name is taken)
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::vector<std::string> headerLines_;  // what headers_ points into
  bool conditional_ = false;              // If-None-Match or If-Modified-Since sent
  char errorText_[CURL_ERROR_SIZE] = {};
  std::string requestUrl_, range_, ifRange_;
  std::string target_;           // the partial file of a resumable fetch
  platform::AtomicFile atomic_;  // the body of a fetch that is not resumed
  platform::WritableFile partial_;
  bool quiet_ = false;     // a connection opened ahead: no body, no result
  bool prepared_ = false;  // Prepare has run, with prepareOk_ its answer
  bool prepareOk_ = false;
  bool opened_ = false;
  bool renamed_ = false;
  bool stopped_ = false;
  bool bodyStarted_ = false;
  bool appendTo_ = false;
  bool keepPartial_ = false;
  bool wantsRestart_ = false;
  bool restarted_ = false;
  long errorStatus_ = 0;
  std::size_t errorBytes_ = 0;
  std::exception_ptr failure_;
  std::string reason_;
  std::vector<char> pending_;
  std::int64_t offset_ = 0;    // bytes of the partial body this fetch continues
  std::int64_t received_ = 0;  // body bytes of this response
  std::int64_t total_ = 0;     // bytes of the file written and reported so far
  std::string sentValidator_;
  std::string newValidator_;      // this response's, not yet on disk
  bool validatorOnDisk_ = false;  // the validator file beside the part is there
  bool wholeBody_ = false;        // libcurl has the whole body: no part is kept
  std::string etag_, lastModified_;
  std::int64_t rangeFirst_ = -1, rangeTotal_ = -1;
  Clock::time_point lastByte_ = Clock::now();
  // The engine was at work when this fetch went out: its connections had not
  // stood idle long enough for a server to close them as idle.
  bool startedBusy_ = false;
  // The answer said its connection closes after it ("Connection: close").
  bool closeAnnounced_ = false;
  std::int64_t* engineBytes_ = nullptr;
  Clock::time_point started_ = Clock::now();
  Clock::time_point windowStart_ = started_;
  std::uint64_t windowBytes_ = 0;
  RatePacer* pacer_ = nullptr;
  double allowance_ = 0;  // this fetch's bytes of the cap not yet spent
  bool paused_ = false;
  bool begun_ = false;
  // Retries: how many so far, not before when the next goes out, the server's
  // Retry-After and the kind of the last failure.
  int retries_ = 0;
  Clock::time_point notBefore_{};
  std::optional<std::chrono::milliseconds> retryAfter_;
  FailureKind kind_ = FailureKind::Permanent;
  std::unique_ptr<RetryPolicy> policy_;

  friend class TransferEngine;
};

TransferEngine::TransferEngine(TransferEngineOptions options) {
  InitCurlOnce();
  multi_ = curl_multi_init();
  if (!multi_) throw Error("Cannot start the transfers");
  curl_multi_setopt(Multi(multi_), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(Multi(multi_), CURLMOPT_MAX_CONCURRENT_STREAMS,
                    static_cast<long>(kStreamsPerConnection));
  SetLimits(std::move(options));
}

TransferEngine::~TransferEngine() {
  EndFetches(true);
  curl_multi_cleanup(Multi(multi_));
}

void TransferEngine::SetLimits(TransferEngineOptions options) {
  options_ = std::move(options);
  options_.MaxParallel = std::max(1, options_.MaxParallel);
  busyParallel_ = std::min(options_.MaxParallel, keptCeiling_);
  pacer_.reset();
  if (options_.MaxBytesPerSecond > 0)
    pacer_ = std::make_unique<RatePacer>(options_.MaxBytesPerSecond);
  KeepConnections();
}

void TransferEngine::KeepConnections() {
  // HTTP/1.1 servers get one connection per running fetch, kept for the next;
  // under a ceiling only as many are kept, so the fetches take turns on those
  // few rather than on idle ones the server is closing.
  const int kept = std::min(options_.MaxParallel, keptCeiling_);
  curl_multi_setopt(Multi(multi_), CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(kept));
  curl_multi_setopt(Multi(multi_), CURLMOPT_MAXCONNECTS,
                    static_cast<long>(kept < options_.MaxParallel ? kept : kept + 2));
}

void TransferEngine::EndAll() {
  EndFetches(false);
}

void TransferEngine::EndFetches(bool quietToo) {
  auto ends = [&](const std::unique_ptr<Fetch>& f) { return quietToo || !f->Quiet(); };
  for (auto& f : running_) {
    if (!ends(f)) continue;
    if (f->Easy()) curl_multi_remove_handle(Multi(multi_), f->Easy());
    f->stopped_ = true;
  }
  running_.erase(std::remove_if(running_.begin(), running_.end(), ends), running_.end());
  waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(), ends), waiting_.end());
  quiet_ = running_.size() + waiting_.size();
  finishing_ = 0;
}

void TransferEngine::Preconnect(const std::string& url, int count, const DownloadOptions& options) {
  // Nobody looks at what they bring: they neither stop nor report.
  static class : public FetchObserver {
    void Progress(std::int64_t) override {}
    bool StopNow() override { return false; }
  } nobody;
  for (int i = 0; i < count; ++i) {
    waiting_.push_back(std::make_unique<Fetch>(
        kQuietId, TransferRequest{url, std::string(), false, options, &nobody}));
    waiting_.back()->quiet_ = true;
    waiting_.back()->engineBytes_ = &received_;
    ++quiet_;
  }
}

std::size_t TransferEngine::Add(TransferRequest request) {
  const std::size_t id = nextId_++;
  waiting_.push_back(std::make_unique<Fetch>(id, std::move(request)));
  waiting_.back()->engineBytes_ = &received_;
  waiting_.back()->pacer_ = pacer_.get();
  return id;
}

void TransferEngine::CountSharers() {
  if (!pacer_) return;
  std::size_t sharers = 0;
  for (const auto& f : running_) sharers += f->pacer_ != nullptr && f->Easy() ? 1 : 0;
  pacer_->SetSharers(sharers);
}

std::chrono::milliseconds TransferEngine::Resume() {
  if (!pacer_) return kStopPoll;
  CountSharers();
  const std::chrono::milliseconds wait = pacer_->Wait();
  if (wait.count() > 0) return wait;
  // Each time another fetch goes first.
  const std::size_t n = running_.size();
  for (std::size_t k = 0; k < n; ++k) {
    auto& f = running_[(resumeFrom_ + k) % n];
    if (f->paused_ && f->Easy()) {
      f->paused_ = false;
      f->lastByte_ = Clock::now();
      curl_easy_pause(f->Easy(), CURLPAUSE_CONT);
    }
  }
  resumeFrom_ = n == 0 ? 0 : (resumeFrom_ + 1) % n;
  return kStopPoll;
}

bool TransferEngine::StartWaiting(std::vector<TransferResult>& done) {
  bool started = false;
  const auto now = Clock::now();
  // A fetch waiting to be tried again is ended by a stop during its wait.
  for (std::size_t i = 0; i < waiting_.size();) {
    Fetch& w = *waiting_[i];
    if (w.retries_ > 0 && !w.Ready(now) && w.Observer().StopNow()) {
      w.stopped_ = true;
      done.push_back(End(w, CURLE_ABORTED_BY_CALLBACK));
      waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    ++i;
  }
  // After a connection lost to a busy server, the next ones wait a moment drawn at
  // random: reopened at once, by every client at the same time, they would make
  // the server close more kept ones (a storm of connections).
  const bool held = now < heldUntil_;
  for (std::size_t i = 0;
       !held && i < waiting_.size() && running_.size() - finishing_ < Capacity();) {
    if (!waiting_[i]->Ready(now)) {
      ++i;
      continue;
    }
    std::unique_ptr<Fetch> f = std::move(waiting_[i]);
    waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(i));
    if (f->Observer().StopNow()) {
      // Asked to stop before it began: it is never sent.
      f->stopped_ = true;
      done.push_back(End(*f, CURLE_ABORTED_BY_CALLBACK));
      continue;
    }
    const bool ok = f->Prepare(options_.MaxBytesPerSecond) &&
                    curl_multi_add_handle(Multi(multi_), f->Easy()) == CURLM_OK;
    f->Begin();
    f->startedBusy_ = !running_.empty() || now - lastEnded_ < kBusyGap;
    running_.push_back(std::move(f));
    peakRunning_ = std::max(peakRunning_, running_.size() - finishing_);
    if (!ok) {
      // Cannot be opened: it ends at the next look at the running fetches.
      running_.back()->Detach();
      running_.back()->reason_ = "The URL cannot be opened";
    }
    started = true;
  }
  return started;
}

std::size_t TransferEngine::Capacity() const {
  // busyParallel_ is MaxParallel while the server keeps up, fewer after failures.
  const auto connections = static_cast<std::size_t>(busyParallel_);
  return multiplexed_ ? std::max<std::size_t>(connections, kStreamsPerConnection) : connections;
}

TransferResult TransferEngine::End(Fetch& f, int curlResult) {
  TransferResult r;
  r.Id = f.Id();
  r.ResumedFrom = f.ResumedFrom();
  r.Retries = f.retries_;
  bool notModified = false;
  if (f.Easy()) {
    long code = 0;
    curl_easy_getinfo(f.Easy(), CURLINFO_RESPONSE_CODE, &code);
    r.Status = code;
    r.ETag = f.etag_;
    r.LastModified = f.lastModified_;
    f.kind_ = ClassifyFailure(curlResult, code >= 400 ? code : 0);
    if (code == 304 && curlResult == CURLE_OK) {
      // Only an answer to a question asked: an unasked 304 holds no file.
      if (f.conditional_) {
        notModified = true;
      } else {
        f.reason_ = "The server answered 304";
      }
    }
    // A server that answered over HTTP/2 carries many fetches on a connection;
    // one that answered over HTTP/1 one at a time.
    long version = 0;
    curl_easy_getinfo(f.Easy(), CURLINFO_HTTP_VERSION, &version);
    if (version == CURL_HTTP_VERSION_2_0) multiplexed_ = true;
    if (version == CURL_HTTP_VERSION_1_0 || version == CURL_HTTP_VERSION_1_1) multiplexed_ = false;
    long opened = 0;
    curl_easy_getinfo(f.Easy(), CURLINFO_NUM_CONNECTS, &opened);
    // An HTTP/1.0 answer ends its connection unless it says otherwise.
    CountConnections(opened, f.startedBusy_, f.closeAnnounced_ || version == CURL_HTTP_VERSION_1_0);
    // A length announced past the bound, refused by libcurl before the body.
    if (curlResult == CURLE_FILESIZE_EXCEEDED) {
      f.Bound(Fetch::TooLargeMessage(f.request_.Options.MaxBytes));
    }
    // A server whose certificate does not verify is refused, and says so.
    if (curlResult == CURLE_PEER_FAILED_VERIFICATION || curlResult == CURLE_SSL_CACERT_BADFILE ||
        curlResult == CURLE_SSL_ISSUER_ERROR) {
      f.Bound(CertificateMessage(f.request_.Url,
                                 f.errorText_[0] != '\0'
                                     ? std::string(f.errorText_)
                                     : curl_easy_strerror(static_cast<CURLcode>(curlResult))));
    }
    if (code >= 400 && (curlResult == CURLE_OK || f.errorStatus_ != 0)) {
      f.HttpError(code);
      f.reason_ = "The server answered " + std::to_string(code);
    }
    curl_multi_remove_handle(Multi(multi_), f.Easy());
  }
  // Bytes that came before the end are read like any others, also when the end
  // is a failure: the reports do not depend on how the network cut them.
  if (curlResult == CURLE_OK) f.wholeBody_ = true;
  if (curlResult != CURLE_ABORTED_BY_CALLBACK && !notModified) f.Drain();
  bool complete = false;
  if (notModified && !f.Stopped()) {
    r.NotModified = true;
    complete = true;
  } else if (f.Failure() == nullptr && curlResult == CURLE_OK && !f.Stopped() &&
             f.Reason().empty()) {
    try {
      complete = f.Finish();
    } catch (...) {
      r.Failure = std::current_exception();
    }
  }
  if (!r.Failure) r.Failure = f.Failure();
  f.Detach();
  if (complete) {
    r.Outcome = TransferOutcome::Complete;
  } else {
    r.Outcome = f.Stopped() ? TransferOutcome::Stopped : TransferOutcome::Failed;
    if (r.Outcome == TransferOutcome::Failed) {
      r.Reason = !f.Reason().empty() ? f.Reason()
                 : curlResult != CURLE_OK
                     ? std::string(curl_easy_strerror(static_cast<CURLcode>(curlResult)))
                     : std::string("The download failed");
    }
    if (r.Failure) r.Outcome = TransferOutcome::Failed;
    r.Transient = r.Outcome == TransferOutcome::Failed && f.kind_ == FailureKind::Transient;
    f.Discard();
  }
  if (complete && notModified) f.Discard();
  // The gauge goes back to 0 after every fetch that gives a result.
  if (!r.Failure) f.Observer().Progress(0);
  return r;
}

void TransferEngine::CountConnections(long opened, bool startedBusy, bool closeAnnounced) {
  lastEnded_ = Clock::now();
  // Once as many connections were opened as ever ran at once, and one for each
  // answer that announced the end of its connection, a further one replaces one
  // the server closed unannounced. A server that does so while they are in use,
  // from one fetch to the next, is out of connections: from then on it gets one
  // connection from this engine, and one more again after a run of fetches that
  // needed none. Every connection that a crowd of clients opens there makes it
  // close idle ones of others, so half as many would still feed the storm.
  const bool replaced =
      opened > 0 && opened_ + opened > static_cast<std::int64_t>(peakRunning_) + announcedEnds_;
  opened_ += opened;
  if (closeAnnounced) ++announcedEnds_;
  if (replaced && startedBusy && !multiplexed_) {
    // Every further loss on the one connection left doubles the longest pause.
    lossesAtOne_ = keptCeiling_ == 1 ? lossesAtOne_ + 1 : 0;
    keptCeiling_ = 1;
    busyParallel_ = 1;
    withoutLoss_ = 0;
    const int longest = kLossPauseMs << std::min(lossesAtOne_, kLossPauseDoublings);
    heldUntil_ = lastEnded_ + std::chrono::milliseconds(static_cast<int>(
                                  std::uniform_int_distribution<int>(0, longest)(random_)));
    KeepConnections();
    return;
  }
  if (keptCeiling_ >= options_.MaxParallel) return;
  if (++withoutLoss_ >= kRecoveryFetches * keptCeiling_) {
    ++keptCeiling_;
    withoutLoss_ = 0;
    KeepConnections();
  }
}

TransferResult RunAloneResult(TransferEngine& engine, TransferRequest request) {
  const EndAllOnExit leave(engine);
  engine.Add(std::move(request));
  for (;;) {
    std::vector<TransferResult> done = engine.Run(std::chrono::minutes(1));
    if (done.empty()) continue;
    if (done.front().Failure) std::rethrow_exception(done.front().Failure);
    return std::move(done.front());
  }
}

bool RunAlone(TransferEngine& engine, TransferRequest request, std::string* whyNot) {
  const TransferResult r = RunAloneResult(engine, std::move(request));
  if (whyNot) *whyNot = r.Reason;
  return r.Outcome == TransferOutcome::Complete;
}

void TransferEngine::Wakeup() {
  woken_.store(true);
  curl_multi_wakeup(Multi(multi_));
}

std::vector<TransferResult> TransferEngine::Run(std::chrono::milliseconds wait) {
  std::vector<TransferResult> done;
  const auto deadline = Clock::now() + wait;
  auto finish = [&](std::size_t index, int curlResult) {
    Fetch& f = *running_[index];
    TransferResult r = End(f, curlResult);
    if (r.Outcome == TransferOutcome::Failed && !r.Failure && f.WantsRestart()) {
      // The kept part did not fit the server's file: once more from byte 0.
      f.Reset();
      std::unique_ptr<Fetch> again = std::move(running_[index]);
      running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(index));
      waiting_.push_front(std::move(again));
      return;
    }
    if (r.Outcome == TransferOutcome::Failed && !r.Failure) {
      if (const auto wait = f.RetryDelay()) {
        // Failed on the way: again after a wait, in its place among the waiting,
        // over the connections the engine keeps.
        f.Rearm(*wait);
        f.Observer().Retrying(f.retries_, *wait);
        // A busy server gets fewer requests at once from here on: half as many
        // after each failure, one more after each fetch that completes.
        busyParallel_ = std::max(1, busyParallel_ / 2);
        std::unique_ptr<Fetch> again = std::move(running_[index]);
        running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(index));
        waiting_.push_front(std::move(again));
        return;
      }
    }
    const bool quiet = f.Quiet();
    if (r.Outcome == TransferOutcome::Complete)
      busyParallel_ = std::min({options_.MaxParallel, keptCeiling_, busyParallel_ + 1});
    running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(index));
    if (quiet) {
      --quiet_;
      return;
    }
    done.push_back(std::move(r));
  };
  for (;;) {
    StartWaiting(done);
    CountSharers();
    int active = 0;
    if (curl_multi_perform(Multi(multi_), &active) != CURLM_OK) {
      while (!running_.empty()) finish(running_.size() - 1, CURLE_RECV_ERROR);
    }
    std::vector<std::pair<Fetch*, CURLcode>> ended;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(Multi(multi_), &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      void* priv = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
      ended.emplace_back(static_cast<Fetch*>(priv), msg->data.result);
    }
    if (!ended.empty()) {
      // Their places go to waiting fetches before the ended ones' files are
      // closed and renamed: the next request is on its way meanwhile.
      finishing_ = ended.size();
      if (StartWaiting(done)) curl_multi_perform(Multi(multi_), &active);
      finishing_ = 0;
    }
    for (const auto& [fetch, result] : ended) {
      for (std::size_t i = 0; i < running_.size(); ++i) {
        if (running_[i].get() == fetch) {
          finish(i, result);
          break;
        }
      }
    }
    // What this round brought is cut into blocks before the wait for more; a
    // stop, a stall or a refused body ends its fetch.
    const auto now = Clock::now();
    for (std::size_t i = running_.size(); i-- > 0;) {
      Fetch& f = *running_[i];
      if (!f.Easy()) {
        finish(i, CURLE_URL_MALFORMAT);
      } else if (!f.Drain() || f.Observer().StopNow()) {
        if (!f.Failure() && f.Reason().empty()) f.stopped_ = true;
        finish(i, CURLE_ABORTED_BY_CALLBACK);
      } else if (now - f.LastByte() >= f.request_.Options.StallTimeout) {
        finish(i, CURLE_OPERATION_TIMEDOUT);
      } else if (std::string passed = f.PaceCheck(now); !passed.empty()) {
        f.Bound(passed, true);
        finish(i, CURLE_ABORTED_BY_CALLBACK);
      }
    }
    if (!done.empty()) {
      // The fetches waiting for a place go out now, not at the next call: a
      // connection just freed serves the next request at once.
      int active = 0;
      if (StartWaiting(done)) curl_multi_perform(Multi(multi_), &active);
      return done;
    }
    if (woken_.exchange(false)) return done;
    if (Unfinished() == 0) return done;
    if (Clock::now() >= deadline) return done;
    auto untilDeadline =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto pause = std::clamp(untilDeadline, std::chrono::milliseconds(1), Resume());
    for (auto& f : running_) {
      const auto untilStall = std::chrono::duration_cast<std::chrono::milliseconds>(
          f->request_.Options.StallTimeout - (Clock::now() - f->LastByte()));
      pause = std::clamp(untilStall, std::chrono::milliseconds(1), pause);
    }
    if (!waiting_.empty() && heldUntil_ > Clock::now()) {
      pause = std::clamp(
          std::chrono::duration_cast<std::chrono::milliseconds>(heldUntil_ - Clock::now()),
          std::chrono::milliseconds(1), pause);
    }
    for (auto& f : waiting_) {
      if (f->Ready(Clock::now())) continue;
      const auto untilRetry =
          std::chrono::duration_cast<std::chrono::milliseconds>(f->notBefore_ - Clock::now());
      pause = std::clamp(untilRetry, std::chrono::milliseconds(1), pause);
    }
    PrepareWaiting();
    curl_multi_poll(Multi(multi_), nullptr, 0, static_cast<int>(pause.count()), nullptr);
  }
}

void TransferEngine::PrepareWaiting() {
  // Those that start next, as many as may run at once. A fetch whose file an
  // earlier one still writes waits for it: its resume depends on what that leaves.
  const std::size_t ahead = std::min(waiting_.size(), Capacity());
  for (std::size_t i = 0; i < ahead; ++i) {
    Fetch& f = *waiting_[i];
    if (f.Prepared()) continue;
    auto samePath = [&](const std::unique_ptr<Fetch>& other) {
      return !other->Quiet() && other->request_.Path == f.request_.Path;
    };
    if (std::any_of(running_.begin(), running_.end(), samePath) ||
        std::any_of(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(i),
                    samePath)) {
      continue;
    }
    f.Prepare(options_.MaxBytesPerSecond);
  }
}

}  // namespace duskmere
