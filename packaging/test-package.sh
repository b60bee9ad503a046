#!/usr/bin/env bash
# Builds the Debian package from a finished build, has lintian check it against Debian's rules,
# unpacks it into a scratch folder and checks what it holds: the files and their places, the
# manual page, copyright and changelog, the hardening of the executable, the service unit (with
# systemd-analyze where it can run), the maintainer scripts through a package's life (on a system
# root of their own, without and with a stand-in for a running systemd), and the unpacked
# executable serving the home page on a free loopback port.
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

# --- Reproducible -----------------------------------------------------------------------------
# Packaged again a second later, the same build gives the same bytes: every member, in the ar
# archive and in both tar archives, carries the time of the changelog's latest entry, not the
# time of packaging (unless the caller set SOURCE_DATE_EPOCH itself).
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
sleep 1
(cd "$build" && cpack -G DEB --config CPackConfig.cmake -B "$scratch/again" > "$scratch/cpack-again.log" 2>&1) \
  || { cat "$scratch/cpack-again.log" >&2; fail "cpack did not build the package a second time"; }
again="$scratch/again/$(basename "$deb")"
cmp -s "$deb" "$again" || fail "two packagings of one build differ: $(cmp "$deb" "$again" 2>&1 | head -1)"
epoch="${SOURCE_DATE_EPOCH:-$(dpkg-parsechangelog -l "$source_dir/packaging/changelog" -S Timestamp)}"
want_time="$(TZ=UTC date -d "@$epoch" '+%Y-%m-%d %H:%M')"
other_times="$(TZ=UTC dpkg-deb -c "$deb" | awk -v t="$want_time" '$4 " " $5 != t { print $4, $5, $6 }')"
[ -z "$other_times" ] || fail "members not dated $want_time (the changelog's): $other_times"
want_ar_time="$(TZ=UTC date -d "@$epoch" '+%b %e %H:%M %Y' | tr -s ' ')"
other_times="$(TZ=UTC ar tv "$deb" | awk -v t="$want_ar_time" '$4 " " $5 " " $6 " " $7 != t')"
[ -z "$other_times" ] || fail "ar members not dated $want_ar_time: $other_times"
echo "ok: reproducible: packaged twice, the same $(stat -c %s "$deb") bytes; every member dated $want_time UTC"

# --- lintian ----------------------------------------------------------------------------------
# Every finding counts, down to the pedantic and experimental ones; what the package overrides
# (packaging/lintian-overrides, each with its reason) is not shown.
command -v lintian > /dev/null || fail "lintian is not installed (scripts/install-deps.sh test)"
lintian_status=0
lintian --pedantic --display-info --display-experimental --fail-on error,warning,info,pedantic,experimental \
  "$deb" > "$scratch/lintian.out" 2> "$scratch/lintian.err" || lintian_status=$?
[ "$lintian_status" = 0 ] && [ ! -s "$scratch/lintian.out" ] \
  || fail "lintian (status $lintian_status): $(cat "$scratch/lintian.out" "$scratch/lintian.err")"
echo "ok: lintian --pedantic finds nothing"

# --- The files ---------------------------------------------------------------------------------
listing="$(dpkg-deb -c "$deb" | awk '{print $1, $6}')"
doc=./usr/share/doc/lumara
for wanted in ./usr/sbin/lumara ./usr/lib/systemd/system/lumara.service ./usr/share/man/man8/lumara.8.gz \
              $doc/README.md.gz $doc/copyright $doc/changelog.gz ./usr/share/lintian/overrides/lumara; do
  grep -q " $wanted\$" <<<"$listing" || fail "the package holds no $wanted"
done
! grep -q " $doc/README.md\$" <<<"$listing" || fail "the package holds the README uncompressed"
grep -q '^-rwxr-xr-x ./usr/sbin/lumara$' <<<"$listing" || fail "the executable is not mode 0755"
! grep -q ' ./usr/bin/' <<<"$listing" || fail "the package ships files under /usr/bin: $(grep ' ./usr/bin/' <<<"$listing")"
! grep -q ' ./etc/' <<<"$listing" || fail "the package ships files under /etc: $(grep ' ./etc/' <<<"$listing")"
dpkg-deb -x "$deb" "$scratch/root"
dpkg-deb -e "$deb" "$scratch/control"
for script in postinst prerm postrm; do
  [ -x "$scratch/control/$script" ] || fail "the package has no executable $script"
done
control="$(cat "$scratch/control/control")"
grep -q '^Recommends: systemd' <<<"$control" || fail "control: $control"
grep -q '^Depends: .*libsodium' <<<"$control" || fail "control names no libsodium: $control"
grep -q '^Depends: .*init-system-helpers' <<<"$control" || fail "control names no init-system-helpers: $control"

