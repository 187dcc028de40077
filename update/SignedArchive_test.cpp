/*
 * Drives the archive signature check against a local HTTP server at three levels: the check alone,
 * a whole pass over file records, and the launcher's self-update, up to really starting a new
 * version. SignedTree holds the served folder, the server and the signing key, and what a test
 * writes into the folder is what the client fetches. Answers set on the server by path are
 * expected to win over the folder's files, which is how a test breaks one address. A second
 * TempDir plays the client's folder, where the tests look for the installed files and for
 * leftovers.
 */
#include "update/SignedArchive.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/Error.h"
#include "testing/HttpServer.h"
#include "testing/Programs.h"
#include "testing/Subprocess.h"
#include "testing/TempDir.h"
#include "testing/ZipBuilder.h"
#include "update/CheckPass.h"
#include "update/Crc.h"
#include "update/SelfUpdate.h"
#include "publish/Signing.h"

namespace duskmere {
namespace {

using testing::HttpServer;
using testing::TempDir;
using testing::CrcOf;
using testing::ZipBuilder;
using namespace std::chrono_literals;

// No temporary archive, unpacked copy or fetched signature is left in the folder.
void ExpectNoLeftovers(const TempDir& dir) {
  // Looks through subfolders too and searches the whole path, not just its end. It is meant for
  // the client's folder: the served tree keeps its ".minisig" files on purpose.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.Path())) {
    const std::string name = e.path().string();
    for (const char* suffix : {".utmp", ".unew", ".minisig"}) {
      EXPECT_EQ(name.find(suffix), std::string::npos) << name;
    }
  }
}

// Ignores progress and gives the same answer to each StopNow. With true, the stop is already asked
// for when a fetch first inquires.
class SilentObserver : public FetchObserver {
 public:
  explicit SilentObserver(bool stop = false) : stop_(stop) {}
  void Progress(std::int64_t) override {}
  bool StopNow() override { return stop_; }

 private:
  bool stop_;
};

// An update tree in a folder served over HTTP, its archives signed with key.
class SignedTree {
 public:
  // The members exist before this body runs, and they are destroyed in reverse order, so the
  // server goes before the folder it serves. Files written later are served as well.
  SignedTree() { server.ServeDirectory(tree.Path()); }

  // Writes the archive of path ("/" between folders) holding content; signs it
  // unless told not to. Returns the archive's native path.
  std::string Archive(const std::string& path, const std::string& content, bool sign = true) {
    // The content becomes the one entry of a zip. It is the zip's bytes that get signed, while the
    // CRC in a record is that of the content.
    const std::string archive = tree.Write(path + ".zip", ZipBuilder::SingleEntry("e", content));
    // Puts the signature beside the archive, which is the address the check asks for. Without
    // signing, a signature from an earlier call stays where it is and then belongs to the old
    // archive.
    if (sign) WriteSignatureFile(key, archive);
    return archive;
  }

