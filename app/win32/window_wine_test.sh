#!/usr/bin/env bash
# DuskmereUpdater.exe as a player meets it, under Wine on a virtual X display: the
# Win32 controls on real windows; with a silent update server the window maps while
# the list is still being fetched, shaped as its skin, and Cancel ends it; against
# nginx on 127.0.0.1 the start-up pass and Full Check bring an installation up to
# date while the gauges move, and START starts the game in its folder and closes the
# launcher; Settings writes the game's options; a self-update through Update.bat
# restarts the new launcher's window; on a 144-dpi screen the window is whole.
#   app/win32/window_wine_test.sh DuskmereUpdater.exe LINUX_DUSKMERE RECORD_PROGRAM.exe PREFIX \
#       [TEST.exe...]
# Each TEST.exe is a GoogleTest program of controls on real windows, run first.
# PREFIX is a Wine prefix of the test's own (made on first use): its desktop process
# must draw on this script's display, so it is not the console tests' prefix.
set -uo pipefail
if [[ -z ${DM_UNDER_XVFB:-} ]]; then
  exec xvfb-run -a -n $((100 + RANDOM % 5000)) -s "-screen 0 1366x768x24" env DM_UNDER_XVFB=1 bash "$0" "$@"
fi
exe=$(realpath "$1")
host_tool=$(realpath "$2")
record_program=$(realpath "$3")
prefix=$4
shift 4
window_tests=("$@")
here=$(cd "$(dirname "$0")/../.." && pwd)
wine() { bash "$here/testing/wine-run.sh" "$prefix" "$@"; }
work=$(mktemp -d)
pids=()
states=()
dpi_changed=0
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null && { wait "$p" 2>/dev/null || true; }; done
  # A run cut short leaves the shared prefix at 96 dpi all the same.
  if ((dpi_changed)); then
    for p in 'HKCU\Control Panel\Desktop' 'HKCC\Software\Fonts'; do
      wine reg add "$p" /v LogPixels /t REG_DWORD /d 96 /f >/dev/null 2>&1
    done
  fi
  for p in "${states[@]}"; do bash "$here/testing/nginx.sh" stop "$p"; done
  WINEPREFIX=$prefix /usr/lib/wine/wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fails=0
fail() {
  echo "FAIL ($stage): $*"
  fails=$((fails + 1))
}
# waits up to SECONDS for a command to succeed
within() {
  local seconds=$1
  shift
  local deadline=$(($(date +%s) + seconds))
  until "$@"; do
    (($(date +%s) < deadline)) || return 1
    sleep 0.1
  done
}
visible_window() { xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1; }
has_window() { [[ -n $(visible_window "$1") ]]; }
no_window() { [[ -z $(visible_window "$1") ]]; }
gone() { ! kill -0 "$1" 2>/dev/null; }
logged() { grep -q -- "$2" "$1"; }
# click WINDOW X Y: a left click at (X, Y) of the window
click() {
  xdotool mousemove --window "$1" "$2" "$3" sleep 0.2 mousedown 1 sleep 0.1 mouseup 1
}

# The prefix, made with this display, and one Wine server for the whole run.
stage="prefix"
wine cmd /c exit >/dev/null 2>&1
WINEPREFIX=$prefix /usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1
wine cmd /c exit </dev/null >/dev/null 2>&1

stage="the Win32 controls"
for program in "${window_tests[@]}"; do
  out=$(wine "$program" 2>&1) || fail "$(basename "$program") failed: $out"
  [[ $out == *"[  PASSED  ]"* ]] || fail "$(basename "$program") ran nothing: $out"
done

# A plain desktop behind the windows, so that their outline shows.
display -backdrop -background '#34445a' -size 1x1 'xc:#34445a' 2>/dev/null &
pids+=($!)

