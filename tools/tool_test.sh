#!/usr/bin/env bash
# The exact forms of the duskmere tool, run against files in a temporary folder.
set -u
tool=$1
source "$(dirname "$0")/../testing/shell_test.sh"
printf '123456789' > "$work/check.txt"
printf 'abc' > "$work/abc.txt"
: > "$work/empty"
expect crc "3421780262  $work/check.txt
891568578  $work/abc.txt
0  $work/empty" 0 -- "$tool" crc "$work/check.txt" "$work/abc.txt" "$work/empty"
expect crc-missing "Cannot open file \"$work/none\". No such file or directory" 1 -- "$tool" crc "$work/none"

printf '[main]\r\nNewsUrl = "http://n/" \r\n[files]\r\nfcount=0x3\r\n' > "$work/u.ini"
expect ini-get "http://n/" 0 -- "$tool" ini get "$work/u.ini" MAIN newsurl
expect ini-get-default "dflt" 0 -- "$tool" ini get "$work/u.ini" main none dflt
expect ini-int "3" 0 -- "$tool" ini int "$work/u.ini" files fcount 0
expect ini-int-default "-7" 0 -- "$tool" ini int "$work/u.ini" files none -7
expect ini-set "" 0 -- "$tool" ini set "$work/u.ini" main LinkName Duskmere
expect ini-set-read "Duskmere" 0 -- "$tool" ini get "$work/u.ini" main linkname
expect ini-delete "" 0 -- "$tool" ini delete "$work/u.ini" main LinkName
if [[ "$(cat "$work/u.ini")" != "$(printf '[main]\r\nNewsUrl = "http://n/" \r\n[files]\r\nfcount=0x3\r\n')" ]]; then
  fail "ini-roundtrip: file changed"
fi
expect ini-set-nofolder "Unable to write to $work/no/o.ini" 1 -- "$tool" ini set "$work/no/o.ini" a b c

expect split "c
45
123
p
a" 0 -- "$tool" split 'a|p|123|45|c'
expect split-empty "" 0 -- "$tool" split '|||'

mkdir -p "$work/base"
printf '[files]\nfcount=4\nF1=system\\Engine.dll|3421780262|140|c\nF2=s.txt|891568578|123|c\nF3=maps\\W.map|1|133|n\n' > "$work/base/updates.lst"
expect queue-1 "system\\Engine.dll|3421780262|140|c
s.txt|891568578|123|c" 0 -- "$tool" queue 1 "$work/base"
expect queue-2 "maps\\W.map|1|133|n" 0 -- bash -c "cd '$work/base' && '$tool' queue 2"
expect queue-none "" 0 -- "$tool" queue 2 "$work"

"$tool" --help | grep -q "duskmere crc FILE" || fail "help"
"$tool" --help | grep -q "DM_CA_FILE=FILE" || fail "help names DM_CA_FILE"
"$tool" ini --help | grep -q "ini int FILE SECTION KEY DEFAULT" || fail "ini help"
"$tool" nosuch > /dev/null 2>&1 && fail "unknown command accepted"

finish "tool forms"
