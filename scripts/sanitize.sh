#!/usr/bin/env bash
# Builds the server and its tests with sanitizers and runs them:
#   1. ASan + UBSan (build-asan): every unit and integration test; leaks count as failures;
#   2. TSan (build-tsan): the tests that run threads or concurrent clients.
# The integration tests start the sanitized executable of the same build. Every ASan, LSan and
# TSan report, from a test or from a server it started, goes to a file under
# <build>/sanitizer-reports; any such file fails the run, even when the test that caused it
# passed (a server killed at the end of a test never gets to exit with a sanitizer's status).
# UBSan reports go to standard error (GCC's UBSan runtime has no report file of its own) and,
# with recovery off, end the process at once with status 87, which fails the test.
# Usage: scripts/sanitize.sh [jobs]
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${1:-$(nproc)}"

# The tests whose code runs on several threads at once: store, sessions, rate killer, monitors,
# template rendering, the connection loop and the hashing pool, the logger and dying, and the
# server under concurrent clients (fair logins among them) or with a standard error that is
# closed or stalled.
tsan_tests='^(UserStoreTest|SessionsTest|SessionLifetimeTest|RateKillerTest|MonitorsTest|MonitorProcessTest|HttpServerTest|PagesTest|ClosedStderrTest|ConnectionLoopTest|HashingPoolTest|FairLoginsTest|LoggerTest|DieTest|StalledStderrSlowTest|OneCriticalLineTest)\.|^PageTemplatesTest\.Concurrent'

configure() {  # build-dir sanitizers
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
    -DLUMARA_SANITIZE="$2" -DLUMARA_BENCH=OFF -DLUMARA_TESTS=ON > /dev/null
  cmake --build "$1" -j "$jobs"
}

# Fails when the run left any report behind, and shows the reports.
check_reports() {  # build-dir
  local reports=("$1"/sanitizer-reports/*)
  if [ -e "${reports[0]}" ]; then
    echo "Sanitizer reports in $1/sanitizer-reports:" >&2
    for report in "${reports[@]}"; do echo "== $report" >&2; head -n 60 "$report" >&2; done
    return 1
  fi
}

run_tests() {  # build-dir [ctest arguments...]
  local dir="$1"; shift
  rm -rf "$dir/sanitizer-reports"; mkdir -p "$dir/sanitizer-reports"
  local status=0
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" || status=$?
  check_reports "$dir" || status=1
  return "$status"
}

status=0
reports="$PWD/build-asan/sanitizer-reports"
configure build-asan address,undefined
ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0:exitcode=86:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:log_path=$reports/asan" \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=87" \
  run_tests build-asan || status=1

reports="$PWD/build-tsan/sanitizer-reports"
configure build-tsan thread
TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1:log_path=$reports/tsan" \
  run_tests build-tsan -R "$tsan_tests" || status=1

exit "$status"
