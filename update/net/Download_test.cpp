#include "update/net/Download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/Error.h"
#include "platform/Platform.h"
#include "testing/FileFault.h"
#include "testing/HttpServer.h"
#include "testing/TempDir.h"
#include "update/pass/CheckPass.h"

namespace duskmere {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::PatternBytes;
using testing::TempDir;
using Progresses = std::vector<std::int64_t>;

// Records every progress report; can ask to stop after a number of them.
class RecordingObserver : public FetchObserver {
 public:
  void Progress(std::int64_t bytesSoFar) override { seen.push_back(bytesSoFar); }
  bool StopNow() override { return stopAfter > 0 && seen.size() >= stopAfter; }

  Progresses seen;
  std::size_t stopAfter = 0;
};

// The names in a folder, sorted.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() {
    options.Agent = "Updater.exe";
    options.ConnectTimeout = 5s;
    options.StallTimeout = 20s;
  }

  bool Fetch(const std::string& url, const std::string& name = "out.bin") {
    return DownloadFile(url, dir.File(name), observer, options);
  }

  TempDir dir;
  HttpServer server;
  RecordingObserver observer;
  DownloadOptions options;
};

struct BodyCase {
  std::size_t size;
  Progresses progress;  // empty: only the shape is checked (large bodies)
};

TEST_F(DownloadTest, BodiesArriveWholeWithProgressPerBlock) {
  const BodyCase cases[] = {
      {0, {0, 0}},
      {1, {1, 1, 0}},
      {1023, {1023, 1023, 0}},
      {1024, {1024, 1024, 0}},
      {1025, {1024, 1025, 1025, 0}},
      {2048, {1024, 2048, 2048, 0}},
      {1 << 20, {}},
      {(1 << 20) + 7, {}},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE("body of " + std::to_string(c.size) + " bytes");
    const std::string body = PatternBytes(c.size);
    server.Body("/file", body);
    observer.seen.clear();
    ASSERT_TRUE(Fetch(server.Url("/file")));
    EXPECT_EQ(dir.Read("out.bin"), body);
    if (!c.progress.empty()) {
      EXPECT_EQ(observer.seen, c.progress);
      continue;
    }
    // Large bodies: one report per 1024 bytes, rising by exactly one block each,
    // then the short block, the empty read and the 0.
    const std::size_t full = c.size / 1024;
    const bool tail = c.size % 1024 != 0;
    ASSERT_EQ(observer.seen.size(), full + (tail ? 1 : 0) + 2);
    for (std::size_t i = 0; i < full; ++i) ASSERT_EQ(observer.seen[i], std::int64_t(i + 1) * 1024);
    const auto n = observer.seen.size();
    EXPECT_EQ(observer.seen[n - 3], std::int64_t(c.size));
    EXPECT_EQ(observer.seen[n - 2], std::int64_t(c.size));
    EXPECT_EQ(observer.seen[n - 1], 0);
  }
  EXPECT_EQ(Listing(dir.Path()), std::vector<std::string>{"out.bin"});
}

TEST_F(DownloadTest, BlocksAreCutTheSameWhateverPiecesTheNetworkDelivers) {
  // 700 bytes, a pause so they arrive alone, then 1348 more: still 1024, 2048.
  const std::string body = PatternBytes(2048);
  server.StallMidBody("/pieces", body.substr(0, 700), 200ms, body.substr(700));
  ASSERT_TRUE(Fetch(server.Url("/pieces")));
  EXPECT_EQ(dir.Read("out.bin"), body);
  EXPECT_EQ(observer.seen, (Progresses{1024, 2048, 2048, 0}));
}

TEST_F(DownloadTest, ReplacesAnExistingFileAndKeepsItsPermissions) {
  namespace fs = std::filesystem;
  const std::string target = dir.Write("out.bin", "old content that is longer than the new");
#ifndef _WIN32  // permission bits are Linux's
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read, fs::perm_options::replace);
#endif
  server.Body("/new", "new");
  ASSERT_TRUE(Fetch(server.Url("/new")));
  EXPECT_EQ(dir.Read("out.bin"), "new");
#ifndef _WIN32  // permission bits are Linux's
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_all | fs::perms::group_read);
#endif
  EXPECT_EQ(Listing(dir.Path()), std::vector<std::string>{"out.bin"});
}

