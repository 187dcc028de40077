#!/usr/bin/env bash
# Launch day: many players start their launchers at once against one nginx
# worker, each with an empty client folder, so each fetches the list and every
# archive (`duskmere check`, Downloads 4). Measured in one run:
#   healthy: an nginx with room for everyone
#   saturated: one worker with 128 connections
#   the same with a request rate limit (limit_req, busy answers 503 with
#     Retry-After: 1), a server that cannot serve the crowd as fast as it asks
# and compared: clients that ended with every file correct (goal: all), and the
# requests and connections the saturated server saw against the healthy run's
# (goals: at most 1.5x and 2x).
# Usage: bench/load.sh [build-dir]   (default: $BUILD_DIR or build).
# CLIENTS (default 200), FILES (default 40) and RATE (requests a second the
# saturated server takes, default 400) shape the run; LIMITED=0 leaves the
# rate-limited server out.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-${BUILD_DIR:-build}}
clients=${CLIENTS:-200}
files=${FILES:-40}
rate=${RATE:-400}
limited_run=${LIMITED:-1}
cmake --build "$build" --target duskmere >/dev/null
tool=$(cd "$build" && pwd)/tools/duskmere

work=$(mktemp -d "${TMPDIR:-/tmp}/dm-load-bench-XXXXXX")
state=""
cleanup() {
  [[ -n $state ]] && bash "$root/testing/nginx.sh" stop "$state"
  rm -rf "$work"
}
trap cleanup EXIT

python3 - "$work/game" "$files" <<'PY'
import os, random, sys
out, n = sys.argv[1], int(sys.argv[2])
rng = random.Random(5)
for i in range(n):
    os.makedirs(os.path.join(out, "data"), exist_ok=True)
    with open(os.path.join(out, "data", f"f{i:03d}.dat"), "wb") as f:
        f.write(rng.randbytes(rng.randint(2000, 40000)))
PY
"$tool" publish --threads 4 --startup '*' "$work/game" "$work/out" >/dev/null

# One run: every client at once; prints "correct requests connections seconds".
run() {
  local name=$1
  local out
  out=$(bash testing/nginx.sh start "$work/out")
  local port=${out%% *}
  state=${out#* }
  rm -rf "$work/clients"
  local i
  for i in $(seq 1 "$clients"); do
    mkdir -p "$work/clients/$i"
    printf '[main]\r\nUpdatesUrl=http://127.0.0.1:%s/\r\nDownloads=4\r\n' "$port" \
      >"$work/clients/$i/updater.ini"
  done
  local start=$SECONDS
  for i in $(seq 1 "$clients"); do
    ("$tool" check "$work/clients/$i" >"$work/clients/$i.out" 2>&1; echo $? >"$work/clients/$i.rc") &
  done
  wait
  local seconds=$((SECONDS - start))
  local correct=0
  for i in $(seq 1 "$clients"); do
    if [[ $(cat "$work/clients/$i.rc") == 0 ]] &&
      diff -rq --exclude=updater.ini --exclude=updater.list --exclude=updater.listdata --exclude=updater.state \
        "$work/game" "$work/clients/$i" >/dev/null; then
      correct=$((correct + 1))
    fi
  done
  local requests connections status
  requests=$(wc -l <"$state/conn.log")
  connections=$(awk '{print $1}' "$state/conn.log" | sort -u | wc -l)
  status=$(awk '{print $9}' "$state/access.log" | sort | uniq -c | awk '{printf "%s:%s ", $2, $1}')
  echo "$name: $correct of $clients correct, $requests requests, $connections connections, ${seconds} s; statuses $status" >&2
  grep -h . "$work"/clients/*.out | sort | uniq -c | sort -rn | head -5 >&2 || true
  bash testing/nginx.sh stop "$state"
  state=""
  echo "$correct $requests $connections $seconds"
}

healthy=$(DM_NGINX_CONNECTIONS=4096 run healthy)
saturated=$(DM_NGINX_CONNECTIONS=128 run "one worker, 128 connections")
limited=""
if [[ $limited_run != 0 ]]; then
  limited=$(DM_NGINX_CONNECTIONS=128 \
    DM_NGINX_HTTP="limit_req_zone \$binary_remote_addr zone=all:1m rate=${rate}r/s; limit_req_status 503;" \
    DM_NGINX_SERVER="error_page 503 @busy; location @busy { add_header Retry-After 1 always; return 503; }" \
    DM_NGINX_LOCATION="limit_req zone=all burst=200 nodelay;" run "the same, limited to $rate requests a second")
fi

python3 - "$clients" "$rate" $healthy $saturated $limited <<'PY'
import sys
n, rate = int(sys.argv[1]), int(sys.argv[2])
hc, hr, hn, hs = map(int, sys.argv[3:7])
print(f"{n} players at once, healthy nginx: {hc}/{n} correct, {hr} requests, {hn} connections, {hs} s")
runs = [("one nginx worker, 128 connections", sys.argv[7:11])]
if len(sys.argv) > 11:
    runs.append((f"the same, limit_req {rate} r/s (503, Retry-After: 1)", sys.argv[11:15]))
for name, figures in runs:
    c, r, k, s = map(int, figures)
    print(f"{name}: {c}/{n} correct " + ("ok" if c == n else "BELOW GOAL"))
    print(f"  requests {r} = {r / hr:.2f}x the healthy run's (goal at most 1.5) " + ("ok" if r <= 1.5 * hr else "ABOVE GOAL"))
    print(f"  connections {k} = {k / hn:.2f}x the healthy run's (goal at most 2) " + ("ok" if k <= 2 * hn else "ABOVE GOAL"))
    print(f"  {s} s against {hs} s")
PY
