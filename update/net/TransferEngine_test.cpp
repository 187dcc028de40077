// TransferEngine against real servers on 127.0.0.1: the test server with its
// faults, `duskmere serve`, nginx, and the latency emulator in front of them.
#include "update/net/TransferEngine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/Error.h"
#include "testing/FileFault.h"
#include "testing/HttpServer.h"
#include "testing/LatencyProxy.h"
#include "testing/Nginx.h"
#include "testing/ScopedEnv.h"
#include "testing/Subprocess.h"
#include "testing/TempDir.h"
#include "update/net/Download.h"

namespace duskmere {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::PatternBytes;
using testing::ResumableFile;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

// Counts the bytes reported; can stop after a number of blocks or on a flag.
class CountingObserver : public FetchObserver {
 public:
  void Progress(std::int64_t bytesSoFar) override {
    if (bytesSoFar > 0) last = bytesSoFar;
    ++reports;
  }
  bool StopNow() override { return stop.load() || (stopAfterBytes > 0 && last >= stopAfterBytes); }

  std::int64_t last = 0;
  std::size_t reports = 0;
  std::int64_t stopAfterBytes = 0;
  std::atomic<bool> stop{false};
};

class TransferEngineTest : public ::testing::Test {
 protected:
  TransferEngineTest() {
    download.Agent = "Updater.exe";
    download.ConnectTimeout = 5s;
    download.StallTimeout = 20s;
  }

  // Runs every fetch added to the end; the results by id.
  static std::map<std::size_t, TransferResult> RunAll(TransferEngine& engine) {
    std::map<std::size_t, TransferResult> results;
    while (engine.Unfinished() > 0) {
      for (TransferResult& r : engine.Run(10s)) {
        EXPECT_EQ(results.count(r.Id), 0u) << "fetch " << r.Id << " ended twice";
        results[r.Id] = std::move(r);
      }
    }
    return results;
  }

  // One resumable fetch of url into dir/out.zip, run to its end.
  TransferResult FetchOne(const std::string& url, CountingObserver& observer, bool resume = true) {
    TransferEngine engine(options);
    engine.Add(TransferRequest{url, dir.File("out.zip"), resume, download, &observer});
    auto results = RunAll(engine);
    received = engine.BytesReceived();
    return results.at(0);
  }

  TempDir dir;
  HttpServer server;
  TransferEngineOptions options;
  DownloadOptions download;
  std::int64_t received = 0;
};

TEST_F(TransferEngineTest, ManyFetchesAtOnceArriveWholeOverFewConnections) {
  constexpr int kFiles = 40;
  std::vector<std::string> bodies;
  for (int i = 0; i < kFiles; ++i) {
    bodies.push_back(PatternBytes(static_cast<std::size_t>(1 + i * 997 + (i % 3) * 70000)));
    dir.Write("www/f" + std::to_string(i) + ".zip", bodies.back());
  }
  server.ServeDirectory(dir.File("www"));
  options.MaxParallel = 4;
  TransferEngine engine(options);
  std::vector<CountingObserver> observers(kFiles);
  for (int i = 0; i < kFiles; ++i) {
    const std::size_t id = engine.Add(TransferRequest{
        server.Url("/f" + std::to_string(i) + ".zip"), dir.File("f" + std::to_string(i)), false,
        download, &observers[static_cast<std::size_t>(i)]});
    EXPECT_EQ(id, static_cast<std::size_t>(i));
  }
  const auto results = RunAll(engine);
  ASSERT_EQ(results.size(), static_cast<std::size_t>(kFiles));
  std::int64_t total = 0;
  for (int i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results.at(static_cast<std::size_t>(i)).Outcome, TransferOutcome::Complete);
    EXPECT_TRUE(dir.Read("f" + std::to_string(i)) == bodies[static_cast<std::size_t>(i)]);
    total += static_cast<std::int64_t>(bodies[static_cast<std::size_t>(i)].size());
  }
  EXPECT_EQ(engine.BytesReceived(), total);
  // Connections are kept for the next fetch: never more than run at once.
  EXPECT_LE(server.CountConnections(), 4u);
  EXPECT_EQ(server.Requests().size(), static_cast<std::size_t>(kFiles));
}

// Connections opened ahead are there by the time the fetch beside them is
// answered, and the fetches that follow run on them: none opens another, and
// Run returns only the fetches added.
TEST_F(TransferEngineTest, PreconnectOpensTheConnectionsTheNextFetchesRunOn) {
  std::atomic<std::size_t> openWhenListed{0};
  server.Route("/list", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "GET") {
      // The list is answered once the three requests opening the others came.
      for (int i = 0; i < 1000 && server.CountRequests("/list") < 4; ++i)
        std::this_thread::sleep_for(10ms);
      openWhenListed = server.CountConnections();
    }
    res.set_content("the list", "text/plain");
  });
  for (int i = 0; i < 4; ++i) server.Body("/a" + std::to_string(i), PatternBytes(5000 + i));
  options.MaxParallel = 4;
  TransferEngine engine(options);
  engine.Preconnect(server.Url("/list"), 3, download);
  CountingObserver listObserver;
  EXPECT_EQ(engine.Unfinished(), 0u);
  ASSERT_TRUE(RunAlone(engine, TransferRequest{server.Url("/list"), dir.File("list"), false,
                                               download, &listObserver}));
  EXPECT_EQ(dir.Read("list"), "the list");
  EXPECT_EQ(openWhenListed.load(), 4u);
  std::vector<CountingObserver> observers(4);
  for (std::size_t i = 0; i < 4; ++i) {
    engine.Add(TransferRequest{server.Url("/a" + std::to_string(i)),
                               dir.File("a" + std::to_string(i)), false, download, &observers[i]});
  }
  const auto results = RunAll(engine);
  ASSERT_EQ(results.size(), 4u);
  for (const auto& [id, r] : results) EXPECT_EQ(r.Outcome, TransferOutcome::Complete) << id;
  EXPECT_EQ(server.CountConnections(), 4u);
  std::size_t heads = 0;
  for (const testing::SeenRequest& r : server.Requests()) heads += r.Method == "HEAD" ? 1 : 0;
  EXPECT_EQ(heads, 3u);
  EXPECT_FALSE(dir.Exists("list.part"));
}

