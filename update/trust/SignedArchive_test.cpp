#include "update/trust/SignedArchive.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/Error.h"
#include "publish/Signing.h"
#include "testing/HttpServer.h"
#include "testing/Programs.h"
#include "testing/SignedTree.h"
#include "testing/Subprocess.h"
#include "testing/TempDir.h"
#include "testing/ZipBuilder.h"
#include "update/list/Crc.h"
#include "update/pass/CheckPass.h"
#include "update/pass/SelfUpdate.h"
#include "update/trust/TrustedComment.h"

namespace duskmere {
namespace {

using testing::CrcOf;
using testing::HttpServer;
using testing::SignedTree;
using testing::TempDir;
using testing::ZipBuilder;
using namespace std::chrono_literals;

// No temporary archive, unpacked copy or fetched signature is left in the folder.
void ExpectNoLeftovers(const TempDir& dir) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.Path())) {
    const std::string name = e.path().string();
    for (const char* suffix : {".utmp", ".unew", ".minisig"}) {
      EXPECT_EQ(name.find(suffix), std::string::npos) << name;
    }
  }
}

class SilentObserver : public FetchObserver {
 public:
  explicit SilentObserver(bool stop = false) : stop_(stop) {}
  void Progress(std::int64_t) override {}
  bool StopNow() override { return stop_; }

 private:
  bool stop_;
};

