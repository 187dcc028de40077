#!/usr/bin/env bash
# Installs what is missing, configures and builds into build/ (or $BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build=${BUILD_DIR:-build}
# CI builds with warnings as errors and without debug information (see DM_DEBUG_INFO).
werror=OFF debug_info=ON
[[ "${CI:-}" == "true" ]] && werror=ON debug_info=OFF
mkdir -p "$build"
cmake -S . -B "$build" -G Ninja -DDM_WERROR=$werror -DDM_DEBUG_INFO=$debug_info "$@" > "$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
cmake --build "$build" --parallel "$(nproc)"
