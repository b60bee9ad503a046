#!/usr/bin/env bash
# Runs every benchmark: the Google Benchmark programs, then the wrk and process scripts in bench/.
set -uo pipefail
build="${1:-build}"
cd "$(dirname "$0")/.."
status=0
if [ -x "$build/bench/lumara_bench" ]; then
  "$build/bench/lumara_bench" --benchmark_min_time=0.2 || status=1
fi
for script in bench/*.sh bench/*.py; do
  [ -e "$script" ] || continue
  echo "== $script"
  case "$script" in
    *.py) python3 "$script" "$build/lumara" || status=1 ;;
    *) bash "$script" "$build/lumara" || status=1 ;;
  esac
done
exit $status
