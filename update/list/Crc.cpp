#include "update/list/Crc.h"

#include <array>
#include <bit>
#include <cstring>
#include <memory>

#include "platform/File.h"
#include "update/list/CrcPaths.h"

#if defined(__x86_64__)
#define DM_CRC_X86 1
#include <immintrin.h>
#endif

namespace duskmere {
namespace {

constexpr CrcTableType kTable = MakeCrcTable();
constexpr std::size_t kFileBlock = 65536;

// ---- Portable path: slicing by 16 -------------------------------------------------

// Slice k holds the crc of byte n followed by k zero bytes, so 16 bytes are
// folded in with 16 independent lookups instead of a chain of 16.
using SliceTables = std::array<CrcTableType, 16>;

constexpr SliceTables MakeSliceTables() {
  SliceTables t{};
  t[0] = MakeCrcTable();
  for (std::size_t k = 1; k < t.size(); ++k) {
    for (std::size_t n = 0; n < 256; ++n) {
      std::uint32_t c = t[k - 1][n];
      t[k][n] = (c >> 8) ^ t[0][c & 0xFFu];
    }
  }
  return t;
}

constexpr SliceTables kSlices = MakeSliceTables();

// Four bytes as a little-endian number, whatever the host's byte order.
inline std::uint32_t Load32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

std::uint32_t ByteAtATime(std::uint32_t crc, const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) crc = (crc >> 8) ^ kTable[(crc ^ p[i]) & 0xFFu];
  return crc;
}

std::uint32_t Portable(std::uint32_t crc, const unsigned char* p, std::size_t n) {
  const auto& t = kSlices;
  while (n >= 16) {
    const std::uint32_t a = Load32(p) ^ crc, b = Load32(p + 4), c = Load32(p + 8),
                        d = Load32(p + 12);
    crc = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
          t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
          t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^
          t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^ t[0][d >> 24];
    p += 16;
    n -= 16;
  }
  return ByteAtATime(crc, p, n);
}

#if DM_CRC_X86

// ---- Carry-less multiply folding ----------------------------------------------------
//
// The data is kept as 128-bit lanes of the bit-reflected polynomial. Moving a lane D
// bits further down the message multiplies it by x^D; modulo the CRC polynomial
// that is one carry-less multiply of each 64-bit half by a 33-bit constant. Lanes are
// folded into the following data until one lane is left, which is reduced to 32
// bits with a Barrett reduction.

// x^n mod P in the reflected form, times x: the multiplier for one 64-bit half.
constexpr std::uint64_t XPowModP(unsigned n) {
  std::uint32_t c = 0x80000000u;  // x^0
  for (unsigned i = 0; i < n; ++i) c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  return static_cast<std::uint64_t>(c) << 1;
}

// The pair of multipliers that moves a 128-bit lane D bits down the message: the
// low half sits 64 bits further from the end than the high half.
struct FoldPair {
  std::uint64_t Low, High;
};
constexpr FoldPair FoldBy(unsigned bits) {
  return {XPowModP(bits + 32), XPowModP(bits - 32)};
}

constexpr FoldPair kFold128 = FoldBy(128);
constexpr FoldPair kFold384 = FoldBy(384);
constexpr FoldPair kFold256 = FoldBy(256);
constexpr FoldPair kFold512 = FoldBy(512);
constexpr FoldPair kFold2048 = FoldBy(2048);
constexpr std::uint64_t kFold64 = XPowModP(64);
// The polynomial with its x^32 term, and floor(x^64 / P), both reflected.
constexpr std::uint64_t kPoly = 0x1DB710641u;
constexpr std::uint64_t kBarrett = 0x1F7011641u;

// The well-known multipliers of the 4 x 128-bit fold, as a check on XPowModP.
static_assert(kFold512.Low == 0x154442BD4u && kFold512.High == 0x1C6E41596u);
static_assert(kFold128.Low == 0x1751997D0u && kFold128.High == 0x0CCAA009Eu);
static_assert(kFold64 == 0x163CD6124u);

#define DM_TARGET_CLMUL __attribute__((target("sse4.1,pclmul")))
#define DM_TARGET_CLMUL512 __attribute__((target("sse4.1,pclmul,avx2,avx512f,avx512vl,vpclmulqdq")))

// Large buffers stream from memory faster when the next lines are asked for this
// far ahead than when the hardware prefetcher alone guesses. A prefetch never
// faults, so asking beyond the buffer's end is harmless.
constexpr std::size_t kPrefetchAhead = 4096;

inline void Prefetch(const unsigned char* p) {
  __builtin_prefetch(
      reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(p) + kPrefetchAhead), 0, 3);
}

