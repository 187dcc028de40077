#!/usr/bin/env bash
# A patch's cost through chunks against zsync, both from the same nginx on
# 127.0.0.1, on the same old and new file, in one run:
#   bytes on the wire (headers included) to bring the old 256 MiB pack to the new
#   one: random data (goal: at most 1.0 of zsync's) and text-like data (at most 0.5),
#   whatever the publisher's history: from a tree that published the old release
#   and then the new one, from a tree that published only the new one, and from a
#   tree that published a release between (the player two releases behind); zchunk
#   (zckdl with the old file's zchunk file as its source) and casync (the old file
#   as its seed) beside them, for comparison;
#   wall time of that update on random data (goal: at most 1.0 of zsync's);
#   what the re-publish of the edit adds to the chunk store against the changed
#   bytes, compressed (goal: at most 1.2), the indexes apart;
#   the check pass itself (`duskmere check --full`, Downloads=4: the list, the
#   pack's CRC, its index and chunks over the pass's engine) against zsync: bytes
#   (random and text) and wall time on random data, on loopback and through the
#   latency emulator (testing/latency_proxy.py, DELAY_MS each way, default 25:
#   a 50 ms round trip) (goal: at most 1.0 each).
# The edit: ten 256 KiB regions rewritten and 64 KiB inserted (bench/delta_bench make).
# Usage: bench/delta.sh [build-dir]   (default: $BUILD_DIR or build). RUNS: timed runs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-${BUILD_DIR:-build}}
if [[ ! -f "$build/build.ninja" && ! -f "$build/Makefile" ]]; then
  cmake -S . -B "$build" -G Ninja -DDM_BUILD_BENCH=ON >"$build.configure.log" 2>&1 ||
    { cat "$build.configure.log"; exit 1; }
fi
cmake --build "$build" --target duskmere delta_bench >/dev/null
tool=$(cd "$build" && pwd)/tools/duskmere
bench=$(cd "$build" && pwd)/bench/delta_bench

