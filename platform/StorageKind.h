// What kind of disk holds a file: a rotating one is read fastest by one reader at
// a time, a solid-state one by several at once.
#pragma once

#include <optional>
#include <string_view>

namespace duskmere::platform {

// True when the file or folder at path lies on a rotating disk, false on a
// solid-state one; nothing when the system does not tell (a network or memory
// file system, a volume over several disks, the virtual disk of a virtual
// machine, which calls itself rotating whatever lies under it). Never raises.
std::optional<bool> OnRotatingDisk(std::string_view path);

// The processors this machine can run threads on at once (at least 1).
unsigned ProcessorCount();

}  // namespace duskmere::platform