DM_TARGET_CLMUL inline __m128i Pair(FoldPair k) {
  return _mm_set_epi64x(static_cast<long long>(k.High), static_cast<long long>(k.Low));
}

// Lane x moved by the multipliers k, added to the lane next.
DM_TARGET_CLMUL inline __m128i Fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(
      _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

DM_TARGET_CLMUL inline __m128i Load128(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The running crc of one 128-bit lane: 128 -> 64 bits, then 64 -> 32 by Barrett.
DM_TARGET_CLMUL inline std::uint32_t Reduce(__m128i x) {
  const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
  x = _mm_xor_si128(_mm_srli_si128(x, 8), _mm_clmulepi64_si128(x, Pair(kFold128), 0x10));
  x = _mm_xor_si128(_mm_srli_si128(x, 4),
                    _mm_clmulepi64_si128(_mm_and_si128(x, low32),
                                         _mm_cvtsi64_si128(static_cast<long long>(kFold64)), 0x00));
  const __m128i poly =
      _mm_set_epi64x(static_cast<long long>(kBarrett), static_cast<long long>(kPoly));
  __m128i q = _mm_clmulepi64_si128(_mm_and_si128(x, low32), poly, 0x10);
  q = _mm_clmulepi64_si128(_mm_and_si128(q, low32), poly, 0x00);
  return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, q), 1));
}

// Folds the remaining whole 16-byte lanes into x, reduces, and does the last
// bytes one at a time.
DM_TARGET_CLMUL inline std::uint32_t Finish(__m128i x, const unsigned char* p, std::size_t n) {
  const __m128i k128 = Pair(kFold128);
  for (; n >= 16; p += 16, n -= 16) x = Fold(x, k128, Load128(p));
  return ByteAtATime(Reduce(x), p, n);
}

// Four 128-bit lanes (64 bytes) folded per step.
DM_TARGET_CLMUL std::uint32_t Clmul(std::uint32_t crc, const unsigned char* p, std::size_t n) {
  if (n < 64) return Portable(crc, p, n);
  __m128i x0 = _mm_xor_si128(Load128(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x1 = Load128(p + 16), x2 = Load128(p + 32), x3 = Load128(p + 48);
  p += 64;
  n -= 64;
  const __m128i k512 = Pair(kFold512);
  for (; n >= 64; p += 64, n -= 64) {
    Prefetch(p);
    x0 = Fold(x0, k512, Load128(p));
    x1 = Fold(x1, k512, Load128(p + 16));
    x2 = Fold(x2, k512, Load128(p + 32));
    x3 = Fold(x3, k512, Load128(p + 48));
  }
  const __m128i k128 = Pair(kFold128);
  x0 = Fold(Fold(Fold(x0, k128, x1), k128, x2), k128, x3);
  return Finish(x0, p, n);
}

DM_TARGET_CLMUL512 inline __m512i Load512(const unsigned char* p) {
  return _mm512_loadu_si512(p);
}

DM_TARGET_CLMUL512 inline __m512i Broadcast(FoldPair k) {
  return _mm512_set4_epi64(static_cast<long long>(k.High), static_cast<long long>(k.Low),
                           static_cast<long long>(k.High), static_cast<long long>(k.Low));
}

// Four lanes in one 512-bit register moved by k, added to next (0x96: a ^ b ^ c).
DM_TARGET_CLMUL512 inline __m512i Fold4(__m512i x, __m512i k, __m512i next) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x00),
                                   _mm512_clmulepi64_epi128(x, k, 0x11), next, 0x96);
}

