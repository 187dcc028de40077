// Chunking speed: the content-defined cut over 256 MiB in memory (random and
// text-like bytes) against zlib's crc32() and a plain read of the same buffer, the
// BLAKE2b-256 naming of chunks, and CutFile (cut and names) over a page-cached file.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/ChunkData.h"
#include "update/chunks/Chunker.h"

namespace {

using duskmere::kDefaultChunkParams;

constexpr std::size_t kBufferSize = std::size_t{256} << 20;

const std::string& Random() {
  static const std::string b = duskmere::testing::RandomBytes(kBufferSize, 1);
  return b;
}

const std::string& Text() {
  static const std::string b = duskmere::testing::TextBytes(kBufferSize, 1);
  return b;
}

std::string gFilePath;

std::size_t CutAll(const std::string& b) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data());
  std::size_t at = 0, chunks = 0;
  while (at < b.size()) {
    at += duskmere::NextCut(kDefaultChunkParams, p + at, b.size() - at);
    ++chunks;
  }
  return chunks;
}

void BM_NextCut(benchmark::State& state) {
  const std::string& b = state.range(0) == 0 ? Random() : Text();
  for (auto _ : state) benchmark::DoNotOptimize(CutAll(b));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_NextCut)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ZlibCrc32(benchmark::State& state) {
  const std::string& b = Random();
  for (auto _ : state) {
    benchmark::DoNotOptimize(crc32_z(0, reinterpret_cast<const Bytef*>(b.data()), b.size()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_ZlibCrc32)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadMemory(benchmark::State& state) {
  const std::string& b = Random();
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i + 8 <= b.size(); i += 8) {
      std::uint64_t v;
      __builtin_memcpy(&v, b.data() + i, 8);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_ReadMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HashChunks(benchmark::State& state) {
  const std::string& b = Random();
  for (auto _ : state) {
    for (std::size_t at = 0; at < b.size(); at += 65536) {
      benchmark::DoNotOptimize(duskmere::HashChunk(b.data() + at, 65536));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_HashChunks)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CutFile(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t chunks = 0;
    duskmere::CutFile(gFilePath, kDefaultChunkParams, [&](const duskmere::CutChunk&) { ++chunks; });
    benchmark::DoNotOptimize(chunks);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBufferSize));
}
BENCHMARK(BM_CutFile)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const auto dir = std::filesystem::temp_directory_path();
  gFilePath = (dir / ("dm-chunk-bench-" + std::to_string(::getpid()) + ".bin")).string();
  {
    std::ofstream out(gFilePath, std::ios::binary);
    out.write(Random().data(), static_cast<std::streamsize>(Random().size()));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::remove(gFilePath.c_str());
  return 0;
}
