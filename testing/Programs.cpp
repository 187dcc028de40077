/*
 * Polls for a file that another process writes, and resolves paths.
 */
#include "testing/Programs.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace duskmere::testing {

std::optional<std::string> WaitForFile(const std::string& path, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::ifstream in(path, std::ios::binary);
    // The first successful open ends the wait, so writers should rename a finished file into
    // place.
    if (in) {
      std::ostringstream s;
      s << in.rdbuf();
      return s.str();
    }
    // Tested after the open, so a zero limit still looks once.
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Canonical(const std::string& path) {
  return std::filesystem::canonical(path).string();
}

}  // namespace duskmere::testing
