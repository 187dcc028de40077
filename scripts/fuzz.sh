#!/usr/bin/env bash
# Builds every libFuzzer target into build-fuzz/ with clang and runs each one for
# FUZZ_SECONDS (default 60), its corpus seeded from fuzz/seeds/<target>/. Fails when
# any run finds a crash, a leak, a timeout or runs out of memory; the input that did
# it is kept under build-fuzz/artifacts/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build=${FUZZ_BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-60}

mkdir -p "$build"
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DDM_FUZZ=ON -DDM_BUILD_GUI=OFF \
  -DDM_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo > "$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
cmake --build "$build" --target fuzz_all --parallel "$(nproc)"

# The targets write their scratch files under TMPDIR: keep them inside the build.
export TMPDIR="$PWD/$build/fuzz-tmp"
failed=()
ran=0
for bin in "$build"/fuzz-bin/*; do
  [[ -f "$bin" && -x "$bin" ]] || continue
  name=$(basename "$bin")
  corpus="$build/corpus/$name"
  artifacts="$build/artifacts/$name"
  mkdir -p "$corpus" "$artifacts" "$TMPDIR"
  seeds=()
  [[ -d "fuzz/seeds/$name" ]] && seeds=("fuzz/seeds/$name")
  echo "== $name: ${seconds}s"
  rc=0
  "$bin" -max_total_time="$seconds" -rss_limit_mb=512 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" "${seeds[@]}" > "$build/$name.log" 2>&1 || rc=$?
  tail -n 15 "$build/$name.log"
  ran=$((ran + 1))
  if (( rc != 0 )) || compgen -G "$artifacts/*" > /dev/null; then
    echo "== $name FAILED (exit $rc); inputs kept in $artifacts, log in $build/$name.log"
    failed+=("$name")
  fi
  rm -rf "$TMPDIR"
done
if (( ran == 0 )); then
  echo "no fuzz target was built"
  exit 1
fi
if (( ${#failed[@]} > 0 )); then
  echo "fuzzing found faults in: ${failed[*]}"
  exit 1
fi
echo "$ran fuzz targets ran ${seconds}s each without a finding"
