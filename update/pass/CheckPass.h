// The file check pass that runs on the worker thread: every queued record's file is
// compared by CRC text with its record and, when it differs or is missing, fetched
// as an archive and replaced by the archive's verified first entry (a file that is
// there and whose new content the list announces chunks for is first brought up
// to date from its chunks, update/pass/PassChunks). Everything the window should show
// goes out as PassReports; StopRequested is honoured before each record, after
// each block of a fetch and after each fetch.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/Launcher.h"
#include "core/PassReport.h"
#include "update/net/TransferEngine.h"
#include "update/pass/PassContext.h"

namespace duskmere {

inline constexpr const char* kAllUpdatedText = "All the files have been updated";

// Runs a pass over Owner.PendingList. When it ends normally it clears StartupPass,
// empties PendingList and PassedOver and posts PassEnded as its last act; a stop
// leaves them as they were and posts no PassEnded. A failure while a record is
// handled is posted as "ERROR: <name>: <message>" and the pass goes on with the
// next record; so is, first, each record of PassedOver, and a record whose path
// is not acceptable (kUnusablePathMessage). Each counts in FailedRecords.
PassResult CheckPass(const PassContext& context);

// The final status text: "ERROR: <n> file(s) could not be updated" after failures,
// else empty for the start-up pass and kAllUpdatedText for a Full Check pass.
std::string FinalPassText(bool startupPass, int failedRecords);

}  // namespace duskmere