// CheckArchiveSignature over a real fetch, one case a way the signature can be
// missing, broken, foreign or made for another record.
TEST(CheckArchiveSignatureTest, OnlyAValidSignatureByTheKeyForTheRecordPasses) {
  SignedTree t;
  TempDir client;
  const std::string content = testing::PatternBytes(3000);
  const UpdateRecord record = t.Archive("a", content);
  const std::string good = t.tree.Read("a.zip.minisig");
  // The same archive, its signature made another way each time.
  auto signedAs = [&](const UpdateRecord& as, const SecretKey& key) {
    t.SignArchive("a", as, key);
    const std::string text = t.tree.Read("a.zip.minisig");
    t.tree.Write("a.zip.minisig", good);
    return text;
  };
  const SecretKey otherKey = GenerateSecretKey();
  const std::string byOtherKey = signedAs(record, otherKey);
  const std::string forOtherPath = signedAs({"b", record.CrcText, record.Size, 'n'}, t.key);
  const std::string forOtherCrc = signedAs({"a", "1", record.Size, 'n'}, t.key);
  const std::string forOtherSize = signedAs({"a", record.CrcText, "1", 'n'}, t.key);
  WriteSignatureFile(t.key, t.ArchiveFile("a"));  // minisign's comment: names no record
  const std::string namingNoRecord = t.tree.Read("a.zip.minisig");
  t.tree.Write("c.zip", t.tree.Read("a.zip") + "x");
  t.SignArchive("c", record, t.key);
  const std::string ofOtherContent = t.tree.Read("c.zip.minisig");
  const std::string keyLine = t.KeyLine();
  const std::string otherLine = PublicKeyLine(otherKey.Public());

  struct Case {
    const char* name;
    std::function<void()> serve;  // sets up what /a.zip.minisig answers
    std::optional<std::string> publicKey;
    SignatureOutcome outcome;
    std::string reason;
    std::size_t signatureRequests;
  } cases[] = {
      {"valid", [&] { t.server.Body("/a.zip.minisig", good); }, keyLine, SignatureOutcome::Verified,
       "", 1},
      {"valid, key with blanks around it", [&] { t.server.Body("/a.zip.minisig", good); },
       " " + keyLine + " ", SignatureOutcome::Verified, "", 1},
      {"missing", [&] { t.server.Status("/a.zip.minisig", 404); }, keyLine,
       SignatureOutcome::Rejected, kBadSignatureMessage, 1},
      {"truncated", [&] { t.server.Body("/a.zip.minisig", good.substr(0, good.size() / 2)); },
       keyLine, SignatureOutcome::Rejected, kBadSignatureMessage, 1},
      {"connection broken mid-body",
       [&] { t.server.CloseMidBody("/a.zip.minisig", good.substr(0, 100)); }, keyLine,
       SignatureOutcome::Rejected, kBadSignatureMessage, 1},
      {"of other content", [&] { t.server.Body("/a.zip.minisig", ofOtherContent); }, keyLine,
       SignatureOutcome::Rejected, kBadSignatureMessage, 1},
      {"by another key", [&] { t.server.Body("/a.zip.minisig", byOtherKey); }, keyLine,
       SignatureOutcome::Rejected,
       "made with another key (" + KeyIdText(otherKey.Public().Id) + ", not " +
           KeyIdText(t.key.Public().Id) + ")",
       1},
      {"by the second of two keys", [&] { t.server.Body("/a.zip.minisig", byOtherKey); },
       keyLine + " " + otherLine, SignatureOutcome::Verified, "", 1},
      {"by the first of two keys", [&] { t.server.Body("/a.zip.minisig", good); },
       keyLine + "  " + otherLine, SignatureOutcome::Verified, "", 1},
      {"for another path", [&] { t.server.Body("/a.zip.minisig", forOtherPath); }, keyLine,
       SignatureOutcome::Rejected, kOtherRecordMessage, 1},
      {"for another CRC", [&] { t.server.Body("/a.zip.minisig", forOtherCrc); }, keyLine,
       SignatureOutcome::Rejected, kOtherRecordMessage, 1},
      {"for another size", [&] { t.server.Body("/a.zip.minisig", forOtherSize); }, keyLine,
       SignatureOutcome::Rejected, kOtherRecordMessage, 1},
      {"naming no record", [&] { t.server.Body("/a.zip.minisig", namingNoRecord); }, keyLine,
       SignatureOutcome::Rejected, kOtherRecordMessage, 1},
      {"an error page", [&] { t.server.Body("/a.zip.minisig", "<html>no</html>", "text/html"); },
       keyLine, SignatureOutcome::Rejected, kBadSignatureMessage, 1},
      {"unusable public key", [&] { t.server.Body("/a.zip.minisig", good); }, keyLine.substr(1),
       SignatureOutcome::Rejected, kBadPublicKeyMessage, 0},
      {"an empty public key", [&] { t.server.Body("/a.zip.minisig", good); }, "",
       SignatureOutcome::Rejected, kBadPublicKeyMessage, 0},
      {"three keys", [&] { t.server.Body("/a.zip.minisig", good); },
       keyLine + " " + otherLine + " " + keyLine, SignatureOutcome::Rejected, kBadPublicKeyMessage,
       0},
      {"one good key and one word that is none", [&] { t.server.Body("/a.zip.minisig", good); },
       keyLine + " x", SignatureOutcome::Rejected, kBadPublicKeyMessage, 0},
      {"no public key", [&] { t.server.Body("/a.zip.minisig", good); }, std::nullopt,
       SignatureOutcome::NotRequired, "", 0},
  };
  Launcher launcher;
  launcher.BaseDir = client.Path() + "\\";
  const std::string local = client.Write("a.utmp", t.tree.Read("a.zip"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t.server.ClearRequests();
    c.serve();
    launcher.PublicKey = c.publicKey;
    SilentObserver observer;
    const SignatureCheck check = CheckArchiveSignature(launcher, record, t.server.Url("/a.zip"),
                                                       local, observer, DownloadOptions{"dm-test"});
    EXPECT_EQ(check.Outcome, c.outcome);
    EXPECT_EQ(check.Reason, c.reason);
    EXPECT_EQ(t.server.CountRequests("/a.zip.minisig"), c.signatureRequests);
    EXPECT_FALSE(client.Exists("a.utmp.minisig"));
    EXPECT_EQ(client.Read("a.utmp"), t.tree.Read("a.zip"));  // never changed by the check
  }

  // A signature file past its bound ends the check with the bound's message, the
  // signature file gone: a server cannot make the launcher take gigabytes for one.
  for (const bool announce : {true, false}) {
    SCOPED_TRACE(announce ? "announced" : "chunked");
    launcher.PublicKey = keyLine;
    t.server.Huge("/a.zip.minisig", 4ull << 30, announce);
    SilentObserver observer;
    try {
      CheckArchiveSignature(launcher, record, t.server.Url("/a.zip"), local, observer,
                            DownloadOptions{"dm-test"});
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()),
                "Download stopped: more than " + std::to_string(kMaxSignatureFileSize) + " bytes");
    }
    EXPECT_FALSE(client.Exists("a.utmp.minisig"));
    EXPECT_EQ(client.Read("a.utmp"), t.tree.Read("a.zip"));
  }

  // A signature file left from an earlier run is never taken for the fetched one.
  launcher.PublicKey = keyLine;
  client.Write("a.utmp.minisig", good);
  t.server.Status("/a.zip.minisig", 404);
  SilentObserver observer;
  EXPECT_EQ(CheckArchiveSignature(launcher, record, t.server.Url("/a.zip"), local, observer,
                                  DownloadOptions{"dm-test"})
                .Outcome,
            SignatureOutcome::Rejected);
  EXPECT_FALSE(client.Exists("a.utmp.minisig"));

  // A stop asked for during the signature's fetch ends the check as stopped.
  t.server.Body("/a.zip.minisig", good);
  SilentObserver stopping(true);
  EXPECT_EQ(CheckArchiveSignature(launcher, record, t.server.Url("/a.zip"), local, stopping,
                                  DownloadOptions{"dm-test"})
                .Outcome,
            SignatureOutcome::Stopped);
  EXPECT_FALSE(client.Exists("a.utmp.minisig"));
}