// Sixteen 128-bit lanes (256 bytes) folded per step in four 512-bit registers.
DM_TARGET_CLMUL512 std::uint32_t Clmul512(std::uint32_t crc, const unsigned char* p,
                                          std::size_t n) {
  if (n < 256) return Clmul(crc, p, n);
  __m512i z0 = _mm512_xor_si512(Load512(p),
                                _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(crc))));
  __m512i z1 = Load512(p + 64), z2 = Load512(p + 128), z3 = Load512(p + 192);
  p += 256;
  n -= 256;
  const __m512i k2048 = Broadcast(kFold2048);
  for (; n >= 256; p += 256, n -= 256) {
    Prefetch(p);
    Prefetch(p + 64);
    Prefetch(p + 128);
    Prefetch(p + 192);
    z0 = Fold4(z0, k2048, Load512(p));
    z1 = Fold4(z1, k2048, Load512(p + 64));
    z2 = Fold4(z2, k2048, Load512(p + 128));
    z3 = Fold4(z3, k2048, Load512(p + 192));
  }
  const __m512i k512 = Broadcast(kFold512);
  z0 = Fold4(Fold4(Fold4(z0, k512, z1), k512, z2), k512, z3);
  for (; n >= 64; p += 64, n -= 64) z0 = Fold4(z0, k512, Load512(p));
  // The four lanes of z0 into its last one: lane i moves (3 - i) * 128 bits. The
  // last lane's multipliers are zero, so its product drops out of the sum.
  const __m512i kLanes = _mm512_set_epi64(
      0, 0, static_cast<long long>(kFold128.High), static_cast<long long>(kFold128.Low),
      static_cast<long long>(kFold256.High), static_cast<long long>(kFold256.Low),
      static_cast<long long>(kFold384.High), static_cast<long long>(kFold384.Low));
  alignas(64) __m128i lanes[4], moved[4];
  _mm512_store_si512(lanes, z0);
  _mm512_store_si512(moved, Fold4(z0, kLanes, _mm512_setzero_si512()));
  __m128i x = _mm_ternarylogic_epi64(moved[0], moved[1], moved[2], 0x96);
  x = _mm_xor_si128(x, lanes[3]);
  return Finish(x, p, n);
}

bool HasClmul() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

bool HasClmul512() {
  __builtin_cpu_init();
  return HasClmul() && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("vpclmulqdq");
}

#endif  // DM_CRC_X86

std::array<crcpaths::CrcPathInfo, 3> FindPaths() {
#if DM_CRC_X86
  return {{{"portable", Portable, true},
           {"clmul", Clmul, HasClmul()},
           {"clmul512", Clmul512, HasClmul512()}}};
#else
  return {{{"portable", Portable, true}, {"clmul", nullptr, false}, {"clmul512", nullptr, false}}};
#endif
}

// Built on first use (thread-safe), read-only afterwards.
const std::array<crcpaths::CrcPathInfo, 3>& Paths() {
  static const auto paths = FindPaths();
  return paths;
}

}  // namespace

namespace crcpaths {

std::span<const CrcPathInfo> AllCrcPaths() {
  return Paths();
}

const CrcPathInfo& ChosenCrcPath() {
  static const CrcPathInfo& chosen = []() -> const CrcPathInfo& {
    const auto& paths = Paths();
    for (std::size_t i = paths.size(); i-- > 1;) {
      if (paths[i].Available) return paths[i];
    }
    return paths[0];
  }();
  return chosen;
}

}  // namespace crcpaths

const CrcTableType& CrcTable() {
  return kTable;
}

std::uint32_t CrcUpdate(std::uint32_t crc, const void* buffer, std::size_t length) {
  if (buffer == nullptr || length == 0) return crc;
  static const crcpaths::CrcPath run = crcpaths::ChosenCrcPath().Run;
  return run(crc, static_cast<const unsigned char*>(buffer), length);
}

namespace {

// Polynomials modulo P in the reflected form: bit 31 is x^0.
std::uint32_t MultiplyModP(std::uint32_t a, std::uint32_t b) {
  std::uint32_t product = 0;
  for (std::uint32_t bit = 0x80000000u; bit != 0; bit >>= 1) {
    if (a & bit) product ^= b;
    b = (b & 1u) ? (b >> 1) ^ 0xEDB88320u : b >> 1;
  }
  return product;
}

// x^(8 * bytes) mod P, by squaring: x^(2^k) for each bit k of the bit count.
std::uint32_t XPowBytesModP(std::uint64_t bytes) {
  std::uint32_t result = 0x80000000u;  // x^0
  std::uint32_t square = 0x00800000u;  // x^8
  for (; bytes != 0; bytes >>= 1) {
    if (bytes & 1u) result = MultiplyModP(result, square);
    square = MultiplyModP(square, square);
  }
  return result;
}

}  // namespace

std::uint32_t CrcCombine(std::uint32_t crcA, std::uint32_t crcB, std::uint64_t lengthB) {
  // Appending b moves a's remainder lengthB bytes on (a multiply by x^(8 lengthB));
  // the complements at either end of each CRC cancel out, as for zlib's combine.
  return MultiplyModP(XPowBytesModP(lengthB), crcA) ^ crcB;
}

std::uint32_t FileCrc(std::string_view path) {
  platform::SequentialFile file;
  file.Open(path);
  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kFileBlock);
  std::uint32_t crc = 0xFFFFFFFFu;
  while (const std::size_t n = file.Read(buffer.get(), kFileBlock)) {
    crc = CrcUpdate(crc, buffer.get(), n);
  }
  return crc ^ 0xFFFFFFFFu;
}

std::string CrcText(std::uint32_t crc) {
  return std::to_string(crc);
}

}  // namespace duskmere
