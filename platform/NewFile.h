// Creating a file that must not exist yet, with its permission bits set from the
// first moment: a secret key is never readable by others, not even briefly.
#pragma once

#include <string_view>

namespace duskmere::platform {

// Creates path with exactly content and the permission bits mode (0600 for a secret;
// the process's umask can only take bits away), flushed to disk. Never replaces an
// existing file or follows a link at path. Raises Error "Cannot create file
// \"<path>\". <reason>"; after a failed write the half-written file is removed.
void CreateNewFile(std::string_view path, std::string_view content, unsigned mode);

}  // namespace duskmere::platform
