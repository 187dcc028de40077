// What a check pass would fetch, worked out by the pass's own steps without
// fetching an archive or a chunk object: the records read and their files'
// CRC texts compared as the pass does, and for a file that goes the chunked way
// its index fetched and its local chunks and kept objects looked up, as the
// chunked update would. Nothing in the client folder is written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "update/pass/PassContext.h"

namespace duskmere {

// One file the pass would update, and what it would take.
struct PlannedFile {
  std::string Name;             // as the status line names it
  bool ByChunks = false;        // from its chunks; else from its archive
  std::uint64_t Bytes = 0;      // what would be fetched for it (index and objects, or archive)
  std::uint64_t DiskBytes = 0;  // what it puts on disk beside the file while it is updated
  std::string Note;             // for a chunked attempt that would give up: ChunksNotUsedText
};

struct PassPlan {
  bool Stopped = false;  // StopRequested ended the planning; what is there is partial
  int FilesChecked = 0;
  std::vector<PlannedFile> Files;
  // "ERROR: <name>: <message>" for each record the pass would fail.
  std::vector<std::string> Failures;
  std::uint64_t ArchiveBytes = 0;  // the archives' bytes still to come
  std::uint64_t ChunkBytes = 0;    // the chunk indexes' and objects' bytes
  // The most the pass would add to the disk at one time: the archives fetched at
  // once (with Downloads 1 the current one and the one read ahead) or one chunked
  // update's work and assembled copy. An archive's unpacked copy, whose size only
  // the archive tells, is not in it.
  std::uint64_t PeakDiskBytes = 0;
};

// The plan of CheckPass over Owner.PendingList and Owner.PassedOver, whose
// records come from the list at listPath. Chunk indexes are fetched (at no
// other place) into scratch, a folder outside the client folder.
PassPlan PlanPass(const PassContext& context, const std::string& listPath,
                  const std::string& scratch);

// The plan as lines for the user: a line per file, then the totals.
std::vector<std::string> PlanLines(const PassPlan& plan);

}  // namespace duskmere