TEST_F(DownloadTest, PathTextsWithBackslashesNameNativeFiles) {
  std::filesystem::create_directories(dir.File("system"));
  server.Body("/system/sample.txt", "sample");
  ASSERT_TRUE(DownloadFile(server.Url("/system/sample.txt"), dir.Path() + "\\system\\sample.txt",
                           observer, options));
  EXPECT_EQ(dir.Read("system/sample.txt"), "sample");
}

TEST_F(DownloadTest, NamesWithBlanksAndOtherUnsafeBytesAreSentEncoded) {
  EXPECT_EQ(RequestUrl("http://h/My Maps/a b.zip"), "http://h/My%20Maps/a%20b.zip");
  EXPECT_EQ(RequestUrl("http://h/x%20y/\"q\"{}|^`<>"),
            "http://h/x%20y/%22q%22%7B%7D%7C%5E%60%3C%3E");
  EXPECT_EQ(RequestUrl("http://h/\xE9t\xE9\x01"), "http://h/%E9t%E9%01");
  EXPECT_EQ(RequestUrl("http://h:8/a-b_c.~!$&'()*+,;=:@/?q=1#f"),
            "http://h:8/a-b_c.~!$&'()*+,;=:@/?q=1#f");
  std::filesystem::create_directories(dir.File("www/My Maps"));
  std::ofstream(dir.File("www/My Maps/World 01.map.zip")) << "archive";
  server.ServeDirectory(dir.File("www"));
  ASSERT_TRUE(Fetch(server.Url("/My Maps/World 01.map.zip")));
  EXPECT_EQ(dir.Read("out.bin"), "archive");
}

TEST_F(DownloadTest, FollowsRedirectsWithinHttp) {
  server.Body("/final", "arrived");
  server.Redirect("/moved", "/final", 302);
  server.Redirect("/elsewhere", server.Url("/moved"), 301);
  ASSERT_TRUE(Fetch(server.Url("/elsewhere")));
  EXPECT_EQ(dir.Read("out.bin"), "arrived");
  EXPECT_EQ(server.CountRequests("/elsewhere"), 1u);
  EXPECT_EQ(server.CountRequests("/moved"), 1u);
  EXPECT_EQ(server.CountRequests("/final"), 1u);
}

TEST_F(DownloadTest, SendsTheAgentNameAndAsksForNoEncoding) {
  server.Body("/list", "x");
  options.Agent = AgentName("C:\\Games\\Duskmere\\Renamed.exe");
  ASSERT_TRUE(Fetch(server.Url("/list")));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].UserAgent, "Renamed.exe");
  EXPECT_EQ(requests[0].Headers.count("Accept-Encoding"), 0u);
}

TEST(AgentNameTest, IsTheFileNameWithoutItsFolder) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\Games\\Duskmere\\Updater.exe", "Updater.exe"},
      {"/opt/duskmere/duskmere-updater", "duskmere-updater"},
      {"./Updater.exe", "Updater.exe"},
      {"Updater.exe", "Updater.exe"},
      {"dir/", ""},
      {"", ""},
  };
  for (const auto& [argv0, name] : cases) EXPECT_EQ(AgentName(argv0), name) << argv0;
}

// A URL that must give false and leave the file at path as it was.
struct FailureCase {
  const char* name;
  std::function<std::string(HttpServer&)> setUp;  // returns the URL
};

