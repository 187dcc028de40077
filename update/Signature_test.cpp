/*
 * Runs the signature and key code against the minisign tool in both directions, then feeds it
 * damaged, foreign and legacy texts and expects an exact verdict or error. MinisignKeys and Sign
 * start the tool through RunAndWait, so tests that use them need minisign to be runnable by that
 * name. The two sides meet in files of a TempDir: a signature lies beside the signed file under
 * its name plus ".minisig", and signing again replaces it, so the order of steps inside a test
 * matters. Decode and Encode open up a secret key's base64 line so that single bytes can be
 * changed.
 */
#include "update/Signature.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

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
  // The stem lets one folder hold several pairs, such as "ms" and "other" in the same test. Both
  // paths are set before the body runs, since the tool is told to write to them.
  explicit MinisignKeys(const TempDir& dir, const std::string& stem = "ms")
      : Public(dir.File(stem + ".pub")), Secret(dir.File(stem + ".key")) {
    const auto r = RunAndWait({"minisign", "-G", "-W", "-p", Public, "-s", Secret});
    // A gtest ASSERT cannot be used in a constructor, so a failing tool is reported by an
    // exception, which gtest counts as a failure of the test.
    if (r.ExitCode != 0) throw std::runtime_error("minisign -G failed: " + r.Output);
  }
  std::string Public;
  std::string Secret;
};

// Gives the bytes of a base64 line. Trailing line breaks go first: no characters to ignore and no
// end pointer are passed to sodium_base642bin, so it would fail on a leftover one.
std::string Decode(std::string_view b64) {
  while (!b64.empty() && (b64.back() == '\n' || b64.back() == '\r')) b64.remove_suffix(1);
  // The text's own length is more than enough room, as four characters give at most three bytes;
  // the resize below cuts the buffer to what was really decoded.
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
  // The macro counts the terminating zero that sodium_bin2base64 writes: 3 bytes need 4 characters
  // and a zero, so 5. The pop_back below drops that zero from the string.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

// Signs with the tool and returns the signature's text. The file must lie under dir, because its
// path is cut to a name relative to it: the folder's path and one separator go, leaving "a.zip",
// and "a.zip.minisig" is read.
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
  // The line taken from the key file still has its line break and PublicKeyLine returns none, so
  // one is added. The comparison then holds our text to minisign's, byte for byte.
  EXPECT_EQ(PublicKeyLine(*fromLine) + "\n", line);

  // Our key id text is the one minisign writes in the key file's comment.
  EXPECT_NE(dir.Read("ms.pub").find("minisign public key " + KeyIdText(fromFile.Id) + "\n"),
            std::string::npos);

  // A trusted comment of minisign's own choosing, tabs and all.
  const auto r = RunAndWait({"minisign", "-S", "-m", file, "-s", keys.Secret, "-t",
                             "release 7\tfor\tall", "-x", file + ".t.minisig"});
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  const std::string tsig = dir.Read("Engine.dll.zip.t.minisig");
  EXPECT_EQ(VerifyFile(fromFile, tsig, file), SignatureVerdict::Valid);
  EXPECT_EQ(ParseSignature(tsig)->TrustedComment, "release 7\tfor\tall");
}