# The client as the server side has it: the start-up group under system/, the game
# program among it, one Full Check file.
client=$work/client
mkdir -p "$client/system" "$client/maps"
head -c 300000 /dev/urandom >"$client/system/Engine.dll"
cp "$record_program" "$client/system/game.exe"
seq 1 60000 >"$client/maps/World01.map"
seq 1 30000 >"$client/maps/World02.map"
"$host_tool" publish "$client" "$work/pub" --startup 'system/*' --server 127.0.0.1 --modify-host \
  >"$work/publish.out" || { cat "$work/publish.out"; echo "FAIL: publish"; exit 1; }
read -r port state < <(bash "$here/testing/nginx.sh" start "$work/pub") || { echo "FAIL: nginx"; exit 1; }
states+=("$state")

# A server that accepts and never answers; it notes each connection.
python3 -u -c '
import socket, sys
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(16)
print(s.getsockname()[1])
held = []
while True:
    c, _ = s.accept(); held.append(c); print("accepted")
' >"$work/silent.log" 2>&1 &
pids+=($!)
within 10 grep -q '^[0-9]' "$work/silent.log" || { echo "FAIL: the silent server"; exit 1; }
silent_port=$(head -1 "$work/silent.log")

# install DIR UPDATES_PORT: an out-of-date installation (a blank in its name)
install() {
  rm -rf "$1"
  mkdir -p "$1/system" "$1/maps"
  printf '[main]\r\nNewsUrl=http://127.0.0.1:%s/news.html\r\nUpdatesUrl=http://127.0.0.1:%s/\r\n[edit]\r\nEXEPath=system\\game.exe\r\n' \
    "$2" "$2" >"$1/updater.ini"
  printf 'an old build' >"$1/system/Engine.dll"
  printf 'old map' >"$1/maps/World01.map"
  printf '[Video]\r\nStartupFullScreen=false\r\nIsKeepMinFrameRate=true\r\n' >"$1/system/option.ini"
}
# launch DIR LOG [EXE]: the launcher started in DIR, reporting its view into LOG
launch() {
  (cd "$1" && DM_REPORT_VIEW=1 DM_HOSTS_FILE="Z:$work/hosts" DM_RECORD_FILE="Z:$work/record" exec bash "$here/testing/wine-run.sh" \
    "$prefix" "${3:-$exe}") 2>"$2" &
  launcher=$!
  pids+=($launcher)
}
printf '127.0.0.1 localhost\r\n' >"$work/hosts"

stage="silent server"
inst="$work/silent game"
install "$inst" "$silent_port"
launch "$inst" "$work/silent-view.log"
within 60 has_window '^FormMain$' || fail "no window mapped"
window=$(visible_window '^FormMain$')
# Mapped while the list fetch still waits on the server: the caption says so, the
# server holds the connection, and START and Full Check have not come back.
logged "$work/silent-view.log" '^status Downloading updates.lst \.\.\.$' || fail "no list fetch shown"
grep -q accepted "$work/silent.log" || fail "the list fetch never reached the server"
logged "$work/silent-view.log" '^buttons 1' && fail "the buttons came back without a list"
# The X server's shape is the skin's: the bounding box of its non-key pixels, and
# at those places on screen the skin's own pixels, the key colour nowhere.
read -r want_extents < <(python3 - "$here/ui/skins/main.bmp" <<'PY'
import struct, sys
d = open(sys.argv[1], "rb").read()
off = struct.unpack_from("<I", d, 10)[0]; w, h = struct.unpack_from("<ii", d, 18)
stride = (w * 3 + 3) // 4 * 4
px = lambda x, y: d[off + (h - 1 - y) * stride + x * 3: off + (h - 1 - y) * stride + x * 3 + 3]
key = px(0, 0)
cols = [x for x in range(w) if any(px(x, y) != key for y in range(h))]
rows = [y for y in range(h) if any(px(x, y) != key for x in range(w))]
print("%dx%d+%d+%d" % (cols[-1] - cols[0] + 1, rows[-1] - rows[0] + 1, cols[0], rows[0]))
PY
)
shape=$(xwininfo -shape -id "$window")
extents=$(grep -o 'shape extents: *[0-9x+-]*' <<<"$shape" | head -1 | awk '{print $3}')
[[ $extents == "$want_extents" ]] || fail "shape extents $extents, the skin's are $want_extents: $shape"
left=$(xwininfo -id "$window" | awk '/Absolute upper-left X/ {print $4}')
top=$(xwininfo -id "$window" | awk '/Absolute upper-left Y/ {print $4}')
within 10 logged "$work/silent-view.log" '^first-paint ' || fail "never painted"
sleep 0.5
import -window root "$work/silent.png"
green=$(convert "$work/silent.png" -fill black +opaque '#00FF01' -fill white -opaque '#00FF01' \
  -format '%[fx:round(mean*w*h)]' info:)
