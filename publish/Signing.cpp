/*
 * Makes, stores and reads Ed25519 key pairs as minisign text files, and signs files with them. A
 * key is generated or parsed into a SecretKey, and the parser and the writer share one byte
 * layout, so each understands the other's files. Signing goes from a file's hash to a signature
 * over that hash, then to a second signature covering the trusted comment, and last to a text
 * written beside the file. Parsing, generating and signing a hash each call EnsureSodium before
 * their first use of libsodium.
 */
#include "publish/Signing.h"

#include <sodium.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include "platform/Error.h"
#include "platform/NewFile.h"
#include "platform/Platform.h"
#include "update/trust/MinisignText.h"

namespace duskmere {

using namespace minisign;

namespace {

constexpr std::string_view kChecksumAlgorithm = "B2";
constexpr std::string_view kScryptAlgorithm = "Sc";

// Layout of a secret key file's decoded bytes.
constexpr std::size_t kSaltSize = 32;
constexpr std::size_t kLimitsSize = 16;  // opslimit and memlimit, 8 bytes each
constexpr std::size_t kSecretHeader = 6 + kSaltSize + kLimitsSize;
constexpr std::size_t kChecksumSize = 32;
// Comes to 54 + 8 + 64 + 32 = 158 bytes: the key id starts at 54, the secret key at 62 and the
// checksum at 126. Parsing and writing both count on these offsets.
constexpr std::size_t kSecretFileBytes = kSecretHeader + 8 + 64 + kChecksumSize;

// Zeroes the characters and leaves the length as it was. A plain memset could be dropped by the
// compiler when the memory is not read again; sodium_memzero is not.
void Wipe(std::string& text) {
  if (!text.empty()) sodium_memzero(text.data(), text.size());
}

void Wipe(std::vector<unsigned char>& bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

std::string Base64(const unsigned char* bytes, std::size_t length) {
  // The encoded length counts a terminating NUL: the 42 bytes of a public key line give 56
  // characters, so the string is 57 long until the pop_back.
  std::string out(sodium_base64_ENCODED_LEN(length, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, length, sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

// BLAKE2b-256 over the algorithm, the key id and the secret key: the checksum that
// tells a damaged secret key file from a good one.
std::array<unsigned char, kChecksumSize> SecretChecksum(const SecretKey& key) {
  std::array<unsigned char, kChecksumSize> sum{};
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, sum.size());
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(kKeyAlgorithm.data()),
                            kKeyAlgorithm.size());
  crypto_generichash_update(&state, key.Id.data(), key.Id.size());
  crypto_generichash_update(&state, key.Key.data(), key.Key.size());
  crypto_generichash_final(&state, sum.data(), sum.size());
  // The state has absorbed the secret key, so it is cleared like the key itself.
  sodium_memzero(&state, sizeof state);
  return sum;
}

// True when the secret key's second half is the public key of its seed.
bool SecretKeyConsistent(const SecretKey& key) {
  unsigned char seed[crypto_sign_SEEDBYTES];
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_ed25519_sk_to_seed(seed, key.Key.data());
  crypto_sign_seed_keypair(pk, sk, seed);
  // The rebuilt key begins with the very seed taken from this one, so a mismatch can only lie in
  // the last 32 bytes, the public half. When the file's checksum is zero, this is the check that
  // still finds damaged key bytes.
  const bool same = sodium_memcmp(sk, key.Key.data(), sizeof sk) == 0;
  sodium_memzero(seed, sizeof seed);
  sodium_memzero(sk, sizeof sk);
  return same;
}

// The part of a path after its last "/" or "\", control characters made "_" so
// that the trusted comment stays one line.
std::string CommentFileName(std::string_view path) {
  // A path without a separator is taken whole. Tabs are replaced too, since they part the fields
  // of the trusted comment: "out/a\tb.zip" gives "a_b.zip".
  const std::size_t slash = path.find_last_of("/\\");
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  for (char& ch : name) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = '_';
  }
  return name;
}

}  // namespace

// Copies have arrays of their own, so each one clears its bytes when it ends.
SecretKey::~SecretKey() {
  sodium_memzero(Key.data(), Key.size());
}

PublicKey SecretKey::Public() const {
  PublicKey pk;
  pk.Id = Id;
  // libsodium keeps the public key as the last 32 bytes of the secret one, so this only copies
  // them out.
  crypto_sign_ed25519_sk_to_pk(pk.Key.data(), Key.data());
  return pk;
}

std::string PublicKeyLine(const PublicKey& key) {
  std::array<unsigned char, 2 + 8 + 32> bytes{};
  std::copy(kKeyAlgorithm.begin(), kKeyAlgorithm.end(), bytes.begin());
  std::copy(key.Id.begin(), key.Id.end(), bytes.begin() + 2);
  std::copy(key.Key.begin(), key.Key.end(), bytes.begin() + 10);
  return Base64(bytes.data(), bytes.size());
}

std::string PublicKeyFileText(const PublicKey& key) {
  return std::string(kUntrustedPrefix) + "minisign public key " + KeyIdText(key.Id) + "\n" +
         PublicKeyLine(key) + "\n";
}

SecretKey ParseSecretKey(std::string_view text) {
  EnsureSodium();
  const std::vector<std::string_view> lines = Lines(Trim(text));
  std::vector<unsigned char> bytes(kSecretFileBytes);
  if (lines.size() != 2 || !StartsWith(lines[0], kUntrustedPrefix) ||
      !DecodeExact(Trim(lines[1]), bytes.data(), bytes.size())) {
    Wipe(bytes);
    throw Error("The secret key file is not a minisign secret key");
  }
  auto field = [&](std::size_t at) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()) + at, 2);
  };
  // Bytes 0-1 name the key algorithm, 2-3 the key derivation and 4-5 the checksum. A refusal only
  // sets the message here, so that one place below wipes the decoded bytes before throwing.
  std::string problem;
  if (field(0) != kKeyAlgorithm || field(4) != kChecksumAlgorithm) {
    problem = "The secret key file is not a minisign Ed25519 secret key";
  } else if (field(2) == kScryptAlgorithm) {
    problem =
        "The secret key is protected by a password, which duskmere does not read: make a "
        "key without one with duskmere keygen (or minisign -G -W)";
  } else if (field(2) != std::string_view("\0\0", 2)) {
    problem = "The secret key file names an unknown key derivation";
  }
  if (!problem.empty()) {
    Wipe(bytes);
    throw Error(problem);
  }
  SecretKey key;
  std::copy_n(bytes.begin() + kSecretHeader, key.Id.size(), key.Id.begin());
  std::copy_n(bytes.begin() + kSecretHeader + 8, key.Key.size(), key.Key.begin());
  const unsigned char* stored = bytes.data() + kSecretHeader + 8 + 64;
  // minisign -G -W leaves the checksum of an unencrypted key zero; any other value
  // must be the right one.
  const bool zeroSum = sodium_is_zero(stored, kChecksumSize) == 1;
  const auto sum = SecretChecksum(key);
  const bool sumOk = zeroSum || sodium_memcmp(stored, sum.data(), kChecksumSize) == 0;
  // The key has its own copy by now, so the decoded bytes go before either outcome; if the next
  // line throws, the destructor wipes the key.
  Wipe(bytes);
  if (!sumOk || !SecretKeyConsistent(key)) throw Error("The secret key file is damaged");
  return key;
}

