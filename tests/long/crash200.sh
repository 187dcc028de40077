#!/usr/bin/env bash
# Nightly, not in every CI run: the SIGKILL crash test of `duskmere check` at 200
# kills (CI runs it with 20). Builds the tool into build-long/ (LONG_BUILD_DIR),
# or takes DUSKMERE_TOOL as it is, and prints the kills, the failures and the time.
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${CRASH_RUNS:-200}
tool=${DUSKMERE_TOOL:-}
if [[ -z "$tool" ]]; then
  build=${LONG_BUILD_DIR:-build-long}
  cmake -S . -B "$build" -G Ninja -DDM_BUILD_GUI=OFF -DDM_BUILD_BENCH=OFF > /dev/null
  cmake --build "$build" --target duskmere
  tool="$build/tools/duskmere"
fi
start=$(date +%s)
rc=0
CRASH_RUNS=$runs bash tests/crash/crash_test.sh "$tool" || rc=$?
echo "crash200: $runs kills, exit status $rc, $(( $(date +%s) - start )) s"
exit "$rc"
