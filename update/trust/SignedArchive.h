// The check a downloaded archive must pass before it is opened when the launcher
// has a PublicKey: a valid signature by one of its keys, fetched from the
// archive's address followed by ".minisig", whose trusted comment names the record
// the archive is served under. Without a key archives are taken as they come, so
// servers that do not sign keep working.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/Launcher.h"
#include "update/list/UpdateRecord.h"
#include "update/net/Download.h"
#include "update/net/TransferEngine.h"
#include "update/trust/Signature.h"

namespace duskmere {

// The reason given when PublicKey is set but is no public key (an empty value
// included): every archive is then refused, since none can be verified.
inline constexpr const char* kBadPublicKeyMessage =
    "PublicKey in updater.ini is not a valid public key";
// The reason given when a valid signature names another record than the one served.
inline constexpr const char* kOtherRecordMessage = "signature names another record";

// The signature's fetch may take kMaxSignatureFileSize bytes and this long.
inline constexpr std::chrono::seconds kSignatureDeadline{60};

enum class SignatureOutcome {
  NotRequired,  // no PublicKey: nothing was fetched or checked
  Verified,     // the archive carries a valid signature by the key
  Rejected,     // it does not, or the key is unusable: the archive must not be opened
  Stopped,      // the observer asked to stop while the signature was fetched
};

struct SignatureCheck {
  SignatureOutcome Outcome = SignatureOutcome::NotRequired;
  std::string Reason;  // why it was rejected; empty when it passed
};

// What fetching the signature beside a fetched file gave.
struct FetchedSignature {
  bool Stopped = false;             // the observer asked to stop
  bool Arrived = false;             // a body came (a 404 or a broken fetch: false)
  std::optional<Signature> Parsed;  // the body as a signature, when it is one
};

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

// options bounded for a signature's fetch: kMaxSignatureFileSize, kSignatureDeadline.
DownloadOptions SignatureOptions(const DownloadOptions& options);

// The signature file at path, parsed; nothing when it is missing, too large or
// no signature.
std::optional<Signature> ReadSignatureFile(const std::string& path);

// Fetches url + ".minisig" to localPath + ".minisig" (an older file of that name
// removed first; both below options.Within), within kMaxSignatureFileSize bytes and
// kSignatureDeadline, parses it and deletes the file again, whatever the outcome.
// The fetch moves no gauge; it only asks observer whether to stop. Raises Error
// when the file cannot be written, and with DownloadFile's "Download stopped: ..."
// when the server passes the signature's bounds. With an engine the fetch runs on
// it, as DownloadFile's does.
FetchedSignature FetchSignature(const std::string& url, const std::string& localPath,
                                FetchObserver& observer, const DownloadOptions& options,
                                TransferEngine* engine = nullptr);

// The same fetch as a request for an engine, to run beside the archive's own, so
// the signature comes on the archive's connection while the archive before it is
// checked. Only a stop of observer ends it early; nothing of it is reported.
TransferRequest SignatureRequest(const std::string& url, const std::string& localPath,
                                 FetchObserver& observer, const DownloadOptions& options);

// What SignatureRequest's fetch brought (complete: whether it ended complete),
// its file read and deleted, whatever the outcome.
FetchedSignature TakeFetchedSignature(const std::string& localPath, bool complete,
                                      const DownloadOptions& options);

// True when archives must carry a signature and the key can check one: PublicKey
// set and valid. A pass then fetches each archive's signature beside it.
bool ArchivesNeedSignatures(const Launcher& launcher);

// With PublicKey set: fetches the archive's signature with FetchSignature (unless
// fetched, what SignatureRequest brought, is given) and checks the archive at
// archivePath against it and against the record: a valid signature whose comment
// is not exactly the file comment of the record's path, CRC text and size is
// rejected with kOtherRecordMessage. Raises Error when the archive cannot be read,
// and as FetchSignature (with an engine, on it).
SignatureCheck CheckArchiveSignature(const Launcher& launcher, const UpdateRecord& record,
                                     const std::string& archiveUrl, const std::string& archivePath,
                                     FetchObserver& observer, const DownloadOptions& options,
                                     TransferEngine* engine = nullptr,
                                     const FetchedSignature* fetched = nullptr);

}  // namespace duskmere
