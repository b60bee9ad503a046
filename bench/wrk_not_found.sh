#!/usr/bin/env bash
# The HTTP server's own cost: wrk at 64 connections against a path no route serves, so each
# request is parsed, counted by the rate gate, routed to the not-found answer and written back.
# Prints requests per second and the p99 latency. The rate limit is set to its maximum so the
# guard never ends the run.
# Usage: bench/wrk_not_found.sh [path/to/lumara] [seconds, default 10]
set -euo pipefail

binary="${1:-build/lumara}"
seconds="${2:-10}"
threads="${BENCH_THREADS:-4}"
connections="${BENCH_CONNECTIONS:-64}"
source "$(dirname "$0")/lib/wrk_server.sh"

start_server /static/no-such-file
url="$base/static/no-such-file"
status="$(curl -s -o /dev/null -w '%{http_code}' "$url")"
[ "$status" = 404 ] || { echo "expected 404 from $url, got $status" >&2; exit 1; }

wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$url" >"$work/wrk.txt"
read -r p50 p99 rps < <(wrk_summary "$work/wrk.txt")

echo "Lumara not-found answer: $binary, ${seconds}s, wrk -t$threads -c$connections, $(nproc) cores"
printf '%-12s %10s %10s\n' "requests/s" "p50" "p99"
printf '%-12s %10s %10s\n' "$rps" "$p50" "$p99"
if grep -q "Socket errors" "$work/wrk.txt"; then echo "note: $(grep 'Socket errors' "$work/wrk.txt")"; fi
expect_server_alive
