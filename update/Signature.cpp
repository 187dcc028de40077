#include "update/Signature.h"

#include <sodium.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <vector>

#include "platform/Error.h"
#include "platform/File.h"
#include "platform/NewFile.h"
#include "platform/Platform.h"
#include "platform/Text.h"

namespace duskmere {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kKeyAlgorithm = "Ed";        // keys, and legacy signatures
constexpr std::string_view kPrehashedAlgorithm = "ED";  // signatures over BLAKE2b-512
constexpr std::string_view kChecksumAlgorithm = "B2";
constexpr std::string_view kScryptAlgorithm = "Sc";
constexpr std::size_t kHashBlock = 64 * 1024;

// Layout of a secret key file's decoded bytes.
constexpr std::size_t kSaltSize = 32;
constexpr std::size_t kLimitsSize = 16;  // opslimit and memlimit, 8 bytes each
constexpr std::size_t kSecretHeader = 6 + kSaltSize + kLimitsSize;
constexpr std::size_t kChecksumSize = 32;
constexpr std::size_t kSecretFileBytes = kSecretHeader + 8 + 64 + kChecksumSize;

void EnsureSodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw Error("The signature library could not be started");
}

void Wipe(std::string& text) {
  if (!text.empty()) sodium_memzero(text.data(), text.size());
}

void Wipe(std::vector<unsigned char>& bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

std::string Base64(const unsigned char* bytes, std::size_t length) {
  std::string out(sodium_base64_ENCODED_LEN(length, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, length, sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

// Decodes a padded base64 text that must give exactly size bytes and hold nothing else.
bool DecodeExact(std::string_view text, unsigned char* out, std::size_t size) {
  if (text.empty()) return false;
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out, size, text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  return length == size && end == text.data() + text.size();
}

// The lines of a text, each without its line break and every "\r" that ends it; a
// final line break ends the last line rather than starting an empty one.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (const platform::TextLine& l : platform::SplitLines(text)) {
    std::string_view line = l.Text;
    // Every carriage return before the line break goes, as minisign reads its lines;
    // one fewer would make a parsed signature write back to a different one.
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

std::string_view Trim(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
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
  const bool same = sodium_memcmp(sk, key.Key.data(), sizeof sk) == 0;
  sodium_memzero(seed, sizeof seed);
  sodium_memzero(sk, sizeof sk);
  return same;
}

std::string GlobalMessage(const Signature& s) {
  std::string message(reinterpret_cast<const char*>(s.FileSignature.data()),
                      s.FileSignature.size());
  return message + s.TrustedComment;
}

// The part of a path after its last "/" or "\", control characters made "_" so
// that the trusted comment stays one line.
std::string CommentFileName(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  for (char& ch : name) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = '_';
  }
  return name;
}

}  // namespace

SecretKey::~SecretKey() {
  sodium_memzero(Key.data(), Key.size());
}

PublicKey SecretKey::Public() const {
  PublicKey pk;
  pk.Id = Id;
  crypto_sign_ed25519_sk_to_pk(pk.Key.data(), Key.data());
  return pk;
}

std::string KeyIdText(const KeyId& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = id.size(); i-- > 0;) {
    text += kHex[id[i] >> 4];
    text += kHex[id[i] & 0xF];
  }
  return text;
}

std::optional<PublicKey> ParsePublicKey(std::string_view text) {
  text = Trim(text);
  if (StartsWith(text, kUntrustedPrefix)) {
    const std::vector<std::string_view> lines = Lines(text);
    if (lines.size() != 2) return std::nullopt;
    text = Trim(lines[1]);
  }
  std::array<unsigned char, 2 + 8 + 32> bytes{};
  if (!DecodeExact(text, bytes.data(), bytes.size())) return std::nullopt;
  if (std::string_view(reinterpret_cast<const char*>(bytes.data()), 2) != kKeyAlgorithm) {
    return std::nullopt;
  }
  PublicKey key;
  std::copy(bytes.begin() + 2, bytes.begin() + 10, key.Id.begin());
  std::copy(bytes.begin() + 10, bytes.end(), key.Key.begin());
  return key;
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

PublicKey LoadPublicKey(const std::string& fileOrLine) {
  if (platform::FileExists(fileOrLine)) {
    std::optional<PublicKey> key = ParsePublicKey(platform::ReadFile(fileOrLine));
    if (!key) throw Error("\"" + fileOrLine + "\" holds no minisign public key");
    return *key;
  }
  std::optional<PublicKey> key = ParsePublicKey(fileOrLine);
  if (!key) {
    throw Error("\"" + fileOrLine + "\" is neither a public key file nor a public key line");
  }
  return *key;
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
  Wipe(bytes);
  if (!sumOk || !SecretKeyConsistent(key)) throw Error("The secret key file is damaged");
  return key;
}

std::string SecretKeyFileText(const SecretKey& key) {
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
    throw Error("\"" + path + "\": " + e.what());
  }
}

SecretKey GenerateSecretKey() {
  EnsureSodium();
  SecretKey key;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  crypto_sign_keypair(pk.data(), key.Key.data());
  randombytes_buf(key.Id.data(), key.Id.size());
  return key;
}

PublicKey WriteNewKeyPair(const std::string& secretPath, const std::string& publicPath) {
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
    platform::RemoveFile(secretPath);
    throw;
  }
  return pub;
}

