// The check pass with several downloads at once: the CRC checks find the records
// to fetch, up to Downloads fetches run together on the pass's engine (many more
// on a connection that multiplexes), and the finished archives are verified and
// unpacked on threads of their own (up to four), so the network never waits for
// the disk. A record that fails on one mirror is fetched again from the next. The file gauge shows
// the bytes of the current batch (the fetches since it was last empty) against their sizes; the
// records' own reports (a failure's text, the total gauge) go out in list order.
// Internal to the update engine.
#pragma once

#include "update/net/TransferEngine.h"
#include "update/pass/PassChunks.h"
#include "update/pass/PassContext.h"
#include "update/pass/PassPlan.h"
#include "update/pass/PassSteps.h"

namespace duskmere::pass {

// Runs the records of c.Owner.PendingList. False when a stop ended it; an
// unpacking under way is finished first, and no later one is begun. Failures of
// records are counted in result. A record that goes the chunked way first waits
// until every fetch and unpacking before it is done, and then has the engine to
// itself. A record whose fetch failed (IsFetchFailure) is neither reported nor
// counted: its index goes to retryLater, for the pass to try once more.
// Before its first download it asks room (RoomCheck::Refuses); a refusal ends it
// there, as a stop would.
bool RunPipeline(const PassContext& c, PassResult& result, TransferEngine& engine,
                 CurrentCrcs& crcs, const ChunkAnnouncements& chunks, RoomCheck& room,
                 std::vector<std::size_t>& retryLater);

}  // namespace duskmere::pass
