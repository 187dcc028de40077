#include "update/trust/SignedList.h"

#include <ctime>

#include "core/PassReport.h"
#include "platform/File.h"
#include "platform/Platform.h"
#include "update/trust/ListState.h"
#include "update/trust/SignedArchive.h"

namespace duskmere {

namespace {

// The fetched list goes to this name beside its place until it is verified.
constexpr const char* kFetchSuffix = ".utmp";

ListCheck Refused(std::string reason) {
  ListCheck check;
  check.Reason = std::move(reason);
  return check;
}

}  // namespace

ListCheck CheckListSignature(const std::vector<PublicKey>& keys, const Signature& signature,
                             const std::string& listPath, std::uint64_t acceptedSerial,
                             std::int64_t now) {
  if (VerifyHashByAny(keys, signature, FileHash(listPath)) != SignatureVerdict::Valid) {
    return Refused(kBadSignatureMessage);
  }
  // A genuine archive served as the list, with its own signature, ends here.
  const std::optional<ListComment> comment = ParseListComment(signature.TrustedComment);
  if (!comment) return Refused(kNotListSignatureMessage);
  if (now >= comment->Expires) return Refused("expired on " + UtcTimeText(comment->Expires));
  if (comment->Serial < acceptedSerial) {
    return Refused("serial " + std::to_string(comment->Serial) + " is older than serial " +
                   std::to_string(acceptedSerial) + " already accepted");
  }
  ListCheck check;
  check.Accepted = true;
  check.Comment = *comment;
  return check;
}

SignedListFetch FetchSignedList(const Launcher& launcher, const std::string& listUrl,
                                FetchObserver& observer, const DownloadOptions& options,
                                TransferEngine* engine) {
  SignedListFetch result;
  // An empty key is no key: it refuses every list, as a malformed one does.
  const std::optional<std::vector<PublicKey>> keys =
      ParsePublicKeys(launcher.PublicKey.value_or(""));
  if (!keys) {
    result.Reason = kBadPublicKeyMessage;
    return result;
  }
  const std::string fetchedList = launcher.ListPath() + kFetchSuffix;
  platform::RemoveFileWithin(fetchedList, options.Within);
  const platform::RemoveOnExit cleanup(fetchedList, options.Within);
  if (!DownloadFile(listUrl, fetchedList, observer, options, engine)) return result;
  const FetchedSignature signature =
      FetchSignature(listUrl, fetchedList, observer, options, engine);
  if (signature.Stopped) return result;  // a stop is no verdict on the list
  if (!signature.Arrived) {
    result.Reason = kNoListSignatureMessage;
    return result;
  }
  if (!signature.Parsed) {
    result.Reason = kBadSignatureMessage;
    return result;
  }
  const std::uint64_t accepted = ReadAcceptedSerial(launcher);
  const ListCheck check = CheckListSignature(*keys, *signature.Parsed, fetchedList, accepted,
                                             static_cast<std::int64_t>(std::time(nullptr)));
  if (!check.Accepted) {
    result.Reason = check.Reason;
    return result;
  }
  // Recorded before the list is used: a crash after this point cannot let an older
  // list in on the next start.
  if (check.Comment.Serial > accepted) WriteAcceptedSerial(launcher, check.Comment.Serial);
  platform::MoveFileOver(fetchedList, launcher.ListPath(), platform::Flush::None, options.Within);
  result.Fetched = true;
  return result;
}

std::string ListErrorText(const std::string& reason) {
  return FailureText(kListName, reason);
}

}  // namespace duskmere
