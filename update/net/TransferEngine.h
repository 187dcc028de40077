// TransferEngine: many fetches over libcurl's multi interface, driven from one
// thread at a time. Connections stay open and are reused from one fetch to the
// next (one connection cache for the engine's life, so an engine kept from one
// job to the next, such as the list fetch and the pass, keeps its connection), HTTP/2 is used when
// an https server offers it, at most MaxParallel fetches run at once and together they keep to a
// bandwidth cap. A fetch that may be resumed keeps its partial body under a name
// a later engine recognises and asks only for the rest, guarded by the validator
// the server gave. Bodies stream to disk; progress and stops go through each
// fetch's FetchObserver, in 1024-byte blocks as DownloadFile reports them. Every
// fetch keeps to the bounds of its options. A server that fails fetches, or that
// closes kept connections unannounced while they are in use (one out of
// connections), gets fewer fetches at once, and no storm of new connections.
#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "update/net/FetchOptions.h"

namespace duskmere {

struct TransferRequest {
  std::string Url;
  // The file that holds the whole body once the fetch is complete.
  std::string Path;
  // Keep a broken-off body in PartialNameOf(Path), its validator beside it, and
  // continue it on the next fetch of Path; else it is removed.
  bool Resume = false;
  // The fetch's own options: agent, timeouts, its bounds (MaxBytes, the rate
  // floor, the deadline) and the folder its files must lie in (Within). A fetch
  // past a bound ends with Failure holding Error "Download stopped: ...".
  DownloadOptions Options;
  // Gets the progress of this fetch and is asked whether to stop; must outlive it.
  FetchObserver* Observer = nullptr;
  // A conditional request when either is set (If-None-Match, If-Modified-Since):
  // a 304 then leaves Path as it was and the fetch ends Complete with NotModified.
  // A 304 to a request that was not conditional is a failure.
  std::string IfNoneMatch{};
  std::string IfModifiedSince{};
  // Asks for a gzip-encoded body, decoded on the way: MaxBytes bounds the bytes
  // as decoded, so a small answer cannot inflate past it.
  bool AcceptGzip = false;
  // With PartLength > 0 (and no Resume): only bytes [PartFirst, PartFirst +
  // PartLength) of the server's file are asked for, and a response that is not
  // that very part fails the fetch.
  std::uint64_t PartFirst = 0;
  std::uint64_t PartLength = 0;
};

enum class TransferOutcome { Complete, Failed, Stopped };

struct TransferResult {
  std::size_t Id = 0;
  TransferOutcome Outcome = TransferOutcome::Failed;
  // Why it failed, as libcurl or the engine puts it; empty when complete.
  std::string Reason;
  // A local file that could not be created or written: the Error to raise.
  std::exception_ptr Failure;
  // The bytes of a part kept by an earlier fetch that this one went on from; 0
  // when the body came whole.
  std::int64_t ResumedFrom = 0;
  // The last answer's HTTP status (0 when none came) and validators.
  long Status = 0;
  std::string ETag;
  std::string LastModified;
  // A conditional request was answered 304: Path was left as it was.
  bool NotModified = false;
  // How often the fetch was tried again (DownloadOptions::Retry).
  int Retries = 0;
  // A failure that a later try may not meet (ClassifyFailure: refused, reset,
  // timed out, 429, 5xx).
  bool Transient = false;
};

struct TransferEngineOptions {
  // Fetches running at once; the rest wait in the order added. At least 1. They
  // are the connections to a server; once the server has shown that it carries
  // many fetches on one (HTTP/2), one of them carries up to kStreamsPerConnection.
  int MaxParallel = 4;
  // Body bytes a second over all running fetches together; 0: no cap.
  std::int64_t MaxBytesPerSecond = 0;
};

// Fetches that run at once on a connection of a server that multiplexes: the
// streams nginx allows on one by default, so that a pass of many small files
// keeps that many requests under way across the round trip on the connection its
// list came on (a fetch costs a round trip, the requests under way set the pace).
// A server that allows fewer gets the rest on further connections, up to
// MaxParallel.
inline constexpr int kStreamsPerConnection = 128;

class RatePacer;

class TransferEngine {
 public:
  explicit TransferEngine(TransferEngineOptions options);
  // Ends every fetch still running, as a stop would.
  ~TransferEngine();
  TransferEngine(const TransferEngine&) = delete;
  TransferEngine& operator=(const TransferEngine&) = delete;

  // Takes new limits for the fetches from now on; the open connections stay.
  // Precondition: no fetch is unfinished.
  void SetLimits(TransferEngineOptions options);

  // Ends every unfinished fetch as a stop would (its observer is not called
  // again), so the engine can serve another job; idle connections stay open.
  void EndAll();

  // Queues a fetch; it starts once fewer than MaxParallel run. Returns its id,
  // counted from 0 in the order added over the engine's life.
  std::size_t Add(TransferRequest request);

  // Opens up to count further connections to url's server while the fetches
  // added around it run, so a job that follows with many fetches at once finds
  // them open: HEAD requests of url that end by themselves within the options'
  // bounds and that Run never returns. They outlive EndAll; what they hold
  // counts into MaxParallel while they run.
  void Preconnect(const std::string& url, int count, const DownloadOptions& options);

  // Fetches that may run at once now: MaxParallel, or kStreamsPerConnection (when
  // more) while the last fetch that ended came over HTTP/2.
  std::size_t Capacity() const;