  TempDir tree;
  HttpServer server;
  SecretKey key = GenerateSecretKey();
};

// CheckArchiveSignature over a real fetch, one case a way the signature can be
// missing, broken or foreign.
TEST(CheckArchiveSignatureTest, OnlyAValidSignatureByTheKeyPasses) {
  SignedTree t;
  TempDir client;
  const std::string content = testing::PatternBytes(3000);
  const std::string archive = t.Archive("a", content);
  const std::string good = t.tree.Read("a.zip.minisig");
  const std::string otherContent = t.tree.Read("a.zip") + "x";
  const SecretKey otherKey = GenerateSecretKey();
  // The same bytes under another name, signed with the other key: only the key is wrong here. For
  // c.zip below it is the other way round, with the right key and one byte more of content.
  const std::string otherArchive = t.tree.Write("o.zip", t.tree.Read("a.zip"));
  WriteSignatureFile(otherKey, otherArchive);
  const std::string byOtherKey = t.tree.Read("o.zip.minisig");
  t.tree.Write("c.zip", otherContent);
  WriteSignatureFile(t.key, t.tree.File("c.zip"));
  const std::string ofOtherContent = t.tree.Read("c.zip.minisig");
  const std::string keyLine = PublicKeyLine(t.key.Public());

  // A publicKey of nullopt means that no signature is required, while an empty string is an
  // unusable key and refuses the archive. The request count tells whether the check ended before
  // fetching: 0 for both of these and for a malformed key, 1 for the rest.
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
       SignatureOutcome::Rejected, kBadSignatureMessage, 1},
      {"an error page", [&] { t.server.Body("/a.zip.minisig", "<html>no</html>", "text/html"); },
       keyLine, SignatureOutcome::Rejected, kBadSignatureMessage, 1},
      {"unusable public key", [&] { t.server.Body("/a.zip.minisig", good); }, keyLine.substr(1),
       SignatureOutcome::Rejected, kBadPublicKeyMessage, 0},
      {"an empty public key", [&] { t.server.Body("/a.zip.minisig", good); }, "",
       SignatureOutcome::Rejected, kBadPublicKeyMessage, 0},
      {"no public key", [&] { t.server.Body("/a.zip.minisig", good); }, std::nullopt,
       SignatureOutcome::NotRequired, "", 0},
  };
  Launcher launcher;
  launcher.BaseDir = client.Path() + "\\";
  // The local name differs from the one in the address. The signature is therefore fetched from
  // /a.zip.minisig but stored as a.utmp.minisig, the name looked for below.
  const std::string local = client.Write("a.utmp", t.tree.Read("a.zip"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgets the requests of the row before, so that the count below belongs to this one.
    t.server.ClearRequests();
    c.serve();
    launcher.PublicKey = c.publicKey;
    SilentObserver observer;
    const SignatureCheck check = CheckArchiveSignature(launcher, t.server.Url("/a.zip"), local,
                                                       observer, DownloadOptions{"dm-test"});
    EXPECT_EQ(check.Outcome, c.outcome);
    EXPECT_EQ(check.Reason, c.reason);
    EXPECT_EQ(t.server.CountRequests("/a.zip.minisig"), c.signatureRequests);
    // Where a signature was fetched, it is deleted when the check returns, passed or not; where
    // none was needed, none was written.
    EXPECT_FALSE(client.Exists("a.utmp.minisig"));
    EXPECT_EQ(client.Read("a.utmp"), t.tree.Read("a.zip"));  // never changed by the check
  }

  // A signature file past its bound ends the check with the bound's message, the
  // signature file gone: a server cannot make the launcher take gigabytes for one.
  for (const bool announce : {true, false}) {
    SCOPED_TRACE(announce ? "announced" : "chunked");
    launcher.PublicKey = keyLine;
    // The body is 4 GiB against a bound of 16384 bytes. An announced length can be refused before
    // the body arrives, but in the chunked form the excess shows only while bytes are counted, so
    // both ways are tried.
    t.server.Huge("/a.zip.minisig", 4ull << 30, announce);
    SilentObserver observer;
    try {
      CheckArchiveSignature(launcher, t.server.Url("/a.zip"), local, observer,
                            DownloadOptions{"dm-test"});
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()),
                "Download stopped: more than " + std::to_string(kMaxSignatureFileSize) + " bytes");
    }
    // The error leaves the check as an exception, and the signature file is removed on that way
    // out too.
    EXPECT_FALSE(client.Exists("a.utmp.minisig"));
    EXPECT_EQ(client.Read("a.utmp"), t.tree.Read("a.zip"));
  }

  // A signature file left from an earlier run is never taken for the fetched one.
  launcher.PublicKey = keyLine;
  // This file is the valid signature of the local archive, so using it would give Verified. The
  // check deletes it before fetching, and the server's 404 puts nothing in its place.
  client.Write("a.utmp.minisig", good);
  t.server.Status("/a.zip.minisig", 404);
  SilentObserver observer;
  EXPECT_EQ(CheckArchiveSignature(launcher, t.server.Url("/a.zip"), local, observer,
                                  DownloadOptions{"dm-test"})
                .Outcome,
            SignatureOutcome::Rejected);
  EXPECT_FALSE(client.Exists("a.utmp.minisig"));

  // A stop asked for during the signature's fetch ends the check as stopped.
  t.server.Body("/a.zip.minisig", good);
  // The server offers a good signature, so the outcome comes from the observer alone. Stopped
  // needs both a fetch that did not finish and an observer that still asks to stop; a failed fetch
  // without a stop is a rejection.
  SilentObserver stopping(true);
  EXPECT_EQ(CheckArchiveSignature(launcher, t.server.Url("/a.zip"), local, stopping,
                                  DownloadOptions{"dm-test"})
                .Outcome,
            SignatureOutcome::Stopped);
  EXPECT_FALSE(client.Exists("a.utmp.minisig"));
}

// Gives each test a new signed tree, an empty client folder and a launcher that requires the
// tree's key. Within one test, the queue, the stop flag and the zip reader are shared by
// successive calls of Run, as is the server's request count.
class SignedPassTest : public ::testing::Test {
 protected:
  SignedPassTest() {
    launcher.BaseDir = client.Path() + "\\";
    launcher.UrlList = {"", t.server.Url("/")};
    launcher.PublicKey = PublicKeyLine(t.key.Public());
  }

