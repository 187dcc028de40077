// The file check pass that runs on the worker thread: every queued record's file is
// compared by CRC text with its record and, when it differs or is missing, fetched
// as an archive and replaced by the archive's verified first entry (a file that is
// there and whose new content the list announces chunks for is first brought up
// to date from its chunks, update/PassChunks). Everything the window should show
// goes out as PassReports; StopRequested is honoured before each record, after
// each block of a fetch and after each fetch.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/Launcher.h"
#include "core/PassReport.h"
#include "update/Download.h"
#include "update/TransferEngine.h"
#include "update/ZipReader.h"

namespace duskmere {

inline constexpr const char* kAllUpdatedText = "All the files have been updated";
inline constexpr const char* kCrcMismatchMessage = "CRC mismatch";
inline constexpr const char* kDownloadFailedMessage = "Download failed";
inline constexpr const char* kUnusablePathMessage = "The path leads outside the client folder";

// What a pass works with. The window and the command-line tool build it the same
// way; while the pass runs nothing else touches Owner's lists, StartupPass or Zip.
struct PassContext {
  Launcher& Owner;
  ReportQueue& Reports;
  StopFlag& Stop;
  TZipReader& Zip;
  DownloadOptions Download;
  // The engine every fetch of the run goes through, the list fetch's and each
  // pass's, so the connection the list came on serves the archives; one job at
  // a time uses it. nullptr: each pass has an engine of its own.
  TransferEngine* Engine = nullptr;
};

// The pass's fetch observer on the worker thread: FileGaugeProgress reports posted
// without waiting; a set StopRequested ends the fetch.
class WorkerFetchObserver : public FetchObserver {
 public:
  WorkerFetchObserver(ReportQueue& reports, const StopFlag& stop)
      : reports_(reports), stop_(stop) {}
  void Progress(std::int64_t bytesSoFar) override;
  bool StopNow() override;

 private:
  ReportQueue& reports_;
  const StopFlag& stop_;
};

struct PassResult {
  bool Ended = false;     // false: a stop ended it (no PassEnded was posted)
  int FailedRecords = 0;  // records whose file could not be brought up to date
};

// Runs a pass over Owner.PendingList. When it ends normally it clears StartupPass,
// empties PendingList and PassedOver and posts PassEnded as its last act; a stop
// leaves them as they were and posts no PassEnded. A failure while a record is
// handled is posted as "ERROR: <name>: <message>" and the pass goes on with the
// next record; so is, first, each record of PassedOver, and a record whose path
// is not acceptable (kUnusablePathMessage). Each counts in FailedRecords.
PassResult CheckPass(const PassContext& context);

// The limits of the launcher's transfers: Downloads fetches at once, MaxKBps
// KiB a second over all of them.
TransferEngineOptions EngineOptions(const Launcher& l);

// The final status text: "ERROR: <n> file(s) could not be updated" after failures,
// else empty for the start-up pass and kAllUpdatedText for a Full Check pass.
std::string FinalPassText(bool startupPass, int failedRecords);

}  // namespace duskmere