[[ $green == 0 ]] || fail "$green pixels of the key colour on screen"
for spot in "400 20" "700 300" "60 580" "300 565"; do
  read -r x y <<<"$spot"
  on_screen=$(convert "$work/silent.png" -format "%[hex:p{$((left + x)),$((top + y))}]" info: | cut -c1-6)
  in_skin=$(convert "$here/ui/skins/main.bmp" -format "%[hex:p{$x,$y}]" info: | cut -c1-6)
  [[ $on_screen == "$in_skin" ]] || fail "at ($x, $y) the screen shows $on_screen, the skin $in_skin"
done
# A press on a bare spot of the skin drags the window; one on the status line or a
# gauge does not.
place() { xwininfo -id "$window" | awk '/Absolute upper-left X/ {x = $4} /Absolute upper-left Y/ {y = $4} END {print x, y}'; }
drag() {
  xdotool mousemove --window "$window" "$1" "$2" sleep 0.2 mousedown 1 sleep 0.1 \
    mousemove_relative -- 40 25 sleep 0.3 mouseup 1 sleep 0.3
}
read -r x0 y0 < <(place)
drag 300 90
read -r x1 y1 < <(place)
[[ "$x1 $y1" == "$((x0 + 40)) $((y0 + 25))" ]] || fail "a drag of the skin moved the window from $x0,$y0 to $x1,$y1"
drag 300 517
drag 200 533
read -r x2 y2 < <(place)
[[ "$x2 $y2" == "$x1 $y1" ]] || fail "a press on the status line or a gauge moved the window to $x2,$y2"
# Cancel ends it while the fetch still hangs, and takes updates.lst with it.
click "$window" 625 548
within 30 gone "$launcher" || fail "Cancel did not end the launcher"
logged "$work/silent-view.log" '^closing$' || fail "no closing steps"
[[ -e $inst/updates.lst ]] && fail "updates.lst left behind"

stage="Full Check and START"
inst="$work/my game"
install "$inst" "$port"
launch "$inst" "$work/check-view.log"
within 60 has_window '^FormMain$' || fail "no window mapped"
window=$(visible_window '^FormMain$')
# START and Full Check come back when a pass has ended, after its total gauge got
# its maximum (they come back before it too, when the start-up steps end).
pass_ended() { awk '/^total-gauge-max/ {pass = 1} /^buttons 1$/ && pass {ended = 1} END {exit !ended}' "$1"; }
within 60 pass_ended "$work/check-view.log" || fail "the start-up pass did not end"
cmp -s "$client/system/Engine.dll" "$inst/system/Engine.dll" ||
  fail "the start-up pass left Engine.dll old: $(cat "$work/check-view.log")"
cmp -s "$client/maps/World01.map" "$inst/maps/World01.map" && fail "the start-up pass fetched a Full Check file"
lines_before=$(wc -l <"$work/check-view.log")
click "$window" 625 519
within 60 logged "$work/check-view.log" '^status All the files have been updated$' ||
  fail "Full Check did not end: $(tail -5 "$work/check-view.log")"
