#!/usr/bin/env bash
# Page benchmarks with wrk against the built server on loopback:
#   1. stylesheet latency (p50, p99) on one connection, alone and while 50 connections log in
#      without pause: hashing runs on the worker pool, so the ratio should stay near 1;
#   2. requests per second and p99 of GET / and of an authenticated dashboard at 64 connections.
# The rate limit is set to its maximum so the guard never ends the run. With BENCH_RESULTS set
# to a markdown file, the table is appended to it as well.
# Usage: bench/pages_bench.sh [path/to/lumara] [seconds per run, default 10]
set -euo pipefail

binary="${1:-build/lumara}"
seconds="${2:-10}"
threads="${BENCH_THREADS:-4}"
source "$(dirname "$0")/lib/wrk_server.sh"

password="bench-demo-geslo"
export DEMO_PASSWORD_1="$password"
start_server /

cat >"$work/login.lua" <<'EOF'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.body = "username=bvrelnik&password=wrong-password"
EOF

echo "Lumara page benchmarks: $binary, ${seconds}s per run, wrk with $threads threads, $(nproc) cores"

wrk -t1 -c1 -d"${seconds}s" --latency "$base/static/style.css" >"$work/css-alone.txt"
read -r alone_p50 alone_p99 alone_rps < <(wrk_summary "$work/css-alone.txt")

wrk -t"$threads" -c50 -d"$((seconds + 2))s" --latency -s "$work/login.lua" "$base/login" >"$work/logins.txt" &
logins_pid=$!
sleep 1
wrk -t1 -c1 -d"${seconds}s" --latency "$base/static/style.css" >"$work/css-busy.txt"
wait "$logins_pid"
read -r busy_p50 busy_p99 busy_rps < <(wrk_summary "$work/css-busy.txt")
read -r login_p50 login_p99 login_rps < <(wrk_summary "$work/logins.txt")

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
read -r home_p50 home_p99 home_rps < <(wrk_summary "$work/home.txt")
wrk -t"$threads" -c64 -d"${seconds}s" --latency -H "Cookie: $cookie" "$base/dashboard?user=bvrelnik" >"$work/dashboard.txt"
read -r dash_p50 dash_p99 dash_rps < <(wrk_summary "$work/dashboard.txt")

printf '%-44s %10s %10s %12s\n' "GET /, 64 connections" "$home_p50" "$home_p99" "$home_rps"
printf '%-44s %10s %10s %12s\n' "GET /dashboard (logged in), 64 connections" "$dash_p50" "$dash_p99" "$dash_rps"
if [ -n "${BENCH_RESULTS:-}" ]; then
  busy_ratio="$(awk -v a="$(to_ms "$alone_p99")" -v b="$(to_ms "$busy_p99")" 'BEGIN {printf "%.2f", b / a}')"
  verdict="✗"
  awk -v r="$busy_ratio" 'BEGIN {exit !(r <= 2)}' && verdict="✓"
  {
    echo
    echo "## Pages (wrk, ${seconds} s per run)"
    echo
    echo "| run | p50 | p99 | requests/s |"
    echo "|---|---:|---:|---:|"
    echo "| stylesheet, 1 connection, no logins | $alone_p50 | $alone_p99 | $alone_rps |"
    echo "| stylesheet, 1 connection, 50 logins hashing | $busy_p50 | $busy_p99 | $busy_rps |"
    echo "| the 50 login connections (wrong password) | $login_p50 | $login_p99 | $login_rps |"
    echo "| GET /, 64 connections | $home_p50 | $home_p99 | $home_rps |"
    echo "| GET /dashboard (logged in), 64 connections | $dash_p50 | $dash_p99 | $dash_rps |"
    echo
    echo "Stylesheet p99 with 50 logins hashing / with none: $busy_ratio (target ≤ 2) $verdict"
  } >>"$BENCH_RESULTS"
fi
for report in css-alone css-busy logins home dashboard; do
  if grep -q "Non-2xx or 3xx" "$work/$report.txt"; then
    echo "note: $report had answers other than 2xx/3xx: $(grep 'Non-2xx' "$work/$report.txt")"
  fi
done
expect_server_alive