TEST_F(DownloadTest, FailuresLeaveTheOldFileExactlyAsItWas) {
  testing::RefusingPort refusing;
  options.StallTimeout = 300ms;
  const std::string head = PatternBytes(3000);
  TempDir elsewhere;
  const std::string local = elsewhere.Write("local.txt", "not from the network");
  const FailureCase cases[] = {
      {"404",
       [](HttpServer& s) {
         s.Status("/f", 404);
         return s.Url("/f");
       }},
      {"500",
       [](HttpServer& s) {
         s.Status("/f", 500);
         return s.Url("/f");
       }},
      // A local file that a client speaking every scheme would copy.
      {"redirect to file:",
       [&](HttpServer& s) {
         s.Redirect("/f", "file://" + local);
         return s.Url("/f");
       }},
      {"file: URL", [&](HttpServer&) { return "file://" + local; }},
      // No scheme at all (an empty UpdatesUrl): never taken for an http address.
      {"no scheme",
       [](HttpServer& s) {
         s.Body("/f", "served");
         return s.Url("/f").substr(std::string_view("http://").size());
       }},
      {"closed mid-body",
       [&](HttpServer& s) {
         s.CloseMidBody("/f", head);
         return s.Url("/f");
       }},
      {"fewer bytes than announced",
       [&](HttpServer& s) {
         s.ShortBody("/f", head, 5000);
         return s.Url("/f");
       }},
      {"silent before the answer",
       [](HttpServer& s) {
         s.Stall("/f", 10s, "late");
         return s.Url("/f");
       }},
      {"silent mid-body",
       [&](HttpServer& s) {
         s.StallMidBody("/f", head, 10s, "rest");
         return s.Url("/f");
       }},
      {"refused connection", [&](HttpServer&) { return refusing.Url("/f"); }},
      {"unresolvable host", [](HttpServer&) { return testing::UnresolvableUrl("/f"); }},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool existed : {true, false}) {
      SCOPED_TRACE(existed ? "over an existing file" : "no file before");
      std::filesystem::remove(dir.File("out.bin"));
      if (existed) dir.Write("out.bin", "previous");
      observer.seen.clear();
      const std::string url = c.setUp(server);
      EXPECT_FALSE(Fetch(url));
      if (existed) {
        EXPECT_EQ(dir.Read("out.bin"), "previous");
      }
      EXPECT_EQ(Listing(dir.Path()),
                existed ? std::vector<std::string>{"out.bin"} : std::vector<std::string>{});
      ASSERT_FALSE(observer.seen.empty());
      EXPECT_EQ(observer.seen.back(), 0);
    }
  }
}

// A hostile or broken server against the bounds of the options: each ends the
// fetch at once with its own message, removes what had arrived and leaves the
// file at the path as it was. A server inside the bounds is not troubled.
TEST_F(DownloadTest, AFetchThatPassesABoundStopsAtOnceAndLeavesNothing) {
  constexpr std::uint64_t kLimit = 1 << 20;
  constexpr std::uint64_t kHuge = 5ull << 30;
  struct Case {
    const char* name;
    std::function<void(HttpServer&)> serve;  // sets up what /f answers
    std::function<void(DownloadOptions&)> bound;
    std::string message;     // empty: the fetch completes
    std::uint64_t size = 0;  // the size of the body that completes
  } cases[] = {
      {"5 GiB announced", [](HttpServer& s) { s.Huge("/f", kHuge); },
       [](DownloadOptions& o) { o.MaxBytes = kLimit; },
       "Download stopped: more than 1048576 bytes"},
      {"5 GiB chunked", [](HttpServer& s) { s.Huge("/f", kHuge, false); },
       [](DownloadOptions& o) { o.MaxBytes = kLimit; },
       "Download stopped: more than 1048576 bytes"},
      {"endless", [](HttpServer& s) { s.Endless("/f"); },
       [](DownloadOptions& o) { o.MaxBytes = kLimit; },
       "Download stopped: more than 1048576 bytes"},
      {"one byte past the bound", [](HttpServer& s) { s.Huge("/f", kLimit + 1, false); },
       [](DownloadOptions& o) { o.MaxBytes = kLimit; },
       "Download stopped: more than 1048576 bytes"},
      {"exactly the bound", [](HttpServer& s) { s.Huge("/f", kLimit, false); },
       [](DownloadOptions& o) { o.MaxBytes = kLimit; }, "", kLimit},
      {"a drip under the rate floor", [](HttpServer& s) { s.Drip("/f", 10, 50ms); },
       [](DownloadOptions& o) {
         o.MinRate = 1024;
         o.RateWindow = 500ms;
       },
       "Download stopped: slower than 1024 bytes a second for 0.5 s"},
      {"fast enough, but without end", [](HttpServer& s) { s.Drip("/f", 64 * 1024, 20ms); },
       [](DownloadOptions& o) {
         o.MinRate = 1024;
         o.RateWindow = 200ms;
         o.Deadline = 700ms;
       },
       "Download stopped: not complete within 0.7 s"},
      {"slow but above the floor", [](HttpServer& s) { s.Drip("/f", 2048, 50ms, 40 * 1024); },
       [](DownloadOptions& o) {
         o.MinRate = 1024;
         o.RateWindow = 300ms;
         o.Deadline = 20s;
       },
       "", 40 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadOptions bounded = options;
    c.bound(bounded);
    c.serve(server);
    dir.Write("out.bin", "previous");
    std::string message;
    bool complete = false;
    try {
      complete = DownloadFile(server.Url("/f"), dir.File("out.bin"), observer, bounded);
    } catch (const Error& e) {
      message = e.what();
    }
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(Listing(dir.Path()), std::vector<std::string>{"out.bin"});
    if (c.message.empty()) {
      EXPECT_TRUE(complete);
      EXPECT_EQ(std::filesystem::file_size(dir.File("out.bin")), c.size);
    } else {
      EXPECT_EQ(dir.Read("out.bin"), "previous");
    }
  }
}

#ifndef _WIN32  // the Windows build's test server has no TLS
TEST_F(DownloadTest, HttpsRefusesACertificateThatNoAuthoritySigned) {
  TempDir keys;
  const testing::SelfSigned cert = testing::MakeSelfSignedCertificate(keys.Path());
  HttpServer tls(cert.CertFile, cert.KeyFile);
  tls.Body("/f", "secret body");
  // The server itself works: a client that skips the check gets the body.
  httplib::SSLClient trusting("127.0.0.1", tls.Port());
  trusting.enable_server_certificate_verification(false);
  auto res = trusting.Get("/f");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->body, "secret body");
  dir.Write("out.bin", "previous");
  // Refused, and the message says why and of which server.
  try {
    Fetch(tls.Url("/f"));
    ADD_FAILURE() << "the fetch took a certificate that no authority signed";
  } catch (const Error& e) {
    const std::string want =
        "The certificate of 127.0.0.1:" + std::to_string(tls.Port()) + " could not be verified";
    EXPECT_EQ(std::string(e.what()).substr(0, want.size()), want);
  }
  EXPECT_EQ(dir.Read("out.bin"), "previous");
  EXPECT_TRUE(observer.seen.empty());
}
#endif

