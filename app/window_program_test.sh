#!/usr/bin/env bash
# The DuskmereUpdater program itself on a virtual X display, driven with xdotool:
#  - started in an out-of-date installation against a local server, it brings the
#    start-up group up to date; Settings opens the options dialog transient for the
#    main window; Full Check rewrites the trial's hosts file (DM_HOSTS_FILE), never
#    the system's; a click on Cancel ends it and deletes updates.lst;
#  - with an update server that accepts and never answers, the window is on screen
#    all the same, and Cancel ends it;
#  - started as root without the news page's sandbox being turned off for it, it
#    turns it off itself, says so and shows its window;
#  - started in a folder that was deleted under it, it shows the error in a box and
#    ends with status 1 once the box is closed;
#  - with an option file the options dialog cannot read, its error box comes up over
#    the main window, which is on screen first;
#  - started in a folder without updater.ini, it shows only the message box, never
#    its window, and ends once the box is closed, leaving the folder as it was.
#   window_program_test.sh DUSKMEREUPDATER DUSKMERE
set -euo pipefail
program=$(realpath "$1")
duskmere_tool=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
if [[ -z ${DM_UNDER_XVFB:-} ]]; then
  exec xvfb-run -a -n $((100 + RANDOM % 5000)) -s "-screen 0 1024x768x24" env QT_QPA_PLATFORM=xcb DM_UNDER_XVFB=1 bash "$0" "$program" "$duskmere_tool"
fi
cd "$here/.."
source scripts/window-trial.sh
tool=$duskmere_tool
launcher=$program
work=$(mktemp -d /tmp/duskmere-window-test.XXXXXX)
pid=""
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2> /dev/null && wait "$pid" 2> /dev/null
  trial_stop
  rm -rf "$work"
}
trap cleanup EXIT
trial_environment
trial_serve page
system_hosts=$(sha256sum /etc/hosts 2> /dev/null || true)

fail() {
  echo "FAIL: $*" >&2
  [[ -f $work/launcher.log ]] && sed 's/^/  launcher: /' "$work/launcher.log" >&2
  exit 1
}

# Waits up to $2 tenths of a second until the command "$1" succeeds.
wait_for() {
  local i
  for ((i = 0; i < $2; i++)); do
    eval "$1" && return 0
    sleep 0.1
  done
  return 1
}

# The first visible window whose name matches $1, or nothing. xdotool's search
# dies with BadWindow when a window it walks goes away meanwhile, which would
# read as "no such window": then it looks again.
visible_window() {
  local i found
  for i in 1 2 3 4 5; do
    found=$(xdotool search --onlyvisible --name "$1" 2> "$work/xdotool.err" | head -1)
    if [[ -n $found ]] || ! grep -q '^X Error' "$work/xdotool.err"; then break; fi
  done
  echo "$found"
}

up_to_date() {
  local f
  for f in version.txt system/Engine.dll system/Core.dll textures/Terrain.pak; do
    cmp -s "$client/$f" "$work/install/$f" || return 1
  done
}

# --- A normal start, then Cancel.
trial_install "$work/install"
(cd "$work/install" && exec "$launcher") > "$work/launcher.log" 2>&1 &
pid=$!
wait_for '[[ -n $(visible_window "^FormMain$") ]]' 200 || fail "the window did not appear"
window=$(visible_window "^FormMain$")
wait_for up_to_date 600 || fail "the start-up pass did not bring the files up to date"
[[ -f $work/install/updates.lst ]] || fail "no updates.lst while the launcher runs"
# Cancel lies at 575, 535 in the window, 101 x 27; Settings at 720, 18, 52 x 15.
eval "$(xdotool getwindowgeometry --shell "$window")"
main_x=$X main_y=$Y
# The options dialog is transient for the main window: the window manager keeps it
# above the disabled main window. Its Cancel (104, 210, 59 x 25) brings it back.
xdotool mousemove $((main_x + 746)) $((main_y + 25)) click 1
wait_for '[[ -n $(visible_window "^Form1$") ]]' 50 || fail "Settings did not open the dialog"
dialog=$(visible_window "^Form1$")
transient=$(xprop -id "$dialog" WM_TRANSIENT_FOR 2> /dev/null | grep -o '0x[0-9a-f]*' || true)
[[ -n $transient ]] && ((transient == window)) ||
  fail "the dialog is transient for \"$transient\", not the main window $window"
eval "$(xdotool getwindowgeometry --shell "$dialog")"
xdotool mousemove $((X + 133)) $((Y + 222)) click 1
wait_for '[[ -z $(visible_window "^Form1$") ]]' 50 || fail "Cancel did not close the dialog"
# The buttons come back when the end of the pass has been applied. Full Check
# (575, 506, 101 x 27) points the login host names at the list's server: in the
# trial's hosts file.
sleep 0.5
xdotool mousemove $((main_x + 625)) $((main_y + 519)) click 1
wait_for 'grep -q "^127.0.0.1 " "$DM_HOSTS_FILE" && grep -q "Added By DuskmereUpdater" "$DM_HOSTS_FILE"' 100 ||
  fail "Full Check did not rewrite the trial's hosts file: $(cat "$DM_HOSTS_FILE")"
wait_for '[[ $(grep -c "" "$work/install/maps/World01.map" 2> /dev/null) -eq 200000 ]]' 300 ||
  fail "Full Check did not bring the Full Check group up to date"
