#!/usr/bin/env bash
# The image under a real container engine (podman): HTTP on the published port, the banner and
# both monitors in the log, a non-root process on a read-only root, the monitors' ports counted,
# the guard's exit (status 1) and podman's restart after it, the thread and memory sizing under
# --cpus=2 --memory=256m during a login flood, and deploy/kubernetes.yaml under `podman kube
# play`. Prints the figures measured. Usage: deploy/container-test.sh BUILD_DIR
# Where the machine cannot run containers it says why and exits 0, or 1 when
# LUMARA_REQUIRE_CONTAINERS=1. Everything it starts it removes by container or pod id.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:?usage: $0 BUILD_DIR}"
source deploy/podman.sh

skip() {
  if [ "${LUMARA_REQUIRE_CONTAINERS:-0}" = 1 ]; then
    echo "container test: FAILED: cannot run containers here: $*" >&2
    exit 1
  fi
  echo "container test: skipped: $*"
  exit 0
}
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

find_podman || skip "$PODMAN_NOTE"
version="$(dpkg-parsechangelog -l packaging/changelog -S Version)"
image="localhost/lumara:$version"
"${PODMAN[@]}" image exists "$image" || skip "no image $image (make image)"

# Limits within the hard ones this shell has: podman's defaults (a million descriptors) would be
# refused where the hard limit is lower.
nofile="$(ulimit -Hn)"; [ "$nofile" = unlimited ] && nofile=1048576
[ "$nofile" -gt 65536 ] && nofile=65536
nproc="$(ulimit -Hu)"; [ "$nproc" = unlimited ] && nproc=4096
[ "$nproc" -gt 4096 ] && nproc=4096
ULIMITS=(--ulimit "nofile=$nofile:$nofile" --ulimit "nproc=$nproc:$nproc")
# The options of every run: read-only, no capabilities, the sysctl that lets the user bind 80 and
# 53 in the container's network namespace, ports published on loopback only (host ports chosen
# by podman).
RUN=(run -d --read-only --cap-drop=all --security-opt=no-new-privileges
     --sysctl net.ipv4.ip_unprivileged_port_start=0 "${ULIMITS[@]}"
     -p 127.0.0.1::8080 -p 127.0.0.1::80 -p 127.0.0.1::53/udp)
echo "container test: $PODMAN_NOTE, ${ULIMITS[*]}"

started=()
pods=()
workdir="$(mktemp -d)"
cleanup() {
  local id
  for id in "${started[@]}"; do "${PODMAN[@]}" rm -f -t 0 "$id" >/dev/null 2>&1 || true; done
  for id in "${pods[@]}"; do "${PODMAN[@]}" pod rm -f -t 0 "$id" >/dev/null 2>&1 || true; done
  rm -rf "$workdir"
}
trap cleanup EXIT

# Whether the engine can run a container at all: the server's usage listing (status 0).
if ! out="$("${PODMAN[@]}" run --rm "${ULIMITS[@]}" "$image" -h 2>&1)"; then
  skip "podman cannot run a container: $(printf '%s' "$out" | tail -1)"
fi

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN {printf "%.2f", b - a}'; }
host_port() { "${PODMAN[@]}" port "$1" "$2" | head -1 | sed 's/.*://'; }
status_of() { curl -s -o /dev/null -m 5 -w '%{http_code}' "http://127.0.0.1:$1/" 2>/dev/null || true; }
# Waits up to $2 seconds for a 200 on host port $1.
await_200() {
  local deadline=$((SECONDS + $2))
  while [ "$SECONDS" -lt "$deadline" ]; do
    [ "$(status_of "$1")" = 200 ] && return 0
    sleep 0.02
  done
  return 1
}
logs() { "${PODMAN[@]}" logs "$1" 2>&1; }
# Whether the container $1 logs the line $2 within 5 s (the logger writes from a thread of its
# own, so a line may follow the first answer).
logs_line() {
  local i
  for ((i = 0; i < 50; i++)); do logs "$1" | grep -qF -- "$2" && return 0; sleep 0.1; done
  return 1
}
rate_sum() { logs "$1" | sed -n 's/.*Rate: \([0-9]*\) packets\/sec.*/\1/p' | awk '{s += $1} END {print s + 0}'; }
pid_of() { "${PODMAN[@]}" inspect -f '{{.State.Pid}}' "$1"; }

