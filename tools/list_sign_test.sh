#!/usr/bin/env bash
# The signed update list from a shell: duskmere publish --sign writes
# updates.lst.minisig, which Debian's minisign verifies and reads back, and
# duskmere check, keyed, refuses each attack of docs/security.md served by a
# local duskmere serve: a changed list, a genuine archive under another record, an
# older release, an expired list, a list without signature, a list by a key that
# was rotated out. An unkeyed check takes a first-release tree as before.
set -u
tool=$1
work=$(mktemp -d)
server=
cleanup() {
  [[ -n $server ]] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fails=0
fail() { echo "FAIL $*"; fails=$((fails + 1)); }
cd "$work"

"$tool" keygen s.key p.pub > /dev/null || fail "keygen"
"$tool" keygen new.key new.pub > /dev/null || fail "keygen new"
key=$(sed -n 2p p.pub)
newkey=$(sed -n 2p new.pub)
mkdir -p client/system srv game
printf 'engine 1' > client/system/Engine.dll
printf 'sample 1' > client/system/sample.txt
publish() { "$tool" publish client tree --server 10.0.0.1 --modify-host "$@"; }

# --- Interop: the list's signature as minisign sees it. ---
out=$(publish --sign s.key --valid-days 7 2>&1) || fail "publish --sign: $out"
[[ "$out" == *"Signed the list as serial "*", valid until "*" UTC"* ]] || fail "publish report: $out"
out=$(minisign -Vm tree/updates.lst -p p.pub 2>&1) || fail "minisign rejects the list signature: $out"
comment=$(sed -n 's/^Trusted comment: //p' <<<"$out")
serial1=$(sed -n 's/^duskmere-list serial=\([0-9]*\) expires=\([0-9]*\)$/\1/p' <<<"$comment")
expires=$(sed -n 's/^duskmere-list serial=\([0-9]*\) expires=\([0-9]*\)$/\2/p' <<<"$comment")
if [[ -z $serial1 || -z $expires ]]; then
  fail "list comment read back by minisign: $comment"
  serial1=0 expires=0
fi
(( expires - serial1 == 7 * 86400 )) || fail "expiry is not 7 days after the serial: $comment"
(( serial1 >= $(date +%s) - 60 )) || fail "the first serial does not follow the clock: $serial1"
out=$(minisign -Vm tree/system/Engine.dll.zip -p p.pub 2>&1) || fail "minisign rejects an archive"
size=$(stat -c %s tree/system/Engine.dll.zip)
crc=$("$tool" crc client/system/Engine.dll | cut -d' ' -f1)
[[ "$out" == *"Trusted comment: duskmere-file path=system\\Engine.dll crc=$crc size=$size"* ]] ||
  fail "archive comment read back by minisign: $out"
out=$("$tool" verify tree/updates.lst p.pub 2>&1) || fail "duskmere verify of the list: $out"
[[ "$out" == *"Update list serial $serial1, valid until "* ]] || fail "verify report: $out"
cp -r tree release1

"$tool" serve srv --port 0 > serve.log 2>&1 &
server=$!
for _ in $(seq 100); do grep -q '^Serving' serve.log && break; sleep 0.05; done
url=$(sed -n 's/^Serving .* on \(http:[^ ]*\)$/\1/p' serve.log)
[[ -n $url ]] || fail "serve did not start: $(cat serve.log)"
# updater.ini with PublicKey $1; without one when $1 is empty (an empty value is
# an invalid key).
config() {
  printf '[main]\r\nUpdatesUrl=%s\r\n' "$url" > game/updater.ini
  [[ -z $1 ]] || printf 'PublicKey=%s\r\n' "$1" >> game/updater.ini
}
serve() { rm -rf srv/* && cp -r "$1"/. srv/; }
# check --full as a player's launcher runs it; $out holds what it printed.
check() { out=$("$tool" check --full --hosts-file "$work/hosts" game 2>&1); }
: > hosts

# --- A genuine release is taken, its serial kept, the hosts file pointed. ---
config "$key"
serve tree
check || fail "genuine release: $out"
[[ "$(cat game/system/Engine.dll)" == "engine 1" ]] || fail "genuine release not installed"
grep -q '^10\.0\.0\.1 ' hosts || fail "hosts not rewritten from the signed list: $(cat hosts)"
grep -q "^Serial=$serial1" game/updater.state || fail "state: $(cat game/updater.state)"

printf 'engine 2' > client/system/Engine.dll
out=$(publish --sign s.key 2>&1) || fail "second publish: $out"
serial2=$(sed -n 's/.*serial \([0-9]*\),.*/\1/p' <<<"$out")
(( serial2 > serial1 )) || fail "the serial did not grow: $serial1 then $serial2"
serve tree
check || fail "second release: $out"
[[ "$(cat game/system/Engine.dll)" == "engine 2" ]] || fail "second release not installed"
accepted=$serial2
: > hosts

# expect_refused NAME TEXT: the keyed check failed with TEXT and changed nothing.
expect_refused() {
  local name=$1 text=$2
  check && fail "$name: check succeeded"
  [[ "$out" == *"$text"* ]] || fail "$name: expected \"$text\" in: $out"
  [[ "$(cat game/system/Engine.dll)" == "engine 2" && "$(cat game/system/sample.txt)" == "sample 1" ]] ||
    fail "$name: a client file changed"
  [[ ! -s hosts ]] || fail "$name: the hosts file was written: $(cat hosts)"
  [[ ! -e game/updates.lst ]] || fail "$name: a list was left"
  grep -q "^Serial=$accepted" game/updater.state || fail "$name: state $(cat game/updater.state)"
}

# Arbitrary installation: the list changed on the way (a record pointed at the
# engine with the sample's CRC, the login names at the attacker).
rm -rf forged && cp -r tree forged
sed -i -e 's/^Server=.*/Server=6.6.6.6\r/' forged/updates.lst
serve forged
expect_refused "changed list" "ERROR: updates.lst: bad signature"

# Mix-and-match: release 2's list with release 1's signature.
rm -rf mixed && cp -r tree mixed && cp release1/updates.lst.minisig mixed/
serve mixed
expect_refused "list with another release's signature" "ERROR: updates.lst: bad signature"

# Mix-and-match: a genuine archive and signature under another genuine record.
printf 'engine 3' > client/system/Engine.dll
printf 'sample 3' > client/system/sample.txt
out=$(publish --sign s.key 2>&1)
serial3=$(sed -n 's/.*serial \([0-9]*\),.*/\1/p' <<<"$out")
rm -rf swapped && cp -r tree swapped
cp swapped/system/sample.txt.zip swapped/system/Engine.dll.zip
cp swapped/system/sample.txt.zip.minisig swapped/system/Engine.dll.zip.minisig
serve swapped
check && fail "swapped archive: check succeeded"
[[ "$out" == *"ERROR: Engine.dll: signature names another record"* ]] || fail "swapped archive: $out"
[[ "$(cat game/system/Engine.dll)" == "engine 2" && "$(cat game/system/sample.txt)" == "sample 3" ]] ||
  fail "swapped archive: only the swapped record should fail"
grep -q "^Serial=$serial3" game/updater.state || fail "the third serial was not kept"
accepted=$serial3
printf 'sample 1' > game/system/sample.txt
: > hosts

# Rollback: release 1 again, genuinely signed but older than what was accepted.
serve release1
expect_refused "rollback" "ERROR: updates.lst: serial $serial1 is older than serial $accepted already accepted"

# Freeze: a list signed long ago (by minisign itself, with our comment) expired.
rm -rf frozen && cp -r tree frozen && rm frozen/updates.lst.minisig
minisign -S -s s.key -m frozen/updates.lst -t "duskmere-list serial=$((accepted + 5)) expires=1000000000" > /dev/null ||
  fail "minisign -S of the list"
serve frozen
expect_refused "freeze" "ERROR: updates.lst: expired on 2001-09-09 01:46:40 UTC"

# A first-release tree: no list signature. Keyed: refused; unkeyed: as before.
rm -rf first && cp -r tree first && rm first/updates.lst.minisig
serve first
expect_refused "first-release tree, keyed" "ERROR: updates.lst: no signature"
config ""
check || fail "first-release tree, unkeyed: $out"
[[ "$(cat game/system/Engine.dll)" == "engine 3" ]] || fail "unkeyed check did not update"
grep -q "^Serial=$accepted" game/updater.state || fail "an unkeyed check changed the state"
printf 'engine 2' > game/system/Engine.dll
printf 'sample 1' > game/system/sample.txt
: > hosts

# Key rotation: both keys while the tree moves to the new one; then the old key
# alone (say it leaked) signs nothing a launcher takes. The new key's serial
# carries on from the old one's serial file.
config "$key $newkey"
cp s.key.serial new.key.serial || fail "no serial file beside the key"
publish --sign new.key > /dev/null
serve tree
check || fail "rotation, new key while both are listed: $out"
[[ "$(cat game/system/Engine.dll)" == "engine 3" ]] || fail "rotation did not update"
printf 'engine 2' > game/system/Engine.dll
: > hosts
config "$newkey"
rm -rf leaked && cp -r tree leaked
"$tool" publish client leaked --server 6.6.6.6 --modify-host --sign s.key > /dev/null
serve leaked
check && fail "old key after rotation: check succeeded"
# Said with both key ids, as minisign names them in the key files' comments.
id_of() { sed -n '1s/^untrusted comment: minisign public key //p' "$1"; }
[[ "$out" == *"ERROR: updates.lst: made with another key ($(id_of p.pub), not $(id_of new.pub))"* ]] ||
  fail "old key after rotation: $out"
[[ ! -s hosts ]] || fail "old key after rotation: hosts written"

if (( fails > 0 )); then
  echo "$fails failure(s)"
  exit 1
fi
echo "all signed list cases pass"
