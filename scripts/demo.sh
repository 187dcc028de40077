#!/usr/bin/env bash
# The launcher's main job on a bundled local default: builds, makes a small sample
# client, publishes it, serves it on 127.0.0.1, prepares an out-of-date
# installation and brings it up to date: in the launcher window when a display is
# there (or with --window), else with `duskmere check`. The servers stop at the end.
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
export BUILD_DIR=build
work=$(mktemp -d /tmp/duskmere-demo.XXXXXX)
source scripts/window-trial.sh
if [[ $mode == auto ]]; then
  if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" && -x $launcher ]]; then mode=window; else mode=check; fi
fi
cleanup() {
  trial_stop
  if [[ $keep == yes ]]; then echo "== Kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

echo "== Publishing a sample client ($work/client) and serving it on 127.0.0.1"
trial_serve page
echo "   updates: $updates_url   news: $news_url"
install=$work/install
echo "== Preparing an out-of-date installation in $install"
trial_install "$install"
: > "$work/hosts"   # the demo's own hosts file (DM_HOSTS_FILE): the system's is never touched
export DM_HOSTS_FILE=$work/hosts

if [[ $mode == window ]]; then
  echo "== Starting the launcher window in $install (close it to end the demo)"
  trial_environment
  (cd "$install" && "$launcher")
else
  echo "== No display: the start-up pass, with duskmere check"
  "$tool" check "$install"
  echo "== Full Check (its hosts rewrite goes to $work/hosts)"
  "$tool" check --full --hosts-file "$work/hosts" "$install"
  echo "== The installation now matches the client:"
  (cd "$work/client" && find . -type f | sort) | while read -r f; do
    f=${f#./}
    if cmp -s "$work/client/$f" "$install/$f"; then echo "   up to date  $f"; else echo "   DIFFERS     $f"; exit 1; fi
  done
  echo "== The demo hosts file:"
  sed 's/^/   /' "$work/hosts"
fi
