#!/usr/bin/env bash
# Runs a Windows test program of real windows under Wine on a virtual X display of
# its own, then ends the prefix's Wine server (its desktop process drew on this
# display, which goes with this script):
#   winui/wine_gui_test.sh PREFIX PROGRAM.exe [ARGS...]
set -uo pipefail
if [[ -z ${DM_UNDER_XVFB:-} ]]; then
  exec xvfb-run -a -n $((100 + RANDOM % 5000)) -s "-screen 0 1366x768x24" env DM_UNDER_XVFB=1 bash "$0" "$@"
fi
prefix=$1
shift
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/testing/wine-run.sh" "$prefix" "$@"
status=$?
WINEPREFIX=$prefix /usr/lib/wine/wineserver -k 2>/dev/null || true
exit $status