sleep 0.5
xdotool mousemove $((main_x + 625)) $((main_y + 548)) click 1
wait_for '! kill -0 $pid 2> /dev/null' 100 || fail "Cancel did not end the launcher"
wait "$pid" && rc=0 || rc=$?
pid=""
((rc == 0)) || fail "the launcher ended with status $rc"
[[ ! -e $work/install/updates.lst ]] || fail "updates.lst was left after Cancel"

# --- A silent update server: the window is on screen while the list is awaited.
trial_silent
trial_install "$work/silent" "$silent_url"
(cd "$work/silent" && exec "$launcher") > "$work/launcher.log" 2>&1 &
pid=$!
wait_for '[[ -n $(visible_window "^FormMain$") ]]' 100 || fail "no window while the update server is silent"
window=$(visible_window "^FormMain$")
eval "$(xdotool getwindowgeometry --shell "$window")"
# Cancel is pressed until it is seen: a press before the window has taken the
# pointer is lost.
cancel_silent() {
  xdotool mousemove $((X + 625)) $((Y + 548)) click 1
  sleep 0.5
  ! kill -0 "$pid" 2> /dev/null
}
wait_for cancel_silent 20 || fail "Cancel did not end a launcher waiting for its list"
wait "$pid" && rc=0 || rc=$?
pid=""
((rc == 0)) || fail "the launcher waiting for its list ended with status $rc"

# --- As root, without the sandbox turned off beforehand: the launcher turns it off.
if [[ $(id -u) -eq 0 ]]; then
  trial_install "$work/root"
  (cd "$work/root" && exec env -u QTWEBENGINE_DISABLE_SANDBOX "$launcher") > "$work/launcher.log" 2>&1 &
  pid=$!
  wait_for '[[ -n $(visible_window "^FormMain$") ]]' 200 || fail "no window as root"
  grep -q "runs as root" "$work/launcher.log" || fail "nothing said about the sandbox as root"
  kill "$pid" 2> /dev/null
  wait "$pid" 2> /dev/null || true
  pid=""
else
  echo "not root: the start as root is not tried"
fi

# --- A folder deleted under the launcher: a message, then status 1, no abort.
mkdir -p "$work/gone"
(cd "$work/gone" && rmdir "$work/gone" && exec "$launcher") > "$work/launcher.log" 2>&1 &
pid=$!
wait_for '[[ -n $(visible_window "^DuskmereUpdater$") ]]' 200 || fail "no message in a deleted folder"
box=$(visible_window "^DuskmereUpdater$")
xdotool windowfocus --sync "$box" key Return
wait_for '! kill -0 $pid 2> /dev/null' 100 || fail "closing the message did not end the launcher"
wait "$pid" && rc=0 || rc=$?
pid=""
((rc == 1)) || fail "the launcher in a deleted folder ended with status $rc"
grep -q "current directory" "$work/launcher.log" || fail "no reason given for the deleted folder"

# --- A bad option file: the options dialog's error box comes up over the main
# window, which is on screen before the dialog is made.
trial_install "$work/bad-options"
printf '[Video]\r\nIsKeepMinFrameRate=yes\r\n' > "$work/bad-options/system/option.ini"
(cd "$work/bad-options" && exec "$launcher") > "$work/launcher.log" 2>&1 &
pid=$!
wait_for '[[ -n $(visible_window "^DuskmereUpdater$") ]]' 200 || fail "no error box for the option file"
wait_for '[[ -n $(visible_window "^FormMain$") ]]' 50 || fail "the error box came without the main window"
# The main window may carry the application's name for a moment before its own
# text, so the box is looked for again once FormMain is there, and must stay.
wait_for '[[ -n $(visible_window "^DuskmereUpdater$") ]]' 50 || fail "no error box over the main window"
sleep 0.5
[[ -n $(visible_window "^DuskmereUpdater$") ]] || fail "the error box went away by itself"
kill "$pid" 2> /dev/null
wait "$pid" 2> /dev/null || true
pid=""

# --- No updater.ini: the message box alone.
mkdir -p "$work/empty"
(cd "$work/empty" && exec "$launcher") > "$work/launcher.log" 2>&1 &
pid=$!
wait_for '[[ -n $(visible_window "^DuskmereUpdater$") ]]' 200 || fail "no message box appeared"
[[ -z $(visible_window "^FormMain$") ]] || fail "the window was shown without updater.ini"
box=$(visible_window "^DuskmereUpdater$")
xdotool windowfocus --sync "$box" key Return
wait_for '! kill -0 $pid 2> /dev/null' 100 || fail "closing the message did not end the launcher"
wait "$pid" || true
pid=""
[[ -z $(ls -A "$work/empty") ]] || fail "files appeared without updater.ini: $(ls -A "$work/empty")"

[[ $(sha256sum /etc/hosts 2> /dev/null || true) == "$system_hosts" ]] || fail "the system's hosts file changed"

# --- --help names the trial overrides of the hosts file and of the trusted CAs;
# no window is needed.
"$launcher" --help | grep -q "DM_HOSTS_FILE=FILE" || fail "--help does not name DM_HOSTS_FILE"
"$launcher" --help | grep -q "DM_CA_FILE=FILE" || fail "--help does not name DM_CA_FILE"
echo "PASS"
