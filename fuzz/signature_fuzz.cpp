// The signature and key parsers over arbitrary texts: nothing crashes, what parses
// writes back to the same thing, and no text ever passes as a signature of another
// key's.
#include <cstdint>
#include <string>

#include "platform/Error.h"
#include "fuzz/FuzzSupport.h"
#include "publish/Signing.h"

namespace {

using namespace duskmere;

// A fixed key pair made once; the fuzzer never learns its secret half.
const SecretKey& FixedKey() {
  static const SecretKey key = GenerateSecretKey();
  return key;
}

bool SameSignature(const Signature& a, const Signature& b) {
  return a.UntrustedComment == b.UntrustedComment && a.Id == b.Id &&
         a.FileSignature == b.FileSignature && a.TrustedComment == b.TrustedComment &&
         a.GlobalSignature == b.GlobalSignature;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  if (const auto s = ParseSignature(text)) {
    const auto again = ParseSignature(SignatureFileText(*s));
    fuzzing::Require(again && SameSignature(*again, *s), "a parsed signature writes back");
    PublicKey key = FixedKey().Public();
    key.Id = s->Id;  // past the key id test, into both Ed25519 checks
    FileHashBytes hash{};
    fuzzing::Require(VerifyHash(key, *s, hash) != SignatureVerdict::Valid,
                     "no forged signature passes");
  }
  if (const auto key = ParsePublicKey(text)) {
    const auto again = ParsePublicKey(PublicKeyLine(*key));
    fuzzing::Require(again && again->Key == key->Key && again->Id == key->Id,
                     "a parsed public key writes back");
  }
  try {
    const SecretKey key = ParseSecretKey(text);
    const SecretKey again = ParseSecretKey(SecretKeyFileText(key));
    fuzzing::Require(again.Key == key.Key && again.Id == key.Id, "a parsed secret key writes back");
  } catch (const Error&) {
  }
  return 0;
}
