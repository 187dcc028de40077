#!/usr/bin/env bash
# duskmere keygen and verify as a shell sees them, against Debian's minisign.
set -u
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fails=0
fail() { echo "FAIL $*"; fails=$((fails + 1)); }
cd "$work"

out=$("$tool" keygen s.key p.pub 2>&1) || fail "keygen: status $?: $out"
[[ $(stat -c %a s.key) == 600 ]] || fail "keygen: secret key mode $(stat -c %a s.key)"
line=$(sed -n 2p p.pub)
secret=$(sed -n 2p s.key)
[[ "$out" == *"PublicKey=$line"* ]] || fail "keygen: no PublicKey line in: $out"
[[ "$out" != *"${secret:20:30}"* ]] || fail "keygen: the secret key was printed"

before=$(cat s.key p.pub)
out=$("$tool" keygen s.key other.pub 2>&1) && fail "keygen over an existing secret key succeeded"
[[ "$out" == *"already exists"* ]] || fail "keygen refusal: $out"
"$tool" keygen new.key p.pub > /dev/null 2>&1 && fail "keygen over an existing public key succeeded"
[[ "$(cat s.key p.pub)" == "$before" && ! -e other.pub && ! -e new.key ]] ||
  fail "a refused keygen changed or left files"

head -c 100000 /dev/urandom > f.zip
minisign -S -m f.zip -s s.key > /dev/null || fail "minisign cannot sign with our key"
for key in p.pub "$line"; do
  out=$("$tool" verify f.zip "$key" 2>&1) || fail "verify with $key: status $?: $out"
  [[ "$out" == *"Trusted comment: timestamp:"*"file:f.zip"* ]] || fail "verify output: $out"
done

minisign -G -W -p m.pub -s m.key > /dev/null || fail "minisign -G"
cp f.zip g.zip
minisign -S -m g.zip -s m.key > /dev/null
out=$("$tool" verify g.zip p.pub 2>&1) && fail "another key's signature verified"
[[ "$out" == *"another key"* ]] || fail "other key: $out"
printf x >> g.zip
out=$("$tool" verify g.zip m.pub 2>&1) && fail "a changed file verified"
[[ "$out" == *"not the one signed"* ]] || fail "changed file: $out"
rm g.zip.minisig
out=$("$tool" verify g.zip m.pub 2>&1) && fail "a file without signature verified"
[[ "$out" == *"No signature found"* ]] || fail "missing signature: $out"
"$tool" verify f.zip "not a key" > /dev/null 2>&1 && fail "a bad public key was accepted"
"$tool" verify f.zip > /dev/null 2>&1 && fail "verify without a key succeeded"

# A tree published with --sign, served on 127.0.0.1, checked by a client that has
# the key: it passes; with one archive swapped only that record fails.
mkdir -p client/system tree game
printf 'engine' > client/system/Engine.dll
printf 'abc' > client/system/sample.txt
out=$("$tool" publish client tree --sign s.key 2>&1) || fail "publish --sign: $out"
[[ "$out" == *", 2 signed"* ]] || fail "publish --sign report: $out"
minisign -Vm tree/system/Engine.dll.zip -p p.pub > /dev/null || fail "minisign rejects a published signature"
"$tool" serve tree --port 0 > serve.log 2>&1 &
server=$!
for _ in $(seq 600); do grep -q '^Serving' serve.log && break; sleep 0.05; done
url=$(sed -n 's/^Serving .* on \(http:[^ ]*\)$/\1/p' serve.log)
printf '[main]\r\nUpdatesUrl=%s\r\nPublicKey=%s\r\n' "$url" "$line" > game/updater.ini
out=$("$tool" check --full --hosts-file "$work/hosts" game 2>&1) || fail "signed check: $out"
[[ "$(cat game/system/sample.txt)" == abc ]] || fail "signed check did not update sample.txt"
printf 'engine 2' > client/system/Engine.dll
printf 'abcd' > client/system/sample.txt
"$tool" publish client tree --sign s.key > /dev/null
# The list stays the signed one; sample.txt's archive is swapped for another
# holding the record's content (so its CRC passes) under the old signature.
mkdir swap && printf 'abcd' > swap/sample.txt
(cd swap && zip -q -X -0 sample.txt.zip sample.txt)
cp swap/sample.txt.zip tree/system/sample.txt.zip
out=$("$tool" check --full --hosts-file "$work/hosts" game 2>&1) && fail "a swapped archive passed"
[[ "$out" == *"ERROR: sample.txt: bad signature"* && "$out" != *"Engine.dll: "* ]] ||
  fail "swapped archive check: $out"
[[ "$(cat game/system/Engine.dll)" == "engine 2" && "$(cat game/system/sample.txt)" == abc ]] ||
  fail "the swapped archive's record was not the only one that failed"
kill "$server" 2>/dev/null
wait "$server" 2>/dev/null

if (( fails > 0 )); then
  echo "$fails failure(s)"
  exit 1
fi
echo "all sign tool forms pass"
