#!/usr/bin/env bash
# Chunking speed on one core: NextCut over 256 MiB in memory (goal: at least 1 GB/s),
# against zlib's crc32() and a plain read of the same buffer in the same run; the
# BLAKE2b naming of chunks and CutFile over a page-cached file alongside.
# Usage: bench/chunk.sh [build-dir]   (default: $BUILD_DIR or build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-${BUILD_DIR:-build}}
if [[ ! -f "$build/build.ninja" && ! -f "$build/Makefile" ]]; then
  cmake -S . -B "$build" -G Ninja -DDM_BUILD_BENCH=ON >"$build.configure.log" 2>&1 ||
    { cat "$build.configure.log"; exit 1; }
fi
cmake --build "$build" --target chunk_bench >/dev/null
out=$(mktemp "${TMPDIR:-/tmp}/duskmere-chunk-bench-XXXXXX.json")
trap 'rm -f "$out"' EXIT
"$build/bench/chunk_bench" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_min_time=0.5 --benchmark_out="$out" --benchmark_out_format=json >&2
python3 - "$out" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
m = {r["run_name"].replace("/real_time", ""): r["bytes_per_second"] / 1e9 for r in runs
     if r.get("aggregate_name") == "median"}
cut, text = m["BM_NextCut/0"], m["BM_NextCut/1"]
print(f"NextCut, random: {cut:.2f} GB/s per core (goal at least 1.0) " + ("ok" if cut >= 1 else "BELOW GOAL"))
print(f"NextCut, text-like: {text:.2f} GB/s per core (goal at least 1.0) " + ("ok" if text >= 1 else "BELOW GOAL"))
print(f"NextCut / zlib crc32: {cut / m['BM_ZlibCrc32']:.2f}  ({cut:.2f} / {m['BM_ZlibCrc32']:.2f} GB/s)")
print(f"NextCut / memory read: {cut / m['BM_ReadMemory']:.2f}  ({cut:.2f} / {m['BM_ReadMemory']:.2f} GB/s)")
print(f"HashChunk (BLAKE2b-256, 64 KiB) / NextCut: {m['BM_HashChunks'] / cut:.2f}  ({m['BM_HashChunks']:.2f} GB/s)")
print(f"CutFile (cut and names, page-cached) / NextCut: {m['BM_CutFile/1'] / cut:.2f}  ({m['BM_CutFile/1']:.2f} GB/s)")
print(f"CutFile, names on 4 threads / NextCut: {m['BM_CutFile/4'] / cut:.2f}  ({m['BM_CutFile/4']:.2f} GB/s)")
PY
