// Signatures in the minisign format, so that operators can sign and check with the
// minisign tool as well as with ours: Ed25519 over the BLAKE2b-512 hash of a file
// (the prehashed "ED" form), an 8-byte key id naming the key, and a global
// signature over the file signature and the trusted comment. Key and signature
// files are text: "untrusted comment: " lines and base64 lines.
//
// Nothing parsed here is trusted: every text is checked for its exact form and
// length, and a signature counts only once both Ed25519 checks have passed.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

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

// A secret key in memory; its bytes are wiped when the object goes.
struct SecretKey {
  SecretKey() = default;
  SecretKey(const SecretKey& other) = default;
  SecretKey& operator=(const SecretKey& other) = default;
  ~SecretKey();

  KeyId Id{};
  std::array<unsigned char, 64> Key{};  // libsodium's form: the seed, then the public key

  // The public half, with the same key id.
  PublicKey Public() const;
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

// The key id as minisign prints it: the 8 bytes read as a little-endian number,
// in 16 upper-case hexadecimal digits.
std::string KeyIdText(const KeyId& id);

// A public key given as the key file's text or as its bare base64 line (blanks
// and a line break around it allowed). Nothing for anything else; never raises.
std::optional<PublicKey> ParsePublicKey(std::string_view text);

// The base64 line of a public key, as updater.ini's PublicKey carries it.
std::string PublicKeyLine(const PublicKey& key);

// The text of a public key file: the comment naming its id, then the base64 line.
std::string PublicKeyFileText(const PublicKey& key);

// A public key from a key file at fileOrLine or, when no such file exists, from
// the text itself as a base64 line. Raises Error when neither gives a key.
PublicKey LoadPublicKey(const std::string& fileOrLine);

// A secret key file's text: the unencrypted form (no key derivation, BLAKE2b
// checksum) of minisign -G -W. Raises Error for a password-protected key, a
// damaged one or any other text. The text is not kept or echoed in a message.
SecretKey ParseSecretKey(std::string_view text);

// The text of a secret key file in the unencrypted form, with its checksum.
std::string SecretKeyFileText(const SecretKey& key);

// Reads and parses a secret key file. Raises Error as ParseSecretKey, or naming
// the file when it cannot be read.
SecretKey ReadSecretKeyFile(const std::string& path);

// A new random key pair with a random key id.
SecretKey GenerateSecretKey();

// Makes a new key pair and writes both files. The secret key file is created with
// permissions 0600 from the start; neither file is ever overwritten. Raises Error
// when either exists or cannot be written (then neither is left behind).
PublicKey WriteNewKeyPair(const std::string& secretPath, const std::string& publicPath);

// A signature file's text: four lines, the two comments and two base64 lines.
// Nothing for anything else, the legacy non-prehashed form included; never raises.
std::optional<Signature> ParseSignature(std::string_view text);

// True when the file at signaturePath is a signature file made by the key with
// this id; what it signs is not checked. False for a missing or unreadable file.
bool SignatureFileBy(const std::string& signaturePath, const KeyId& id);

// The text of a signature file, each line ended by "\n".
std::string SignatureFileText(const Signature& signature);

// BLAKE2b-512 of a file's content, read in blocks. Raises Error naming the file
// when it cannot be opened or read.
FileHashBytes FileHash(const std::string& path);

// The signature of a hash, with the trusted comment given (no line break in it).
Signature SignHash(const SecretKey& key, const FileHashBytes& hash, std::string trustedComment);

// Signs the file at path with the trusted comment minisign writes
// ("timestamp:<seconds>\tfile:<name>\thashed") and writes path + ".minisig",
// replacing it atomically. Raises Error when the file cannot be read or written.
void WriteSignatureFile(const SecretKey& key, const std::string& path);

// Checks a parsed signature of a file's hash under key: both signatures must hold.
SignatureVerdict VerifyHash(const PublicKey& key, const Signature& signature,
                            const FileHashBytes& hash);

// Checks signatureText as the signature of the file at path under key. Raises
// Error only when the file cannot be read.
SignatureVerdict VerifyFile(const PublicKey& key, std::string_view signatureText,
                            const std::string& path);

// A sentence saying what a verdict means, for the command-line tool.
std::string VerdictText(SignatureVerdict verdict);

}  // namespace duskmere
