#!/usr/bin/env bash
# Builds the skin preview and takes a screenshot of the shaped main window on a
# virtual X display, over a plain desktop, into docs/screenshot.png.
#   scripts/screenshot.sh [idle|hover|down|busy|dialog|window] [OUTPUT.png]
# window takes the real launcher in the middle of its start-up pass instead.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-idle}
[[ $mode == window ]] && exec bash scripts/window-screenshot.sh "${2:-docs/screenshot.png}"
out=$(realpath -m "${2:-docs/screenshot.png}")
build=${BUILD_DIR:-build-ui}
[[ -f "$build/build.ninja" ]] || cmake -S . -B "$build" -G Ninja -DDM_WERROR=ON >/dev/null
cmake --build "$build" --target skinpreview >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Qt WebEngine starts only without its sandbox when run as root.
[[ $(id -u) -eq 0 ]] && export QTWEBENGINE_DISABLE_SANDBOX=1
export QTWEBENGINE_CHROMIUM_FLAGS=${QTWEBENGINE_CHROMIUM_FLAGS:---disable-gpu}
export XDG_RUNTIME_DIR="$work"

cat >"$work/shot.sh" <<'INNER'
set -euo pipefail
preview=$1 mode=$2 out=$3 work=$4
"$preview" "$mode" 40 40 &
pid=$!
sleep 3
import -window root "$out"
kill "$pid"
wait "$pid" 2>/dev/null || true
INNER
xvfb-run -a -n $((100 + RANDOM % 5000)) -s "-screen 0 880x680x24" bash "$work/shot.sh" \
  "$PWD/$build/ui/skinpreview" "$mode" "$out" "$work"
echo "wrote $out"