TEST(SignatureInteropTest, OurSignaturesAndKeysWorkWithMinisign) {
  TempDir dir;
  const std::string secret = dir.File("our.key");
  const std::string pub = dir.File("our.pub");
  const PublicKey key = WriteNewKeyPair(secret, pub);
  const std::string file = dir.Write("sub/Launcher.zip", testing::PatternBytes(70000));

  // This puts sub/Launcher.zip.minisig where minisign -V looks when no signature file is named, so
  // the two checks below need no -x.
  WriteSignatureFile(ReadSecretKeyFile(secret), file);
  auto r = RunAndWait({"minisign", "-Vm", file, "-p", pub});
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  // On success minisign prints the trusted comment. It must carry the bare file name, without the
  // "sub" folder in front.
  EXPECT_NE(r.Output.find("file:Launcher.zip\thashed"), std::string::npos) << r.Output;
  r = RunAndWait({"minisign", "-Vm", file, "-P", PublicKeyLine(key)});
  EXPECT_EQ(r.ExitCode, 0) << r.Output;

  // minisign signs with our secret key file, and we verify what it made.
  r = RunAndWait({"minisign", "-S", "-m", file, "-s", secret, "-x", file + ".ms"});
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  // The tool's signature went to a name of its own through -x, so ours is still beside the file at
  // this point.
  EXPECT_EQ(VerifyFile(key, dir.Read("sub/Launcher.zip.ms"), file), SignatureVerdict::Valid);

  // We sign with minisign's secret key, and minisign verifies it.
  const MinisignKeys theirs(dir);
  // Replaces the signature made with our key. From here on only the other public key can verify
  // what lies beside the file.
  WriteSignatureFile(ReadSecretKeyFile(theirs.Secret), file);
  r = RunAndWait({"minisign", "-Vm", file, "-p", theirs.Public});
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  // The file modified after signing: minisign refuses it as well.
  dir.Write("sub/Launcher.zip", testing::PatternBytes(69999));
  // The signature beside the file still belongs to the 70000 bytes written at first, while the
  // file now has 69999.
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
    // Works on a copy, so an edit made for one case does not show up in the next. Writing the text
    // anew keeps its form intact: what fails is then the changed value and not the parsing.
    Signature s = parsed;
    edit(s);
    return SignatureFileText(s);
  };
  // One row pairs a signature text with the content the file has when it is checked. Where several
  // things are wrong at once, the verdict also fixes the order of the checks: a flipped bit in the
  // file signature breaks the global signature too, which covers it, yet BadFileSignature is
  // expected. The row cut after three lines searches backwards from the last character but one,
  // which skips the final line break and finds the one before it.
  struct Case {
    const char* name;
    std::string signature;
    std::string fileContent;
    SignatureVerdict verdict;
  } cases[] = {
      {"a flipped bit in the file", good,
       [&] {
         // Byte 2500 lies in the middle of the 5000 and the length stays the same, so only the
         // hash can tell the difference.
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
         // Reads the file that Sign wrote for the row before; a braced list is evaluated in order,
         // so it exists by now. The key id stays ours, which takes the check past the id
         // comparison and on to the file signature.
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
    // VerifyFile gets the signature as text but reads the signed content from disk, so the file is
    // written anew for each row, undoing the row before.
    dir.Write("a.zip", c.fileContent);
    EXPECT_EQ(VerifyFile(key, c.signature, file), c.verdict);
  }
  // The same signature under another public key.
  dir.Write("a.zip", content);
  // The file is intact again and the signature is good, so the id alone decides: it names a key
  // other than the one given.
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
  // The -l option asks minisign for the legacy form, whose text has the same four lines as the
  // prehashed one.
  auto r = RunAndWait({"minisign", "-S", "-l", "-m", file, "-s", keys.Secret});
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  const std::string sig = dir.Read("a.zip.minisig");
  EXPECT_FALSE(ParseSignature(sig).has_value());
  // Refused while parsing, hence Malformed: the check does not fall back to verifying the
  // signature over the unhashed content.
  EXPECT_EQ(VerifyFile(LoadPublicKey(keys.Public), sig, file), SignatureVerdict::Malformed);
}

// Found by the signature fuzzer: comment lines that end in several carriage
// returns once parsed to a signature that wrote back to a different one.
TEST(SignatureParseTest, CommentsEndingInCarriageReturnsWriteBackUnchanged) {
  const std::string text = platform::ReadFile(testing::SourceDir() +
                                              "/testing/data/fuzz/signature-comment-carriage-returns.minisig");
  const std::optional<Signature> parsed = ParseSignature(text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->UntrustedComment.find('\r'), std::string::npos);
  // Writes the parsed signature and parses it again. The comparisons are with the first parse and
  // not with the input text, which may differ because the carriage returns are gone from the
  // comment.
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
  // The same signature text passes for the file that does exist, so the error above came from the
  // missing file and not from the signature.
  EXPECT_EQ(VerifyFile(key.Public(), SignatureFileText(s), file), SignatureVerdict::Valid);
  // A signature file has exactly four lines, and a line break inside the trusted comment would
  // make a fifth.
  EXPECT_THROW(SignHash(key, FileHash(file), "two\nlines"), Error);
}

TEST(PublicKeyTest, KeyTextsAreParsedStrictly) {
  const SecretKey secret = GenerateSecretKey();
  const PublicKey key = secret.Public();
  const std::string line = PublicKeyLine(key);
  // Accepted are the bare line, the line with blanks and a line break around it, our own key file
  // text, and a key file with an arbitrary comment and Windows line ends. They must give the same
  // key and id.
  for (const std::string& good : {line, "  " + line + " \r\n", PublicKeyFileText(key),
                                  "untrusted comment: anything\r\n" + line + "\r\n"}) {
    SCOPED_TRACE(good);
    const std::optional<PublicKey> parsed = ParsePublicKey(good);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->Key, key.Key);
    EXPECT_EQ(parsed->Id, key.Id);
  }
  std::string flipped = line;
  // The first base64 character holds the top six bits of the first byte. For 'E', 0x45, that is
  // 17, written 'R'; 'S' is 18 and turns the byte into 0x49.
  flipped[0] = flipped[0] == 'R' ? 'S' : 'R';  // the algorithm bytes are no longer "Ed"
  const std::string secretText = SecretKeyFileText(secret);
  // Covers wrong lengths, extra padding, two keys at once and a wrong comment prefix. The last two
  // are a secret key's file text and its base64 line, so a secret key given by mistake is not
  // taken for a public one.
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
    // Drops the comment line and edits what the base64 stands for. The result is well-formed
    // base64 again, so a refusal is about the bytes themselves.
    const std::string ours = SecretKeyFileText(key);
    std::string bytes = Decode(ours.substr(ours.find('\n') + 1));
    edit(bytes);
    return "untrusted comment: edited\n" + Encode(bytes) + "\n";
  };
  // With no edit the text is accepted, which shows that decoding, encoding and the new comment are
  // not what makes the cases below fail.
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
         // Clears the checksum's 32 bytes, 126 to 157, and then flips a bit at 110, in the public
         // half that starts at 62 + 32 = 94. Zeros must not be read as "no checksum to compare".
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
    // A plain try block instead of EXPECT_THROW, because the message is examined as well. Reaching
    // the line after the call means that the damaged key was taken.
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
  // The mask drops the file type from st_mode and keeps the permission bits along with set-id and
  // sticky, which must be unset too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(LoadPublicKey(pub).Key, key.Key);
  EXPECT_EQ(ReadSecretKeyFile(secret).Public().Key, key.Key);

  const std::string secretText = dir.Read("s.key");
  const std::string pubText = dir.Read("p.pub");
  // Each of these two calls meets one file that exists and one that does not. The existing one
  // must stay as it was and the new one must not be left behind, whichever of the two is in the
  // way.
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
  // The link's target did not exist, so creating the key through the link would have made this
  // file.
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
