// The update list kept between runs, against the test server on 127.0.0.1
// answering conditional requests as a web server does: an unchanged list costs a
// 304 and is taken from the kept file, checked like a fetched one; a damaged,
// foreign or refused kept list is never used.
#include "update/trust/KeptList.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>

#include "platform/Error.h"
#include "platform/FileFaults.h"
#include "testing/FileFault.h"
#include "testing/HttpServer.h"
#include "testing/SignedTree.h"
#include "testing/TempDir.h"
#include "update/list/UpdateList.h"
#include "update/pass/Workflow.h"
#include "update/trust/ListState.h"

namespace duskmere {
namespace {

using testing::HttpServer;
using testing::SignedTree;
using testing::TempDir;

std::string ListText(int records, const std::string& stem = "f") {
  std::string text = "[files]\r\nfcount=" + std::to_string(records + 1) + "\r\n";
  for (int i = 1; i <= records; ++i)
    text += "F" + std::to_string(i) + "=" + stem + std::to_string(i) + ".txt|891568578|120|c\r\n";
  return text;
}

// The start-up records of ListText(records, stem).
std::vector<std::string> Records(int records, const std::string& stem) {
  std::vector<std::string> out;
  for (int i = 1; i <= records; ++i)
    out.push_back(stem + std::to_string(i) + ".txt|891568578|120|c");
  return out;
}

std::string Gzip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 16 + 15, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

class KeptListTest : public ::testing::Test {
 protected:
  KeptListTest() {
    server.ServeDirectory(www.Path());
    server.AnswerConditionals();
    launcher.BaseDir = client.Path() + "\\";
    launcher.UrlList = {"", server.Url("/")};
  }

  // One launch's list fetch, then the end of the run (updates.lst deleted).
  ListFetchResult Launch(bool close = true) {
    launcher.PendingList.clear();
    const ListFetchResult r = FetchUpdateList(launcher, observer, DownloadOptions{"dm-test"});
    got = client.Exists("updates.lst") ? client.Read("updates.lst") : "";
    if (close) std::filesystem::remove(client.File("updates.lst"));
    return r;
  }

  // Whether the last request for the list asked only for a change.
  bool LastAskedConditionally() const {
    const auto requests = server.Requests();
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
      if (it->Path == "/updates.lst") return it->Headers.count("If-None-Match") > 0;
    }
    return false;
  }

