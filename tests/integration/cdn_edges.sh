#!/usr/bin/env bash
# A signed tree published with content names, behind real caching proxies: two
# nginx edges (over TLS with HTTP/2, as players meet them) in front of a shield
# cache in front of the origin, as docs/server.md sets them up. Launchers through both edges end correct while the
# origin serves each content-named object once and no "<path>.zip" at all; an
# edge that keeps "<path>.zip" past a publish no longer fails the changed file,
# since the launcher asks for its content name; a content name the server lacks
# falls back to "<path>.zip".
#   tests/integration/cdn_edges.sh path/to/duskmere
set -uo pipefail
tool=$(realpath "$1")
here=$(cd "$(dirname "$0")/../.." && pwd)
source "$here/testing/shell_test.sh"

# start NAME ARGS...: nginx.sh ARGS; sets NAME_port and NAME_state.
start() {
  local name=$1 port state
  shift
  read -r port state < <(bash "$here/testing/nginx.sh" "$@") || true
  [[ -n $port && -n $state ]] || { echo "FAIL: nginx $*"; exit 1; }
  nginx_states+=("$state")
  printf -v "${name}_port" %s "$port"
  printf -v "${name}_state" %s "$state"
}

client=$work/client
mkdir -p "$client/system" "$client/maps"
for i in 1 2 3 4 5 6; do head -c $((i * 7000)) /dev/urandom > "$client/maps/m$i.dat"; done
head -c 90000 /dev/urandom > "$client/system/Engine.dll"
printf 'the readme\r\n' > "$client/readme.txt"
"$tool" keygen "$work/s.key" "$work/p.pub" > /dev/null || { echo "FAIL: keygen"; exit 1; }
key=$(sed -n 2p "$work/p.pub")
publish() {
  sleep 1  # a new list never shares the second, and so the validator, of the last
  "$tool" publish "$client" "$work/pub" --content-names --sign "$work/s.key" > "$work/publish.out" \
    || { cat "$work/publish.out"; echo "FAIL: publish"; exit 1; }
}
publish

bash "$here/testing/make_ca.sh" "$work/ca" > /dev/null || { echo "FAIL: make_ca"; exit 1; }
export DM_CA_FILE=$work/ca/ca.pem
tls=(--tls "$work/ca/server.pem" "$work/ca/server.key")
DM_NGINX_CACHE_HEADERS=1 start origin start "$work/pub"
start shield edge "http://127.0.0.1:$origin_port/"
start edge_a edge "http://127.0.0.1:$shield_port/" "${tls[@]}"
start edge_b edge "http://127.0.0.1:$shield_port/" "${tls[@]}"
# An edge told to keep archives and their signatures for an hour, whatever the
# origin says (content/ is kept as before).
DM_NGINX_SERVER="location ~ \\.zip(\\.minisig)?\$ { proxy_pass http://127.0.0.1:$origin_port;
  proxy_cache edge; proxy_cache_valid 200 1h; proxy_ignore_headers Cache-Control Expires; }" \
  start stale edge "http://127.0.0.1:$origin_port/" "${tls[@]}"
: > "$origin_state/access.log"  # the edges' start-up probes

# install NAME PORT: an empty client folder fetching from https://127.0.0.1:PORT.
install() {
  mkdir -p "$work/$1"
  printf '[main]\r\nUpdatesUrl=https://127.0.0.1:%s/\r\nPublicKey=%s\r\nDownloads=4\r\n' "$2" "$key" \
    > "$work/$1/updater.ini"
}
correct() {  # correct NAME: every client file is in that installation as published
  local f
  for f in maps/m1.dat maps/m2.dat maps/m3.dat maps/m4.dat maps/m5.dat maps/m6.dat \
    system/Engine.dll readme.txt; do
    cmp -s "$client/$f" "$work/$1/$f" || fail "$1: $f is not the published one after: $stage"
  done
}
check() {  # check NAME: a Full Check of it
  "$tool" check --full --hosts-file "$work/hosts" "$work/$1" > "$work/$1.out" 2>&1 \
    || fail "$1: check exited $? after: $stage ($(tail -3 "$work/$1.out"))"
}
printf '127.0.0.1 localhost\n' > "$work/hosts"

