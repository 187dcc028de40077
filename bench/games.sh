# The part of the benches of games of many small files (bench/launch.sh,
# bench/million.sh) that they share; sourced by them from the repository's root.
#   bench_begin NAME [BUILD_DIR]   builds the tool ($tool) in BUILD_DIR (default
#                                  $BUILD_DIR or build); $root is the repository and
#                                  $work a temporary folder, removed at exit with
#                                  the servers serve_tree started
#   make_game OUT N                a game of N files of 16 bytes in OUT: 20 under
#                                  system/ (the start-up group), the rest 1,000 a folder
#   serve_tree DIR                 nginx serving DIR on 127.0.0.1: its port in $port
#   far_link DELAY_MS              the latency emulator in front of $port, each
#                                  direction delayed DELAY_MS: its port in $port

bench_begin() {
  root=$PWD
  build=${2:-${BUILD_DIR:-build}}
  cmake --build "$build" --target duskmere >/dev/null
  tool=$(cd "$build" && pwd)/tools/duskmere
  work=$(mktemp -d "${TMPDIR:-/tmp}/dm-$1-bench-XXXXXX")
  bench_states=()
  bench_pids=()
  trap bench_end EXIT
}

bench_end() {
  local s
  for s in "${bench_pids[@]}"; do kill "$s" 2>/dev/null || true; done
  for s in "${bench_states[@]}"; do bash "$root/testing/nginx.sh" stop "$s"; done
  rm -rf "$work"
}

make_game() {
  python3 - "$1" "$2" <<'PY'
import os, sys
out, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    folder = "system" if i < 20 else f"data/d{i // 1000:04d}"
    os.makedirs(os.path.join(out, folder), exist_ok=True)
    with open(os.path.join(out, folder, f"f{i:07d}.dat"), "wb") as f:
        f.write(f"content {i:07d}\n".encode())
PY
}

serve_tree() {
  local out
  out=$(bash "$root/testing/nginx.sh" start "$1")
  port=${out%% *}
  bench_states+=("${out#* }")
}

far_link() {
  local out=$work/link$RANDOM.port i
  python3 "$root/testing/latency_proxy.py" --target "$port" --delay-ms "$1" --lifetime 3600 \
    >"$out" 2>/dev/null &
  bench_pids+=($!)
  for i in $(seq 1 200); do
    [[ -s $out ]] && break
    sleep 0.05
  done
  port=$(head -1 "$out")
}
