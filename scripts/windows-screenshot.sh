#!/usr/bin/env bash
# Takes a screenshot of the Windows launcher window, DuskmereUpdater.exe, under Wine
# on a virtual X display: it runs in an out-of-date installation against a sample
# client served slowly on 127.0.0.1 (so the start-up pass is under way), over a
# plain desktop. Build first (bash scripts/windows.sh, and the Linux tool in build/).
#   scripts/windows-screenshot.sh [--screen WxH] [--dpi N] [--after SECONDS] OUTPUT.png
#     --screen WxH   the virtual screen (default 1366x768)
#     --dpi N        the screen's resolution, Wine's LogPixels (default 96)
#     --after S      how long after the window maps the shot is taken (default 3)
# Each resolution has a Wine prefix of its own under the Windows build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
screen=1366x768 dpi=96 after=3 out=""
args=("$@")
while (($#)); do
  case $1 in
    --screen) screen=$2; shift ;;
    --dpi) dpi=$2; shift ;;
    --after) after=$2; shift ;;
    -*) echo "unknown option $1" >&2; exit 1 ;;
    *) out=$1 ;;
  esac
  shift
done
[[ -n $out ]] || { echo "usage: scripts/windows-screenshot.sh [--screen WxH] [--dpi N] OUTPUT.png" >&2; exit 1; }
out=$(realpath -m "$out")
windows_build=${WINDOWS_BUILD_DIR:-build-windows}
exe=$PWD/$windows_build/app/win32/DuskmereUpdater.exe
[[ -f $exe ]] || { echo "no $exe: run scripts/windows.sh first" >&2; exit 1; }
if [[ -z ${DM_UNDER_XVFB:-} ]]; then
  exec xvfb-run -a -n $((100 + RANDOM % 5000)) -s "-screen 0 ${screen}x24" env DM_UNDER_XVFB=1 bash "$0" "${args[@]}"
fi

export BUILD_DIR=${BUILD_DIR:-build}
source scripts/window-trial.sh
[[ -x $tool ]] || { echo "no Linux tool $tool: run scripts/build.sh first" >&2; exit 1; }
prefix=$PWD/$windows_build/wineprefix-shot-$dpi
wine() { bash testing/wine-run.sh "$prefix" "$@"; }
work=$(mktemp -d /tmp/duskmere-winshot.XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null && { wait "$p" 2>/dev/null || true; }; done
  trial_stop
  WINEPREFIX=$prefix /usr/lib/wine/wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The prefix at the resolution asked for; its Wine server starts anew to read it.
wine cmd /c exit >/dev/null 2>&1
for key in 'HKCU\Control Panel\Desktop' 'HKCC\Software\Fonts'; do
  wine reg add "$key" /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1
done
WINEPREFIX=$prefix /usr/lib/wine/wineserver -k 2>/dev/null || true
WINEPREFIX=$prefix /usr/lib/wine/wineserver -w 2>/dev/null || true
WINEPREFIX=$prefix /usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1
wine cmd /c exit </dev/null >/dev/null 2>&1

trial_serve page slow
trial_install "$work/install"
# Missing, the big file comes as its archive, one slow stream: the pass is watched.
rm -f "$work/install/textures/Terrain.pak"
printf '127.0.0.1 localhost\r\n' >"$work/hosts"

display -backdrop -background '#34445a' -size 1x1 'xc:#34445a' 2>/dev/null &
pids+=($!)
root=$PWD
(cd "$work/install" && DM_REPORT_VIEW=1 DM_HOSTS_FILE="Z:$work/hosts" exec bash \
  "$root/testing/wine-run.sh" "$prefix" "$exe") 2>"$work/view.log" &
pids+=($!)
for _ in $(seq 1 300); do
  xdotool search --onlyvisible --name '^FormMain$' >/dev/null 2>&1 && break
  sleep 0.1
done
xdotool search --onlyvisible --name '^FormMain$' >/dev/null 2>&1 || { cat "$work/view.log" >&2; echo "no window" >&2; exit 1; }
sleep "$after"
mkdir -p "$(dirname "$out")"
import -window root "$out"
window=$(xdotool search --onlyvisible --name '^FormMain$' | head -1)
echo "screen $screen at $dpi dpi: window $(xdotool getwindowgeometry "$window" | tr '\n' ' ')"
echo "drawn at $(grep -m1 "^shaped " "$work/view.log" | cut -d" " -f2-) (dpi, face); $out"
