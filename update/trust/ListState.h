// What a keyed launcher remembers between runs of the update lists it took: the
// highest release serial it has accepted and the digest of the list it accepted
// at that serial, kept in a small INI file in BaseDir, so that a list signed for an
// older release is refused (a rollback) even after the launcher was closed, and so
// is another list under the serial already taken.
#pragma once

#include <cstdint>
#include <string>

#include "core/Launcher.h"
#include "update/trust/Signature.h"

namespace duskmere {

// BaseDir + kStateName.
std::string ListStatePath(const Launcher& launcher);

// The list accepted last: its serial (0 when none was) and the BLAKE2b-512 digest
// of its bytes in lower-case hexadecimal (ListDigest), empty when the state was
// written before digests were kept.
struct AcceptedList {
  std::uint64_t Serial = 0;
  std::string Digest;
};

// The digest of the list file at path, as AcceptedList keeps it. Raises Error
// naming the file when it cannot be read.
std::string ListDigest(const std::string& path);
// The same text of a hash already taken (FileHash of the list).
std::string ListDigest(const FileHashBytes& hash);

// The accepted list as the state file records it: nothing accepted when the file
// or its keys are missing. Raises Error "The state file \"<path>\" is damaged: ..."
// naming what is wrong and how to start afresh, when a key holds something else.
AcceptedList ReadAcceptedList(const Launcher& launcher);

// The serial of ReadAcceptedList.
std::uint64_t ReadAcceptedSerial(const Launcher& launcher);

// Records list as the one accepted (an empty digest: none known), replacing the
// state file atomically for each key, the digest first. Raises Error "Unable to
// write to <path>" when it cannot be written.
void WriteAcceptedList(const Launcher& launcher, const AcceptedList& list);

// WriteAcceptedList of serial with no digest.
void WriteAcceptedSerial(const Launcher& launcher, std::uint64_t serial);

}  // namespace duskmere