TEST_F(DownloadTest, ABodyCutShortReportsItsBlocksThenZero) {
  server.ShortBody("/f", PatternBytes(2500), 4096);
  EXPECT_FALSE(Fetch(server.Url("/f")));
  // The two whole blocks were reported; the short block and the empty read never
  // happened, since the body did not end.
  EXPECT_EQ(observer.seen, (Progresses{1024, 2048, 0}));
}

TEST_F(DownloadTest, AStopBetweenBlocksEndsTheFetch) {
  dir.Write("out.bin", "previous");
  server.Body("/big", PatternBytes(64 * 1024));
  observer.stopAfter = 3;
  EXPECT_FALSE(Fetch(server.Url("/big")));
  EXPECT_EQ(observer.seen, (Progresses{1024, 2048, 3072, 0}));
  EXPECT_EQ(dir.Read("out.bin"), "previous");
  EXPECT_EQ(Listing(dir.Path()), std::vector<std::string>{"out.bin"});
}

TEST_F(DownloadTest, AStopOnTheWorkerEndsAFetchFromASilentServerPromptly) {
  // The server sends two blocks and then nothing; the stall timeout is far away.
  server.StallMidBody("/f", PatternBytes(2048), 60s, "rest");
  ReportQueue reports;
  StopFlag stop;
  std::atomic<bool> twoBlocksSeen{false};
  reports.SetWakeUp([] {});
  WorkerFetchObserver worker(reports, stop);
  std::chrono::steady_clock::time_point stopAt;
  std::thread ui([&] {
    // Stands in for the window: waits until the second block is reported, then stops.
    while (!twoBlocksSeen) {
      reports.Deliver([&](const PassReport& r) {
        if (r.Value == 2048) twoBlocksSeen = true;
      });
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(100ms);
    stopAt = std::chrono::steady_clock::now();
    stop.Request();
  });
  const bool result = DownloadFile(server.Url("/f"), dir.File("out.bin"), worker, options);
  const auto returnedAt = std::chrono::steady_clock::now();
  ui.join();
  EXPECT_FALSE(result);
  EXPECT_LT(returnedAt - stopAt, 1s);
  std::vector<PassReport> rest;
  reports.Deliver([&](const PassReport& r) { rest.push_back(r); });
  EXPECT_EQ(rest, std::vector<PassReport>{PassReport::Number(ReportKind::FileGaugeProgress, 0)});
  EXPECT_EQ(Listing(dir.Path()), std::vector<std::string>{});
}

TEST_F(DownloadTest, WorkerObserverPostsEveryProgressAsAReport) {
  server.Body("/f", PatternBytes(2048));
  ReportQueue reports;
  StopFlag stop;
  WorkerFetchObserver worker(reports, stop);
  ASSERT_TRUE(DownloadFile(server.Url("/f"), dir.File("out.bin"), worker, options));
  std::vector<std::int64_t> values;
  reports.Deliver([&](const PassReport& r) {
    EXPECT_EQ(r.Kind, ReportKind::FileGaugeProgress);
    values.push_back(r.Value);
  });
  EXPECT_EQ(values, (Progresses{1024, 2048, 2048, 0}));
}

TEST_F(DownloadTest, ALocalFileThatCannotBeWrittenRaisesAndLeavesNoTemporaryFile) {
  server.Body("/f", PatternBytes(3000));
  // A missing folder: the file cannot be created.
  try {
    Fetch(server.Url("/f"), "missing/out.bin");
    ADD_FAILURE() << "no Error raised for a missing folder";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find(dir.File("missing/out.bin")), std::string::npos)
        << e.what();
  }
  // A path text with backslashes, as the launcher names its files, is named natively.
  try {
    DownloadFile(server.Url("/f"), dir.Path() + "\\missing\\out.bin", observer, options);
    ADD_FAILURE() << "no Error raised for a missing folder";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("\"" + dir.File("missing/out.bin") + "\""),
              std::string::npos)
        << e.what();
#ifndef _WIN32  // where "\\" is no separator, none is left in the native path
    EXPECT_EQ(std::string(e.what()).find('\\'), std::string::npos) << e.what();
#endif
  }
  // A folder in the target's place: the body arrives but cannot replace it.
  std::filesystem::create_directories(dir.File("taken/inner"));
  EXPECT_THROW(Fetch(server.Url("/f"), "taken"), Error);
  EXPECT_EQ(Listing(dir.Path()), std::vector<std::string>{"taken"});
  EXPECT_EQ(Listing(dir.File("taken")), std::vector<std::string>{"inner"});
  // The gauge keeps its value: no final 0 when an error passes to the caller.
  ASSERT_FALSE(observer.seen.empty());
  EXPECT_NE(observer.seen.back(), 0);
}

