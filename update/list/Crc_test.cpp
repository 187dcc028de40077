/*
 * The tests hold the fast CRC-32 code to a slow bit-by-bit reference written out here, and to
 * published check values. CrcTest goes through CrcUpdate and so sees only the path chosen for this
 * processor, while CrcPathTest is run once for each entry of the path list and calls that path
 * directly. Running values are raw throughout; the complement is applied only where a whole CRC is
 * wanted. Random data comes from fixed seeds, so a failure repeats with the same bytes. The file
 * tests at the end cover block edges, access rights and error texts.
 */
#include "update/list/Crc.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/Platform.h"
#include "testing/TempDir.h"
#include "update/list/CrcPaths.h"

namespace duskmere {
namespace {

using testing::TempDir;

// The definition, one bit at a time, as a running crc (no complement in or out,
// like CrcUpdate), to check every faster path against.
std::uint32_t BitwiseUpdate(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    // In the reflected form a byte enters at the low end, and eight shifts carry it out; each 1
    // that leaves brings the polynomial in. From crc 0, the byte 1 gives 0x77073096, which is
    // entry 1 of the table.
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return crc;
}

// The whole CRC-32 of a block by the definition.
std::uint32_t BitwiseCrc(const std::uint8_t* p, std::size_t n) {
  // With n = 0 the two complements cancel, so an empty block has the CRC 0.
  return BitwiseUpdate(0xFFFFFFFFu, p, n) ^ 0xFFFFFFFFu;
}

TEST(CrcTest, TableHoldsTheKnownEntries) {
  const auto& t = CrcTable();
  EXPECT_EQ(t[0], 0u);
  EXPECT_EQ(t[1], 0x77073096u);
  // 128 is a single bit at the top of the byte: seven shifts bring it down to 1, and the eighth
  // turns it into the bare polynomial.
  EXPECT_EQ(t[128], 0xEDB88320u);
  EXPECT_EQ(t[255], 0x2D02EF8Du);
}

TEST(CrcTest, CheckValuesAndText) {
  auto crc = [](std::string_view s) {
    return CrcUpdate(0xFFFFFFFFu, s.data(), s.size()) ^ 0xFFFFFFFFu;
  };
  EXPECT_EQ(crc("123456789"), 0xCBF43926u);
  EXPECT_EQ(CrcText(crc("123456789")), "3421780262");
  EXPECT_EQ(CrcText(crc("abc")), "891568578");
  EXPECT_EQ(CrcText(0), "0");
  // Values from 2^31 up show that the text is unsigned; through a signed 32-bit number this one
  // would read "-2147483648" and the next "-1".
  EXPECT_EQ(CrcText(0x80000000u), "2147483648");
  EXPECT_EQ(CrcText(0xFFFFFFFFu), "4294967295");
}

TEST(CrcTest, NoBufferOrNoLengthLeavesTheCrc) {
  // A null buffer must be turned away before any path runs, even with a length that is not 0.
  EXPECT_EQ(CrcUpdate(0x12345678u, nullptr, 10), 0x12345678u);
  EXPECT_EQ(CrcUpdate(0x12345678u, "x", 0), 0x12345678u);
}

// Pieces of one text, their CRCs taken apart and put together, give the CRC of
// the whole wherever it is cut: at either end, in the first bytes, in long runs.
TEST(CrcTest, CombinedPiecesGiveTheCrcOfTheWhole) {
  std::mt19937 rng(7);
  // 196619 bytes, a length that neither 4 nor 16 divides, so the pieces below come out uneven.
  std::vector<std::uint8_t> data(3 * 65536 + 11);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  const auto crc = [&](std::size_t from, std::size_t to) {
    return CrcUpdate(0xFFFFFFFFu, data.data() + from, to - from) ^ 0xFFFFFFFFu;
  };
  const std::uint32_t whole = crc(0, data.size());
  // The cuts at 0 and at the full size make one piece empty. An empty piece has CRC 0 and must
  // leave the other's CRC as it is, on whichever side it stands.
  for (const std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{64},
                                std::size_t{65536}, data.size() - 1, data.size()}) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(CrcCombine(crc(0, cut), crc(cut, data.size()), data.size() - cut), whole);
  }
  // Four pieces in a row, as a reader of four ranges joins them.
  const std::size_t q = data.size() / 4;
  std::uint32_t joined = crc(0, q);
  for (std::size_t i = 1; i < 4; ++i) {
    // The last piece takes the remainder: q is 49154, so three pieces have that length and the
    // fourth has 49157.
    const std::size_t end = i == 3 ? data.size() : (i + 1) * q;
    // The length passed is that of the piece being appended, not of what has been joined so far.
    joined = CrcCombine(joined, crc(i * q, end), end - i * q);
  }
  EXPECT_EQ(joined, whole);
  // "123456789" as "1234" and "56789", the check value of CRC-32.
  const std::string text = "123456789";
  const auto of = [](std::string_view t) {
    return CrcUpdate(0xFFFFFFFFu, t.data(), t.size()) ^ 0xFFFFFFFFu;
  };
  EXPECT_EQ(CrcCombine(of("1234"), of("56789"), 5), 0xCBF43926u);
}