  TempDir www, client;
  HttpServer server;
  Launcher launcher;
  SilentFetchObserver observer;
  std::string got;
};

TEST_F(KeptListTest, AnUnchangedListCostsA304AndIsTakenFromTheKeptFile) {
  const std::string first = ListText(3);
  www.Write("updates.lst", first);
  ASSERT_EQ(Launch().Outcome, ListFetch::Fetched);
  EXPECT_EQ(got, first);
  EXPECT_FALSE(LastAskedConditionally());
  EXPECT_TRUE(client.Exists(kKeptListName));
  EXPECT_EQ(launcher.PendingList.size(), 3u);

  // Next launch: asked for a change only; the answer has no body.
  const std::uint64_t served = server.FileBytesServed();
  ASSERT_EQ(Launch().Outcome, ListFetch::Fetched);
  EXPECT_TRUE(LastAskedConditionally());
  EXPECT_EQ(server.NotModifiedAnswers(), 1u);
  EXPECT_EQ(server.FileBytesServed(), served);
  EXPECT_EQ(got, first);
  EXPECT_EQ(launcher.PendingList.size(), 3u);
  // The gzip encoding is offered.
  const auto requests = server.Requests();
  ASSERT_TRUE(requests.back().Headers.count("Accept-Encoding"));
  EXPECT_NE(requests.back().Headers.find("Accept-Encoding")->second.find("gzip"),
            std::string::npos);

  // A new list is fetched whole and kept in place of the old one.
  const std::string second = ListText(5);
  www.Write("updates.lst", second);
  ASSERT_EQ(Launch().Outcome, ListFetch::Fetched);
  EXPECT_EQ(got, second);
  EXPECT_EQ(server.NotModifiedAnswers(), 1u);
  ASSERT_EQ(Launch().Outcome, ListFetch::Fetched);
  EXPECT_EQ(got, second);
  EXPECT_EQ(server.NotModifiedAnswers(), 2u);
  EXPECT_EQ(launcher.PendingList.size(), 5u);
}

TEST_F(KeptListTest, AStaleQueueCacheBesideANewKeptListIsNotUsed) {
  www.Write("updates.lst", ListText(3, "old"));
  ASSERT_EQ(Launch().Outcome, ListFetch::Fetched);
  EXPECT_FALSE(client.Exists(kQueueCacheName));  // a fetched list is queued from itself
  const ListFetchResult unchanged = Launch();
  ASSERT_TRUE(unchanged.Kept);
  EXPECT_EQ(launcher.PendingList, Records(3, "old"));
  ASSERT_TRUE(client.Exists(kQueueCacheName));
  const std::string stale = client.Read(kQueueCacheName);
  EXPECT_EQ(Launch().Kept, unchanged.Kept);  // the same bytes: the cache is taken
  EXPECT_EQ(launcher.PendingList, Records(3, "old"));

  // A new list, fetched and kept: the old list's cache stays beside it.
  www.Write("updates.lst", ListText(4, "new"));
  const ListFetchResult fetched = Launch();
  EXPECT_FALSE(fetched.Kept);
  EXPECT_EQ(launcher.PendingList, Records(4, "new"));
  client.Write(kQueueCacheName, stale);
  const ListFetchResult kept = Launch();
  ASSERT_TRUE(kept.Kept);
  EXPECT_EQ(server.NotModifiedAnswers(), 3u);
  EXPECT_NE(kept.Kept, unchanged.Kept);
  EXPECT_EQ(launcher.PendingList, Records(4, "new"));
  EXPECT_NE(client.Read(kQueueCacheName), stale);  // made again for the new list
  ASSERT_EQ(Launch().Outcome, ListFetch::Fetched);
  EXPECT_EQ(launcher.PendingList, Records(4, "new"));

  // A list the server sends is never queued from a cache, even one of its own bytes.
  CachedQueue forged;
  forged.Pending = {"forged.txt|1|1|c"};
  WriteQueueCache(launcher, *kept.Kept, kStartupMode, forged);
  std::filesystem::remove(client.File(kKeptListName));
  const ListFetchResult whole = Launch();
  EXPECT_FALSE(whole.Kept);
  EXPECT_FALSE(LastAskedConditionally());
  EXPECT_EQ(launcher.PendingList, Records(4, "new"));
}

// A small list, checked after the server's answer, and one large enough to be
// checked while the server is asked.
class KeptListDamageTest : public KeptListTest, public ::testing::WithParamInterface<int> {};

TEST_P(KeptListDamageTest, ADamagedOrForeignKeptListIsDroppedAndTheListFetchedWhole) {
  const int records = GetParam();
  const std::string list = ListText(records);
  www.Write("updates.lst", list);
  www.Write("other/updates.lst", list);
  struct Case {
    const char* Name;
    std::function<void()> Spoil;
    bool AsksConditionally;  // the first request of the launch after the spoiling
  };
  const std::string kept = client.File(kKeptListName);
  const auto spoil = [&](const char* name, const std::function<void(std::string&)>& change) {
    std::string k = client.Read(name);
    change(k);
    client.Write(name, k);
  };
  const std::vector<Case> cases = {
      {"a byte of the list changed",
       [&] { spoil(kKeptListDataName, [](std::string& k) { k[k.size() - 5] ^= 1; }); }, true},
      {"the list cut short",
       [&] { spoil(kKeptListDataName, [](std::string& k) { k.pop_back(); }); }, false},
      {"the list's file gone", [&] { std::filesystem::remove(client.File(kKeptListDataName)); },
       false},
      {"the head cut short", [&] { spoil(kKeptListName, [](std::string& k) { k.pop_back(); }); },
       false},
      {"a head of the older form, the list after it",
       [&] {
         std::string head = client.Read(kKeptListName);
         head.replace(0, head.find('\n'), "duskmere-kept 1");
         client.Write(kKeptListName, head + client.Read(kKeptListDataName));
       },
       false},
      {"no kept file at all", [&] { std::filesystem::remove(kept); }, false},
      {"not a kept file", [&] { client.Write(kKeptListName, "[files]\r\nfcount=1\r\n"); }, false},
      {"kept for another address", [&] { launcher.UrlList[1] = server.Url("/other/"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    launcher.UrlList[1] = server.Url("/");
    ASSERT_EQ(Launch().Outcome, ListFetch::Fetched);
    c.Spoil();
    server.ClearRequests();
    ASSERT_EQ(Launch().Outcome, ListFetch::Fetched);
    EXPECT_EQ(got, list);
    EXPECT_EQ(launcher.PendingList.size(), static_cast<std::size_t>(records));
    const auto requests = server.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().Headers.count("If-None-Match") > 0, c.AsksConditionally);
    // Whatever was wrong, the list came whole and is kept again, for a 304 next.
    EXPECT_FALSE(requests.back().Headers.count("If-None-Match"));
    const std::size_t before = server.NotModifiedAnswers();
    ASSERT_EQ(Launch().Outcome, ListFetch::Fetched);
    EXPECT_EQ(got, list);
    EXPECT_EQ(server.NotModifiedAnswers(), before + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, KeptListDamageTest, ::testing::Values(4, 40000),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param < 1000 ? "Small" : "Large";
                         });

// A kept list costs no copy: the run's list is a second name of the kept file,
// checked as it reads there, and every later writer replaces that name rather
// than writing into it. Where links are refused the list is copied, to the same
// effect.
TEST_F(KeptListTest, AKeptListIsLinkedAndCopiedWhereLinksAreRefused) {
  const std::string list = ListText(30);
  www.Write("updates.lst", list);
  ASSERT_EQ(Launch().Outcome, ListFetch::Fetched);
  const auto links = [&] {
    return std::filesystem::hard_link_count(client.File(kKeptListDataName));
  };
  EXPECT_EQ(links(), 1u);
  // Twice without the end of the run between: the second over the first's link.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(Launch(false).Kept);
    EXPECT_EQ(got, list);
    EXPECT_EQ(links(), 2u);
  }
  const std::vector<std::string> own = {kKeptListName, kKeptListDataName, kQueueCacheName,
                                        "updates.lst"};
  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(client.Path()))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<std::string> sorted = own;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(names(), sorted);  // no temporary name left
  // A changed list comes whole over the link; the kept bytes are not written into
  // but replaced after it passed.
  const std::string changed = ListText(31);
  www.Write("updates.lst", changed);
  ASSERT_FALSE(Launch(false).Kept);
  EXPECT_EQ(got, changed);
  EXPECT_EQ(client.Read(kKeptListDataName), changed);
  EXPECT_EQ(links(), 1u);
  std::filesystem::remove(client.File("updates.lst"));

  const testing::FileFault refused(platform::FileStep::Link, kKeptListDataName, EXDEV);
  const std::size_t before = server.NotModifiedAnswers();
  ASSERT_TRUE(Launch(false).Kept);
  EXPECT_GE(refused.Strikes(), 1);
  EXPECT_EQ(server.NotModifiedAnswers(), before + 1);
  EXPECT_EQ(got, changed);
  EXPECT_EQ(links(), 1u);
  EXPECT_EQ(names(), sorted);
  std::filesystem::remove(client.File("updates.lst"));
  EXPECT_EQ(client.Read(kKeptListDataName), changed);
}

TEST_F(KeptListTest, A304NobodyAskedForIsNoListAndABodyIsDecodedWithinItsBound) {
  // Nothing kept, so nothing asked: a 304 holds no list.
  server.Route("/updates.lst",
               [](const httplib::Request&, httplib::Response& res) { res.status = 304; });
  EXPECT_EQ(Launch().Outcome, ListFetch::NotFound);
  EXPECT_FALSE(client.Exists("updates.lst"));

  // A gzip body is decoded before it is stored.
  const std::string list = ListText(200);
  server.Route("/updates.lst", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Accept-Encoding").find("gzip") == std::string::npos) {
      res.status = 406;
      return;
    }
    res.set_header("Content-Encoding", "gzip");
    res.set_header("ETag", "\"z1\"");
    res.set_content(Gzip(list), "text/plain");
  });
  ASSERT_EQ(Launch().Outcome, ListFetch::Fetched);
  EXPECT_EQ(got, list);