// The disk fills up part-way through the body: the error names the file and the
// system's reason, the old file stays and no temporary file is left.
TEST_F(DownloadTest, AFullDiskRaisesAndLeavesTheOldFile) {
  server.Body("/f", PatternBytes(3 << 20));
  dir.Write("out.bin", "old");
  // Writes come in whole 1024-byte blocks, in runs as the network delivers them;
  // a limit inside a block is always inside a write, whatever the runs were.
  testing::FileFault full(platform::FileStep::Write, dir.Path(), ENOSPC, (1 << 20) + 512);
  try {
    Fetch(server.Url("/f"));
    ADD_FAILURE() << "no Error raised for a full disk";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot write file \"" + dir.File("out.bin") + "\". " +
                                         platform::SystemErrorText(ENOSPC));
  }
  EXPECT_EQ(full.Strikes(), 2);  // the write cut short past 1 MiB, then the refused one
  EXPECT_EQ(dir.Read("out.bin"), "old");
  EXPECT_EQ(Listing(dir.Path()), std::vector<std::string>{"out.bin"});
}

TEST_F(DownloadTest, AnUnreachableUrlDoesNotCreateTheFileEvenWhenItsFolderIsMissing) {
  // The URL cannot be opened, so the local file is never reached: false, no Error.
  testing::RefusingPort refusing;
  EXPECT_FALSE(Fetch(refusing.Url("/f"), "missing/out.bin"));
  server.Status("/gone", 404);
  EXPECT_FALSE(Fetch(server.Url("/gone"), "missing/out.bin"));
  EXPECT_EQ(observer.seen, (Progresses{0, 0}));
}

}  // namespace
}  // namespace duskmere