# --- One run with the defaults ----------------------------------------------------------------
t0="$(now)"
id="$("${PODMAN[@]}" "${RUN[@]}" "$image")"
started+=("$id")
http="$(host_port "$id" 8080/tcp)"
if await_200 "$http" 20; then
  first200="$(since "$t0")"
  pass "200 on the published 8080 (127.0.0.1:$http), ${first200} s after podman run"
else
  fail "no 200 on the published 8080"
fi
deadline=$((SECONDS + 5))
until logs "$id" | grep -q "UDP attack monitor active" && logs "$id" | grep -q "TCP attack monitor active" ||
      [ "$SECONDS" -ge "$deadline" ]; do sleep 0.1; done
log="$(logs "$id")"
for line in "🏦 Lumara aplikacija (embedded build)" "Port: 8080" "Rate Limit: 3000 req/sec" \
            "🔍 TCP attack monitor active on :80" "🔍 UDP attack monitor active on :53"; do
  grep -qF "$line" <<<"$log" && pass "log: $line" || fail "log lacks: $line"
done
pid="$(pid_of "$id")"
uid="$(awk '/^Uid:/ {print $2}' "/proc/$pid/status")"
[ "$uid" != 0 ] && pass "the server runs as uid $uid" || fail "the server runs as root"
[ "$("${PODMAN[@]}" inspect -f '{{.HostConfig.ReadonlyRootfs}}' "$id")" = true ] &&
  pass "read-only root file system" || fail "root file system not read-only"
# The monitors' ports: one connection to :80 and one datagram to :53, once the 200s above have
# been reported, come to 2 in the rate lines after them.
sleep 2.2
before="$(rate_sum "$id")"
(exec 3<>"/dev/tcp/127.0.0.1/$(host_port "$id" 80/tcp)") 2>/dev/null || fail "no connection to the published :80"
printf 'lumara' >"/dev/udp/127.0.0.1/$(host_port "$id" 53/udp)"
sleep 2.2
counted=$(($(rate_sum "$id") - before))
[ "$counted" = 2 ] && pass "the published :80 and :53 counted in the next rate line" ||
  fail "the TCP connection and the UDP datagram counted $counted, not 2"
t0="$(now)"
"${PODMAN[@]}" stop "$id" >/dev/null 2>&1
stop_time="$(since "$t0")"
echo "podman stop: ${stop_time} s"

# --- The guard's exit and podman's restart ----------------------------------------------------
flood() {  # 20 requests at once on host port $1
  local i
  for i in $(seq 20); do curl -s -o /dev/null -m 2 "http://127.0.0.1:$1/" & done
  wait
}
id="$("${PODMAN[@]}" "${RUN[@]}" "$image" -rate-limit 5)"
started+=("$id")
http="$(host_port "$id" 8080/tcp)"
await_200 "$http" 20 || fail "no 200 before the flood"
flood "$http"
exit_status="$(timeout 10 "${PODMAN[@]}" wait "$id" || echo none)"
[ "$exit_status" = 1 ] && pass "a flood over the limit ends the container with status 1" ||
  fail "the flood's end status is $exit_status, not 1"
logs "$id" | grep -q "CRITICAL: request rate exceeded 5 req/s - shutting down" && pass "log: the CRITICAL line" ||
  fail "no CRITICAL line in the log"

id="$("${PODMAN[@]}" "${RUN[@]}" --restart=on-failure "$image" -rate-limit 5)"
started+=("$id")
http="$(host_port "$id" 8080/tcp)"
await_200 "$http" 20 || fail "no 200 before the flood (restart policy)"
t0="$(now)"
flood "$http"
deadline=$((SECONDS + 30))
restarts=0
while [ "$SECONDS" -lt "$deadline" ]; do
  restarts="$("${PODMAN[@]}" inspect -f '{{.RestartCount}}' "$id" 2>/dev/null || echo 0)"
  [ "$restarts" -ge 1 ] && break
  sleep 0.05
done
http="$(host_port "$id" 8080/tcp)"
if [ "$restarts" -ge 1 ] && await_200 "$http" 20; then
  restart_time="$(since "$t0")"
  pass "--restart=on-failure started it again: 200 ${restart_time} s after the flood"
else
  fail "the container was not restarted after the guard's exit (restarts: $restarts)"
fi
"${PODMAN[@]}" rm -f -t 0 "$id" >/dev/null

