#include "platform/FileFaults.h"

#include <atomic>

namespace duskmere::platform {

namespace {

// The one process-wide hook: a test's faults, or nullptr in every program.
std::atomic<FileFaults*> gInstalled{nullptr};

}  // namespace

ScopedFileFaults::ScopedFileFaults(FileFaults& faults)
    : previous_(gInstalled.exchange(&faults, std::memory_order_acq_rel)) {}

ScopedFileFaults::~ScopedFileFaults() {
  gInstalled.store(previous_, std::memory_order_release);
}

namespace detail {

FileFaults* InstalledFileFaults() {
  return gInstalled.load(std::memory_order_acquire);
}

}  // namespace detail

}  // namespace duskmere::platform
