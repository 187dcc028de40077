#!/usr/bin/env bash
# Launch day behind a CDN: many players with empty client folders start their
# launchers at once (`duskmere check --full`, Downloads 4), half of them through
# one caching nginx edge and half through another (over TLS with HTTP/2, a
# throwaway CA's certificate through DM_CA_FILE), both in front of a shield
# cache in front of the origin, set up as docs/server.md says (testing/nginx.sh
# edge). Measured in one run, each on fresh caches:
#   content names: the tree published with --content-names
#   <path>.zip only: the same client published without them (the peer)
# and compared: the bytes the origin sent (headers included) against one
# release's bytes (the list, its signature, every archive and signature; goal at
# most 1.2x), and the clients that ended with every file correct (goal: all).
# Usage: bench/cdn.sh [build-dir]   (default: $BUILD_DIR or build).
# CLIENTS (default 100) and MIB (the client's size, default 16) shape the run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-${BUILD_DIR:-build}}
clients=${CLIENTS:-100}
mib=${MIB:-16}
cmake --build "$build" --target duskmere >/dev/null
tool=$(cd "$build" && pwd)/tools/duskmere

work=$(mktemp -d "${TMPDIR:-/tmp}/dm-cdn-bench-XXXXXX")
states=()
stop_all() {
  local s
  for s in "${states[@]}"; do bash "$root/testing/nginx.sh" stop "$s"; done
  states=()
}
cleanup() {
  stop_all
  rm -rf "$work"
}
trap cleanup EXIT

python3 bench/make_client.py "$work/game" "$mib" >/dev/null
"$tool" keygen "$work/s.key" "$work/p.pub" >/dev/null
key=$(sed -n 2p "$work/p.pub")
bash testing/make_ca.sh "$work/ca" >/dev/null
export DM_CA_FILE=$work/ca/ca.pem
tls=(--tls "$work/ca/server.pem" "$work/ca/server.key")
"$tool" publish --threads 4 --sign "$work/s.key" --content-names "$work/game" "$work/named" >/dev/null
"$tool" publish --threads 4 --sign "$work/s.key" "$work/game" "$work/plain" >/dev/null

# One release's bytes: what one empty client needs of the tree.
release_bytes() {
  find "$1" -type f \( -name 'updates.lst*' -o -name '*.zip' -o -name '*.zip.minisig' \) \
    -not -path "$1/content/*" -printf '%s\n' | awk '{s += $1} END {print s}'
}

# start VAR ARGS...: nginx.sh ARGS; VAR_port, VAR_state.
start() {
  local name=$1 out
  shift
  out=$(bash testing/nginx.sh "$@")
  states+=("${out#* }")
  printf -v "${name}_port" %s "${out%% *}"
  printf -v "${name}_state" %s "${out#* }"
}

# One run over tree: prints "correct origin_bytes edge_bytes seconds".
run() {
  local tree=$1
  DM_NGINX_CACHE_HEADERS=1 DM_NGINX_CONNECTIONS=4096 start origin start "$tree"
  DM_NGINX_CONNECTIONS=4096 start shield edge "http://127.0.0.1:$origin_port/"
  DM_NGINX_CONNECTIONS=4096 start edge_a edge "http://127.0.0.1:$shield_port/" "${tls[@]}"
  DM_NGINX_CONNECTIONS=4096 start edge_b edge "http://127.0.0.1:$shield_port/" "${tls[@]}"
  : >"$origin_state/sent.log" # the edges' start-up probes
  : >"$shield_state/sent.log"
  rm -rf "$work/clients"
  local i port
  for i in $(seq 1 "$clients"); do
    mkdir -p "$work/clients/$i"
    port=$edge_a_port
    ((i % 2 == 0)) && port=$edge_b_port
    printf '[main]\r\nUpdatesUrl=https://127.0.0.1:%s/\r\nPublicKey=%s\r\nDownloads=4\r\n' \
      "$port" "$key" >"$work/clients/$i/updater.ini"
  done
  printf '127.0.0.1 localhost\n' >"$work/hosts"
  local start=$SECONDS
  for i in $(seq 1 "$clients"); do
    ("$tool" check --full --hosts-file "$work/hosts" "$work/clients/$i" >"$work/clients/$i.out" 2>&1
    echo $? >"$work/clients/$i.rc") &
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
  grep -h ERROR "$work"/clients/*.out | sort | uniq -c | sort -rn | head -5 >&2 || true
  local origin edges
  origin=$(awk '{s += $2} END {print s + 0}' "$origin_state/sent.log")
  edges=$(cat "$edge_a_state/sent.log" "$edge_b_state/sent.log" | awk '{s += $2} END {print s + 0}')
  stop_all
  echo "$correct $origin $edges $seconds"
}

release=$(release_bytes "$work/named")
named=$(run "$work/named")
plain=$(run "$work/plain")

python3 - "$clients" "$mib" "$release" $named $plain <<'PY'
import sys
n, mib, release = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
rows = (("content names", sys.argv[4:8]), ("<path>.zip only (the peer)", sys.argv[8:12]))
print(f"{n} players with empty clients through two caching edges and a shield;"
      f" a {mib} MiB client, one release {release} bytes")
for name, (c, o, e, s) in ((r[0], map(int, r[1])) for r in rows):
    print(f"{name}: {c}/{n} correct, origin sent {o} bytes = {o / release:.2f}x one release"
          f"{' (goal at most 1.2)' if name == 'content names' else ''}, the edges sent {e} bytes ({e / release:.1f}x), {s} s")
named_origin, plain_origin = int(sys.argv[5]), int(sys.argv[9])
print(f"origin bytes with content names against the peer's: {named_origin / plain_origin:.3f}x")
ok = int(sys.argv[4]) == n and named_origin <= 1.2 * release
print("goals met" if ok else "GOALS NOT MET")
PY