# The licence in the copyright file is the repository's LICENSE, word for word.
copyright="$scratch/root/usr/share/doc/lumara/copyright"
grep -qxF 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$copyright" \
  || fail "the copyright file is not in the machine-readable format"
licence_text() { sed -e 's/^ //' -e 's/^\.$//' "$1" | sed -n '/^Permission is hereby granted/,$p'; }
grep -qx 'License: Expat' "$copyright" || fail "the copyright file names no Expat (MIT) licence"
[ "$(licence_text "$copyright")" = "$(licence_text "$source_dir/LICENSE")" ] \
  || fail "the copyright file's licence is not LICENSE's"
grep -q '^Copyright (c) 2026 Lumara developers$' "$source_dir/LICENSE" || fail "LICENSE names no copyright holder"
# The changelog's latest entry is the package's version.
changelog_version="$(gzip -dc "$scratch/root/usr/share/doc/lumara/changelog.gz" | dpkg-parsechangelog -l - -S Version)"
grep -qx "Version: $changelog_version" <<<"$control" || fail "changelog version $changelog_version, control: $control"
# The README and every document of docs/, compressed, are the repository's, byte for byte; the
# package holds no other document there.
cmp -s <(gzip -dc "$scratch/root/usr/share/doc/lumara/README.md.gz") "$source_dir/README.md" || fail "README.md.gz is not README.md"
documents=0
for document in "$source_dir"/docs/*.md; do
  packed="$scratch/root/usr/share/doc/lumara/docs/$(basename "$document").gz"
  [ -f "$packed" ] || fail "the package holds no docs/$(basename "$document").gz"
  cmp -s <(gzip -dc "$packed") "$document" || fail "docs/$(basename "$document").gz is not docs/$(basename "$document")"
  documents=$((documents + 1))
done
[ "$documents" -gt 0 ] || fail "no documents in $source_dir/docs"
packed_documents="$(find "$scratch/root/usr/share/doc/lumara/docs" -type f | wc -l)"
[ "$packed_documents" = "$documents" ] || fail "the package holds $packed_documents documents in docs/, the repository $documents"
cmp -s "$scratch/root/usr/share/doc/lumara/examples/nginx-site.conf" "$source_dir/docs/nginx-site.conf" \
  || fail "examples/nginx-site.conf is not docs/nginx-site.conf"
echo "ok: copyright (LICENSE's licence), changelog ($changelog_version), README, $documents documents and the nginx site"

# The manual page renders without a warning and describes every option the usage listing names.
man_page="$scratch/root/usr/share/man/man8/lumara.8.gz"
man_warnings="$(gzip -dc "$man_page" | groff -ww -z -man -k -Tutf8 2>&1)"
[ -z "$man_warnings" ] || fail "groff: $man_warnings"
man_text="$(gzip -dc "$man_page" | groff -man -k -Tutf8 -P -cbou 2>/dev/null)"
usage="$("$scratch/root/usr/sbin/lumara" -h 2>&1 || true)"
options="$(grep -oE '^  -[a-z-]+' <<<"$usage" | tr -d ' ')"
[ -n "$options" ] || fail "no options in the usage listing: $usage"
for option in $options -h -help; do
  grep -qF -- "$option" <<<"$man_text" || fail "the manual page does not describe $option"
done
for section in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT 'EXIT STATUS' DIAGNOSTICS FILES 'SEE ALSO'; do
  grep -qx "$section" <<<"$man_text" || fail "the manual page has no $section section"
done
echo "ok: lumara(8) describes $(tr '\n' ' ' <<<"$options")"

# The executable is built hardened: position independent, relocations read-only and bound at
# start, stack protector, fortified C library calls.
elf="$scratch/root/usr/sbin/lumara"
readelf -h "$elf" | grep -q 'Type: *DYN' || fail "the executable is not position independent"
readelf -l "$elf" | grep -q 'GNU_RELRO' || fail "the executable has no read-only relocations"
readelf -d "$elf" | grep -Eq 'FLAGS.*\bNOW\b' || fail "the executable does not bind its symbols at start"
symbols="$(readelf --dyn-syms -W "$elf")"
grep -q '__stack_chk_fail' <<<"$symbols" || fail "the executable has no stack protector"
grep -Eq '__[a-z]+_chk\b' <<<"$symbols" || fail "the executable calls no fortified function"
echo "ok: the executable is hardened (PIE, relro, BIND_NOW, stack protector, fortified calls)"

# --- The service unit -------------------------------------------------------------------------
unit="$scratch/root/usr/lib/systemd/system/lumara.service"
for line in 'ExecStart=/usr/sbin/lumara -port ${LUMARA_PORT} -rate-limit ${LUMARA_RATE_LIMIT}' \
            'EnvironmentFile=-/etc/lumara/lumara.env' 'DynamicUser=yes' \
            'AmbientCapabilities=CAP_NET_BIND_SERVICE' 'CapabilityBoundingSet=CAP_NET_BIND_SERVICE' \
            'NoNewPrivileges=yes' 'Restart=on-failure' 'RestartSec=1s' 'StartLimitIntervalSec=0' \
            'Documentation=man:lumara(8) file:///usr/share/doc/lumara/README.md.gz file:///usr/share/doc/lumara/docs/operations.md.gz' \
            'WantedBy=multi-user.target'; do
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
  # man finds the package's own page, which the unit names as its documentation.
  MANPATH="$scratch/verify-root/usr/share/man" SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --root="$scratch/verify-root" \
    "$scratch/verify-root/usr/lib/systemd/system/lumara.service" 2>&1
)"; then
  # In a container without systemd, verify may fail for reasons of its own; the unit's own
  # faults name the unit file.
  if grep -q 'lumara.service' <<<"$verify"; then fail "systemd-analyze verify: $verify"; fi
  echo "skipped: systemd-analyze verify cannot run here: $(head -1 <<<"$verify")"
else
  [ -z "$verify" ] || fail "systemd-analyze verify: $verify"
  echo "ok: systemd-analyze verify"
  # The unit's sandbox stays as tight as it is: an exposure of 1.7 (17 on the threshold's scale).
  security="$(systemd-analyze security --offline=yes --threshold=17 --root="$scratch/verify-root" \
    "$scratch/verify-root/usr/lib/systemd/system/lumara.service" 2>&1)" \
    || fail "systemd-analyze security: $(tail -1 <<<"$security")"
  echo "ok: systemd-analyze security: $(grep -o 'exposure level.*' <<<"$security")"
fi

# --- The maintainer scripts through a package's life -----------------------------------------
# Each run installs into a system root of its own (DPKG_ROOT, as dpkg --root does), where
# deb-systemd-helper keeps the service's links and its record of them. The "systemd" run gives
# the scripts a running systemd: /run/systemd/system exists, and systemctl (which deb-systemd-invoke
# calls) is a stand-in that logs what it is asked and answers is-enabled from the links. Without
# it, the scripts must ask systemctl nothing at all.
mkdir -p "$scratch/bin" "$scratch/run/systemd/system"
cat > "$scratch/bin/systemctl" <<'EOF'
#!/bin/sh
echo "$*" >> "$SYSTEMCTL_LOG"
case " $* " in
  *" is-enabled "*)
    if [ -L "$DPKG_ROOT/etc/systemd/system/multi-user.target.wants/lumara.service" ]; then echo enabled; else echo disabled; exit 1; fi ;;
  *" is-active "*) [ -e "$SYSTEMCTL_LOG.active" ] ;;
  *" start "* | *" restart "*) touch "$SYSTEMCTL_LOG.active" ;;
  *" stop "*) rm -f "$SYSTEMCTL_LOG.active" ;;
esac
EOF
chmod +x "$scratch/bin/systemctl"

lifecycle() {  # plain | systemd
  local mode="$1" target="$scratch/target-$1"
  local link="$target/etc/systemd/system/multi-user.target.wants/lumara.service"
  local env_file="$target/etc/lumara/lumara.env" log="$scratch/systemctl-$1.log" first
  cp -a "$scratch/root" "$target"
  : > "$log"
  if [ "$mode" = systemd ]; then
    # Systemd running for the target root: the check for a running systemd points at the
    # scratch folder, and DPKG_ROOT no longer keeps the scripts from it.
    for script in postinst prerm postrm; do
      sed -e 's/\[ -z "${DPKG_ROOT:-}" \] && //' -e "s|/run/systemd/system|$scratch/run/systemd/system|" \
        "$scratch/control/$script" > "$scratch/$script.systemd"
      grep -q "$scratch/run/systemd/system" "$scratch/$script.systemd" || fail "$script never asks whether systemd runs"
    done
  fi
  maint() {  # script args...: the package's maintainer script, run as dpkg runs it
    local script="$scratch/control/$1"
    [ "$mode" = systemd ] && script="$scratch/$1.systemd"
    shift
    DPKG_ROOT="$target" DPKG_MAINTSCRIPT_PACKAGE=lumara SYSTEMCTL_LOG="$log" PATH="$scratch/bin:$PATH" \
      sh "$script" "$@" >> "$scratch/maint.out" 2>&1 || fail "$mode: $script $* failed: $(cat "$scratch/maint.out")"
  }
  upgrade() {  # to the same version, as dpkg -i of the package again
    maint prerm upgrade "$changelog_version"
    maint postrm upgrade "$changelog_version"
    maint postinst configure "$changelog_version"
  }
  asked() {  # actions step: with systemd, the systemctl actions (daemon-reload, start, restart, stop)
             # asked for since the last call must be these; without it, nothing may have been asked
    local wanted="$1" got
    got="$(awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^(daemon-reload|start|restart|stop)$/) printf "%s ", $i }' "$log")"
    got="${got% }"
    if [ "$mode" = plain ]; then
      [ ! -s "$log" ] || fail "plain: without systemd the scripts called systemctl: $(cat "$log")"
    else
      [ "$got" = "$wanted" ] || fail "systemd, $2: systemctl was asked for '$got', not '$wanted' ($(tr '\n' ';' < "$log"))"
    fi
    : > "$log"
  }

  maint postinst configure
  asked "daemon-reload start" "first installation"
  [ -L "$link" ] && [ "$(readlink "$link")" = /usr/lib/systemd/system/lumara.service ] \
    || fail "$mode: the first installation did not enable the service"
  [ "$(stat -c %a "$env_file")" = 600 ] || fail "$mode: the passwords file is mode $(stat -c %a "$env_file")"
  first="$(cat "$env_file")"
  for n in 1 2; do
    grep -Eq "^DEMO_PASSWORD_$n=[A-Za-z0-9]{16,}\$" <<<"$first" || fail "$mode: no random DEMO_PASSWORD_$n in: $first"
  done
  [ "$(grep '^DEMO_PASSWORD_1=' <<<"$first" | cut -d= -f2)" != "$(grep '^DEMO_PASSWORD_2=' <<<"$first" | cut -d= -f2)" ] \
    || fail "$mode: both demo passwords are the same"

  # The administrator lets a group read the file: an upgrade keeps its contents and its mode.
  chmod 0640 "$env_file"
  upgrade
  asked "daemon-reload restart" "upgrade"
  [ "$(cat "$env_file")" = "$first" ] || fail "$mode: an upgrade changed the passwords file"
  [ "$(stat -c %a "$env_file")" = 640 ] || fail "$mode: an upgrade set the passwords file's mode to $(stat -c %a "$env_file")"
  [ -L "$link" ] || fail "$mode: an upgrade disabled the service"

  # The administrator disables and stops the service (systemctl disable removes the link).
  rm "$link" "$log.active" 2>/dev/null || true
  upgrade
  asked "daemon-reload" "upgrade of a disabled service"
  [ ! -e "$link" ] && [ ! -L "$link" ] || fail "$mode: an upgrade enabled the service the administrator disabled"

  # Enabled again, the service is started by upgrades, unless policy-rc.d forbids it.
  ln -s /usr/lib/systemd/system/lumara.service "$link"
  mkdir -p "$target/usr/sbin"
  printf '#!/bin/sh\nexit 101\n' > "$target/usr/sbin/policy-rc.d"
  chmod +x "$target/usr/sbin/policy-rc.d"
  upgrade
  asked "daemon-reload" "upgrade with policy-rc.d saying no"
  rm "$target/usr/sbin/policy-rc.d"
  upgrade
  asked "daemon-reload restart" "upgrade of a service enabled again"

  maint prerm remove
  asked "stop" "removal, before the files go"
  rm "$target/usr/lib/systemd/system/lumara.service"
  maint postrm remove
  asked "daemon-reload" "removal, after the files went"
  [ -e "$env_file" ] || fail "$mode: removal (without purge) took the passwords file"
  maint postrm purge
  asked "" "purge"
  local left
  left="$(find "$target/etc" "$target/var" ! -type d 2>/dev/null)"
  [ -z "$left" ] || fail "$mode: purge left: $left"
}
lifecycle plain
lifecycle systemd
grep -qx 'lumara: demo passwords are in /etc/lumara/lumara.env (readable by root)' "$scratch/maint.out" \
  || fail "the postinst did not say where the passwords are: $(cat "$scratch/maint.out")"
echo "ok: maintainer scripts: enabled and started on first installation, a disable kept across upgrades," \
  "policy-rc.d obeyed, stopped before removal, nothing left after purge"

# --- The unpacked executable ------------------------------------------------------------------
# shellcheck source=packaging/http-probe.sh
source "$(dirname "$0")/http-probe.sh"
status=""
for attempt in 1 2 3 4 5; do
  port=$(( 20000 + (RANDOM * 32768 + RANDOM) % 40000 ))
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && continue  # taken
  DEMO_PASSWORD_1=x "$scratch/root/usr/sbin/lumara" -port "$port" -rate-limit 1000000 \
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
