// The ways CrcUpdate can compute a running CRC-32, one per kind of processor.
// CrcUpdate picks the fastest the processor offers; this header lets the tests and
// the benchmarks reach each one directly. Internal to the update engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace duskmere::crcpaths {

// A path takes and returns the raw running crc, exactly like CrcUpdate, and
// accepts any length (0 included). data may be null only when length is 0.
using CrcPath = std::uint32_t (*)(std::uint32_t crc, const unsigned char* data, std::size_t length);

struct CrcPathInfo {
  const char* Name;  // "portable", "clmul", "clmul512"
  CrcPath Run;       // null when this build has no code for it
  bool Available;    // the processor (and the system) can run it
};

// Every path, slowest first. The list is the same on every build; a path whose
// code is not built or whose instructions the processor lacks is not Available.
std::span<const CrcPathInfo> AllCrcPaths();

// The path CrcUpdate uses: the last Available one of AllCrcPaths().
const CrcPathInfo& ChosenCrcPath();

}  // namespace duskmere::crcpaths