// The returned text holds the key in base64, so the caller has to wipe it after use, as
// WriteNewKeyPair does.
std::string SecretKeyFileText(const SecretKey& key) {
  // Starting from zeros leaves bytes 2-3 as the "no key derivation" mark that ParseSecretKey
  // accepts, and the salt and limits blank.
  std::vector<unsigned char> bytes(kSecretFileBytes, 0);
  std::copy(kKeyAlgorithm.begin(), kKeyAlgorithm.end(), bytes.begin());
  std::copy(kChecksumAlgorithm.begin(), kChecksumAlgorithm.end(), bytes.begin() + 4);
  std::copy(key.Id.begin(), key.Id.end(), bytes.begin() + kSecretHeader);
  std::copy(key.Key.begin(), key.Key.end(), bytes.begin() + kSecretHeader + 8);
  const auto sum = SecretChecksum(key);
  std::copy(sum.begin(), sum.end(), bytes.begin() + kSecretHeader + 8 + 64);
  std::string text = std::string(kUntrustedPrefix) + "minisign secret key, no password\n" +
                     Base64(bytes.data(), bytes.size()) + "\n";
  Wipe(bytes);
  return text;
}

SecretKey ReadSecretKeyFile(const std::string& path) {
  std::string text = platform::ReadFile(path);
  try {
    SecretKey key = ParseSecretKey(text);
    Wipe(text);
    return key;
  } catch (const Error& e) {
    Wipe(text);
    // The parser does not know the path, so it is put in front of the message here.
    throw Error("\"" + path + "\": " + e.what());
  }
}

