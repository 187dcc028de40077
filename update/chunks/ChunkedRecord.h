// The chunked path of one update-list record, as the check pass takes it before
// the record's archive: the file's chunk index fetched (no larger than the list
// announced it, checked against its signature when the launcher has a PublicKey,
// and bound to the record's path and CRC), then the file brought up to date from
// its chunks. Any failure is an Error naming the reason, for the caller to report
// as it falls back to the archive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/Launcher.h"
#include "update/chunks/ChunkIndex.h"
#include "update/chunks/ChunkedUpdate.h"
#include "update/list/UpdateRecord.h"
#include "update/net/Download.h"
#include "update/net/MirrorSet.h"

namespace duskmere {

inline constexpr const char* kIndexTooLargeMessage = "chunk index too large";

struct ChunkedRecordResult {
  ChunkedUpdateResult Update;
  std::uint64_t IndexBytes = 0;  // the index's bytes fetched
};

// The files the chunked path keeps beside a client file P: BaseDir + P + ".uidx"
// (the index while it is checked), ".uobj" (one object while it is checked) and
// ".uchk" (the work file an interrupted attempt leaves).
std::string ChunkIndexTempOf(const Launcher& launcher, std::string_view path);
std::string ChunkObjectTempOf(const Launcher& launcher, std::string_view path);

// Fetches the index the list announced for the record (announced: its CRC text
// must be the record's) into temp, a file below options.Within, checks it against
// its signature (with a PublicKey) and the record, and removes temp again. The
// index comes from a mirror's base + the record's path with "/" + ".cidx" (over
// mirrors as OverMirrors goes: an index that does not come, or fails any check,
// sets its mirror aside and is asked of the next; no mirrors, or none in the set:
// UpdatesUrl alone), through fetcher; the accepted one's bytes go to indexBytes
// (when given). Nothing after a stop. Raises Error with the (last) reason.
std::optional<ChunkIndex> FetchChunkIndex(const Launcher& launcher, const UpdateRecord& record,
                                          const ChunkAnnouncement& announced, ChunkFetcher& fetcher,
                                          FetchObserver& observer, const DownloadOptions& options,
                                          const std::string& temp,
                                          std::uint64_t* indexBytes = nullptr,
                                          MirrorSet* mirrors = nullptr);

// Brings the record's file up to date from the index the list announced for it
// (announced: its CRC text must be the record's), at no more cost than its archive
// (UpdateFromChunks, bounded by ArchiveByteLimit of the record's size). The index comes as
// FetchChunkIndex fetches it, over mirrors; objects come through fetcher. Progress of the index's
// fetch goes to observer. Result.Update.Stopped tells a stop. Raises Error with the reason.
ChunkedRecordResult UpdateFromChunkIndex(const Launcher& launcher, const UpdateRecord& record,
                                         const ChunkAnnouncement& announced, ChunkFetcher& fetcher,
                                         FetchObserver& observer, const DownloadOptions& options,
                                         MirrorSet* mirrors = nullptr);

}  // namespace duskmere