  // The bound holds for the decoded bytes: a small answer that inflates past it
  // stops there, and nothing of it is kept.
  const std::string bomb = Gzip(std::string(4 * 1024 * 1024, 'x'));
  ASSERT_LT(bomb.size(), 64u * 1024);
  server.Route("/bomb", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(bomb, "text/plain");
  });
  DownloadOptions bounded{"dm-test"};
  bounded.MaxBytes = 1024 * 1024;
  EXPECT_THROW(
      {
        try {
          DownloadIfChanged(server.Url("/bomb"), client.File("bomb"), observer, bounded, {}, true);
        } catch (const Error& e) {
          EXPECT_NE(std::string(e.what()).find("Download stopped: more than"), std::string::npos);
          throw;
        }
      },
      Error);
  EXPECT_FALSE(client.Exists("bomb"));
}

// With a key both the list and its signature are revalidated; what is taken from
// the kept file passes the signature, expiry and serial checks first.
class KeptSignedListTest : public ::testing::Test {
 protected:
  KeptSignedListTest() {
    t.server.AnswerConditionals();
    launcher.BaseDir = client.Path() + "\\";
    launcher.UrlList = {"", t.server.Url("/")};
    launcher.PublicKey = t.KeyLine();
    text = SignedTree::ListText({t.Archive("a.txt", "new", true, kStartupGroup)});
  }

