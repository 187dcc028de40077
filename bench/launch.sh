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
# LARGE and SMALL set the file counts (default 100000 and 1000), RUNS the runs of
# each launch in a round, ROUNDS the rounds (default 3); KEYED=1 signs the lists;
# DELAY_MS puts the latency emulator in front of each server, each direction
# delayed that long (25: a 50 ms round trip).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/games.sh
large=${LARGE:-100000}
small=${SMALL:-1000}
runs=${RUNS:-10}
rounds=${ROUNDS:-3}
bench_begin launch "$@"

# KEYED=1: both games' lists signed, and both launchers holding the key, so each
# launch checks the kept list's signature too.
sign=() keyline=""
if [[ ${KEYED:-0} == 1 ]]; then
  "$tool" keygen "$work/s.key" "$work/p.pub" >/dev/null
  sign=(--sign "$work/s.key")
  keyline="PublicKey=$(sed -n 2p "$work/p.pub")"$'\r\n'
fi

declare -A install
for n in "$large" "$small"; do
  make_game "$work/game$n" "$n"
  "$tool" publish --threads 4 --startup 'system/*' "${sign[@]}" "$work/game$n" "$work/out$n" >/dev/null
  serve_tree "$work/out$n"
  if ((${DELAY_MS:-0} > 0)); then far_link "$DELAY_MS"; fi
  cp -al "$work/game$n" "$work/install$n"
  printf '[main]\r\nUpdatesUrl=http://127.0.0.1:%s/\r\n%s' "$port" "$keyline" \
    >"$work/install$n/updater.ini"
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

# Rounds of both launches, the order turned round each time, so that a machine
# whose load drifts does not favour the one measured second; each round's median
# times give a ratio, and the rounds' median ratio is the result.
for round in $(seq 1 "$rounds"); do
  first=("launch $large files" "$tool check ${install[$large]}")
  second=("launch $small files" "$tool check ${install[$small]}")
  if ((round % 2 == 0)); then
    tmp=("${first[@]}") first=("${second[@]}") second=("${tmp[@]}")
  fi
  hyperfine -N --warmup 2 --runs "$runs" --export-json "$work/launch$round.json" \
    -n "${first[0]}" "${first[1]}" -n "${second[0]}" "${second[1]}" >&2
done

python3 - "$work" "$rounds" "$large" "$small" "$bytes" "$requests" "$list_size" "$stats" <<'PY'
import json, statistics, sys
work, rounds, large, small, sent, requests, size, stats = sys.argv[1:9]
ratios, times = [], []
for r in range(1, int(rounds) + 1):
    t = {x["command"]: x["median"] for x in json.load(open(f"{work}/launch{r}.json"))["results"]}
    tl, ts = t[f"launch {large} files"], t[f"launch {small} files"]
    ratios.append(tl / ts)
    times.append(f"{tl * 1000:.1f}/{ts * 1000:.1f} ms")
sent = int(sent)
print(f"up-to-date launch of {large} files: {sent} bytes from the server in {requests} request(s)"
      f" (the list has {int(size)} bytes; goal at most 2048) " + ("ok" if sent <= 2048 else "ABOVE GOAL"))
r = statistics.median(ratios)
print(f"its time / a {small}-file game's: {r:.2f}, the median of {rounds} rounds "
      f"({', '.join(f'{x:.2f}' for x in ratios)}; {', '.join(times)}; goal at most 1.1) "
      + ("ok" if r <= 1.1 else "ABOVE GOAL"))
print(f"system calls of one launch of {large} files: {stats}")
PY
