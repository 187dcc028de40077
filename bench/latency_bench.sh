#!/usr/bin/env bash
# Downloads over a link with a round trip, through the latency emulator in front
# of nginx on 127.0.0.1, each against curl on the same archives through the same
# emulator, measured in the same run:
#   many small files: `duskmere check --full` of a client missing all of them
#     with Downloads=8        against curl --parallel --parallel-max 8   goal: at most 1.0
#     with Downloads=1        against one sequential curl process        goal: at most 1.0
#   one large archive under a bandwidth cap: `duskmere check --full`'s time
#     against the cap's own time (size / rate)                           goal: at most 1.1
#   a download killed at half: the bytes the rerun fetches against the rest of
#     the archive                                                        goal: at most rest + 1 MiB
# Usage: bench/latency_bench.sh [build-dir]   (default: $BUILD_DIR or build).
# FILES and SIZE set the small files (default 300 of 8192 bytes), DELAY_MS the
# delay of each direction (default 25), RUNS the runs of each side (default 3),
# BIG_MIB and MBIT the large archive and the cap (default 1024 MiB at 100 Mbit/s;
# its run takes a minute and a half), KILL_MIB the archive of the killed download
# (default 256). BIG_MIB=0 or KILL_MIB=0 leaves that part out.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-${BUILD_DIR:-build}}
files=${FILES:-300}
size=${SIZE:-8192}
delay=${DELAY_MS:-25}
runs=${RUNS:-3}
big_mib=${BIG_MIB:-1024}
mbit=${MBIT:-100}
kill_mib=${KILL_MIB:-256}
if [[ ! -f "$build/build.ninja" && ! -f "$build/Makefile" ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$build.configure.log" 2>&1 ||
    { cat "$build.configure.log"; exit 1; }
fi
cmake --build "$build" --target duskmere >/dev/null
tool=$(cd "$build" && pwd)/tools/duskmere

work=$(mktemp -d "${TMPDIR:-/tmp}/dm-latency-bench-XXXXXX")
state=""
proxies=()
cleanup() {
  local p
  for p in "${proxies[@]}"; do kill "$p" 2>/dev/null || true; done
  [[ -n $state ]] && bash "$root/testing/nginx.sh" stop "$state"
  rm -rf "$work"
}
trap cleanup EXIT

# Starts the emulator in front of nginx with the given extra words; sets $link.
start_link() {
  python3 testing/latency_proxy.py --target "$port" --delay-ms "$delay" --lifetime 1800 "$@" \
    >"$work/link.port" 2>"$work/link.log" &
  proxies+=($!)
  local i
  for i in $(seq 1 100); do
    [[ -s $work/link.port ]] && break
    sleep 0.05
  done
  link=$(head -1 "$work/link.port")
  : >"$work/link.port"
}

# A client folder for the installation at $1 that asks the emulator at $2 with
# Downloads=$3 and MaxKBps=$4.
install() {
  mkdir -p "$1"
  printf '[main]\r\nUpdatesUrl=http://127.0.0.1:%s/\r\nDownloads=%s\r\nMaxKBps=%s\r\n' \
    "$2" "$3" "$4" >"$1/updater.ini"
}

# --- Many small files -------------------------------------------------------
mkdir -p "$work/client/data"
python3 - "$work/client/data" "$files" "$size" <<'PY'
import os, sys
folder, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(count):
    with open(os.path.join(folder, f"f{i:04d}.bin"), "wb") as f:
        f.write(os.urandom(size))
PY
"$tool" publish "$work/client" "$work/site" >/dev/null
out=$(bash testing/nginx.sh start "$work/site")
port=${out%% *}
state=${out#* }
start_link
: >"$work/hosts"
install "$work/p8" "$link" 8 0
install "$work/p1" "$link" 1 0
# curl's list: one url and output per archive, the same archives the check fetches.
for f in "$work"/site/data/*.zip; do
  printf 'url = "http://127.0.0.1:%s/data/%s"\noutput = "%s/curl/%s"\n' \
    "$link" "$(basename "$f")" "$work" "$(basename "$f")"
done >"$work/curl.cfg"
mkdir -p "$work/curl"

# Each side must bring every file before its time means anything.
"$tool" check --full --hosts-file "$work/hosts" "$work/p8" >"$work/p8.out"
grep -qx "All the files have been updated" "$work/p8.out" ||
  { cat "$work/p8.out"; echo "duskmere check did not bring every file" >&2; exit 1; }
cmp <(cd "$work/client" && find data -type f -exec cksum {} + | sort) \
  <(cd "$work/p8" && find data -type f -exec cksum {} + | sort) >/dev/null ||
  { echo "the installation differs from the client" >&2; exit 1; }

# The four take turns, round after round, so that a change in the machine's load
# falls on all of them alike; the medians are compared.
python3 - "$work" "$tool" "$runs" "$files" "$size" "$delay" <<'PY'
import shutil, statistics, subprocess, sys, time
work, tool, runs, files, size, delay = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5]), int(sys.argv[6])
check = lambda d: [tool, "check", "--full", "--hosts-file", f"{work}/hosts", f"{work}/{d}"]
sides = {
    "check Downloads=8": check("p8"),
    "curl --parallel-max 8": ["curl", "-s", "--parallel", "--parallel-max", "8", "-K", f"{work}/curl.cfg"],
    "check Downloads=1": check("p1"),
    "curl sequential": ["curl", "-s", "-K", f"{work}/curl.cfg"],
}
times = {name: [] for name in sides}
for _ in range(runs):
    for name, argv in sides.items():
        for d in ("p8/data", "p1/data", "curl"):
            shutil.rmtree(f"{work}/{d}", ignore_errors=True)
        subprocess.run(["mkdir", "-p", f"{work}/curl"], check=True)
        start = time.monotonic()
        subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times[name].append(time.monotonic() - start)
for name, t in times.items():
    print(f"{name}: " + " ".join(f"{x:.2f}" for x in t) + " s", file=sys.stderr)
r = {name: statistics.median(t) for name, t in times.items()}
what = f"{files} files of {size // 1024} KiB, {2 * delay} ms round trip, median of {runs} rounds"
for ours, peer, goal in (("check Downloads=8", "curl --parallel-max 8", 1.0),
                         ("check Downloads=1", "curl sequential", 1.0)):
    ratio = r[ours] / r[peer]
    mark = "ok" if ratio <= goal else "ABOVE GOAL"
    print(f"{ours} / {peer}: {ratio:.2f} of the peer's time ({r[ours]:.2f} s, {r[peer]:.2f} s,"
          f" {what}, goal at most {goal}) {mark}")
PY
kill "${proxies[-1]}" 2>/dev/null || true

# A site of one random pack of $1 MiB, served by a new nginx through a capped link.
serve_one_pack() {
  rm -rf "$work/client" "$work/site"
  mkdir -p "$work/client"
  head -c "$(($1 * 1024 * 1024))" /dev/urandom >"$work/client/big.pak"
  "$tool" publish "$work/client" "$work/site" >/dev/null
  rm -rf "$work/client"
  bash testing/nginx.sh stop "$state"
  out=$(bash testing/nginx.sh start "$work/site")
  port=${out%% *}
  state=${out#* }
  start_link --mbit "$mbit"
}

# --- One large archive under a cap ------------------------------------------
if ((big_mib > 0)); then
rm -rf "$work/p8" "$work/p1" "$work/curl"
serve_one_pack "$big_mib"
install "$work/big" "$link" 4 0
archive=$(stat -c %s "$work/site/big.pak.zip")
t0=$(date +%s.%N)
"$tool" check --full --hosts-file "$work/hosts" "$work/big" >"$work/big.out"
t1=$(date +%s.%N)
grep -qx "All the files have been updated" "$work/big.out" ||
  { cat "$work/big.out"; echo "the large archive did not arrive" >&2; exit 1; }
python3 - "$t0" "$t1" "$archive" "$mbit" "$delay" <<'PY'
import sys
t0, t1, size, mbit, delay = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
cap = size * 8 / (mbit * 1e6)
ratio = (t1 - t0) / cap
mark = "ok" if ratio <= 1.1 else "ABOVE GOAL"
print(f"check of a {size / 2**30:.2f} GiB archive / the cap's time: {ratio:.3f} ({t1 - t0:.1f} s,"
      f" cap {cap:.1f} s at {mbit:g} Mbit/s, {2 * delay} ms round trip, goal at most 1.1) {mark}")
PY
rm -rf "$work/big"
kill "${proxies[-1]}" 2>/dev/null || true
fi

# --- A download killed at half ----------------------------------------------
if ((kill_mib > 0)); then
serve_one_pack "$kill_mib"
install "$work/kill" "$link" 4 0
archive=$(stat -c %s "$work/site/big.pak.zip")
"$tool" check --full --hosts-file "$work/hosts" "$work/kill" >/dev/null 2>&1 &
check=$!
part=$work/kill/big.pak.utmp.part
while kill -0 "$check" 2>/dev/null; do
  have=$(stat -c %s "$part" 2>/dev/null || echo 0)
  ((have >= archive / 2)) && break
  sleep 0.05
done
kill -KILL "$check" 2>/dev/null || true
wait "$check" 2>/dev/null || true
kept=$(stat -c %s "$part")
# nginx logs the killed request once the emulator has let go of its connection;
# only the rerun's requests may count.
for i in $(seq 1 300); do
  grep -q 'big\.pak\.zip' "$state/access.log" && break
  sleep 0.1
done
: >"$state/access.log"
"$tool" check --full --hosts-file "$work/hosts" "$work/kill" >"$work/kill.out"
grep -qx "All the files have been updated" "$work/kill.out" ||
  { cat "$work/kill.out"; echo "the rerun did not finish the archive" >&2; exit 1; }
sent=$(awk '$7 ~ /big\.pak\.zip/ {s += $10} END {print s + 0}' "$state/access.log")
python3 - "$archive" "$kept" "$sent" <<'PY'
import sys
archive, kept, sent = map(int, sys.argv[1:4])
rest = archive - kept
mark = "ok" if sent <= rest + (1 << 20) else "ABOVE GOAL"
print(f"rerun after a kill at half: {sent / 2**20:.1f} MiB fetched for the {rest / 2**20:.1f} MiB left"
      f" ({(sent - rest) / 2**20:+.2f} MiB, goal at most rest + 1 MiB) {mark}")
PY
fi