  ListFetchResult Launch() {
    launcher.PendingList.clear();
    const ListFetchResult r = FetchUpdateList(launcher, observer, DownloadOptions{"dm-test"});
    got = client.Exists("updates.lst") ? client.Read("updates.lst") : "";
    std::filesystem::remove(client.File("updates.lst"));
    return r;
  }

  SignedTree t;
  TempDir client;
  Launcher launcher;
  SilentFetchObserver observer;
  std::string text, got;
};

// Counts the bytes asked of the run's list (updates.lst, and the name it is
// checked under with a key) while it lives.
class ListReads : public platform::FileFaults {
 public:
  int Before(platform::FileStep step, std::string_view path, std::size_t& length) override {
    if (step == platform::FileStep::Read &&
        (path.ends_with("updates.lst") || path.ends_with("updates.lst.utmp")))
      bytes_ += length;
    return 0;
  }
  std::uint64_t Bytes() const { return bytes_; }

 private:
  std::atomic<std::uint64_t> bytes_{0};
  platform::ScopedFileFaults installed_{*this};
};

// A small list, hashed for its signature after the server's answer, and one
// large enough to be hashed while the server is asked (a section of notes, which
// the signature covers like the rest, makes it so).
class KeptSignedListSizeTest : public KeptSignedListTest,
                               public ::testing::WithParamInterface<std::size_t> {
 protected:
  KeptSignedListSizeTest() {
    if (GetParam() == 0) return;
    text += "[notes]\r\n";
    for (int i = 1; text.size() < GetParam(); ++i)
      text += "N" + std::to_string(i) + "=" + std::string(60, 'n') + "\r\n";
  }
};