TEST(CrcTest, AnyLengthAndAlignmentMatchesTheDefinition) {
  std::mt19937 rng(42);
  std::vector<std::uint8_t> data(1 << 16);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  std::uniform_int_distribution<std::size_t> offset(0, 63), length(0, 5000);
  for (int i = 0; i < 400; ++i) {
    // The first 200 rounds take the lengths 0 to 199 in turn, so no short length is left to
    // chance; the rest are drawn up to 5000. The farthest byte reached, 63 + 5000, is well inside
    // the data.
    std::size_t off = offset(rng), len = i < 200 ? static_cast<std::size_t>(i) : length(rng);
    EXPECT_EQ(CrcUpdate(0xFFFFFFFFu, data.data() + off, len) ^ 0xFFFFFFFFu,
              BitwiseCrc(data.data() + off, len))
        << "offset " << off << " length " << len;
  }
  // Blocks chain: one call over the whole equals calls over consecutive pieces.
  std::uint32_t whole = CrcUpdate(0xFFFFFFFFu, data.data(), data.size());
  std::uint32_t pieces = 0xFFFFFFFFu;
  // 777 is no multiple of a fold width, so every piece ends in a tail of odd bytes. The last of
  // the 85 pieces has 268 bytes, which is why the length is cut to what remains.
  for (std::size_t at = 0; at < data.size(); at += 777) {
    pieces = CrcUpdate(pieces, data.data() + at, std::min<std::size_t>(777, data.size() - at));
  }
  EXPECT_EQ(whole, pieces);
}

// ---- Each way of computing the running crc, against the definition -------------------

std::vector<std::uint8_t> RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

// Parameter: the index of the path in AllCrcPaths().
class CrcPathTest : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    // A skip or a failed assertion in SetUp keeps the test body from running, so the bodies may
    // call the path without checking it. The order matters: a path that is not built has a null
    // Run and is skipped first, and only an Available path is required to have code.
    path_ = crcpaths::AllCrcPaths()[GetParam()];
    if (!path_.Available) GTEST_SKIP() << "this processor cannot run " << path_.Name;
    ASSERT_NE(path_.Run, nullptr);
  }
  std::uint32_t Run(std::uint32_t crc, const std::uint8_t* p, std::size_t n) const {
    return path_.Run(crc, p, n);
  }
  crcpaths::CrcPathInfo path_{};
};

TEST_P(CrcPathTest, LengthsAroundTheFoldWidthsAtEveryAlignment) {
  // The 64 spare bytes leave room for the longest length, 8192, at the largest offset, 63.
  const auto data = RandomBytes(8192 + 64, 1);
  std::mt19937 rng(2);
  std::vector<std::size_t> lengths;
  // Every length up to 600 covers the hand-overs between paths: below 256 bytes the 512-bit path
  // passes the work to the 128-bit one, and below 64 that one passes it to the portable code.
  for (std::size_t n = 0; n <= 600; ++n) lengths.push_back(n);
  // Whole 16-, 64- and 256-byte steps and one byte either side of them.
  for (std::size_t w : {704u, 768u, 1024u, 1280u, 2048u, 4096u, 8192u}) {
    // The smallest width is 704, so w - 17 cannot wrap below zero. For 8192 the lengths above it
    // are dropped by the check, as the data would not hold them at every offset.
    for (std::size_t n : {w - 17, w - 16, w - 15, w - 1, w, w + 1, w + 15, w + 16, w + 17}) {
      if (n <= 8192) lengths.push_back(n);
    }
  }
  std::uniform_int_distribution<std::size_t> anyLength(0, 8192);
  for (int i = 0; i < 200; ++i) lengths.push_back(anyLength(rng));
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    // Each entry is tried at one offset, and the offsets cycle through 0 to 63 along the list.
    const std::size_t n = lengths[i], offset = i % 64;
    // Two entries in three start from a random value, since a path must carry on from any running
    // crc and not just from the initial one.
    const std::uint32_t start = i % 3 == 0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(rng());
    ASSERT_EQ(Run(start, data.data() + offset, n), BitwiseUpdate(start, data.data() + offset, n))
        << path_.Name << ": length " << n << " offset " << offset << " crc " << start;
  }
}