// A connection opened ahead that the server leaves unanswered holds up nothing:
// the fetch beside it returns, nothing is left unfinished, and the engine's end
// ends it.
TEST_F(TransferEngineTest, APreconnectTheServerNeverAnswersHoldsUpNothing) {
  server.Stall("/slow", 1500ms, "late");
  server.Body("/a", "body");
  TransferEngine engine(options);
  engine.Preconnect(server.Url("/slow"), 1, download);
  CountingObserver observer;
  engine.Add(TransferRequest{server.Url("/a"), dir.File("a"), false, download, &observer});
  const auto results = RunAll(engine);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results.at(0).Outcome, TransferOutcome::Complete);
  EXPECT_EQ(engine.Unfinished(), 0u);
  engine.EndAll();
  EXPECT_EQ(dir.Read("a"), "body");
}

// A broken-off fetch keeps its part; the next asks for the rest, and anything
// that does not fit the server's file starts it over.
TEST_F(TransferEngineTest, ResumesWhatTheServerStillHasAndRestartsWhatChanged) {
  const std::string v1 = PatternBytes(300000);
  const std::string v2 = PatternBytes(300001).substr(1);  // same size, other bytes
  struct Case {
    const char* name;
    ResumableFile second;         // the file as the second fetch finds it
    std::string expectIfRange;    // what the second request must carry
    bool expectRange;             // whether it asks for the rest only
    std::int64_t expectReceived;  // body bytes of the second fetch
    std::string expectBody;
  };
  const Case cases[] = {
      {"206 for the rest", {v1, "\"v1\"", "", std::string::npos, true}, "\"v1\"", true, 200000, v1},
      {"range ignored: 200",
       {v1, "\"v1\"", "", std::string::npos, false},
       "\"v1\"",
       true,
       300000,
       v1},
      {"validator changed",
       {v2, "\"v2\"", "", std::string::npos, true},
       "\"v1\"",
       true,
       300000,
       v2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.File("out.zip"));
    server.ClearRequests();
    server.Resumable("/a.zip", ResumableFile{v1, "\"v1\"", "", 100000, true});
    CountingObserver first;
    EXPECT_EQ(FetchOne(server.Url("/a.zip"), first).Outcome, TransferOutcome::Failed);
    EXPECT_FALSE(dir.Exists("out.zip"));
    ASSERT_EQ(dir.Read("out.zip.part"), v1.substr(0, 100000));
    EXPECT_EQ(dir.Read("out.zip.part.validator"), "\"v1\"");

    server.Resumable("/a.zip", c.second);
    CountingObserver second;
    const TransferResult r = FetchOne(server.Url("/a.zip"), second);
    EXPECT_EQ(r.Outcome, TransferOutcome::Complete) << r.Reason;
    EXPECT_TRUE(dir.Read("out.zip") == c.expectBody);
    EXPECT_EQ(received, c.expectReceived);
    EXPECT_FALSE(dir.Exists("out.zip.part"));
    EXPECT_FALSE(dir.Exists("out.zip.part.validator"));
    // The gauge shows the whole file's bytes, the kept part included.
    EXPECT_EQ(second.last, 300000);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    const httplib::Headers& h = requests[1].Headers;
    EXPECT_EQ(h.count("Range") ? h.find("Range")->second : "",
              c.expectRange ? "bytes=100000-" : "");
    EXPECT_EQ(h.count("If-Range") ? h.find("If-Range")->second : "", c.expectIfRange);
  }
}

TEST_F(TransferEngineTest, ADateServesAsValidatorWhenNoEntityTagCame) {
  const std::string body = PatternBytes(50000);
  const std::string date = "Sun, 20 Dec 2026 09:00:00 GMT";
  server.Resumable("/a.zip", ResumableFile{body, "", date, 20000, true});
  CountingObserver first;
  FetchOne(server.Url("/a.zip"), first);
  EXPECT_EQ(dir.Read("out.zip.part.validator"), date);
  server.Resumable("/a.zip", ResumableFile{body, "", date, std::string::npos, true});
  CountingObserver second;
  EXPECT_EQ(FetchOne(server.Url("/a.zip"), second).Outcome, TransferOutcome::Complete);
  EXPECT_EQ(received, 30000);
  EXPECT_TRUE(dir.Read("out.zip") == body);
  // A weak tag cannot be sent back in If-Range: without a date nothing is kept.
  server.Resumable("/b.zip", ResumableFile{body, "W/\"weak\"", "", 20000, true});
  CountingObserver third;
  EXPECT_EQ(FetchOne(server.Url("/b.zip"), third).Outcome, TransferOutcome::Failed);
  EXPECT_FALSE(dir.Exists("out.zip.part"));
  EXPECT_FALSE(dir.Exists("out.zip.part.validator"));
}

