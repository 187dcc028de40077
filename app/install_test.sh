#!/usr/bin/env bash
# An installation of the build into a temporary folder: both programs land in the
# program folder, and the polkit action that pkexec checks names the installed
# duskmere tool and its hosts command, in a well-formed policy file.
#   install_test.sh BUILD_DIR BINDIR POLKIT_ACTIONS_DIR
set -euo pipefail
build=$1 bindir=$2 actions=$3
work=$(mktemp -d /tmp/duskmere-install-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR=$work cmake --install "$build" > "$work/install.log" || { cat "$work/install.log"; fail "install"; }
for program in DuskmereUpdater duskmere; do
  [[ -x $work$bindir/$program ]] || fail "no $bindir/$program"
done
policy=$work$actions/org.duskmere.updater.policy
[[ -f $policy ]] || fail "no policy file in $actions"
python3 - "$policy" "$bindir/duskmere" << 'PY' || fail "the policy file"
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
dtd=/usr/share/polkit-1/policyconfig-1.dtd
if [[ -f $dtd ]] && command -v xmllint > /dev/null; then
  xmllint --noout --dtdvalid "$dtd" "$policy" || fail "the policy file does not follow $dtd"
fi
echo PASS
