// The most a check pass adds to the disk at one time, worked out from what it
// would do to each file, in list order: one piece of code for the figure the
// plan prints and the room the pass asks for before its first download.
#pragma once

#include <cstdint>
#include <vector>

namespace duskmere::pass {

// What updating one file puts on the disk.
struct DiskStep {
  bool ByChunks = false;      // its chunks, alone on the engine; else its archive
  std::uint64_t Archive = 0;  // the archive's bytes still to be written
  std::uint64_t Work = 0;     // a chunked update's objects kept in the work file
  std::uint64_t NewSize = 0;  // the file's new content, written beside the old one
  std::uint64_t OldSize = 0;  // the file it replaces, gone once the new one is in place
};

// The peak extra disk of a pass over steps with downloads fetches at once.
// One at a time (downloads 1), the order is the list's: each archive is there
// with the next one (fetched while it is unpacked) and its unpacked copy, on top
// of what the files before it grew or shrank by; a chunked file has its work file
// and its assembled copy. Several at once finish in no fixed order: every file
// that grows counts as grown, and on top of that 2 * downloads archives and the
// unpacked copies of as many installers (up to four), or one chunked update's
// work file and copy (a copy beyond what its file grows by, which is counted).
std::uint64_t PeakExtraDisk(const std::vector<DiskStep>& steps, int downloads);

}  // namespace duskmere::pass