// A body that comes in one piece is written as its file alone: its validator is
// needed only by a part that may be kept, and none is.
TEST_F(TransferEngineTest, ABodyThatComesWholeWritesNoValidator) {
  const std::string body = PatternBytes(4000);
  server.Resumable("/a.zip", ResumableFile{body, "\"v\"", "", std::string::npos, true});
  {
    const testing::FileFault validators(platform::FileStep::Create, ".validator", EACCES);
    CountingObserver observer;
    EXPECT_EQ(FetchOne(server.Url("/a.zip"), observer).Outcome, TransferOutcome::Complete);
    EXPECT_TRUE(dir.Read("out.zip") == body);
    EXPECT_EQ(validators.Strikes(), 0);
  }
  // Stopped at its last block: a part is never left without its validator.
  std::filesystem::remove(dir.File("out.zip"));
  CountingObserver stopping;
  stopping.stopAfterBytes = 3 * 1024;
  EXPECT_EQ(FetchOne(server.Url("/a.zip"), stopping).Outcome, TransferOutcome::Stopped);
  EXPECT_FALSE(dir.Exists("out.zip"));
  EXPECT_EQ(dir.Exists("out.zip.part"), dir.Exists("out.zip.part.validator"));
}

TEST_F(TransferEngineTest, APartThatDoesNotEndWhereTheFileDoesIsRejected) {
  const std::string body = PatternBytes(10000);
  dir.Write("out.zip.part", body.substr(0, 4000));
  dir.Write("out.zip.part.validator", "\"v\"");
  // The server claims a larger file than the part it sends completes.
  server.Route("/a.zip", [&](const httplib::Request& req, httplib::Response& res) {
    const_cast<httplib::Request&>(req).ranges.clear();
    res.status = 206;
    res.set_header("ETag", "\"v\"");
    res.set_header("Content-Range", "bytes 4000-9999/12000");
    res.set_content(body.substr(4000), "application/octet-stream");
  });
  CountingObserver observer;
  const TransferResult r = FetchOne(server.Url("/a.zip"), observer);
  EXPECT_EQ(r.Outcome, TransferOutcome::Failed);
  EXPECT_NE(r.Reason.find("10000 of 12000"), std::string::npos) << r.Reason;
  EXPECT_FALSE(dir.Exists("out.zip"));
  EXPECT_FALSE(dir.Exists("out.zip.part"));
  EXPECT_FALSE(dir.Exists("out.zip.part.validator"));
}