# --- Sized by --cpus=2 --memory=256m, under a login flood from several addresses -------------
cpus="$(nproc --all)"
pin=$((cpus < 4 ? cpus : 4))
cpuset="0-$((pin - 1))"
threads_of() { ls "/proc/$1/task" | wc -l; }
# How many CPUs the process $1 may run on (its Cpus_allowed_list: "0-3", "0,2,5-7").
cpus_of() {
  awk -F'[:,]' '/^Cpus_allowed_list:/ {
    n = 0
    for (i = 2; i <= NF; i++) { split($i, r, "-"); n += (r[2] == "" ? 1 : r[2] - r[1] + 1) }
    print n
  }' "/proc/$1/status"
}
id="$("${PODMAN[@]}" "${RUN[@]}" --cpuset-cpus=0-1 -e DEMO_PASSWORD_1=flood-geslo "$image")"
started+=("$id")
await_200 "$(host_port "$id" 8080/tcp)" 20 || fail "no 200 on 2 pinned CPUs"
sleep 0.5
two_cpu_threads="$(threads_of "$(pid_of "$id")")"
"${PODMAN[@]}" rm -f -t 0 "$id" >/dev/null

id="$("${PODMAN[@]}" "${RUN[@]}" --cpuset-cpus="$cpuset" --cpus=2 --memory=256m -e DEMO_PASSWORD_1=flood-geslo "$image")"
started+=("$id")
await_200 "$(host_port "$id" 8080/tcp)" 20 || fail "no 200 under --cpus=2 --memory=256m"
sleep 0.5
pid="$(pid_of "$id")"
# The CPUs the server may run on: the cpuset asked for, or fewer where podman itself was started
# on fewer (its affinity mask passes to the container).
seen="$(cpus_of "$pid")"
if [ "$seen" -gt 2 ]; then
  logs_line "$id" "CPU quota 2 of $seen CPUs: 2 I/O threads, 2 hashing workers" &&
    pass "log: CPU quota 2 of $seen CPUs: 2 I/O threads, 2 hashing workers" || fail "no line on the CPU quota"
else
  echo "the container runs on $seen CPUs: --cpus=2 lowers nothing, so no line on the CPU quota is due"
fi
# The flood runs in the container's network namespace, so that its clients' loopback addresses
# (127.1.0.1, 127.2.0.1, ...) reach the server as they are: 4 networks, 3 connections each.
nsenter -t "$pid" -n python3 deploy/login-flood.py 8080 bvrelnik flood-geslo 6 4 3 >"$workdir/flood.json" 2>&1 &
flood_pid=$!
peak_threads=0
while kill -0 "$flood_pid" 2>/dev/null; do
  n="$(threads_of "$pid" 2>/dev/null || echo 0)"
  [ "$n" -gt "$peak_threads" ] && peak_threads="$n"
  sleep 0.2
done
wait "$flood_pid" || true
answers="$(cat "$workdir/flood.json")"
peak_rss="$(awk '/^VmHWM:/ {printf "%.1f", $2 / 1024}' "/proc/$pid/status" 2>/dev/null || echo "?")"
running="$("${PODMAN[@]}" inspect -f '{{.State.Running}} {{.State.OOMKilled}}' "$id")"
echo "login flood under --cpus=2 --memory=256m: answers $answers; threads $peak_threads (on 2 pinned CPUs: $two_cpu_threads); peak RSS $peak_rss MiB"
[ "$peak_threads" = "$two_cpu_threads" ] && pass "the thread count matches 2 CPUs ($peak_threads)" ||
  fail "$peak_threads threads under the quota, $two_cpu_threads on 2 CPUs"
[ "$running" = "true false" ] && pass "not killed during the flood" || fail "the container's state: $running (running, OOM-killed)"
logins="$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1])).get("303", 0))' "$workdir/flood.json" 2>/dev/null || echo 0)"
[ "$logins" -gt 0 ] && pass "$logins logins answered (303 to the dashboard)" || fail "no login answered: $answers"
"${PODMAN[@]}" rm -f -t 0 "$id" >/dev/null

# The memory limit alone: 128 MiB hold one hash beside the accounts' budget and the rest.
if [ "$pin" -gt 1 ]; then
  id="$("${PODMAN[@]}" "${RUN[@]}" --cpuset-cpus="$cpuset" --memory=128m "$image")"
  started+=("$id")
  await_200 "$(host_port "$id" 8080/tcp)" 20 || fail "no 200 under --memory=128m"
  seen="$(cpus_of "$(pid_of "$id")")"
  if [ "$seen" -gt 1 ]; then
    logs_line "$id" "memory limit 128 MiB: $seen I/O threads, 1 hashing worker" &&
      pass "log: memory limit 128 MiB: $seen I/O threads, 1 hashing worker" || fail "no line on the memory limit"
  else
    echo "the container runs on 1 CPU: 128 MiB lowers nothing, so no line on the memory limit is due"
  fi
  "${PODMAN[@]}" rm -f -t 0 "$id" >/dev/null
