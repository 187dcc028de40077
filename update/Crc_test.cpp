/*
 * Checks the CRC code against fixed values and against a bit-by-bit reference that shares no table
 * with it. Memory buffers go through CrcUpdate with the preset and final inversion added by the
 * test, while files written to a temporary folder go through FileCrc, which does both itself.
 * Error cases compare the message text.
 */
#include "update/Crc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <vector>

#include "core/Error.h"
#include "testing/TempDir.h"

namespace duskmere {
namespace {

using testing::TempDir;

// The definition, one bit at a time, to check every faster path against.
std::uint32_t BitwiseCrc(const std::uint8_t* p, std::size_t n) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return crc ^ 0xFFFFFFFFu;
}

TEST(CrcTest, TableHoldsTheKnownEntries) {
  const auto& t = CrcTable();
  EXPECT_EQ(t[0], 0u);
  EXPECT_EQ(t[1], 0x77073096u);
  // 128 has only bit 7 set: seven shifts bring it to bit 0, and the eighth step leaves exactly the
  // polynomial.
  EXPECT_EQ(t[128], 0xEDB88320u);
  EXPECT_EQ(t[255], 0x2D02EF8Du);
}

TEST(CrcTest, CheckValuesAndText) {
  auto crc = [](std::string_view s) { return CrcUpdate(0xFFFFFFFFu, s.data(), s.size()) ^ 0xFFFFFFFFu; };
  EXPECT_EQ(crc("123456789"), 0xCBF43926u);
  EXPECT_EQ(CrcText(crc("123456789")), "3421780262");
  EXPECT_EQ(CrcText(crc("abc")), "891568578");
  EXPECT_EQ(CrcText(0), "0");
  // Values from 2^31 up must print as unsigned; a signed conversion would give a minus sign and
  // never match.
  EXPECT_EQ(CrcText(0x80000000u), "2147483648");
  EXPECT_EQ(CrcText(0xFFFFFFFFu), "4294967295");
}

TEST(CrcTest, NoBufferOrNoLengthLeavesTheCrc) {
  EXPECT_EQ(CrcUpdate(0x12345678u, nullptr, 10), 0x12345678u);
  EXPECT_EQ(CrcUpdate(0x12345678u, "x", 0), 0x12345678u);
}

TEST(CrcTest, AnyLengthAndAlignmentMatchesTheDefinition) {
  // The fixed seed makes a failing offset and length come up again on the next run.
  std::mt19937 rng(42);
  std::vector<std::uint8_t> data(1 << 16);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  std::uniform_int_distribution<std::size_t> offset(0, 63), length(0, 5000);
  for (int i = 0; i < 400; ++i) {
    // The first 200 rounds take each length from 0 to 199, the rest random ones; at most 63 + 5000
    // bytes are reached, well inside the 65536.
    std::size_t off = offset(rng), len = i < 200 ? static_cast<std::size_t>(i) : length(rng);
    EXPECT_EQ(CrcUpdate(0xFFFFFFFFu, data.data() + off, len) ^ 0xFFFFFFFFu,
              BitwiseCrc(data.data() + off, len))
        << "offset " << off << " length " << len;
  }
  // Blocks chain: one call over the whole equals calls over consecutive pieces.
  std::uint32_t whole = CrcUpdate(0xFFFFFFFFu, data.data(), data.size());
  std::uint32_t pieces = 0xFFFFFFFFu;
  // 777 does not divide 65536, so the last piece is a short one of 268 bytes.
  for (std::size_t at = 0; at < data.size(); at += 777) {
    pieces = CrcUpdate(pieces, data.data() + at, std::min<std::size_t>(777, data.size() - at));
  }
  EXPECT_EQ(whole, pieces);
}

TEST(FileCrcTest, WholeFilesAroundTheBlockSize) {
  TempDir dir;
  std::mt19937 rng(7);
  // One byte below, exactly at and one byte above FileCrc's 65536-byte block, then several blocks
  // with a 3392-byte rest.
  for (std::size_t size : {0u, 1u, 65535u, 65536u, 65537u, 200000u}) {
    std::string content(size, '\0');
    for (char& c : content) c = static_cast<char>(rng());
    std::string path = dir.Write("f" + std::to_string(size), content);
    EXPECT_EQ(FileCrc(path), BitwiseCrc(reinterpret_cast<const std::uint8_t*>(content.data()), size))
        << size;
  }
  EXPECT_EQ(CrcText(FileCrc(dir.File("f0"))), "0");
}

TEST(FileCrcTest, ReadOnlyFileAndOwnExecutable) {
  TempDir dir;
  std::string path = dir.Write("ro.txt", "abc");
  ::chmod(path.c_str(), 0444);
  EXPECT_EQ(CrcText(FileCrc(path)), "891568578");
  // A running executable can be read but not opened for writing, so this holds only while FileCrc
  // opens read-only.
  EXPECT_NO_THROW(FileCrc("/proc/self/exe"));
}

TEST(FileCrcTest, MissingFileOrFolderNamesTheFileAndTheReason) {
  TempDir dir;
  try {
    FileCrc(dir.File("missing.dll"));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open file \"" + dir.File("missing.dll") +
                                         "\". No such file or directory");
  }
  try {
    FileCrc(dir.Path());
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("Is a directory"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace duskmere
