#!/usr/bin/env bash
# Takes a screenshot of the real launcher window on a virtual X display: the program
# runs in an out-of-date installation against a sample client served on 127.0.0.1,
# over a plain desktop.
#   scripts/window-screenshot.sh [OPTIONS] [OUTPUT.png]      (default docs/screenshot.png)
#     --server normal|slow|dead|silent   how the servers behave (default slow: the
#                        archives come at about 6 MB/s, so the pass is under way);
#                        dead: nothing listens; silent: they accept and never answer
#     --screen WxH       the virtual screen (default 880x680)
#     --scale N          Qt's scale factor, as on a HiDPI screen (default 1)
#     --after SECONDS    how long after the window appears the shot is taken (2.5)
#     --settings         the shot shows the options dialog open over the window
set -euo pipefail
cd "$(dirname "$0")/.."
server=slow screen=880x680 scale=1 after=2.5 settings=no out=docs/screenshot.png
args=("$@")
while (($#)); do
  case $1 in
    --server) server=$2; shift ;;
    --screen) screen=$2; shift ;;
    --scale) scale=$2; shift ;;
    --after) after=$2; shift ;;
    --settings) settings=yes ;;
    -*) echo "unknown option $1" >&2; exit 1 ;;
    *) out=$1 ;;
  esac
  shift
done
out=$(realpath -m "$out")
if [[ -z ${DM_UNDER_XVFB:-} ]]; then
  source scripts/window-trial.sh
  trial_build
  exec xvfb-run -a -n $((100 + RANDOM % 5000)) -s "-screen 0 ${screen}x24" env DM_UNDER_XVFB=1 bash "$0" "${args[@]}"
fi

source scripts/window-trial.sh
work=$(mktemp -d /tmp/duskmere-shot.XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2> /dev/null && { wait "$p" 2> /dev/null || true; }; done
  trial_stop
  rm -rf "$work"
}
trap cleanup EXIT
trial_environment
case $server in
  normal) trial_serve page; updates=$updates_url ;;
  slow) trial_serve page slow; updates=$updates_url ;;
  dead) trial_serve page; trial_dead; updates=$dead_url news_url=${dead_url}news.html ;;
  silent) trial_serve page; trial_silent; updates=$silent_url news_url=${silent_url}news.html ;;
  *) echo "unknown server setting $server" >&2; exit 1 ;;
esac
trial_install "$work/install" "$updates"
# Missing, the big file comes as its archive, one slow stream; an old copy would be
# brought up to date from its chunks, several at once, before the shot.
rm -f "$work/install/textures/Terrain.pak"

# A plain desktop behind the window, so that its shaped outline shows.
display -backdrop -background '#34445a' -size 1x1 'xc:#34445a' 2> /dev/null &
pids+=($!)
sleep 0.5

(cd "$work/install" && QT_SCALE_FACTOR=$scale exec "$launcher") > "$work/launcher.log" 2>&1 &
pids+=($!)
window=""
for _ in $(seq 1 200); do
  window=$(xdotool search --onlyvisible --name '^FormMain$' 2> /dev/null | head -1 || true)
  [[ -n $window ]] && break
  sleep 0.05
done
[[ -n $window ]] || { cat "$work/launcher.log" >&2; echo "the launcher window did not appear" >&2; exit 1; }
if [[ $server == slow ]]; then
  # The shot is taken while the big file of the start-up pass is still on its way.
  for _ in $(seq 1 100); do
    compgen -G "$work/install/textures/*.utmp*" > /dev/null && break
    sleep 0.05
  done
fi
sleep "$after"
if [[ $settings == yes ]]; then
  eval "$(xdotool getwindowgeometry --shell "$window")"
  xdotool mousemove $((X + 746 * scale)) $((Y + 25 * scale)) click 1
  sleep 1
fi
import -window root "$out"
echo "wrote $out"