class SignedPassTest : public ::testing::Test {
 protected:
  SignedPassTest() {
    launcher.BaseDir = client.Path() + "\\";
    launcher.UrlList = {"", t.server.Url("/")};
    launcher.PublicKey = t.KeyLine();
  }

  // Runs a Full Check pass over records; returns its status texts and final text.
  std::vector<std::string> Run(const std::vector<UpdateRecord>& records) {
    launcher.PendingList.clear();
    for (const UpdateRecord& r : records) {
      launcher.PendingList.push_back(FormatUpdateRecord(r, RecordForm::File));
    }
    PassContext context{launcher, queue, stop, zip, DownloadOptions{"dm-test"}};
    CheckPass(context);
    std::vector<std::string> texts;
    queue.Deliver([&](const PassReport& r) {
      if (r.Kind == ReportKind::StatusText || r.Kind == ReportKind::PassEnded) {
        texts.push_back(r.Text);
      }
    });
    return texts;
  }

  SignedTree t;
  TempDir client;
  Launcher launcher;
  ReportQueue queue;
  StopFlag stop;
  TZipReader zip;
};

TEST_F(SignedPassTest, SignedTreePassesAndASwappedArchiveFailsOnlyItsRecord) {
  // One archive signed by the minisign tool with the same key and the comment the
  // publisher writes, the others by us.
  const TempDir keys;
  const std::string keyFile = keys.Write("launcher.key", SecretKeyFileText(t.key));
  const std::string engine = testing::PatternBytes(40000);
  const UpdateRecord engineRecord = t.Archive("system\\Engine.dll", engine);
  const UpdateRecord sampleRecord = t.Archive("system\\sample.txt", "abc", false);
  auto r = testing::RunAndWait(
      {"minisign", "-S", "-m", t.ArchiveFile("system\\sample.txt"), "-s", keyFile, "-t",
       FormatFileComment({sampleRecord.Path, sampleRecord.CrcText, sampleRecord.Size})});
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  const UpdateRecord mapRecord = t.Archive("maps\\World01.map", "map one");

  EXPECT_EQ(Run({engineRecord, sampleRecord, mapRecord}),
            (std::vector<std::string>{"Downloading Engine.dll ...", "Downloading sample.txt ...",
                                      "Downloading World01.map ...", kAllUpdatedText}));
  EXPECT_EQ(client.Read("system/Engine.dll"), engine);
  EXPECT_EQ(client.Read("system/sample.txt"), "abc");
  EXPECT_EQ(client.Read("maps/World01.map"), "map one");
  ExpectNoLeftovers(client);

  // New versions of all three; the second archive is swapped for one its
  // signature does not cover (the record's CRC matches the swapped content).
  const UpdateRecord engine2 = t.Archive("system\\Engine.dll", engine + "2");
  UpdateRecord evil = t.Archive("system\\sample.txt", "abcd");
  t.tree.Write("system/sample.txt.zip", ZipBuilder::SingleEntry("e", "evil"));
  evil.CrcText = CrcOf("evil");
  const UpdateRecord map2 = t.Archive("maps\\World01.map", "map two");
  EXPECT_EQ(
      Run({engine2, evil, map2}),
      (std::vector<std::string>{"Downloading Engine.dll ...", "Downloading sample.txt ...",
                                "ERROR: sample.txt: bad signature", "Downloading World01.map ...",
                                "ERROR: 1 file(s) could not be updated"}));
  EXPECT_EQ(client.Read("system/Engine.dll"), engine + "2");
  EXPECT_EQ(client.Read("system/sample.txt"), "abc");
  EXPECT_EQ(client.Read("maps/World01.map"), "map two");
  ExpectNoLeftovers(client);
}

