#!/usr/bin/env bash
# The Windows build: cross-compiles the engine libraries, duskmere.exe and their
# tests for 64-bit Windows with mingw-w64 into build-windows/ (or
# $WINDOWS_BUILD_DIR) and runs the tests under Wine, in a Wine prefix of that
# folder's own. Installs what is missing; the Windows libraries Debian has no
# package of are built once into a cached sysroot (scripts/mingw-sysroot.sh).
#
#   bash scripts/windows.sh [CTEST ARGS...]
# It leaves dist/DuskmereUpdater-windows-x64.zip, the bundle of the Windows programs
# (scripts/windows-bundle.sh), and checks it.
# DM_HOST_TOOL may name a Linux duskmere already built (the end-to-end test
# publishes its sample with it); without it the Linux build's is used (built/updated
# in build/ or $BUILD_DIR when that is configured), else one is built in
# build-windows/host. DM_MINGW_CACHE names the sysroot cache (scripts/mingw-sysroot.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)
# The cross compiler, Windows' zlib, Wine, and what builds the Windows libraries
# from Debian's source packages, besides the Linux build's packages.
bash scripts/deps.sh g++-mingw-w64-x86-64 libz-mingw-w64-dev wine64 dpkg-dev autoconf automake libtool

sysroot=$(bash scripts/mingw-sysroot.sh | tail -n1)
build=${WINDOWS_BUILD_DIR:-build-windows}
werror=OFF
[[ "${CI:-}" == "true" ]] && werror=ON
mkdir -p "$build"
build=$(cd "$build" && pwd)

# The Linux tool that publishes the end-to-end test's sample: DM_HOST_TOOL, else
# the one of the Linux build (build/ or $BUILD_DIR) brought up to date, else one
# built in build-windows/host.
host_tool=${DM_HOST_TOOL:-}
linux_build=${BUILD_DIR:-build}
if [[ -z $host_tool || ! -x $host_tool ]]; then
  if [[ -f $linux_build/CMakeCache.txt ]]; then
    cmake --build "$linux_build" --parallel "$(nproc)" --target duskmere
    host_tool=$linux_build/tools/duskmere
  else
    cmake -S . -B "$build/host" -G Ninja -DDM_WERROR=$werror -DDM_BUILD_GUI=OFF -DDM_BUILD_BENCH=OFF \
      >"$build/host-configure.log" 2>&1 || { cat "$build/host-configure.log"; exit 1; }
    cmake --build "$build/host" --parallel "$(nproc)" --target duskmere
    host_tool=$build/host/tools/duskmere
  fi
fi
host_tool=$(realpath "$host_tool")

# -O2 without debug information, which makes the static test programs slow to link.
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
  -DDM_MINGW_SYSROOT="$sysroot" -DDM_WERROR=$werror -DDM_BUILD_GUI=OFF -DDM_BUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
  -DDM_BUILD_PUBLISH=OFF -DDM_HOST_TOOL="$host_tool" \
  >"$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
# The tests' discovery runs each test program under Wine while it builds; the
# prefix's Wine server is ended however the run ends.
trap 'WINEPREFIX="$build/wineprefix" /usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT
# The prefix is made before the build, so that no listing of a test program waits
# for it. Then one Wine server for the whole run, ended by the trap, and Wine's own
# processes of it (services, devices) started here with no output: started by a
# test's program they would keep that test's output open, and CTest waiting on the
# test, for as long as the server lives.
bash testing/wine-run.sh "$build/wineprefix" cmd /c exit
WINEPREFIX="$build/wineprefix" /usr/lib/wine/wineserver -k 2>/dev/null || true
WINEPREFIX="$build/wineprefix" /usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1
bash testing/wine-run.sh "$build/wineprefix" cmd /c exit </dev/null >/dev/null 2>&1
cmake --build "$build" --parallel "$(nproc)"
status=0
if ! ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" "$@"; then
  # Under Wine a test program now and then ends at once with no output at all (seen
  # about once in ten whole runs, never when the test runs again): the failed ones
  # run once more, on their own, and only a second failure fails the run. Every
  # first failure stays in the log above.
  echo "windows.sh: running the failed tests once more"
  ctest --test-dir "$build" --output-on-failure --rerun-failed || status=$?
fi
# The bundle a player unzips, checked as a player would meet it.
bash scripts/windows-bundle.sh "$build" dist/DuskmereUpdater-windows-x64.zip || status=1
bash scripts/windows-bundle.sh --check dist/DuskmereUpdater-windows-x64.zip || status=1
echo "windows.sh: $(($(date +%s) - started)) s"
exit $status
