#!/usr/bin/env bash
# The Windows API is used in platform/ (the seam over the system), winui/ (the Win32
# controls) and app/win32/ (the Windows window program) only, besides tests and test
# helpers: no other source includes a Windows header.
#   tests/windows/win32_confined_test.sh SOURCE_DIR
set -uo pipefail
cd "$1" || exit 1
headers='windows|windowsx|winuser|wingdi|winbase|shlobj|shellapi|shobjidl|objbase|ole2|oleidl|olectl|exdisp|exdispid|mshtml|mshtmhst|commctrl|uxtheme|winsock2|ws2tcpip|psapi|shlwapi'
found=$(git ls-files '*.cpp' '*.h' 2>/dev/null |
  grep -Ev '^(platform|winui|app/win32|testing)/|_test\.cpp$' |
  xargs -r grep -lE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[<\"]($headers)\.h[>\"]" || true)
if [[ -n $found ]]; then
  echo "Windows headers outside platform/, winui/ and app/win32/:"
  echo "$found"
  exit 1
fi
count=$(git ls-files '*.cpp' '*.h' | grep -cE '^(winui|app/win32)/')
((count > 0)) || { echo "no sources under winui/ or app/win32/: the check looks at nothing"; exit 1; }
echo "no Windows header outside platform/, winui/ and app/win32/ ($count Win32 view sources)"
