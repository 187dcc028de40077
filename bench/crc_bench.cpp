// CRC-32 throughput against its peers: CrcUpdate against zlib's crc32() on the same
// buffer, and FileCrc against reading the same page-cached file in 64 KiB blocks.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "update/list/Crc.h"
#include "update/list/CrcPaths.h"

namespace {

constexpr std::size_t kBufferSize = std::size_t{256} << 20;
constexpr std::size_t kFileSize = std::size_t{1} << 30;
constexpr std::size_t kBlock = 65536;

// The random buffer every memory benchmark reads; made once.
const std::vector<unsigned char>& Buffer() {
  static const std::vector<unsigned char> buffer = [] {
    std::vector<unsigned char> b(kBufferSize);
    std::mt19937_64 rng(1);
    for (std::size_t i = 0; i < b.size(); i += 8) {
      std::uint64_t v = rng();
      for (int k = 0; k < 8; ++k) b[i + k] = static_cast<unsigned char>(v >> (8 * k));
    }
    return b;
  }();
  return buffer;
}

// The 1 GiB file in /tmp; main creates it before the runs and removes it after.
std::string gFilePath;

void BM_CrcUpdate(benchmark::State& state) {
  const auto& b = Buffer();
  for (auto _ : state) {
    benchmark::DoNotOptimize(duskmere::CrcUpdate(0xFFFFFFFFu, b.data(), b.size()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
  state.SetLabel(duskmere::crcpaths::ChosenCrcPath().Name);
}

void BM_ZlibCrc32(benchmark::State& state) {
  const auto& b = Buffer();
  for (auto _ : state) {
    benchmark::DoNotOptimize(crc32_z(0, b.data(), b.size()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}

// The ceiling for any checksum of the buffer on one thread: streaming it from
// memory with the widest plain loads at hand and the same prefetch distance as the
// folding paths, into four independent sums.
#if defined(__x86_64__)
__attribute__((target("avx2"))) std::uint64_t StreamRead(const unsigned char* p, std::size_t n) {
  __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0;
  for (std::size_t i = 0; i + 128 <= n; i += 128) {
    __builtin_prefetch(p + std::min(n - 1, i + 4096));
    __builtin_prefetch(p + std::min(n - 1, i + 4096 + 64));
    const auto* v = reinterpret_cast<const __m256i*>(p + i);
    s0 = _mm256_xor_si256(s0, _mm256_loadu_si256(v));
    s1 = _mm256_xor_si256(s1, _mm256_loadu_si256(v + 1));
    s2 = _mm256_xor_si256(s2, _mm256_loadu_si256(v + 2));
    s3 = _mm256_xor_si256(s3, _mm256_loadu_si256(v + 3));
  }
  const __m256i s = _mm256_xor_si256(_mm256_xor_si256(s0, s1), _mm256_xor_si256(s2, s3));
  return static_cast<std::uint64_t>(_mm256_extract_epi64(s, 0) ^ _mm256_extract_epi64(s, 3));
}
#else
std::uint64_t StreamRead(const unsigned char* p, std::size_t n) {
  std::uint64_t s[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i + 32 <= n; i += 32) {
    for (int k = 0; k < 4; ++k) {
      std::uint64_t v;
      std::memcpy(&v, p + i + 8 * k, sizeof v);
      s[k] ^= v;
    }
  }
  return s[0] ^ s[1] ^ s[2] ^ s[3];
}
#endif

void BM_ReadMemory(benchmark::State& state) {
  const auto& b = Buffer();
  for (auto _ : state) benchmark::DoNotOptimize(StreamRead(b.data(), b.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}

// Each path on its own (range 0: its index), the portable one standing for
// processors without carry-less multiply; range 1: the bytes per call, 64 KiB as
// FileCrc hands over (in cache) or the whole 256 MiB (from memory).
void BM_CrcPath(benchmark::State& state) {
  const auto& path = duskmere::crcpaths::AllCrcPaths()[static_cast<std::size_t>(state.range(0))];
  if (!path.Available) {
    state.SkipWithError("this processor cannot run the path");
    return;
  }
  const auto* data = Buffer().data();
  const auto size = static_cast<std::size_t>(state.range(1));
  for (auto _ : state) benchmark::DoNotOptimize(path.Run(0xFFFFFFFFu, data, size));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.SetLabel(path.Name);
}

void BM_FileCrc(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(duskmere::FileCrc(gFilePath));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

// The floor FileCrc stands on: the same open, one 64 KiB buffer per file, the
// same reads, and nothing done with the bytes.
void BM_ReadBlocks64K(benchmark::State& state) {
  for (auto _ : state) {
    int fd = ::open(gFilePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      state.SkipWithError("cannot open the file");
      return;
    }
    auto buffer = std::make_unique<unsigned char[]>(kBlock);
    std::size_t total = 0;
    for (ssize_t n; (n = ::read(fd, buffer.get(), kBlock)) > 0;) {
      total += static_cast<std::size_t>(n);
      benchmark::DoNotOptimize(buffer.get());
    }
    ::close(fd);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

BENCHMARK(BM_CrcUpdate)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZlibCrc32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadMemory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CrcPath)
    ->ArgsProduct({{0, 1, 2},
                   {static_cast<std::int64_t>(kBlock), static_cast<std::int64_t>(kBufferSize)}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_FileCrc)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadBlocks64K)->Unit(benchmark::kMillisecond)->UseRealTime();

// Writes the file from the random buffer and reads it once, so that every run
// finds it in the page cache. Returns false when /tmp cannot hold it.
bool MakeFile() {
  char name[] = "/tmp/duskmere-crc-bench-XXXXXX";
  int fd = ::mkstemp(name);
  if (fd < 0) return false;
  gFilePath = name;
  const auto& b = Buffer();
  for (std::size_t written = 0; written < kFileSize; written += b.size()) {
    for (std::size_t at = 0; at < b.size();) {
      ssize_t n = ::write(fd, b.data() + at, b.size() - at);
      if (n <= 0) {
        ::close(fd);
        return false;
      }
      at += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  duskmere::FileCrc(gFilePath);
  return true;
}

void RemoveFile() {
  if (!gFilePath.empty()) ::unlink(gFilePath.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::atexit(RemoveFile);
  if (!MakeFile()) {
    std::fprintf(stderr, "cannot write the 1 GiB file in /tmp\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
