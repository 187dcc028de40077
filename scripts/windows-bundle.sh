#!/usr/bin/env bash
# The Windows bundle a player unzips into the game client's folder: the programs of
# a Windows build (build-windows/ or the folder given) with every DLL they need that
# Windows does not have itself, stripped, in one zip file.
#   bash scripts/windows-bundle.sh [BUILD_DIR [ZIP]]   (ZIP: dist/DuskmereUpdater-windows-x64.zip)
#   bash scripts/windows-bundle.sh --check ZIP
# duskmere.exe is always in it; DuskmereUpdater.exe, the window program, once the
# checkout has it (app/win32/): a missing one is then an error. Each program's and
# each carried DLL's imports are read (objdump -p) and followed through the carried
# DLLs; an import that is neither Windows' own (scripts/windows-system-dlls.txt) nor
# found beside the compiler or in the sysroot fails the run.
# --check unzips ZIP as a player would and checks it: every file's imports are
# Windows' own or in the bundle, and in a new Wine prefix (so nothing of a build's
# prefix helps) duskmere.exe answers --help and the window program, started in a
# folder without updater.ini, shows its error box and ends once it is closed (on a
# virtual X display).
set -euo pipefail
# Paths given are taken from where the script is started.
args=()
for a in "$@"; do
  if [[ $a == --* ]]; then args+=("$a"); else args+=("$(realpath -m "$a")"); fi
done
set -- "${args[@]}"
cd "$(dirname "$0")/.."
here=$PWD
mingw=x86_64-w64-mingw32
objdump=$mingw-objdump
strip=$mingw-strip
system=$(grep -v '^#' scripts/windows-system-dlls.txt | tr 'A-Z' 'a-z')

# The imports of one PE file, in lower case.
imports() { "$objdump" -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u; }
is_system() { grep -qxF "$1" <<<"$system" || [[ $1 == api-ms-win-* || $1 == ext-ms-win-* ]]; }
# The name of the file in folder that is dll without regard to case, or nothing.
in_folder() { find "$1" -maxdepth 1 -iname "$2" -print -quit 2>/dev/null; }

if [[ ${1:-} == --check ]]; then
  zip_path=$2
  work=$(mktemp -d)
  cleanup() {
    WINEPREFIX=$work/prefix /usr/lib/wine/wineserver -k 2>/dev/null || true
    rm -rf "$work"
  }
  trap cleanup EXIT
  mkdir "$work/client"
  (cd "$work/client" && unzip -q "$zip_path")
  fails=0
  for file in "$work/client"/*; do
    while read -r dll; do
      [[ -z $dll ]] && continue
      is_system "$dll" || [[ -n $(in_folder "$work/client" "$dll") ]] || {
        echo "bundle check: $(basename "$file") needs $dll, which the bundle lacks" >&2
        fails=$((fails + 1))
      }
    done < <(imports "$file")
  done
  for p in duskmere.exe DuskmereUpdater.exe; do
    [[ -f $work/client/$p ]] || { echo "bundle check: $p is not in the bundle" >&2; fails=$((fails + 1)); }
  done
  if ((fails == 0)); then
    export DM_BUNDLE_WORK=$work
    xvfb-run -a -n $((100 + RANDOM % 5000)) -s "-screen 0 1024x768x24" bash -c '
      set -uo pipefail
      work=$DM_BUNDLE_WORK
      run() { bash "'"$here"'/testing/wine-run.sh" "$work/prefix" "$@"; }
      cd "$work/client"
      SECONDS=0
      # Into a file: the Wine server and services started with the prefix keep their
      # output open for as long as they live, which a pipe would wait for.
      run ./duskmere.exe --help </dev/null >"$work/help.log" 2>&1 ||
        { echo "bundle check: duskmere.exe --help failed:" >&2; cat "$work/help.log" >&2; exit 1; }
      grep -q "^usage: duskmere" "$work/help.log" ||
        { echo "bundle check: duskmere.exe --help:" >&2; cat "$work/help.log" >&2; exit 1; }
      help_s=$SECONDS
      window_start=$SECONDS
      DM_REPORT_VIEW=1 run ./DuskmereUpdater.exe >"$work/window.log" 2>&1 &
      pid=$!
      box=""
      for _ in $(seq 1 300); do
        box=$(xdotool search --onlyvisible --name "^DuskmereUpdater\$" 2>/dev/null | head -1)
        [[ -n $box ]] && break
        kill -0 $pid 2>/dev/null || break
        sleep 0.2
      done
      [[ -n $box ]] || { echo "bundle check: no error box of DuskmereUpdater.exe" >&2; cat "$work/window.log" >&2; exit 1; }
      xdotool key --window "$box" Return
      wait $pid
      grep -q "^message ERROR: Updater.ini Not Found !" "$work/window.log" || {
        echo "bundle check: DuskmereUpdater.exe without updater.ini:" >&2; cat "$work/window.log" >&2; exit 1; }
      echo "bundle check: duskmere.exe --help answers ($help_s s, the new prefix made first);" \
        "DuskmereUpdater.exe shows its error box and ends ($((SECONDS - window_start)) s)"
    ' || fails=$((fails + 1))
  fi
  ((fails == 0)) || exit 1
  echo "bundle check: $(basename "$zip_path") is whole"
  exit 0
fi

build=${1:-build-windows}
zip_path=${2:-dist/DuskmereUpdater-windows-x64.zip}

programs=("$build/tools/duskmere.exe")
window="$build/app/win32/DuskmereUpdater.exe"
if [[ -f app/win32/CMakeLists.txt || -f $window ]]; then programs+=("$window"); fi
for p in "${programs[@]}"; do
  [[ -f $p ]] || { echo "windows-bundle: $p is missing (build it first)" >&2; exit 1; }
done

# Where a DLL that a program needs may come from: the sysroot's and the compiler's
# folders (the DLLs of the C++ and thread runtimes live there when they are linked
# shared).
sysroot=$(sed -n 's/^DM_MINGW_SYSROOT:PATH=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
search=()
[[ -n $sysroot ]] && search+=("$sysroot/bin" "$sysroot/lib")
for d in /usr/lib/gcc/$mingw/*-posix /usr/$mingw/lib /usr/$mingw/bin; do
  [[ -d $d ]] && search+=("$d")
done

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
for p in "${programs[@]}"; do
  cp "$p" "$stage/"
done
# Follows the imports of every file in the stage, adding what Windows lacks.
queue=("$stage"/*)
while ((${#queue[@]})); do
  file=${queue[0]}
  queue=("${queue[@]:1}")
  while read -r dll; do
    [[ -z $dll ]] && continue
    is_system "$dll" && continue
    [[ -n $(in_folder "$stage" "$dll") ]] && continue
    found=""
    for d in "${search[@]}"; do
      found=$(in_folder "$d" "$dll")
      [[ -n $found ]] && break
    done
    if [[ -z $found ]]; then
      echo "windows-bundle: $(basename "$file") needs $dll, which is neither Windows' own nor found" >&2
      exit 1
    fi
    cp "$found" "$stage/"
    queue+=("$stage/$(basename "$found")")
  done < <(imports "$file")
done
"$strip" --strip-unneeded "$stage"/*
mkdir -p "$(dirname "$zip_path")"
zip_path=$(cd "$(dirname "$zip_path")" && pwd)/$(basename "$zip_path")
rm -f "$zip_path"
(cd "$stage" && zip -q -X -9 "$zip_path" ./*)
echo "windows-bundle: $zip_path, $(stat -c %s "$zip_path") bytes:"
unzip -l "$zip_path" | sed -n '4,$p'
