// What a signature check adds to an archive's fetch: the launcher's verification
// (hash, then both Ed25519 checks) against the CRC-32 of the same page-cached
// archive, the cheapest full read the pass already makes of a file, and against
// minisign -Vm on the same pair, the peer implementation of the format.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "platform/Platform.h"
#include "publish/Signing.h"
#include "update/list/Crc.h"

namespace {

constexpr std::size_t kArchiveSize = std::size_t{64} << 20;

struct Fixture {
  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "dmsigbench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    archive = dir + "/archive.zip";
    std::string bytes(kArchiveSize, '\0');
    std::mt19937_64 rng(7);
    for (char& c : bytes) c = static_cast<char>(rng());
    duskmere::platform::ReplaceFileContent(archive, bytes);
    duskmere::WriteNewKeyPair(dir + "/k.key", dir + "/k.pub");
    duskmere::WriteSignatureFile(duskmere::ReadSecretKeyFile(dir + "/k.key"), archive);
    key = duskmere::LoadPublicKey(dir + "/k.pub");
    signature = duskmere::platform::ReadFile(archive + duskmere::kSignatureSuffix);
  }
  ~Fixture() { std::filesystem::remove_all(dir); }

  std::string dir, archive, signature;
  duskmere::PublicKey key;
};

Fixture& Files() {
  static Fixture f;
  return f;
}

void BM_FileCrc(benchmark::State& state) {
  Files();  // made before the timed loop
  for (auto _ : state) benchmark::DoNotOptimize(duskmere::FileCrc(Files().archive));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArchiveSize));
}

void BM_VerifyFile(benchmark::State& state) {
  Files();  // made before the timed loop
  for (auto _ : state) {
    if (duskmere::VerifyFile(Files().key, Files().signature, Files().archive) !=
        duskmere::SignatureVerdict::Valid) {
      state.SkipWithError("the signature does not verify");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArchiveSize));
}

void BM_MinisignVerify(benchmark::State& state) {
  Files();
  const std::string command =
      "minisign -q -Vm '" + Files().archive + "' -p '" + Files().dir + "/k.pub' > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("minisign refused the signature");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArchiveSize));
}

BENCHMARK(BM_FileCrc)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VerifyFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MinisignVerify)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
