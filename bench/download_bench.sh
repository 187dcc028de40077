#!/usr/bin/env bash
# Throughput of DownloadFile on a worker thread, its reports applied by another
# thread as the window does, against `curl -s -o FILE URL` of the same 1 GiB file
# from nginx on 127.0.0.1, measured in the same run (goal: at least 1.0).
# Usage: bench/download_bench.sh [build-dir]   (default: $BUILD_DIR or build).
# RUNS sets the runs of each (default 10); SIZE_MIB the file's size (default 1024).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-${BUILD_DIR:-build}}
if [[ ! -f "$build/build.ninja" && ! -f "$build/Makefile" ]]; then
  cmake -S . -B "$build" -G Ninja -DDM_BUILD_BENCH=ON >"$build.configure.log" 2>&1 ||
    { cat "$build.configure.log"; exit 1; }
fi
cmake --build "$build" --target download_bench >/dev/null
bench=$(cd "$build" && pwd)/bench/download_bench

work=$(mktemp -d "${TMPDIR:-/tmp}/dm-download-bench-XXXXXX")
state=""
cleanup() {
  [[ -n $state ]] && bash "$root/testing/nginx.sh" stop "$state"
  rm -rf "$work"
}
trap cleanup EXIT

size_mib=${SIZE_MIB:-1024}
mkdir -p "$work/site"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/site/big.bin"
out=$(bash testing/nginx.sh start "$work/site")
port=${out%% *}
state=${out#* }
url="http://127.0.0.1:$port/big.bin"

# Both write a fresh file each run, as a client file is written after its archive.
"$bench" "$url" "$work/check.bin"
cmp "$work/site/big.bin" "$work/check.bin" || { echo "DownloadFile's copy differs" >&2; exit 1; }
rm -f "$work/check.bin"

hyperfine -N --warmup 1 --runs "${RUNS:-10}" --export-json "$work/times.json" \
  --prepare "rm -f $work/out.bin" \
  -n curl "curl -s -o $work/out.bin $url" \
  -n DownloadFile "$bench $url $work/out.bin" >&2

python3 - "$work/times.json" "$((size_mib * 1024 * 1024))" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
size = int(sys.argv[2])
curl, ours = results["curl"]["median"], results["DownloadFile"]["median"]
ratio = curl / ours
mark = "ok" if ratio >= 1.0 else "BELOW GOAL"
print(f"DownloadFile / curl throughput: {ratio:.2f}  "
      f"({size / ours / 1e9:.2f} / {size / curl / 1e9:.2f} GB/s, median of runs, goal 1.0) {mark}")
PY
