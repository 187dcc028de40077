// What interrupted runs leave in the client folder, and its sweep: the launcher's
// own files at the top of the folder when the run begins, and a pass's folders
// when the pass begins, so that a start-up costs the folders its group names,
// not a walk of the whole client.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/Launcher.h"

namespace duskmere {

// True for the name of a file that only an interrupted run leaves in the client
// folder: a temporary file of the atomic writer, a fetched archive (".utmp") or
// its signature (".utmp.minisig"), an unpacked copy of an older launcher (".unew"),
// a chunk index or object being checked (".uidx", ".uobj").
bool IsLeftoverName(std::string_view name);

// Removes every leftover (IsLeftoverName) at the top of BaseDir, where the
// launcher's own files are (the list's fetch, the kept list's temporary file, the
// new launcher); returns how many. Run with the folder's lock held, before
// anything else is done there.
std::size_t SweepLeftovers(const Launcher& launcher);

// Removes every leftover in the folders the records name (raw records of the
// list; a record whose path is not acceptable names none), each folder once and
// reached through real folders only; returns how many.
std::size_t SweepLeftoversOf(const Launcher& launcher, const std::vector<std::string>& records);

}  // namespace duskmere