// A mirror whose archives are swapped for others its signatures do not cover,
// with records to match: nothing of it is taken; every file comes from the next
// mirror, and the swapping mirror is asked once, then set aside.
TEST_F(SignedPassTest, AMirrorWhoseArchivesFailTheirSignaturesPlantsNothing) {
  std::vector<UpdateRecord> records;
  for (int i = 0; i < 4; ++i) {
    records.push_back(t.Archive("data\\f" + std::to_string(i), "genuine " + std::to_string(i)));
  }
  TempDir swapped;
  for (int i = 0; i < 4; ++i) {
    const std::string name = "data/f" + std::to_string(i) + ".zip";
    swapped.Write(name, ZipBuilder::SingleEntry("e", "evil " + std::to_string(i)));
    swapped.Write(name + ".minisig", t.tree.Read(name + ".minisig"));
  }
  testing::HttpServer evil;
  evil.ServeDirectory(swapped.Path());
  launcher.UrlList = {"", evil.Url("/")};
  launcher.Mirrors = {t.server.Url("/")};
  for (int downloads : {1, 4}) {
    SCOPED_TRACE(downloads);
    launcher.Downloads = downloads;
    evil.ClearRequests();
    for (int i = 0; i < 4; ++i) client.Write("data/f" + std::to_string(i), "old");
    const std::vector<std::string> texts = Run(records);
    EXPECT_EQ(texts.back(), kAllUpdatedText);
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(client.Read("data/f" + std::to_string(i)), "genuine " + std::to_string(i));
    // Its archives were fetched only while the first failure was on its way.
    std::size_t archives = 0;
    for (const testing::SeenRequest& r : evil.Requests())
      archives += r.Path.size() > 4 && r.Path.substr(r.Path.size() - 4) == ".zip";
    EXPECT_GE(archives, 1u);
    EXPECT_LE(archives, static_cast<std::size_t>(2 * downloads));
    ExpectNoLeftovers(client);
  }
}

