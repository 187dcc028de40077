// Checking signatures in the minisign format, so that operators can sign with the
// minisign tool as well as with ours (publish/Signing makes them): Ed25519 over the
// BLAKE2b-512 hash of a file (the prehashed "ED" form), an 8-byte key id naming the
// key, and a global signature over the file signature and the trusted comment. Key and signature
// files are text: "untrusted comment: " lines and base64 lines.
//
// Nothing parsed here is trusted: every text is checked for its exact form and
// length, and a signature counts only once both Ed25519 checks have passed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace duskmere {

// The signature of a file lies beside it under the file's name with this appended.
inline constexpr const char* kSignatureSuffix = ".minisig";
// What a record or the self-update reports when an archive is not properly signed.
inline constexpr const char* kBadSignatureMessage = "bad signature";
// A signature file longer than this is refused unread (minisign's own comments
// stay well below it).
inline constexpr std::size_t kMaxSignatureFileSize = 16 * 1024;

using KeyId = std::array<unsigned char, 8>;
using FileHashBytes = std::array<unsigned char, 64>;  // BLAKE2b-512

struct PublicKey {
  KeyId Id{};
  std::array<unsigned char, 32> Key{};
};

struct Signature {
  std::string UntrustedComment;                     // not covered by any signature
  KeyId Id{};                                       // the key that made it
  std::array<unsigned char, 64> FileSignature{};    // over the file's BLAKE2b-512 hash
  std::string TrustedComment;                       // covered by GlobalSignature
  std::array<unsigned char, 64> GlobalSignature{};  // over FileSignature || TrustedComment
};

enum class SignatureVerdict {
  Valid,
  Malformed,          // not a signature text of the prehashed form
  OtherKey,           // made by a key with another id
  BadFileSignature,   // the file is not the one signed
  BadTrustedComment,  // the trusted comment was changed
};

// The key id as a number: its 8 bytes read little-endian, as minisign reads them.
// Key ids are compared as these numbers, never as texts.
std::uint64_t KeyIdNumber(const KeyId& id);

// The key id as minisign prints it: that number in upper-case hexadecimal without
// leading zeros (about one key in sixteen has fewer than 16 digits).
std::string KeyIdText(const KeyId& id);

// A public key given as the key file's text or as its bare base64 line (blanks
// and a line break around it allowed). Nothing for anything else; never raises.
std::optional<PublicKey> ParsePublicKey(std::string_view text);

// The most keys PublicKey may name: the old and the new one during a rotation.
inline constexpr std::size_t kMaxTrustedKeys = 2;

// The keys of updater.ini's PublicKey: base64 key lines separated by blanks, one
// or, while the key is rotated, two. Nothing for an empty text, more than two
// keys or any word that is no key; never raises.
std::optional<std::vector<PublicKey>> ParsePublicKeys(std::string_view text);

// A public key from a key file at fileOrLine or, when no such file exists, from
// the text itself as a base64 line. Raises Error when neither gives a key.
PublicKey LoadPublicKey(const std::string& fileOrLine);

// A signature file's text: four lines, the two comments and two base64 lines.
// Nothing for anything else, the legacy non-prehashed form included; never raises.
std::optional<Signature> ParseSignature(std::string_view text);

// The bytes the global signature covers: the file signature, then the trusted comment.
std::string GlobalMessage(const Signature& signature);

// BLAKE2b-512 of a file's content, read in blocks. Raises Error naming the file
// when it cannot be opened or read.
FileHashBytes FileHash(const std::string& path);

// BLAKE2b-512 of bytes given in pieces: FileHash of a file that another check
// reads anyway, in the same read.
class ContentHasher {
 public:
  ContentHasher();
  ~ContentHasher();
  ContentHasher(const ContentHasher&) = delete;
  ContentHasher& operator=(const ContentHasher&) = delete;
  void Update(const void* data, std::size_t size);
  FileHashBytes Final();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Checks a parsed signature of a file's hash under key: both signatures must hold.
SignatureVerdict VerifyHash(const PublicKey& key, const Signature& signature,
                            const FileHashBytes& hash);

// VerifyHash under the one of keys whose id the signature names; OtherKey when
// none has it.
SignatureVerdict VerifyHashByAny(const std::vector<PublicKey>& keys, const Signature& signature,
                                 const FileHashBytes& hash);

// Checks signatureText as the signature of the file at path under key. Raises
// Error only when the file cannot be read.
SignatureVerdict VerifyFile(const PublicKey& key, std::string_view signatureText,
                            const std::string& path);

// A sentence saying what a verdict means, for the command-line tool.
std::string VerdictText(SignatureVerdict verdict);

// Which key made a signature and which the launcher holds: "A, not B" (with two
// held keys "A, not B or C"), the ids as KeyIdText writes them.
std::string KeyIdsText(const KeyId& made, const std::vector<PublicKey>& held);

// The reason of a signature by a key the launcher does not hold, for the status
// line: "made with another key (" + KeyIdsText + ")".
std::string OtherKeyReason(const KeyId& made, const std::vector<PublicKey>& held);

// The reason a verified hash is refused: kBadSignatureMessage, or OtherKeyReason
// when no held key has the signature's id; empty when it is valid.
std::string RefusalReason(const std::vector<PublicKey>& keys, const Signature& signature,
                          const FileHashBytes& hash);

}  // namespace duskmere
