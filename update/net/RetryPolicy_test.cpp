// RetryPolicy's waits and the engine's retries against the test server on
// 127.0.0.1: busy answers, resets and refusals are tried again over the kept
// connection, what would fail again is not, and a stop ends a wait.
#include "update/net/RetryPolicy.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "testing/HttpServer.h"
#include "testing/TempDir.h"
#include "update/net/TransferEngine.h"

namespace duskmere {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testing::HttpServer;
using testing::PatternBytes;
using testing::TempDir;

RetryOptions Options(int retries, milliseconds base = 100ms, milliseconds max = 1000ms) {
  RetryOptions o;
  o.MaxRetries = retries;
  o.BaseDelay = base;
  o.MaxDelay = max;
  o.MaxRetryAfter = 5s;
  return o;
}

TEST(RetryPolicyTest, WaitsAreFullJitterBelowADoublingCap) {
  struct Case {
    int Retry;
    double Random;
    std::optional<milliseconds> RetryAfter;
    milliseconds TimeLeft;
    std::optional<milliseconds> Wait;
  };
  const std::vector<Case> cases = {
      {1, 0.0, {}, 1h, 0ms},           // the lowest draw: at once
      {1, 0.999, {}, 1h, 99ms},        // below the first cap of 100 ms
      {2, 0.5, {}, 1h, 100ms},         // cap 200 ms
      {3, 0.5, {}, 1h, 200ms},         // cap 400 ms
      {4, 0.5, {}, 1h, 400ms},         // cap 800 ms
      {5, 0.5, {}, 1h, std::nullopt},  // past MaxRetries
      {0, 0.5, {}, 1h, std::nullopt},  // no such retry
      {4, 0.99, {}, 1h, 792ms},
      {2, 0.1, 3s, 1h, 3020ms},           // after the server's time, spread
      {2, 0.0, 3s, 1h, 3s},               // never before it
      {2, 0.1, 6s, 1h, std::nullopt},     // past MaxRetryAfter: given up
      {3, 0.5, {}, 200ms, std::nullopt},  // would end after the deadline
      {3, 0.5, {}, 201ms, 200ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Retry);
    const RetryPolicy policy(Options(4), [&] { return c.Random; });
    EXPECT_EQ(policy.NextDelay(c.Retry, c.RetryAfter, c.TimeLeft), c.Wait);
  }
  // The cap stops doubling at MaxDelay, even after many retries.
  const RetryPolicy many(Options(100, 100ms, 1000ms), [] { return 0.999; });
  EXPECT_EQ(many.NextDelay(60, std::nullopt, 1h), 999ms);
  // Its own random source stays below the cap and is not constant.
  const RetryPolicy own(Options(1, 10000ms, 10000ms));
  std::set<milliseconds::rep> seen;
  for (int i = 0; i < 50; ++i) {
    const auto wait = own.NextDelay(1, std::nullopt, 1h);
    ASSERT_TRUE(wait);
    EXPECT_LT(*wait, 10000ms);
    seen.insert(wait->count());
  }
  EXPECT_GT(seen.size(), 10u);
}

TEST(RetryPolicyTest, RetryAfterIsSecondsOrAnHttpDate) {
  const std::int64_t now = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    const char* Value;
    std::optional<milliseconds> Wait;
  };
  const std::vector<Case> cases = {
      {"120", 120s},
      {" 0 ", 0s},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 0s},
      {"Sun, 06 Nov 1994 08:50:07 GMT", 30s},
      {"Sun, 06 Nov 1994 08:00:00 GMT", 0s},  // past: at once
      {"Tue, 01 Mar 2000 00:00:00 GMT", milliseconds((951868800LL - now) * 1000)},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"9999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Value);
    EXPECT_EQ(ParseRetryAfter(c.Value, now), c.Wait);
  }
}

