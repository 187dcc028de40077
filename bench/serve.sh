#!/usr/bin/env bash
# duskmere serve against nginx on one kept connection: curl fetches 100 chunk-sized
# objects (3,000 bytes each) one after another over a single connection from each
# server, hyperfine times both in the same run, and the ratio is printed (above 1:
# slower than nginx). This is how the chunked update of the demo meets the tool's
# server.
#   bench/serve.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
tool=$(cd "$build" && pwd)/tools/duskmere
work=$(mktemp -d)
nginx_state=""
serve_pid=""
cleanup() {
  [[ -n $serve_pid ]] && kill "$serve_pid" 2> /dev/null && wait "$serve_pid" 2> /dev/null
  [[ -n $nginx_state ]] && bash "$here/../testing/nginx.sh" stop "$nginx_state"
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/site/chunks"
for i in $(seq -w 1 100); do head -c 3000 /dev/urandom > "$work/site/chunks/o$i"; done

"$tool" serve "$work/site" --port 0 > "$work/serve.log" 2>&1 &
serve_pid=$!
for _ in $(seq 100); do
  serve_port=$(sed -n 's|^Serving .* on http://127.0.0.1:\([0-9]*\)/$|\1|p' "$work/serve.log")
  [[ -n $serve_port ]] && break
  sleep 0.05
done
[[ -n $serve_port ]] || { cat "$work/serve.log"; exit 1; }
out=$(bash "$here/../testing/nginx.sh" start "$work/site")
nginx_port=${out%% *}
nginx_state=${out#* }

# One curl, one connection, 100 requests in a row.
requests() {
  for i in $(seq -w 1 100); do printf -- '-o /dev/null http://127.0.0.1:%s/chunks/o%s ' "$1" "$i"; done
}
hyperfine --warmup 1 --runs "${RUNS:-10}" --export-json "$work/times.json" \
  -n "duskmere serve" "curl -sf $(requests "$serve_port")" \
  -n nginx "curl -sf $(requests "$nginx_port")" > "$work/hyperfine.log"
python3 - "$work/times.json" << 'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
print(f"duskmere serve: {r['duskmere serve'] * 1000:.1f} ms, nginx: {r['nginx'] * 1000:.1f} ms "
      f"for 100 requests on one connection")
print(f"duskmere serve / nginx: {r['duskmere serve'] / r['nginx']:.2f}")
PY
