#!/usr/bin/env bash
# A published tree served by a real nginx brings an out-of-date installation up
# to date through duskmere check, and a second run fetches nothing.
#   tests/integration/publish_nginx.sh path/to/duskmere
set -uo pipefail
tool=$(realpath "$1")
here=$(cd "$(dirname "$0")/../.." && pwd)
source "$here/testing/shell_test.sh"

# The client as the server side has it.
client=$work/client
mkdir -p "$client/system" "$client/maps/deep"
head -c 400000 /dev/urandom > "$client/system/Engine.dll"
printf 'abc' > "$client/system/sample.txt"
seq 1 50000 > "$client/maps/World01.map"
: > "$client/maps/deep/empty.dat"
printf 'the readme\r\n' > "$client/root.txt"

"$tool" publish "$client" "$work/pub" --startup 'system/*' --server 192.0.2.7 --modify-host \
  > "$work/publish.out" || { cat "$work/publish.out"; echo "FAIL: publish"; exit 1; }
read -r port state < <(bash "$here/testing/nginx.sh" start "$work/pub") || { echo "FAIL: nginx"; exit 1; }
[[ -n $port && -n $state ]] || { echo "FAIL: nginx did not start"; exit 1; }
nginx_states+=("$state")

# An installation that is out of date: old files, missing files, one current file.
inst=$work/install
mkdir -p "$inst/system" "$inst/maps/deep"
printf '[main]\r\nNewsUrl=http://127.0.0.1:%s/news.html\r\nUpdatesUrl=http://127.0.0.1:%s/\r\n' \
  "$port" "$port" > "$inst/updater.ini"
printf 'an old build' > "$inst/system/Engine.dll"
printf 'old map' > "$inst/maps/World01.map"
: > "$inst/maps/deep/empty.dat"
cp "$client/root.txt" "$inst/root.txt"
printf '127.0.0.1 localhost\n' > "$work/hosts"

same() {  # same FILE...: each client file equals the installed one
  local f
  for f in "$@"; do
    cmp -s "$client/$f" "$inst/$f" || fail "$f differs from the client after: $stage"
  done
}
zip_requests() { grep -c '\.zip HTTP' "$state/access.log" || true; }

stage="the start-up check"
out=$("$tool" check "$inst" 2>&1) || fail "check exited $? ($out)"
same system/Engine.dll system/sample.txt root.txt
cmp -s "$client/maps/World01.map" "$inst/maps/World01.map" && fail "the start-up check fetched a Full Check file"
[[ $out == *"Downloading Engine.dll ..."* ]] || fail "no Downloading text in: $out"
[[ $(zip_requests) == 2 ]] || fail "start-up check fetched $(zip_requests) archives, want 2"

stage="Full Check"
out=$("$tool" check --full --hosts-file "$work/hosts" "$inst" 2>&1) || fail "check --full exited $? ($out)"
same system/Engine.dll system/sample.txt maps/World01.map maps/deep/empty.dat root.txt
[[ $out == *"All the files have been updated"* ]] || fail "Full Check ended with: $out"
grep -q '192\.0\.2\.7' "$work/hosts" || fail "hosts file not pointed at the server: $(cat "$work/hosts")"
grep -q '^127\.0\.0\.1 localhost' "$work/hosts" || fail "hosts file lost its own line"
[[ $(zip_requests) == 3 ]] || fail "after Full Check $(zip_requests) archives fetched, want 3"

stage="the second runs"
: > "$state/access.log"
for args in "" "--full --hosts-file $work/hosts"; do
  # shellcheck disable=SC2086
  out=$("$tool" check --reports $args "$inst" 2>&1) || fail "second check $args exited $? ($out)"
  [[ $out == *"Downloading"* ]] && fail "second check $args downloaded: $out"
done
same system/Engine.dll system/sample.txt maps/World01.map maps/deep/empty.dat root.txt
[[ $(zip_requests) == 0 ]] || fail "the second runs fetched $(zip_requests) archives"
grep -q 'GET /updates.lst' "$state/access.log" || fail "the second runs did not fetch the list"

# A change on the server side reaches the installation with one archive.
stage="a re-publish"
printf 'abcd' > "$client/system/sample.txt"
"$tool" publish "$client" "$work/pub" --startup 'system/*' --server 192.0.2.7 --modify-host \
  > "$work/publish.out" || fail "re-publish"
grep -q ': 1 packed, 4 unchanged' "$work/publish.out" || fail "re-publish said: $(cat "$work/publish.out")"
: > "$state/access.log"
"$tool" check "$inst" > /dev/null 2>&1 || fail "check after re-publish"
same system/sample.txt
[[ $(zip_requests) == 1 ]] || fail "after the re-publish $(zip_requests) archives fetched, want 1"

if ((fails > 0)); then
  echo "$fails failure(s)"
  exit 1
fi
echo "publish + nginx + check: ok"
