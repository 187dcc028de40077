#!/usr/bin/env bash
# duskmere.exe under Wine brings an installation up to date from a published tree
# served by nginx on 127.0.0.1: the start-up pass, then Full Check, which rewrites
# the hosts file of the Wine prefix's Windows folder (and "hosts.msn" instead once
# that exists beside it), and second runs that fetch nothing. A large file of the
# start-up group is brought up to date from its chunks, the old copy's kept.
#   tests/windows/check_wine.sh path/to/duskmere.exe path/to/linux/duskmere WINEPREFIX
set -uo pipefail
exe=$(realpath "$1")
host_tool=$(realpath "$2")
prefix=$3
here=$(cd "$(dirname "$0")/../.." && pwd)
wine() { bash "$here/testing/wine-run.sh" "$prefix" "$@"; }
work=$(mktemp -d)
state=""
etc=$prefix/drive_c/windows/system32/drivers/etc
cleanup() {
  [[ -n $state ]] && bash "$here/testing/nginx.sh" stop "$state"
  [[ -f $work/hosts.saved ]] && cp "$work/hosts.saved" "$etc/hosts"
  rm -f "$etc/hosts.msn"
  rm -rf "$work"
}
trap cleanup EXIT
fails=0
fail() {
  echo "FAIL: $*"
  fails=$((fails + 1))
}

# The client as the server side has it, published by the Linux tool.
client=$work/client
mkdir -p "$client/system" "$client/maps/deep"
head -c 300000 /dev/urandom >"$client/system/Engine.dll"
printf 'abc' >"$client/system/sample.txt"
seq 1 40000 >"$client/maps/World01.map"
head -c 3000000 /dev/urandom >"$work/old.pak"  # the old release: its last 200 kB change
{ head -c 2800000 "$work/old.pak"; head -c 200000 /dev/urandom; } >"$client/system/Textures.pak"
: >"$client/maps/deep/empty.dat"
"$host_tool" publish "$client" "$work/pub" --startup 'system/*' --server 127.0.0.1 --modify-host \
  >"$work/publish.out" || { cat "$work/publish.out"; echo "FAIL: publish"; exit 1; }
read -r port state < <(bash "$here/testing/nginx.sh" start "$work/pub") || { echo "FAIL: nginx"; exit 1; }
[[ -n $port && -n $state ]] || { echo "FAIL: nginx did not start"; exit 1; }

# An out-of-date installation in a folder whose name holds a blank.
inst="$work/my game"
mkdir -p "$inst/system" "$inst/maps/deep"
printf '[main]\r\nUpdatesUrl=http://127.0.0.1:%s/\r\n' "$port" >"$inst/updater.ini"
printf 'an old build' >"$inst/system/Engine.dll"
printf 'old map' >"$inst/maps/World01.map"
cp "$work/old.pak" "$inst/system/Textures.pak"
: >"$inst/maps/deep/empty.dat"

# The prefix's own hosts file is the system's hosts file of the Windows program.
wine "$exe" --help >/dev/null 2>&1  # makes the prefix on first use
[[ -f $etc/hosts ]] || { echo "FAIL: no hosts file in the Wine prefix"; exit 1; }
cp "$etc/hosts" "$work/hosts.saved"
printf '127.0.0.1 localhost\r\n10.9.9.9 %s\r\n' "$(grep -o 'DM_LIVE_LOGIN_HOST:STRING=.*' \
  "$(dirname "$exe")/../CMakeCache.txt" | cut -d= -f2)" >"$etc/hosts"
cp "$etc/hosts" "$work/hosts.before"

same() {  # same FILE...: each client file equals the installed one
  local f
  for f in "$@"; do
    cmp -s "$client/$f" "$inst/$f" || fail "$f differs from the client after: $stage"
  done
}
zip_requests() { grep -c '\.zip HTTP' "$state/access.log" || true; }

stage="the start-up check"
out=$(cd "$inst" && wine "$exe" check 2>&1) || fail "check exited $? ($out)"
same system/Engine.dll system/sample.txt system/Textures.pak
cmp -s "$client/maps/World01.map" "$inst/maps/World01.map" && fail "the start-up check fetched a Full Check file"
[[ $out == *"Downloading Engine.dll ..."* ]] || fail "no Downloading text in: $out"
[[ $(zip_requests) == 2 ]] || fail "start-up check fetched $(zip_requests) archives, want 2"
# The old copy is open while the new one is assembled: replacing it must work on Windows.
[[ $out == *"chunks not used"* ]] && fail "the chunked update fell back to the archive: $out"
saved=$(grep -o '[0-9]* bytes saved by chunks' <<<"$out" | cut -d' ' -f1)
((${saved:-0} >= 2000000)) || fail "chunks saved ${saved:-no} bytes of the 2.8 MB kept, want 2 MB or more: $out"
grep -q '"duskmere.exe"$' "$state/access.log" || fail "agent is not the program's name: $(tail -1 "$state/access.log")"
[[ -e $inst/updates.lst ]] && fail "updates.lst left behind"
cmp -s "$etc/hosts" "$work/hosts.before" || fail "the start-up check changed the hosts file"

stage="Full Check"
out=$(cd "$inst" && wine "$exe" check --full 2>&1) || fail "check --full exited $? ($out)"
same system/Engine.dll system/sample.txt system/Textures.pak maps/World01.map maps/deep/empty.dat
[[ $out == *"All the files have been updated"* ]] || fail "Full Check ended with: $out"
hosts=$(cat "$etc/hosts")
[[ $hosts == *$'\r\n# 10.9.9.9 '* ]] || fail "the old login entry is not commented out: $hosts"
[[ $hosts == *$'# Added By DuskmereUpdater -------------------\r\n127.0.0.1 '* ]] ||
  fail "no block for the server in the prefix's hosts file: $hosts"
[[ $hosts == '127.0.0.1 localhost'$'\r\n'* ]] || fail "the hosts file lost its own line: $hosts"
[[ $(zip_requests) == 3 ]] || fail "after Full Check $(zip_requests) archives fetched, want 3"

stage="the second runs"
: >"$state/access.log"
cp "$etc/hosts" "$work/hosts.after"
for args in "" "--full"; do
  # shellcheck disable=SC2086
  out=$(cd "$inst" && wine "$exe" check --reports $args 2>&1) || fail "second check $args exited $? ($out)"
  [[ $out == *"Downloading"* ]] && fail "second check $args downloaded: $out"
done
same system/Engine.dll system/sample.txt maps/World01.map maps/deep/empty.dat
[[ $(zip_requests) == 0 ]] || fail "the second runs fetched $(zip_requests) archives"
cmp -s "$etc/hosts" "$work/hosts.after" || fail "a second Full Check changed the mapped hosts file"

stage="hosts.msn"
printf '10.9.9.9 other\r\n' >"$etc/hosts.msn"
out=$(cd "$inst" && wine "$exe" check --full 2>&1) || fail "check --full with hosts.msn exited $? ($out)"
cmp -s "$etc/hosts" "$work/hosts.after" || fail "hosts was rewritten though hosts.msn is there"
grep -q '^# Added By DuskmereUpdater' "$etc/hosts.msn" || fail "hosts.msn not rewritten: $(cat "$etc/hosts.msn")"

if ((fails > 0)); then
  echo "$fails check(s) failed"
  exit 1
fi
echo "duskmere.exe under Wine: start-up pass, Full Check, hosts and hosts.msn rewrites, second runs: all passed"