TEST_P(CrcPathTest, ConsecutiveBlocksChainAndLongBuffers) {
  // Starting at byte 3 leaves 1048650 bytes, misaligned. For the widest path that is 4096 steps of
  // 256 bytes, then one of 64 and a tail of 10 single bytes, so each stage has work to do.
  const auto data = RandomBytes((1u << 20) + 77, 3);
  const std::uint32_t whole = BitwiseUpdate(0xFFFFFFFFu, data.data() + 3, data.size() - 3);
  EXPECT_EQ(Run(0xFFFFFFFFu, data.data() + 3, data.size() - 3), whole) << path_.Name;
  std::mt19937 rng(4);
  std::uniform_int_distribution<std::size_t> piece(0, 3000);
  for (int round = 0; round < 3; ++round) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t at = 3; at < data.size();) {
      // A drawn 0 is wanted too: the path gets an empty block and must return the crc unchanged,
      // and a later draw moves the position on.
      const std::size_t n = std::min(piece(rng), data.size() - at);
      crc = Run(crc, data.data() + at, n);
      at += n;
    }
    EXPECT_EQ(crc, whole) << path_.Name << " round " << round;
  }
}

// A buffer that starts right after, or ends right before, an unreadable page: a
// path that reads one byte outside its buffer stops the test.
TEST_P(CrcPathTest, ReadsNothingOutsideTheBuffer) {
#ifdef _WIN32
  SYSTEM_INFO info{};
  ::GetSystemInfo(&info);
  const std::size_t page = info.dwPageSize;
  const std::size_t inner = 4 * page;
  // The layout is one guard page, four usable pages, one guard page. Protection works on whole
  // pages, hence the sizes in pages.
  void* map = ::VirtualAlloc(nullptr, inner + 2 * page, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  ASSERT_NE(map, nullptr);
  auto* base = static_cast<std::uint8_t*>(map);
  // VirtualProtect fails without a place to store the old protection, though the value is not used
  // here.
  DWORD old = 0;
  ASSERT_TRUE(::VirtualProtect(base, page, PAGE_NOACCESS, &old));
  ASSERT_TRUE(::VirtualProtect(base + page + inner, page, PAGE_NOACCESS, &old));
#else
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t inner = 4 * page;
  void* map =
      ::mmap(nullptr, inner + 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure with MAP_FAILED, which is not a null pointer.
  ASSERT_NE(map, MAP_FAILED);
  auto* base = static_cast<std::uint8_t*>(map);
  ASSERT_EQ(::mprotect(base, page, PROT_NONE), 0);
  ASSERT_EQ(::mprotect(base + page + inner, page, PROT_NONE), 0);
#endif
  std::uint8_t* first = base + page;
  const auto data = RandomBytes(inner, 5);
  std::copy(data.begin(), data.end(), first);
  // Single steps cover the short lengths; after 600 the step of 61, being odd, keeps changing the
  // size of the tail while saving time.
  for (std::size_t n = 0; n <= inner; n += (n < 600 ? 1 : 61)) {
    EXPECT_EQ(Run(0xFFFFFFFFu, first, n), BitwiseUpdate(0xFFFFFFFFu, first, n)) << n;
    // This block ends exactly at the upper guard page; for n = 0 its address is already in that
    // page and must not be read. Prefetches beyond the end do not fault, so a path may issue them
    // and still pass.
    const std::uint8_t* last = first + inner - n;
    EXPECT_EQ(Run(0xFFFFFFFFu, last, n), BitwiseUpdate(0xFFFFFFFFu, last, n)) << n;
  }
#ifdef _WIN32
  ::VirtualFree(map, 0, MEM_RELEASE);
#else
  ::munmap(map, inner + 2 * page);
#endif
}

// The range excludes its end, so the parameters are 0, 1 and 2. A path this processor lacks still
// gets its tests, which are then reported as skipped instead of silently missing.
INSTANTIATE_TEST_SUITE_P(AllPaths, CrcPathTest,
                         ::testing::Range<std::size_t>(0, crcpaths::AllCrcPaths().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, and each must be unique; a new path's Name has to keep to
                           // that.
                           return std::string(crcpaths::AllCrcPaths()[info.param].Name);
                         });

// The processor's flags as the kernel lists them (" flag flag ... "), or "".
std::string CpuFlags() {
  std::string text = platform::TryReadFile("/proc/cpuinfo").value_or("");
  // The newline ties the match to the start of a line, so a line with "flags" further along is not
  // taken.
  std::size_t at = text.find("\nflags");
  if (at == std::string::npos) return "";
  // The search starts one past the match, which itself begins with a newline and would otherwise
  // be found again.
  std::size_t end = text.find('\n', at + 1);
  // The added blank lets the last flag on the line be found by the same " flag " search as the
  // others.
  return text.substr(at, end - at) + " ";
}

TEST(CrcPathChoiceTest, TheFastestPathTheProcessorOffersIsChosen) {
  const auto paths = crcpaths::AllCrcPaths();
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_STREQ(paths[0].Name, "portable");
  EXPECT_STREQ(paths[1].Name, "clmul");
  EXPECT_STREQ(paths[2].Name, "clmul512");
  EXPECT_TRUE(paths[0].Available);
  // Worked out again from the list instead of trusting the choice: the list runs from slowest to
  // fastest, so the last Available entry wins.
  std::size_t fastest = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (paths[i].Available) fastest = i;
  }
  EXPECT_STREQ(crcpaths::ChosenCrcPath().Name, paths[fastest].Name);

  // On x86 Linux the kernel's list of flags says independently what may run.
  const std::string flags = CpuFlags();
#if defined(__x86_64__)
  // The checks above have already run by now; only the comparison with the kernel's list is given
  // up.
  if (flags.empty()) GTEST_SKIP() << "no /proc/cpuinfo flags";
  auto has = [&](const char* flag) {
    // The blanks on both sides are needed because one flag can be part of another: "pclmulqdq" is
    // also found inside "vpclmulqdq".
    return flags.find(" " + std::string(flag) + " ") != std::string::npos;
  };
  // The kernel spells these flags differently from the compiler's processor check, which asks for
  // "pclmul" and "sse4.1".
  EXPECT_EQ(paths[1].Available, has("pclmulqdq") && has("sse4_1"));
  EXPECT_EQ(paths[2].Available, has("pclmulqdq") && has("sse4_1") && has("avx2") &&
                                    has("avx512f") && has("avx512vl") && has("vpclmulqdq"));
#else
  EXPECT_FALSE(paths[1].Available);
  EXPECT_FALSE(paths[2].Available);
#endif
}

TEST(FileCrcTest, WholeFilesAroundTheBlockSize) {
  TempDir dir;
  std::mt19937 rng(7);
  // Around the 65536-byte block: one byte short, exactly full, so that the next read finds
  // nothing, and one byte over. 200000 makes three full blocks and a last one of 3392 bytes.
  for (std::size_t size : {0u, 1u, 65535u, 65536u, 65537u, 200000u}) {
    std::string content(size, '\0');
    for (char& c : content) c = static_cast<char>(rng());
    std::string path = dir.Write("f" + std::to_string(size), content);
    EXPECT_EQ(FileCrc(path),
              BitwiseCrc(reinterpret_cast<const std::uint8_t*>(content.data()), size))
        << size;
  }
  EXPECT_EQ(CrcText(FileCrc(dir.File("f0"))), "0");
}

TEST(FileCrcTest, ReadOnlyFileAndOwnExecutable) {
  TempDir dir;
  std::string path = dir.Write("ro.txt", "abc");
  std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::group_read |
                                         std::filesystem::perms::others_read);
  EXPECT_EQ(CrcText(FileCrc(path)), "891568578");
  // The program's own CRC is not known beforehand, so it is enough that its file can be read while
  // it runs.
  EXPECT_NO_THROW(FileCrc(platform::ExecutablePath()));
}

TEST(FileCrcTest, MissingFileOrFolderNamesTheFileAndTheReason) {
  TempDir dir;
  try {
    FileCrc(dir.File("missing.dll"));
    // Reached only when nothing was raised, which must fail the test.
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot open file \"" + dir.File("missing.dll") + "\". No such file or directory");
  }
  try {
    FileCrc(dir.Path());
    FAIL();
  } catch (const Error& e) {
    // Only the reason is looked for, so the check holds whether the folder is refused when opened
    // or at the first read.
    EXPECT_NE(std::string(e.what()).find("Is a directory"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace duskmere
