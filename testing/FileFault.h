// One injected file fault for a test: a step on the files whose path text holds a
// given part fails with a given error number, once a number of bytes (for Read and
// Write) or of earlier steps have passed. A write that crosses the limit is cut
// short first, as a disk that fills up does.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/FileFaults.h"

namespace duskmere::testing {

class FileFault : public platform::FileFaults {
 public:
  // Strikes step on paths holding pathPart with error, after `after` bytes (Read,
  // Write) or after `after` earlier steps (the others). Installed while it lives.
  FileFault(platform::FileStep step, std::string pathPart, int error, std::uint64_t after = 0);

  int Before(platform::FileStep step, std::string_view path, std::size_t& length) override;

  // How many steps it failed or cut short.
  int Strikes() const;

 private:
  const platform::FileStep step_;
  const std::string pathPart_;
  const int error_;
  const std::uint64_t after_;
  mutable std::mutex mutex_;
  std::uint64_t passed_ = 0;  // bytes or steps let through so far
  int strikes_ = 0;
  platform::ScopedFileFaults installed_{*this};
};

}  // namespace duskmere::testing
