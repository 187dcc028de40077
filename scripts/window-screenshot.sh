#!/usr/bin/env bash
# Takes a screenshot of the real launcher window on a virtual X display: the program
# runs in an out-of-date installation against a sample client served on 127.0.0.1,
# its news page loaded and its start-up pass under way, over a plain desktop.
#   scripts/window-screenshot.sh [OUTPUT.png]      (default docs/screenshot.png)
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-docs/screenshot.png}")
if [[ -z ${DM_UNDER_XVFB:-} ]]; then
  source scripts/window-trial.sh
  trial_build
  exec xvfb-run -a -s "-screen 0 880x680x24" env DM_UNDER_XVFB=1 bash "$0" "$out"
fi

source scripts/window-trial.sh
work=$(mktemp -d /tmp/duskmere-shot.XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2> /dev/null && wait "$p" 2> /dev/null; done
  trial_stop
  rm -rf "$work"
}
trap cleanup EXIT
trial_environment
trial_serve page slow
trial_install "$work/install"

# A plain desktop behind the window, so that its shaped outline shows.
display -backdrop -background '#34445a' -size 1x1 'xc:#34445a' 2> /dev/null &
pids+=($!)
sleep 0.5

(cd "$work/install" && exec "$launcher") > "$work/launcher.log" 2>&1 &
pids+=($!)
window=""
for _ in $(seq 1 200); do
  window=$(xdotool search --onlyvisible --name '^FormMain$' 2> /dev/null | head -1 || true)
  [[ -n $window ]] && break
  sleep 0.05
done
[[ -n $window ]] || { cat "$work/launcher.log" >&2; echo "the launcher window did not appear" >&2; exit 1; }
# The news page loads and the gauges run; the shot is taken while the big file
# of the start-up pass is still on its way.
for _ in $(seq 1 100); do
  compgen -G "$work/install/textures/*.utmp" > /dev/null && break
  sleep 0.05
done
sleep 2.5
import -window root "$out"
echo "wrote $out"
