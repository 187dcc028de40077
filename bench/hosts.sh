#!/usr/bin/env bash
# Runs the hosts benchmarks and prints each one as a ratio of time against its
# peer measured in the same run (above 1: slower than the peer).
set -euo pipefail
bin=${1:-build/bench/hosts_bench}
json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$bin" --benchmark_format=json --benchmark_repetitions=5 --benchmark_report_aggregates_only=true >"$json"
python3 - "$json" <<'PY'
import json, sys
runs = {b["run_name"]: b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
for ours, peer in (("BM_FindText", "BM_StdFind"), ("BM_RewriteHosts", "BM_ReadAndReplace")):
    print(f"{ours} / {peer}: {runs[ours] / runs[peer]:.2f}")
PY