cmp -s "$client/maps/World01.map" "$inst/maps/World01.map" || fail "Full Check left World01.map old"
cmp -s "$client/maps/World02.map" "$inst/maps/World02.map" || fail "Full Check did not fetch World02.map"
grep -q '^# Added By DuskmereUpdater' "$work/hosts" || fail "the hosts file was not rewritten"
# The gauges moved during Full Check: the file gauge through bytes of the map, the
# total gauge through the records, both back to 0 at the end.
pass=$(tail -n +$((lines_before + 1)) "$work/check-view.log")
grep -Eq '^file-gauge [1-9]' <<<"$pass" || fail "the file gauge never moved: $pass"
grep -q "^file-gauge-max " <<<"$pass" || fail "the file gauge had no maximum: $pass"
grep -Eq '^total-gauge-max [1-9]' <<<"$pass" || fail "the total gauge had no maximum: $pass"
grep -Eq '^total-gauge [1-9]' <<<"$pass" || fail "the total gauge never moved: $pass"
[[ $(grep '^total-gauge ' <<<"$pass" | tail -1) == "total-gauge 0" ]] || fail "the total gauge stayed full"
grep -q "^status Downloading World01.map ...$" <<<"$pass" || fail "no download shown: $pass"
# Settings: the options dialog over the disabled window; FullScreen ticked and
# Apply write the option file, and the window takes input again.
click "$window" 746 25
within 30 has_window '^Form1$' || fail "Settings showed no dialog: $(tail -3 "$work/check-view.log")"
dialog=$(visible_window '^Form1$')
click "$dialog" 100 148
click "$dialog" 67 222
within 30 no_window '^Form1$' || fail "Apply did not close the dialog"
within 10 logged "$work/check-view.log" '^options-saved$' || fail "Apply saved nothing"
grep -q '^StartupFullScreen=true' "$inst/system/option.ini" ||
  fail "FullScreen not written: $(cat "$inst/system/option.ini")"
grep -q '^IsKeepMinFrameRate=true' "$inst/system/option.ini" ||
  fail "Low Detail lost: $(cat "$inst/system/option.ini")"
# START: the game from its own folder, the launcher closed.
click "$window" 734 534
within 30 gone "$launcher" || fail "START did not close the launcher"
within 30 test -f "$work/record" || fail "the game was not started"
want_cwd="cwd:Z:${inst//\//\\}\\system"
grep -qxF "$want_cwd" "$work/record" 2>/dev/null || fail "the game did not start in its folder: $(cat "$work/record" 2>/dev/null)"
[[ -e $inst/updates.lst ]] && fail "updates.lst left behind after START"

stage="self-update"
# A list with a launcher record: a new copy of the program (the same program with
# bytes after its image, which Windows never reads).
mkdir -p "$work/new"
cp "$exe" "$work/new/DuskmereUpdater.exe"
printf 'a newer build' >>"$work/new/DuskmereUpdater.exe"
"$host_tool" publish "$client" "$work/pub2" --startup 'system/*' --launcher "$work/new/DuskmereUpdater.exe" \
  >"$work/publish2.out" || { cat "$work/publish2.out"; echo "FAIL: publish with the launcher"; exit 1; }
read -r port2 state2 < <(bash "$here/testing/nginx.sh" start "$work/pub2") || { echo "FAIL: nginx"; exit 1; }
states+=("$state2")
inst="$work/self update"
install "$inst" "$port2"
cp "$exe" "$inst/DuskmereUpdater.exe"
launch "$inst" "$work/self-view.log" "$inst/DuskmereUpdater.exe"
within 60 has_window '^FormMain$' || fail "no window mapped"
# The restart's message, over the window: OK goes on to Update.bat.
within 60 has_window '^DuskmereUpdater$' || fail "no restart message: $(cat "$work/self-view.log")"
logged "$work/self-view.log" '^message New DuskmereUpdater version found ! Restarting.$' ||
  fail "the message box is not the restart's: $(cat "$work/self-view.log")"
box=$(visible_window '^DuskmereUpdater$')
xdotool windowfocus --sync "$box" key Return 2>/dev/null || xdotool key Return
within 60 gone "$launcher" || fail "Update.bat did not end the old launcher"
within 60 cmp -s "$work/new/DuskmereUpdater.exe" "$inst/DuskmereUpdater.exe" ||
  fail "the new copy is not in place"
