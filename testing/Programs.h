// Small real programs for tests that start processes: a shell script that records
// where and how it was started (Linux), and a bounded wait for what it wrote.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "testing/TempDir.h"

namespace duskmere::testing {

#ifndef _WIN32
// Writes an executable "#!/bin/sh" script at relative inside dir that, when run,
// writes to recordPath (atomically, by a rename) its physical working directory,
// then "arg:<a>" for each argument and "ppid:<parent process id>", one per line.
// Returns the script's native path.
std::string WriteRecorder(const TempDir& dir, std::string_view relative,
                          const std::string& recordPath);

// Writes an executable file with the given content; returns its native path.
std::string WriteExecutable(const TempDir& dir, std::string_view relative,
                            std::string_view content);
#endif

// Waits, up to limit, until the file exists and returns its content; nothing when
// it has not appeared by then.
std::optional<std::string> WaitForFile(const std::string& path,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10));

// Starts "./<program> <argument>" with folder as its working directory and waits,
// up to limit, for it to end. Returns its wait status (on Windows its exit code),
// or nothing when it is still running then (it is left running).
std::optional<int> RunInFolder(const std::string& folder, const std::string& program,
                               const std::string& argument,
                               std::chrono::milliseconds limit = std::chrono::seconds(20));

// The canonical form of a native folder path (symbolic links resolved).
std::string Canonical(const std::string& path);

}  // namespace duskmere::testing
