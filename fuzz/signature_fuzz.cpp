// The signature, key and trusted comment parsers over arbitrary texts: nothing
// crashes, what parses writes back to the same thing (a comment to the very same
// text: each has one spelling), and no text ever passes as a signature of another
// key's.
#include <cstdint>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "platform/Error.h"
#include "publish/Signing.h"
#include "update/trust/TrustedComment.h"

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
  if (const auto keys = ParsePublicKeys(text)) {
    fuzzing::Require(!keys->empty() && keys->size() <= kMaxTrustedKeys, "one or two keys");
    std::string line;
    for (const PublicKey& k : *keys) line += (line.empty() ? "" : " ") + PublicKeyLine(k);
    const auto again = ParsePublicKeys(line);
    fuzzing::Require(again && again->size() == keys->size(), "parsed keys write back");
  }
  if (const auto list = ParseListComment(text)) {
    fuzzing::Require(FormatListComment(*list) == text, "a list comment has one spelling");
  }
  if (const auto file = ParseFileComment(text)) {
    fuzzing::Require(FormatFileComment(*file) == text, "a file comment has one spelling");
  }
  if (const auto value = DecodeCommentValue(text)) {
    fuzzing::Require(EncodeCommentValue(*value) == text, "a value has one encoding");
  }
  try {
    const SecretKey key = ParseSecretKey(text);
    const SecretKey again = ParseSecretKey(SecretKeyFileText(key));
    fuzzing::Require(again.Key == key.Key && again.Id == key.Id, "a parsed secret key writes back");
  } catch (const Error&) {
  }
  return 0;
}
