#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need, and the browser
# test tools from npm. Idempotent and quick when everything is there; uses sudo only when not
# root. Usage: scripts/install-deps.sh [build|test|bench|lint|package|audit|fuzz|systemd-test|image|
# container-test]...
# (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."

build_packages=(g++ cmake ninja-build make pkg-config libboost1.81-dev libsodium-dev libsystemd-dev libkainjow-mustache-dev
                libgtest-dev libgmock-dev libbenchmark-dev)
# The package test builds the .deb too: dpkg-dev finds the libraries it depends on and gives the
# hardening flags; lintian checks the package against Debian's rules. The proxy tests put nginx
# with TLS in front of the server: openssl makes its certificate, curl is the HTTPS client.
test_packages=(chromium fonts-noto-color-emoji dpkg-dev lintian nginx openssl curl)
package_packages=(dpkg-dev lintian)
# nginx: the benchmarks compare the server with it, run from a generated configuration (the
# proxy tests too); the system's own nginx service is not started by the install. iproute2: the
# fair-clients benchmark puts its IPv6 clients in a network namespace.
bench_packages=(wrk nginx curl python3 util-linux iproute2)
lint_packages=(clang-format-14 clang-tidy-14)
audit_packages=(chromium fonts-noto-color-emoji)
# libFuzzer comes with clang's runtime libraries.
fuzz_packages=(clang-14 libclang-rt-14-dev)
# The service test makes a Debian tree with mmdebstrap and boots it with systemd-nspawn.
systemd_test_packages=(mmdebstrap systemd-container debian-archive-keyring)
# The container image is built and run with Debian's podman: runc as its runtime (the one that
# works on VMs without systemd as init), catatonit for the pods' infra
# containers (built locally, nothing pulled), the CNI plugins and iptables for published ports;
# uidmap, slirp4netns and fuse-overlayfs for rootless use. dpkg-dev reads the version.
image_packages=(podman runc catatonit containernetworking-plugins iptables uidmap slirp4netns fuse-overlayfs dpkg-dev)
# The container test probes from outside (curl), and floods logins from inside the container's
# network namespace (python3, nsenter of util-linux); ss (iproute2) shows the published ports.
container_test_packages=("${image_packages[@]}" curl python3 util-linux iproute2)

wanted=("${build_packages[@]}")
want_e2e=0
want_audit=0
for target in "${@:-build}"; do
  case "$target" in
    build) ;;
    test) wanted+=("${test_packages[@]}"); want_e2e=1 ;;
    bench) wanted+=("${bench_packages[@]}") ;;
    lint) wanted+=("${lint_packages[@]}") ;;
    package) wanted+=("${package_packages[@]}") ;;
    audit) wanted+=("${audit_packages[@]}"); want_audit=1 ;;
    fuzz) wanted+=("${fuzz_packages[@]}") ;;
    systemd-test) wanted+=("${systemd_test_packages[@]}") ;;
    image) wanted+=("${image_packages[@]}") ;;
    container-test) wanted+=("${container_test_packages[@]}") ;;
    *) echo "unknown target: $target" >&2; exit 2 ;;
  esac
done
# Node.js and npm: any installed node will do; Debian's packages otherwise.
if { [ "$want_e2e" = 1 ] || [ "$want_audit" = 1 ]; } && ! command -v npm >/dev/null 2>&1; then wanted+=(nodejs npm); fi
# The HTML checker runs on Java (17 or later); any installed java will do, Debian's otherwise.
if [ "$want_e2e" = 1 ] && ! command -v java >/dev/null 2>&1; then wanted+=(default-jre-headless); fi

missing=()
for package in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done

if [ "${#missing[@]}" -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # A freshly installed nginx would start serving port 80, which the server's TCP monitor
  # wants: services stay stopped during the install (policy-rc.d answering "not allowed").
  if [[ " ${missing[*]} " == *" nginx "* ]] && [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
    $sudo chmod +x /usr/sbin/policy-rc.d
    trap '$sudo rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  $sudo apt-get update -qq < /dev/null
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" < /dev/null
fi

# npm packages come from the lock files; their install scripts never run (one would download a
# Java runtime of its own: the system's is used instead).
npm_install() {
  local dir="$1" marker="$2"
  if [ ! -d "$dir/node_modules/$marker" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
    (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error < /dev/null)
  fi
}
# Browser tests drive the system's chromium through playwright-core, pinned in e2e/package-lock.json,
# with axe-core and the Nu HTML checker beside it.
if [ "$want_e2e" = 1 ] && [ -f e2e/package-lock.json ]; then npm_install e2e vnu-jar; fi
# The page audit runs Lighthouse, pinned in audit/package-lock.json.
if [ "$want_audit" = 1 ] && [ -f audit/package-lock.json ]; then npm_install audit lighthouse; fi
