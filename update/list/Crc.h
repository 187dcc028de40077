// CRC-32 as in ZIP, zlib and PNG: reflected polynomial 0xEDB88320, initial value
// 0xFFFFFFFF, final complement; and its text form, compared as text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace duskmere {

using CrcTableType = std::array<std::uint32_t, 256>;

// The byte-at-a-time table: entry n is n run eight times through the polynomial.
constexpr CrcTableType MakeCrcTable() {
  CrcTableType table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    table[n] = c;
  }
  return table;
}

// The process's table, filled before main and only read afterwards.
const CrcTableType& CrcTable();

// The running crc after length bytes of buffer; neither input nor result is
// complemented, so calls over consecutive blocks chain. No buffer or length 0
// returns crc unchanged.
std::uint32_t CrcUpdate(std::uint32_t crc, const void* buffer, std::size_t length);

// The CRC-32 of a followed by b, from the CRC-32 of each (both complemented, as
// FileCrc gives them) and b's length: pieces of one file read apart come together.
std::uint32_t CrcCombine(std::uint32_t crcA, std::uint32_t crcB, std::uint64_t lengthB);

// The CRC-32 of a whole file, read in 64 KiB blocks. Raises Error naming the file
// and the system's reason when it cannot be opened or read (a folder included).
std::uint32_t FileCrc(std::string_view path);

// The CRC text: unsigned decimal, no sign or leading zeros ("0" .. "4294967295").
std::string CrcText(std::uint32_t crc);

}  // namespace duskmere
