#!/usr/bin/env bash
# Page benchmarks with wrk against the built server on loopback:
#   1. stylesheet latency (p50, p99) on one connection, alone and while 50 connections log in
#      without pause: hashing runs on the worker pool, so the ratio should stay near 1;
#   2. requests per second and p99 of GET / and of an authenticated dashboard at 64 connections.
# The rate limit is set to its maximum so the guard never ends the run.
# Usage: bench/pages_bench.sh [path/to/lumara] [seconds per run, default 10]
set -euo pipefail

binary="${1:-build/lumara}"
seconds="${2:-10}"
threads="${BENCH_THREADS:-4}"
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
[ -x "$binary" ] || { echo "no executable at $binary" >&2; exit 1; }

work="$(mktemp -d)"
server_pid=""
logins_pid=""
cleanup() {
  [ -n "$logins_pid" ] && kill "$logins_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
base="http://127.0.0.1:$port"
password="bench-demo-geslo"
DEMO_PASSWORD_1="$password" "$binary" --port "$port" --rate-limit 9223372036854775807 >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "$base/" && break
  sleep 0.05
done

# "p50 p99 requests/s" of one wrk report.
summary() {
  awk '/^ +50%/ {p50 = $2} /^ +99%/ {p99 = $2} /^Requests\/sec/ {rps = $2} END {print p50, p99, rps}' "$1"
}

cat >"$work/login.lua" <<'EOF'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.body = "username=bvrelnik&password=wrong-password"
EOF

echo "Lumara page benchmarks: $binary, ${seconds}s per run, wrk with $threads threads, $(nproc) cores"

wrk -t1 -c1 -d"${seconds}s" --latency "$base/static/style.css" >"$work/css-alone.txt"
read -r alone_p50 alone_p99 alone_rps < <(summary "$work/css-alone.txt")

wrk -t"$threads" -c50 -d"$((seconds + 2))s" --latency -s "$work/login.lua" "$base/login" >"$work/logins.txt" &
logins_pid=$!
sleep 1
wrk -t1 -c1 -d"${seconds}s" --latency "$base/static/style.css" >"$work/css-busy.txt"
wait "$logins_pid"
logins_pid=""
read -r busy_p50 busy_p99 busy_rps < <(summary "$work/css-busy.txt")
read -r login_p50 login_p99 login_rps < <(summary "$work/logins.txt")

printf '\n%-44s %10s %10s %12s\n' "run" "p50" "p99" "requests/s"
printf '%-44s %10s %10s %12s\n' "stylesheet, 1 connection, no logins" "$alone_p50" "$alone_p99" "$alone_rps"
printf '%-44s %10s %10s %12s\n' "stylesheet, 1 connection, 50 logins running" "$busy_p50" "$busy_p99" "$busy_rps"
printf '%-44s %10s %10s %12s\n' "the 50 login connections (wrong password)" "$login_p50" "$login_p99" "$login_rps"

cookie="$(curl -s -o /dev/null -D - --data "username=bvrelnik&password=$password" "$base/login" |
  awk 'tolower($1) == "set-cookie:" {split($2, kv, ";"); print kv[1]; exit}')"
[ -n "$cookie" ] || { echo "the benchmark login failed" >&2; exit 1; }
status="$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: $cookie" "$base/dashboard?user=bvrelnik")"
[ "$status" = 200 ] || { echo "the dashboard answered $status" >&2; exit 1; }

wrk -t"$threads" -c64 -d"${seconds}s" --latency "$base/" >"$work/home.txt"
read -r home_p50 home_p99 home_rps < <(summary "$work/home.txt")
wrk -t"$threads" -c64 -d"${seconds}s" --latency -H "Cookie: $cookie" "$base/dashboard?user=bvrelnik" >"$work/dashboard.txt"
read -r dash_p50 dash_p99 dash_rps < <(summary "$work/dashboard.txt")

printf '%-44s %10s %10s %12s\n' "GET /, 64 connections" "$home_p50" "$home_p99" "$home_rps"
printf '%-44s %10s %10s %12s\n' "GET /dashboard (logged in), 64 connections" "$dash_p50" "$dash_p99" "$dash_rps"
for report in css-alone css-busy logins home dashboard; do
  if grep -q "Non-2xx or 3xx" "$work/$report.txt"; then
    echo "note: $report had answers other than 2xx/3xx: $(grep 'Non-2xx' "$work/$report.txt")"
  fi
done
kill -0 "$server_pid" 2>/dev/null || { echo "the server ended during the run:" >&2; tail -3 "$work/server.log" >&2; exit 1; }
