// The update list's own signature. With a PublicKey, a fetched updates.lst counts
// only once updates.lst.minisig, fetched beside it, is a valid signature of it by
// one of the keys, its trusted comment is a list comment (ParseListComment) that
// has not expired, and its serial is not below the highest this installation has
// accepted (ListState). Until then the list is not read: no record, no launcher
// record, no hosts setting.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/Launcher.h"
#include "update/list/QueueCache.h"
#include "update/net/Download.h"
#include "update/trust/Signature.h"
#include "update/trust/TrustedComment.h"

namespace duskmere {

// Reasons a list is refused, each shown as "ERROR: updates.lst: <reason>".
inline constexpr const char* kNoListSignatureMessage = "no signature";
inline constexpr const char* kNotListSignatureMessage = "signature is not an update list's";

struct ListCheck {
  bool Accepted = false;
  std::string Reason;   // why it was refused; empty when accepted
  ListComment Comment;  // what the accepted signature says
  std::string Digest;   // the list's digest (ListDigest), once its signature holds
};

// Checks a fetched signature of the list file at listPath under keys, at the moment
// now (seconds since 1970 UTC) and with the highest serial accepted so far: a list
// is refused when its signature is bad or is no list signature, when now is at or
// past its expiry ("expired on <UTC time>"), or when its serial is lower
// ("serial <n> is older than serial <m> already accepted"). The same serial again
// is taken for the same list only: with acceptedDigest (the digest of the list
// accepted at acceptedSerial; empty when unknown) another list at that serial is
// refused ("serial <n> was already accepted for another list"). Raises Error only
// when the list cannot be read.
// hash, when given, is the list's FileHash, taken already in a read of it.
ListCheck CheckListSignature(const std::vector<PublicKey>& keys, const Signature& signature,
                             const std::string& listPath, std::uint64_t acceptedSerial,
                             std::int64_t now, const std::string& acceptedDigest = {},
                             const std::optional<FileHashBytes>& hash = std::nullopt);

// What the fetch of a signed list gave.
struct SignedListFetch {
  bool Fetched = false;    // the list is in place in BaseDir and may be read
  std::string Reason;      // why it was refused; empty when fetched, and when the list
                           // itself did not come (or a stop ended the fetch)
  std::string Cause;       // why the list itself did not come (empty for a stop)
  bool Unchanged = false;  // the server said the list is the one kept (KeptList)
  ListKey Kept;            // with Unchanged: the size and CRC of every byte of it restored
};

// With a PublicKey: fetches listUrl beside the list's place in BaseDir
// (updates.lst.utmp, below options.Within) and then its signature, checks both
// with CheckListSignature against ReadAcceptedList, records a higher serial or a
// digest not yet known with WriteAcceptedList and only then puts the list in place. A list that is
// refused, and its signature, are removed. Raises Error when a file cannot be
// written, a bound of options is passed or the state file is damaged. With an
// engine both fetches run on it, one connection after the other.
SignedListFetch FetchSignedList(const Launcher& launcher, const std::string& listUrl,
                                FetchObserver& observer, const DownloadOptions& options,
                                TransferEngine* engine = nullptr);

// The status text of a refused list: "ERROR: updates.lst: <reason>".
std::string ListErrorText(const std::string& reason);

}  // namespace duskmere
