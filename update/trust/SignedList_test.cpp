#include "update/trust/SignedList.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>

#include "platform/Error.h"
#include "testing/HttpServer.h"
#include "testing/SignedTree.h"
#include "testing/TempDir.h"
#include "update/list/UpdateList.h"
#include "update/pass/Workflow.h"
#include "update/trust/ListState.h"
#include "update/trust/SignedArchive.h"

namespace duskmere {
namespace {

using testing::SignedTree;
using testing::TempDir;

// Asks to stop once a fetch has ended with a result, when told to: the list's
// fetch completes and the signature's is stopped.
class StopAfterListObserver : public FetchObserver {
 public:
  void Progress(std::int64_t bytes) override {
    if (bytes > 0) sawBytes_ = true;
    if (bytes == 0 && sawBytes_ && stopAfterList) stopping_ = true;
  }
  bool StopNow() override { return stopping_; }
  bool stopAfterList = false;

 private:
  bool sawBytes_ = false;
  bool stopping_ = false;
};

// The signature check alone, at a fixed moment: every way a list signature is
// refused, and the ones that pass.
TEST(CheckListSignatureTest, OnlyAFreshListByAKeyOfNoOlderReleasePasses) {
  const TempDir dir;
  const std::string list = dir.Write("updates.lst", "[files]\r\nfcount=1\r\n");
  const SecretKey key = GenerateSecretKey();
  const SecretKey other = GenerateSecretKey();
  const SecretKey third = GenerateSecretKey();
  const std::int64_t now = 1'700'000'000;
  const FileHashBytes hash = FileHash(list);
  auto sign = [&](const SecretKey& k, std::uint64_t serial, std::int64_t expires) {
    return SignHash(k, hash, FormatListComment({serial, expires}));
  };
  const std::vector<PublicKey> one = {key.Public()};
  const std::vector<PublicKey> two = {other.Public(), key.Public()};
  struct Case {
    const char* name;
    Signature signature;
    std::vector<PublicKey> keys;
    std::uint64_t accepted;
    std::string reason;            // empty: accepted
    std::string acceptedDigest{};  // of the list accepted at that serial
  } cases[] = {
      {"fresh, first release", sign(key, 5, now + 1), one, 0, ""},
      {"same release again", sign(key, 5, now + 1), one, 5, ""},
      {"newer release", sign(key, 6, now + 86400), one, 5, ""},
      {"by the second of two keys", sign(key, 5, now + 1), two, 0, ""},
      {"by the first of two keys", sign(other, 5, now + 1), two, 0, ""},
      {"older release", sign(key, 4, now + 86400), one, 5,
       "serial 4 is older than serial 5 already accepted"},
      {"expires this second", sign(key, 5, now), one, 0, "expired on 2023-11-14 22:13:20 UTC"},
      {"expired long ago", sign(key, 5, 0), one, 0, "expired on 1970-01-01 00:00:00 UTC"},
      {"by another key", sign(other, 5, now + 1), one, 0,
       "made with another key (" + KeyIdText(other.Public().Id) + ", not " +
           KeyIdText(key.Public().Id) + ")"},
      {"by neither of two keys", sign(third, 5, now + 1), two, 0,
       "made with another key (" + KeyIdText(third.Public().Id) + ", not " +
           KeyIdText(other.Public().Id) + " or " + KeyIdText(key.Public().Id) + ")"},
      {"of another list",
       SignHash(key, FileHash(dir.Write("other.lst", "[files]\r\n")),
                FormatListComment({5, now + 1})),
       one, 0, kBadSignatureMessage},
      {"an archive's signature", SignHash(key, hash, FormatFileComment({"updates.lst", "1", "2"})),
       one, 0, kNotListSignatureMessage},
      {"minisign's own comment", SignHash(key, hash, "timestamp:1700000000\tfile:updates.lst"), one,
       0, kNotListSignatureMessage},
      {"same release again, the same list", sign(key, 5, now + 1), one, 5, "", ListDigest(list)},
      {"same serial, another list", sign(key, 5, now + 1), one, 5,
       "serial 5 was already accepted for another list",
       ListDigest(dir.Write("other.lst", "[files]\r\n"))},
      {"newer release than another list", sign(key, 6, now + 1), one, 5, "",
       ListDigest(dir.Write("other.lst", "[files]\r\n"))},
      {"a serial of 2^63",
       SignHash(key, hash, "duskmere-list serial=9223372036854775808 expires=1800000000"), one, 0,
       std::string(kNotListSignatureMessage) +
           " (its serial or expiry is not a number below 2^63: \"duskmere-list "
           "serial=9223372036854775808 expires=1800000000\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ListCheck check =
        CheckListSignature(c.keys, c.signature, list, c.accepted, now, c.acceptedDigest);
    EXPECT_EQ(check.Accepted, c.reason.empty());
    EXPECT_EQ(check.Reason, c.reason);
  }
  // A trusted comment changed after signing fails like a bad signature.
  Signature changed = sign(key, 5, now + 1);
  changed.TrustedComment = FormatListComment({6, now + 1});
  EXPECT_EQ(CheckListSignature(one, changed, list, 0, now).Reason, kBadSignatureMessage);
}

class SignedListFetchTest : public ::testing::Test {
 protected:
  SignedListFetchTest() {
    launcher.BaseDir = client.Path() + "\\";
    launcher.UrlList = {"", t.server.Url("/")};
    launcher.PublicKey = t.KeyLine();
    record = t.Archive("a.txt", "new", true, kStartupGroup);
    text = SignedTree::ListText({record});
  }

  ListFetchResult Fetch() {
    launcher.PendingList.clear();
    return FetchUpdateList(launcher, observer, DownloadOptions{"dm-test"});
  }

  // The list was refused with reason: no list is left to read, nothing queued.
  void ExpectRefused(const ListFetchResult& fetch, const std::string& reason) {
    EXPECT_EQ(fetch.Outcome, ListFetch::Refused);
    EXPECT_EQ(ListStatusText(fetch), "ERROR: updates.lst: " + reason);
    EXPECT_FALSE(client.Exists("updates.lst"));
    EXPECT_FALSE(client.Exists("updates.lst.utmp"));
    EXPECT_FALSE(client.Exists("updates.lst.utmp.minisig"));
    EXPECT_TRUE(launcher.PendingList.empty());
  }

  SignedTree t;
  TempDir client;
  Launcher launcher;
  StopAfterListObserver observer;
  UpdateRecord record;
  std::string text;
};

TEST_F(SignedListFetchTest, VerifiedListIsPutInPlaceQueuedAndItsSerialKept) {
  t.List(text, 1700000000);
  const ListFetchResult fetch = Fetch();
  EXPECT_EQ(fetch.Outcome, ListFetch::Fetched);
  EXPECT_EQ(ListStatusText(fetch), "");
  EXPECT_EQ(client.Read("updates.lst"), text);
  EXPECT_EQ(launcher.PendingList,
            std::vector<std::string>{FormatUpdateRecord(record, RecordForm::File)});
  EXPECT_EQ(ReadAcceptedSerial(launcher), 1700000000u);
  EXPECT_FALSE(client.Exists("updates.lst.utmp"));
  EXPECT_FALSE(client.Exists("updates.lst.utmp.minisig"));

  // The same release again is taken and leaves the state as it was.
  EXPECT_EQ(Fetch().Outcome, ListFetch::Fetched);
  EXPECT_EQ(ReadAcceptedSerial(launcher), 1700000000u);
}

// The list accepted is known by its digest beside its serial: another list under
// that serial (two lists published in one second) is refused. A state written
// before digests were kept takes the list of its serial once and keeps its digest.
TEST_F(SignedListFetchTest, AnotherListAtTheAcceptedSerialIsRefusedAndAnOldStateMigrates) {
  client.Write("updater.state", "[list]\r\nSerial=100\r\n");
  t.List(text, 100);
  EXPECT_EQ(Fetch().Outcome, ListFetch::Fetched);
  EXPECT_EQ(ReadAcceptedList(launcher).Digest, ListDigest(client.File("updates.lst")));
  EXPECT_EQ(Fetch().Outcome, ListFetch::Fetched);  // the same list again

  const std::string other = SignedTree::ListText({record, {"b.txt", "1", "1", kStartupGroup}});
  t.List(other, 100);
  ExpectRefused(Fetch(), "serial 100 was already accepted for another list");
  EXPECT_EQ(ReadAcceptedSerial(launcher), 100u);
  t.List(other, 101);
  EXPECT_EQ(Fetch().Outcome, ListFetch::Fetched);
  EXPECT_EQ(client.Read("updates.lst"), other);
  EXPECT_EQ(ReadAcceptedList(launcher).Serial, 101u);
  EXPECT_EQ(ReadAcceptedList(launcher).Digest, ListDigest(client.File("updates.lst")));
}

// On the run's engine the signature comes on the list's connection, and so would
// the pass's archives.
TEST_F(SignedListFetchTest, OnTheRunsEngineTheListAndItsSignatureShareAConnection) {
  t.List(text, 1700000000);
  TransferEngine engine(TransferEngineOptions{});
  EXPECT_EQ(FetchUpdateList(launcher, observer, DownloadOptions{"dm-test"}, &engine).Outcome,
            ListFetch::Fetched);
  EXPECT_EQ(t.server.CountRequests("/updates.lst.minisig"), 1u);
  EXPECT_EQ(t.server.CountConnections(), 1u);
}

// The attacks on the list itself, each served by the local server: the launcher
// reads nothing of what it is sent, and a list left by an earlier run is gone too.
TEST_F(SignedListFetchTest, ForgedOldExpiredOrUnsignedListsAreNotRead) {
  const SecretKey attacker = GenerateSecretKey();
  const std::string forged =
      SignedTree::ListText({{"system\\Engine.dll", record.CrcText, record.Size, kStartupGroup}});
  struct Case {
    const char* name;
    std::function<void()> serve;
    std::string reason;
  } cases[] = {
      {"a first-release tree: no list signature", [&] { t.List(text, 0); },
       kNoListSignatureMessage},
      {"an error page for the signature",
       [&] {
         t.List(text, 0);
         t.server.Status("/updates.lst.minisig", 500);
       },
       kNoListSignatureMessage},
      {"the list changed after signing (arbitrary installation)",
       [&] {
         t.List(text, 20);
         t.tree.Write("updates.lst", forged);
       },
       kBadSignatureMessage},
      {"signed by another key",
       [&] {
         t.List(forged, 0);
         WriteSignatureFile(attacker, t.tree.File("updates.lst"),
                            FormatListComment({99, testing::InThirtyDays()}));
       },
       "made with another key (" + KeyIdText(attacker.Public().Id) + ", not " +
           KeyIdText(t.key.Public().Id) + ")"},
      {"an archive and its signature served as the list (mix-and-match)",
       [&] {
         t.tree.Write("updates.lst", t.tree.Read("a.txt.zip"));
         t.tree.Write("updates.lst.minisig", t.tree.Read("a.txt.zip.minisig"));
       },
       kNotListSignatureMessage},
      {"an older release (rollback)", [&] { t.List(text, 9); },
       "serial 9 is older than serial 10 already accepted"},
      {"an expired release (freeze)", [&] { t.List(text, 10, 1000000000); },
       "expired on 2001-09-09 01:46:40 UTC"},
      {"not a signature",
       [&] {
         t.List(text, 0);
         t.tree.Write("updates.lst.minisig", "untrusted comment: x\nnot base64\n");
       },
       kBadSignatureMessage},
  };
  WriteAcceptedSerial(launcher, 10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t.server.ClearRoutes();
    c.serve();
    client.Write("updates.lst", text);  // left by an earlier run
    ExpectRefused(Fetch(), c.reason);
    EXPECT_EQ(ReadAcceptedSerial(launcher), 10u);
  }

  // A signature past its bound ends the fetch with the bound's message: the list
  // and its signature are gone, the state as it was.
  t.server.ClearRoutes();
  t.List(text, 11);
  t.tree.Write("updates.lst.minisig",
               t.tree.Read("updates.lst.minisig") + std::string(kMaxSignatureFileSize, ' '));
  try {
    Fetch();
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "ERROR: updates.lst: Download stopped: more than " +
                                         std::to_string(kMaxSignatureFileSize) + " bytes");
  }
  EXPECT_FALSE(client.Exists("updates.lst"));
  EXPECT_FALSE(client.Exists("updates.lst.utmp"));
  EXPECT_FALSE(client.Exists("updates.lst.utmp.minisig"));
  EXPECT_EQ(ReadAcceptedSerial(launcher), 10u);
}

TEST_F(SignedListFetchTest, KeyProblemsAndAMissingListLeaveNoList) {
  t.List(text, 5);
  client.Write("updates.lst", text);
  launcher.PublicKey = "not a key";
  ExpectRefused(Fetch(), kBadPublicKeyMessage);
  EXPECT_EQ(t.server.CountRequests("/updates.lst"), 0u);

  // A list the server does not have: the usual text, and the old list is gone.
  launcher.PublicKey = t.KeyLine();
  client.Write("updates.lst", text);
  t.server.Status("/updates.lst", 404);
  const ListFetchResult missing = Fetch();
  EXPECT_EQ(missing.Outcome, ListFetch::NotFound);
  EXPECT_EQ(ListStatusText(missing), std::string(kListNotFoundText) +
                                         ": The server answered 404 (" +
                                         t.server.Url("/updates.lst") + ")");
  EXPECT_FALSE(client.Exists("updates.lst"));

  // A damaged state file refuses rather than forgetting the serial.
  t.server.ClearRoutes();
  client.Write("updater.state", "[list]\r\nSerial=x\r\n");
  EXPECT_THROW(Fetch(), Error);
  EXPECT_FALSE(client.Exists("updates.lst"));
}

// Rotation: with both keys in PublicKey, lists by either pass; once the old key is
// dropped, a list it signed is refused.
TEST_F(SignedListFetchTest, EitherOfTwoKeysDuringARotation) {
  const SecretKey newKey = GenerateSecretKey();
  launcher.PublicKey = t.KeyLine() + " " + PublicKeyLine(newKey.Public());
  t.List(text, 100);
  EXPECT_EQ(Fetch().Outcome, ListFetch::Fetched);
  WriteSignatureFile(newKey, t.tree.File("updates.lst"),
                     FormatListComment({101, testing::InThirtyDays()}));
  EXPECT_EQ(Fetch().Outcome, ListFetch::Fetched);
  EXPECT_EQ(ReadAcceptedSerial(launcher), 101u);

  launcher.PublicKey = PublicKeyLine(newKey.Public());
  EXPECT_EQ(Fetch().Outcome, ListFetch::Fetched);
  t.List(text, 102);  // signed by the old key again
  ExpectRefused(Fetch(), "made with another key (" + KeyIdText(t.key.Public().Id) + ", not " +
                             KeyIdText(newKey.Public().Id) + ")");
}

// Without a PublicKey nothing changes: no signature is asked for, no state is
// kept, a first-release tree is taken; a failed fetch leaves no list, as for
// every launcher.
TEST_F(SignedListFetchTest, UnkeyedLauncherTakesTheListAsBefore) {
  launcher.PublicKey.reset();
  t.List(text, 0);
  EXPECT_EQ(Fetch().Outcome, ListFetch::Fetched);
  EXPECT_EQ(client.Read("updates.lst"), text);
  EXPECT_EQ(t.server.CountRequests("/updates.lst.minisig"), 0u);
  EXPECT_FALSE(client.Exists("updater.state"));
  t.server.Status("/updates.lst", 404);
  EXPECT_EQ(Fetch().Outcome, ListFetch::NotFound);
  EXPECT_FALSE(client.Exists("updates.lst"));
}

TEST_F(SignedListFetchTest, AStopDuringTheSignatureFetchIsNoVerdict) {
  t.List(text, 5);
  observer.stopAfterList = true;
  const ListFetchResult fetch = Fetch();
  EXPECT_EQ(t.server.CountRequests("/updates.lst"), 1u);
  EXPECT_EQ(fetch.Outcome, ListFetch::NotFound);
  EXPECT_EQ(ListStatusText(fetch), kListNotFoundText);
  EXPECT_FALSE(client.Exists("updates.lst"));
  EXPECT_FALSE(client.Exists("updater.state"));
}

// A busy UpdatesUrl is asked once while a mirror is left: moving on is the retry.
// The last place asked keeps its retries.
TEST_F(SignedListFetchTest, ABusyUpdatesUrlIsNotWaitedForWhileAMirrorIsLeft) {
  testing::HttpServer busy;
  busy.Status("/updates.lst", 503);
  t.List(text, 1700000000);
  DownloadOptions options{"dm-test"};
  options.Retry.MaxRetries = 3;
  options.Retry.BaseDelay = std::chrono::milliseconds(10);
  launcher.UrlList = {"", busy.Url("/")};
  launcher.Mirrors = {t.server.Url("/")};
  EXPECT_EQ(FetchUpdateList(launcher, observer, options).Outcome, ListFetch::Fetched);
  EXPECT_EQ(busy.CountRequests("/updates.lst"), 1u);
  // Alone, the busy server is tried again as the retry options say.
  launcher.Mirrors.clear();
  busy.ClearRequests();
  EXPECT_NE(FetchUpdateList(launcher, observer, options).Outcome, ListFetch::Fetched);
  EXPECT_EQ(busy.CountRequests("/updates.lst"), 4u);
}

// A keyed launcher asks its mirrors for the list when UpdatesUrl has none, and
// takes it from the first whose list verifies: a mirror's forged list costs a
// fetch and nothing else. The verified list's own mirrors join the launcher's.
TEST_F(SignedListFetchTest, ASignedListComesFromTheFirstMirrorWhoseListVerifies) {
  testing::HttpServer down, forger;
  down.Status("/updates.lst", 503);
  const SecretKey attacker = GenerateSecretKey();
  TempDir forged;
  forged.Write("updates.lst",
               SignedTree::ListText({record}) + "[mirrors]\r\nUrls=http://evil/\r\n");
  WriteSignatureFile(attacker, forged.File("updates.lst"),
                     FormatListComment({99, testing::InThirtyDays()}));
  forger.ServeDirectory(forged.Path());
  t.List(text + "[mirrors]\r\nUrls=http://m1/  https://m2/ ftp://no/ " + t.server.Url("/") + "\r\n",
         1700000000);
  launcher.UrlList = {"", down.Url("/")};
  launcher.Mirrors = {forger.Url("/"), t.server.Url("/"), "http://127.0.0.1:1/"};
  const ListFetchResult fetch = Fetch();
  EXPECT_EQ(fetch.Outcome, ListFetch::Fetched);
  EXPECT_EQ(launcher.PendingList,
            std::vector<std::string>{FormatUpdateRecord(record, RecordForm::File)});
  EXPECT_EQ(forger.CountRequests("/updates.lst.minisig"), 1u);
  EXPECT_EQ(launcher.Mirrors,
            (std::vector<std::string>{forger.Url("/"), t.server.Url("/"), "http://127.0.0.1:1/",
                                      "http://m1/", "https://m2/"}));
  // Without a key the list comes from UpdatesUrl alone, and names no mirror.
  launcher.PublicKey.reset();
  launcher.Mirrors = {t.server.Url("/")};
  t.server.ClearRequests();
  EXPECT_EQ(Fetch().Outcome, ListFetch::NotFound);
  EXPECT_EQ(t.server.Requests().size(), 0u);
  launcher.UrlList = {"", t.server.Url("/")};
  EXPECT_EQ(Fetch().Outcome, ListFetch::Fetched);
  EXPECT_EQ(launcher.Mirrors, std::vector<std::string>{t.server.Url("/")});
}

}  // namespace
}  // namespace duskmere