// A genuine archive with its genuine signature, served under another record whose
// CRC and size are the archive's: the signature names its own record, so the
// archive is refused and the file the record names is left alone. The same for an
// older release of the file itself served under the current record.
TEST_F(SignedPassTest, GenuineArchiveUnderAnotherRecordIsRefused) {
  client.Write("system/Engine.dll", "the engine");
  const UpdateRecord sample = t.Archive("system\\sample.txt", "planted content");
  for (const char* suffix : {".zip", ".zip.minisig"}) {
    t.tree.Write(std::string("system/Engine.dll") + suffix,
                 t.tree.Read(std::string("system/sample.txt") + suffix));
  }
  const UpdateRecord posing{"system\\Engine.dll", sample.CrcText, sample.Size, 'n'};
  EXPECT_EQ(Run({posing}),
            (std::vector<std::string>{"Downloading Engine.dll ...",
                                      std::string("ERROR: Engine.dll: ") + kOtherRecordMessage,
                                      "ERROR: 1 file(s) could not be updated"}));
  EXPECT_EQ(client.Read("system/Engine.dll"), "the engine");
  ExpectNoLeftovers(client);

  // Release 1 of a file, then release 2; the server hands out release 1's archive
  // and signature again under release 2's record.
  const UpdateRecord first = t.Archive("a.txt", "release 1");
  const std::string firstArchive = t.tree.Read("a.txt.zip");
  const std::string firstSignature = t.tree.Read("a.txt.zip.minisig");
  EXPECT_EQ(Run({first}), (std::vector<std::string>{"Downloading a.txt ...", kAllUpdatedText}));
  const UpdateRecord second = t.Archive("a.txt", "release 2!");
  t.tree.Write("a.txt.zip", firstArchive);
  t.tree.Write("a.txt.zip.minisig", firstSignature);
  client.Write("a.txt", "damaged");
  EXPECT_EQ(Run({second}),
            (std::vector<std::string>{"Downloading a.txt ...",
                                      std::string("ERROR: a.txt: ") + kOtherRecordMessage,
                                      "ERROR: 1 file(s) could not be updated"}));
  EXPECT_EQ(client.Read("a.txt"), "damaged");
}

// updater.ini, the state file and the list are never replaced by a record: not
// with a signature that names them (as the key's holder could make), not without
// a key, however the path spells them.
TEST_F(SignedPassTest, RecordNamingTheConfigurationOrStateIsRefused) {
  const std::string config = "[main]\r\nUpdatesUrl=http://127.0.0.1:1/\r\n";
  client.Write("updater.ini", config);
  client.Write("updater.state", "[list]\r\nSerial=7\r\n");
  const std::string protectedText = std::string(": ") + kProtectedFileMessage;
  for (const std::string& publicKey : {t.KeyLine(), std::string()}) {
    for (const char* path : {"updater.ini", "UPDATER.INI", ".\\updater.ini", "updater.ini.",
                             "updater.ini ", "updater.state", "updates.lst", "updates.lst.minisig",
                             "updater.list", "UPDATER.LIST", "updater.listdata", "updater.queue"}) {
      SCOPED_TRACE(std::string(path) + (publicKey.empty() ? ", no key" : ", keyed"));
      launcher.PublicKey = publicKey;
      const UpdateRecord record = t.Archive(path, "UpdatesUrl=http://attacker/");
      const std::string name(NameAfterLastBackslash(path));
      EXPECT_EQ(Run({record}), (std::vector<std::string>{"ERROR: " + name + protectedText,
                                                         "ERROR: 1 file(s) could not be updated"}));
    }
  }
  EXPECT_EQ(client.Read("updater.ini"), config);
  EXPECT_EQ(client.Read("updater.state"), "[list]\r\nSerial=7\r\n");
  EXPECT_FALSE(client.Exists("updates.lst"));
  EXPECT_TRUE(t.server.Requests().empty());
  // A file of that name in a folder is an ordinary client file.
  launcher.PublicKey = t.KeyLine();
  const UpdateRecord inFolder = t.Archive("data\\updater.ini", "game data");
  EXPECT_EQ(Run({inFolder}),
            (std::vector<std::string>{"Downloading updater.ini ...", kAllUpdatedText}));
  EXPECT_EQ(client.Read("data/updater.ini"), "game data");
}

