// Publish with a signing key: every archive carries a signature that minisign
// accepts and whose trusted comment names its record, the list carries one with a
// serial that grows with every run, and a later run signs only what needs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "core/IniFile.h"
#include "platform/Error.h"
#include "publish/Publish.h"
#include "publish/Signing.h"
#include "testing/Subprocess.h"
#include "testing/TempDir.h"
#include "update/list/UpdateRecord.h"
#include "update/trust/TrustedComment.h"

namespace duskmere {
namespace {

using testing::TempDir;

class PublishSigningTest : public ::testing::Test {
 protected:
  PublishSigningTest() {
    WriteNewKeyPair(keys.File("s.key"), keys.File("p.pub"));
    client.Write("system/Engine.dll", std::string(20000, 'e'));
    client.Write("system/sample.txt", "abc");
    client.Write("maps/World01.map", "map");
    client.Write("Launcher", "launcher");
    options.ClientDir = client.Path();
    options.OutDir = out.Path();
    options.LauncherFile = client.File("Launcher");
    options.SigningKey = keys.File("s.key");
  }

  // minisign's own verdict on the archive of relative under the public key.
  bool MinisignAccepts(const std::string& relative, const std::string& pub = "p.pub") {
    return MinisignComment(out.File(relative + ".zip"), pub).has_value();
  }

  // The trusted comment minisign -Vm prints for file, when it verifies.
  std::optional<std::string> MinisignComment(const std::string& file,
                                             const std::string& pub = "p.pub") {
    const auto r = testing::RunAndWait({"minisign", "-Vm", file, "-p", keys.File(pub)});
    if (r.ExitCode != 0) return std::nullopt;
    const std::string prefix = "Trusted comment: ";
    const std::size_t at = r.Output.find(prefix);
    if (at == std::string::npos) return std::string();
    const std::size_t end = r.Output.find('\n', at);
    return r.Output.substr(at + prefix.size(), end - at - prefix.size());
  }

  // The list comment of the published list, as minisign reads it back.
  ListComment ListSignature() {
    const std::optional<std::string> comment = MinisignComment(out.File("updates.lst"));
    EXPECT_TRUE(comment.has_value());
    const std::optional<ListComment> list = ParseListComment(comment.value_or(""));
    EXPECT_TRUE(list.has_value()) << comment.value_or("");
    return list.value_or(ListComment{});
  }

  std::map<std::string, std::string> Signatures() {
    std::map<std::string, std::string> all;
    for (const char* name : kArchives) {
      const std::string sig = std::string(name) + ".zip.minisig";
      all[name] = out.Exists(sig) ? out.Read(sig) : "(none)";
    }
    return all;
  }

