#include "platform/StorageKind.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/Platform.h"

namespace duskmere::platform {

namespace {

// "1" or "0" from a queue/rotational file; nothing when it cannot be read.
std::optional<bool> ReadFlag(const std::string& file) {
  std::ifstream in(file);
  char c = 0;
  if (!(in >> c) || (c != '0' && c != '1')) return std::nullopt;
  return c == '1';
}

}  // namespace

std::optional<bool> OnRotatingDisk(std::string_view path) {
  struct stat st {};
  if (::stat(NativePath(path).c_str(), &st) != 0) return std::nullopt;
  // The block device of the file system; a partition has its queue on its disk,
  // one folder up.
  const std::string device =
      "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  // A virtual machine's disk (virtio, Xen) says "rotational" whatever lies
  // under it, most often solid-state storage: its word is not taken.
  std::error_code ec;
  const std::string real = std::filesystem::canonical(device, ec).string();
  if (ec) return std::nullopt;
  if (real.find("/virtio") != std::string::npos || real.find("/xen") != std::string::npos) {
    return std::nullopt;
  }
  if (auto flag = ReadFlag(device + "/queue/rotational")) return flag;
  return ReadFlag(device + "/../queue/rotational");
}

unsigned ProcessorCount() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace duskmere::platform
