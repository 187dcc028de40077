// The hosts rewrite against its peers: FindText against the standard library's
// search, and a whole rewrite of a large hosts file (block lists run to 100 000
// lines) against the atomic replace of the same bytes alone.
#include <benchmark/benchmark.h>

#include <string>

#include "core/Launcher.h"
#include "hosts/Hosts.h"
#include "platform/Platform.h"
#include "testing/TempDir.h"

namespace {

using duskmere::testing::TempDir;

// Lines as block lists write them: "0.0.0.0 ads<n>.example.com".
std::string BlockList(int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) text += "0.0.0.0 ads" + std::to_string(i) + ".example.com\n";
  return text;
}

const std::string& Text() {
  static const std::string text = BlockList(150000);
  return text;
}

void BM_FindText(benchmark::State& state) {
  const std::string pattern(duskmere::LiveLoginHost());
  for (auto _ : state) benchmark::DoNotOptimize(duskmere::FindText(1, Text(), pattern));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Text().size()));
}
BENCHMARK(BM_FindText);

void BM_StdFind(benchmark::State& state) {
  const std::string pattern(duskmere::LiveLoginHost());
  for (auto _ : state) benchmark::DoNotOptimize(std::string_view(Text()).find(pattern));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Text().size()));
}
BENCHMARK(BM_StdFind);

void BM_RewriteHosts(benchmark::State& state) {
  TempDir dir;
  duskmere::Launcher launcher;
  launcher.BaseDir = dir.Path() + "\\";
  dir.Write("updates.lst", "[misc]\r\nServer=10.0.0.1\r\n");
  const std::string hosts = dir.Write("hosts", Text());
  for (auto _ : state) {
    state.PauseTiming();
    dir.Write("hosts", Text());
    state.ResumeTiming();
    duskmere::RewriteHosts(launcher, hosts);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Text().size()));
}
BENCHMARK(BM_RewriteHosts)->Unit(benchmark::kMillisecond);

// The peer: read the file and replace it atomically with the same bytes.
void BM_ReadAndReplace(benchmark::State& state) {
  TempDir dir;
  const std::string hosts = dir.Write("hosts", Text());
  for (auto _ : state) {
    state.PauseTiming();
    dir.Write("hosts", Text());
    state.ResumeTiming();
    std::string content;
    duskmere::platform::ReadFileReportingError(hosts, content);
    duskmere::platform::TryReplaceFileContent(hosts, content);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Text().size()));
}
BENCHMARK(BM_ReadAndReplace)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
