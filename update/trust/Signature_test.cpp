#include "update/trust/Signature.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/Error.h"
#include "platform/Platform.h"
#include "publish/Signing.h"
#include "testing/HttpServer.h"
#include "testing/Subprocess.h"
#include "testing/TempDir.h"

namespace duskmere {
namespace {

using testing::RunAndWait;
using testing::TempDir;

// A key pair made by the minisign tool itself, without a password.
struct MinisignKeys {
  explicit MinisignKeys(const TempDir& dir, const std::string& stem = "ms")
      : Public(dir.File(stem + ".pub")), Secret(dir.File(stem + ".key")) {
    const auto r = RunAndWait({"minisign", "-G", "-W", "-p", Public, "-s", Secret});
    if (r.ExitCode != 0) throw std::runtime_error("minisign -G failed: " + r.Output);
  }
  std::string Public;
  std::string Secret;
};

std::string Decode(std::string_view b64) {
  while (!b64.empty() && (b64.back() == '\n' || b64.back() == '\r')) b64.remove_suffix(1);
  std::string bytes(b64.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), b64.data(),
                        b64.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    throw std::runtime_error("bad base64");
  }
  bytes.resize(length);
  return bytes;
}

std::string Encode(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

// The key id a public key file's comment names, read as a hexadecimal number.
std::optional<std::uint64_t> CommentKeyId(const std::string& publicKeyFile) {
  const std::string prefix = "untrusted comment: minisign public key ";
  if (publicKeyFile.rfind(prefix, 0) != 0) return std::nullopt;
  const char* first = publicKeyFile.data() + prefix.size();
  const char* last = publicKeyFile.data() + publicKeyFile.find('\n');
  std::uint64_t id = 0;
  const auto [end, error] = std::from_chars(first, last, id, 16);
  if (error != std::errc() || end != last) return std::nullopt;
  return id;
}

// A key pair made from a fixed seed, under the key id given.
SecretKey FixedKey(std::uint64_t id) {
  EXPECT_GE(sodium_init(), 0);
  SecretKey key;
  unsigned char seed[crypto_sign_SEEDBYTES];
  for (std::size_t i = 0; i < sizeof seed; ++i) seed[i] = static_cast<unsigned char>(i * 7 + 1);
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  crypto_sign_seed_keypair(pk.data(), key.Key.data(), seed);
  for (std::size_t i = 0; i < key.Id.size(); ++i) {
    key.Id[i] = static_cast<unsigned char>(id >> (8 * i));
  }
  return key;
}

std::string Sign(const TempDir& dir, const std::string& file, const std::string& secret) {
  const auto r = RunAndWait({"minisign", "-S", "-m", file, "-s", secret});
  if (r.ExitCode != 0) throw std::runtime_error("minisign -S failed: " + r.Output);
  return dir.Read(file.substr(dir.Path().size() + 1) + ".minisig");
}

TEST(SignatureInteropTest, MinisignSignaturesVerifyWithOurs) {
  TempDir dir;
  const MinisignKeys keys(dir);
  // More than one hash block, so the file is hashed in pieces.
  const std::string file = dir.Write("Engine.dll.zip", testing::PatternBytes(200 * 1024 + 7));
  const std::string sig = Sign(dir, file, keys.Secret);

  const PublicKey fromFile = LoadPublicKey(keys.Public);
  EXPECT_EQ(VerifyFile(fromFile, sig, file), SignatureVerdict::Valid);

  // The bare base64 line, as updater.ini carries it, names the same key.
  const std::string line = dir.Read("ms.pub").substr(dir.Read("ms.pub").find('\n') + 1);
  const std::optional<PublicKey> fromLine = ParsePublicKey(line);
  ASSERT_TRUE(fromLine.has_value());
  EXPECT_EQ(fromLine->Key, fromFile.Key);
  EXPECT_EQ(fromLine->Id, fromFile.Id);
  EXPECT_EQ(PublicKeyLine(*fromLine) + "\n", line);

  // The key file's comment names the same key id, as a number: minisign writes it
  // in hexadecimal without leading zeros.
  EXPECT_EQ(CommentKeyId(dir.Read("ms.pub")), KeyIdNumber(fromFile.Id));

  // A trusted comment of minisign's own choosing, tabs and all.
  const auto r = RunAndWait({"minisign", "-S", "-m", file, "-s", keys.Secret, "-t",
                             "release 7\tfor\tall", "-x", file + ".t.minisig"});
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  const std::string tsig = dir.Read("Engine.dll.zip.t.minisig");
  EXPECT_EQ(VerifyFile(fromFile, tsig, file), SignatureVerdict::Valid);
  EXPECT_EQ(ParseSignature(tsig)->TrustedComment, "release 7\tfor\tall");
}

// minisign writes a key id in hexadecimal without leading zeros: so does our key file,
// byte for byte the file minisign makes again from the same secret key.
TEST(SignatureInteropTest, KeyIdsWithLeadingZerosAreWrittenAsMinisignWritesThem) {
  struct Case {
    std::uint64_t id;
    const char* text;
  } cases[] = {
      {0xC26EA17512EE6593u, "C26EA17512EE6593"},
      {0x0D731F11A61C4A8Cu, "D731F11A61C4A8C"},
      {0x00000000B138C82Bu, "B138C82B"},
      {0x0000000000000001u, "1"},
      {0x0000000000000000u, "0"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const SecretKey key = FixedKey(c.id);
    EXPECT_EQ(KeyIdNumber(key.Id), c.id);
    EXPECT_EQ(KeyIdText(key.Id), c.text);

    const std::string stem = std::string("k") + c.text;
    const std::string secret = dir.Write(stem + ".key", SecretKeyFileText(key));
    const std::string ours = dir.Write(stem + ".pub", PublicKeyFileText(key.Public()));
    const std::string theirs = dir.File(stem + ".ms.pub");
    auto r = RunAndWait({"minisign", "-R", "-s", secret, "-p", theirs});
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
    EXPECT_EQ(dir.Read(stem + ".pub"), dir.Read(stem + ".ms.pub"));
    EXPECT_EQ(CommentKeyId(dir.Read(stem + ".ms.pub")), c.id);
    EXPECT_EQ(KeyIdNumber(LoadPublicKey(theirs).Id), c.id);

    // minisign takes our key file and our signature under that id.
    const std::string file = dir.Write(stem + ".zip", testing::PatternBytes(1000));
    WriteSignatureFile(key, file);
    r = RunAndWait({"minisign", "-Vm", file, "-p", ours});
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
  }
}

TEST(SignatureInteropTest, OurSignaturesAndKeysWorkWithMinisign) {
  TempDir dir;
  const std::string secret = dir.File("our.key");
  const std::string pub = dir.File("our.pub");
  const PublicKey key = WriteNewKeyPair(secret, pub);
  const std::string file = dir.Write("sub/Launcher.zip", testing::PatternBytes(70000));

  WriteSignatureFile(ReadSecretKeyFile(secret), file);
  auto r = RunAndWait({"minisign", "-Vm", file, "-p", pub});
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_NE(r.Output.find("file:Launcher.zip\thashed"), std::string::npos) << r.Output;
  r = RunAndWait({"minisign", "-Vm", file, "-P", PublicKeyLine(key)});
  EXPECT_EQ(r.ExitCode, 0) << r.Output;

  // minisign signs with our secret key file, and we verify what it made.
  r = RunAndWait({"minisign", "-S", "-m", file, "-s", secret, "-x", file + ".ms"});
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_EQ(VerifyFile(key, dir.Read("sub/Launcher.zip.ms"), file), SignatureVerdict::Valid);

  // We sign with minisign's secret key, and minisign verifies it.
  const MinisignKeys theirs(dir);
  WriteSignatureFile(ReadSecretKeyFile(theirs.Secret), file);
  r = RunAndWait({"minisign", "-Vm", file, "-p", theirs.Public});
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  // The file modified after signing: minisign refuses it as well.
  dir.Write("sub/Launcher.zip", testing::PatternBytes(69999));
  r = RunAndWait({"minisign", "-Vm", file, "-p", theirs.Public});
  EXPECT_NE(r.ExitCode, 0) << r.Output;
}

// Every way a signature can be wrong is refused, and with the right verdict.
TEST(SignatureVerifyTest, DamagedOrForeignSignaturesAreRejected) {
  TempDir dir;
  const MinisignKeys keys(dir);
  const MinisignKeys other(dir, "other");
  const std::string content = testing::PatternBytes(5000);
  const std::string file = dir.Write("a.zip", content);
  const std::string good = Sign(dir, file, keys.Secret);
  const PublicKey key = LoadPublicKey(keys.Public);
  const Signature parsed = *ParseSignature(good);
  ASSERT_EQ(VerifyFile(key, good, file), SignatureVerdict::Valid);

  // Edits of the parsed signature, written back as a signature file.
  auto edited = [&](const std::function<void(Signature&)>& edit) {
    Signature s = parsed;
    edit(s);
    return SignatureFileText(s);
  };
  struct Case {
    const char* name;
    std::string signature;
    std::string fileContent;
    SignatureVerdict verdict;
  } cases[] = {
      {"a flipped bit in the file", good,
       [&] {
         std::string c = content;
         c[2500] ^= 0x10;
         return c;
       }(),
       SignatureVerdict::BadFileSignature},
      {"one byte more in the file", good, content + "x", SignatureVerdict::BadFileSignature},
      {"a flipped bit in the file signature",
       edited([](Signature& s) { s.FileSignature[17] ^= 0x01; }), content,
       SignatureVerdict::BadFileSignature},
      {"a flipped bit in the global signature",
       edited([](Signature& s) { s.GlobalSignature[63] ^= 0x80; }), content,
       SignatureVerdict::BadTrustedComment},
      {"a changed trusted comment", edited([](Signature& s) { s.TrustedComment[0] ^= 0x01; }),
       content, SignatureVerdict::BadTrustedComment},
      {"a trusted comment cut by one character",
       edited([](Signature& s) { s.TrustedComment.pop_back(); }), content,
       SignatureVerdict::BadTrustedComment},
      {"signed by another key", Sign(dir, dir.Write("b.zip", content), other.Secret), content,
       SignatureVerdict::OtherKey},
      {"another key's signature under this key's id", edited([&](Signature& s) {
         const Signature theirs = *ParseSignature(dir.Read("b.zip.minisig"));
         s.FileSignature = theirs.FileSignature;
       }),
       content, SignatureVerdict::BadFileSignature},
      {"a changed key id", edited([](Signature& s) { s.Id[0] ^= 0x01; }), content,
       SignatureVerdict::OtherKey},
      {"empty", "", content, SignatureVerdict::Malformed},
      {"cut after three lines", good.substr(0, good.rfind('\n', good.size() - 2) + 1), content,
       SignatureVerdict::Malformed},
      {"cut inside the global signature", good.substr(0, good.size() - 10), content,
       SignatureVerdict::Malformed},
      {"cut inside the first line", good.substr(0, 10), content, SignatureVerdict::Malformed},
      {"a fifth line", good + "more\n", content, SignatureVerdict::Malformed},
      {"no untrusted comment prefix", good.substr(good.find('\n') + 1), content,
       SignatureVerdict::Malformed},
      {"the public key in place of a signature", dir.Read("ms.pub"), content,
       SignatureVerdict::Malformed},
      {"too large", good + std::string(kMaxSignatureFileSize, 'x'), content,
       SignatureVerdict::Malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.Write("a.zip", c.fileContent);
    EXPECT_EQ(VerifyFile(key, c.signature, file), c.verdict);
  }
  // The same signature under another public key.
  dir.Write("a.zip", content);
  EXPECT_EQ(VerifyFile(LoadPublicKey(other.Public), good, file), SignatureVerdict::OtherKey);
  // Windows line ends are read like "\n".
  std::string crlf;
  for (char ch : good) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  EXPECT_EQ(VerifyFile(key, crlf, file), SignatureVerdict::Valid);
}

// The unhashed legacy form ("Ed") signs the file itself; it is not accepted.
TEST(SignatureVerifyTest, LegacySignaturesAreNotAccepted) {
  TempDir dir;
  const MinisignKeys keys(dir);
  const std::string file = dir.Write("a.zip", "content");
  auto r = RunAndWait({"minisign", "-S", "-l", "-m", file, "-s", keys.Secret});
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  const std::string sig = dir.Read("a.zip.minisig");
  EXPECT_FALSE(ParseSignature(sig).has_value());
  EXPECT_EQ(VerifyFile(LoadPublicKey(keys.Public), sig, file), SignatureVerdict::Malformed);
}

// Found by the signature fuzzer: comment lines that end in several carriage
// returns once parsed to a signature that wrote back to a different one.
TEST(SignatureParseTest, CommentsEndingInCarriageReturnsWriteBackUnchanged) {
  const std::string text = platform::ReadFile(
      testing::SourceDir() + "/testing/data/fuzz/signature-comment-carriage-returns.minisig");
  const std::optional<Signature> parsed = ParseSignature(text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->UntrustedComment.find('\r'), std::string::npos);
  const std::optional<Signature> again = ParseSignature(SignatureFileText(*parsed));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->UntrustedComment, parsed->UntrustedComment);
  EXPECT_EQ(again->TrustedComment, parsed->TrustedComment);
  EXPECT_EQ(again->GlobalSignature, parsed->GlobalSignature);
  EXPECT_EQ(SignatureFileText(*again), SignatureFileText(*parsed));
}

TEST(SignatureVerifyTest, AnUnreadableFileRaises) {
  TempDir dir;
  const SecretKey key = GenerateSecretKey();
  const std::string file = dir.Write("a.zip", "x");
  const Signature s = SignHash(key, FileHash(file), "c");
  EXPECT_THROW(VerifyFile(key.Public(), SignatureFileText(s), dir.File("missing.zip")), Error);
  EXPECT_EQ(VerifyFile(key.Public(), SignatureFileText(s), file), SignatureVerdict::Valid);
  EXPECT_THROW(SignHash(key, FileHash(file), "two\nlines"), Error);
}

TEST(PublicKeyTest, KeyTextsAreParsedStrictly) {
  const SecretKey secret = GenerateSecretKey();
  const PublicKey key = secret.Public();
  const std::string line = PublicKeyLine(key);
  for (const std::string& good : {line, "  " + line + " \r\n", PublicKeyFileText(key),
                                  "untrusted comment: anything\r\n" + line + "\r\n"}) {
    SCOPED_TRACE(good);
    const std::optional<PublicKey> parsed = ParsePublicKey(good);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->Key, key.Key);
    EXPECT_EQ(parsed->Id, key.Id);
  }
  std::string flipped = line;
  flipped[0] = flipped[0] == 'R' ? 'S' : 'R';  // the algorithm bytes are no longer "Ed"
  const std::string secretText = SecretKeyFileText(secret);
  for (const std::string& bad :
       {std::string(), std::string("RWQ"), line.substr(0, line.size() - 1), line + "A",
        line + "====", line + " " + line, flipped,
        "untrusted comment: x\n" + line + "\n" + line + "\n", "comment: x\n" + line, secretText,
        secretText.substr(secretText.find('\n') + 1)}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParsePublicKey(bad).has_value());
  }
  EXPECT_THROW(LoadPublicKey("neither a file nor a key"), Error);
}

// updater.ini's PublicKey: one key, or two during a rotation, blanks between and
// around them; anything else names no usable key at all.
TEST(PublicKeyTest, OneOrTwoKeysSeparatedByBlanks) {
  const PublicKey a = GenerateSecretKey().Public();
  const PublicKey b = GenerateSecretKey().Public();
  const std::string la = PublicKeyLine(a);
  const std::string lb = PublicKeyLine(b);
  struct Case {
    std::string text;
    std::vector<KeyId> ids;  // empty: refused
  } cases[] = {
      {la, {a.Id}},
      {" " + la + "\t", {a.Id}},
      {la + " " + lb, {a.Id, b.Id}},
      {lb + " \t  " + la + " ", {b.Id, a.Id}},
      {la + " " + la, {a.Id, a.Id}},
      {"", {}},
      {"   ", {}},
      {la + " " + lb + " " + la, {}},  // three
      {la + " x", {}},
      {la + "," + lb, {}},
      {la + "\n" + lb, {}},
      {PublicKeyFileText(a), {}},  // a key file's text is no PublicKey value
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto keys = ParsePublicKeys(c.text);
    ASSERT_EQ(keys.has_value(), !c.ids.empty());
    if (!keys) continue;
    std::vector<KeyId> ids;
    for (const PublicKey& k : *keys) ids.push_back(k.Id);
    EXPECT_EQ(ids, c.ids);
  }
}

// Verification under two keys takes the one the signature names, and only it.
TEST(SignatureVerifyTest, EitherOfTwoKeysVerifiesItsOwnSignatures) {
  const SecretKey a = GenerateSecretKey();
  const SecretKey b = GenerateSecretKey();
  const SecretKey c = GenerateSecretKey();
  FileHashBytes hash{};
  hash[0] = 1;
  const std::vector<PublicKey> keys = {a.Public(), b.Public()};
  EXPECT_EQ(VerifyHashByAny(keys, SignHash(a, hash, "x"), hash), SignatureVerdict::Valid);
  EXPECT_EQ(VerifyHashByAny(keys, SignHash(b, hash, "x"), hash), SignatureVerdict::Valid);
  EXPECT_EQ(VerifyHashByAny(keys, SignHash(c, hash, "x"), hash), SignatureVerdict::OtherKey);
  // c's signature under b's id: the id picks b, whose check fails.
  Signature posing = SignHash(c, hash, "x");
  posing.Id = b.Id;
  EXPECT_EQ(VerifyHashByAny(keys, posing, hash), SignatureVerdict::BadFileSignature);
}
TEST(SecretKeyTest, MinisignSecretKeysAreReadAndDamageIsNoticed) {
  TempDir dir;
  const MinisignKeys keys(dir);
  const SecretKey key = ReadSecretKeyFile(keys.Secret);
  const PublicKey pub = LoadPublicKey(keys.Public);
  EXPECT_EQ(key.Public().Key, pub.Key);
  EXPECT_EQ(key.Id, pub.Id);
  // Our own text of the same key reads back the same, checksum and all.
  const SecretKey again = ParseSecretKey(SecretKeyFileText(key));
  EXPECT_EQ(again.Key, key.Key);
  EXPECT_EQ(again.Id, key.Id);

  // Byte offsets in the decoded key: 2 the key derivation, 62.. the secret key,
  // 126.. the checksum. Each edit is made on the decoded bytes, encoded again.
  auto withBytes = [&](const std::function<void(std::string&)>& edit) {
    const std::string ours = SecretKeyFileText(key);
    std::string bytes = Decode(ours.substr(ours.find('\n') + 1));
    edit(bytes);
    return "untrusted comment: edited\n" + Encode(bytes) + "\n";
  };
  EXPECT_NO_THROW(ParseSecretKey(withBytes([](std::string&) {})));
  struct Case {
    const char* name;
    std::function<void(std::string&)> edit;
    const char* message;
  } cases[] = {
      {"password-protected", [](std::string& b) { b[2] = 'S', b[3] = 'c'; }, "password"},
      {"unknown derivation", [](std::string& b) { b[2] = 'X'; }, "unknown key derivation"},
      {"a flipped bit in the secret key", [](std::string& b) { b[70] ^= 0x04; }, "damaged"},
      {"a flipped bit in the checksum", [](std::string& b) { b[130] ^= 0x04; }, "damaged"},
      {"zero checksum and a flipped bit in the key",
       [](std::string& b) {
         for (std::size_t i = 126; i < 158; ++i) b[i] = 0;
         b[110] ^= 0x40;
       },
       "damaged"},
      {"not Ed25519", [](std::string& b) { b[0] = 'X'; }, "not a minisign Ed25519"},
      {"one byte short", [](std::string& b) { b.pop_back(); }, "not a minisign secret key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string damaged = withBytes(c.edit);
    try {
      ParseSecretKey(damaged);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(c.message), std::string::npos) << message;
      // The key's text never reaches a message.
      EXPECT_EQ(message.find(damaged.substr(30, 40)), std::string::npos) << message;
    }
  }
  EXPECT_THROW(ReadSecretKeyFile(keys.Public), Error);
}

TEST(KeyPairTest, SecretKeyFileIsPrivateFromTheStartAndNeverOverwritten) {
  TempDir dir;
  const std::string secret = dir.File("s.key");
  const std::string pub = dir.File("p.pub");
  const PublicKey key = WriteNewKeyPair(secret, pub);
  struct stat st {};
  ASSERT_EQ(::stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(LoadPublicKey(pub).Key, key.Key);
  EXPECT_EQ(ReadSecretKeyFile(secret).Public().Key, key.Key);

  const std::string secretText = dir.Read("s.key");
  const std::string pubText = dir.Read("p.pub");
  EXPECT_THROW(WriteNewKeyPair(secret, dir.File("q.pub")), Error);
  EXPECT_THROW(WriteNewKeyPair(dir.File("t.key"), pub), Error);
  EXPECT_EQ(dir.Read("s.key"), secretText);
  EXPECT_EQ(dir.Read("p.pub"), pubText);
  EXPECT_FALSE(dir.Exists("q.pub"));
  EXPECT_FALSE(dir.Exists("t.key"));

  // The public key cannot be written: no secret key is left without its partner.
  EXPECT_THROW(WriteNewKeyPair(dir.File("u.key"), dir.File("missing/u.pub")), Error);
  EXPECT_FALSE(dir.Exists("u.key"));
#ifndef _WIN32  // no symbolic links without privileges on Windows
  // A link at the secret key's name is not followed, not even to a file not yet there.
  ASSERT_EQ(::symlink(dir.File("elsewhere.key").c_str(), dir.File("w.key").c_str()), 0);
  EXPECT_THROW(WriteNewKeyPair(dir.File("w.key"), dir.File("w.pub")), Error);
  EXPECT_FALSE(dir.Exists("elsewhere.key"));
  EXPECT_FALSE(dir.Exists("w.pub"));
#endif
  // Two key pairs differ in key and id.
  const PublicKey second = WriteNewKeyPair(dir.File("v.key"), dir.File("v.pub"));
  EXPECT_NE(second.Key, key.Key);
  EXPECT_NE(second.Id, key.Id);
}

}  // namespace
}  // namespace duskmere
