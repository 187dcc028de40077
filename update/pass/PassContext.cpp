/*
 * Links a pass to the launcher: the observer turns a fetch's callbacks into queued reports and
 * answers from the shared stop flag, while the free functions derive limits, base addresses and
 * paths from a launcher they only read.
 */
#include "update/pass/PassContext.h"

#include <algorithm>
#include <cstdint>

#include "update/list/UpdateRecord.h"

namespace duskmere {

void WorkerFetchObserver::Progress(std::int64_t bytesSoFar) {
  reports_.Post(PassReport::Number(ReportKind::FileGaugeProgress, bytesSoFar));
}

bool WorkerFetchObserver::StopNow() {
  return stop_.IsSet();
}

void WorkerFetchObserver::Retrying(int, std::chrono::milliseconds wait) {
  reports_.Post(PassReport::Message(ReportKind::StatusText, RetryingText(wait)));
}

std::string RetryingText(std::chrono::milliseconds wait) {
  // Adding 999 before dividing rounds up: 1500 ms gives 2, 1 ms gives 1; a negative wait counts as
  // 0.
  const auto seconds = (std::max<std::int64_t>(wait.count(), 0) + 999) / 1000;
  return "The server is busy: trying again in " + std::to_string(seconds) + " s ...";
}

TransferEngineOptions EngineOptions(const Launcher& l) {
  // Widened to 64 bits before the multiplication, so a large MaxKBps cannot overflow int.
  return TransferEngineOptions{std::max(1, l.Downloads),
                               std::int64_t{std::max(0, l.MaxKBps)} * 1024};
}

std::vector<std::string> ArchiveBases(const Launcher& l) {
  // The first slot is filled even without a second UrlList entry, by an empty string, so mirrors
  // start at index 1.
  std::vector<std::string> bases{l.UrlList.size() > 1 ? l.UrlList[1] : std::string()};
  bases.insert(bases.end(), l.Mirrors.begin(), l.Mirrors.end());
  return bases;
}

std::set<std::string> PendingPaths(const Launcher& l) {
  std::set<std::string> paths;
  for (const std::string& record : l.PendingList) {
    // Records that do not parse are skipped; the set keeps a repeated path once.
    if (const auto r = TryParseUpdateRecord(record, RecordForm::File)) paths.insert(r->Path);
  }
  return paths;
}

}  // namespace duskmere
