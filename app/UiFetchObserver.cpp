/*
 * Both callbacks run inside Progress itself, so the fetch waits for them.
 */
#include "app/UiFetchObserver.h"

namespace duskmere {

void UiFetchObserver::Progress(std::int64_t bytesSoFar) {
  if (processEvents_) processEvents_();
  if (setGauge_) setGauge_(bytesSoFar);
}

}  // namespace duskmere