  // Runs a Full Check pass over records; returns its status texts and final text.
  std::vector<std::string> Run(const std::vector<std::string>& records) {
    // Replaces the records of an earlier run. CheckPass puts its reports in the queue, and they
    // are read only after it has returned, so the texts cover the whole pass in order.
    launcher.PendingList = records;
    PassContext context{launcher, queue, stop, zip, DownloadOptions{"dm-test"}};
    CheckPass(context);
    std::vector<std::string> texts;
    queue.Deliver([&](const PassReport& r) {
      // Reports of other kinds are dropped, which keeps the expected lists free of them.
      if (r.Kind == ReportKind::StatusText || r.Kind == ReportKind::PassEnded) {
        texts.push_back(r.Text);
      }
    });
    return texts;
  }

  // Builds a record whose CRC is that of the unpacked content. A swapped archive can thus be given
  // a matching record, which leaves the signature as the one thing that can refuse it.
  static std::string Record(const std::string& path, const std::string& content) {
    return path + "|" + CrcOf(content) + "|100|n";
  }

  SignedTree t;
  TempDir client;
  Launcher launcher;
  ReportQueue queue;
  StopFlag stop;
  TZipReader zip;
};

TEST_F(SignedPassTest, SignedTreePassesAndASwappedArchiveFailsOnlyItsRecord) {
  // One archive signed by the minisign tool with the same key, the others by us.
  const TempDir keys;
  // The key file gets a folder of its own, so it lies neither in the served tree nor among the
  // client's files.
  const std::string keyFile = keys.Write("launcher.key", SecretKeyFileText(t.key));
  const std::string engine = testing::PatternBytes(40000);
  t.Archive("system/Engine.dll", engine);
  // Left unsigned here because the minisign call below writes this archive's signature.
  t.Archive("system/sample.txt", "abc", false);
  auto r = testing::RunAndWait(
      {"minisign", "-S", "-m", t.tree.File("system/sample.txt.zip"), "-s", keyFile});
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  t.Archive("maps/World01.map", "map one");
  const std::vector<std::string> records = {Record("system\\Engine.dll", engine),
                                            Record("system\\sample.txt", "abc"),
                                            Record("maps\\World01.map", "map one")};

  EXPECT_EQ(Run(records),
            (std::vector<std::string>{"Downloading Engine.dll ...", "Downloading sample.txt ...",
                                      "Downloading World01.map ...", kAllUpdatedText}));
  EXPECT_EQ(client.Read("system/Engine.dll"), engine);
  EXPECT_EQ(client.Read("system/sample.txt"), "abc");
  EXPECT_EQ(client.Read("maps/World01.map"), "map one");
  ExpectNoLeftovers(client);

  // New versions of all three; the second archive is swapped for one its
  // signature does not cover (the record's CRC matches the swapped content).
  t.Archive("system/Engine.dll", engine + "2");
  t.Archive("system/sample.txt", "abcd");
  // Overwrites the archive alone. The signature beside it stays the one made a line earlier for
  // the archive holding "abcd".
  t.tree.Write("system/sample.txt.zip", ZipBuilder::SingleEntry("e", "evil"));
  t.Archive("maps/World01.map", "map two");
  // The record carries the CRC of "evil", so a check of the content alone would let it in. The
  // pass must report that file, go on to the next record and count one failure at the end.
  EXPECT_EQ(
      Run({Record("system\\Engine.dll", engine + "2"), Record("system\\sample.txt", "evil"),
           Record("maps\\World01.map", "map two")}),
      (std::vector<std::string>{"Downloading Engine.dll ...", "Downloading sample.txt ...",
                                "ERROR: sample.txt: bad signature", "Downloading World01.map ...",
                                "ERROR: 1 file(s) could not be updated"}));
  EXPECT_EQ(client.Read("system/Engine.dll"), engine + "2");
  // The rejected file keeps the content installed by the first run.
  EXPECT_EQ(client.Read("system/sample.txt"), "abc");
  EXPECT_EQ(client.Read("maps/World01.map"), "map two");
  ExpectNoLeftovers(client);
}

