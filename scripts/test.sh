#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
build=${BUILD_DIR:-build}
# Qt runs on its offscreen platform; as root Qt WebEngine starts only without its sandbox.
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
export QTWEBENGINE_CHROMIUM_FLAGS=${QTWEBENGINE_CHROMIUM_FLAGS:---disable-gpu}
[[ $(id -u) -eq 0 ]] && export QTWEBENGINE_DISABLE_SANDBOX=1
# No test ever reaches the system's hosts file: a rewrite that was not pointed at a
# file of its own finds none at this path.
export DM_HOSTS_FILE=$PWD/$build/no-system-files/hosts
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" "$@"
