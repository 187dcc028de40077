#!/usr/bin/env bash
# Runs a Windows program under Wine in a private prefix, made on first use:
#   testing/wine-run.sh PREFIX PROGRAM.exe [ARGS...]
# The Windows build's CTest runs every test program through it. PREFIX (a folder
# under the build folder) holds its own C: drive, registry and hosts file, so no
# test touches the user's ~/.wine; Wine's links from the Windows user's folders
# (the desktop among them) lead into PREFIX.home, not into the real home folder, and
# no menu entries or desktop files are made for the user. Console programs need no
# display.
set -euo pipefail
prefix=$1
shift
export WINEPREFIX=$prefix
export WINEDEBUG=${WINEDEBUG:--all}
# No prompt to install Mono or Gecko (nothing here needs them), no menu builder.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d}
export HOME=$prefix.home
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_DESKTOP_DIR
mkdir -p "$HOME"
wine=$(command -v wine64 || true)
[[ -n $wine ]] || wine=/usr/lib/wine/wine64
wineserver=$(command -v wineserver || true)
[[ -n $wineserver ]] || wineserver=/usr/lib/wine/wineserver

if [[ ! -f $prefix/.ready ]]; then
  mkdir -p "$(dirname "$prefix")"
  exec 8>"$prefix.lock"
  flock 8
  if [[ ! -f $prefix/.ready ]]; then
    "$wine" wineboot -i >/dev/null 2>&1
    "$wineserver" -w
    touch "$prefix/.ready"
  fi
  exec 8>&-
fi
# One Wine server for the prefix, kept a minute past its last program: a program
# that started while a server was just ending would lose its connection.
"$wineserver" -p60 >/dev/null 2>&1 || true
exec "$wine" "$@"