  static constexpr const char* kArchives[] = {"system/Engine.dll", "system/sample.txt",
                                              "maps/World01.map", "Launcher"};
  TempDir keys, client, out;
  PublishOptions options;
};

TEST_F(PublishSigningTest, EveryArchiveIsSignedAndOnlyWhatNeedsItIsSignedAgain) {
  PublishResult r = Publish(options);
  EXPECT_EQ(r.Signed, 4u);
  for (const char* name : kArchives) EXPECT_TRUE(MinisignAccepts(name)) << name;
  const auto first = Signatures();

  // One file changed, one signature lost: those two are signed again, the rest kept.
  client.Write("system/sample.txt", "abcd");
  std::filesystem::remove(out.File("maps/World01.map.zip.minisig"));
  r = Publish(options);
  EXPECT_EQ(r.Packed, 1u);
  EXPECT_EQ(r.Signed, 2u);
  const auto second = Signatures();
  EXPECT_EQ(second.at("system/Engine.dll"), first.at("system/Engine.dll"));
  EXPECT_EQ(second.at("Launcher"), first.at("Launcher"));
  EXPECT_NE(second.at("system/sample.txt"), first.at("system/sample.txt"));
  for (const char* name : kArchives) EXPECT_TRUE(MinisignAccepts(name)) << name;

  // A file no longer published takes its signature with its archive.
  std::filesystem::remove(client.File("maps/World01.map"));
  r = Publish(options);
  EXPECT_EQ(r.Removed, 1u);
  EXPECT_FALSE(out.Exists("maps/World01.map.zip"));
  EXPECT_FALSE(out.Exists("maps/World01.map.zip.minisig"));
  EXPECT_FALSE(out.Exists("maps"));
}

// The list's signature, read back by the minisign tool: serial and expiry as the
// run reported them; the serial grows with every run, also within one second and
// when the clock goes back, and follows the clock when it is ahead.
TEST_F(PublishSigningTest, ListSerialGrowsWithEveryRunAndTheListExpires) {
  struct Step {
    std::int64_t now;
    unsigned validDays;
    std::uint64_t serial;
  } steps[] = {
      {1'700'000'000, 30, 1'700'000'000},   // the first signed run: the clock
      {1'700'000'000, 30, 1'700'000'001},   // again in the same second
      {1'600'000'000, 1, 1'700'000'002},    // the clock went back
      {1'800'000'000, 365, 1'800'000'000},  // the clock is ahead again
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.serial);
    options.Now = s.now;
    options.ValidDays = s.validDays;
    const PublishResult r = Publish(options);
    EXPECT_EQ(r.Serial, s.serial);
    EXPECT_EQ(r.Expires, s.now + static_cast<std::int64_t>(s.validDays) * 86400);
    const ListComment back = ListSignature();
    EXPECT_EQ(back.Serial, r.Serial);
    EXPECT_EQ(back.Expires, r.Expires);
  }
  // The default validity is 30 days from the system's clock.
  options.Now = 0;
  options.ValidDays = PublishOptions{}.ValidDays;
  const std::int64_t before = std::time(nullptr);
  const PublishResult r = Publish(options);
  EXPECT_EQ(r.Serial, 1'800'000'001u);
  EXPECT_GE(r.Expires, before + 30 * 86400);
  EXPECT_LE(r.Expires, std::time(nullptr) + 30 * 86400);
}

// The serial comes from the publisher's own serial file beside its key, never from
// a signature in the tree its key did not make for the list there: a planted list
// signature of a huge serial does not carry the next one to the end of the range,
// and a lost tree signature does not let two runs of one second share a serial.
TEST_F(PublishSigningTest, TheSerialIsThePublishersOwnWhateverTheTreeHolds) {
  const SecretKey attacker = GenerateSecretKey();
  const SecretKey key = ReadSecretKeyFile(keys.File("s.key"));
  const std::string serialFile = SerialFileOf(keys.File("s.key"));
  struct Case {
    const char* name;
    std::function<void()> before;  // between the first run and the second
    std::uint64_t second;          // the second run's serial (both at the same clock)
  };
  const Case cases[] = {
      {"nothing changed", [] {}, 1'700'000'001},
      {"the tree's signature lost",
       [&] { std::filesystem::remove(out.File("updates.lst.minisig")); }, 1'700'000'001},
      {"a signature planted by another key",
       [&] {
         WriteSignatureFile(attacker, out.File("updates.lst"),
                            FormatListComment({kMaxCommentNumber - 1, 1'800'000'000}));
       },
       1'700'000'001},
      {"a signature by the key for another list",
       [&] {
         const TempDir other;
         const std::string list = other.Write("updates.lst", "[files]\r\nfcount=1\r\n");
         WriteSignatureFile(key, list, FormatListComment({kMaxCommentNumber - 1, 1'800'000'000}));
         std::filesystem::copy_file(other.File("updates.lst.minisig"),
                                    out.File("updates.lst.minisig"),
                                    std::filesystem::copy_options::overwrite_existing);
       },
       1'700'000'001},
      {"the serial file lost: the tree's own signature carries on",
       [&] { std::filesystem::remove(serialFile); }, 1'700'000'001},
      {"the serial file ahead of the tree", [&] { keys.Write("s.key.serial", "1700000500\n"); },
       1'700'000'501},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& f :
         {out.File("updates.lst"), out.File("updates.lst.minisig"), serialFile}) {
      std::filesystem::remove(f);
    }
    options.Now = 1'700'000'000;
    EXPECT_EQ(Publish(options).Serial, 1'700'000'000u);
    EXPECT_EQ(keys.Read("s.key.serial"), "1700000000\n");
    c.before();
    const PublishResult r = Publish(options);
    EXPECT_EQ(r.Serial, c.second);
    EXPECT_EQ(ListSignature().Serial, c.second);
    EXPECT_EQ(keys.Read("s.key.serial"), std::to_string(c.second) + "\n");
  }
}

// A serial file that holds anything but a serial, or the last serial there is,
// stops the run with its name before the list is signed.
TEST_F(PublishSigningTest, ADamagedOrExhaustedSerialFileStopsTheRun) {
  for (const std::string& text : {std::string("x\n"), std::string(""), std::string("-1"),
                                  std::to_string(kMaxCommentNumber) + "\n"}) {
    SCOPED_TRACE(text);
    std::filesystem::remove_all(out.Path());
    keys.Write("s.key.serial", text);
    try {
      Publish(options);
      ADD_FAILURE() << "published";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(SerialFileOf(keys.File("s.key"))), std::string::npos)
          << e.what();
    }
    EXPECT_FALSE(out.Exists("updates.lst.minisig"));
    EXPECT_EQ(keys.Read("s.key.serial"), text);
  }
}

// Every archive's comment names the record the list gives it, so the launcher can
// tell an archive served under another record.
TEST_F(PublishSigningTest, EachArchiveSignatureNamesItsRecord) {
  client.Write("My Docs/read me.txt", "blank names");
  Publish(options);
  const IniFile list(out.File("updates.lst"));
  std::vector<UpdateRecord> records;
  for (int k = 1; k < list.ReadInteger("files", "fcount", 0); ++k) {
    records.push_back(
        ParseUpdateRecord(list.ReadString("files", "F" + std::to_string(k), ""), RecordForm::File));
  }
  records.push_back(ParseUpdateRecord(list.ReadString("self", "IAM", ""), RecordForm::Launcher));
  ASSERT_EQ(records.size(), 5u);
  for (const UpdateRecord& record : records) {
    SCOPED_TRACE(record.Path);
    std::string relative = record.Path;
    std::replace(relative.begin(), relative.end(), '\\', '/');
    const std::optional<std::string> comment = MinisignComment(out.File(relative + ".zip"));
    ASSERT_TRUE(comment.has_value());
    const std::optional<FileComment> named = ParseFileComment(*comment);
    ASSERT_TRUE(named.has_value()) << *comment;
    EXPECT_EQ(named->Path, record.Path);
    EXPECT_EQ(named->CrcText, record.CrcText);
    EXPECT_EQ(named->Size, record.Size);
  }
}

// A tree signed before records were named (minisign's own comment) is signed
// again for its records by the next run, without re-packing.
TEST_F(PublishSigningTest, SignaturesThatNameNoRecordAreMadeAgain) {
  Publish(options);
  const SecretKey key = ReadSecretKeyFile(keys.File("s.key"));
  for (const char* name : kArchives) WriteSignatureFile(key, out.File(std::string(name) + ".zip"));
  const PublishResult r = Publish(options);
  EXPECT_EQ(r.Packed, 0u);
  EXPECT_EQ(r.Signed, 4u);
  for (const char* name : kArchives) {
    const auto comment = MinisignComment(out.File(std::string(name) + ".zip"));
    EXPECT_TRUE(comment && ParseFileComment(*comment)) << name;
  }
}

// updater.ini and the state file of a client folder copied from an installation
// are left out (a launcher would refuse their records); inside a folder such a
// name is an ordinary file. A launcher of such a name is refused.
TEST_F(PublishSigningTest, ConfigurationAndStateAreLeftOut) {
  client.Write("updater.ini", "[main]\r\n");
  client.Write("UPDATER.STATE", "[list]\r\nSerial=1\r\n");
  client.Write("data/updater.ini", "game data");
  const PublishResult r = Publish(options);
  EXPECT_EQ(r.LeftOut, (std::vector<std::string>{"UPDATER.STATE", "updater.ini"}));
  EXPECT_FALSE(out.Exists("updater.ini.zip"));
  EXPECT_FALSE(out.Exists("UPDATER.STATE.zip"));
  EXPECT_TRUE(out.Exists("data/updater.ini.zip"));
  const std::string list = out.Read("updates.lst");
  EXPECT_EQ(list.find("=updater.ini|"), std::string::npos);
  EXPECT_NE(list.find("data\\updater.ini|"), std::string::npos);

  client.Write("updater.ini", "#!/bin/sh\n");
  options.LauncherFile = client.File("updater.ini");
  EXPECT_THROW(Publish(options), Error);
}

TEST_F(PublishSigningTest, ValidityOutsideItsRangeStopsBeforeAnythingIsWritten) {
  for (unsigned days : {0u, kMaxValidDays + 1}) {
    SCOPED_TRACE(days);
    options.ValidDays = days;
    EXPECT_THROW(Publish(options), Error);
    EXPECT_TRUE(std::filesystem::is_empty(out.Path()));
  }
}

TEST_F(PublishSigningTest, NewKeySignsEverythingAgain) {
  Publish(options);
  WriteNewKeyPair(keys.File("new.key"), keys.File("new.pub"));
  options.SigningKey = keys.File("new.key");
  const PublishResult r = Publish(options);
  EXPECT_EQ(r.Packed, 0u);
  EXPECT_EQ(r.Signed, 4u);
  for (const char* name : kArchives) {
    EXPECT_TRUE(MinisignAccepts(name, "new.pub")) << name;
    EXPECT_FALSE(MinisignAccepts(name, "p.pub")) << name;
  }
  // The list's serial carries on across the change of key.
  EXPECT_GT(r.Serial, 0u);
  EXPECT_TRUE(MinisignComment(out.File("updates.lst"), "new.pub").has_value());
}

TEST_F(PublishSigningTest, UnsignedRunDropsTheSignatureOfARepackedArchive) {
  Publish(options);
  const auto signedOnce = Signatures();
  client.Write("system/sample.txt", "changed");
  options.SigningKey.clear();
  Publish(options);
  const auto after = Signatures();
  EXPECT_EQ(after.at("system/sample.txt"), "(none)");
  EXPECT_EQ(after.at("system/Engine.dll"), signedOnce.at("system/Engine.dll"));
  EXPECT_TRUE(MinisignAccepts("system/Engine.dll"));
  // The old list signature is of another list: it goes, so a keyed launcher is
  // told the list has none rather than that it is forged.
  EXPECT_FALSE(out.Exists("updates.lst.minisig"));
}

TEST_F(PublishSigningTest, UnusableKeyStopsBeforeAnythingIsWritten) {
  keys.Write("pub-as-secret.key", keys.Read("p.pub"));
  for (const std::string& key : {keys.File("missing.key"), keys.File("pub-as-secret.key")}) {
    SCOPED_TRACE(key);
    options.SigningKey = key;
    EXPECT_THROW(Publish(options), Error);
    EXPECT_TRUE(std::filesystem::is_empty(out.Path()));
  }
}

}  // namespace
}  // namespace duskmere
