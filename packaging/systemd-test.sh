#!/usr/bin/env bash
# The Debian package under a real systemd. A minimal Debian 12 tree (made once with mmdebstrap,
# kept under <work-dir>/rootfs and made again when the packages it needs change) is booted with
# systemd-nspawn on a private network, on a throwaway layer so the kept tree stays as made. The
# package is installed inside and watched there: the service starts and answers on port 8080,
# opens both monitors (ports 80 and 53) under its dynamic user with only CAP_NET_BIND_SERVICE,
# logs to the journal, is started again about a second after the rate guard ends it, obeys
# policy-rc.d, is restarted by an upgrade to a newer version with the administrator's edited
# environment file applied and kept (its mode too), keeps an administrator's disable across a
# reinstall, keeps its settings when removed, and leaves nothing behind when purged.
# It also checks that the service tells systemd the truth (Type=notify): a bad LUMARA_PORT fails
# systemctl start, the CRITICAL line has the journal priority crit, and a stopped process is
# restarted by the watchdog; and it reports the service's ready time and the watchdog's restart
# time.
# Needs root; where the machine cannot run it, it says why ("skipped: ...") and exits 0, or fails
# with that reason under LUMARA_REQUIRE_SYSTEMD=1 (as CI runs it).
# Usage: packaging/systemd-test.sh <lumara .deb> <work-dir>
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
started=$SECONDS

skip() {
  if [ "${LUMARA_REQUIRE_SYSTEMD:-0}" = 1 ]; then
    echo "FAIL: cannot run here, and LUMARA_REQUIRE_SYSTEMD=1: $*" >&2
    exit 1
  fi
  echo "skipped: $*"
  exit 0
}
die() { echo "FAIL: $*" >&2; exit 1; }
heading() { echo "== $*"; }

[ $# -eq 2 ] || die "usage: $0 <lumara .deb> <work-dir>"
[ -f "$1" ] || die "no package at '$1' (make package builds it)"
deb="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
mkdir -p "$2"
work="$(cd "$2" && pwd)"

# --- What the machine must allow --------------------------------------------------------------
[ "$(id -u)" -eq 0 ] || skip "needs root (mmdebstrap and systemd-nspawn run as root)"
"$repo/scripts/install-deps.sh" systemd-test > "$work/install-deps.log" 2>&1 ||
  skip "cannot install mmdebstrap and systemd-container: $(tail -1 "$work/install-deps.log")"
unshare --mount --pid --net --uts --ipc --fork true 2> "$work/unshare.log" ||
  skip "no namespaces for a container here: $(head -1 "$work/unshare.log")"
[ -d /sys/fs/cgroup ] && [ -n "$(ls -A /sys/fs/cgroup)" ] || skip "no cgroup file system at /sys/fs/cgroup"

# --- The Debian tree ----------------------------------------------------------------------------
# systemd with the bus and the name service module that names dynamic users, ss, and whatever
# the package depends on (so that it installs without a network).
package_deps="$(dpkg-deb -f "$deb" Pre-Depends Depends | sed -E 's/^[A-Za-z-]+: //' | tr ',' '\n' |
  sed -E 's/\|.*//; s/\(.*\)//; s/:any//; s/[[:space:]]//g' | grep -v '^$' || true)"
packages="$(printf '%s\n' systemd systemd-sysv dbus libnss-systemd iproute2 $package_deps | sort -u)"
key="$(printf 'bookworm minbase\n%s\n' "$packages")"
rootfs="$work/rootfs"
if [ -d "$rootfs" ] && [ "$(cat "$work/rootfs.key" 2>/dev/null)" = "$key" ]; then
  heading "Debian 12 tree: $rootfs (kept from an earlier run)"
