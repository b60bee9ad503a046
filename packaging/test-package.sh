#!/usr/bin/env bash
# Builds the Debian package from a finished build, unpacks it into a scratch folder and checks
# what it holds: the files and their places, the service unit (with systemd-analyze where it can
# run), the maintainer script that makes the passwords file, and the unpacked executable serving
# the home page on a free loopback port.
# Usage: packaging/test-package.sh <build-dir>
set -euo pipefail
build="$(cd "$1" && pwd)"
scratch="$(mktemp -d)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# --- Build and unpack -------------------------------------------------------------------------
(cd "$build" && cpack -G DEB --config CPackConfig.cmake -B "$scratch/out" > "$scratch/cpack.log" 2>&1) \
  || { cat "$scratch/cpack.log" >&2; fail "cpack did not build the package"; }
deb="$(find "$scratch/out" -maxdepth 1 -name 'lumara_*.deb' | head -1)"
[ -n "$deb" ] || fail "no lumara_*.deb in $scratch/out"
echo "built $(basename "$deb") ($(stat -c %s "$deb") bytes)"

listing="$(dpkg-deb -c "$deb" | awk '{print $1, $6}')"
for wanted in ./usr/bin/lumara ./usr/lib/systemd/system/lumara.service ./usr/share/doc/lumara/README.md; do
  grep -q " $wanted\$" <<<"$listing" || fail "the package holds no $wanted"
done
grep -q '^-rwxr-xr-x ./usr/bin/lumara$' <<<"$listing" || fail "the executable is not mode 0755"
! grep -q ' ./etc/' <<<"$listing" || fail "the package ships files under /etc: $(grep ' ./etc/' <<<"$listing")"
dpkg-deb -x "$deb" "$scratch/root"
dpkg-deb -e "$deb" "$scratch/control"
for script in postinst prerm postrm; do
  [ -x "$scratch/control/$script" ] || fail "the package has no executable $script"
done
grep -q '^Recommends: systemd' "$scratch/control/control" || fail "control: $(cat "$scratch/control/control")"
grep -q '^Depends: .*libsodium' "$scratch/control/control" || fail "control names no libsodium: $(cat "$scratch/control/control")"

# --- The service unit -------------------------------------------------------------------------
unit="$scratch/root/usr/lib/systemd/system/lumara.service"
for line in 'ExecStart=/usr/bin/lumara -port ${LUMARA_PORT} -rate-limit ${LUMARA_RATE_LIMIT}' \
            'EnvironmentFile=-/etc/lumara/lumara.env' 'DynamicUser=yes' \
            'AmbientCapabilities=CAP_NET_BIND_SERVICE' 'CapabilityBoundingSet=CAP_NET_BIND_SERVICE' \
            'NoNewPrivileges=yes' 'Restart=on-failure' 'RestartSec=1s' 'StartLimitIntervalSec=0'; do
  grep -qxF "$line" "$unit" || fail "the unit lacks: $line"
done
if ! command -v systemd-analyze > /dev/null; then
  echo "skipped: systemd-analyze verify (systemd-analyze is not installed)"
elif ! verify="$(
  # The unit checked as installed on this system: the unpacked files with the system's own units
  # (the targets it is ordered after) beside it.
  cp -a "$scratch/root" "$scratch/verify-root"
  for units in /usr/lib/systemd/system /lib/systemd/system; do
    [ -d "$units" ] && cp -rn "$units/." "$scratch/verify-root/usr/lib/systemd/system/" 2>/dev/null
  done
  SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --root="$scratch/verify-root" \
    "$scratch/verify-root/usr/lib/systemd/system/lumara.service" 2>&1
)"; then
  # In a container without systemd, verify may fail for reasons of its own; the unit's own
  # faults name the unit file.
  if grep -q 'lumara.service' <<<"$verify"; then fail "systemd-analyze verify: $verify"; fi
  echo "skipped: systemd-analyze verify cannot run here: $(head -1 <<<"$verify")"
else
  [ -z "$verify" ] || fail "systemd-analyze verify: $verify"
  echo "ok: systemd-analyze verify"
fi

# --- The maintainer script's passwords file ---------------------------------------------------
# Run against the scratch folder instead of /etc, with systemd out of sight.
sed -e "s|/etc/lumara|$scratch/etc/lumara|g" -e "s|/run/systemd/system|$scratch/no-systemd|g" \
  "$scratch/control/postinst" > "$scratch/postinst"
sh "$scratch/postinst" configure > /dev/null
env_file="$scratch/etc/lumara/lumara.env"
[ "$(stat -c %a "$env_file")" = 600 ] || fail "the passwords file is mode $(stat -c %a "$env_file")"
first="$(cat "$env_file")"
for n in 1 2; do
  grep -Eq "^DEMO_PASSWORD_$n=[A-Za-z0-9]{16,}\$" <<<"$first" || fail "no random DEMO_PASSWORD_$n in: $first"
done
[ "$(grep '^DEMO_PASSWORD_1=' <<<"$first" | cut -d= -f2)" != "$(grep '^DEMO_PASSWORD_2=' <<<"$first" | cut -d= -f2)" ] \
  || fail "both demo passwords are the same"
sh "$scratch/postinst" configure > /dev/null
[ "$(cat "$env_file")" = "$first" ] || fail "a second configure changed the passwords file"
echo "ok: postinst makes a 0600 passwords file once"

# --- The unpacked executable ------------------------------------------------------------------
answer_of() {  # first line of the answer to GET / on port $1, or nothing
  local port="$1" line=""
  if exec 3<>"/dev/tcp/127.0.0.1/$port"; then
    printf 'GET / HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n\r\n' "$port" >&3
    IFS= read -r -t 5 line <&3 || true
    exec 3<&-
  fi 2>/dev/null
  printf '%s' "${line%$'\r'}"
}
status=""
for attempt in 1 2 3 4 5; do
  port=$(( 20000 + (RANDOM * 32768 + RANDOM) % 40000 ))
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && continue  # taken
  DEMO_PASSWORD_1=x "$scratch/root/usr/bin/lumara" -port "$port" -rate-limit 1000000 \
    > "$scratch/stdout" 2> "$scratch/stderr" &
  server_pid=$!
  for _ in $(seq 100); do
    kill -0 "$server_pid" 2>/dev/null || break
    status="$(answer_of "$port")"
    [ -n "$status" ] && break 2
    sleep 0.1
  done
  if kill -0 "$server_pid" 2>/dev/null; then kill "$server_pid"; fi
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
done
[ -n "$status" ] || fail "the unpacked executable did not answer: $(cat "$scratch/stderr" 2>/dev/null)"
[ "$status" = "HTTP/1.1 200 OK" ] || fail "GET / answered: $status"
grep -q "^Port: $port\$" "$scratch/stdout" || fail "banner: $(cat "$scratch/stdout")"
echo "ok: the unpacked executable answers GET / with 200 on port $port"