  // Fetches added and not yet returned by Run.
  std::size_t Unfinished() const { return waiting_.size() + running_.size() - quiet_; }

  // Drives the fetches until at least one has ended or wait has passed, and
  // returns those that ended. A stop asked for by an observer is seen within 50 ms.
  std::vector<TransferResult> Run(std::chrono::milliseconds wait);

  // Makes a Run under way return at once, from any thread (the one call that
  // may come from another thread).
  void Wakeup();

  // Body bytes received by all fetches so far (a resumed part not counted).
  std::int64_t BytesReceived() const { return received_; }

 private:
  class Fetch;

  // Starts waiting fetches while places are free; those asked to stop end in
  // done. True when one was started.
  bool StartWaiting(std::vector<TransferResult>& done);
  // Makes the requests of the next waiting fetches while the network is awaited,
  // so a place freed is taken by a request ready to go.
  void PrepareWaiting();
  // Tells the cap how many running fetches share it.
  void CountSharers();
  // Lets paused fetches go on when the cap allows; how long to wait at most.
  std::chrono::milliseconds Resume();
  TransferResult End(Fetch& fetch, int curlResult);
  // Ends the unfinished fetches, those of Preconnect too when quietToo.
  void EndFetches(bool quietToo);
  // Takes note of the connections an ended fetch opened (libcurl's count) and
  // lowers keptCeiling_ when they replace kept ones a busy server closed.
  void CountConnections(long opened, bool startedBusy, bool closeAnnounced);
  // Tells libcurl how many connections to a server to hold: MaxParallel, or the
  // ceiling below it.
  void KeepConnections();

  static constexpr std::size_t kQuietId = static_cast<std::size_t>(-1);

  TransferEngineOptions options_;
  // Fetches that may run at once now: MaxParallel, halved by each retry after a
  // failure, one more after each fetch that completes, never above keptCeiling_.
  int busyParallel_ = 1;
  // The connections a server that closes kept ones under load gets at once:
  // one after a loss, one more after kRecoveryFetches fetches a connection
  // without one; kept for the engine's life.
  int keptCeiling_ = INT_MAX;
  int withoutLoss_ = 0;
  // Losses in a row while the ceiling was one connection.
  int lossesAtOne_ = 0;
  static constexpr int kRecoveryFetches = 32;
  // A fetch that goes out within this time of the last one's end finds its
  // connection as a busy server left it, not closed for standing idle.
  static constexpr std::chrono::seconds kBusyGap{1};
  std::int64_t opened_ = 0;         // connections opened over the engine's life
  std::int64_t announcedEnds_ = 0;  // answers that said their connection closes
  std::size_t peakRunning_ = 0;     // the most fetches that ran at once
  std::chrono::steady_clock::time_point lastEnded_{};
  // No fetch starts before this, after a connection was lost: a moment drawn
  // below kLossPauseMs after the loss, the bound doubled for each further loss in
  // a row on one connection, at most kLossPauseDoublings times (1.6 s), so the
  // clients of a server that stays full come back ever more spread out.
  std::chrono::steady_clock::time_point heldUntil_{};
  static constexpr int kLossPauseMs = 200;
  static constexpr int kLossPauseDoublings = 3;
  std::minstd_rand random_{std::random_device{}()};
  std::unique_ptr<RatePacer> pacer_;
  void* multi_ = nullptr;
  std::size_t nextId_ = 0;
  std::int64_t received_ = 0;
  std::atomic<bool> woken_{false};
  std::size_t finishing_ = 0;   // ended fetches whose places are free already
  std::size_t quiet_ = 0;       // fetches of Preconnect, waiting or running
  std::size_t resumeFrom_ = 0;  // the running fetch that Resume lets go on first
  bool multiplexed_ = false;    // the last fetch that ended came over HTTP/2
  std::deque<std::unique_ptr<Fetch>> waiting_;
  std::vector<std::unique_ptr<Fetch>> running_;
};

// A job on an engine that outlives it (a fetch, a pass) leaves nothing behind,
// however it ends: the engine's unfinished fetches end (EndAll) with this object.
class EndAllOnExit {
 public:
  explicit EndAllOnExit(TransferEngine& engine) : engine_(engine) {}
  ~EndAllOnExit() { engine_.EndAll(); }
  EndAllOnExit(const EndAllOnExit&) = delete;
  EndAllOnExit& operator=(const EndAllOnExit&) = delete;

 private:
  TransferEngine& engine_;
};

// Adds request to an engine that runs nothing else and runs it to its end; the
// engine's connections stay open for its next fetch. True when it is complete; raises the Error of
// a local file that could not be created or written. A failure's Reason goes to
// whyNot when given (empty for a stop).
bool RunAlone(TransferEngine& engine, TransferRequest request, std::string* whyNot = nullptr);
// The same, with the whole result.
TransferResult RunAloneResult(TransferEngine& engine, TransferRequest request);

// The environment variable that names a file of CA certificates, for trials
// against a server of a throwaway CA; the system's store when it is not set.
inline constexpr const char* kCaFileVariable = "DM_CA_FILE";

// What a fetch from url raises when the server's certificate fails verification.
std::string CertificateMessage(std::string_view url, std::string_view detail);

// The name under which a resumable fetch keeps the part of Path received so far.
std::string PartialNameOf(std::string_view path);

// The file beside the partial one that holds the server's validator of it
// (an ETag or a Last-Modified date), as sent back in If-Range.
std::string ValidatorNameOf(std::string_view path);

}  // namespace duskmere
