// What the fuzz targets share: a private scratch folder, whole-file writes, and a
// check that stops the run loudly when a property of the code under test fails.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/Platform.h"

namespace duskmere::fuzzing {

// A folder of this process's own under TMPDIR, made on first use.
inline const std::string& WorkDir() {
  static const std::string dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "dmfuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  return dir;
}

// Writes content to path, replacing it; aborts when that fails (the scratch folder
// is gone: no result of the run would mean anything). The path may separate its
// folders with "\" as the launcher's paths do: it is the file the code under test
// reads, not a name beside the scratch folder.
inline void WriteWhole(const std::string& path, std::string_view content) {
  std::FILE* f = std::fopen(platform::NativePath(path).c_str(), "wb");
  if (f == nullptr) std::abort();
  if (!content.empty() && std::fwrite(content.data(), 1, content.size(), f) != content.size()) {
    std::abort();
  }
  std::fclose(f);
}

// A property that must hold for every input; a failure is a finding.
inline void Require(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
  }
}

}  // namespace duskmere::fuzzing
