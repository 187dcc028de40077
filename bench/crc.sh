#!/usr/bin/env bash
# Runs the CRC-32 benchmarks and prints each against its peer of the same run:
#   CrcUpdate / zlib crc32()          (goal: at least 4)
#   portable path / zlib crc32()      (goal: at least 0.9)
#   CrcUpdate / streaming read of the same buffer (how near the memory ceiling)
#   FileCrc / 64 KiB block reads      (goal: at least 0.65)
# Usage: bench/crc.sh [build-dir]   (default: $BUILD_DIR or build). Extra options for
# the benchmark program can be given in CRC_BENCH_ARGS.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-${BUILD_DIR:-build}}
if [[ ! -f "$build/build.ninja" && ! -f "$build/Makefile" ]]; then
  cmake -S . -B "$build" -G Ninja -DDM_BUILD_BENCH=ON > "$build.configure.log" 2>&1 ||
    { cat "$build.configure.log"; exit 1; }
fi
cmake --build "$build" --target crc_bench > /dev/null
out=$(mktemp /tmp/duskmere-crc-bench-XXXXXX.json)
trap 'rm -f "$out"' EXIT
# Repetitions in random order, so that drift of the machine falls on every benchmark alike.
"$build/bench/crc_bench" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_min_time=0.5 --benchmark_out="$out" --benchmark_out_format=json \
  ${CRC_BENCH_ARGS:-} >&2
python3 - "$out" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
median = {r["run_name"].replace("/real_time", ""): r["bytes_per_second"] for r in runs
          if r.get("aggregate_name") == "median"}
label = {r["run_name"].replace("/real_time", ""): r.get("label", "") for r in runs if r.get("run_type") == "iteration"}
def gbs(name): return median[name] / 1e9
def line(what, num, den, goal):
    if num not in median or den not in median:
        print(f"{what}: not measured")
        return
    ratio = median[num] / median[den]
    verdict = "" if goal is None else f", goal {goal}) " + ("ok" if ratio >= goal else "BELOW GOAL")
    print(f"{what}: {ratio:.2f}  ({gbs(num):.2f} / {gbs(den):.2f} GB/s{verdict or ')'}")
print(f"CrcUpdate path: {label.get('BM_CrcUpdate', '?')}")
line("CrcUpdate / zlib crc32", "BM_CrcUpdate", "BM_ZlibCrc32", 4)
line("clmul (128-bit) / zlib crc32", "BM_CrcPath/1/268435456", "BM_ZlibCrc32", None)
line("portable / zlib crc32", "BM_CrcPath/0/268435456", "BM_ZlibCrc32", 0.9)
line("CrcUpdate / memory read (ceiling)", "BM_CrcUpdate", "BM_ReadMemory", None)
line("FileCrc / 64 KiB reads", "BM_FileCrc", "BM_ReadBlocks64K", 0.65)
PY