// A fetch of one part of a file takes that part and nothing else.
TEST_F(TransferEngineTest, APartOfAFileIsTakenOnlyAsThatVeryPart) {
  const std::string body = PatternBytes(10000);
  dir.Write("site/b.bin", body);
  server.ServeDirectory(dir.File("site"));
  struct Case {
    const char* Name;
    std::function<void(const httplib::Request&, httplib::Response&)> Answer;  // none: the file
    bool Taken;
  };
  const Case cases[] = {
      {"the part asked for", nullptr, true},
      {"the whole file instead",
       [&](const httplib::Request& req, httplib::Response& res) {
         const_cast<httplib::Request&>(req).ranges.clear();
         res.set_content(body, "application/octet-stream");
       },
       false},
      {"another part",
       [&](const httplib::Request& req, httplib::Response& res) {
         const_cast<httplib::Request&>(req).ranges.clear();
         res.status = 206;
         res.set_header("Content-Range", "bytes 0-499/10000");
         res.set_content(body.substr(0, 500), "application/octet-stream");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    server.ClearRoutes();
    std::filesystem::remove(dir.File("out.bin"));
    if (c.Answer) server.Route("/b.bin", c.Answer);
    TransferEngine engine(options);
    CountingObserver observer;
    TransferRequest request{server.Url("/b.bin"), dir.File("out.bin"), false, download, &observer};
    request.PartFirst = 4000;
    request.PartLength = 500;
    engine.Add(std::move(request));
    const TransferResult r = RunAll(engine).at(0);
    EXPECT_EQ(r.Outcome, c.Taken ? TransferOutcome::Complete : TransferOutcome::Failed) << r.Reason;
    EXPECT_EQ(dir.Exists("out.bin"), c.Taken);
    if (c.Taken) {
      EXPECT_EQ(dir.Read("out.bin"), body.substr(4000, 500));
    }
    const std::vector<testing::SeenRequest> seen = server.Requests();
    ASSERT_EQ(seen.size(), 1u);
    const auto range = seen[0].Headers.find("Range");
    ASSERT_NE(range, seen[0].Headers.end());
    EXPECT_EQ(range->second, "bytes=4000-4499");
    server.ClearRequests();
  }
}

TEST_F(TransferEngineTest, APartialFileTheServerCannotContinueStartsOverOnce) {
  const std::string body = PatternBytes(10000);
  struct Case {
    const char* name;
    std::string part;       // kept before the fetch
    std::string validator;  // "" : none kept
    std::size_t requests;   // the server sees
  };
  const Case cases[] = {
      // As long as the file: 416, then the whole file once more.
      {"416 past the end", body, "\"v\"", 2},
      // A part longer than the file, left by an older version.
      {"longer than the file", PatternBytes(20000), "\"v\"", 2},
      // No validator: the part cannot be trusted and is not asked to be continued.
      {"no validator", body.substr(0, 5000), "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.ClearRequests();
    std::filesystem::remove(dir.File("out.zip"));
    dir.Write("out.zip.part", c.part);
    if (!c.validator.empty()) dir.Write("out.zip.part.validator", c.validator);
    server.Resumable("/a.zip", ResumableFile{body, "\"v\"", "", std::string::npos, true});
    CountingObserver observer;
    const TransferResult r = FetchOne(server.Url("/a.zip"), observer);
    EXPECT_EQ(r.Outcome, TransferOutcome::Complete) << r.Reason;
    EXPECT_TRUE(dir.Read("out.zip") == body);
    EXPECT_EQ(server.Requests().size(), c.requests);
    EXPECT_FALSE(dir.Exists("out.zip.part"));
  }
}

// What an earlier run (or someone with access to the client folder) left at the
// names of a part and its validator is continued only when it is a part of this
// file with a short validator of its own; anything else goes, and the fetch starts
// clean. A link is never read through, nor what it leads to touched.
TEST_F(TransferEngineTest, LeftoversThatCannotBeContinuedAreDroppedAndTheFetchStartsClean) {
  namespace fs = std::filesystem;
  const std::string body = PatternBytes(10000);
  const std::string other = dir.Write("elsewhere/secret.txt", "the secret bytes");
  enum class Part { File, Folder, FolderWithFile, Link, Oversized };
  enum class Validator { Good, LinkToZero, LinkToOther, Huge, Folder, ControlBytes };
  struct Case {
    const char* name;
    Part part;
    Validator validator;
    bool partStays;  // a folder that holds a file is not ours to empty
  };
  const Case cases[] = {
      {"validator a link to /dev/zero", Part::File, Validator::LinkToZero, false},
      {"validator a link to another file", Part::File, Validator::LinkToOther, false},
      {"validator of 64 KiB", Part::File, Validator::Huge, false},
      {"validator a folder", Part::File, Validator::Folder, false},
      {"validator with a control byte", Part::File, Validator::ControlBytes, false},
      {"part a folder", Part::Folder, Validator::Good, false},
      {"part a folder holding a file", Part::FolderWithFile, Validator::Good, true},
      {"part a link to another file", Part::Link, Validator::Good, false},
      {"part larger than the fetch may be", Part::Oversized, Validator::Good, false},
  };
  const std::string part = dir.File("out.zip.part");
  const std::string validator = dir.File("out.zip.part.validator");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& name : {dir.File("out.zip"), part, validator}) fs::remove_all(name);
    switch (c.part) {
      case Part::File:
        dir.Write("out.zip.part", body.substr(0, 4000));
        break;
      case Part::Folder:
        fs::create_directory(part);
        break;
      case Part::FolderWithFile:
        dir.Write("out.zip.part/keep", "x");
        break;
      case Part::Link:
        fs::create_symlink(other, part);
        break;
      case Part::Oversized:
        dir.Write("out.zip.part", PatternBytes(20000));
        break;
    }
    switch (c.validator) {
      case Validator::Good:
        dir.Write("out.zip.part.validator", "\"v\"");
        break;
      case Validator::LinkToZero:
        fs::create_symlink("/dev/zero", validator);
        break;
      case Validator::LinkToOther:
        fs::create_symlink(other, validator);
        break;
      case Validator::Huge:
        dir.Write("out.zip.part.validator", std::string(65536, 'v'));
        break;
      case Validator::Folder:
        fs::create_directory(validator);
        break;
      case Validator::ControlBytes:
        dir.Write("out.zip.part.validator", "\"v\"\x1b[2J");
        break;
    }
    server.ClearRequests();
    server.Resumable("/a.zip", ResumableFile{body, "\"v\"", "", std::string::npos, true});
    download.MaxBytes = body.size();
    CountingObserver observer;
    const TransferResult r = FetchOne(server.Url("/a.zip"), observer);
    download.MaxBytes = 0;
    EXPECT_EQ(r.Outcome, TransferOutcome::Complete) << r.Reason;
    EXPECT_TRUE(dir.Read("out.zip") == body);
    // One request for the whole file: nothing of the leftovers was sent.
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Headers.count("If-Range"), 0u);
    EXPECT_EQ(requests[0].Headers.count("Range"), 0u);
    EXPECT_EQ(fs::exists(fs::symlink_status(part)), c.partStays);
    EXPECT_FALSE(fs::exists(fs::symlink_status(validator)));
    EXPECT_EQ(dir.Read("elsewhere/secret.txt"), "the secret bytes");
  }
  fs::remove_all(part);

  // Below a folder link out of the fetch's folder nothing there is removed.
  const TempDir outside;
  outside.Write("out.zip.part.validator", "\"v\"");
  fs::create_directory(outside.File("out.zip.part"));
  fs::create_symlink(outside.Path(), dir.File("linked"));
  download.Within = dir.Path();
  TransferEngine engine(options);
  CountingObserver observer;
  engine.Add(
      TransferRequest{server.Url("/a.zip"), dir.File("linked/out.zip"), true, download, &observer});
  const TransferResult r = RunAll(engine).at(0);
  EXPECT_NE(r.Outcome, TransferOutcome::Complete);
  EXPECT_TRUE(fs::is_directory(outside.File("out.zip.part")));
  EXPECT_EQ(outside.Read("out.zip.part.validator"), "\"v\"");
}

// A 206 continues the part only when the server's validator of the kind kept (an
// entity tag or a date) is still the one sent: a server that answers a range of a
// changed file whatever If-Range says is not spliced onto the old part.
TEST_F(TransferEngineTest, APartOfAChangedFileIsNeverAppendedWhicheverValidatorWasKept) {
  const std::string v1 = PatternBytes(30000);
  const std::string v2 = PatternBytes(30001).substr(1);
  struct Case {
    const char* name;
    std::string kept;                // the validator beside the part
    std::string etag, lastModified;  // what the server sends now
  };
  const Case cases[] = {
      {"entity tag", "\"v1\"", "\"v2\"", "Mon, 21 Dec 2026 10:00:00 GMT"},
      {"date", "Sun, 20 Dec 2026 09:00:00 GMT", "", "Mon, 21 Dec 2026 10:00:00 GMT"},
      {"date, with an entity tag beside it", "Sun, 20 Dec 2026 09:00:00 GMT", "W/\"w\"",
       "Mon, 21 Dec 2026 10:00:00 GMT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.File("out.zip"));
    dir.Write("out.zip.part", v1.substr(0, 10000));
    dir.Write("out.zip.part.validator", c.kept);
    server.ClearRequests();
    // The route holds its own copies: a server thread may still be in it when this
    // test's locals are gone.
    server.Route("/a.zip", [v2, etag = c.etag, lastModified = c.lastModified](
                               const httplib::Request& req, httplib::Response& res) {
      const std::string range = req.get_header_value("Range");
      const_cast<httplib::Request&>(req).ranges.clear();
      if (!etag.empty()) res.set_header("ETag", etag);
      res.set_header("Last-Modified", lastModified);
      std::size_t first = 0;
      if (range.rfind("bytes=", 0) == 0) {
        first = std::stoul(range.substr(6));
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                            std::to_string(v2.size() - 1) + "/" +
                                            std::to_string(v2.size()));
      }
      res.set_content(v2.substr(first), "application/octet-stream");
    });
    CountingObserver observer;
    const TransferResult r = FetchOne(server.Url("/a.zip"), observer);
    EXPECT_EQ(r.Outcome, TransferOutcome::Complete) << r.Reason;
    EXPECT_TRUE(dir.Read("out.zip") == v2);
    ASSERT_EQ(server.Requests().size(), 2u);
    EXPECT_EQ(server.Requests()[1].Headers.count("Range"), 0u);
  }
}

