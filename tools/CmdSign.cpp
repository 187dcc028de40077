// duskmere keygen and verify: the key pair an operator signs the update tree with,
// and the check a launcher makes of a signed archive, from a shell.
#include <ctime>
#include <iostream>

#include "platform/Console.h"
#include "platform/Error.h"
#include "platform/Platform.h"
#include "tools/Commands.h"
#include "update/trust/Signature.h"
#include "update/trust/TrustedComment.h"
#ifdef DM_SERVER_COMMANDS
#include "publish/Signing.h"
#endif

namespace duskmere::tools {

#ifdef DM_SERVER_COMMANDS
int RunKeygen(const Args& args) {
  if (args.size() != 2) throw UsageError{"give SECRETFILE and PUBLICFILE"};
  const PublicKey key = WriteNewKeyPair(args[0], args[1]);
  // The secret key is never shown: only where it went.
  std::cout << "The secret key was saved as " << args[0]
            << " (readable by its owner only). Keep it secret and off the update server.\n"
            << "The public key " << KeyIdText(key.Id) << " was saved as " << args[1] << ".\n"
            << "Ship it with the client, in section main of updater.ini:\n"
            << "PublicKey=" << PublicKeyLine(key) << "\n";
  return 0;
}
#endif

int RunVerify(const Args& args) {
  if (args.size() != 2) throw UsageError{"give FILE and PUBLICKEY"};
  const std::string& file = args[0];
  const PublicKey key = LoadPublicKey(args[1]);
  const std::string signaturePath = file + kSignatureSuffix;
  const auto size = platform::FileSize(signaturePath);
  if (!size) throw Error(Error::Cause{"Cannot open file", signaturePath, 0, "No signature found"});
  SignatureVerdict verdict = SignatureVerdict::Malformed;
  std::string text;
  if (*size <= kMaxSignatureFileSize) {
    text = platform::ReadFile(signaturePath);
    verdict = VerifyFile(key, text, file);
  }
  if (verdict != SignatureVerdict::Valid) {
    std::cerr << file << ": " << VerdictText(verdict);
    if (verdict == SignatureVerdict::OtherKey) {
      std::cerr << " (" << KeyIdsText(ParseSignature(text)->Id, {key}) << ")";
    }
    std::cerr << "\n";
    return 1;
  }
  const std::string comment = ParseSignature(text)->TrustedComment;
  std::cout << VerdictText(verdict) << "\nTrusted comment: " << platform::ConsoleText(comment)
            << "\n";
  if (const std::optional<ListComment> list = ParseListComment(comment)) {
    std::cout << "Update list serial " << list->Serial << ", valid until "
              << UtcTimeText(list->Expires) << "\n";
    if (std::time(nullptr) >= list->Expires) {
      std::cerr << file << ": expired on " << UtcTimeText(list->Expires) << "\n";
      return 1;
    }
  } else if (const std::optional<FileComment> record = ParseFileComment(comment)) {
    std::cout << "Signed for the record "
              << platform::ConsoleText(record->Path + "|" + record->CrcText + "|" + record->Size)
              << "\n";
  }
  return 0;
}

}  // namespace duskmere::tools
