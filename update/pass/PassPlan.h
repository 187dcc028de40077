// What a check pass would fetch, worked out by the pass's own steps without
// fetching an archive or a chunk object: the records read and their files'
// CRC texts compared as the pass does, and for a file that goes the chunked way
// its index fetched and its local chunks and kept objects looked up, as the
// chunked update would. Nothing in the client folder is written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "update/pass/DiskNeed.h"
#include "update/pass/PassChunks.h"
#include "update/pass/PassContext.h"
#include "update/pass/PassSteps.h"

namespace duskmere {

// One file the pass would update, and what it would take.
struct PlannedFile {
  std::string Name;             // as the status line names it
  bool ByChunks = false;        // from its chunks; else from its archive
  std::uint64_t Bytes = 0;      // what would be fetched for it (index and objects, or archive)
  std::uint64_t DiskBytes = 0;  // what it puts on disk beside the file while it is updated
  std::string Note;             // for a chunked attempt that would give up: ChunksNotUsedText
  pass::DiskStep Disk;          // what it does to the disk, for PeakDiskBytes
};

struct PassPlan {
  bool Stopped = false;  // StopRequested ended the planning; what is there is partial
  int FilesChecked = 0;
  std::vector<PlannedFile> Files;
  // "ERROR: <name>: <message>" for each record the pass would fail.
  std::vector<std::string> Failures;
  std::uint64_t ArchiveBytes = 0;  // the archives' bytes still to come
  std::uint64_t ChunkBytes = 0;    // the chunk indexes', block maps', objects' and parts' bytes
  // The most the pass would add to the disk at one time (pass::PeakExtraDisk of
  // the files' steps): archives, unpacked copies, chunked work, and what the
  // files replaced grew by. A file's new size is the list's sizes section's, the
  // chunk index's, or without either its archive's size.
  std::uint64_t PeakDiskBytes = 0;
};

// The plan of CheckPass over Owner.PendingList and Owner.PassedOver, whose
// records come from the list at listPath. Chunk indexes, block maps and the
// signatures fetched beside archives and indexes are fetched (at no other place)
// into scratch, a folder outside the client folder.
PassPlan PlanPass(const PassContext& context, const std::string& listPath,
                  const std::string& scratch);

// The plan as lines for the user: a line per file, then the totals.
std::vector<std::string> PlanLines(const PassPlan& plan);

namespace pass {

// A pass that needs more room than the client folder's disk has free.
struct RoomRefusal {
  std::string Text;  // NoRoomText of the pass's need and the free space
  int Files = 0;     // the files it would have updated
};

// The room of a pass, checked before its first download (a chunked update's
// index included): whether the PeakDiskBytes of the records from there on fits
// the free space of the client folder's disk (those before it need nothing).
// When even every one of those files replaced could not need more than is free,
// nothing more is read; else their CRC texts are read (crcs keeps them for the
// pass) and their chunk indexes fetched, as PlanPass does (the indexes through
// the client folder, nothing else fetched).
class RoomCheck {
 public:
  RoomCheck(const PassContext& context, CurrentCrcs& crcs, const ChunkAnnouncements& chunks);

  // Record index's file differs and is about to be fetched: true when this is the
  // pass's first download and the pass cannot fit (Refusal tells why). False when
  // it fits, the system cannot tell, a stop came, and every time after the first.
  bool Refuses(std::size_t index);
  const std::optional<RoomRefusal>& Refusal() const { return refusal_; }

 private:
  const PassContext& c_;
  CurrentCrcs& crcs_;
  const ChunkAnnouncements& chunks_;
  bool checked_ = false;
  std::optional<RoomRefusal> refusal_;
};

}  // namespace pass

}  // namespace duskmere
