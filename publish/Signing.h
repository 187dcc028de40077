// Making keys and signatures in the minisign format: the publisher's half of
// update/trust/Signature. Secret keys are read and written in minisign's unencrypted
// form (minisign -G -W), and signatures in its prehashed "ED" form, so that the
// minisign tool can check and make them too. No client program links this.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "update/trust/Signature.h"
// ReadSignatureFile: the launcher's own reading of a signature file.
#include "update/trust/SignedArchive.h"

namespace duskmere {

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

// The base64 line of a public key, as updater.ini's PublicKey carries it.
std::string PublicKeyLine(const PublicKey& key);

// The text of a public key file: the comment naming its id, then the base64 line.
std::string PublicKeyFileText(const PublicKey& key);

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

// The text of a signature file, each line ended by "\n".
std::string SignatureFileText(const Signature& signature);

// The signature of a hash, with the trusted comment given (no line break in it).
Signature SignHash(const SecretKey& key, const FileHashBytes& hash, std::string trustedComment);

// Signs the file at path with the trusted comment minisign writes
// ("timestamp:<seconds>\tfile:<name>\thashed") and writes path + ".minisig",
// replacing it atomically. Raises Error when the file cannot be read or written.
void WriteSignatureFile(const SecretKey& key, const std::string& path);

// The same with the trusted comment given (one line), as the update tree's
// archives and list carry theirs (update/trust/TrustedComment).
void WriteSignatureFile(const SecretKey& key, const std::string& path, std::string trustedComment);

}  // namespace duskmere
