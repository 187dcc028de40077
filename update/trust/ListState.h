// What a keyed launcher remembers between runs of the update lists it took: the
// highest release serial it has accepted, kept in a small INI file in BaseDir, so
// that a list signed for an older release is refused (a rollback) even after the
// launcher was closed.
#pragma once

#include <cstdint>
#include <string>

#include "core/Launcher.h"

namespace duskmere {

// BaseDir + kStateName.
std::string ListStatePath(const Launcher& launcher);

// The highest serial accepted so far: 0 when the state file or its key is missing.
// Raises Error "The state file \"<path>\" is damaged" when its Serial is no number.
std::uint64_t ReadAcceptedSerial(const Launcher& launcher);

// Records serial as the highest accepted, replacing the state file atomically.
// Raises Error "Unable to write to <path>" when it cannot be written.
void WriteAcceptedSerial(const Launcher& launcher, std::uint64_t serial);

}  // namespace duskmere