SecretKey GenerateSecretKey() {
  EnsureSodium();
  SecretKey key;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  crypto_sign_keypair(pk.data(), key.Key.data());
  // The id is drawn apart from the key and cannot be recomputed from it, so it has to travel with
  // the key in both files.
  randombytes_buf(key.Id.data(), key.Id.size());
  return key;
}

PublicKey WriteNewKeyPair(const std::string& secretPath, const std::string& publicPath) {
  // Both names are checked before a key is made, so an existing public key file stops the run with
  // no secret key written.
  for (const std::string& path : {secretPath, publicPath}) {
    if (platform::FileExists(path) || platform::DirectoryExists(path)) {
      throw Error("\"" + path + "\" already exists: a key file is never overwritten");
    }
  }
  const SecretKey key = GenerateSecretKey();
  const PublicKey pub = key.Public();
  std::string secretText = SecretKeyFileText(key);
  try {
    platform::CreateNewFile(secretPath, secretText, 0600);
  } catch (...) {
    Wipe(secretText);
    throw;
  }
  Wipe(secretText);
  try {
    platform::CreateNewFile(publicPath, PublicKeyFileText(pub), 0644);
  } catch (...) {
    // Half a pair is of no use, and a secret key file left here would make the next try fail the
    // existence check above.
    platform::RemoveFile(secretPath);
    throw;
  }
  return pub;
}

std::string SignatureFileText(const Signature& s) {
  // Algorithm, key id and file signature make 74 bytes, or 100 characters of base64.
  std::array<unsigned char, 2 + 8 + 64> first{};
  std::copy(kPrehashedAlgorithm.begin(), kPrehashedAlgorithm.end(), first.begin());
  std::copy(s.Id.begin(), s.Id.end(), first.begin() + 2);
  std::copy(s.FileSignature.begin(), s.FileSignature.end(), first.begin() + 10);
  return std::string(kUntrustedPrefix) + s.UntrustedComment + "\n" +
         Base64(first.data(), first.size()) + "\n" + std::string(kTrustedPrefix) +
         s.TrustedComment + "\n" + Base64(s.GlobalSignature.data(), s.GlobalSignature.size()) +
         "\n";
}

Signature SignHash(const SecretKey& key, const FileHashBytes& hash, std::string trustedComment) {
  EnsureSodium();
  // The signature text gives the comment a single line; a break in it would push the second
  // signature off the line where a reader looks for it.
  if (trustedComment.find_first_of("\r\n") != std::string::npos) {
    throw Error("A trusted comment must be one line");
  }
  Signature s;
  s.UntrustedComment = "signature from duskmere secret key";
  s.Id = key.Id;
  s.TrustedComment = std::move(trustedComment);
  crypto_sign_detached(s.FileSignature.data(), nullptr, hash.data(), hash.size(), key.Key.data());
  // The message is built from s, so the file signature and the trusted comment must be set before
  // this call. In the minisign format it joins the two, which binds the comment to this signature.
  const std::string global = GlobalMessage(s);
  crypto_sign_detached(s.GlobalSignature.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                       key.Key.data());
  return s;
}

void WriteSignatureFile(const SecretKey& key, const std::string& path) {
  WriteSignatureFile(key, path,
                     "timestamp:" + std::to_string(std::time(nullptr)) +
                         "\tfile:" + CommentFileName(path) + "\thashed");
}

void WriteSignatureFile(const SecretKey& key, const std::string& path, std::string trustedComment) {
  // Hashing and signing finish before the signature's name is touched, so an error in either
  // leaves an earlier signature file as it was.
  const Signature s = SignHash(key, FileHash(path), std::move(trustedComment));
  platform::ReplaceFileContent(path + kSignatureSuffix, SignatureFileText(s));
}

}  // namespace duskmere
