#!/usr/bin/env bash
# Publish against its peers, measured in one run with hyperfine:
#   duskmere publish of a fresh tree / zip -r -6 over the same client  (goal: at most 1.2)
#   the same publish with chunk indexes / with --no-chunks             (goal: at most 1.5)
#   re-publish after one file changed / rhash --crc32 over every file   (goal: under 2 s)
# Usage: bench/publish.sh [build-dir]   (default: $BUILD_DIR or build)
# CLIENT_MIB sets the client's size (default 2048); WORK the scratch folder.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-${BUILD_DIR:-build}}
if [[ ! -f "$build/build.ninja" && ! -f "$build/Makefile" ]]; then
  cmake -S . -B "$build" -G Ninja > "$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
fi
cmake --build "$build" --target duskmere > /dev/null
tool=$(realpath "$build/tools/duskmere")
work=$(mktemp -d "${WORK:-/tmp}/duskmere-publish-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
python3 "$root/bench/make_client.py" "$work/client" "${CLIENT_MIB:-2048}" >&2
cd "$work"
one=$(find client -type f | sort | sed -n 1p)  # head would stop sort early: SIGPIPE under pipefail

# Both read the client from the page cache: warm-up runs come first.
hyperfine --warmup 1 --runs "${RUNS:-3}" --export-json fresh.json \
  --prepare 'rm -rf out client.zip' \
  -n zip "zip -r -6 -q client.zip client" \
  -n publish "$tool publish client out" \
  -n no-chunks "$tool publish --no-chunks client out"

"$tool" publish client out > /dev/null
hyperfine --warmup 1 --runs "${RUNS:-5}" --export-json again.json \
  --prepare "printf x >> '$one'" \
  -n rhash "rhash --crc32 -r client > /dev/null" \
  -n republish "$tool publish client out"

python3 - fresh.json again.json <<'PY'
import json, sys
def means(path):
    return {r["command"]: r["mean"] for r in json.load(open(path))["results"]}
fresh, again = means(sys.argv[1]), means(sys.argv[2])
r = fresh["publish"] / fresh["zip"]
print(f"publish / zip -r -6: {r:.2f}  ({fresh['publish']:.2f} s / {fresh['zip']:.2f} s, goal at most 1.2) "
      + ("ok" if r <= 1.2 else "ABOVE GOAL"))
r = fresh["publish"] / fresh["no-chunks"]
print(f"publish with chunks / --no-chunks: {r:.2f}  ({fresh['publish']:.2f} s / {fresh['no-chunks']:.2f} s, goal at most 1.5) "
      + ("ok" if r <= 1.5 else "ABOVE GOAL"))
r = again["republish"] / again["rhash"]
print(f"re-publish of one change / rhash --crc32 of every file: {r:.2f}  "
      f"({again['republish']:.2f} s / {again['rhash']:.2f} s; goal under 2 s) "
      + ("ok" if again["republish"] < 2 else "ABOVE GOAL"))
PY