TEST_F(TransferEngineTest, WithoutResumeNothingOfABrokenFetchStays) {
  server.Resumable("/a.zip", ResumableFile{PatternBytes(50000), "\"v\"", "", 20000, true});
  CountingObserver observer;
  EXPECT_EQ(FetchOne(server.Url("/a.zip"), observer, false).Outcome, TransferOutcome::Failed);
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

// A bound passed ends the fetch with the Error that names it.
TEST_F(TransferEngineTest, BoundsEndAFetchWithAClearFailure) {
  auto message = [](const TransferResult& r) -> std::string {
    if (!r.Failure) return "(no failure)";
    try {
      std::rethrow_exception(r.Failure);
    } catch (const Error& e) {
      return e.what();
    }
  };
  server.Body("/big.zip", PatternBytes(200000));
  download.MaxBytes = 100000;
  CountingObserver big;
  const TransferResult r = FetchOne(server.Url("/big.zip"), big);
  EXPECT_EQ(r.Outcome, TransferOutcome::Failed);
  EXPECT_EQ(message(r), "Download stopped: more than 100000 bytes");
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
  // A body that announces no length is counted as it comes.
  server.CloseMidBody("/chunked.zip", PatternBytes(150000));
  CountingObserver chunked;
  const TransferResult c = FetchOne(server.Url("/chunked.zip"), chunked);
  EXPECT_EQ(c.Outcome, TransferOutcome::Failed);
  EXPECT_EQ(message(c), "Download stopped: more than 100000 bytes");
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));

  // A rate floor: two blocks, then silence far shorter than the stall timeout.
  download.MaxBytes = 0;
  download.MinRate = 1000;
  download.RateWindow = 500ms;
  server.StallMidBody("/slow.zip", PatternBytes(2048), 10s, "rest");
  CountingObserver slow;
  const auto start = Clock::now();
  const TransferResult s = FetchOne(server.Url("/slow.zip"), slow);
  EXPECT_EQ(s.Outcome, TransferOutcome::Failed);
  EXPECT_EQ(message(s), "Download stopped: slower than 1000 bytes a second for 0.5 s");
  EXPECT_LT(Clock::now() - start, 5s);
}

// Stop requested while fetches run, one of them from a silent server: all end,
// and a resumable one keeps its part for next time.
TEST_F(TransferEngineTest, AStopEndsEveryRunningFetchWithinASecond) {
  // Two blocks with a validator, then silence until the test ends.
  // Shared with the server's threads, which may outlive this test's body.
  auto release = std::make_shared<std::atomic<bool>>(false);
  server.Route("/silent.zip", [release](const httplib::Request&, httplib::Response& res) {
    res.set_header("ETag", "\"v\"");
    res.set_content_provider(100000, "application/octet-stream",
                             [release](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0) return sink.write(PatternBytes(2048).data(), 2048);
                               for (int i = 0; i < 6000 && !*release; ++i) {
                                 std::this_thread::sleep_for(10ms);
                               }
                               return false;
                             });
  });
  server.StallMidBody("/late.zip", "", 60s, "late");
  options.MaxParallel = 4;
  TransferEngine engine(options);
  CountingObserver o[3];
  engine.Add(TransferRequest{server.Url("/silent.zip"), dir.File("silent"), true, download, &o[0]});
  engine.Add(TransferRequest{server.Url("/late.zip"), dir.File("late"), true, download, &o[1]});
  engine.Add(TransferRequest{server.Url("/silent.zip"), dir.File("other"), false, download, &o[2]});
  // Until the first two blocks have come.
  while (o[0].last < 2048) engine.Run(50ms);
  for (auto& observer : o) observer.stop = true;
  const auto stopAt = Clock::now();
  const auto results = RunAll(engine);
  EXPECT_LT(Clock::now() - stopAt, 1s);
  ASSERT_EQ(results.size(), 3u);
  for (const auto& [id, r] : results) EXPECT_EQ(r.Outcome, TransferOutcome::Stopped) << id;
  EXPECT_EQ(dir.Read("silent.part").size(), 2048u);
  EXPECT_FALSE(dir.Exists("other"));
  EXPECT_FALSE(dir.Exists("silent"));
  *release = true;
}

