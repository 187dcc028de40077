#include "update/pass/PassContext.h"

namespace duskmere {

void WorkerFetchObserver::Progress(std::int64_t bytesSoFar) {
  reports_.Post(PassReport::Number(ReportKind::FileGaugeProgress, bytesSoFar));
}

bool WorkerFetchObserver::StopNow() {
  return stop_.IsSet();
}

}  // namespace duskmere
