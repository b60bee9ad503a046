#!/usr/bin/env bash
# Runs every benchmark against the build in $1 (default build): the Google Benchmark programs,
# the comparison with nginx (with memory), the hostile-traffic measurements, the page and
# not-found wrk scripts, the rate guard's detection latency and the fair shares of clients under
# floods; then any other script in bench/.
# The tables go to $1/bench/results.md. BENCH_SECONDS sets the length of each measured run
# (default 5; e.g. BENCH_SECONDS=2 for a quick check). A benchmark that fails says why and
# makes the exit status non-zero; the others still run.
# BENCH_CPUS (a CPU list such as 2-14) keeps every benchmark and what it starts on those CPUs.
set -uo pipefail
if [ -n "${BENCH_CPUS:-}" ] && [ -z "${BENCH_CPUS_HELD:-}" ]; then
  BENCH_CPUS_HELD=1 exec taskset -c "$BENCH_CPUS" "$0" "$@"
fi
build="${1:-build}"
cd "$(dirname "$0")/.."
export BENCH_SECONDS="${BENCH_SECONDS:-5}"
seconds="$(printf '%.0f' "$BENCH_SECONDS" 2>/dev/null)" || { echo "BENCH_SECONDS must be a number" >&2; exit 2; }
[ "$seconds" -ge 1 ] || seconds=1
results="$build/bench/results.md"
export BENCH_RESULTS="$results"
[ -x "$build/lumara" ] || { echo "no server at $build/lumara: run make build" >&2; exit 1; }
mkdir -p "$build/bench"
rm -f "$results"
status=0

# Runs "$@" with a time bound of $1 seconds; reports and counts a failure or an overrun.
bounded() {
  local limit="$1"
  shift
  echo "== $*"
  timeout --kill-after=15 "$limit" "$@"
  local code=$?
  if [ "$code" -eq 124 ] || [ "$code" -eq 137 ]; then
    echo "!! $* did not finish within $limit s" >&2
    status=1
  elif [ "$code" -ne 0 ]; then
    echo "!! $* failed (status $code)" >&2
    status=1
  fi
}

if [ -x "$build/bench/lumara_bench" ]; then
  bounded 600 "$build/bench/lumara_bench" --benchmark_min_time=0.2 \
    --benchmark_out="$build/bench/micro.json" --benchmark_out_format=json
else
  echo "!! no micro-benchmarks at $build/bench/lumara_bench" >&2
  status=1
fi

bounded $((300 + 250 * seconds)) python3 bench/nginx_compare.py "$build/lumara"
[ -f "$results" ] || echo "# Benchmarks" >"$results"
[ -f "$build/bench/micro.json" ] && bounded 30 python3 bench/lib/gate_summary.py "$build/bench/micro.json" "$results"
bounded $((300 + 10 * seconds)) python3 bench/hostile_bench.py "$build/lumara"
bounded $((60 + 6 * seconds)) bash bench/pages_bench.sh "$build/lumara" "$seconds"
bounded $((60 + 2 * seconds)) bash bench/wrk_not_found.sh "$build/lumara" "$seconds"
bounded 300 python3 bench/detection_latency.py "$build/lumara"
# Its sessions scenario alone runs 60 x BENCH_SECONDS.
bounded $((300 + 100 * seconds)) python3 bench/fair_clients.py "$build/lumara"

# The rest, each given the server. compare_builds.py compares two builds someone names.
for script in bench/*.sh bench/*.py; do
  case "$script" in
    bench/nginx_compare.py | bench/hostile_bench.py | bench/pages_bench.sh | bench/wrk_not_found.sh | \
      bench/detection_latency.py | bench/fair_clients.py | bench/compare_builds.py) continue ;;
  esac
  [ -e "$script" ] || continue
  case "$script" in
    *.py) bounded 600 python3 "$script" "$build/lumara" ;;
    *) bounded 600 bash "$script" "$build/lumara" ;;
  esac
done
echo "results: $results"
exit $status
