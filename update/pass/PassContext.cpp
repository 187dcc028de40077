#include "update/pass/PassContext.h"

#include <algorithm>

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
  const auto seconds = (std::max<std::int64_t>(wait.count(), 0) + 999) / 1000;
  return "The server is busy: trying again in " + std::to_string(seconds) + " s ...";
}

}  // namespace duskmere
