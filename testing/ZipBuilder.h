// Writes ZIP archive bytes for tests: the plain one-entry archive that an update
// server delivers, and the knobs for the broken and hostile archives that no real
// tool makes (wrong sizes, impossible dates, odd methods, misplaced records).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace duskmere::testing {

// Compression methods as stored in the headers.
inline constexpr std::uint16_t kStored = 0;
inline constexpr std::uint16_t kDeflate = 8;
inline constexpr std::uint16_t kBZip2 = 12;

// One entry. Content is compressed by Method (Stored, Deflate or BZip2; any other
// method stores Content as it is) unless Data gives the compressed bytes outright.
struct ZipEntry {
  std::string Name;
  std::string Content;
  std::uint16_t Method = kDeflate;
  std::uint16_t Flags = 0;                        // general purpose bit flag, both headers
  std::uint16_t DosTime = 0x6000;                 // 12:00:00
  std::uint16_t DosDate = 0x5021;                 // 2020-01-01
  std::uint32_t ExternalAttributes = 0x20;        // 0x10 marks a directory
  std::optional<std::string> Data;                // compressed bytes in place of Content's
  std::optional<std::uint32_t> CompressedSize;    // both headers, in place of the real one
  std::optional<std::uint32_t> UncompressedSize;  // both headers, in place of the real one
  std::optional<std::uint32_t> LocalOffset;  // central record's offset, in place of the real one
  std::optional<std::uint32_t> Crc;          // both headers, in place of Content's
  bool ZeroLocalSizes = false;  // local header carries zero sizes and CRC (as with bit 3)
  int DeflateLevel = 6;
};

class ZipBuilder {
 public:
  // The bytes of an archive holding one entry, name and content as given.
  static std::string SingleEntry(std::string_view name, std::string_view content,
                                 std::uint16_t method = kDeflate);

  // Adds an entry and returns it for further changes (valid until the next Add).
  ZipEntry& Add(std::string_view name, std::string_view content, std::uint16_t method = kDeflate);

  // The archive's bytes: local headers with data (in LocalOrder when set), the
  // central directory in the order of Add, the end record and Comment.
  std::string Build() const;

  std::vector<ZipEntry> Entries;
  std::vector<std::size_t> LocalOrder;         // indexes into Entries, file order of local headers
  std::string Prefix;                          // bytes before the first local header
  std::string Comment;                         // the .ZIP file comment (at most 65535 bytes)
  std::optional<std::uint16_t> EntryCount;     // end record's count, in place of the real one
  std::optional<std::uint32_t> CentralOffset;  // end record's offset, in place of the real one
  bool OmitEndRecord = false;                  // no central directory and no end record

  // Raw Deflate data (no zlib header or check value) at a zlib level 0-9.
  static std::string Deflate(std::string_view content, int level = 6);
  // A complete bzip2 stream (block size 9).
  static std::string BZip2(std::string_view content);
  // The CRC-32 of content, as the headers carry it.
  static std::uint32_t Crc32(std::string_view content);

  // A bomb: one entry whose method (Deflate or BZip2) inflates a small archive to
  // size zero bytes, compressed as a stream without ever holding them.
  static std::string Bomb(std::string_view name, std::uint64_t size, std::uint16_t method);
};

// The CRC text of content, taken with zlib's crc32 rather than the code under test.
std::string CrcOf(std::string_view content);

}  // namespace duskmere::testing
