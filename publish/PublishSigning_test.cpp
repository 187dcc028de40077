// Publish with a signing key: every archive carries a signature that minisign
// accepts, and a later run signs only what needs it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "platform/Error.h"
#include "testing/Subprocess.h"
#include "testing/TempDir.h"
#include "publish/Publish.h"
#include "publish/Signing.h"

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
    const auto r =
        testing::RunAndWait({"minisign", "-Vm", out.File(relative + ".zip"), "-p", keys.File(pub)});
    return r.ExitCode == 0;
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
