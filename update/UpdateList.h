// The update list (updates.lst): records split into fields, the records of one
// group queued for a pass, and the names derived from a record's path.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/Launcher.h"

namespace duskmere {

inline constexpr int kStartupMode = 1;    // records whose last character is "c"
inline constexpr int kFullCheckMode = 2;  // records whose last character is "n"

// The non-empty fields of record, cut at any character of separators, last field
// first.
std::vector<std::string> SplitRecord(std::string_view record, std::string_view separators);

// Appends to PendingList the records F1 .. F(fcount-1) of BaseDir + "updates.lst"
// whose last character is "c" (mode 1) or "n" (mode 2). Nothing for a missing list.
void QueueRecords(Launcher& launcher, int mode);

// source with every occurrence of find replaced, left to right, without overlap.
// An empty find occurs nowhere.
std::string ReplaceAll(std::string_view source, std::string_view find,
                       std::string_view replacement);

// True when the path is relative and stays inside the base folder: it does not
// begin with "\" or "/", holds no ":" and no segment is "..".
bool IsAcceptablePath(std::string_view path);

// Names derived from a record's path P.
std::string LocalFileOf(const Launcher& launcher, std::string_view path);    // BaseDir + P
std::string ArchiveUrlOf(const Launcher& launcher, std::string_view path);   // base URL + P/ + ".zip"
std::string TempArchiveOf(const Launcher& launcher, std::string_view path);  // BaseDir + P + ".utmp"

// The part of a path text after its last "\" (the whole text when it has none).
std::string_view NameAfterLastBackslash(std::string_view path);

}  // namespace duskmere
