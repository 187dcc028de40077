#!/usr/bin/env bash
# The launcher's main job on a bundled sample: builds, then queues and checks a
# sample client with the duskmere tool.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh > /dev/null
tool=$PWD/build/tools/duskmere
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r testing/data/sample-client/. "$work/"
echo "== Start-up group of the sample update list"
"$tool" queue 1 "$work"
echo "== CRC of each client file"
(cd "$work" && "$tool" crc system/Engine.dll system/sample.txt)
