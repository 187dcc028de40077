/*
 * Parses minisign public keys and signatures and checks them against a file's BLAKE2b-512 hash.
 * Text passes through strict parsers that give either a complete object or nothing. The file's
 * content goes through ContentHasher, and the parsed signature, the hash and a key meet in
 * VerifyHash, which the other checks end in. Its verdict is then turned into wording for the user.
 * Libsodium has to be started before hashing or verifying, so both the hasher and VerifyHash see
 * to that themselves.
 */
#include "update/trust/Signature.h"

#include <sodium.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/Error.h"
#include "platform/File.h"
#include "platform/Platform.h"
#include "update/trust/MinisignText.h"

namespace duskmere {

using namespace minisign;

namespace {

// Bounds the memory used for a large file; the block size has no effect on the hash.
constexpr std::size_t kHashBlock = 64 * 1024;

}  // namespace

std::string GlobalMessage(const Signature& s) {
  std::string message(reinterpret_cast<const char*>(s.FileSignature.data()),
                      s.FileSignature.size());
  return message + s.TrustedComment;
}

std::uint64_t KeyIdNumber(const KeyId& id) {
  std::uint64_t number = 0;
  // Goes from the last byte to the first, so byte 0 ends up lowest: 01 02 followed by six zero
  // bytes gives 0x0201. The test decrements after comparing because an unsigned index cannot go
  // below zero.
  for (std::size_t i = id.size(); i-- > 0;) number = number << 8 | id[i];
  return number;
}

std::string KeyIdText(const KeyId& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  std::uint64_t number = KeyIdNumber(id);
  // The body runs once even for zero, so an all-zero id gives "0" rather than an empty text.
  do {
    text.insert(text.begin(), kHex[number & 0xF]);
    number >>= 4;
  } while (number != 0);
  return text;
}

std::optional<PublicKey> ParsePublicKey(std::string_view text) {
  // Trimming first also removes the final line break, and a bare key line and a key file then
  // differ only by the comment line.
  text = Trim(text);
  if (StartsWith(text, kUntrustedPrefix)) {
    const std::vector<std::string_view> lines = Lines(text);
    if (lines.size() != 2) return std::nullopt;
    text = Trim(lines[1]);
  }
  // Algorithm tag, key id and key: 42 bytes, which is 56 base64 characters without padding.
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

std::optional<std::vector<PublicKey>> ParsePublicKeys(std::string_view text) {
  // A line break is no separator here: two keys joined by one form a single word, which fails to
  // decode.
  constexpr std::string_view kBlanks = " \t";
  std::vector<PublicKey> keys;
  for (std::size_t at = text.find_first_not_of(kBlanks); at != std::string_view::npos;
       at = text.find_first_not_of(kBlanks, at)) {
    // The last word has no blank after it, so npos is cut to the text's size; the next search then
    // starts at the end and finishes the loop.
    const std::size_t end = std::min(text.find_first_of(kBlanks, at), text.size());
    const std::optional<PublicKey> key = ParsePublicKey(text.substr(at, end - at));
    // One bad word refuses the whole list, and the limit is tested before adding, so a third key
    // is refused rather than dropped.
    if (!key || keys.size() == kMaxTrustedKeys) return std::nullopt;
    keys.push_back(*key);
    at = end;
  }
  if (keys.empty()) return std::nullopt;
  return keys;
}

PublicKey LoadPublicKey(const std::string& fileOrLine) {
  // An existing file wins: if it holds no key, that is an error and the argument is not tried as a
  // key line.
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

std::optional<Signature> ParseSignature(std::string_view text) {
  if (text.size() > kMaxSignatureFileSize) return std::nullopt;
  const std::vector<std::string_view> lines = Lines(text);
  if (lines.size() != 4 || !StartsWith(lines[0], kUntrustedPrefix) ||
      !StartsWith(lines[2], kTrustedPrefix)) {
    return std::nullopt;
  }
  std::array<unsigned char, 2 + 8 + 64> first{};
  Signature s;
  // The first base64 line holds tag, key id and file signature, 74 bytes together; the second is
  // the bare 64-byte global signature.
  if (!DecodeExact(lines[1], first.data(), first.size()) ||
      !DecodeExact(lines[3], s.GlobalSignature.data(), s.GlobalSignature.size())) {
    return std::nullopt;
  }
  // The legacy tag differs only in the case of its second letter, so this comparison must stay
  // exact.
  if (std::string_view(reinterpret_cast<const char*>(first.data()), 2) != kPrehashedAlgorithm) {
    return std::nullopt;
  }
  s.UntrustedComment = lines[0].substr(kUntrustedPrefix.size());
  s.TrustedComment = lines[2].substr(kTrustedPrefix.size());
  std::copy(first.begin() + 2, first.begin() + 10, s.Id.begin());
  std::copy(first.begin() + 10, first.end(), s.FileSignature.begin());
  return s;
}

struct ContentHasher::State {
  crypto_generichash_state Sodium;
};

ContentHasher::ContentHasher() : state_(std::make_unique<State>()) {
  EnsureSodium();
  crypto_generichash_init(&state_->Sodium, nullptr, 0, crypto_generichash_BYTES_MAX);
}

// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
ContentHasher::~ContentHasher() = default;

void ContentHasher::Update(const void* data, std::size_t size) {
  crypto_generichash_update(&state_->Sodium, static_cast<const unsigned char*>(data), size);
}

// Ends the hash: call it once, after the last Update, since libsodium's state cannot be used again
// afterwards.
FileHashBytes ContentHasher::Final() {
  FileHashBytes hash{};
  crypto_generichash_final(&state_->Sodium, hash.data(), hash.size());
  return hash;
}

FileHashBytes FileHash(const std::string& path) {
  platform::SequentialFile file;
  file.Open(path);
  ContentHasher hasher;
  // The buffer starts uninitialised; only the n bytes just read are hashed.
  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kHashBlock);
  while (const std::size_t n = file.Read(buffer.get(), kHashBlock)) hasher.Update(buffer.get(), n);
  return hasher.Final();
}

SignatureVerdict VerifyHash(const PublicKey& key, const Signature& s, const FileHashBytes& hash) {
  EnsureSodium();
  // Compared first so that a signature by a different key is reported as such and not as a changed
  // file.
  if (s.Id != key.Id) return SignatureVerdict::OtherKey;
  if (crypto_sign_verify_detached(s.FileSignature.data(), hash.data(), hash.size(),
                                  key.Key.data()) != 0) {
    return SignatureVerdict::BadFileSignature;
  }
  // Covering the file signature as well ties the comment to it: a comment and global signature
  // taken from another file's signature fail here.
  const std::string global = GlobalMessage(s);
  if (crypto_sign_verify_detached(s.GlobalSignature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.Key.data()) != 0) {
    return SignatureVerdict::BadTrustedComment;
  }
  return SignatureVerdict::Valid;
}

SignatureVerdict VerifyHashByAny(const std::vector<PublicKey>& keys, const Signature& s,
                                 const FileHashBytes& hash) {
  for (const PublicKey& key : keys) {
    // The first key with this id decides; if its check fails, no later key is tried.
    if (key.Id == s.Id) return VerifyHash(key, s, hash);
  }
  return SignatureVerdict::OtherKey;
}

SignatureVerdict VerifyFile(const PublicKey& key, std::string_view signatureText,
                            const std::string& path) {
  const std::optional<Signature> s = ParseSignature(signatureText);
  // Returns before the file is opened, so a malformed text gives a verdict even when the file is
  // missing.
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
  // Reached only by a value outside the enumerators.
  return "Unknown verdict";
}

std::string KeyIdsText(const KeyId& made, const std::vector<PublicKey>& held) {
  std::string out = KeyIdText(made) + ", not ";
  for (std::size_t i = 0; i < held.size(); ++i)
    out += (i == 0 ? "" : " or ") + KeyIdText(held[i].Id);
  return out;
}

std::string OtherKeyReason(const KeyId& made, const std::vector<PublicKey>& held) {
  return "made with another key (" + KeyIdsText(made, held) + ")";
}

std::string RefusalReason(const std::vector<PublicKey>& keys, const Signature& signature,
                          const FileHashBytes& hash) {
  switch (VerifyHashByAny(keys, signature, hash)) {
    case SignatureVerdict::Valid:
      return "";
    case SignatureVerdict::OtherKey:
      return OtherKeyReason(signature.Id, keys);
    // Covers a failed file signature and a failed trusted comment alike; callers learn only that
    // the signature is bad.
    default:
      return kBadSignatureMessage;
  }
}

}  // namespace duskmere
