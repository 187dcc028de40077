// What a check pass works with and what it yields, shared by the pass, its
// record steps and its pipeline: the context, the worker's fetch observer, the
// result and the messages a record's failure is reported with.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/Launcher.h"
#include "core/PassReport.h"
#include "update/list/ContentNames.h"
#include "update/net/Download.h"
#include "update/net/MirrorSet.h"
#include "update/net/TransferEngine.h"
#include "update/zip/ZipReader.h"

namespace duskmere {

inline constexpr const char* kCrcMismatchMessage = "CRC mismatch";
inline constexpr const char* kDownloadFailedMessage = "Download failed";
inline constexpr const char* kUnusablePathMessage = "The path leads outside the client folder";

// What a pass works with. The window and the command-line tool build it the same
// way. Owner is the launcher state the pass reads and, at its end, writes; a pass
// that PassRunner runs has a copy of its own there (the worker writes no state
// that another thread reads). While the pass runs nothing else touches Zip.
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
  // The run's mirrors, with those set aside so far; the pass takes its archives
  // from them. nullptr: each pass has a set of its own.
  MirrorSet* Mirrors = nullptr;
  // The list's content section: archives asked for by their content name first.
  // nullptr: by "<path>.zip" only.
  ContentNamesOnDemand* Content = nullptr;
};

// The pass's fetch observer on the worker thread: FileGaugeProgress reports posted
// without waiting; a set StopRequested ends the fetch.
class WorkerFetchObserver : public FetchObserver {
 public:
  WorkerFetchObserver(ReportQueue& reports, const StopFlag& stop)
      : reports_(reports), stop_(stop) {}
  void Progress(std::int64_t bytesSoFar) override;
  bool StopNow() override;
  // The wait before a failed fetch goes out again, on the status line (RetryingText).
  void Retrying(int retry, std::chrono::milliseconds wait) override;

 private:
  ReportQueue& reports_;
  const StopFlag& stop_;
};

// The status line while a failed fetch waits to be tried again: "The server is
// busy: trying again in <n> s ..." (whole seconds, rounded up).
std::string RetryingText(std::chrono::milliseconds wait);

struct PassResult {
  bool Ended = false;     // false: a stop ended it (no PassEnded was posted)
  int FailedRecords = 0;  // records whose file could not be brought up to date
  // What the pass did, for the command-line tool's last line: the records it
  // checked, the files it replaced (from an archive or from chunks), the body
  // bytes its fetches received, and what the chunked way spared of the archives
  // (an archive's size less the index and objects fetched in its place).
  int FilesChecked = 0;
  int FilesUpdated = 0;
  std::uint64_t BytesFetched = 0;
  std::uint64_t BytesSavedByChunks = 0;
};

// The limits of the launcher's transfers: Downloads fetches at once, MaxKBps
// KiB a second over all of them.
TransferEngineOptions EngineOptions(const Launcher& l);

// The base addresses a pass fetches archives from: UpdatesUrl, then Mirrors.
std::vector<std::string> ArchiveBases(const Launcher& l);

// The paths of PendingList's records, whose content names a pass reads.
std::set<std::string> PendingPaths(const Launcher& l);

}  // namespace duskmere
