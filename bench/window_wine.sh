#!/usr/bin/env bash
# The Windows window (DuskmereUpdater.exe under Wine) against the Linux window (the
# Qt DuskmereUpdater), both on one virtual X display and measured the same way:
#   - the time from the program's start until its window is mapped (xdotool polls
#     for a visible window of the process every 5 ms), with a normal update server
#     (the sample client of scripts/window-trial.sh on 127.0.0.1) and with a silent
#     one (it accepts and never answers); median of RUNS runs (default 5);
#   - the memory of the window process (its resident set, what Windows calls the
#     working set) once the start-up pass has ended, and after a Full Check of that
#     sample client (a 64 MB terrain file, two libraries, a map); goal for the
#     Windows window: under 40 MiB.
# The Windows window is measured as the bundle ships it, stripped.
# Wine runs with its server already up (as Windows' services are), in a prefix of
# this script's own under the Windows build folder. Build first: scripts/windows.sh
# and scripts/build.sh.
#   [DM_WINDOW_EXE=EXE] [MEMORY_RUNS=N] bench/window_wine.sh [RUNS]   (RUNS 0: the memory alone)
# With DM_SMAPS_DIR set, the memory measurement also leaves each program's
# /proc/PID/smaps and a screenshot at both moments there (WHICH-mapped.smaps and .png,
# WHICH-full.smaps and .png) and
# prints the resident set taken apart: files mapped (libraries), and the anonymous
# memory with its largest regions.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
memory_runs=${MEMORY_RUNS:-3}
windows_build=${WINDOWS_BUILD_DIR:-build-windows}
# DM_WINDOW_EXE: another build of the window program (an earlier one, to compare).
exe=${DM_WINDOW_EXE:-$PWD/$windows_build/app/win32/DuskmereUpdater.exe}
export BUILD_DIR=${BUILD_DIR:-build}
[[ -f $exe ]] || { echo "no $exe: run scripts/windows.sh first" >&2; exit 1; }
[[ -x $BUILD_DIR/app/DuskmereUpdater ]] || { echo "no Linux window in $BUILD_DIR: run scripts/build.sh" >&2; exit 1; }
if [[ -z ${DM_UNDER_XVFB:-} ]]; then
  exec xvfb-run -a -n $((100 + RANDOM % 5000)) -s "-screen 0 1366x768x24" env DM_UNDER_XVFB=1 bash "$0" "$runs"
fi

