#!/usr/bin/env bash
# duskmere unzip and ls against archives made by Info-ZIP zip in a temporary folder;
# the expected listing comes from Python's zipfile reading the same archive.
set -u
tool=$1
source "$(dirname "$0")/../testing/shell_test.sh"
cd "$work"
mkdir -p pack/sub
python3 -c "import random; r = random.Random(4); open('pack/a.txt', 'w').write(' '.join(r.choice(['dusk', 'mere', '42']) for _ in range(30000)))"
head -c 5000 /dev/urandom > pack/sub/b.bin
: > pack/empty
(cd pack && zip -q -r -9 ../a.zip a.txt sub empty && zip -q -0 ../s.zip sub/b.bin)

want=$(python3 - <<'PY'
import zipfile
for i, e in enumerate(zipfile.ZipFile('a.zip').infolist()):
    kind = 'dir' if e.external_attr & 0x10 else 'file'
    print(f"{i}\t{e.compress_type}\t{e.compress_size}\t{e.file_size}\t{kind}\t{e.filename}")
PY
)
[[ $(printf '%s\n' "$want" | wc -l) == 4 ]] || fail "zip made an unexpected archive: $want"
expect ls "$want" 0 -- "$tool" ls a.zip
printf '<html>404</html>' > page.html
expect ls-no-archive "" 0 -- "$tool" ls page.html
expect ls-missing "File \"none.zip\" not found!" 1 -- "$tool" ls none.zip

expect unzip-first "" 0 -- "$tool" unzip a.zip out0
cmp -s out0 pack/a.txt || fail "unzip-first: content differs"
expect unzip-dir "" 0 -- "$tool" unzip a.zip made/dir 1
[[ -d made/dir ]] || fail "unzip-dir: no folder"
expect unzip-stored "" 0 -- "$tool" unzip s.zip out1 0
cmp -s out1 pack/sub/b.bin || fail "unzip-stored: content differs"
printf 'old' > out3
expect unzip-empty "" 0 -- "$tool" unzip a.zip out3 3
[[ -f out3 && ! -s out3 ]] || fail "unzip-empty: target not empty"

printf 'keep' > kept
expect unzip-no-archive "List index out of bounds (0)" 1 -- "$tool" unzip page.html kept
[[ $(cat kept) == keep ]] || fail "unzip-no-archive: target changed"
expect unzip-index "List index out of bounds (7)" 1 -- "$tool" unzip a.zip kept 7
expect unzip-missing "File \"none.zip\" not found!" 1 -- "$tool" unzip none.zip kept
expect unzip-no-folder "Cannot create file \"$work/no/t\". No such file or directory" 1 -- \
  "$tool" unzip a.zip no/t
"$tool" unzip a.zip kept x > /dev/null 2>&1 && fail "unzip-bad-index: accepted"
"$tool" unzip a.zip > /dev/null 2>&1 && fail "unzip-no-target: accepted"

finish "zip tool forms"
