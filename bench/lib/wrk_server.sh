# Shared by the wrk benchmarks (sourced, not run): checks for wrk and the server binary, a work
# folder removed on exit together with every background job of the script, a server on a free
# loopback port with the rate limit at its maximum (so the guard never ends a run), and the
# figures of a wrk report. Set `binary` before sourcing.

command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
[ -x "$binary" ] || { echo "no executable at $binary" >&2; exit 1; }

work="$(mktemp -d)"
server_pid=""
cleanup() {
  local pids
  pids="$(jobs -p)"
  [ -n "$pids" ] && kill $pids 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Starts the server in the background (with the environment exported by the caller), sets
# `port`, `base` and `server_pid`, and waits until the path "$1" answers; exits when it never does.
start_server() {
  port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  base="http://127.0.0.1:$port"
  "$binary" --port "$port" --rate-limit 9223372036854775807 >"$work/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null --max-time 1 "$base$1" && return 0
    kill -0 "$server_pid" 2>/dev/null || { echo "the server ended at start-up:" >&2; tail -3 "$work/server.log" >&2; exit 1; }
    sleep 0.05
  done
  echo "the server did not answer on $base within 5 s:" >&2
  tail -3 "$work/server.log" >&2
  exit 1
}

# "p50 p99 requests/s" of one wrk report.
wrk_summary() {
  awk '/^ +50%/ {p50 = $2} /^ +99%/ {p99 = $2} /^Requests\/sec/ {rps = $2} END {print p50, p99, rps}' "$1"
}

# A wrk duration ("850.00us", "1.20ms", "2.00s") in milliseconds.
to_ms() {
  awk -v d="$1" 'BEGIN {
    if (d ~ /us$/) printf "%.4f", substr(d, 1, length(d) - 2) / 1000
    else if (d ~ /ms$/) printf "%.4f", substr(d, 1, length(d) - 2)
    else if (d ~ /s$/) printf "%.4f", substr(d, 1, length(d) - 1) * 1000
    else if (d ~ /m$/) printf "%.4f", substr(d, 1, length(d) - 1) * 60000
    else printf "%s", d
  }'
}

# Fails the benchmark when the server did not live through it.
expect_server_alive() {
  kill -0 "$server_pid" 2>/dev/null || { echo "the server ended during the run:" >&2; tail -3 "$work/server.log" >&2; exit 1; }
}
