#!/usr/bin/env bash
# An installation of the build into a temporary folder, with the configured prefix
# and with another one given to cmake --install: both programs land in the program
# folder, the polkit action that pkexec checks lies where the system's polkit reads
# actions and names the installed duskmere tool and its hosts command, and the menu
# entry (checked by desktop-file-validate) starts the installed launcher with its
# icon beside it. With polkit's own tools at hand, pkaction reads the action.
#   install_test.sh BUILD_DIR BINDIR DATADIR POLKIT_ACTIONS_DIR
set -euo pipefail
build=$1 bindir=$2 datadir=$3 actions=$4
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/duskmere-install-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
configured=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")

# check_install ROOT PREFIX: the files of an installation of PREFIX below ROOT.
check_install() {
  local root=$1 prefix=$2
  for program in DuskmereUpdater duskmere; do
    [[ -x $root$prefix/$bindir/$program ]] || fail "no $prefix/$bindir/$program"
  done
  local policy=$root$actions/org.duskmere.updater.policy
  [[ -f $policy ]] || fail "no policy file in $actions"
  python3 - "$policy" "$prefix/$bindir/duskmere" << 'PY' || fail "the policy file of $prefix"
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
actions = root.findall("action")
assert [a.get("id") for a in actions] == ["org.duskmere.updater.hosts"], actions
notes = {n.get("key"): n.text for n in actions[0].findall("annotate")}
assert notes["org.freedesktop.policykit.exec.path"] == sys.argv[2], notes
assert notes["org.freedesktop.policykit.exec.argv1"] == "hosts", notes
defaults = actions[0].find("defaults")
assert all(d.text.startswith("auth_admin") for d in defaults), "no action without consent"
PY
  # polkit's own document type, when polkit is installed here.
  local dtd=/usr/share/polkit-1/policyconfig-1.dtd
  if [[ -f $dtd ]] && command -v xmllint > /dev/null; then
    xmllint --noout --dtdvalid "$dtd" "$policy" || fail "the policy file does not follow $dtd"
  fi
  local entry=$root$prefix/$datadir/applications/org.duskmere.updater.desktop
  [[ -f $entry ]] || fail "no menu entry"
  desktop-file-validate "$entry" || fail "the menu entry is not valid"
  grep -qx "Exec=\"$prefix/$bindir/DuskmereUpdater\"" "$entry" || fail "Exec of $prefix: $(cat "$entry")"
  grep -qx 'Icon=duskmere-updater' "$entry" || fail "no icon named"
  [[ -f $root$prefix/$datadir/icons/hicolor/scalable/apps/duskmere-updater.svg ]] || fail "no icon"
  xmllint --noout "$root$prefix/$datadir/icons/hicolor/scalable/apps/duskmere-updater.svg" ||
    fail "the icon is no SVG"
}

DESTDIR=$work/default cmake --install "$build" > "$work/install.log" ||
  { cat "$work/install.log"; fail "install"; }
check_install "$work/default" "$configured"

other=/opt/duskmere-elsewhere
DESTDIR=$work/other cmake --install "$build" --prefix "$other" > "$work/install.log" ||
  { cat "$work/install.log"; fail "install --prefix"; }
check_install "$work/other" "$other"
grep -q "$configured/$bindir" "$work/other$actions/org.duskmere.updater.policy" &&
  [[ $configured != "$other" ]] && fail "the action names the configured prefix"

# What polkit itself makes of the action: polkitd on a bus of its own, reading the
# installed actions folder in place of the system's (a private mount namespace).
out=$(bash "$here/../testing/polkit_probe.sh" "$work/default$actions" org.duskmere.updater.hosts) ||
  fail "pkaction: $out"
if [[ $out == skip:* ]]; then
  echo "pkaction $out"
else
  grep -q "org.freedesktop.policykit.exec.path -> $configured/$bindir/duskmere" <<< "$out" ||
    fail "pkaction does not show the tool: $out"
  grep -q "implicit active: *auth_admin" <<< "$out" || fail "pkaction defaults: $out"
fi
echo PASS