TEST(RetryPolicyTest, OnlyFailuresThatMayPassAreTransient) {
  for (long status : {408L, 425L, 429L, 500L, 502L, 503L, 504L})
    EXPECT_EQ(ClassifyFailure(CURLE_OK, status), FailureKind::Transient) << status;
  for (long status : {400L, 401L, 403L, 404L, 410L, 416L, 501L, 505L})
    EXPECT_EQ(ClassifyFailure(CURLE_OK, status), FailureKind::Permanent) << status;
  for (int code : {CURLE_COULDNT_CONNECT, CURLE_RECV_ERROR, CURLE_SEND_ERROR,
                   CURLE_OPERATION_TIMEDOUT, CURLE_GOT_NOTHING, CURLE_PARTIAL_FILE})
    EXPECT_EQ(ClassifyFailure(code, 0), FailureKind::Transient) << code;
  for (int code : {CURLE_URL_MALFORMAT, CURLE_COULDNT_RESOLVE_HOST, CURLE_UNSUPPORTED_PROTOCOL,
                   CURLE_FILESIZE_EXCEEDED, CURLE_ABORTED_BY_CALLBACK, CURLE_WRITE_ERROR})
    EXPECT_EQ(ClassifyFailure(code, 0), FailureKind::Permanent) << code;
}

// Records the retries announced.
class RetryObserver : public FetchObserver {
 public:
  void Progress(std::int64_t) override {}
  bool StopNow() override { return stop.load(); }
  void Retrying(int retry, milliseconds wait) override { retries.emplace_back(retry, wait); }
  std::vector<std::pair<int, milliseconds>> retries;
  std::atomic<bool> stop{false};
};

class EngineRetryTest : public ::testing::Test {
 protected:
  EngineRetryTest() {
    download.Agent = "Updater.exe";
    download.ConnectTimeout = 5s;
    download.StallTimeout = 2s;
    download.Retry = Options(3, 20ms, 50ms);
  }

  TransferResult FetchOne(const std::string& url, bool resume = false) {
    TransferEngine engine(TransferEngineOptions{2, 0});
    engine.Add(TransferRequest{url, dir.File("out"), resume, download, &observer});
    for (;;) {
      std::vector<TransferResult> done = engine.Run(10s);
      if (!done.empty()) return done.front();
    }
  }

  // A route that answers each request in turn with the next of answers, the last
  // one for every request after.
  void Answers(const std::string& path,
               std::vector<std::function<void(httplib::Response&)>> answers) {
    server.Route(path, [this, path, answers](const httplib::Request&, httplib::Response& res) {
      const std::size_t n = server.CountRequests(path);
      answers[std::min(n, answers.size()) - 1](res);
    });
  }

  static std::function<void(httplib::Response&)> Busy(int status, std::string retryAfter = "") {
    return [status, retryAfter](httplib::Response& res) {
      res.status = status;
      if (!retryAfter.empty()) res.set_header("Retry-After", retryAfter);
      res.set_content("<html>busy</html>", "text/html");
    };
  }
  static std::function<void(httplib::Response&)> Ok(std::string body) {
    return [body](httplib::Response& res) { res.set_content(body, "application/zip"); };
  }

  TempDir dir;
  HttpServer server;
  DownloadOptions download;
  RetryObserver observer;
};

TEST_F(EngineRetryTest, BusyAnswersAreTriedAgainOverTheKeptConnection) {
  const std::string body = PatternBytes(30000);
  Answers("/a.zip", {Busy(503), Busy(429, "0"), Busy(502), Ok(body)});
  const TransferResult r = FetchOne(server.Url("/a.zip"));
  EXPECT_EQ(r.Outcome, TransferOutcome::Complete);
  EXPECT_EQ(r.Retries, 3);
  EXPECT_EQ(r.Status, 200);
  EXPECT_TRUE(dir.Read("out") == body);
  EXPECT_EQ(server.CountRequests("/a.zip"), 4u);
  // The error pages were read to their end: every try came on one connection.
  EXPECT_EQ(server.CountConnections(), 1u);
  ASSERT_EQ(observer.retries.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(observer.retries[static_cast<std::size_t>(i)].first, i + 1);
    EXPECT_LT(observer.retries[static_cast<std::size_t>(i)].second, 50ms);
  }
}

