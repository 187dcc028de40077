#include "update/SignedArchive.h"

#include "platform/File.h"
#include "platform/Platform.h"
#include "update/Signature.h"

namespace duskmere {

namespace {

// The signature is a few hundred bytes: its fetch shows nothing on the gauges,
// but a stop still ends it.
class QuietFetchObserver : public FetchObserver {
 public:
  explicit QuietFetchObserver(FetchObserver& outer) : outer_(outer) {}
  void Progress(std::int64_t) override {}
  bool StopNow() override { return outer_.StopNow(); }

 private:
  FetchObserver& outer_;
};

// Removes the signature file when the check ends, however it ends.
class RemoveOnExit {
 public:
  RemoveOnExit(std::string path, std::string within)
      : path_(std::move(path)), within_(std::move(within)) {}
  ~RemoveOnExit() { platform::RemoveFileWithin(path_, within_); }

 private:
  std::string path_;
  std::string within_;
};

SignatureCheck Rejected(const char* reason) {
  return SignatureCheck{SignatureOutcome::Rejected, reason};
}

}  // namespace

SignatureCheck CheckArchiveSignature(const Launcher& launcher, const std::string& archiveUrl,
                                     const std::string& archivePath, FetchObserver& observer,
                                     const DownloadOptions& options) {
  if (!launcher.PublicKey) return SignatureCheck{};
  // An empty key is no key: it refuses every archive, as a malformed one does.
  const std::optional<PublicKey> key = ParsePublicKey(*launcher.PublicKey);
  if (!key) return Rejected(kBadPublicKeyMessage);
  // Hashed first: an archive that is not there fails before anything is fetched.
  const FileHashBytes hash = FileHash(archivePath);

  const std::string signaturePath = archivePath + kSignatureSuffix;
  platform::RemoveFileWithin(signaturePath, options.Within);
  const RemoveOnExit cleanup(signaturePath, options.Within);
  QuietFetchObserver quiet(observer);
  DownloadOptions bounded = options;
  bounded.MaxBytes = kMaxSignatureFileSize;
  bounded.Deadline = kSignatureDeadline;
  const bool fetched = DownloadFile(archiveUrl + kSignatureSuffix, signaturePath, quiet, bounded);
  if (!fetched && observer.StopNow()) {
    return SignatureCheck{SignatureOutcome::Stopped, kBadSignatureMessage};
  }
  const std::optional<std::uint64_t> size = platform::FileSize(signaturePath);
  if (!fetched || !size || *size > kMaxSignatureFileSize) return Rejected(kBadSignatureMessage);
  const std::optional<std::string> text = platform::TryReadFile(signaturePath);
  if (!text) return Rejected(kBadSignatureMessage);
  const std::optional<Signature> signature = ParseSignature(*text);
  if (!signature || VerifyHash(*key, *signature, hash) != SignatureVerdict::Valid) {
    return Rejected(kBadSignatureMessage);
  }
  return SignatureCheck{SignatureOutcome::Verified, {}};
}

}  // namespace duskmere
