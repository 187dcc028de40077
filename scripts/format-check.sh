#!/usr/bin/env bash
# Fails when any C++ file of the tree differs from what clang-format makes of it
# (.clang-format at the root). `scripts/format-check.sh --fix` rewrites them instead.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format > /dev/null || bash scripts/deps.sh
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [[ "${1:-}" == "--fix" ]]; then
  clang-format -i "${files[@]}"
  exit 0
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! clang-format --dry-run --Werror "${files[@]}" 2> "$log"; then
  grep -E '^[^ ].*: (warning|error):' "$log" | cut -d: -f1 | sort -u | sed 's/^/not formatted: /'
  echo "Run: bash scripts/format-check.sh --fix"
  exit 1
fi
