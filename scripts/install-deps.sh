#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need, and the browser
# test tools from npm. Idempotent and quick when everything is there; uses sudo only when not
# root. Usage: scripts/install-deps.sh [build|test|bench|fuzz]...  (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."

build_packages=(g++ cmake ninja-build make pkg-config libboost1.81-dev libsodium-dev libkainjow-mustache-dev
                libgtest-dev libgmock-dev libbenchmark-dev)
test_packages=(chromium fonts-noto-color-emoji)
bench_packages=(wrk)
# libFuzzer comes with clang's runtime libraries.
fuzz_packages=(clang-14 libclang-rt-14-dev)

wanted=("${build_packages[@]}")
want_e2e=0
for target in "${@:-build}"; do
  case "$target" in
    build) ;;
    test) wanted+=("${test_packages[@]}"); want_e2e=1 ;;
    bench) wanted+=("${bench_packages[@]}") ;;
    fuzz) wanted+=("${fuzz_packages[@]}") ;;
    *) echo "unknown target: $target" >&2; exit 2 ;;
  esac
done
# Node.js and npm: any installed node will do; Debian's packages otherwise.
if [ "$want_e2e" = 1 ] && ! command -v npm >/dev/null 2>&1; then wanted+=(nodejs npm); fi

missing=()
for package in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done

if [ "${#missing[@]}" -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq < /dev/null
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" < /dev/null
fi

# Browser tests drive the system's chromium through playwright-core, pinned in e2e/package-lock.json.
if [ "$want_e2e" = 1 ] && [ -f e2e/package-lock.json ]; then
  if [ ! -d e2e/node_modules/playwright-core ] || [ e2e/package-lock.json -nt e2e/node_modules/.package-lock.json ]; then
    (cd e2e && npm ci --no-audit --no-fund --loglevel=error < /dev/null)
  fi
fi