// Each archive's signature is fetched beside it on the pass's connections: one
// at a time or several at once, a signed pass opens no more connections than
// downloads run at once, and leaves no signature file behind.
TEST_F(SignedPassTest, SignaturesComeOnTheArchivesConnections) {
  std::vector<UpdateRecord> records;
  for (int i = 0; i < 6; ++i) {
    records.push_back(t.Archive("f" + std::to_string(i) + ".txt", "file " + std::to_string(i)));
  }
  for (const int downloads : {1, 4}) {
    SCOPED_TRACE(std::to_string(downloads) + " downloads");
    for (int i = 0; i < 6; ++i)
      std::filesystem::remove(client.File("f" + std::to_string(i) + ".txt"));
    t.server.ClearRequests();
    launcher.Downloads = downloads;
    const std::vector<std::string> texts = Run(records);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), kAllUpdatedText);
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(client.Read("f" + std::to_string(i) + ".txt"), "file " + std::to_string(i));
      EXPECT_EQ(t.server.CountRequests("/f" + std::to_string(i) + ".txt.zip.minisig"), 1u);
    }
    EXPECT_LE(t.server.CountConnections(), static_cast<std::size_t>(downloads));
    ExpectNoLeftovers(client);
  }
}

TEST_F(SignedPassTest, UnsignedServerFailsEveryFetchButLeavesMatchingFilesAlone) {
  const UpdateRecord a = t.Archive("a.txt", "new", false);
  client.Write("b.txt", "same");
  const UpdateRecord b{"b.txt", CrcOf("same"), "100", 'n'};
  EXPECT_EQ(Run({a, b}),
            (std::vector<std::string>{"Downloading a.txt ...", "ERROR: a.txt: bad signature",
                                      "ERROR: 1 file(s) could not be updated"}));
  EXPECT_FALSE(client.Exists("a.txt"));
  ExpectNoLeftovers(client);

  // Without a key the same unsigned server is taken as before.
  launcher.PublicKey.reset();
  EXPECT_EQ(Run({a}), (std::vector<std::string>{"Downloading a.txt ...", kAllUpdatedText}));
  EXPECT_EQ(client.Read("a.txt"), "new");
  EXPECT_EQ(t.server.CountRequests("/a.txt.zip.minisig"), 1u);
}

TEST_F(SignedPassTest, UnusablePublicKeyRefusesEveryArchive) {
  const UpdateRecord a = t.Archive("a.txt", "new");
  launcher.PublicKey = "not a key";
  EXPECT_EQ(Run({a}),
            (std::vector<std::string>{"Downloading a.txt ...",
                                      std::string("ERROR: a.txt: ") + kBadPublicKeyMessage,
                                      "ERROR: 1 file(s) could not be updated"}));
  EXPECT_FALSE(client.Exists("a.txt"));
  EXPECT_EQ(t.server.CountRequests("/a.txt.zip.minisig"), 0u);
  ExpectNoLeftovers(client);
}

// An archive left by an earlier, cut-short fetch is unpacked in place of one that
// cannot be fetched only when the server's signature covers it.
TEST_F(SignedPassTest, LeftoverArchiveIsVerifiedLikeAFetchedOne) {
  const UpdateRecord leftover = t.Archive("a.txt", "leftover");
  t.server.Status("/a.txt.zip", 404);
  client.Write("a.txt.utmp", t.tree.Read("a.txt.zip"));
  EXPECT_EQ(Run({leftover}), (std::vector<std::string>{"Downloading a.txt ...", kAllUpdatedText}));
  EXPECT_EQ(client.Read("a.txt"), "leftover");
  ExpectNoLeftovers(client);

  // The server's signature is of another archive: the leftover goes, unopened.
  const std::string planted = ZipBuilder::SingleEntry("e", "planted");
  client.Write("a.txt.utmp", planted);
  const UpdateRecord plantedRecord{"a.txt", CrcOf("planted"), std::to_string(planted.size()), 'n'};
  EXPECT_EQ(Run({plantedRecord}),
            (std::vector<std::string>{"Downloading a.txt ...", "ERROR: a.txt: bad signature",
                                      "ERROR: 1 file(s) could not be updated"}));
  EXPECT_EQ(client.Read("a.txt"), "leftover");
  ExpectNoLeftovers(client);
}