// An engine that serves one job after another (the list fetch, then a pass):
// EndAll ends what runs and what waits without a word more to their observers,
// as a stop would, and the idle connection serves the next job.
TEST_F(TransferEngineTest, EndAllLeavesTheEngineAndItsConnectionForTheNextJob) {
  server.Body("/a.zip", PatternBytes(5000));
  server.StallMidBody("/late.zip", PatternBytes(2048), 30s, "rest");
  server.Body("/b.zip", PatternBytes(3000));
  options.MaxParallel = 1;
  TransferEngine engine(options);
  CountingObserver first, second;
  ASSERT_TRUE(RunAlone(
      engine, TransferRequest{server.Url("/a.zip"), dir.File("a"), false, download, &first}));
  EXPECT_EQ(engine.Unfinished(), 0u);
  // New limits between two jobs; the connection stays.
  engine.SetLimits(TransferEngineOptions{2, 0});
  ASSERT_TRUE(RunAlone(
      engine, TransferRequest{server.Url("/b.zip"), dir.File("b"), false, download, &second}));
  std::vector<testing::SeenRequest> seen = server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].RemotePort, seen[0].RemotePort) << "the first job's connection";

  CountingObserver late, waiting;
  engine.SetLimits(TransferEngineOptions{1, 0});
  engine.Add(TransferRequest{server.Url("/late.zip"), dir.File("late"), true, download, &late});
  engine.Add(TransferRequest{server.Url("/b.zip"), dir.File("b2"), false, download, &waiting});
  while (late.last < 2048) engine.Run(50ms);
  const std::size_t reports = late.reports;
  engine.EndAll();
  EXPECT_EQ(engine.Unfinished(), 0u);
  EXPECT_EQ(late.reports, reports);
  EXPECT_EQ(waiting.reports, 0u);
  EXPECT_FALSE(dir.Exists("late"));
  EXPECT_FALSE(dir.Exists("b2"));
  EXPECT_EQ(server.CountRequests("/b.zip"), 1u) << "what waited is never sent";

  CountingObserver again;
  ASSERT_TRUE(RunAlone(
      engine, TransferRequest{server.Url("/a.zip"), dir.File("a2"), false, download, &again}));
  EXPECT_EQ(dir.Read("a2"), PatternBytes(5000));
}

TEST_F(TransferEngineTest, TheBandwidthCapHoldsForAllFetchesTogether) {
  constexpr std::size_t kSize = 600 * 1024;
  for (int i = 0; i < 3; ++i) dir.Write("www/f" + std::to_string(i), PatternBytes(kSize));
  server.ServeDirectory(dir.File("www"));
  options.MaxParallel = 3;
  options.MaxBytesPerSecond = 600 * 1024;
  TransferEngine engine(options);
  CountingObserver o[3];
  for (int i = 0; i < 3; ++i) {
    engine.Add(TransferRequest{server.Url("/f" + std::to_string(i)),
                               dir.File("f" + std::to_string(i)), false, download, &o[i]});
  }
  const auto start = Clock::now();
  const auto results = RunAll(engine);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (const auto& [id, r] : results) EXPECT_EQ(r.Outcome, TransferOutcome::Complete) << id;
  // 1.8 MB at 600 KiB/s: never faster than the cap allows (5% of slack).
  const double rate = 3.0 * kSize / seconds;
  EXPECT_LE(rate, options.MaxBytesPerSecond * 1.05) << seconds << " s";
}

// nginx through testing/nginx.sh, serving folder on 127.0.0.1; it stops with the
// object however the test ends, a failed check or an exception included.
class Nginx {
 public:
  explicit Nginx(const std::string& folder) {
    const auto started =
        testing::RunAndWait({"bash", testing::SourceDir() + "/testing/nginx.sh", "start", folder});
    output_ = started.Output;
    if (started.ExitCode != 0) return;
    port_ = output_.substr(0, output_.find(' '));
    state_ = output_.substr(output_.find(' ') + 1);
    while (!state_.empty() && (state_.back() == '\n' || state_.back() == '\r')) state_.pop_back();
  }
  ~Nginx() {
    if (!state_.empty())
      testing::RunAndWait({"bash", testing::SourceDir() + "/testing/nginx.sh", "stop", state_});
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  bool Started() const { return !state_.empty(); }
  const std::string& Output() const { return output_; }
  const std::string& State() const { return state_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + port_ + path; }

 private:
  std::string output_, port_, state_;
};

// A server that answers requests on kept connections (keep-alive implied, no
// "Connection: close") and closes a connection unannounced after its answers-th
// answer, as a server out of connections closes kept idle ones; it does so to the
// first `closing` connections that get that far and keeps the others. With
// announce it says "Connection: close" in the answer before it closes.
// Counts the connections.
class ClosingServer {
 public:
  ClosingServer(bool announce, int answers = 1, int closing = INT_MAX)
      : announce_(announce), answers_(answers), closing_(closing) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 64) != 0) {
      throw std::runtime_error("cannot listen");
    }
    socklen_t length = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] { Accept(); });
  }
  ~ClosingServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    accepter_.join();
    for (std::thread& t : served_) t.join();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int Connections() const { return connections_.load(); }

 private:
  void Accept() {
    for (;;) {
      const int s = ::accept(listener_, nullptr, nullptr);
      if (s < 0) return;
      ++connections_;
      served_.emplace_back([this, s] { Serve(s); });
    }
  }
  void Serve(int s) {
    std::string received;
    char buffer[4096];
    for (int answered = 0;;) {
      std::size_t end;
      while ((end = received.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
      }
      if (end == std::string::npos) break;  // the client closed it
      received.erase(0, end + 4);
      const bool last = ++answered == answers_ && closed_.fetch_add(1) < closing_;
      // A little work, so fetches overlap as they do on a real server.
      std::this_thread::sleep_for(5ms);
      const std::string body(1000, 'b');
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
          (last && announce_ ? "Connection: close\r\n" : "") + "\r\n" + body;
      ::send(s, answer.data(), answer.size(), MSG_NOSIGNAL);
      if (last) break;
    }
    ::close(s);
  }

  bool announce_;
  int answers_;
  int closing_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<int> closed_{0};
  std::thread accepter_;
  std::vector<std::thread> served_;
};

