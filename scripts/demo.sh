#!/usr/bin/env bash
# The launcher's main job on a bundled local default: builds, makes a small sample
# client, publishes it, serves it on 127.0.0.1, prepares an out-of-date
# installation and brings it up to date: in the launcher window when a display is
# there (or with --window), else with `duskmere check`. The server stops at the end.
#   bash scripts/demo.sh [--window | --check] [--keep]
set -euo pipefail
cd "$(dirname "$0")/.."
mode=auto keep=no
for a in "$@"; do
  case $a in
    --window) mode=window ;;
    --check) mode=check ;;
    --keep) keep=yes ;;
    *) echo "usage: bash scripts/demo.sh [--window | --check] [--keep]" >&2; exit 1 ;;
  esac
done
echo "== Building (installs what is missing)"
bash scripts/build.sh > /tmp/duskmere-demo-build.log 2>&1 || { tail -40 /tmp/duskmere-demo-build.log; exit 1; }
tool=$PWD/build/tools/duskmere
window=$PWD/build/app/DuskmereUpdater
if [[ $mode == auto ]]; then
  if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" && -x $window ]]; then mode=window; else mode=check; fi
fi

work=$(mktemp -d /tmp/duskmere-demo.XXXXXX)
server_pid=""
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2> /dev/null && wait "$server_pid" 2> /dev/null
  if [[ $keep == yes ]]; then echo "== Kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

echo "== Making a sample client in $work/client"
client=$work/client
mkdir -p "$client/system" "$client/maps" "$client/textures"
printf 'Duskmere client 1.1\n' > "$client/version.txt"
head -c 300000 /dev/urandom > "$client/system/Engine.dll"
head -c 120000 /dev/urandom > "$client/system/Core.dll"
seq 1 200000 | sed 's/^/tile /' > "$client/maps/World01.map"
head -c 48000000 /dev/urandom > "$client/textures/Terrain.pak"   # large enough to watch the gauge
printf '[Video]\r\nGamePlayViewportX=1024\r\nGamePlayViewportY=768\r\nColorBits=32\r\n' > "$client/system/option.ini"

echo "== Publishing it to $work/tree"
"$tool" publish "$client" "$work/tree" --startup 'system/*' --startup version.txt \
  --server 127.0.0.1 --modify-host
cat > "$work/tree/news.html" <<'HTML'
<!doctype html><html><head><meta charset="utf-8"><title>Duskmere news</title>
<style>body{background:#0d1119;color:#c9c2b0;font:14px Georgia,serif;margin:24px 40px}
h1{color:#d8b25a;font-weight:normal;letter-spacing:2px}h2{color:#8fa7c4;font-weight:normal}
p{line-height:1.5}.date{color:#6b7a8c;font-size:12px}</style></head><body>
<h1>News from the realm of Duskmere</h1>
<h2>Patch 1.1: the Terrain of the Eastern Marches</h2><p class="date">a local demo server</p>
<p>The launcher you see checks every client file by its CRC-32, fetches the archive of each
file that is missing or differs, and unpacks it in place. Press <b>Full Check</b> to check the
rest of the client, <b>Settings</b> for the game options.</p></body></html>
HTML

echo "== Serving the tree on 127.0.0.1"
"$tool" serve "$work/tree" --port 0 > "$work/serve.log" 2>&1 &
server_pid=$!
url=""
for _ in $(seq 1 100); do
  url=$(grep -o 'http://127\.0\.0\.1:[0-9]*/' "$work/serve.log" | head -1 || true)
  [[ -n $url ]] && break
  sleep 0.1
done
[[ -n $url ]] || { cat "$work/serve.log"; echo "the demo server did not start" >&2; exit 1; }
echo "   $url"

echo "== Preparing an out-of-date installation in $work/install"
install=$work/install
mkdir -p "$install/system"
printf '[main]\r\nNewsUrl=%snews.html\r\nUpdatesUrl=%s\r\n[edit]\r\nEXEPath=system\\game.exe\r\n' \
  "$url" "$url" > "$install/updater.ini"
printf 'Duskmere client 1.0\n' > "$install/version.txt"        # old
cp "$client/system/Core.dll" "$install/system/Core.dll"         # already current
head -c 1000 /dev/urandom > "$install/system/Engine.dll"        # damaged
: > "$work/hosts"                                               # a hosts file of the demo's own

if [[ $mode == window ]]; then
  echo "== Starting the launcher window in $install (close it to end the demo)"
  [[ $(id -u) -eq 0 ]] && export QTWEBENGINE_DISABLE_SANDBOX=1
  (cd "$install" && "$window")
else
  echo "== No display: the start-up pass, with duskmere check"
  "$tool" check "$install"
  echo "== Full Check (hosts rewrite on $work/hosts, not the system's)"
  "$tool" check --full --hosts-file "$work/hosts" "$install"
  echo "== The installation now matches the client:"
  (cd "$client" && find . -type f | sort) | while read -r f; do
    if cmp -s "$client/$f" "$install/$f"; then echo "   up to date  ${f#./}"; else echo "   DIFFERS     ${f#./}"; exit 1; fi
  done
  echo "== The demo hosts file:"
  sed 's/^/   /' "$work/hosts"
fi