else
  heading "Debian 12 tree: making $rootfs with $(paste -sd' ' <<<"$packages")"
  rm -rf "$rootfs" "$rootfs.new" "$work/rootfs.key"
  # The Debian archive as this machine reaches it (its configured mirror), Debian's own otherwise.
  sources="$(apt-get indextargets --format '$(TARGET_OF) $(REPO_URI) $(RELEASE) $(COMPONENT)' \
    'Identifier: Packages' 'Origin: Debian' 2>/dev/null | grep -E '^deb [^ ]+ bookworm(-updates|-security)? ' | sort -u || true)"
  if [ -z "$sources" ]; then
    sources="$(printf '%s\n' 'deb http://deb.debian.org/debian bookworm main' \
      'deb http://deb.debian.org/debian bookworm-updates main' \
      'deb http://deb.debian.org/debian-security bookworm-security main')"
  fi
  aptopts=()
  # A mirror that serves a fixed snapshot has Release files past their validity: as on this machine.
  eval "$(apt-config shell valid_until Acquire::Check-Valid-Until)"
  [ "${valid_until:-true}" = false ] && aptopts+=(--aptopt='Acquire::Check-Valid-Until "false"')
  t0=$SECONDS
  # dpkg without a sync after every file (a tree cut short is made again from nothing): four
  # times faster on two CPUs.
  if ! printf '%s\n' "$sources" | timeout 900 mmdebstrap --variant=minbase --dpkgopt=force-unsafe-io \
      "${aptopts[@]}" --include="$(paste -sd, <<<"$packages")" bookworm "$rootfs.new" - \
      > "$work/mmdebstrap.log" 2>&1; then
    rm -rf "$rootfs.new"
    no_network='Could not resolve|Failed to fetch|Temporary failure|Unable to connect|Could not connect|unreachable'
    if grep -qiE "$no_network" "$work/mmdebstrap.log"; then
      skip "cannot fetch Debian packages for the tree: $(grep -iE "$no_network" "$work/mmdebstrap.log" | head -1)"
    fi
    tail -20 "$work/mmdebstrap.log" >&2
    die "mmdebstrap could not make the tree (log: $work/mmdebstrap.log)"
  fi
  mv "$rootfs.new" "$rootfs"
  printf '%s\n' "$key" > "$work/rootfs.key"
  echo "made in $((SECONDS - t0)) s ($(du -sh "$rootfs" | cut -f1))"
fi

