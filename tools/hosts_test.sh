#!/usr/bin/env bash
# duskmere hosts on files in a temporary folder: the rewrite, the server taken from
# DIR's update list, the alternative file and the error texts with exit status 1.
set -u
tool=$1
source "$(dirname "$0")/../testing/shell_test.sh"
# Read the names the tool was built with from a rewrite of an empty file.
mkdir -p "$work/client" "$work/etc"
: >"$work/etc/hosts"
expect default-server "" 0 -- "$tool" hosts --hosts-file "$work/etc/hosts" "$work/client"
test_host=$(sed -n '2s/^127\.0\.0\.1 \(.*\)\r$/\1/p' "$work/etc/hosts")
live_host=$(sed -n '3s/^127\.0\.0\.1 \(.*\)\r$/\1/p' "$work/etc/hosts")
if [[ -z $test_host || -z $live_host ]]; then
  echo "FAIL block: $(od -c "$work/etc/hosts" | head)"
  exit 1
fi
# The block for a server, as a printf format with its line ends escaped.
block() {
  echo "# Added By DuskmereUpdater -------------------\\r\\n$1 $test_host\\r\\n$1 $live_host\\r\\n# --------------------------------------\\r\\n"
}

printf '[misc]\r\nServer=10.1.2.3\r\n' >"$work/client/updates.lst"
printf '127.0.0.1 localhost\n1.2.3.4 %s\n' "$live_host" >"$work/etc/hosts"
# DIR defaults to the current directory.
expect rewrite "" 0 -- bash -c "cd '$work/client' && '$tool' hosts --hosts-file '$work/etc/hosts'"
same rewrite "$work/etc/hosts" "127.0.0.1 localhost\r\n# 1.2.3.4 $live_host\r\n$(block 10.1.2.3)"
expect again "" 0 -- "$tool" hosts --hosts-file "$work/etc/hosts" "$work/client"
same again "$work/etc/hosts" "127.0.0.1 localhost\r\n# 1.2.3.4 $live_host\r\n$(block 10.1.2.3)"

printf 'untouched\n' >"$work/etc/hosts"
: >"$work/etc/hosts.msn"
expect msn "" 0 -- "$tool" hosts --hosts-file "$work/etc/hosts" "$work/client"
same msn-hosts "$work/etc/hosts" 'untouched\n'
same msn "$work/etc/hosts.msn" "$(block 10.1.2.3)"
rm "$work/etc/hosts.msn"

printf '[misc]\r\nServer=my.server\r\n' >"$work/client/updates.lst"
expect not-literal "" 0 -- "$tool" hosts --hosts-file "$work/etc/hosts" "$work/client"
same not-literal "$work/etc/hosts" 'untouched\n'

printf '[misc]\r\nServer=10.1.2.3\r\n' >"$work/client/updates.lst"
expect missing "File not found" 1 -- "$tool" hosts --hosts-file "$work/etc/none" "$work/client"
[[ -e $work/etc/none ]] && fail "missing: file created"
mkdir "$work/etc/folder"
expect folder "File access denied" 1 -- "$tool" hosts --hosts-file "$work/etc/folder" "$work/client"
# Started through pkexec, with an administrator's rights, it rewrites the system's
# hosts file and no other.
printf 'untouched\n' >"$work/etc/hosts"
expect pkexec-other-file "Only /etc/hosts is rewritten through pkexec" 1 -- \
  env PKEXEC_UID=1000 "$tool" hosts --hosts-file "$work/etc/hosts" "$work/client"
same pkexec-other-file "$work/etc/hosts" 'untouched\n'
expect usage-1 "duskmere hosts: give --hosts-file FILE and at most one DIR" 1 -- \
  bash -c "'$tool' hosts '$work/etc/hosts' 2>&1 | sed -n 1p; exit \${PIPESTATUS[0]}"

finish "hosts forms"
