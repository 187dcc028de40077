#!/usr/bin/env bash
# The whole test suite once under AddressSanitizer and UndefinedBehaviorSanitizer:
# configures build-asan/ (ASAN_BUILD_DIR) with both sanitizers, builds everything
# the tests run and runs every test. Any report of either sanitizer fails the run.
# Warnings are not errors here: compilers warn falsely about code they instrument
# (the normal build keeps -Werror).
#
# It builds with clang at -O1 with line tables only (-g1), the level the sanitizers'
# own guides advise: reports keep their function names and lines, and on 2 cores the
# build takes about a quarter of what GCC at -O2 -g took (see docs/ci.md). The
# ignore list scripts/asan-ignore.txt names the little code left uninstrumented.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build=${ASAN_BUILD_DIR:-build-asan}
mkdir -p "$build"
# A tree configured by another compiler starts over: CMake keeps the compiler it found.
if [[ -f "$build/CMakeCache.txt" ]] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang++' "$build/CMakeCache.txt"; then
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
flags="-O1 -g1 -DNDEBUG -fsanitize-ignorelist=$PWD/scripts/asan-ignore.txt"
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DDM_SANITIZE="address;undefined" \
  -DDM_WERROR=OFF -DDM_BUILD_BENCH=OFF -DDM_BUILD_SKIN_TOOLS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" \
  > "$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
cmake --build "$build" --parallel "$(nproc)"

# Reports stop the program at the first finding; leaks count as findings. The
# sanitizers' options reach every program the tests start, the tool included.
# strndup is not intercepted: libxkbcommon-x11 (the X11 windows of the window
# tests) hands it lengths beyond its buffers, and our code never calls it.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1:intercept_strndup=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
if [[ $(id -u) -eq 0 ]]; then
  export QTWEBENGINE_DISABLE_SANDBOX=1 QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu
fi
failed=0
run() {  # run DIR ASAN_OPTIONS [ctest arguments...]
  local dir=$1 options=$2
  shift 2
  ASAN_OPTIONS=$options ctest --test-dir "$dir" --output-on-failure --parallel "$(nproc)" \
    --timeout 900 "$@" || failed=1
}
for dir in "$build"/*/; do
  [[ -f "$dir/CTestTestfile.cmake" ]] || continue
  case $(basename "$dir") in
    ui)
      # On an X display Mesa's GL library loads its driver, whose one-time setup
      # allocates, and unloads it again: what only the driver pointed to counts as
      # leaked, and the driver, built without frame pointers, ends the fast
      # unwinder's stack at "<unknown module>". The full unwinder reaches the GL
      # frames the suppressions name; it is slower, so only this test uses it (it
      # draws nothing through GL, so the hang told of below cannot come up).
      run "$dir" "$ASAN_OPTIONS" -E '^ui_x11_test$'
      run "$dir" "$ASAN_OPTIONS:fast_unwind_on_malloc=0" -R '^ui_x11_test$'
      ;;
    app)
      # Qt WebEngine (Chromium) frees objects through a base type of another size,
      # so that check is off for the window program's tests, which load it. The
      # program itself on an X display leaks from the GL driver as above, but the
      # full unwinder hangs it: the driver's software renderer compiles code and
      # registers it with the unwinder, which allocates under its own lock, and the
      # allocation's unwind waits for that lock. It runs without leak checks.
      run "$dir" "$ASAN_OPTIONS:new_delete_type_mismatch=0" -E '^window_program$'
      run "$dir" "$ASAN_OPTIONS:new_delete_type_mismatch=0:detect_leaks=0" -R '^window_program$'
      ;;
    *) run "$dir" "$ASAN_OPTIONS" ;;
  esac
done
exit "$failed"
