#include "update/trust/SignedList.h"

#include <ctime>

#include "core/PassReport.h"
#include "platform/Error.h"
#include "platform/File.h"
#include "platform/Platform.h"
#include "update/trust/KeptList.h"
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
                             std::int64_t now, const std::string& acceptedDigest,
                             const std::optional<FileHashBytes>& known) {
  // One read of the list gives both the hash the signature is checked against and
  // the digest the state keeps.
  const FileHashBytes hash = known ? *known : FileHash(listPath);
  if (std::string refused = RefusalReason(keys, signature, hash); !refused.empty()) {
    return Refused(std::move(refused));
  }
  // A genuine archive served as the list, with its own signature, ends here.
  const std::optional<ListComment> comment = ParseListComment(signature.TrustedComment);
  if (!comment) {
    // A list comment by the key whose serial or expiry is out of range is one the
    // launcher cannot order: it says so, rather than take it for an archive's.
    if (signature.TrustedComment.rfind("duskmere-list ", 0) == 0) {
      return Refused(std::string(kNotListSignatureMessage) +
                     " (its serial or expiry is not a number below 2^63: \"" +
                     signature.TrustedComment + "\")");
    }
    return Refused(kNotListSignatureMessage);
  }
  if (now >= comment->Expires) return Refused("expired on " + UtcTimeText(comment->Expires));
  if (comment->Serial < acceptedSerial) {
    return Refused("serial " + std::to_string(comment->Serial) + " is older than serial " +
                   std::to_string(acceptedSerial) + " already accepted");
  }
  std::string digest = ListDigest(hash);
  if (comment->Serial == acceptedSerial && !acceptedDigest.empty() && digest != acceptedDigest) {
    return Refused("serial " + std::to_string(comment->Serial) +
                   " was already accepted for another list");
  }
  ListCheck check;
  check.Accepted = true;
  check.Comment = *comment;
  check.Digest = std::move(digest);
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
  const std::string fetchedSignature = fetchedList + kSignatureSuffix;
  platform::RemoveFileWithin(fetchedList, options.Within);
  platform::RemoveFileWithin(fetchedSignature, options.Within);
  const platform::RemoveOnExit cleanup(fetchedList, options.Within);
  const platform::RemoveOnExit cleanupSignature(fetchedSignature, options.Within);
  // Both are asked for only when they differ from those kept; what is taken from
  // there is checked below exactly as what comes from the server.
  const std::optional<KeptList> kept = PeekKeptList(launcher, listUrl, true);
  const KeptFetch list = FetchUnlessKept(launcher, kept, KeptPart::List, listUrl, fetchedList,
                                         observer, options, engine, true);
  if (!list.Complete) {
    result.Cause = list.Reason;
    return result;
  }
  // A changed list comes with a new signature: the kept one is not asked about.
  const std::optional<KeptList> keptSignature = list.FromKept ? kept : std::nullopt;
  QuietFetchObserver quiet(observer);
  KeptFetch signatureFetch;
  signatureFetch =
      FetchUnlessKept(launcher, keptSignature, KeptPart::Signature, listUrl + kSignatureSuffix,
                      fetchedSignature, quiet, SignatureOptions(options), engine);
  if (!signatureFetch.Complete && observer.StopNow()) return result;  // no verdict on the list
  if (!signatureFetch.Complete) {
    result.Reason = kNoListSignatureMessage;
    return result;
  }
  const std::optional<Signature> parsed = ReadSignatureFile(fetchedSignature);
  if (!parsed) {
    if (list.FromKept) DropKeptList(launcher);
    result.Reason = kBadSignatureMessage;
    return result;
  }
  const FetchedSignature signature{false, true, parsed};
  const AcceptedList accepted = ReadAcceptedList(launcher);
  const ListCheck check =
      CheckListSignature(*keys, *signature.Parsed, fetchedList, accepted.Serial,
                         static_cast<std::int64_t>(std::time(nullptr)), accepted.Digest, list.Hash);
  if (!check.Accepted) {
    // Nothing refused is kept, so the next run asks for the whole list.
    DropKeptList(launcher);
    result.Reason = check.Reason;
    return result;
  }
  // Recorded before the list is used: a crash after this point cannot let an older
  // list in on the next start.
  // A state of an older launcher knows no digest: the list it accepted last is
  // taken once more and its digest kept from now on.
  if (check.Comment.Serial > accepted.Serial || check.Digest != accepted.Digest) {
    WriteAcceptedList(launcher, {check.Comment.Serial, check.Digest});
  }
  if (!list.FromKept || !signatureFetch.FromKept) {
    try {
      KeepList(launcher, listUrl, fetchedList, list.Got, fetchedSignature, signatureFetch.Got);
    } catch (const Error&) {
      DropKeptList(launcher);  // the next run fetches the whole list again
    }
  }
  platform::MoveFileOver(fetchedList, launcher.ListPath(), platform::Flush::None, options.Within);
  result.Fetched = true;
  result.Unchanged = list.FromKept;
  result.Kept = list.Read;
  return result;
}

std::string ListErrorText(const std::string& reason) {
  return FailureText(kListName, reason);
}

}  // namespace duskmere
