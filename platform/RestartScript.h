// The script that puts a new copy of the launcher in place: it ends the running
// launcher, deletes the local update list and the old launcher file, gives the new
// copy the launcher's name, starts it and deletes itself. Windows runs a batch
// file, other systems a POSIX shell script; both end only the launcher's own
// process and wait until it has gone before they touch its file.
#pragma once

#include <string>
#include <string_view>

#include "platform/Process.h"

namespace duskmere::platform {

// The name the script is written under in the launcher's folder, and the name it is
// started under ("Update.bat" and "update.bat" name the same file on Windows).
#ifdef _WIN32
inline constexpr const char* kRestartScriptName = "Update.bat";
inline constexpr const char* kRestartScriptStartName = "update.bat";
#else
inline constexpr const char* kRestartScriptName = "update.sh";
inline constexpr const char* kRestartScriptStartName = "update.sh";
#endif

// The batch text for launcher file name name in folder dir (no trailing "\") and
// process processId, CR LF after every line; the lines that replace the launcher
// only when newCopyExists. It ends that process alone and, before it deletes the
// old launcher file, waits (about 30 seconds at most) until the file can be
// deleted, which Windows refuses while the program runs; when the wait runs out it
// ends without touching anything else. name must be a plain file name. Raises
// Error for a processId below 2.
std::string BatchRestartScript(std::string_view name, std::string_view dir, bool newCopyExists,
                               long processId);

// The same steps as a POSIX shell script for process processId, dir a native
// folder path. Every path is quoted, so dir may hold any character.
std::string ShellRestartScript(std::string_view name, std::string_view dir, bool newCopyExists,
                               long processId);

// text as one shell word in single quotes.
std::string ShellQuote(std::string_view text);

// Writes this system's script as dir + separator + kRestartScriptName (dir a path
// text without a trailing separator), replacing any file of that name; a shell
// script is made executable. Returns the script's path text. Raises Error when it
// cannot be written.
std::string WriteRestartScript(std::string_view dir, std::string_view name, bool newCopyExists,
                               long processId);

}  // namespace duskmere::platform