TEST_F(SignedPassTest, UnsignedServerFailsEveryFetchButLeavesMatchingFilesAlone) {
  t.Archive("a.txt", "new", false);
  // This content already matches its record, so nothing is fetched for it and no signature is
  // needed. That is why b.txt does not appear in the expected texts.
  client.Write("b.txt", "same");
  EXPECT_EQ(Run({Record("a.txt", "new"), Record("b.txt", "same")}),
            (std::vector<std::string>{"Downloading a.txt ...", "ERROR: a.txt: bad signature",
                                      "ERROR: 1 file(s) could not be updated"}));
  EXPECT_FALSE(client.Exists("a.txt"));
  ExpectNoLeftovers(client);

  // Without a key the same unsigned server is taken as before.
  launcher.PublicKey.reset();
  EXPECT_EQ(Run({Record("a.txt", "new")}),
            (std::vector<std::string>{"Downloading a.txt ...", kAllUpdatedText}));
  EXPECT_EQ(client.Read("a.txt"), "new");
  // The count runs over both passes: the one request is from the first, and the pass without a key
  // asked for no signature.
  EXPECT_EQ(t.server.CountRequests("/a.txt.zip.minisig"), 1u);
}

TEST_F(SignedPassTest, UnusablePublicKeyRefusesEveryArchive) {
  t.Archive("a.txt", "new");
  launcher.PublicKey = "not a key";
  EXPECT_EQ(Run({Record("a.txt", "new")}),
            (std::vector<std::string>{"Downloading a.txt ...",
                                      std::string("ERROR: a.txt: ") + kBadPublicKeyMessage,
                                      "ERROR: 1 file(s) could not be updated"}));
  EXPECT_FALSE(client.Exists("a.txt"));
  // The archive has a good signature, but with an unusable key the check ends before fetching it.
  EXPECT_EQ(t.server.CountRequests("/a.txt.zip.minisig"), 0u);
  ExpectNoLeftovers(client);
}

// An archive left by an earlier, cut-short fetch is unpacked in place of one that
// cannot be fetched only when the server's signature covers it.
TEST_F(SignedPassTest, LeftoverArchiveIsVerifiedLikeAFetchedOne) {
  const std::string archive = ZipBuilder::SingleEntry("e", "leftover");
  // The archive's own address keeps answering 404 although the file is written to the tree below.
  // The file is there so that it can be signed; the signature's address is not blocked.
  t.server.Status("/a.txt.zip", 404);

  // The name is the one the pass uses for its temporary archive of a.txt, so this stands for a
  // download that an earlier run left behind.
  client.Write("a.txt.utmp", archive);
  t.tree.Write("a.txt.zip", archive);
  WriteSignatureFile(t.key, t.tree.File("a.txt.zip"));
  EXPECT_EQ(Run({Record("a.txt", "leftover")}),
            (std::vector<std::string>{"Downloading a.txt ...", kAllUpdatedText}));
  EXPECT_EQ(client.Read("a.txt"), "leftover");
  ExpectNoLeftovers(client);

  // The server's signature is of another archive: the leftover goes, unopened.
  client.Write("a.txt.utmp", ZipBuilder::SingleEntry("e", "planted"));
  // The record's CRC is that of "planted", so the content would pass. The served signature still
  // covers the first archive, and that is what refuses this one.
  EXPECT_EQ(Run({Record("a.txt", "planted")}),
            (std::vector<std::string>{"Downloading a.txt ...", "ERROR: a.txt: bad signature",
                                      "ERROR: 1 file(s) could not be updated"}));
  EXPECT_EQ(client.Read("a.txt"), "leftover");
  ExpectNoLeftovers(client);
}

