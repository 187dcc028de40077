#!/usr/bin/env bash
# A game of a million small files against one of 100,000, in one run: publish,
# the first start-up (the whole list fetched from nginx and kept), an up-to-date
# start-up (the list revalidated), and a Full Check of the up-to-date client,
# each timed with its peak memory (GNU time), and the growth from the small game
# to the large one (goal: linear or better, 10x the files costing at most 10x).
# The data is made by this script in a temporary folder and removed at the end.
# Usage: bench/million.sh [build-dir]   (default: $BUILD_DIR or build).
# LARGE and SMALL set the file counts (default 1000000 and 100000).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/games.sh
large=${LARGE:-1000000}
small=${SMALL:-100000}
bench_begin million "$@"

# Runs a command under GNU time; appends "name seconds peak-KiB" to the results.
measure() {
  local name=$1
  shift
  /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" >"$work/out.txt"
  echo "$name $(cat "$work/time.txt")" >>"$work/results.txt"
}

for n in "$small" "$large"; do
  make_game "$work/game$n" "$n"
  measure "publish-$n" "$tool" publish --threads 4 --startup 'system/*' "$work/game$n" "$work/out$n"
  serve_tree "$work/out$n"
  cp -al "$work/game$n" "$work/install$n"
  printf '[main]\r\nUpdatesUrl=http://127.0.0.1:%s/\r\n' "$port" >"$work/install$n/updater.ini"
  measure "first-startup-$n" "$tool" check "$work/install$n"
  measure "startup-$n" "$tool" check "$work/install$n"
  : >"$work/hosts"
  # A check that finds anything out of date exits 1, and measure stops the script.
  measure "fullcheck-$n" "$tool" check --full --hosts-file "$work/hosts" "$work/install$n"
  ls -l "$work/out$n/updates.lst" | awk -v n="$n" '{print "list-" n, $5}' >>"$work/sizes.txt"
  # Removed as soon as measured: a million files three times over is a lot of inodes.
  rm -rf "$work/game$n" "$work/install$n" "$work/out$n"
done

python3 - "$work/results.txt" "$work/sizes.txt" "$small" "$large" <<'PY'
import sys
res = {}
for line in open(sys.argv[1]):
    name, sec, kib = line.split()
    res[name] = (float(sec), int(kib))
sizes = dict(l.split() for l in open(sys.argv[2]))
small, large = sys.argv[3], sys.argv[4]
files = int(large) / int(small)
print(f"list: {int(sizes['list-' + small])} bytes for {small} files, {int(sizes['list-' + large])} for {large}")
for step in ("publish", "first-startup", "startup", "fullcheck"):
    (ts, ms), (tl, ml) = res[f"{step}-{small}"], res[f"{step}-{large}"]
    growth = tl / ts if ts > 0 else float("inf")
    print(f"{step}: {ts:.2f} s, {ms / 1024:.0f} MiB at {small} files; {tl:.2f} s, {ml / 1024:.0f} MiB at"
          f" {large}; time x{growth:.1f}, memory x{ml / ms:.1f} for x{files:.0f} the files "
          + ("(linear or better)" if growth <= files * 1.1 and ml / ms <= files * 1.1 else "(ABOVE LINEAR)"))
PY