// A server that closes kept connections unannounced while the fetches go on (one
// out of connections) gets one at a time from then on, from the first connection
// lost; one that announces each close, and one that keeps its connections, keep
// all MaxParallel.
TEST_F(TransferEngineTest, KeptConnectionsClosedUnderLoadLowerTheFetchesAtOnce) {
  struct Case {
    const char* name;
    int server;  // 0: keeps its connections (HttpServer), 1: closes each unannounced,
                 // 2: announces each close, 3: closes one unannounced after 2 answers
    int fetches;
    std::size_t capacityAfter;
  } cases[] = {{"keeps", 0, 16, 4},
               {"closes each unannounced", 1, 8, 1},
               {"announces each close", 2, 12, 4},
               {"closes one kept connection once", 3, 16, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer keeping;
    keeping.Body("/f", std::string(1000, 'b'));
    std::optional<ClosingServer> closing;
    if (c.server == 1 || c.server == 2) closing.emplace(c.server == 2);
    if (c.server == 3) closing.emplace(false, 2, 1);
    options.MaxParallel = 4;
    TransferEngine engine(options);
    std::vector<std::unique_ptr<CountingObserver>> observers;
    for (int i = 0; i < c.fetches; ++i) {
      observers.push_back(std::make_unique<CountingObserver>());
      engine.Add(TransferRequest{closing ? closing->Url("/f") : keeping.Url("/f"),
                                 dir.File("f" + std::to_string(i)), false, download,
                                 observers.back().get()});
    }
    const auto results = RunAll(engine);
    ASSERT_EQ(results.size(), static_cast<std::size_t>(c.fetches));
    for (const auto& [id, r] : results) EXPECT_EQ(r.Outcome, TransferOutcome::Complete) << id;
    EXPECT_EQ(engine.Capacity(), c.capacityAfter);
    if (c.server == 0) {
      // All MaxParallel ran at once, each on a connection kept for the next.
      EXPECT_EQ(keeping.CountConnections(), 4u);
    }
    if (c.server == 1) {
      // Each fetch needs a connection of its own there; they stop coming four at once.
      EXPECT_EQ(closing->Connections(), c.fetches);
    }
    if (c.server == 3) {
      // The four it ran on, and the one that replaced the closed one.
      EXPECT_EQ(closing->Connections(), 5);
    }
  }
}

// Under a cap, the fetches running at once share it: each gets bytes all along, so
// none sits idle until the server's send timeout ends its connection (nginx with
// a send timeout of 1 s and a small send buffer, as a busy server has).
TEST_F(TransferEngineTest, TheCapIsSharedSoNoFetchIsLeftIdleUntilNginxGivesUp) {
  constexpr std::size_t kSize = 1 << 20;
  for (int i = 0; i < 3; ++i) dir.Write("www/f" + std::to_string(i), PatternBytes(kSize + i));
  testing::ScopedEnv env;
  env.Set("DM_NGINX_HTTP", "send_timeout 1s;");
  env.Set("DM_NGINX_LISTEN", "sndbuf=32k");
  const Nginx nginx(dir.File("www"));
  ASSERT_TRUE(nginx.Started()) << nginx.Output();
  options.MaxParallel = 3;
  options.MaxBytesPerSecond = 1 << 20;
  TransferEngine engine(options);
  CountingObserver o[3];
  for (int i = 0; i < 3; ++i) {
    engine.Add(TransferRequest{nginx.Url("/f" + std::to_string(i)),
                               dir.File("f" + std::to_string(i)), false, download, &o[i]});
  }
  std::map<std::size_t, TransferResult> results;
  while (engine.Unfinished() > 0) {
    for (TransferResult& r : engine.Run(10s)) {
      if (results.empty() && r.Outcome == TransferOutcome::Complete) {
        // When the first is whole, the others have had their shares all along.
        for (std::size_t i = 0; i < 3; ++i) {
          if (i != r.Id) {
            EXPECT_GE(o[i].last, static_cast<std::int64_t>(kSize / 4)) << i;
          }
        }
      }
      results[r.Id] = std::move(r);
    }
  }
  ASSERT_EQ(results.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(results.at(i).Outcome, TransferOutcome::Complete) << i << results.at(i).Reason;
    EXPECT_TRUE(dir.Read("f" + std::to_string(i)) == PatternBytes(kSize + i)) << i;
  }
}

// Real servers: a fetch stopped at half asks `duskmere serve` and nginx for the rest.
class ResumeAgainstServerTest : public TransferEngineTest {
 protected:
  void Check(const std::string& url, const std::function<std::string()>& lastStatus) {
    CountingObserver first;
    first.stopAfterBytes = 1 << 20;
    EXPECT_EQ(FetchOne(url, first).Outcome, TransferOutcome::Stopped);
    const auto kept = std::filesystem::file_size(dir.File("out.zip.part"));
    EXPECT_GE(kept, 1u << 20);
    CountingObserver second;
    EXPECT_EQ(FetchOne(url, second).Outcome, TransferOutcome::Complete);
    EXPECT_EQ(received, static_cast<std::int64_t>(body.size() - kept));
    EXPECT_TRUE(dir.Read("out.zip") == body);
    EXPECT_EQ(lastStatus(), "206");
    // The file changes on the server: the kept part is not continued.
    first.stop = false;
    CountingObserver third;
    third.stopAfterBytes = 1 << 20;
    FetchOne(url, third);
    // Published later: nginx's entity tag counts whole seconds.
    const std::string changed = PatternBytes(body.size() + 1).substr(1);
    dir.Write("www/a.zip", changed);
    std::filesystem::last_write_time(dir.File("www/a.zip"),
                                     std::filesystem::file_time_type::clock::now() + 10s);
    CountingObserver fourth;
    EXPECT_EQ(FetchOne(url, fourth).Outcome, TransferOutcome::Complete);
    EXPECT_EQ(received, static_cast<std::int64_t>(changed.size()));
    EXPECT_TRUE(dir.Read("out.zip") == changed);
    EXPECT_EQ(lastStatus(), "200");
  }

  const std::string body = PatternBytes(3 << 20);
};

TEST_F(ResumeAgainstServerTest, DuskmereServe) {
  dir.Write("www/a.zip", body);
  testing::Subprocess serve({DM_TOOL_PATH, "serve", dir.File("www"), "--port", "0"});
  const std::string first = serve.ReadLine().value_or("");
  const std::size_t colon = first.rfind(':');
  ASSERT_NE(colon, std::string::npos) << first;
  const int port = std::stoi(first.substr(colon + 1));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/a.zip";
  // The server logs "GET /a.zip STATUS BYTES" for every answer.
  Check(url, [&] {
    std::string status;
    while (auto line = serve.ReadLine(200ms)) status = line->substr(11, 3);
    return status;
  });
}

TEST_F(ResumeAgainstServerTest, Nginx) {
  dir.Write("www/a.zip", body);
  const Nginx nginx(dir.File("www"));
  ASSERT_TRUE(nginx.Started()) << nginx.Output();
  Check(nginx.Url("/a.zip"), [&] {
    std::ifstream log(nginx.State() + "/access.log");
    std::string line, status;
    while (std::getline(log, line)) {
      const std::size_t q = line.find("\" ");
      if (q != std::string::npos) status = line.substr(q + 2, 3);
    }
    return status;
  });
}

// Through the latency emulator the connections are kept too: 20 fetches on at
// most as many connections as run at once.
TEST_F(TransferEngineTest, ConnectionsAreReusedAcrossALink) {
  for (int i = 0; i < 20; ++i) dir.Write("www/f" + std::to_string(i), PatternBytes(8192));
  server.ServeDirectory(dir.File("www"));
  testing::LatencyProxy link({server.Port(), 20, 40, 0});
  options.MaxParallel = 4;
  TransferEngine engine(options);
  std::vector<CountingObserver> o(20);
  for (int i = 0; i < 20; ++i) {
    engine.Add(TransferRequest{link.Url("/f" + std::to_string(i)),
                               dir.File("f" + std::to_string(i)), false, download,
                               &o[static_cast<std::size_t>(i)]});
  }
  const auto results = RunAll(engine);
  for (const auto& [id, r] : results)
    EXPECT_EQ(r.Outcome, TransferOutcome::Complete) << id << r.Reason;
  EXPECT_LE(server.CountConnections(), 4u);
  EXPECT_EQ(server.Requests().size(), 20u);
}

// nginx over TLS with HTTP/2, its certificate from a CA made for the test and
// trusted through DM_CA_FILE: the fetches of an engine share one connection,
// many at once, however many may run.
TEST_F(TransferEngineTest, HttpsFetchesShareOneHttp2Connection) {
  const testing::TrialCa ca(dir.File("ca"));
  testing::ScopedEnv env;
  env.Set(kCaFileVariable, ca.CaFile);
  constexpr int kFiles = 30;
  for (int i = 0; i < kFiles; ++i) dir.Write("www/f" + std::to_string(i), PatternBytes(8192 + i));
  testing::Nginx nginx(dir.File("www"), &ca);
  options.MaxParallel = 8;
  TransferEngine engine(options);
  std::vector<CountingObserver> o(kFiles);
  for (int i = 0; i < kFiles; ++i) {
    engine.Add(TransferRequest{nginx.Url("/f" + std::to_string(i)),
                               dir.File("f" + std::to_string(i)), false, download,
                               &o[static_cast<std::size_t>(i)]});
  }
  const auto results = RunAll(engine);
  for (const auto& [id, r] : results) {
    EXPECT_EQ(r.Outcome, TransferOutcome::Complete) << id << r.Reason;
    EXPECT_TRUE(dir.Read("f" + std::to_string(id)) ==
                PatternBytes(8192 + static_cast<std::size_t>(id)));
  }
  // conn.log: "CONNECTION REQUESTS MSEC URI"; access.log names the protocol.
  std::istringstream conn(nginx.Log("conn.log"));
  std::set<std::string> connections;
  std::size_t requests = 0;
  for (std::string id, rest; conn >> id && std::getline(conn, rest); ++requests)
    connections.insert(id);
  EXPECT_EQ(requests, static_cast<std::size_t>(kFiles));
  EXPECT_EQ(connections.size(), 1u) << nginx.Log("conn.log");
  const std::string access = nginx.Log("access.log");
  EXPECT_NE(access.find("HTTP/2.0"), std::string::npos) << access;
  EXPECT_EQ(access.find("HTTP/1.1"), std::string::npos) << access;
}

// A server whose certificate no trusted CA signed is refused, the message naming
// it; the same server is fetched from once its CA is the one trusted.
TEST_F(TransferEngineTest, HttpsRefusesACertificateOfAnotherCa) {
  const testing::TrialCa ca(dir.File("ca"));
  const testing::TrialCa other(dir.File("other"));
  dir.Write("www/f", "body");
  testing::Nginx nginx(dir.File("www"), &ca);
  testing::ScopedEnv env;
  SilentFetchObserver quiet;
  env.Set(kCaFileVariable, other.CaFile);
  dir.Write("out", "previous");
  try {
    DownloadFile(nginx.Url("/f"), dir.File("out"), quiet, download);
    ADD_FAILURE() << "a certificate of another CA was taken";
  } catch (const Error& e) {
    const std::string want =
        "The certificate of 127.0.0.1:" + std::to_string(nginx.Port()) + " could not be verified";
    EXPECT_EQ(std::string(e.what()).substr(0, want.size()), want);
  }
  EXPECT_EQ(dir.Read("out"), "previous");
  EXPECT_EQ(nginx.Log("access.log"), "");  // no request went out
  env.Set(kCaFileVariable, ca.CaFile);
  EXPECT_TRUE(DownloadFile(nginx.Url("/f"), dir.File("out"), quiet, download));
  EXPECT_EQ(dir.Read("out"), "body");
}

}  // namespace
}  // namespace duskmere