# --- The container ------------------------------------------------------------------------------
machine="lumara-systemd-test-$$"
nspawn_pid=""
leader=""
made_nspawn_run=0
mounted_nspawn_run=0
alive() { [ -r "/proc/$1/status" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status"; }
cleanup() {
  local status=$? i
  if [ -n "$nspawn_pid" ]; then
    # SIGTERM asks the container's systemd to power off; a container that does not, goes whole
    # with its first process.
    if alive "$nspawn_pid"; then
      kill -TERM "$nspawn_pid" 2>/dev/null || true
      for ((i = 0; i < 150; i++)); do alive "$nspawn_pid" || break; sleep 0.1; done
    fi
    if alive "$nspawn_pid"; then
      echo "the container did not power off within 15 s: killing it" >&2
      [ -n "$leader" ] && kill -KILL "$leader" 2>/dev/null || true
      kill -KILL "$nspawn_pid" 2>/dev/null || true
    fi
    wait "$nspawn_pid" 2>/dev/null || true
    if alive "$nspawn_pid" || { [ -n "$leader" ] && alive "$leader"; }; then
      echo "FAIL: the container is still running (systemd-nspawn $nspawn_pid, init $leader)" >&2
      status=1
    else
      echo "container $machine stopped"
    fi
  fi
  [ "$mounted_nspawn_run" = 1 ] && umount /run/systemd/nspawn 2>/dev/null || true
  [ "$made_nspawn_run" = 1 ] && rmdir /run/systemd/nspawn 2>/dev/null || true
  rm -rf "$work/share"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# systemd-nspawn keeps its mount propagation directory under /run/systemd/nspawn and refuses to
# work where that is not on a tmpfs.
if [ "$(stat -f -c %T /run/systemd/nspawn 2>/dev/null || stat -f -c %T /run)" != tmpfs ]; then
  [ -d /run/systemd/nspawn ] || made_nspawn_run=1
  mkdir -p /run/systemd/nspawn
  mount -t tmpfs -o mode=0755 lumara-systemd-test /run/systemd/nspawn ||
    skip "cannot mount a tmpfs at /run/systemd/nspawn, which systemd-nspawn needs"
  mounted_nspawn_run=1
fi

# The package goes in through a read-only bind of a folder of its own.
rm -rf "$work/share"
mkdir -p "$work/share"
cp "$deb" "$work/share/package.deb"
# The same package as a newer version, for a real upgrade.
version="$(dpkg-deb -f "$deb" Version)"
newer_version="$version+upgrade1"
rm -rf "$work/newer"
dpkg-deb -R "$deb" "$work/newer"
sed -i "s/^Version: .*/Version: $newer_version/" "$work/newer/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/newer" "$work/share/newer.deb" > /dev/null
rm -rf "$work/newer"

heading "Booting the tree in container $machine"
t0=$SECONDS
# --volatile=overlay: the tree is the lower layer of an overlay whose upper layer is a tmpfs that
# goes with the container. No machine registration and no scope of its own: no system bus needed.
systemd-nspawn --directory="$rootfs" --volatile=overlay --boot --private-network \
  --machine="$machine" --register=no --keep-unit --console=read-only \
  --bind-ro="$work/share:/srv/package-under-test" < /dev/null > "$work/boot.log" 2>&1 &
nspawn_pid=$!
# A machine whose kernel or sandbox lets no container boot cannot run the test: that is a skip,
# with nspawn's own last words; anything that goes wrong once systemd runs inside is a failure.
cannot_boot() {
  tail -20 "$work/boot.log" >&2
  skip "$1: $(grep -v '^$' "$work/boot.log" | tail -1)"
}
for ((i = 0; i < 300; i++)); do
  alive "$nspawn_pid" || cannot_boot "systemd-nspawn could not boot a container here"
  for child in $(cat /proc/"$nspawn_pid"/task/*/children 2>/dev/null); do
    [ "$(cat "/proc/$child/comm" 2>/dev/null)" = systemd ] && leader="$child"
  done
  [ -n "$leader" ] && break
  sleep 0.1
done
[ -n "$leader" ] || cannot_boot "no systemd in the container after 30 s"

# Runs a command inside the container: its namespaces, its root, a clean environment.
inside() {
  nsenter --target "$leader" --all -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    SYSTEMD_PAGER=cat SYSTEMD_COLORS=0 "$@"
}
# Runs a function of this script inside the container, with its arguments.
inside_fn() { inside bash -c "$(declare -f "$1"); $(printf '%q ' "$@")"; }

deadline=$((SECONDS + 60))
while [ "$SECONDS" -lt "$deadline" ]; do
  state="$(timeout 5 nsenter --target "$leader" --all -- systemctl is-system-running 2>&1 || true)"
  case "$state" in running | degraded | maintenance | stopping) break ;; esac
  alive "$nspawn_pid" || { tail -20 "$work/boot.log" >&2; die "systemd-nspawn ended while booting"; }
  sleep 0.1
done
case "$state" in
  running) ;;
  degraded) echo "booted degraded; failed units: $(inside systemctl --failed --no-legend --plain | awk '{print $1}' | paste -sd' ')" ;;
  *) tail -20 "$work/boot.log" >&2; die "the container's systemd is '$state' after 60 s" ;;
esac
echo "booted in $((SECONDS - t0)) s: $(inside systemctl --version | head -1), system $state"

# --- Checks -------------------------------------------------------------------------------------
passed=0
failed=0
ok() { echo "ok: $*"; passed=$((passed + 1)); }
not_ok() { echo "FAIL: $*"; failed=$((failed + 1)); }
summary() { echo "systemd-test: $passed passed, $failed failed ($((SECONDS - started)) s)"; }
fatal() {  # a failure the later checks cannot go on from
  not_ok "$*"
  echo "--- journal of lumara.service:"; inside journalctl -u lumara --no-pager -o short-precise | tail -40 || true
  summary
  exit 1
}

# shellcheck source=packaging/http-probe.sh
source "$repo/packaging/http-probe.sh"
# $1 requests on port 8080 as fast as they go, one connection each, until the server is gone;
# prints how many were sent.
flood() {
  local i line
  for ((i = 0; i < $1; i++)); do
    exec 3<> /dev/tcp/127.0.0.1/8080 || break
    printf 'GET / HTTP/1.1\r\nHost: localhost:8080\r\nConnection: close\r\n\r\n' >&3
    IFS= read -r -t 2 line <&3 || true
    exec 3<&-
  done 2> /dev/null
  echo "$i"
}
prop() { inside systemctl show -p "$1" --value lumara.service; }
journal() { inside journalctl -u lumara.service --no-pager -o short-unix; }
# Waits up to $1 tenths of a second for the command after it to succeed.
wait_for() {
  local tenths="$1" i
  shift
  for ((i = 0; i < tenths; i++)); do "$@" && return 0; sleep 0.1; done
  return 1
}
is_active() { [ "$(inside systemctl is-active lumara.service)" = active ]; }
answers_200() { [ "$(inside_fn answer_of 8080)" = "HTTP/1.1 200 OK" ]; }
journal_has() { journal | grep -qF -- "$1"; }

heading "Installing the package"
if ! inside dpkg -i /srv/package-under-test/package.deb > "$work/dpkg-install.log" 2>&1; then
  cat "$work/dpkg-install.log"
  fatal "dpkg -i failed"
fi
ok "dpkg -i installs the package"
enabled="$(inside systemctl is-enabled lumara.service 2>&1 || true)"
[ "$enabled" = enabled ] && ok "the installation enables lumara.service" || not_ok "after installation lumara.service is '$enabled'"
wait_for 100 is_active || fatal "lumara.service is '$(inside systemctl is-active lumara.service)' 10 s after installation"
ok "lumara.service is active"
wait_for 100 answers_200 || fatal "no 200 on port 8080 inside the container: '$(inside_fn answer_of 8080)'"
ok "the server answers GET / on port 8080 with 200"

# From the start of the server's process to the service's becoming active (READY=1), by
# systemd's own clock.
ready_usec=$(( $(prop ActiveEnterTimestampMonotonic) - $(prop ExecMainStartTimestampMonotonic) ))
echo "ready time under systemd: $(awk -v u="$ready_usec" 'BEGIN { printf "%.3f", u / 1e6 }') s (READY=1 after the exec)"
[ "$(prop Type)" = notify ] && ok "lumara.service is Type=notify" || not_ok "lumara.service is Type=$(prop Type)"
inside systemctl status lumara.service --no-pager > "$work/status.log" 2>&1 || true
grep -qE 'Status: "(Listening on port 8080|Rate: [0-9]+ packets/sec)' "$work/status.log" &&
  ok "systemctl status shows the server's status: $(grep -oE 'Status: "[^"]*"' "$work/status.log")" ||
  not_ok "systemctl status shows no status of the server: $(grep -E 'Status:' "$work/status.log" || echo none)"

heading "Monitors, user and capabilities"
main_pid="$(prop MainPID)"
proc_status="$(inside cat "/proc/$main_pid/status")"
uid="$(awk '/^Uid:/ {print $2}' <<<"$proc_status")"
if [ -n "$uid" ] && awk '/^Uid:/ {exit !($2 == $3 && $3 == $4 && $4 == $5)}' <<<"$proc_status" &&
   [ "$uid" -ge 61184 ] && [ "$uid" -le 65519 ] && [[ "$(inside getent passwd "$uid")" == lumara:* ]]; then
  ok "the server runs as the dynamic user lumara (uid $uid)"
else
  not_ok "the server's user: $(grep '^Uid:' <<<"$proc_status"), passwd: $(inside getent passwd "${uid:-0}")"
fi
caps="$(awk '/^Cap(Eff|Prm|Bnd|Amb):/ {printf "%s%s ", $1, $2}' <<<"$proc_status")"
[ "$caps" = "CapPrm:0000000000000400 CapEff:0000000000000400 CapBnd:0000000000000400 CapAmb:0000000000000400 " ] &&
  ok "its only capability is CAP_NET_BIND_SERVICE" || not_ok "its capabilities: $caps"
sockets="$(inside ss -Htulnpe)"
for monitor in "tcp :80" "udp :53"; do
  proto="${monitor% *}" port="${monitor#* }"
  if grep -E "^$proto .*[^0-9]${port}[[:space:]]" <<<"$sockets" | grep -q "pid=$main_pid,.*uid:$uid "; then
    ok "$proto port ${port#:} is open by the server (pid $main_pid, uid $uid)"
  else
    not_ok "$proto port ${port#:} is not the server's: $(grep -E "[^0-9]${port}[[:space:]]" <<<"$sockets" || echo nothing listens)"
  fi
done

heading "The journal"
lines=("🏦 Lumara aplikacija (embedded build)" "Port: 8080" "Rate Limit: 3000 req/sec"
       "🔍 TCP attack monitor active on :80" "🔍 UDP attack monitor active on :53" "📊 Rate: ")
for line in "${lines[@]}"; do
  if wait_for 50 journal_has "$line"; then ok "the journal has '$line'"; else not_ok "the journal lacks '$line'"; fi
done
warnings="$(journal | grep -E 'Warning: (TCP|UDP) monitor' || true)"
[ -z "$warnings" ] && ok "the journal has no monitor warning" || not_ok "monitor warnings: $warnings"

heading "A flood over the limit"
# The limit made low in the service's environment file; the line goes again afterwards.
inside sh -c 'echo LUMARA_RATE_LIMIT=50 >> /etc/lumara/lumara.env'
inside systemctl restart lumara.service
limit_50() { journal | grep -q "Rate Limit: 50 req/sec" && is_active && answers_200; }
wait_for 100 limit_50 || fatal "lumara.service did not come back with the limit of 50"
restarts_before="$(prop NRestarts)"
sent="$(inside_fn flood 100)"
echo "$sent of 100 requests sent before the server was gone"
restarted() { [ "$(prop NRestarts)" -gt "$restarts_before" ] && is_active && answers_200; }
if wait_for 150 restarted; then
  ok "the guard ended the server and systemd started it again (NRestarts $restarts_before -> $(prop NRestarts))"
else
  not_ok "no restart within 15 s of the flood (NRestarts $(prop NRestarts), $(inside systemctl is-active lumara.service))"
fi
journal_now="$(journal)"
grep -q 'lumara.service: Main process exited, code=exited, status=1/FAILURE' <<<"$journal_now" &&
  ok "the server ended with status 1" || not_ok "the journal shows no exit with status 1"
# From the CRITICAL line to the next banner, by the journal's timestamps.
restart_time="$(awk '
  /CRITICAL: / { critical = $1; next }
  critical != "" && /Lumara aplikacija \(embedded build\)/ { printf "%.2f", $1 - critical; exit }
' <<<"$journal_now")"
if [ -z "$restart_time" ]; then
  not_ok "no CRITICAL line followed by a banner in the journal"
elif awk -v t="$restart_time" 'BEGIN { exit !(t <= 3) }'; then
  ok "started again ${restart_time} s after the CRITICAL line"
else
  not_ok "started again only ${restart_time} s after the CRITICAL line"
fi
crit="$(inside journalctl -u lumara.service -p crit --no-pager -o cat)"
grep -q '^[0-9/]* [0-9:]* CRITICAL: ' <<<"$crit" && ! grep -qv 'CRITICAL: ' <<<"$crit" &&
  ok "journalctl -p crit shows the CRITICAL line and nothing else: $(head -1 <<<"$crit")" ||
  not_ok "journalctl -p crit -u lumara: '$(head -3 <<<"$crit")'"
inside sed -i '/^LUMARA_RATE_LIMIT=50$/d' /etc/lumara/lumara.env

heading "A start that fails"
inside sh -c 'echo LUMARA_PORT=808O >> /etc/lumara/lumara.env'
if inside systemctl restart lumara.service > "$work/bad-port.log" 2>&1; then
  not_ok "systemctl restart with LUMARA_PORT=808O returned 0"
else
  ok "systemctl restart with LUMARA_PORT=808O fails: $(head -1 "$work/bad-port.log")"
fi
state="$(inside systemctl is-active lumara.service || true)"
case "$state" in
  failed | activating) ok "the unit is '$state', not active, after the failed start" ;;
  *) not_ok "after the failed start the unit is '$state'" ;;
esac
journal | grep -q 'listen tcp: lookup tcp/808O' && ok "the journal gives the reason: $(journal | grep -o 'listen tcp: lookup tcp/808O.*' | head -1)" ||
  not_ok "the journal lacks the listen error"
inside sed -i '/^LUMARA_PORT=808O$/d' /etc/lumara/lumara.env
inside systemctl reset-failed lumara.service
inside systemctl restart lumara.service || fatal "lumara.service does not start again with a good port"
wait_for 100 answers_200 || fatal "no 200 on port 8080 after the start with a good port"
ok "with the port mended it starts and answers"

heading "A stopped process and the watchdog"
watchdog_usec="$(prop WatchdogUSec)"
stopped_pid="$(prop MainPID)"
inside bash -c "kill -STOP $stopped_pid"
t0="$(date +%s.%N)"
new_main_pid() { local pid; pid="$(prop MainPID)"; [ "$pid" != 0 ] && [ "$pid" != "$stopped_pid" ] && is_active; }
# WatchdogSec, the moment systemd takes to end the stopped process and the second of RestartSec,
# with a margin.
if wait_for 300 new_main_pid; then
  restart_time="$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')"
  ok "the watchdog ($watchdog_usec) restarted the stopped server ${restart_time} s after SIGSTOP (pid $stopped_pid -> $(prop MainPID))"
  journal | grep -q 'lumara.service: Watchdog timeout' && ok "the journal shows the watchdog's timeout" ||
    not_ok "the journal shows no watchdog timeout"
  wait_for 100 answers_200 && ok "the restarted server answers" || not_ok "the restarted server does not answer"
else
  not_ok "no new MainPID within 30 s of SIGSTOP (MainPID $(prop MainPID), $(inside systemctl is-active lumara.service))"
  inside bash -c "kill -CONT $stopped_pid" 2> /dev/null || true
fi

heading "policy-rc.d"
# An administrator's policy that forbids every action: a reinstall neither restarts a running
# server nor starts a stopped one.
inside sh -c 'printf "#!/bin/sh\nexit 101\n" > /usr/sbin/policy-rc.d && chmod 755 /usr/sbin/policy-rc.d'
running_pid="$(prop MainPID)"
inside dpkg -i /srv/package-under-test/package.deb > "$work/dpkg-policy.log" 2>&1 || not_ok "dpkg -i under policy-rc.d failed"
[ "$(prop MainPID)" = "$running_pid" ] && is_active &&
  ok "under policy-rc.d 101 a reinstall leaves the running server alone (pid $running_pid)" ||
  not_ok "under policy-rc.d 101 the reinstall touched the server (pid $running_pid -> $(prop MainPID))"
inside systemctl stop lumara.service
inside dpkg -i /srv/package-under-test/package.deb >> "$work/dpkg-policy.log" 2>&1 || not_ok "dpkg -i under policy-rc.d failed"
sleep 1
! is_active && ok "under policy-rc.d 101 a reinstall does not start a stopped server" ||
  not_ok "under policy-rc.d 101 the reinstall started the server"
inside rm -f /usr/sbin/policy-rc.d
inside systemctl start lumara.service
wait_for 100 answers_200 || fatal "lumara.service does not answer after policy-rc.d is gone"

heading "An upgrade to a newer version, with an edited environment file"
inside sh -c 'echo LUMARA_RATE_LIMIT=2500 >> /etc/lumara/lumara.env && chmod 0640 /etc/lumara/lumara.env'
env_before="$(inside sha256sum /etc/lumara/lumara.env)"
old_pid="$(prop MainPID)"
if inside dpkg -i /srv/package-under-test/newer.deb > "$work/dpkg-upgrade.log" 2>&1; then
  ok "dpkg -i upgrades $version to $newer_version"
else
  cat "$work/dpkg-upgrade.log"
  not_ok "the upgrade to $newer_version failed"
fi
[ "$(inside dpkg-query -W -f '${Version}' lumara)" = "$newer_version" ] &&
  ok "dpkg knows lumara $newer_version" || not_ok "dpkg knows lumara $(inside dpkg-query -W -f '${Version}' lumara)"
upgraded() { [ "$(prop MainPID)" != "$old_pid" ] && is_active && answers_200; }
wait_for 100 upgraded && ok "the upgrade restarted the server (pid $old_pid -> $(prop MainPID))" ||
  not_ok "the upgrade did not restart the server (pid $(prop MainPID), $(inside systemctl is-active lumara.service))"
wait_for 50 journal_has "Rate Limit: 2500 req/sec" && ok "the restarted server runs with the edited environment file" ||
  not_ok "the journal lacks 'Rate Limit: 2500 req/sec' after the upgrade"
[ "$(inside sha256sum /etc/lumara/lumara.env)" = "$env_before" ] &&
  ok "the upgrade keeps the environment file byte for byte" || not_ok "the upgrade changed the environment file"
[ "$(inside stat -c %a /etc/lumara/lumara.env)" = 640 ] &&
  ok "the upgrade keeps the administrator's mode 0640" ||
  not_ok "the upgrade made the environment file's mode $(inside stat -c %a /etc/lumara/lumara.env)"
inside sed -i '/^LUMARA_RATE_LIMIT=2500$/d' /etc/lumara/lumara.env
inside systemctl restart lumara.service
wait_for 100 answers_200 || fatal "lumara.service does not answer after the upgrade's settings are undone"

heading "Disable, then reinstall"
passwords="$(inside grep '^DEMO_PASSWORD_' /etc/lumara/lumara.env)"
inside systemctl disable lumara.service > /dev/null 2>&1
enabled="$(inside systemctl is-enabled lumara.service 2>&1 || true)"
[ "$enabled" = disabled ] || not_ok "systemctl disable left lumara.service '$enabled'"
if inside dpkg -i /srv/package-under-test/package.deb > "$work/dpkg-reinstall.log" 2>&1; then
  ok "dpkg -i of the same package again"
else
  cat "$work/dpkg-reinstall.log"
  not_ok "dpkg -i of the same package again failed"
fi
enabled="$(inside systemctl is-enabled lumara.service 2>&1 || true)"
[ "$enabled" = disabled ] && ok "lumara.service stays disabled across the reinstall" ||
  not_ok "the reinstall made a disabled lumara.service '$enabled'"
[ "$(inside grep '^DEMO_PASSWORD_' /etc/lumara/lumara.env)" = "$passwords" ] &&
  ok "the reinstall keeps the demo passwords" || not_ok "the reinstall changed the demo passwords"

heading "Removal without purge"
if inside dpkg -r lumara > "$work/dpkg-remove.log" 2>&1; then
  ok "dpkg -r removes the package"
else
  cat "$work/dpkg-remove.log"
  not_ok "dpkg -r failed"
fi
[ "$(inside systemctl is-active lumara.service 2>&1 || true)" != active ] && ! answers_200 &&
  ok "the removal stops the server" || not_ok "the server still runs after dpkg -r"
inside test -e /usr/sbin/lumara && not_ok "/usr/sbin/lumara is left after dpkg -r" || ok "the executable is gone"
[ "$(inside grep '^DEMO_PASSWORD_' /etc/lumara/lumara.env)" = "$passwords" ] &&
  ok "the environment file and its demo passwords stay until purge" || not_ok "dpkg -r changed or removed the environment file"
[ "$(inside dpkg-query -W -f '${db:Status-Status}' lumara 2>&1)" = config-files ] &&
  ok "dpkg keeps lumara's configuration (config-files)" ||
  not_ok "after dpkg -r dpkg says '$(inside dpkg-query -W -f '${db:Status-Status}' lumara 2>&1)'"

heading "Purge"
if inside dpkg --purge lumara > "$work/dpkg-purge.log" 2>&1; then
  ok "dpkg --purge removes the package"
else
  cat "$work/dpkg-purge.log"
  not_ok "dpkg --purge failed"
fi
inside dpkg -L lumara > /dev/null 2>&1 && not_ok "dpkg -L still lists lumara" || ok "dpkg knows no lumara any more"
# Every file, folder and link named after it: the executable, the unit and its enablement
# links, the settings folder, the package's records.
left="$(inside find / -xdev -name '*lumara*' 2>/dev/null || true)"
[ -z "$left" ] && ok "nothing named lumara is left" || not_ok "left after purge: $(paste -sd' ' <<<"$left")"
[ "$(inside systemctl is-active lumara.service 2>&1 || true)" != active ] && ! answers_200 &&
  ok "the service is stopped" || not_ok "the server still runs after purge"

summary
[ "$failed" -eq 0 ]
