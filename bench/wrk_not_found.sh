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
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
[ -x "$binary" ] || { echo "no executable at $binary" >&2; exit 1; }

work="$(mktemp -d)"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
url="http://127.0.0.1:$port/static/no-such-file"
"$binary" --port "$port" --rate-limit 9223372036854775807 >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "$url" && break
  sleep 0.05
done
status="$(curl -s -o /dev/null -w '%{http_code}' "$url")"
[ "$status" = 404 ] || { echo "expected 404 from $url, got $status" >&2; exit 1; }

wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$url" >"$work/wrk.txt"
read -r p50 p99 rps < <(awk '/^ +50%/ {p50 = $2} /^ +99%/ {p99 = $2} /^Requests\/sec/ {rps = $2} END {print p50, p99, rps}' "$work/wrk.txt")

echo "Lumara not-found answer: $binary, ${seconds}s, wrk -t$threads -c$connections, $(nproc) cores"
printf '%-12s %10s %10s\n' "requests/s" "p50" "p99"
printf '%-12s %10s %10s\n' "$rps" "$p50" "$p99"
if grep -q "Socket errors" "$work/wrk.txt"; then echo "note: $(grep 'Socket errors' "$work/wrk.txt")"; fi
kill -0 "$server_pid" 2>/dev/null || { echo "the server ended during the run:" >&2; tail -3 "$work/server.log" >&2; exit 1; }
