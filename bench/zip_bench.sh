#!/usr/bin/env bash
# Extraction speed of the archive reader against its peers, in the same run:
#   Deflate: `duskmere unzip` of a 256 MiB entry / `unzip -p` of the same archive
#            (goal: at most 0.7)
#   BZip2:   `duskmere unzip` of a 64 MiB entry / `bzip2 -dc` of the same stream
#            (goal: at most 1.1)
# Both sides write to /dev/null. Usage: bench/zip_bench.sh [build-dir] (default:
# $BUILD_DIR or build); ZIP_BENCH_RUNS sets the runs of each side (default 9).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-${BUILD_DIR:-build}}
runs=${ZIP_BENCH_RUNS:-9}
if [[ ! -f "$build/build.ninja" && ! -f "$build/Makefile" ]]; then
  mkdir -p "$build"
  cmake -S . -B "$build" -G Ninja > "$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
fi
cmake --build "$build" --target duskmere > /dev/null
tool=$(realpath "$build/tools/duskmere")
work=$(mktemp -d /tmp/duskmere-zip-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

# Text-like data: words and numbers from a seeded generator, so it compresses
# about as well as game client text and scripts do, but never repeats itself.
python3 - "$work" <<'PY'
import bz2, os, random, struct, sys, zipfile
work = sys.argv[1]
words = [w.encode() for w in ("duskmere", "client", "patch", "texture", "sound", "zone",
         "login", "server", "model", "quest", "item", "npc", "=", "\r\n", "[main]", "0x7f")]
def text(size, seed):
    rng = random.Random(seed)
    out, n = [], 0
    while n < size:
        chunk = b" ".join(rng.choices(words, k=50000)) + b" %d\n" % rng.getrandbits(48)
        out.append(chunk)
        n += len(chunk)
    return b"".join(out)[:size]
with open(os.path.join(work, "big.dat"), "wb") as f:
    f.write(text(256 << 20, 1))
data = text(64 << 20, 2)
with zipfile.ZipFile(os.path.join(work, "bz.zip"), "w", zipfile.ZIP_BZIP2, compresslevel=9) as z:
    z.writestr("bz.dat", data)
# The very stream the archive holds, for bzip2 -dc.
with zipfile.ZipFile(os.path.join(work, "bz.zip")) as z:
    info = z.infolist()[0]
raw = open(os.path.join(work, "bz.zip"), "rb").read()
n, m = struct.unpack("<HH", raw[info.header_offset + 26:info.header_offset + 30])
start = info.header_offset + 30 + n + m
open(os.path.join(work, "bz.dat.bz2"), "wb").write(raw[start:start + info.compress_size])
assert bz2.decompress(raw[start:start + info.compress_size]) == data
PY
(cd "$work" && zip -q -6 big.zip big.dat && rm big.dat)

# Both sides must give the same bytes before their times mean anything.
"$tool" unzip "$work/big.zip" "$work/check.dat"
[[ "$(unzip -p "$work/big.zip" | cmp - "$work/check.dat" && echo same)" == same ]]
"$tool" unzip "$work/bz.zip" "$work/check.dat"
[[ "$(bzip2 -dc "$work/bz.dat.bz2" | cmp - "$work/check.dat" && echo same)" == same ]]
rm -f "$work/check.dat"

# Each pair runs alternately, after one warm-up of both, so that the drift of a
# shared machine falls on both sides alike; the medians decide, the ratio of the
# best runs is printed beside them (a busy machine slows the memory-heavy side more).
python3 - "$runs" "$tool" "$work" <<'PY'
import statistics, subprocess, sys, time
runs, tool, work = int(sys.argv[1]), sys.argv[2], sys.argv[3]
def timed(command):
    start = time.perf_counter()
    subprocess.run(command, shell=True, check=True)
    return time.perf_counter() - start
def compare(what, ours, peer, goal):
    times = {ours: [], peer: []}
    for i in range(runs + 1):
        for command in (ours, peer):
            t = timed(command)
            if i > 0:
                times[command].append(t)
    a, b = statistics.median(times[ours]), statistics.median(times[peer])
    best = min(times[ours]) / min(times[peer])
    verdict = "ok" if a / b <= goal else "ABOVE GOAL"
    print(f"{what}: {a / b:.2f} of the peer's time (median of {runs}: ours {a:.3f} s, "
          f"peer {b:.3f} s; best of {runs}: {best:.2f}; goal at most {goal}) {verdict}")
compare("Deflate 256 MiB, duskmere unzip / unzip -p",
        f"{tool} unzip {work}/big.zip /dev/null", f"unzip -p {work}/big.zip > /dev/null", 0.7)
compare("BZip2 64 MiB, duskmere unzip / bzip2 -dc",
        f"{tool} unzip {work}/bz.zip /dev/null", f"bzip2 -dc {work}/bz.dat.bz2 > /dev/null", 1.1)
PY