stage="four launchers at once through two edges"
install a1 "$edge_a_port"
install a2 "$edge_a_port"
install b1 "$edge_b_port"
install b2 "$edge_b_port"
pids=()
for n in a1 a2 b1 b2; do
  check "$n" &
  pids+=($!)
done
wait "${pids[@]}"
for n in a1 a2 b1 b2; do correct "$n"; done
# Eight archives, eight signatures: each named object once at the origin.
mapfile -t names < <(sed -n 's/^N[0-9]*=[^|]*|[^|]*|\([^|\r]*\).*/\1/p' "$work/pub/updates.lst")
[[ ${#names[@]} == 8 ]] || fail "the list names ${#names[@]} content objects, want 8"
for name in "${names[@]}"; do
  for object in "$name" "$name.minisig"; do
    n=$(grep -c "GET /$object HTTP" "$origin_state/access.log")
    [[ $n == 1 ]] || fail "the origin served $object $n times, want once"
  done
done
plain=$(grep -v 'GET /content/' "$origin_state/access.log" | grep -c '\.zip\(\.minisig\)\? HTTP')
[[ $plain == 0 ]] || fail "the origin served $plain archives or signatures by <path>.zip"
for e in edge_a edge_b; do
  s=${e}_state
  grep -q '"GET /content/[^"]* HTTP/2.0"' "${!s}/access.log" || fail "$e was not asked over HTTP/2"
  hits=$(grep -c 'GET /content/' "${!s}/access.log")
  # Two launchers' 16 each (a fetch tried again on the way asks once more).
  ((hits >= 32)) || fail "$e served $hits content objects, want 32 (two launchers)"
done

stage="a publish while an edge keeps <path>.zip"
install s1 "$stale_port"
check s1
correct s1
# What a launcher that knows no content names fetches, the edge now keeps.
for f in maps/m3.dat system/Engine.dll; do
  curl -s --cacert "$DM_CA_FILE" -o /dev/null "https://127.0.0.1:$stale_port/$f.zip"
  curl -s --cacert "$DM_CA_FILE" -o /dev/null "https://127.0.0.1:$stale_port/$f.zip.minisig"
done
head -c 21000 /dev/urandom > "$client/maps/m3.dat"
head -c 90000 /dev/urandom > "$client/system/Engine.dll"
publish
curl -s --cacert "$DM_CA_FILE" -o "$work/kept.zip" "https://127.0.0.1:$stale_port/maps/m3.dat.zip"
cmp -s "$work/kept.zip" "$work/pub/maps/m3.dat.zip" \
  && fail "the edge did not keep the old maps/m3.dat.zip: the fault is not there to meet"
: > "$stale_state/access.log"
check s1
correct s1
grep -q 'GET /maps/m3.dat.zip' "$stale_state/access.log" \
  && fail "the launcher asked the edge for maps/m3.dat.zip"
grep -q 'GET /content/' "$stale_state/access.log" || fail "no content name asked of the edge"

stage="a content name the server lacks"
printf 'a changed readme\r\n' > "$client/readme.txt"
publish
readme=$(sed -n 's/^N[0-9]*=readme.txt|[^|]*|\([^|\r]*\).*/\1/p' "$work/pub/updates.lst")
[[ -n $readme ]] || fail "no content name for readme.txt"
[[ -n $readme ]] && rm -f "$work/pub/$readme" "$work/pub/$readme.minisig"
: > "$origin_state/access.log"
check a1
correct a1
grep -q "GET /$readme HTTP.* 404 " "$origin_state/access.log" || fail "readme.txt's content name not asked"
grep -q 'GET /readme.txt.zip HTTP.* 200 ' "$origin_state/access.log" || fail "no fall back to readme.txt.zip"

finish cdn_edges
