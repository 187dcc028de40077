#!/usr/bin/env bash
# duskmere check against real nginx servers over TLS with HTTP/2, their
# certificate from a CA made here and trusted through DM_CA_FILE: a signed tree
# whose UpdatesUrl is down and whose first mirror swaps every archive comes whole
# from the last mirror, which also announced one of its own; a server of another
# CA is refused with a message naming it.
#   tests/integration/mirrors_https.sh path/to/duskmere
set -uo pipefail
tool=$(realpath "$1")
here=$(cd "$(dirname "$0")/../.." && pwd)
source "$here/testing/shell_test.sh"
serve() {  # serve DIR CADIR: starts nginx over TLS, sets port
  local out
  out=$(bash "$here/testing/nginx.sh" start "$1" --tls "$2/server.pem" "$2/server.key") ||
    { echo "FAIL: nginx"; exit 1; }
  port=${out%% *}
  nginx_states+=("${out#* }")
  last_state=${out#* }
}

bash "$here/testing/make_ca.sh" "$work/ca" || { echo "FAIL: make_ca"; exit 1; }
bash "$here/testing/make_ca.sh" "$work/other" || { echo "FAIL: make_ca"; exit 1; }
export DM_CA_FILE=$work/ca/ca.pem

client=$work/client
mkdir -p "$client/system" "$client/maps"
head -c 300000 /dev/urandom > "$client/system/Engine.dll"
seq 1 20000 > "$client/maps/World01.map"
printf 'abc' > "$client/root.txt"
"$tool" keygen "$work/s.key" "$work/p.pub" > /dev/null || { echo "FAIL: keygen"; exit 1; }
key=$(sed -n 2p "$work/p.pub")

# The good tree, and a copy whose archives are swapped for others of the same
# names. The list announces one more mirror, which has none of the files.
mkdir -p "$work/empty"
serve "$work/empty" "$work/ca"
announced_port=$port
"$tool" publish "$client" "$work/good" --sign "$work/s.key" \
  --mirror "https://127.0.0.1:$announced_port/" > /dev/null || { echo "FAIL: publish"; exit 1; }
cp -r "$work/good" "$work/swapped"
for f in "$work"/swapped/*.zip "$work"/swapped/*/*.zip; do
  head -c "$(stat -c %s "$f")" /dev/urandom > "$f"
done
serve "$work/swapped" "$work/ca"
swapped_port=$port
swapped_state=$last_state
serve "$work/good" "$work/ca"
good_port=$port
good_state=$last_state

inst=$work/install
mkdir -p "$inst"
printf '[main]\r\nUpdatesUrl=https://127.0.0.1:1/\r\nMirrors=https://127.0.0.1:%s/ https://127.0.0.1:%s/\r\nPublicKey=%s\r\nDownloads=4\r\n' \
  "$swapped_port" "$good_port" "$key" > "$inst/updater.ini"
: > "$work/hosts"
out=$("$tool" check --full --hosts-file "$work/hosts" "$inst" 2>&1)
[[ $? -eq 0 ]] || fail "check over the mirrors: $out"
grep -qx "All the files have been updated" <<<"$out" || fail "final text: $out"
for f in system/Engine.dll maps/World01.map root.txt; do
  cmp -s "$client/$f" "$inst/$f" || fail "$f differs"
done
grep -q "GET /system/Engine.dll.zip HTTP/2.0" "$good_state/access.log" ||
  fail "the good mirror did not serve over HTTP/2: $(cat "$good_state/access.log")"
# The swapping mirror (its list is the good one, signed) served archives only
# until its first failure came back.
swapped_archives=$(grep -c '\.zip ' "$swapped_state/access.log")
((swapped_archives <= 8)) || fail "the swapping mirror was asked $swapped_archives times"
grep -q "ERROR" <<<"$out" && fail "a file failed: $out"

# A server of another CA: refused, and the message says why.
printf 'changed' >> "$inst/root.txt"
export DM_CA_FILE=$work/other/ca.pem
printf '[main]\r\nUpdatesUrl=https://127.0.0.1:%s/\r\nPublicKey=%s\r\n' "$good_port" "$key" > "$inst/updater.ini"
out=$("$tool" check --full --hosts-file "$work/hosts" "$inst" 2>&1)
[[ $? -ne 0 ]] || fail "another CA's server was taken"
grep -q "ERROR: updates.lst: The certificate of 127.0.0.1:$good_port could not be verified" <<<"$out" ||
  fail "the refusal does not say why: $out"
grep -q "changed" "$inst/root.txt" || fail "a file changed under another CA's server"

if ((fails > 0)); then
  echo "$fails check(s) failed"
  exit 1
fi
echo "PASS"