fi

# --- deploy/kubernetes.yaml under podman kube play ---------------------------------------------
# podman 4.3's kube play ignores a pod's sysctls and cannot set ulimits: a containers.conf of its
# own gives both. It also publishes every containerPort on every interface: the test's copy of
# the manifest puts them on loopback ports of its choosing, under a name of its own.
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
kube_http="$(free_port)"; kube_tcp="$(free_port)"; kube_udp="$(free_port)"
name="lumara-test-$$"
cat >"$workdir/containers.conf" <<CONF
[containers]
default_sysctls = ["net.ipv4.ip_unprivileged_port_start=0"]
default_ulimits = ["nofile=$nofile:$nofile", "nproc=$nproc:$nproc"]
CONF
python3 - deploy/kubernetes.yaml "$workdir/kube.yaml" "$name" "$kube_http" "$kube_tcp" "$kube_udp" <<'PY'
import sys
source, target, name, http, tcp, udp = sys.argv[1:]
host_ports = {"8080": http, "80": tcp, "53": udp}
out = []
lines = open(source).read().split("\n")
# Only the Deployment: the Service has no meaning to podman.
lines = lines[: lines.index("---")]
for line in lines:
    if line.strip() == "name: lumara" and line.startswith("  name"):
        line = line.replace("lumara", name)
    out.append(line)
    stripped = line.strip()
    if stripped.startswith("containerPort:"):
        indent = line[: len(line) - len(line.lstrip())]
        out.append(f"{indent}hostIP: 127.0.0.1")
        out.append(f"{indent}hostPort: {host_ports[stripped.split(':')[1].strip()]}")
open(target, "w").write("\n".join(out) + "\n")
PY
if play="$(CONTAINERS_CONF="$workdir/containers.conf" "${PODMAN[@]}" kube play "$workdir/kube.yaml" 2>&1)"; then
  pod="$(sed -n '/^Pod:/{n;p}' <<<"$play" | head -1)"
  [ -n "$pod" ] && pods+=("$pod")
  container="$(sed -n '/^Container:/{n;p}' <<<"$play" | head -1)"
  if await_200 "$kube_http" 20; then pass "kube play: 200 on 127.0.0.1:$kube_http"; else fail "kube play: no 200"; fi
  sleep 1
  klog="$(logs "$container")"
  grep -qF "TCP attack monitor active on :80" <<<"$klog" && grep -qF "UDP attack monitor active on :53" <<<"$klog" &&
    pass "kube play: both monitors active (the sysctl from containers.conf)" || fail "kube play: a monitor failed: $klog"
  kpid="$(pid_of "$container")"
  kuid="$(awk '/^Uid:/ {print $2}' "/proc/$kpid/status")"
  [ "$kuid" = 65532 ] && pass "kube play: runs as uid 65532" || fail "kube play: runs as uid $kuid"
  [ "$("${PODMAN[@]}" inspect -f '{{.HostConfig.ReadonlyRootfs}}' "$container")" = true ] &&
    pass "kube play: read-only root file system" || fail "kube play: root file system writable"
  caps="$(awk '/^CapEff:/ {print $2}' "/proc/$kpid/status")"
  [ "$caps" = 0000000000000000 ] && pass "kube play: no capabilities" || fail "kube play: capabilities $caps"
  outside="$(ss -Hltn "sport = :$kube_http" | awk '{print $4}' | sort -u | tr '\n' ' ')"
  echo "kube play: 8080 published on $outside"
else
  fail "podman kube play failed: $play"
fi

echo "image: $("${PODMAN[@]}" image inspect --format '{{.Size}}' "$image" | awk '{printf "%.1f MB", $1 / 1e6}');" \
  "podman run to first 200: ${first200:-?} s; podman stop: ${stop_time:-?} s; restart after the guard's exit:" \
  "${restart_time:-?} s; under --cpus=2 --memory=256m: ${peak_threads:-?} threads, peak RSS ${peak_rss:-?} MiB"
if [ "$failures" -gt 0 ]; then
  echo "container test: $failures FAILED" >&2
  exit 1
fi
echo "container test: passed"
