# Sourced by the shell tests of the duskmere tool: a temporary folder in $work,
# removed at the end with the nginx servers the test started, a count of failures
# and the checks they share.
#   nginx_states+=(STATE)                      stops that testing/nginx.sh server at the end
#   fail MESSAGE                               counts a failure
#   expect NAME WANT-OUTPUT WANT-STATUS -- CMD  runs CMD, compares output and status
#   same NAME FILE CONTENT                     compares FILE with printf CONTENT
#   finish NAME                                prints the outcome, exits 1 on failures
shell_test_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mktemp -d)
nginx_states=()
shell_test_end() {
  local s
  for s in "${nginx_states[@]}"; do bash "$shell_test_root/testing/nginx.sh" stop "$s"; done
  rm -rf "$work"
}
trap shell_test_end EXIT
# A hosts rewrite not pointed at a file of the test's own finds none here.
export DM_HOSTS_FILE=$work/no-system-files/hosts
fails=0

fail() { echo "FAIL $*"; fails=$((fails + 1)); }

expect() {
  local name=$1 want=$2 wantrc=$3
  shift 4
  local got rc
  got=$("$@" 2>&1)
  rc=$?
  if [[ "$got" != "$want" || $rc != "$wantrc" ]]; then
    fail "$name: status $rc (want $wantrc)"
    echo "  got:  $(printf '%q' "$got")"
    echo "  want: $(printf '%q' "$want")"
  fi
}

same() {
  if [[ "$(od -c "$2")" != "$(printf "$3" | od -c)" ]]; then
    fail "$1: $2 holds $(od -c "$2" | head -5)"
  fi
}

finish() {
  if (( fails > 0 )); then
    echo "$1: $fails failed"
    exit 1
  fi
  echo "$1: all passed"
}