within 60 has_window '^FormMain$' || fail "the new launcher's window did not map"
within 60 test ! -e "$inst/Update.bat" || fail "Update.bat left behind"
[[ -e $inst/DuskmereUpdater.exe.New ]] && fail "the .New copy left behind"
window=$(visible_window '^FormMain$')
# The new launcher finds itself up to date: no second restart. The system's close
# request (taskkill without /F posts WM_CLOSE) ends it as Cancel does, with the
# closing steps: updates.lst goes.
sleep 2
has_window '^DuskmereUpdater$' && fail "the new launcher asked to restart again"
within 60 test -e "$inst/updates.lst" || fail "the new launcher fetched no list"
wine taskkill /IM DuskmereUpdater.exe >/dev/null 2>&1
within 30 no_window '^FormMain$' || fail "the close request did not end the new launcher"
within 10 test ! -e "$inst/updates.lst" || fail "the close request skipped the closing steps"

stage="144 dpi"
# The prefix's screen at 144 dots per inch (Wine's LogPixels, read when its server
# starts): on this 1366x768 screen the window is drawn as large as fits, whole, at
# 123 dpi, its outline the skin's scaled. The prefix goes back to 96 afterwards.
logpixels() {
  local key
  WINEPREFIX=$prefix /usr/lib/wine/wineserver -k 2>/dev/null || true
  WINEPREFIX=$prefix /usr/lib/wine/wineserver -w 2>/dev/null || true
  for key in 'HKCU\Control Panel\Desktop' 'HKCC\Software\Fonts'; do
    wine reg add "$key" /v LogPixels /t REG_DWORD /d "$1" /f >/dev/null 2>&1
  done
  WINEPREFIX=$prefix /usr/lib/wine/wineserver -k 2>/dev/null || true
  WINEPREFIX=$prefix /usr/lib/wine/wineserver -w 2>/dev/null || true
  WINEPREFIX=$prefix /usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1 || true
  wine cmd /c exit </dev/null >/dev/null 2>&1
  dpi_changed=$((${1} != 96))
}
logpixels 144
inst="$work/large"
install "$inst" "$silent_port"
launch "$inst" "$work/large-view.log"
within 60 has_window '^FormMain$' || fail "no window mapped"
window=$(visible_window '^FormMain$')
within 10 logged "$work/large-view.log" '^shaped ' || fail "not shaped"
logged "$work/large-view.log" '^shaped 123 ' || fail "drawn at $(grep '^shaped' "$work/large-view.log")"
size=$(xwininfo -id "$window" | awk '/^ *Width:/ {w = $2} /^ *Height:/ {h = $2} END {print w "x" h}')
[[ $size == 1025x768 ]] || fail "the window is $size, not the whole 1025x768"
# The skin's extents scaled edge by edge, as the outline's rectangles are.
read -r want_large < <(awk -v e="$want_extents" 'function up(v) {return (v * 123 % 96) ? int(v * 123 / 96) + 1 : v * 123 / 96}
  BEGIN {split(e, p, /[x+]/); l = up(p[3]); t = up(p[4]); printf "%dx%d+%d+%d\n", up(p[3] + p[1]) - l, up(p[4] + p[2]) - t, l, t}')
extents=$(xwininfo -shape -id "$window" | grep -o 'shape extents: *[0-9x+-]*' | head -1 | awk '{print $3}')
[[ $extents == "$want_large" ]] || fail "shape extents $extents at 123 dpi, want $want_large"
click "$window" "$((625 * 123 / 96))" "$((548 * 123 / 96))"
within 30 gone "$launcher" || fail "Cancel at 123 dpi did not end the launcher"
logpixels 96

if ((fails > 0)); then
  echo "$fails check(s) failed"
  exit 1
fi
echo "DuskmereUpdater.exe under Wine: controls, silent server, shape, Cancel, Full Check, Settings, START, self-update, 144 dpi: all passed"
