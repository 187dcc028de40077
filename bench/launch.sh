#!/usr/bin/env bash
# An up-to-date launch (`duskmere check`: the lock and its sweep, the list fetch,
# the start-up group queued and checked) of a game of many small files against the
# same launch of a game of few, both served by nginx on 127.0.0.1, in one run:
#   the bytes the server sends for one launch of the large game   goal: at most 2 KiB
#   its time against the small game's                            goal: at most 1.1
#   the file-status calls of one launch (strace), for the record
# Both games have the same start-up group (20 files under system/); the rest of
# their files is the Full Check group.
# Usage: bench/launch.sh [build-dir]   (default: $BUILD_DIR or build).
# LARGE and SMALL set the file counts (default 100000 and 1000), RUNS the runs.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/games.sh
large=${LARGE:-100000}
small=${SMALL:-1000}
runs=${RUNS:-10}
bench_begin launch "$@"

declare -A install
for n in "$large" "$small"; do
  make_game "$work/game$n" "$n"
  "$tool" publish --threads 4 --startup 'system/*' "$work/game$n" "$work/out$n" >/dev/null
  serve_tree "$work/out$n"
  cp -al "$work/game$n" "$work/install$n"
  printf '[main]\r\nUpdatesUrl=http://127.0.0.1:%s/\r\n' "$port" >"$work/install$n/updater.ini"
  install[$n]=$work/install$n
  # The first launch fetches the whole list and keeps it.
  "$tool" check "$work/install$n" >/dev/null || { echo "game $n is not up to date" >&2; exit 1; }
done

state_large=${bench_states[0]}
before=$(wc -l <"$state_large/sent.log")
"$tool" check "${install[$large]}" >/dev/null
bytes=$(tail -n +$((before + 1)) "$state_large/sent.log" | awk '{s += $2} END {print s + 0}')
requests=$(($(wc -l <"$state_large/sent.log") - before))
list_size=$(stat -c %s "$work/out$large/updates.lst")
stats=$(strace -f -c -e trace=newfstatat,statx,openat,getdents64 -o "$work/strace.txt" \
  "$tool" check "${install[$large]}" >/dev/null && awk '$NF ~ /^(newfstatat|statx|openat|getdents64)$/ {print $NF "=" $4}' "$work/strace.txt" | paste -sd' ')

hyperfine -N --warmup 2 --runs "$runs" --export-json "$work/launch.json" \
  -n "launch $large files" "$tool check ${install[$large]}" \
  -n "launch $small files" "$tool check ${install[$small]}" >&2

python3 - "$work/launch.json" "$large" "$small" "$bytes" "$requests" "$list_size" "$stats" <<'PY'
import json, sys
path, large, small, sent, requests, size, stats = sys.argv[1:8]
t = {r["command"]: r["median"] for r in json.load(open(path))["results"]}
tl, ts = t[f"launch {large} files"], t[f"launch {small} files"]
sent = int(sent)
print(f"up-to-date launch of {large} files: {sent} bytes from the server in {requests} request(s)"
      f" (the list has {int(size)} bytes; goal at most 2048) " + ("ok" if sent <= 2048 else "ABOVE GOAL"))
r = tl / ts
print(f"its time / a {small}-file game's: {r:.2f} ({tl * 1000:.1f} ms / {ts * 1000:.1f} ms, goal at most 1.1) "
      + ("ok" if r <= 1.1 else "ABOVE GOAL"))
print(f"system calls of one launch of {large} files: {stats}")
PY
