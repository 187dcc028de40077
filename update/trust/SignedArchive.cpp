/*
 * Decides whether a downloaded archive may be opened, by checking its signature file against the
 * launcher's keys and the record it is served under. The signature arrives by one of two routes:
 * FetchSignature downloads it on the spot, or SignatureRequest queues it on an engine and
 * TakeFetchedSignature collects it afterwards. Both yield a FetchedSignature, which
 * CheckArchiveSignature judges. The queued route works only if both calls get the same localPath,
 * since each derives the signature's file name from it.
 */
#include "update/trust/SignedArchive.h"

#include <optional>

#include "platform/File.h"
#include "platform/Platform.h"
#include "update/trust/TrustedComment.h"

namespace duskmere {

namespace {

SignatureCheck Rejected(std::string reason) {
  return SignatureCheck{SignatureOutcome::Rejected, std::move(reason)};
}

}  // namespace

DownloadOptions SignatureOptions(const DownloadOptions& options) {
  DownloadOptions bounded = options;
  bounded.MaxBytes = kMaxSignatureFileSize;
  bounded.Deadline = kSignatureDeadline;
  return bounded;
}

// The signature file as fetched: parsed when it is one.
std::optional<Signature> ReadSignatureFile(const std::string& path) {
  const std::optional<std::uint64_t> size = platform::FileSize(path);
  // The size is tested before reading, so an oversized file is never loaded into memory.
  if (!size || *size > kMaxSignatureFileSize) return std::nullopt;
  const std::optional<std::string> text = platform::TryReadFile(path);
  return text ? ParseSignature(*text) : std::nullopt;
}

FetchedSignature FetchSignature(const std::string& url, const std::string& localPath,
                                FetchObserver& observer, const DownloadOptions& options,
                                TransferEngine* engine) {
  const std::string signaturePath = localPath + kSignatureSuffix;
  platform::RemoveFileWithin(signaturePath, options.Within);
  // Set up before the download so that the file also goes when DownloadFile throws, not just on
  // the returns below.
  const platform::RemoveOnExit cleanup(signaturePath, options.Within);
  QuietFetchObserver quiet(observer);
  FetchedSignature result;
  result.Arrived =
      DownloadFile(url + kSignatureSuffix, signaturePath, quiet, SignatureOptions(options), engine);
  if (!result.Arrived) {
    // A failed download does not say why, so the observer is asked again: a stop must end as
    // Stopped, while a 404 or broken connection ends as a rejection.
    result.Stopped = observer.StopNow();
    return result;
  }
  result.Parsed = ReadSignatureFile(signaturePath);
  return result;
}

TransferRequest SignatureRequest(const std::string& url, const std::string& localPath,
                                 FetchObserver& observer, const DownloadOptions& options) {
  // The request keeps a pointer to observer, so observer must outlive the transfer; a local
  // QuietFetchObserver, as in FetchSignature, would dangle here.
  return TransferRequest{url + kSignatureSuffix, localPath + kSignatureSuffix, false,
                         SignatureOptions(options), &observer};
}

FetchedSignature TakeFetchedSignature(const std::string& localPath, bool complete,
                                      const DownloadOptions& options) {
  const std::string signaturePath = localPath + kSignatureSuffix;
  const platform::RemoveOnExit cleanup(signaturePath, options.Within);
  FetchedSignature result;
  // Stopped stays false even if a stop cut the transfer short, so CheckArchiveSignature would call
  // that a bad signature.
  result.Arrived = complete;
  if (complete) result.Parsed = ReadSignatureFile(signaturePath);
  return result;
}

bool ArchivesNeedSignatures(const Launcher& launcher) {
  // False also covers a key that is set but malformed; CheckArchiveSignature still rejects
  // archives then, without needing their signatures.
  return launcher.PublicKey && ParsePublicKeys(*launcher.PublicKey).has_value();
}

SignatureCheck CheckArchiveSignature(const Launcher& launcher, const UpdateRecord& record,
                                     const std::string& archiveUrl, const std::string& archivePath,
                                     FetchObserver& observer, const DownloadOptions& options,
                                     TransferEngine* engine, const FetchedSignature* fetched) {
  if (!launcher.PublicKey) return SignatureCheck{};
  // An empty key is no key: it refuses every archive, as a malformed one does.
  const std::optional<std::vector<PublicKey>> keys = ParsePublicKeys(*launcher.PublicKey);
  if (!keys) return Rejected(kBadPublicKeyMessage);
  // Hashed first: an archive that is not there fails before anything is fetched.
  const FileHashBytes hash = FileHash(archivePath);
  const FetchedSignature signature =
      fetched ? *fetched : FetchSignature(archiveUrl, archivePath, observer, options, engine);
  // Tested before Parsed, which is empty after a stop too and would turn it into a rejection.
  if (signature.Stopped) return SignatureCheck{SignatureOutcome::Stopped, kBadSignatureMessage};
  if (!signature.Parsed) return Rejected(kBadSignatureMessage);
  if (std::string refused = RefusalReason(*keys, *signature.Parsed, hash); !refused.empty()) {
    return Rejected(std::move(refused));
  }
  // A genuine archive of one file served under another record's name, or an older
  // release of this file, is refused here.
  if (signature.Parsed->TrustedComment !=
      FormatFileComment(FileComment{record.Path, record.CrcText, record.Size})) {
    return Rejected(kOtherRecordMessage);
  }
  return SignatureCheck{SignatureOutcome::Verified, {}};
}

}  // namespace duskmere
