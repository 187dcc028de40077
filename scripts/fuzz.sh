#!/usr/bin/env bash
# Builds every libFuzzer target into build-fuzz/ with clang and runs each one for
# FUZZ_SECONDS (default 60), its corpus seeded from fuzz/seeds/<target>/, FUZZ_JOBS
# (default: one per core) targets at a time. Fails when any run finds a crash, a
# leak, a timeout or runs out of memory; the input that did it is kept under
# build-fuzz/artifacts/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build=${FUZZ_BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-$(nproc)}

mkdir -p "$build"
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DDM_FUZZ=ON -DDM_BUILD_GUI=OFF \
  -DDM_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo > "$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
cmake --build "$build" --target fuzz_all --parallel "$(nproc)"

# The targets write and sync scratch files under TMPDIR: on a RAM disk (/dev/shm) a run
# makes several times the executions it makes on a busy disk. FUZZ_TMPDIR overrides.
scratch_root=${FUZZ_TMPDIR:-$PWD/$build}
[[ -z "${FUZZ_TMPDIR:-}" && -d /dev/shm && -w /dev/shm ]] && scratch_root=/dev/shm
scratch=$(mktemp -d "$scratch_root/dm-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fuzz() {  # fuzz NAME: one target's run, its scratch files in a TMPDIR of its own
  local name=$1 tmp="$scratch/$1"
  local seeds=()
  [[ -d "fuzz/seeds/$name" ]] && seeds=("fuzz/seeds/$name")
  mkdir -p "$build/corpus/$name" "$build/artifacts/$name" "$tmp"
  local rc=0
  TMPDIR=$tmp "$build/fuzz-bin/$name" -max_total_time="$seconds" -rss_limit_mb=512 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$name/" "$build/corpus/$name" \
    "${seeds[@]}" > "$build/$name.log" 2>&1 || rc=$?
  rm -rf "$tmp"
  return "$rc"
}
declare -A running=()  # pid -> target
failed=()
ran=0
finish_one() {  # waits for one running target and tells its result
  local pid rc=0
  wait -n -p pid "${!running[@]}" || rc=$?
  local name=${running[$pid]}
  unset "running[$pid]"
  echo "== $name: ${seconds}s"
  tail -n 15 "$build/$name.log"
  if (( rc != 0 )) || compgen -G "$build/artifacts/$name/*" > /dev/null; then
    echo "== $name FAILED (exit $rc); inputs kept in $build/artifacts/$name, log in $build/$name.log"
    failed+=("$name")
  fi
}
for bin in "$build"/fuzz-bin/*; do
  [[ -f "$bin" && -x "$bin" ]] || continue
  while (( ${#running[@]} >= jobs )); do finish_one; done
  fuzz "$(basename "$bin")" &
  running[$!]=$(basename "$bin")
  ran=$((ran + 1))
done
while (( ${#running[@]} > 0 )); do finish_one; done
if (( ran == 0 )); then
  echo "no fuzz target was built"
  exit 1
fi
if (( ${#failed[@]} > 0 )); then
  echo "fuzzing found faults in: ${failed[*]}"
  exit 1
fi
echo "$ran fuzz targets ran ${seconds}s each, $jobs at a time, without a finding"