// Puts the calls into one list as short texts, so a test can compare their order across methods as
// well as their values. Fetch progress goes to a separate observer and leaves no entry.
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
  launcher.SelfUpdateState = 1;
  launcher.PublicKey = PublicKeyLine(t.key.Public());
  client.Write("Launcher", "the running version");
  const std::string archive = t.Archive("Launcher", "the new version", false);
  const std::string size = std::to_string(std::filesystem::file_size(archive));
  // The CRC is that of the new content and the size that of the zip. Both are right, so an update
  // that fails does so over the signature or the key.
  client.Write("updates.lst",
               "[self]\r\nIAM=Launcher|" + CrcOf("the new version") + "|" + size + "\r\n");

  // The order of the rows matters: the first relies on no signature having been written yet, and
  // each later one replaces the signature left by the row before.
  struct Case {
    const char* name;
    std::function<void()> sign;
    std::optional<std::string> publicKey;
    std::string status;
  } cases[] = {
      {"no signature", [] {}, launcher.PublicKey, "ERROR: Launcher: bad signature"},
      {"signed by another key", [&] { WriteSignatureFile(GenerateSecretKey(), archive); },
       launcher.PublicKey, "ERROR: Launcher: bad signature"},
      {"signature of an older archive",
       [&] {
         // Signs an older archive with the right key and then puts the current one back. The
         // result is a genuine signature by the right key that covers other bytes.
         const std::string now = t.tree.Read("Launcher.zip");
         t.tree.Write("Launcher.zip", ZipBuilder::SingleEntry("e", "the old version"));
         WriteSignatureFile(t.key, archive);
         t.tree.Write("Launcher.zip", now);
       },
       launcher.PublicKey, "ERROR: Launcher: bad signature"},
      {"unusable key", [&] { WriteSignatureFile(t.key, archive); },
       "RWQ=", std::string("ERROR: Launcher: ") + kBadPublicKeyMessage},
      {"empty key", [&] { WriteSignatureFile(t.key, archive); },
       "", std::string("ERROR: Launcher: ") + kBadPublicKeyMessage},
  };
  // Should a check wrongly reach the restart, its script ends this stand-in
  // process, never the test's own (or, for an id below 1, every process).
  testing::Subprocess standIn({"sleep", "300"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.sign();
    launcher.PublicKey = c.publicKey;
    // Cuts the list back to the two entries set above, so that every row starts from the same
    // addresses.
    launcher.UrlList.resize(2);
    RecordingView view;
    TZipReader zip;
    CheckSelfUpdate(
        SelfUpdateContext{launcher, zip, view, DownloadOptions{"Launcher"}, standIn.Pid(), "Launcher"});
    // The buttons must come back after the error. The exact list also rules out a message box or a
    // second status text.
    EXPECT_EQ(view.Seen,
              (std::vector<std::string>{"hide", "max " + size, "status " + c.status, "show"}));
    EXPECT_EQ(launcher.SelfUpdateState, 1);
    EXPECT_EQ(client.Read("Launcher"), "the running version");
    // Neither the fetched archive, its signature, an unpacked new version nor a restart script may
    // remain, so a later start finds nothing to act on.
    for (const char* gone :
         {"Launcher.New", "Launcher.utmp", "Launcher.utmp.minisig", "update.sh"}) {
      EXPECT_FALSE(client.Exists(gone)) << gone;
    }
  }
}

// The whole restart with a signed archive: a small launcher with a PublicKey in
// its updater.ini finds itself out of date, verifies, unpacks and restarts.
TEST(SignedSelfUpdateTest, SignedNewVersionIsReallyStarted) {
  SignedTree t;
  TempDir client;
  // The new version is a shell script that leaves a mark when it runs. It writes under another
  // name and then renames, so the waiting test cannot see a marker that is only half written.
  const std::string newVersion =
      "#!/bin/sh\necho restarted > marker.part && mv marker.part restarted.marker\n";
  const std::string archive = t.Archive("Launcher", newVersion);
  // The list names no files besides the launcher itself, which leaves the self-update as the only
  // work to do.
  t.tree.Write("updates.lst", "[self]\r\nIAM=Launcher|" + CrcOf(newVersion) + "|" +
                                  std::to_string(std::filesystem::file_size(archive)) +
                                  "\r\n[files]\r\nfcount=0\r\n");
  client.Write("updater.ini", "[main]\r\nUpdatesUrl=" + t.server.Url("/") +
                                  "\r\nPublicKey=" + PublicKeyLine(t.key.Public()) + "\r\n");
  // Works on a copy, since the update replaces the launcher's file; the built program stays as it
  // is for other runs.
  std::filesystem::copy_file(DM_SELFUPDATE_TEST_LAUNCHER, client.File("Launcher"));
  const std::string log = client.File("events.log");

  // If no status comes back, 0 stands in for it. That reads as a normal exit, so the assertion
  // below fails instead of passing by accident.
  const int status = testing::RunInFolder(client.Path(), "Launcher", log).value_or(0);
  const std::string events = testing::WaitForFile(log, 1s).value_or("");
  // The old launcher is expected to be ended by a signal, as the restart script does it, and not
  // to exit by itself.
  ASSERT_TRUE(WIFSIGNALED(status)) << events;
  const auto marker = testing::WaitForFile(client.File("restarted.marker"));
  ASSERT_TRUE(marker.has_value()) << events;
  // The launcher's file now holds the script, and the marker above shows that it was also started.
  EXPECT_EQ(client.Read("Launcher"), newVersion);
  EXPECT_EQ(events.find("status"), std::string::npos) << events;
  EXPECT_EQ(t.server.CountRequests("/Launcher.zip.minisig"), 1u);
}

}  // namespace
}  // namespace duskmere
