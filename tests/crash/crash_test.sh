#!/usr/bin/env bash
# `duskmere check` killed with SIGKILL at random moments while it replaces client
# files. After every kill each client file must hold its old content or its new
# one (or still be missing, for a file that was missing), and the next run must
# complete the update with exit status 0, whatever the killed run left behind,
# and leave nothing of it: no temporary file, archive, signature or lock.
#
#   crash_test.sh DUSKMERE_TOOL      (CRASH_RUNS kills, default 20)
set -u
tool=$1
runs=${CRASH_RUNS:-20}
work=$(mktemp -d)
server_pid=""
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

# The published tree: an old and a new version of every file (several MB each,
# incompressible, so fetching and unpacking take a while), the new versions'
# archives and the update list. One file is missing from the client at the start.
mkdir -p "$work/old" "$work/new" "$work/pub" "$work/client"
python3 - "$work" <<'EOF' || fail "cannot build the published tree"
import os, sys, zipfile, zlib
work = sys.argv[1]
files = [("system\\Engine.dll", 6), ("system\\Render.dll", 4), ("maps\\World01.map", 5),
         ("Game.exe", 3), ("data\\new.pak", 2)]   # the last one is missing at the start
lines = []
for k, (path, mb) in enumerate(files, 1):
    native = path.replace("\\", "/")
    new = os.urandom(mb << 20)
    for tree, content in (("new", new), ("old", os.urandom((mb << 20) - 12345))):
        if tree == "old" and k == len(files):
            continue
        os.makedirs(os.path.dirname(os.path.join(work, tree, native)) or os.path.join(work, tree), exist_ok=True)
        with open(os.path.join(work, tree, native), "wb") as f:
            f.write(content)
    archive = os.path.join(work, "pub", native + ".zip")
    os.makedirs(os.path.dirname(archive), exist_ok=True)
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(os.path.basename(native), new)
    lines.append("F%d=%s|%d|%d|c" % (k, path, zlib.crc32(new), os.path.getsize(archive)))
with open(os.path.join(work, "pub", "updates.lst"), "w", newline="") as f:
    f.write("[files]\r\nfcount=%d\r\n" % (len(files) + 1) + "".join(l + "\r\n" for l in lines))
with open(os.path.join(work, "files.txt"), "w") as f:
    f.write("".join(p.replace("\\", "/") + "\n" for p, _ in files))
EOF
mapfile -t files < "$work/files.txt"

# A static server on a free port of 127.0.0.1.
python3 -u -m http.server --bind 127.0.0.1 --directory "$work/pub" 0 > "$work/server.log" 2>&1 &
server_pid=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/.* port \([0-9]*\).*/\1/p' "$work/server.log" | head -1)
  [[ -n "$port" ]] && break
  sleep 0.05
done
[[ -n "$port" ]] || fail "the server did not start: $(cat "$work/server.log")"
printf '[main]\r\nUpdatesUrl=http://127.0.0.1:%s/\r\n' "$port" > "$work/client/updater.ini"

reset_client() {
  for f in "${files[@]}"; do
    rm -f "$work/client/$f"
    if [[ -e "$work/old/$f" ]]; then
      mkdir -p "$(dirname "$work/client/$f")"
      cp "$work/old/$f" "$work/client/$f"
    fi
  done
}

# Every client file is old, new, or missing where it was missing at the start.
check_each_file() {
  local when=$1 f
  for f in "${files[@]}"; do
    local c="$work/client/$f"
    if [[ ! -e "$c" ]]; then
      [[ -e "$work/old/$f" ]] && fail "$when: $f has gone"
      continue
    fi
    cmp -s "$c" "$work/new/$f" && continue
    [[ -e "$work/old/$f" ]] && cmp -s "$c" "$work/old/$f" && continue
    fail "$when: $f holds neither its old nor its new content"
  done
}

check_all_new() {
  local when=$1 f
  for f in "${files[@]}"; do
    cmp -s "$work/client/$f" "$work/new/$f" || fail "$when: $f is not up to date"
  done
}

complete_run() {
  local when=$1 rc
  timeout 120 "$tool" check "$work/client" > "$work/run.log" 2>&1
  rc=$?
  [[ $rc -eq 0 ]] || fail "$when: the run after the kill ended with $rc: $(cat "$work/run.log")"
  check_all_new "$when"
  [[ -e "$work/client/updates.lst" ]] && fail "$when: updates.lst was left"
  [[ -e "$work/client/updater.lock" ]] && fail "$when: updater.lock was left"
  local left
  left=$(find "$work/client" -name '*.unew' -o -name '*.utmp' -o -name '*.minisig' \
    -o -name '*.dmtmp*' -o -name '*.tmp*')
  [[ -z "$left" ]] || fail "$when: leftovers survived a complete run: $left"
}

# How long one whole update takes here, to spread the kills over it.
reset_client
start=$(date +%s%N)
complete_run "first run"
span_ms=$(( ($(date +%s%N) - start) / 1000000 ))
(( span_ms < 20 )) && span_ms=20

for i in $(seq "$runs"); do
  reset_client
  delay_ms=$(( (RANDOM * 32768 + RANDOM) % span_ms ))
  "$tool" check "$work/client" > /dev/null 2>&1 &
  pid=$!
  sleep "$(printf '%d.%03d' $((delay_ms / 1000)) $((delay_ms % 1000)))"
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  check_each_file "run $i (killed after ${delay_ms} ms of ${span_ms})"
  complete_run "run $i"
done
echo "ok: $runs kills within ${span_ms} ms runs; no leftover survived a rerun"