std::optional<Signature> ParseSignature(std::string_view text) {
  if (text.size() > kMaxSignatureFileSize) return std::nullopt;
  const std::vector<std::string_view> lines = Lines(text);
  if (lines.size() != 4 || !StartsWith(lines[0], kUntrustedPrefix) ||
      !StartsWith(lines[2], kTrustedPrefix)) {
    return std::nullopt;
  }
  std::array<unsigned char, 2 + 8 + 64> first{};
  Signature s;
  if (!DecodeExact(lines[1], first.data(), first.size()) ||
      !DecodeExact(lines[3], s.GlobalSignature.data(), s.GlobalSignature.size())) {
    return std::nullopt;
  }
  if (std::string_view(reinterpret_cast<const char*>(first.data()), 2) != kPrehashedAlgorithm) {
    return std::nullopt;
  }
  s.UntrustedComment = lines[0].substr(kUntrustedPrefix.size());
  s.TrustedComment = lines[2].substr(kTrustedPrefix.size());
  std::copy(first.begin() + 2, first.begin() + 10, s.Id.begin());
  std::copy(first.begin() + 10, first.end(), s.FileSignature.begin());
  return s;
}

bool SignatureFileBy(const std::string& signaturePath, const KeyId& id) {
  const std::optional<std::uint64_t> size = platform::FileSize(signaturePath);
  if (!size || *size > kMaxSignatureFileSize) return false;
  const std::optional<std::string> text = platform::TryReadFile(signaturePath);
  if (!text) return false;
  const std::optional<Signature> s = ParseSignature(*text);
  return s && s->Id == id;
}

std::string SignatureFileText(const Signature& s) {
  std::array<unsigned char, 2 + 8 + 64> first{};
  std::copy(kPrehashedAlgorithm.begin(), kPrehashedAlgorithm.end(), first.begin());
  std::copy(s.Id.begin(), s.Id.end(), first.begin() + 2);
  std::copy(s.FileSignature.begin(), s.FileSignature.end(), first.begin() + 10);
  return std::string(kUntrustedPrefix) + s.UntrustedComment + "\n" +
         Base64(first.data(), first.size()) + "\n" + std::string(kTrustedPrefix) +
         s.TrustedComment + "\n" + Base64(s.GlobalSignature.data(), s.GlobalSignature.size()) +
         "\n";
}

FileHashBytes FileHash(const std::string& path) {
  EnsureSodium();
  platform::SequentialFile file;
  file.Open(path);
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kHashBlock);
  while (const std::size_t n = file.Read(buffer.get(), kHashBlock)) {
    crypto_generichash_update(&state, buffer.get(), n);
  }
  FileHashBytes hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  return hash;
}

Signature SignHash(const SecretKey& key, const FileHashBytes& hash, std::string trustedComment) {
  EnsureSodium();
  if (trustedComment.find_first_of("\r\n") != std::string::npos) {
    throw Error("A trusted comment must be one line");
  }
  Signature s;
  s.UntrustedComment = "signature from duskmere secret key";
  s.Id = key.Id;
  s.TrustedComment = std::move(trustedComment);
  crypto_sign_detached(s.FileSignature.data(), nullptr, hash.data(), hash.size(), key.Key.data());
  const std::string global = GlobalMessage(s);
  crypto_sign_detached(s.GlobalSignature.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                       key.Key.data());
  return s;
}

void WriteSignatureFile(const SecretKey& key, const std::string& path) {
  const std::string comment = "timestamp:" + std::to_string(std::time(nullptr)) +
                              "\tfile:" + CommentFileName(path) + "\thashed";
  const Signature s = SignHash(key, FileHash(path), comment);
  platform::ReplaceFileContent(path + kSignatureSuffix, SignatureFileText(s));
}

SignatureVerdict VerifyHash(const PublicKey& key, const Signature& s, const FileHashBytes& hash) {
  EnsureSodium();
  if (s.Id != key.Id) return SignatureVerdict::OtherKey;
  if (crypto_sign_verify_detached(s.FileSignature.data(), hash.data(), hash.size(),
                                  key.Key.data()) != 0) {
    return SignatureVerdict::BadFileSignature;
  }
  const std::string global = GlobalMessage(s);
  if (crypto_sign_verify_detached(s.GlobalSignature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.Key.data()) != 0) {
    return SignatureVerdict::BadTrustedComment;
  }
  return SignatureVerdict::Valid;
}

SignatureVerdict VerifyFile(const PublicKey& key, std::string_view signatureText,
                            const std::string& path) {
  const std::optional<Signature> s = ParseSignature(signatureText);
  if (!s) return SignatureVerdict::Malformed;
  return VerifyHash(key, *s, FileHash(path));
}

std::string VerdictText(SignatureVerdict verdict) {
  switch (verdict) {
    case SignatureVerdict::Valid:
      return "Signature and trusted comment verified";
    case SignatureVerdict::Malformed:
      return "The signature file is not a prehashed minisign signature";
    case SignatureVerdict::OtherKey:
      return "The signature was made with another key";
    case SignatureVerdict::BadFileSignature:
      return "Signature verification failed: the file is not the one signed";
    case SignatureVerdict::BadTrustedComment:
      return "Signature verification failed: the trusted comment was changed";
  }
  return "Unknown verdict";
}

}  // namespace duskmere
