// The file steps that differ from one system to the next and that the shared code
// of File.cpp and Platform.cpp builds on. File_posix.cpp and File_win.cpp each
// define them; only platform/ includes this header.
#pragma once

#include <string_view>

#include "platform/File.h"
#include "platform/FileFaults.h"

namespace duskmere::platform::detail {

// 0, or the error number an installed fault gives a step that moves no bytes.
int Fault(FileStep step, std::string_view path);

// Renames source over target and, for ContentAndFolder, flushes target's folder;
// 0 or the error number of the rename.
int RenameOver(std::string_view source, std::string_view target, Flush flush);

// Removes a file, through the faults like every other step; false when it is not
// removed.
bool Unlink(std::string_view path);

// Overwrites the existing file at path with content, for a file that cannot be
// renamed over. The content is written before the file is cut, so a write that
// fails part-way (a full disk) never leaves it shorter than before; the old content
// is then written back. 0 or the error number.
int RewriteInPlace(std::string_view path, std::string_view content);

}  // namespace duskmere::platform::detail