TEST_F(EngineRetryTest, RetriesAreBoundedAndWhatWouldFailAgainIsNotRetried) {
  struct Case {
    const char* Name;
    std::function<void(httplib::Response&)> Answer;
    std::size_t Requests;
    long Status;
  };
  const std::vector<Case> cases = {
      {"/busy.zip", Busy(503), 4, 503},  // the first try and three retries
      {"/gone.zip", Busy(404), 1, 404},  // a missing file stays missing
      {"/denied.zip", Busy(403), 1, 403},
      {"/later.zip", Busy(503, "3600"), 1, 503},  // asked to wait past the bound
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Answers(c.Name, {c.Answer});
    const TransferResult r = FetchOne(server.Url(c.Name));
    EXPECT_EQ(r.Outcome, TransferOutcome::Failed);
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(server.CountRequests(c.Name), c.Requests);
    EXPECT_EQ(r.Retries, static_cast<int>(c.Requests) - 1);
    EXPECT_FALSE(dir.Exists("out"));
  }
  // Off unless asked for.
  download.Retry = RetryOptions{};
  Answers("/off.zip", {Busy(503)});
  EXPECT_EQ(FetchOne(server.Url("/off.zip")).Outcome, TransferOutcome::Failed);
  EXPECT_EQ(server.CountRequests("/off.zip"), 1u);
}

TEST_F(EngineRetryTest, ARetryAfterIsWaitedForAndTheDeadlineBoundsTheRetries) {
  // Retry-After: 1 makes the second request wait a second; without it, the
  // retry's own wait is at most 50 ms.
  download.Retry.MaxDelay = 50ms;
  Answers("/a.zip", {Busy(503, "1"), Ok("abc")});
  const auto started = std::chrono::steady_clock::now();
  const TransferResult r = FetchOne(server.Url("/a.zip"));
  EXPECT_EQ(r.Outcome, TransferOutcome::Complete);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  ASSERT_EQ(observer.retries.size(), 1u);
  EXPECT_GE(observer.retries[0].second, 1s);
  EXPECT_LT(observer.retries[0].second, 1050ms);
  // A wait that would end past the fetch's deadline is not begun.
  download.Deadline = 500ms;
  Answers("/b.zip", {Busy(503, "1"), Ok("abc")});
  const TransferResult late = FetchOne(server.Url("/b.zip"));
  EXPECT_EQ(late.Outcome, TransferOutcome::Failed);
  EXPECT_EQ(server.CountRequests("/b.zip"), 1u);
}

TEST_F(EngineRetryTest, ACutBodyIsContinuedAndARefusedConnectionTriedAgain) {
  // A body cut short with a strong validator: the retry asks for the rest only
  // (which is shorter than the cut, so it comes whole).
  const std::string body = PatternBytes(200000);
  testing::ResumableFile file;
  file.Body = body;
  file.ETag = "\"v1\"";
  file.CutAfter = 120000;
  server.Resumable("/big.zip", file);
  const TransferResult r = FetchOne(server.Url("/big.zip"), true);
  EXPECT_EQ(r.Outcome, TransferOutcome::Complete);
  EXPECT_GE(r.Retries, 1);
  EXPECT_TRUE(dir.Read("out") == body);
  const auto requests = server.Requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_TRUE(requests.back().Headers.count("Range")) << "the rest only";

  // Nobody listens: the first try and three more, then the failure.
  testing::RefusingPort refusing;
  const TransferResult refused = FetchOne(refusing.Url("/a.zip"));
  EXPECT_EQ(refused.Outcome, TransferOutcome::Failed);
  EXPECT_EQ(refused.Retries, 3);
}

TEST_F(EngineRetryTest, AStopEndsAWaitForTheNextTry) {
  download.Retry = Options(3, 60s, 60s);
  download.Retry.MaxRetryAfter = 60s;
  Answers("/a.zip", {Busy(503, "30")});
  TransferEngine engine(TransferEngineOptions{1, 0});
  engine.Add(TransferRequest{server.Url("/a.zip"), dir.File("out"), false, download, &observer});
  std::vector<TransferResult> done;
  while (observer.retries.empty()) done = engine.Run(100ms);
  EXPECT_TRUE(done.empty());
  observer.stop = true;
  for (int i = 0; i < 20 && done.empty(); ++i) done = engine.Run(100ms);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].Outcome, TransferOutcome::Stopped);
  EXPECT_EQ(server.CountRequests("/a.zip"), 1u);
}

}  // namespace
}  // namespace duskmere
