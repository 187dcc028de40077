#!/usr/bin/env bash
# Measures, on a virtual X display, how long the launcher takes from its start until
# its window is on screen, in three settings:
#   normal         the update server and the news page answer; the start-up pass
#                  has a large file to fetch
#   silent-updates the update server accepts and never answers
#   silent-news    the news server accepts and never answers (the page never loads)
# Goal: within one second in each. Median of RUNS runs (default 5).
#   scripts/startup-time.sh [RUNS]
# Two figures per run: the moment the program's window was first painted (it writes
# it when DM_REPORT_FIRST_PAINT is set), and the moment xdotool first sees the window
# mapped. The peer is the bare skinned layout (skinpreview: the same controls and
# news view, no work), timed by the same xdotool poll in the same runs.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
if [[ -z ${DM_UNDER_XVFB:-} ]]; then
  source scripts/window-trial.sh
  trial_build
  exec xvfb-run -a -n $((100 + RANDOM % 5000)) -s "-screen 0 1024x768x24" env DM_UNDER_XVFB=1 bash "$0" "$runs"
fi

source scripts/window-trial.sh
work=$(mktemp -d /tmp/duskmere-startup.XXXXXX)
trap 'trial_stop; rm -rf "$work"' EXIT
trial_environment
trial_serve page
trial_silent
served_news=$news_url

now_ns() { date +%s%N; }

# Polls until a visible window of process pid exists; prints the moment, in ns.
wait_visible() {
  local pid=$1 deadline=$(($(now_ns) + 20000000000))
  while (($(now_ns) < deadline)); do
    if xdotool search --onlyvisible --pid "$pid" > /dev/null 2>&1; then
      now_ns
      return 0
    fi
    sleep 0.005
  done
  echo "no window of process $pid within 20 s" >&2
  return 1
}

end_program() {
  kill "$1" 2> /dev/null || true
  wait "$1" 2> /dev/null || true
}

median() { sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : int((a[NR / 2] + a[NR / 2 + 1]) / 2)}'; }

# One setting: RUNS starts of the launcher, each followed by one of the bare layout.
# Prints one line of results and sets $worst to the larger median first paint.
measure() {
  local setting=$1 updates=$updates_url i start pid shown window name painted
  local paint_ms=() visible_ms=() preview_ms=() live=0
  news_url=$served_news
  [[ $setting == silent-updates ]] && updates=$silent_url
  [[ $setting == silent-news ]] && news_url=${silent_url}news.html
  for i in $(seq 1 "$runs"); do
    trial_install "$work/install" "$updates"
    start=$(now_ns)
    (cd "$work/install" && DM_REPORT_FIRST_PAINT=1 exec "$launcher") 2> "$work/launcher.log" &
    pid=$!
    shown=$(wait_visible "$pid")
    window=$(xdotool search --onlyvisible --pid "$pid" 2> /dev/null | head -1 || true)
    name=$(xdotool getwindowname "$window" 2> /dev/null || true)
    [[ $name == FormMain ]] || echo "$setting run $i: the visible window is named \"$name\"" >&2
    for _ in $(seq 1 200); do
      grep -q '^first-paint ' "$work/launcher.log" && break
      sleep 0.01
    done
    painted=$(grep -m1 -o '^first-paint [0-9]*' "$work/launcher.log" | cut -d' ' -f2 || true)
    [[ -n $painted ]] || { cat "$work/launcher.log" >&2; echo "no first paint reported" >&2; exit 1; }
    # The pass was under way when the window was painted: an archive is being
    # fetched, or the first file has been brought up to date already.
    if compgen -G "$work/install/*/*.utmp" > /dev/null ||
      cmp -s "$client/system/Engine.dll" "$work/install/system/Engine.dll"; then
      live=$((live + 1))
    fi
    end_program "$pid"
    paint_ms+=($(((painted - start) / 1000000)))
    visible_ms+=($(((shown - start) / 1000000)))

    start=$(now_ns)
    "$preview" idle &
    pid=$!
    shown=$(wait_visible "$pid")
    end_program "$pid"
    preview_ms+=($(((shown - start) / 1000000)))
  done
  local paint visible peer
  paint=$(printf '%s\n' "${paint_ms[@]}" | median)
  visible=$(printf '%s\n' "${visible_ms[@]}" | median)
  peer=$(printf '%s\n' "${preview_ms[@]}" | median)
  printf '%-15s first paint %5d ms (%s)   mapped %5d ms (%s)   bare layout %5d ms   ratio %s   pass live at paint: %d of %d\n' \
    "$setting" "$paint" "${paint_ms[*]}" "$visible" "${visible_ms[*]}" "$peer" \
    "$(awk -v a="$visible" -v b="$peer" 'BEGIN {printf "%.2f", (b > 0) ? a / b : 0}')" "$live" "$runs"
  ((paint > worst)) && worst=$paint
  return 0
}

echo "runs: $runs a setting, medians in ms (each run in brackets); ratio: mapped / bare layout"
worst=0
for setting in normal silent-updates silent-news; do measure "$setting"; done
if ((worst <= 1000)); then echo "goal (on screen within 1 s in every setting): met"; else echo "goal (on screen within 1 s in every setting): NOT met"; fi
