// Writes the archives the update server hands out: one Deflate entry holding a
// file's content, named by the file's base name, in an archive with 32-bit sizes
// and no data descriptors, so that the launcher's reader takes it as entry 0.
#pragma once

#include <cstdint>
#include <string>

namespace duskmere {

struct PackedFile {
  std::uint32_t Crc = 0;          // CRC-32 of the bytes that went into the entry
  std::uint64_t ContentSize = 0;  // how many bytes that was
  std::uint64_t ArchiveSize = 0;  // the archive's length in bytes
};

// Deflate level of the published archives: zlib's default balance of size and speed.
inline constexpr int kPackLevel = 6;

// Packs the file at source (native path) into the archive at archive (native path):
// written beside it under a temporary name, flushed and renamed over it, so the
// archive's name never holds a partial file. The CRC is taken from the very bytes
// that were compressed. Raises Error naming the file and the system's reason; on
// failure an existing archive is untouched and no temporary file stays.
PackedFile PackFile(const std::string& source, const std::string& archive,
                    const std::string& entryName, int level = kPackLevel);

}  // namespace duskmere
