// The window's observer of a fetch made on the user-interface thread (the update
// list and the self-update's archive): pending events are processed, then the
// file gauge set, after every block.
#pragma once

#include <cstdint>
#include <functional>

#include "update/Download.h"

namespace duskmere {

class UiFetchObserver : public FetchObserver {
 public:
  // Either callback may be empty; it is then skipped.
  UiFetchObserver(std::function<void()> processEvents, std::function<void(std::int64_t)> setGauge)
      : processEvents_(std::move(processEvents)), setGauge_(std::move(setGauge)) {}
  void Progress(std::int64_t bytesSoFar) override;

 private:
  std::function<void()> processEvents_;
  std::function<void(std::int64_t)> setGauge_;
};

}  // namespace duskmere
