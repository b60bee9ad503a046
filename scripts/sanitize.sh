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

# The builds and the sanitizers' options are the asan and tsan presets (CMakePresets.json);
# the TSan run takes the tests labelled concurrent, those whose code runs on several threads at
# once (tests/CMakeLists.txt).
configure() {  # preset
  cmake --preset "$1" > /dev/null
  cmake --build --preset "$1" -j "$jobs"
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

run_tests() {  # preset build-dir
  rm -rf "$2/sanitizer-reports"; mkdir -p "$2/sanitizer-reports"
  local status=0
  ctest --preset "$1" -j "$jobs" || status=$?
  check_reports "$2" || status=1
  return "$status"
}

status=0
configure asan
run_tests asan build-asan || status=1
configure tsan
run_tests tsan build-tsan || status=1

exit "$status"