work=$(mktemp -d "${TMPDIR:-/tmp}/dm-delta-bench-XXXXXX")
state=""
proxy=""
cleanup() {
  [[ -n $proxy ]] && kill "$proxy" 2>/dev/null
  [[ -n $state ]] && bash "$root/testing/nginx.sh" stop "$state"
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/data/random" "$work/data/text" "$work/site"
"$bench" make "$work/data"
out=$(bash testing/nginx.sh start "$work/site")
port=${out%% *}
state=${out#* }
base="http://127.0.0.1:$port"
# The same nginx across a 2 * DELAY_MS round trip.
python3 testing/latency_proxy.py --target "$port" --delay-ms "${DELAY_MS:-25}" --lifetime 3600 \
  >"$work/link.port" 2>"$work/link.log" &
proxy=$!
for _ in $(seq 1 100); do [[ -s $work/link.port ]] && break; sleep 0.05; done
far="http://127.0.0.1:$(head -1 "$work/link.port")"
: >"$work/hosts"

# A client folder at $1 whose pass asks $2 for its list, with Downloads=4.
install() {
  mkdir -p "$1"
  printf '[main]\r\nUpdatesUrl=%s\r\nDownloads=4\r\n' "$2" >"$1/updater.ini"
}

# Bytes sent for the requests made since the last call.
sent_since() {
  local log=$state/sent.log total
  total=$(awk '{s += $2} END {print s + 0}' "$log")
  : >"$log"
  echo "$total"
}

for kind in random text; do
  data=$work/data/$kind
  tree=$work/site/$kind-tree
  client=$work/$kind-publisher
  mkdir -p "$client" "$work/site/$kind-zsync"
  # The publisher: the old release, then the new one patched against it.
  cp "$data/old.dat" "$client/pack.dat"
  "$tool" publish "$client" "$tree" >/dev/null
  cp "$data/new.dat" "$client/pack.dat"
  "$tool" publish "$client" "$tree" >"$work/$kind-republish.out"
  stored=$(sed -n 's/.* new chunk objects of \([0-9]*\) bytes.*/\1/p' "$work/$kind-republish.out")
  index=$(stat -c %s "$tree/pack.dat.cidx")
  compressed=$(zstd -6 -q -c "$data/changed.dat" | wc -c)
  raw=$(stat -c %s "$data/changed.dat")
  ((compressed > raw)) && compressed=$raw
  # zsync's side: its control file beside the new file, made as its manual says.
  cp "$data/new.dat" "$work/site/$kind-zsync/pack.dat"
  (cd "$work/site/$kind-zsync" && zsyncmake -o pack.dat.zsync -u pack.dat pack.dat)

  # The same new release in a tree that never saw the old one, and in one that
  # published a release between.
  cp "$data/new.dat" "$client/pack.dat"
  "$tool" publish "$client" "$work/site/$kind-fresh" >/dev/null
  for release in old mid new; do
    cp "$data/$release.dat" "$client/pack.dat"
    "$tool" publish "$client" "$work/site/$kind-behind" >/dev/null
  done

  # One run of each for the bytes, checked for the right result.
  mkdir -p "$work/$kind-ours" "$work/$kind-theirs"
  # The bytes sent to bring a copy of the old file up to date from the tree $1.
  chunked() {
    cp "$data/old.dat" "$work/$kind-ours/pack.dat"
    sent_since >/dev/null
    "$bench" fetch "$base/$1/" "$work/$kind-ours" >"$work/$1-fetch.out"
    sent_since
    cmp -s "$work/$kind-ours/pack.dat" "$data/new.dat" || { echo "chunked update ($1): wrong result" >&2; exit 1; }
  }
  ours=$(chunked "$kind-tree")
  fresh=$(chunked "$kind-fresh")
  behind=$(chunked "$kind-behind")
  cp "$data/old.dat" "$work/$kind-theirs/old.dat"
  zsync -q -i "$work/$kind-theirs/old.dat" -o "$work/$kind-theirs/pack.dat" \
    "$base/$kind-zsync/pack.dat.zsync" >/dev/null
  theirs=$(sent_since)
  cmp -s "$work/$kind-theirs/pack.dat" "$data/new.dat" || { echo "zsync: wrong result" >&2; exit 1; }
  # zchunk: the new file's zchunk file on the server, the old one's as the source.
  mkdir -p "$work/site/$kind-zck" "$work/$kind-zck"
  zck -o "$work/site/$kind-zck/pack.dat.zck" "$data/new.dat"
  zck -o "$work/$kind-zck/old.dat.zck" "$data/old.dat"
  sent_since >/dev/null
  (cd "$work/$kind-zck" && zckdl -q -s old.dat.zck "$base/$kind-zck/pack.dat.zck")
  zchunk=$(sent_since)
  unzck -c "$work/$kind-zck/pack.dat.zck" | cmp -s - "$data/new.dat" || { echo "zchunk: wrong result" >&2; exit 1; }
  # casync: the new file's index and store on the server, the old file as the seed.
  mkdir -p "$work/site/$kind-casync" "$work/$kind-casync"
  casync make --store="$work/site/$kind-casync/store" "$work/site/$kind-casync/pack.caibx" \
    "$data/new.dat" >/dev/null
  sent_since >/dev/null
  casync extract --store="$base/$kind-casync/store" --seed="$data/old.dat" \
    "$base/$kind-casync/pack.caibx" "$work/$kind-casync/pack.dat"
  casync_bytes=$(sent_since)
  cmp -s "$work/$kind-casync/pack.dat" "$data/new.dat" || { echo "casync: wrong result" >&2; exit 1; }
  # The pass: its list, the pack's CRC, then the index and the chunks it lacks.
  install "$work/$kind-pass" "$base/$kind-tree/"
  cp "$data/old.dat" "$work/$kind-pass/pack.dat"
  sent_since >/dev/null
  "$tool" check --full --hosts-file "$work/hosts" "$work/$kind-pass" >"$work/$kind-pass.out"
  pass=$(sent_since)
  cmp -s "$work/$kind-pass/pack.dat" "$data/new.dat" ||
    { cat "$work/$kind-pass.out"; echo "check pass: wrong result" >&2; exit 1; }
  grep -q "chunks not used" "$work/$kind-pass.out" &&
    { cat "$work/$kind-pass.out"; echo "check pass: chunks not used" >&2; exit 1; }
  zip=$(stat -c %s "$tree/pack.dat.zip")
  echo "$kind $ours $theirs $stored $index $compressed $pass $zip $fresh $behind $zchunk $casync_bytes" >>"$work/figures"

  if [[ $kind == random ]]; then
    # Both start from the old file, page-cached, and write the new one beside it.
    hyperfine -N --warmup 1 --runs "${RUNS:-5}" --export-json "$work/times.json" \
      --prepare "cp $data/old.dat $work/$kind-ours/pack.dat" \
      -n chunks "$bench fetch $base/$kind-tree/ $work/$kind-ours" \
      --prepare "cp $data/old.dat $work/$kind-ours/pack.dat" \
      -n fresh "$bench fetch $base/$kind-fresh/ $work/$kind-ours" \
      --prepare "cp $data/old.dat $work/$kind-ours/pack.dat" \
      -n behind "$bench fetch $base/$kind-behind/ $work/$kind-ours" \
      --prepare "rm -f $work/$kind-theirs/pack.dat $work/$kind-theirs/pack.dat.zs-old" \
      -n zsync "zsync -q -i $work/$kind-theirs/old.dat -o $work/$kind-theirs/pack.dat $base/$kind-zsync/pack.dat.zsync" >&2
    # The pass against zsync, on loopback and across the emulated round trip.
    install "$work/far-pass" "$far/$kind-tree/"
    hyperfine -N --warmup 1 --runs "${RUNS:-5}" --export-json "$work/pass-times.json" \
      --prepare "cp $data/old.dat $work/$kind-pass/pack.dat" \
      -n pass "$tool check --full --hosts-file $work/hosts $work/$kind-pass" \
      --prepare "rm -f $work/$kind-theirs/pack.dat $work/$kind-theirs/pack.dat.zs-old" \
      -n zsync "zsync -q -i $work/$kind-theirs/old.dat -o $work/$kind-theirs/pack.dat $base/$kind-zsync/pack.dat.zsync" \
      --prepare "cp $data/old.dat $work/far-pass/pack.dat" \
      -n far-pass "$tool check --full --hosts-file $work/hosts $work/far-pass" \
      --prepare "rm -f $work/$kind-theirs/pack.dat $work/$kind-theirs/pack.dat.zs-old" \
      -n far-zsync "zsync -q -i $work/$kind-theirs/old.dat -o $work/$kind-theirs/pack.dat $far/$kind-zsync/pack.dat.zsync" >&2
    cmp -s "$work/far-pass/pack.dat" "$data/new.dat" || { echo "check pass (far): wrong result" >&2; exit 1; }
  fi
done

python3 - "$work/figures" "$work/times.json" "$work/pass-times.json" "${DELAY_MS:-25}" <<'PY'
import json, sys
rows = {}
for line in open(sys.argv[1]):
    kind, *figures = line.split()
    rows[kind] = tuple(int(x) for x in figures)
def verdict(ok): return "ok" if ok else "ABOVE GOAL"
trees = (("re-published tree", 0), ("fresh tree", 7), ("two releases behind", 8))
for kind, goal in (("random", 1.0), ("text", 0.5)):
    theirs = rows[kind][1]
    for name, at in trees:
        ours = rows[kind][at]
        r = ours / theirs
        print(f"delta bytes, {kind}, {name} / zsync: {r:.2f}  ({ours} / {theirs} bytes sent, goal at most {goal}) {verdict(r <= goal)}")
    for name, at in (("zchunk", 9), ("casync", 10)):
        print(f"delta bytes, {kind}, {name} / zsync: {rows[kind][at] / theirs:.2f}  ({rows[kind][at]} / {theirs} bytes sent, for comparison)")
t = {r["command"]: r["median"] for r in json.load(open(sys.argv[2]))["results"]}
for name, command in (("re-published tree", "chunks"), ("fresh tree", "fresh"), ("two releases behind", "behind")):
    r = t[command] / t["zsync"]
    print(f"delta time, random, {name} / zsync: {r:.2f}  ({t[command]:.2f} s / {t['zsync']:.2f} s, median, loopback, goal at most 1.0) {verdict(r <= 1.0)}")
for kind in ("random", "text"):
    stored, index, compressed = rows[kind][2:5]
    r = stored / compressed
    print(f"re-publish store, {kind} / changed bytes compressed: {r:.2f}  ({stored} / {compressed} bytes; index {index} bytes apart, goal at most 1.2) {verdict(r <= 1.2)}")
for kind in ("random", "text"):
    theirs, passed, zipped = rows[kind][1], rows[kind][5], rows[kind][6]
    r = passed / theirs
    print(f"check pass bytes, {kind} / zsync: {r:.2f}  ({passed} / {theirs} bytes sent; the archive: {zipped} bytes, {passed / zipped:.3f} of it; goal at most 1.0) {verdict(r <= 1.0)}")
t = {r["command"]: r["median"] for r in json.load(open(sys.argv[3]))["results"]}
for ours, theirs, where in (("pass", "zsync", "loopback"), ("far-pass", "far-zsync", f"{2 * int(sys.argv[4])} ms round trip")):
    r = t[ours] / t[theirs]
    print(f"check pass time, random / zsync: {r:.2f}  ({t[ours]:.2f} s / {t[theirs]:.2f} s, median, {where}, goal at most 1.0) {verdict(r <= 1.0)}")
PY