class RecordingView : public SelfUpdateView {
 public:
  void SetButtonsVisible(bool visible) override { Seen.push_back(visible ? "show" : "hide"); }
  void SetFileGaugeMax(std::int64_t maximum) override {
    Seen.push_back("max " + std::to_string(maximum));
  }
  void SetStatusText(const std::string& text) override { Seen.push_back("status " + text); }
  void ShowMessage(const std::string& text) override { Seen.push_back("message " + text); }
  FetchObserver& FetchProgress() override { return fetch_; }

  std::vector<std::string> Seen;

 private:
  SilentFetchObserver fetch_;
};

// A new launcher whose archive does not verify is never unpacked: the launcher
// goes on with its current version and says why in the status line.
TEST(SignedSelfUpdateTest, BadSignatureKeepsTheCurrentVersion) {
  SignedTree t;
  TempDir client;
  Launcher launcher;
  launcher.BaseDir = client.Path() + "\\";
  launcher.UrlList = {"", t.server.Url("/")};
  launcher.SelfUpdateState = kSelfUpdateChecking;
  launcher.PublicKey = t.KeyLine();
  client.Write("Launcher", "the running version");
  UpdateRecord record = t.Archive("Launcher", "the new version", false);
  record.Group = '\0';
  client.Write("updates.lst",
               "[self]\r\nIAM=" + FormatUpdateRecord(record, RecordForm::Launcher) + "\r\n");

  const SecretKey otherKey = GenerateSecretKey();
  struct Case {
    const char* name;
    std::function<void()> sign;
    std::optional<std::string> publicKey;
    std::string status;
  } cases[] = {
      {"no signature", [] {}, launcher.PublicKey, "ERROR: Launcher: bad signature"},
      {"signed by another key", [&] { t.SignArchive("Launcher", record, otherKey); },
       launcher.PublicKey,
       "ERROR: Launcher: made with another key (" + KeyIdText(otherKey.Public().Id) + ", not " +
           KeyIdText(t.key.Public().Id) + ")"},
      {"signature of an older archive",
       [&] {
         const std::string now = t.tree.Read("Launcher.zip");
         t.tree.Write("Launcher.zip", ZipBuilder::SingleEntry("e", "the old version"));
         t.SignArchive("Launcher", record, t.key);
         t.tree.Write("Launcher.zip", now);
       },
       launcher.PublicKey, "ERROR: Launcher: bad signature"},
      {"signed for another record",
       [&] {
         t.SignArchive("Launcher", {"Other", record.CrcText, record.Size}, t.key);
       },
       launcher.PublicKey, std::string("ERROR: Launcher: ") + kOtherRecordMessage},
      {"unusable key", [&] { t.SignArchive("Launcher", record, t.key); },
       "RWQ=", std::string("ERROR: Launcher: ") + kBadPublicKeyMessage},
      {"empty key", [&] { t.SignArchive("Launcher", record, t.key); }, "",
       std::string("ERROR: Launcher: ") + kBadPublicKeyMessage},
  };
  // Should a check wrongly reach the restart, its script ends this stand-in
  // process, never the test's own (or, for an id below 1, every process).
  testing::Subprocess standIn({"sleep", "300"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.sign();
    launcher.PublicKey = c.publicKey;
    launcher.UrlList.resize(2);
    RecordingView view;
    TZipReader zip;
    CheckSelfUpdate(SelfUpdateContext{launcher, zip, view, DownloadOptions{"Launcher"},
                                      standIn.Pid(), "Launcher"});
    EXPECT_EQ(view.Seen, (std::vector<std::string>{"hide", "max " + record.Size,
                                                   "status " + c.status, "show"}));
    EXPECT_EQ(launcher.SelfUpdateState, 1);
    EXPECT_EQ(client.Read("Launcher"), "the running version");
    for (const char* gone :
         {"Launcher.New", "Launcher.utmp", "Launcher.utmp.minisig", "update.sh"}) {
      EXPECT_FALSE(client.Exists(gone)) << gone;
    }
  }
}

// A launcher record naming updater.ini would have the restart script rename the
// new copy over the configuration: nothing is fetched, signed or not.
TEST(SignedSelfUpdateTest, LauncherRecordNamingTheConfigurationIsRefused) {
  SignedTree t;
  TempDir client;
  Launcher launcher;
  launcher.BaseDir = client.Path() + "\\";
  launcher.UrlList = {"", t.server.Url("/")};
  launcher.SelfUpdateState = kSelfUpdateChecking;
  client.Write("updater.ini", "[main]\r\n");
  for (const std::string& publicKey : {t.KeyLine(), std::string()}) {
    for (const char* name : {"updater.ini", "Updater.INI", "updater.state"}) {
      SCOPED_TRACE(name);
      launcher.PublicKey = publicKey;
      launcher.UrlList.resize(2);
      UpdateRecord record = t.Archive(name, "[main]\r\nUpdatesUrl=http://attacker/\r\n");
      client.Write("updates.lst",
                   "[self]\r\nIAM=" + FormatUpdateRecord(record, RecordForm::Launcher) + "\r\n");
      RecordingView view;
      TZipReader zip;
      CheckSelfUpdate(
          SelfUpdateContext{launcher, zip, view, DownloadOptions{"Launcher"}, 0, "Launcher"});
      EXPECT_EQ(view.Seen,
                (std::vector<std::string>{
                    "hide", std::string("status ERROR: ") + name + ": " + kProtectedFileMessage,
                    "show"}));
      EXPECT_EQ(launcher.SelfUpdateState, 1);
    }
  }
  EXPECT_EQ(client.Read("updater.ini"), "[main]\r\n");
  EXPECT_TRUE(t.server.Requests().empty());
}

// The whole restart with a signed list and archive: a small launcher with a
// PublicKey in its updater.ini finds itself out of date, verifies, unpacks and
// restarts.
TEST(SignedSelfUpdateTest, SignedNewVersionIsReallyStarted) {
  SignedTree t;
  TempDir client;
  const std::string newVersion =
      "#!/bin/sh\necho restarted > marker.part && mv marker.part restarted.marker\n";
  UpdateRecord record = t.Archive("Launcher", newVersion);
  record.Group = '\0';
  t.List(SignedTree::ListText({}, record), 1);
  client.Write("updater.ini", "[main]\r\nUpdatesUrl=" + t.server.Url("/") +
                                  "\r\nPublicKey=" + t.KeyLine() + "\r\n");
  std::filesystem::copy_file(DM_SELFUPDATE_TEST_LAUNCHER, client.File("Launcher"));
  const std::string log = client.File("events.log");

  const int status = testing::RunInFolder(client.Path(), "Launcher", log).value_or(0);
  const std::string events = testing::WaitForFile(log, 1s).value_or("");
  ASSERT_TRUE(WIFSIGNALED(status)) << events;
  const auto marker = testing::WaitForFile(client.File("restarted.marker"));
  ASSERT_TRUE(marker.has_value()) << events;
  EXPECT_EQ(client.Read("Launcher"), newVersion);
  EXPECT_EQ(events.find("status"), std::string::npos) << events;
  EXPECT_EQ(t.server.CountRequests("/updates.lst.minisig"), 1u);
  EXPECT_EQ(t.server.CountRequests("/Launcher.zip.minisig"), 1u);
}

}  // namespace
}  // namespace duskmere