source scripts/window-trial.sh
root=$PWD
prefix=$PWD/$windows_build/wineprefix-bench
work=$(mktemp -d /tmp/duskmere-winbench.XXXXXX)
cleanup() {
  trial_stop
  WINEPREFIX=$prefix /usr/lib/wine/wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# The window program as the bundle ships it (scripts/windows-bundle.sh): stripped.
# Wine reads every section of a program into memory, its debug information too.
mkdir -p "$work/bin"
x86_64-w64-mingw32-strip --strip-unneeded -o "$work/bin/DuskmereUpdater.exe" "$exe"
exe=$work/bin/DuskmereUpdater.exe
trial_environment
bash testing/wine-run.sh "$prefix" cmd /c exit >/dev/null 2>&1
WINEPREFIX=$prefix /usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1 || true  # kept up; one may run already
bash testing/wine-run.sh "$prefix" cmd /c exit </dev/null >/dev/null 2>&1
trial_serve page
trial_silent

now_ns() { date +%s%N; }
median() { sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : int((a[NR / 2] + a[NR / 2 + 1]) / 2)}'; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
# keep_smaps PID NAME: a copy of the process's smaps in DM_SMAPS_DIR, when set.
keep_smaps() {
  [[ -n ${DM_SMAPS_DIR:-} ]] || return 0
  mkdir -p "$DM_SMAPS_DIR"
  cat "/proc/$1/smaps" >"$DM_SMAPS_DIR/$2.smaps" 2>/dev/null || true
  import -window root "$DM_SMAPS_DIR/$2.png" 2>/dev/null || true
}
# smaps_summary FILE: the resident set of an smaps file by kind of region, MiB.
smaps_summary() {
  python3 - "$1" <<'PY'
import re, sys
files, anon, regions, name = 0, 0, [], ""
for line in open(sys.argv[1]):
    head = re.match(r"([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \S+\s*(.*)", line)
    if head:
        span, reserved, name = head.group(0).split()[0], (int(head.group(2), 16) - int(head.group(1), 16)) // 1024, head.group(3)
    elif line.startswith("Rss:"):
        kib = int(line.split()[1])
        if name.startswith("/"):
            files += kib
        else:
            anon += kib
            regions.append((kib, span, reserved, name))
print("    files mapped %.1f MiB, anonymous %.1f MiB; largest anonymous regions (resident of reserved):" % (files / 1024, anon / 1024))
for kib, span, reserved, name in sorted(regions, reverse=True)[:8]:
    print("      %7.1f MiB of %8.1f  %s %s" % (kib / 1024, reserved / 1024, span, name))
PY
}

# start WHICH DIR: the window program WHICH (windows | linux) in DIR; sets $pid
start() {
  if [[ $1 == windows ]]; then
    (cd "$2" && DM_HOSTS_FILE="Z:$work/hosts" exec bash "$root/testing/wine-run.sh" "$prefix" "$exe") \
      >/dev/null 2>&1 &
  else
    (cd "$2" && exec "$launcher") >/dev/null 2>&1 &
  fi
  pid=$!
}
# Polls until a visible window of pid exists; prints the moment, in ns.
wait_visible() {
  local deadline=$(($(now_ns) + 60000000000))
  while (($(now_ns) < deadline)); do
    if xdotool search --onlyvisible --pid "$1" >/dev/null 2>&1; then
      now_ns
      return 0
    fi
    sleep 0.005
  done
  echo "no window of process $1 within 60 s" >&2
  return 1
}
end_program() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
same() {
  local f
  for f in "$@"; do cmp -s "$client/$f" "$work/install/$f" || return 1; done
}
within() {
  local deadline=$(($(date +%s) + $1))
  shift
  until "$@"; do
    (($(date +%s) < deadline)) || return 1
    sleep 0.2
  done
}

# mapped WHICH SETTING: median ms to the window mapped over RUNS starts
mapped() {
  local which=$1 setting=$2 updates=$updates_url i began shown times=()
  [[ $setting == silent ]] && updates=$silent_url
  for i in $(seq 1 "$runs"); do
    trial_install "$work/install" "$updates"
    began=$(now_ns)
    start "$which" "$work/install"
    shown=$(wait_visible "$pid")
    end_program "$pid"
    times+=($(((shown - began) / 1000000)))
  done
  printf '%s\n' "${times[@]}" | median
  echo "${times[*]}" >"$work/times"
}

# memory WHICH: "MAPPED_KIB FULLCHECK_KIB" of the window program
memory() {
  local which=$1 window mapped_kib full_kib
  trial_install "$work/install"
  start "$which" "$work/install"
  wait_visible "$pid" >/dev/null
  within 120 same system/Engine.dll system/Core.dll version.txt textures/Terrain.pak ||
    { echo "$which: the start-up pass did not end" >&2; return 1; }
  sleep 2
  mapped_kib=$(rss_kib "$pid")
  keep_smaps "$pid" "$which-mapped"
  window=$(xdotool search --onlyvisible --pid "$pid" | head -1)
  xdotool mousemove --window "$window" 625 519 sleep 0.2 mousedown 1 sleep 0.1 mouseup 1
  within 120 same maps/World01.map || { echo "$which: Full Check did not end" >&2; return 1; }
  sleep 2
  full_kib=$(rss_kib "$pid")
  keep_smaps "$pid" "$which-full"
  end_program "$pid"
  echo "$mapped_kib $full_kib"
}

# RUNS 0: the memory alone.
((runs == 0)) || echo "runs: $runs a setting; time from start to window mapped, median ms (each run in brackets)"
for setting in normal silent; do
  ((runs > 0)) || break
  win=$(mapped windows "$setting")
  win_all=$(cat "$work/times")
  lin=$(mapped linux "$setting")
  lin_all=$(cat "$work/times")
  printf '%-7s Windows window under Wine %5d ms (%s)   Linux window %5d ms (%s)   ratio %s\n' \
    "$setting" "$win" "$win_all" "$lin" "$lin_all" \
    "$(awk -v a="$win" -v b="$lin" 'BEGIN {printf "%.2f", (b > 0) ? a / b : 0}')"
done
# memory_median WHICH: "MAPPED_KIB FULLCHECK_KIB", each the median of MEMORY_RUNS
# measurements (the pages of shared libraries a process has resident vary a little
# from run to run).
memory_median() {
  local i mapped=() full=() m f
  for i in $(seq 1 "$memory_runs"); do
    read -r m f < <(memory "$1")
    mapped+=("$m")
    full+=("$f")
  done
  echo "$(printf '%s\n' "${mapped[@]}" | median) $(printf '%s\n' "${full[@]}" | median)"
}
read -r win_mapped win_full < <(memory_median windows)
read -r lin_mapped lin_full < <(memory_median linux)
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
echo "resident set (working set), MiB, median of $memory_runs: after the start-up pass / after Full Check"
echo "  Windows window under Wine: $(mib "$win_mapped") / $(mib "$win_full")"
echo "  Linux window:              $(mib "$lin_mapped") / $(mib "$lin_full")"
if [[ -n ${DM_SMAPS_DIR:-} ]]; then
  for f in windows-mapped windows-full linux-mapped linux-full; do
    [[ -f $DM_SMAPS_DIR/$f.smaps ]] || continue
    echo "  $f:"
    smaps_summary "$DM_SMAPS_DIR/$f.smaps"
  done
fi
echo "  ratio after Full Check:    $(awk -v a="$win_full" -v b="$lin_full" 'BEGIN {printf "%.2f", (b > 0) ? a / b : 0}')"
if ((win_full < 40 * 1024)); then echo "goal (Windows window under 40 MiB after Full Check): met"; else echo "goal (Windows window under 40 MiB after Full Check): NOT met"; fi
