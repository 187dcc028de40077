// Programs started from tests without a shell in between: the words go to the
// program as they are, so no name needs quoting.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace duskmere::testing {

struct ProgramResult {
  int ExitCode = -1;               // the exit status; 128 + the signal when a signal ended it
  std::string Output{};            // standard output and standard error, interleaved
  std::int64_t PeakMemoryKiB = 0;  // the most memory the program held at once (its peak RSS)
};

// Runs argv[0] (looked up in PATH) with the other words and waits for its end.
// Raises std::runtime_error when it cannot be started.
ProgramResult RunAndWait(const std::vector<std::string>& argv);

// A program that runs beside the test, its output read line by line. It is
// killed and reaped when the object goes, should it still run.
class Subprocess {
 public:
  // Starts argv[0] (looked up in PATH). Raises std::runtime_error when it cannot.
  explicit Subprocess(const std::vector<std::string>& argv);
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  // The next line of its output without the line break, or nothing when none
  // has come within limit (or the output ended).
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Everything the program wrote until its output ended or limit passed.
  std::string ReadRest(std::chrono::milliseconds limit = std::chrono::seconds(10));
  void Signal(int signal);
  // Its exit status (128 + signal when a signal ended it), or nothing when it
  // still runs after limit.
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
  pid_t Pid() const { return pid_; }
  // The most memory it held at once (peak RSS, KiB), once Wait has seen it end.
  std::int64_t PeakMemoryKiB() const { return peakMemoryKiB_; }

 private:
  // Reads what is there within limit into buffer_; false at the end of output or timeout.
  bool Fill(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::optional<int> status_;
  std::int64_t peakMemoryKiB_ = 0;
};

}  // namespace duskmere::testing
