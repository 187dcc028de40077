// The chunked way of a check pass's record: a file that is there and differs,
// whose new content the list's chunks section announces, is first brought up to
// date from its chunks (only what it lacks is fetched, over the pass's engine);
// on any failure the pass says why and fetches the record's archive as always.
// Internal to the update engine.
#pragma once

#include <map>
#include <string>

#include "update/chunks/ChunkIndex.h"
#include "update/net/MirrorSet.h"
#include "update/net/TransferEngine.h"
#include "update/pass/PassSteps.h"

namespace duskmere::pass {

// The chunks section of the pass's list, by record path.
using ChunkAnnouncements = std::map<std::string, ChunkAnnouncement>;

// The announcement of the record's content when its file goes the chunked way
// first: announced for the record's CRC text, and the file is there. A missing
// file has nothing to reuse, and its archive is no larger than its chunks: none.
const ChunkAnnouncement* ChunkRouteOf(const ChunkAnnouncements& chunks, const RecordPlan& plan);

// listed as the pass asks for the record's index: by the content name the list's
// content section gives it (c.Content) first, when there is one.
ChunkAnnouncement IndexAnnouncementOf(const PassContext& c, const RecordPlan& plan,
                                      const ChunkAnnouncement& listed);

// The mirrors a chunked update fetches over: the pass's (c.Mirrors), or when it
// has none, own set to UpdatesUrl alone.
MirrorSet& ChunkMirrorsOf(const PassContext& c, MirrorSet& own);

enum class ChunkOutcome { Updated, Stopped, NotUsed };

// Brings the record's file up to date from its chunks over engine, which runs
// nothing else meanwhile; the index and the objects come from the pass's mirrors
// (c.Mirrors; none: UpdatesUrl), each moving on to the next mirror as an
// archive's fetch does. The file gauge counts the bytes fetched against those
// to fetch: the index's, then the index's and the objects' (FileGaugeMax each),
// ending with FileGaugeProgress 0. A stop leaves the work file for the next pass
// (Stopped). On any failure it posts StatusText ChunksNotUsedText(the reason)
// and FileGaugeMax(the record's size) and gives NotUsed: the caller goes on with
// the archive. Raises nothing but what posting raises. An update adds to
// savedBytes (when given) what it spared of the record's archive.
ChunkOutcome UpdateByChunks(const PassContext& c, const RecordWork& work, const RecordPlan& plan,
                            const ChunkAnnouncement& announced, TransferEngine& engine,
                            std::uint64_t* savedBytes = nullptr);

// "<name>: chunks not used (<reason>), downloading the archive".
std::string ChunksNotUsedText(const RecordWork& work, const std::string& reason);

}  // namespace duskmere::pass
