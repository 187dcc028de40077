#!/usr/bin/env bash
# A full check of an up-to-date client (5,000 files, 2 GiB, page-cached) against
# `rhash --crc32 -r` over the same folder, measured in the same run:
#   the check pass alone (fullcheck_bench: CheckPass over the queued Full Check
#   group, on one thread)                             goal: at most 0.35 of rhash's time
#   `duskmere check --full` as a player runs it: the list fetched from nginx on
#   127.0.0.1, the group queued, the pass run        (for the record)
#   the same cold, the tree's pages dropped from the cache before each run,
#   against eight `rhash --crc32` processes sharing the files   goal: at most 1.0
# Usage: bench/fullcheck.sh [build-dir]   (default: $BUILD_DIR or build).
# CLIENT_TREE names a tree made by `bench/fullcheck.py tree` to use (it is only
# read); without it one is made in a temporary folder and removed afterwards.
# RUNS sets the runs of each side (default 5).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-${BUILD_DIR:-build}}
runs=${RUNS:-5}
if [[ ! -f "$build/build.ninja" && ! -f "$build/Makefile" ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDM_BUILD_BENCH=ON \
    >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
fi
cmake --build "$build" --target duskmere fullcheck_bench >/dev/null
build=$(cd "$build" && pwd)
tool=$build/tools/duskmere
bench=$build/bench/fullcheck_bench

work=$(mktemp -d "${TMPDIR:-/tmp}/dm-fullcheck-bench-XXXXXX")
state=""
cleanup() {
  [[ -n $state ]] && bash "$root/testing/nginx.sh" stop "$state"
  rm -rf "$work"
}
trap cleanup EXIT

client=${CLIENT_TREE:-}
if [[ -z $client ]]; then
  client=$work/client
  python3 bench/fullcheck.py tree "$client"
fi
client=$(cd "$client" && pwd)
files=$(find "$client" -type f | wc -l)
bytes=$(find "$client" -type f -printf '%s\n' | awk '{s += $1} END {printf "%.0f\n", s}')

# Everything in the Full Check group, no hosts rewrite asked for.
"$tool" publish "$client" "$work/published" >/dev/null
# The installation shares the client's files (hard links), so both sides read the
# very same page-cached data; only updater.ini and the fetched list are its own.
cp -al "$client" "$work/install"
out=$(bash testing/nginx.sh start "$work/published")
port=${out%% *}
state=${out#* }
printf '[main]\r\nNewsUrl=http://127.0.0.1:%s/news.html\r\nUpdatesUrl=http://127.0.0.1:%s/\r\n' \
  "$port" "$port" >"$work/install/updater.ini"
: >"$work/hosts"
find "$work/install" -type f -exec cat {} + >/dev/null

# Both must find the installation as it is before their times mean anything.
"$tool" check --full --hosts-file "$work/hosts" "$work/install" >"$work/check.out"
[[ $(head -1 "$work/check.out") == "All the files have been updated" && $(sed -n 2p "$work/check.out") == *" 0 updated,"* ]] ||
  { cat "$work/check.out"; echo "duskmere check found the installation out of date" >&2; exit 1; }
[[ ! -s $work/hosts ]] || { echo "the check rewrote the hosts file" >&2; exit 1; }
[[ $(rhash --crc32 -r "$work/install" | grep -vc '^;') -eq $((files + 1)) ]] ||
  { echo "rhash did not list every file" >&2; exit 1; }

"$bench" --benchmark_repetitions="$runs" --benchmark_enable_random_interleaving=true \
  --benchmark_min_time=0.5 --benchmark_out="$work/pass.json" --benchmark_out_format=json \
  "$work/published" "$work/install" >&2
hyperfine -N --warmup 1 --runs "$runs" --export-json "$work/check.json" \
  -n rhash "rhash --crc32 -r $work/install" \
  -n check "$tool check --full --hosts-file $work/hosts $work/install" >&2

# Cold: every page of the tree dropped from the cache before each run (posix_fadvise
# works for any user, unlike drop_caches); the peer is eight rhash processes, the
# files dealt out among them in turn.
cat >"$work/evict.py" <<'PY'
import os, sys
for root, _, names in os.walk(sys.argv[1]):
    for name in names:
        fd = os.open(os.path.join(root, name), os.O_RDONLY)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        os.close(fd)
PY
find "$work/install" -type f ! -name updater.ini ! -name updates.lst >"$work/files.txt"
split -n r/8 "$work/files.txt" "$work/part."
printf '#!/usr/bin/env bash\nfor p in %s/part.*; do xargs -a "$p" -d "\\n" rhash --crc32 >/dev/null & done\nwait\n' \
  "$work" >"$work/rhash8.sh"
hyperfine -N --runs "$runs" --export-json "$work/cold.json" \
  --prepare "python3 $work/evict.py $work/install" \
  -n "rhash x8 cold" "bash $work/rhash8.sh" \
  -n "check cold" "$tool check --full --hosts-file $work/hosts $work/install" >&2

python3 - "$work" "$files" "$bytes" <<'PY'
import json, os, sys
work, files, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
runs = json.load(open(os.path.join(work, "pass.json")))["benchmarks"]
if any(r.get("error_occurred") for r in runs):
    sys.exit("fullcheck_bench: " + next(r["error_message"] for r in runs if r.get("error_occurred")))
median = {r["run_name"].replace("/real_time", ""): r["real_time"] / 1e3 for r in runs
          if r.get("aggregate_name") == "median"}
check = {r["command"]: r["median"] for r in json.load(open(os.path.join(work, "check.json")))["results"]}
what = f"{files} files, {size / 2**30:.2f} GiB"
ratio = median["BM_CheckPass"] / median["BM_Rhash"]
verdict = "ok" if ratio <= 0.35 else "ABOVE GOAL"
print(f"Full check pass / rhash --crc32 -r: {ratio:.2f} of the peer's time (pass {median['BM_CheckPass']:.3f} s,"
      f" rhash {median['BM_Rhash']:.3f} s, {what}, goal at most 0.35) {verdict}")
ratio = check["check"] / check["rhash"]
print(f"duskmere check --full / rhash --crc32 -r: {ratio:.2f} of the peer's time (check {check['check']:.3f} s,"
      f" rhash {check['rhash']:.3f} s, list fetch + queueing + pass)")
print(f"QueueRecords of the Full Check group: {median['BM_QueueRecords']:.3f} s")
cold = {r["command"]: r["median"] for r in json.load(open(os.path.join(work, "cold.json")))["results"]}
ratio = cold["check cold"] / cold["rhash x8 cold"]
verdict = "ok" if ratio <= 1.0 else "ABOVE GOAL"
print(f"duskmere check --full cold / 8 x rhash --crc32 cold: {ratio:.2f} of the peer's time (check"
      f" {cold['check cold']:.3f} s, rhash {cold['rhash x8 cold']:.3f} s, {what}, page cache dropped"
      f" before each, goal at most 1.0) {verdict}")
PY
