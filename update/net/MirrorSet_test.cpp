#include "update/net/MirrorSet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>

#include "platform/Error.h"
#include "platform/Platform.h"
#include "testing/HttpServer.h"
#include "testing/TempDir.h"
#include "testing/ZipBuilder.h"
#include "update/net/TransferEngine.h"
#include "update/pass/CheckPass.h"

namespace duskmere {
namespace {

using testing::CrcOf;
using testing::HttpServer;
using testing::ResumableFile;
using testing::TempDir;
using testing::ZipBuilder;

TEST(MirrorSetTest, PicksTheLeastBusyUsableMirrorAndKeepsWhatFailed) {
  MirrorSet set;
  set.Configure({"http://a/", "", "http://b/", "http://a/", "http://c/"});
  ASSERT_EQ(set.Size(), 3u);  // the empty one and the repeat dropped
  EXPECT_EQ(set.Pick(), 0u);
  set.Began(0);
  EXPECT_EQ(set.Pick(), 1u);
  set.Began(1);
  set.Began(1);
  EXPECT_EQ(set.Pick(), 2u);
  set.Began(2);
  EXPECT_EQ(set.Pick(), 0u);  // a on one fetch, b on two, c on one: the earlier
  set.Ended(1);
  set.Ended(1);
  EXPECT_EQ(set.Pick(), 1u);
  EXPECT_EQ(set.Pick({1}), 0u);
  set.SetAside(0);
  EXPECT_EQ(set.Pick({1}), 2u);
  EXPECT_EQ(set.UsableCount(), 2u);
  // Everything untried is set aside: the first of those, then nothing.
  set.SetAside(2);
  EXPECT_EQ(set.Pick({1}), 0u);
  EXPECT_EQ(set.Pick({1, 0}), 2u);
  EXPECT_EQ(set.Pick({0, 1, 2}), std::nullopt);
  // A new configuration keeps the mirrors set aside, and counts nothing running.
  set.Began(1);
  set.Configure({"http://c/", "http://d/", "http://b/"});
  ASSERT_EQ(set.Size(), 3u);
  EXPECT_FALSE(set.Usable(0));
  EXPECT_TRUE(set.Usable(1));
  EXPECT_EQ(set.Pick(), 1u);
  set.Began(1);
  EXPECT_EQ(set.Pick(), 2u);  // b runs nothing after the new configuration
  set.Configure({"http://c/", "http://d/"});
  set.Add("http://d/");
  set.Add("ftp://e/");
  set.Add("https://f/");
  EXPECT_EQ(set.Size(), 3u);
  EXPECT_EQ(set.Base(2), "https://f/");
}

TEST(MirrorSetTest, LocalFailuresAreNoMirrorsFault) {
  const std::map<std::string, bool> cases = {
      {kDownloadFailedMessage, true},
      {kCrcMismatchMessage, true},
      {"List index out of bounds (0)", true},
      {"Download stopped: slower than 1024 bytes a second for 60 s", true},
      {"bad signature", true},
      {"The certificate of 127.0.0.1:1 could not be verified (x)", true},
      {"Cannot create file \"/x/a.utmp.part\". No space left on device", false},
      {"Cannot write file \"/x/a.utmp.part\". No space left on device", false},
      {"Cannot replace file \"/x/a\". Permission denied", false},
      {"Stream write error", false},
  };
  for (const auto& [message, mirrors] : cases)
    EXPECT_EQ(IsMirrorFault(Error(message)), mirrors) << message;
  // Told again under another text, a local failure stays one.
  const Error local = platform::SystemError("Cannot create file", "/x/updates.lst.utmp", ENOSPC);
  EXPECT_FALSE(IsMirrorFault(Error("ERROR: updates.lst: " + std::string(local.what()), local)));
  EXPECT_TRUE(IsMirrorFault(Error("ERROR: updates.lst: Download stopped: more than 8 bytes")));
}

// One file over the mirrors: a mirror's fault moves it to the next, each such
// mirror set aside; a local failure, and the last mirror's, go up at once.
TEST(MirrorSetTest, OverMirrorsMovesOnOnlyForAMirrorsFault) {
  MirrorSet set;
  set.Configure({"http://a/", "http://b/", "http://c/"});
  std::vector<std::string> asked;
  DownloadOptions retried;
  retried.Retry.MaxRetries = 3;
  OverMirrors(set, [&](const MirrorRoute& route) {
    asked.push_back(route.Base);
    // Retries only on the last mirror left.
    EXPECT_EQ(RouteOptions(set, route, retried).Retry.MaxRetries,
              route.Base == "http://c/" ? 3 : 0);
    if (route.Base != "http://c/") throw Error(kDownloadFailedMessage);
  });
  EXPECT_EQ(asked, (std::vector<std::string>{"http://a/", "http://b/", "http://c/"}));
  EXPECT_FALSE(set.Usable(0));
  EXPECT_FALSE(set.Usable(1));
  EXPECT_TRUE(set.Usable(2));
  asked.clear();
  EXPECT_THROW(OverMirrors(set,
                           [&](const MirrorRoute& route) {
                             asked.push_back(route.Base);
                             throw Error("Cannot write file \"/x/a.uidx\". No space left");
                           }),
               Error);
  EXPECT_EQ(asked, (std::vector<std::string>{"http://c/"}));
  EXPECT_TRUE(set.Usable(2));
  // Every mirror failing: each asked once, the last failure raised.
  asked.clear();
  try {
    OverMirrors(set, [&](const MirrorRoute& route) {
      asked.push_back(route.Base);
      throw Error("failed on " + route.Base);
    });
    ADD_FAILURE() << "no failure raised";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "failed on " + asked.back());
  }
  EXPECT_EQ(asked.size(), 3u);
  EXPECT_EQ(set.UsableCount(), 0u);
  EXPECT_THROW(OverMirrors(*std::make_unique<MirrorSet>(), [](const MirrorRoute&) {}), Error);
}

// Bytes that do not compress.
std::string Noise(std::size_t count, std::uint32_t seed = 12345) {
  std::string out(count, '\0');
  for (char& c : out) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

// A pass over files published on several local servers, one launcher's mirrors.
class MirrorPassTest : public ::testing::TestWithParam<int> {
 protected:
  MirrorPassTest() {
    launcher.BaseDir = dir.Path() + "\\";
    launcher.StartupPass = kStartupPassOver;
    launcher.Downloads = GetParam();
  }

  void UseMirrors(const std::vector<std::string>& bases) {
    launcher.UrlList = {"", bases.front()};
    launcher.Mirrors.assign(bases.begin() + 1, bases.end());
  }

  // count files, each an archive on every server given; returns their contents.
  std::vector<std::string> Publish(int count, const std::vector<HttpServer*>& servers,
                                   std::size_t size = 20000) {
    std::vector<std::string> contents;
    launcher.PendingList.clear();
    for (int i = 0; i < count; ++i) {
      const std::string name = "f" + std::to_string(i);
      contents.push_back(Noise(size, static_cast<std::uint32_t>(i + 1)));
      const std::string archive = ZipBuilder::SingleEntry("entry", contents.back());
      for (HttpServer* s : servers) s->Body("/data/" + name + ".zip", archive);
      launcher.PendingList.push_back("data\\" + name + "|" + CrcOf(contents.back()) + "|" +
                                     std::to_string(archive.size()) + "|n");
    }
    return contents;
  }

  PassResult Run(DownloadOptions options = DownloadOptions{"dm-test"}) {
    PassContext context{launcher, queue, stop, zip, options};
    context.Mirrors = &mirrors;
    const PassResult r = CheckPass(context);
    queue.Discard();
    return r;
  }

  void ExpectFiles(const std::vector<std::string>& contents) {
    for (std::size_t i = 0; i < contents.size(); ++i)
      EXPECT_TRUE(dir.Read("data/f" + std::to_string(i)) == contents[i]) << i;
  }

  TempDir dir;
  HttpServer first, second, third;
  Launcher launcher;
  ReportQueue queue;
  StopFlag stop;
  TZipReader zip;
  MirrorSet mirrors;
};

// Every way a mirror fails moves the pass on to the next one, which then has the
// mirror's share too: the failing mirror gets nothing more for the rest of the run.
TEST_P(MirrorPassTest, AFailingMirrorIsSetAsideAndTheNextServesTheFile) {
  struct Case {
    const char* name;
    std::function<void(HttpServer&, const std::string& path, const std::string& archive)> fault;
  };
  const std::vector<Case> cases = {
      {"404", [](HttpServer& s, const std::string& p, const std::string&) { s.Status(p, 404); }},
      {"503", [](HttpServer& s, const std::string& p, const std::string&) { s.Status(p, 503); }},
      {"reset mid-body",
       [](HttpServer& s, const std::string& p, const std::string& a) {
         s.CloseMidBody(p, a.substr(0, a.size() / 2));
       }},
      {"short body",
       [](HttpServer& s, const std::string& p, const std::string& a) {
         s.ShortBody(p, a.substr(0, a.size() / 2), a.size());
       }},
      {"another file's archive",
       [](HttpServer& s, const std::string& p, const std::string&) {
         s.Body(p, ZipBuilder::SingleEntry("entry", "not this file"));
       }},
      {"no archive at all", [](HttpServer& s, const std::string& p,
                               const std::string& a) { s.Body(p, std::string(a.size(), 'x')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir fresh;
    launcher.BaseDir = fresh.Path() + "\\";
    mirrors = MirrorSet();
    first.ClearRoutes();
    second.ClearRoutes();
    first.ClearRequests();
    second.ClearRequests();
    const std::vector<std::string> contents = Publish(6, {&second});
    for (int i = 0; i < 6; ++i) {
      const std::string path = "/data/f" + std::to_string(i) + ".zip";
      c.fault(first, path, ZipBuilder::SingleEntry("entry", contents[static_cast<std::size_t>(i)]));
    }
    UseMirrors({first.Url("/"), second.Url("/")});
    const PassResult r = Run();
    EXPECT_TRUE(r.Ended);
    EXPECT_EQ(r.FailedRecords, 0);
    for (std::size_t i = 0; i < contents.size(); ++i)
      EXPECT_TRUE(fresh.Read("data/f" + std::to_string(i)) == contents[i]) << i;
    EXPECT_FALSE(mirrors.Usable(0));
    EXPECT_TRUE(mirrors.Usable(1));
    // At most the fetches that were on their way when it first failed.
    EXPECT_LE(first.Requests().size(), static_cast<std::size_t>(2 * GetParam())) << c.name;
    EXPECT_GE(second.CountRequests("/data/f0.zip"), 1u);
    // The next pass of the run asks it nothing.
    for (int i = 0; i < 6; ++i) fresh.Write("data/f" + std::to_string(i), "old");
    first.ClearRequests();
    launcher.PendingList.clear();
    Publish(6, {&second});
    EXPECT_EQ(Run().FailedRecords, 0);
    EXPECT_EQ(first.Requests().size(), 0u);
  }
}

TEST_P(MirrorPassTest, ARefusedMirrorCostsNothingButAConnection) {
  const std::vector<std::string> contents = Publish(4, {&second});
  // Port 1 on loopback: nothing listens there.
  UseMirrors({"http://127.0.0.1:1/", second.Url("/")});
  const PassResult r = Run();
  EXPECT_EQ(r.FailedRecords, 0);
  ExpectFiles(contents);
  EXPECT_FALSE(mirrors.Usable(0));
}

TEST_P(MirrorPassTest, WhenEveryMirrorFailsTheFileFailsOnceEachWasAsked) {
  Publish(2, {});
  for (HttpServer* s : {&first, &second}) {
    s->Status("/data/f0.zip", 500);
    s->Status("/data/f1.zip", 404);
  }
  UseMirrors({first.Url("/"), second.Url("/")});
  const PassResult r = Run();
  EXPECT_TRUE(r.Ended);
  EXPECT_EQ(r.FailedRecords, 2);
  // Each file was asked of each mirror once, even with both set aside; the one
  // that failed for the server's trouble (500) once more at the end of the pass,
  // the one the servers do not have (404) not again.
  for (HttpServer* s : {&first, &second}) {
    EXPECT_EQ(s->CountRequests("/data/f0.zip"), 2u);
    EXPECT_EQ(s->CountRequests("/data/f1.zip"), 1u);
  }
}

// A fetch that fails on a mirror is not tried again there while another mirror is
// left to ask: moving on is its retry. On the last mirror it is retried as always.
TEST_P(MirrorPassTest, AFailedFetchWaitsForNoRetryWhileAnotherMirrorIsLeft) {
  const std::vector<std::string> contents = Publish(4, {&second});
  for (int i = 0; i < 4; ++i) first.Status("/data/f" + std::to_string(i) + ".zip", 503);
  // The last mirror fails f0 once, then serves it.
  const std::string f0 = ZipBuilder::SingleEntry("entry", contents[0]);
  std::atomic<int> asked = 0;  // counted on the server's thread
  second.Route("/data/f0.zip", [&asked, f0](const httplib::Request&, httplib::Response& res) {
    if (asked++ == 0) {
      res.status = 503;
      return;
    }
    res.set_content(f0, "application/octet-stream");
  });
  UseMirrors({first.Url("/"), second.Url("/")});
  DownloadOptions options{"dm-test"};
  options.Retry.MaxRetries = 3;
  options.Retry.BaseDelay = std::chrono::milliseconds(20);
  const PassResult r = Run(options);
  EXPECT_EQ(r.FailedRecords, 0);
  ExpectFiles(contents);
  for (int i = 0; i < 4; ++i)
    EXPECT_LE(first.CountRequests("/data/f" + std::to_string(i) + ".zip"), 1u) << i;
  EXPECT_EQ(asked, 2);
}

TEST_P(MirrorPassTest, DownloadsSpreadOverTheMirrorsThatAreUp) {
  if (GetParam() == 1) GTEST_SKIP() << "one download at a time has nothing to spread";
  const std::vector<std::string> contents = Publish(12, {&first, &second, &third});
  UseMirrors({first.Url("/"), second.Url("/"), third.Url("/")});
  EXPECT_EQ(Run().FailedRecords, 0);
  ExpectFiles(contents);
  std::size_t total = 0;
  for (HttpServer* s : {&first, &second, &third}) {
    EXPECT_GE(s->Requests().size(), 2u);
    total += s->Requests().size();
  }
  EXPECT_EQ(total, 12u);
}

// A part kept from one mirror is continued on the next only under the same
// validator; a whole that then fails is fetched once more from byte 0, and the
// mirror that continued it is not blamed for it.
TEST_P(MirrorPassTest, APartIsContinuedOnAnotherMirrorOnlyUnderItsValidator) {
  const std::string content = Noise(300000);
  const std::string archive = ZipBuilder::SingleEntry("entry", content, testing::kStored);
  std::string corrupt = archive;
  for (std::size_t i = 1000; i < 2000; ++i) corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5a);
  struct Case {
    const char* name;
    std::string firstBody;
    std::string secondTag;
    std::size_t requests;  // the second mirror's requests
  };
  const std::vector<Case> cases = {
      {"same validator", archive, "\"v1\"", 1},
      {"another validator", archive, "\"v2\"", 1},
      {"same validator, bad part", corrupt, "\"v1\"", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir fresh;
    launcher.BaseDir = fresh.Path() + "\\";
    mirrors = MirrorSet();
    first.ClearRequests();
    second.ClearRequests();
    first.Resumable("/data/f0.zip",
                    ResumableFile{c.firstBody, "\"v1\"", "", archive.size() / 2, true});
    second.Resumable("/data/f0.zip",
                     ResumableFile{archive, c.secondTag, "", std::string::npos, true});
    launcher.PendingList = {"data\\f0|" + CrcOf(content) + "|" + std::to_string(archive.size()) +
                            "|n"};
    UseMirrors({first.Url("/"), second.Url("/")});
    const PassResult r = Run();
    EXPECT_EQ(r.FailedRecords, 0);
    EXPECT_TRUE(fresh.Read("data/f0") == content);
    const std::vector<testing::SeenRequest> seen = second.Requests();
    ASSERT_EQ(seen.size(), c.requests);
    EXPECT_EQ(seen[0].Headers.count("Range"), 1u);
    EXPECT_EQ(seen[0].Headers.find("If-Range")->second, "\"v1\"");
    if (c.requests > 1) {
      EXPECT_EQ(seen[1].Headers.count("Range"), 0u);
    }
    EXPECT_TRUE(mirrors.Usable(1));
    EXPECT_FALSE(std::filesystem::exists(fresh.File("data/f0.utmp.part")));
  }
}

INSTANTIATE_TEST_SUITE_P(Downloads, MirrorPassTest, ::testing::Values(1, 4));

}  // namespace
}  // namespace duskmere
