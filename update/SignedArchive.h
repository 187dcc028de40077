// The check a downloaded archive must pass before it is opened when the launcher
// has a PublicKey: a valid signature by that key, fetched from the archive's
// address followed by ".minisig". Without a key archives are taken as they come,
// so servers that do not sign keep working.
#pragma once

#include <chrono>
#include <string>

#include "core/Launcher.h"
#include "update/Download.h"

namespace duskmere {

// The reason given when PublicKey is set but is no public key (an empty value
// included): every archive is then refused, since none can be verified.
inline constexpr const char* kBadPublicKeyMessage =
    "PublicKey in updater.ini is not a valid public key";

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
  std::string Reason;  // kBadSignatureMessage or kBadPublicKeyMessage; empty when it passed
};

// With PublicKey set: fetches archiveUrl + ".minisig" to archivePath + ".minisig"
// (an older file of that name removed first), checks the archive at archivePath
// against it and deletes the signature file again, whatever the outcome. The
// fetch moves no gauge; it only asks observer whether to stop. Raises Error when
// the archive cannot be read or the signature file cannot be written, and with
// DownloadFile's "Download stopped: ..." when the server passes the signature's
// bounds (kMaxSignatureFileSize bytes, kSignatureDeadline).
SignatureCheck CheckArchiveSignature(const Launcher& launcher, const std::string& archiveUrl,
                                     const std::string& archivePath, FetchObserver& observer,
                                     const DownloadOptions& options);

}  // namespace duskmere
