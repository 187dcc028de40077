// StorageKind on Windows: the processors from the system; the kind of disk is not
// asked for (that takes the volume's device and the storage query of an
// administrator's tools), so it is unknown, as for a network file system.
#include <windows.h>

#include "platform/StorageKind.h"

namespace duskmere::platform {

std::optional<bool> OnRotatingDisk(std::string_view) {
  return std::nullopt;
}

unsigned ProcessorCount() {
  const DWORD n = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

}  // namespace duskmere::platform
