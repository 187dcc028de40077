#!/usr/bin/env bash
# duskmere fetch against a real nginx on 127.0.0.1: the exit statuses, the file
# left behind in each case and the User-Agent sent.
set -u
tool=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
state=""
cleanup() {
  [[ -n $state ]] && bash "$here/../testing/nginx.sh" stop "$state"
  rm -rf "$work"
}
trap cleanup EXIT
fails=0
check() {  # check NAME CONDITION-COMMAND...
  local name=$1
  shift
  if ! "$@"; then
    echo "FAIL $name"
    fails=$((fails + 1))
  fi
}

mkdir -p "$work/site/system" "$work/client"
head -c 70000 /dev/urandom >"$work/site/system/Engine.dll.zip"
out=$(bash "$here/../testing/nginx.sh" start "$work/site") || exit 1
port=${out%% *}
state=${out#* }
url="http://127.0.0.1:$port"

"$tool" fetch --agent Updater.exe "$url/system/Engine.dll.zip" "$work/client/Engine.utmp"
check "whole body: status 0" test $? -eq 0
check "whole body: same bytes" cmp -s "$work/site/system/Engine.dll.zip" "$work/client/Engine.utmp"
check "agent sent" grep -q '"GET /system/Engine.dll.zip HTTP/1.1" 200 .* "Updater.exe"$' "$state/access.log"

printf 'previous' >"$work/client/kept"
err=$("$tool" fetch "$url/missing.zip" "$work/client/kept" 2>&1 >/dev/null)
check "404: status 1" test $? -eq 1
check "404: old file untouched" test "$(cat "$work/client/kept")" = previous
check "404: says why and what" test "$err" = "Cannot fetch $url/missing.zip: The server answered 404"

# A port nothing listens on: one the system hands out, let go at once.
closed=$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
err=$("$tool" fetch "http://127.0.0.1:$closed/x.zip" "$work/client/kept" 2>&1 >/dev/null)
check "refused: status 1" test $? -eq 1
check "refused: says why" test "$err" = "Cannot fetch http://127.0.0.1:$closed/x.zip: Couldn't connect to server"

err=$("$tool" fetch "$url/system/Engine.dll.zip" "$work/client/none/x" 2>&1 >/dev/null)
check "unwritable: status 2" test $? -eq 2
check "unwritable: message names the file" grep -q "\"$work/client/none/x\"" <<<"$err"
check "unwritable: no file left" test -z "$(ls "$work/client" | grep -v -x -e Engine.utmp -e kept)"

if ((fails > 0)); then
  echo "$fails failed"
  exit 1
fi
echo "fetch: all passed"
