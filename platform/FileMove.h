// Putting a finished file in place of another: the content is flushed to disk
// before the rename, so an interrupted run leaves either the old file or the new
// one, never a half-written one.
#pragma once

#include <string_view>

namespace duskmere::platform {

// Flushes source, renames it over target and flushes target's folder. Raises Error
// "Cannot replace file \"<target>\". <reason>" when that fails (target a folder,
// no access, another file system); target is then as it was and source remains.
void MoveFileOver(std::string_view source, std::string_view target);

// Deletes a file or an empty folder. Returns false when nothing was deleted; never
// raises.
bool RemoveFileOrEmptyFolder(std::string_view path);

// Gives target the permission bits of source (so a new copy of a program stays
// executable). Returns false when either is missing; never raises.
bool CopyFileMode(std::string_view source, std::string_view target);

}  // namespace duskmere::platform