TEST_P(KeptSignedListSizeTest, AKeptListIsCheckedLikeAFetchedOne) {
  t.List(text, 7);
  ASSERT_EQ(Launch().Outcome, ListFetch::Fetched);
  EXPECT_EQ(got, text);
  EXPECT_EQ(t.server.NotModifiedAnswers(), 0u);
  // Both unchanged: two 304s, and the list from the kept file is taken.
  ASSERT_EQ(Launch().Outcome, ListFetch::Fetched);
  EXPECT_EQ(got, text);
  EXPECT_EQ(t.server.NotModifiedAnswers(), 2u);
  EXPECT_EQ(launcher.PendingList.size(), 1u);
  EXPECT_FALSE(client.Exists("updates.lst.utmp"));
  EXPECT_FALSE(client.Exists("updates.lst.utmp.minisig"));

  // The same list signed again (a publish without changes): the list is a 304,
  // its new signature comes whole and is kept with it.
  t.List(text, 8);
  ASSERT_EQ(Launch().Outcome, ListFetch::Fetched);
  EXPECT_EQ(t.server.NotModifiedAnswers(), 3u);
  EXPECT_EQ(ReadAcceptedSerial(launcher), 8u);
  const ListFetchResult kept = Launch();
  ASSERT_EQ(kept.Outcome, ListFetch::Fetched);
  EXPECT_EQ(t.server.NotModifiedAnswers(), 5u);
  // Its queue came from the cache of the kept list, which the checks below do not spare.
  EXPECT_TRUE(kept.Kept);
  EXPECT_TRUE(client.Exists(kQueueCacheName));
  EXPECT_EQ(launcher.PendingList.size(), 1u);
  if (GetParam() > 0) {
    // A large list's bytes are read once, beside the requests, for their CRC and
    // hash: the run's list itself only for its first lines, not once more for the
    // signature nor for a section of mirrors the cache says it does not have.
    ListReads reads;
    ASSERT_TRUE(Launch().Kept);
    EXPECT_LE(reads.Bytes(), 64u * 1024) << "of " << text.size();
    EXPECT_EQ(launcher.PendingList.size(), 1u);
  }

  // A newer release was accepted meanwhile (this state says so): the kept list,
  // unchanged on the server, is refused like a fetched one, and no longer kept.
  WriteAcceptedSerial(launcher, 9);
  const ListFetchResult refused = Launch();
  EXPECT_EQ(refused.Outcome, ListFetch::Refused);
  EXPECT_FALSE(client.Exists(kQueueCacheName));
  EXPECT_EQ(ListStatusText(refused),
            "ERROR: updates.lst: serial 8 is older than serial 9 already accepted");
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(launcher.PendingList.empty());
  EXPECT_FALSE(client.Exists(kKeptListName));
  // The next launch asks for the whole list again.
  t.server.ClearRequests();
  EXPECT_EQ(Launch().Outcome, ListFetch::Refused);
  for (const auto& r : t.server.Requests()) EXPECT_FALSE(r.Headers.count("If-None-Match"));

  // A kept list changed under its head after it was accepted: never hashed into a
  // pass, but fetched whole and checked again.
  WriteAcceptedSerial(launcher, 8);
  t.List(text, 9);
  ASSERT_EQ(Launch().Outcome, ListFetch::Fetched);
  std::string bytes = client.Read(kKeptListDataName);
  bytes[bytes.size() - 3] ^= 1;
  client.Write(kKeptListDataName, bytes);
  t.server.ClearRequests();
  const ListFetchResult whole = Launch();
  ASSERT_EQ(whole.Outcome, ListFetch::Fetched);
  EXPECT_FALSE(whole.Kept);
  EXPECT_EQ(got, text);
  EXPECT_EQ(client.Read(kKeptListDataName), text);
}

INSTANTIATE_TEST_SUITE_P(Sizes, KeptSignedListSizeTest,
                         ::testing::Values(std::size_t{0}, std::size_t{1536 * 1024}),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return info.param == 0 ? "Small" : "Large";
                         });

TEST_F(KeptSignedListTest, AKeptListWithoutAKeyIsNotTakenWithOneNorTheOtherWayRound) {
  t.List(text, 7);
  const std::optional<std::string> key = launcher.PublicKey;
  launcher.PublicKey.reset();
  ASSERT_EQ(Launch().Outcome, ListFetch::Fetched);
  ASSERT_TRUE(client.Exists(kKeptListName));
  // With the key now: the kept list has no signature, so nothing is asked of it.
  launcher.PublicKey = key;
  t.server.ClearRequests();
  ASSERT_EQ(Launch().Outcome, ListFetch::Fetched);
  for (const auto& r : t.server.Requests()) EXPECT_FALSE(r.Headers.count("If-None-Match"));
  // And a kept signed list serves no launcher without a key.
  launcher.PublicKey.reset();
  t.server.ClearRequests();
  ASSERT_EQ(Launch().Outcome, ListFetch::Fetched);
  for (const auto& r : t.server.Requests()) EXPECT_FALSE(r.Headers.count("If-None-Match"));
}

}  // namespace
}  // namespace duskmere
