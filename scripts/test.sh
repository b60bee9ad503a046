#!/usr/bin/env bash
# `make test` after the build: every ctest test, then the browser tests (node --test in e2e/, with
# the arguments given), each shown as it runs; then two closing lines: what each suite counted,
# and the sum of both. Both suites run even when the first fails; the status is 0 only when
# neither failed.
# Usage: scripts/test.sh BUILD PRESET JOBS [node --test arguments...]
set -uo pipefail
cd "$(dirname "$0")/.."
build="$(cd "$1" && pwd)" preset="$2" jobs="$3"
shift 3
junit="$build/ctest-junit.xml" tap="$build/e2e-results.tap"
rm -f "$junit" "$tap"

ctest --preset "$preset" --test-dir "$build" -j "$jobs" --output-junit "$junit"
ctest_status=$?

e2e_status=0
if [ -f e2e/package.json ]; then
  # The run's own report as node gives it (spec on a terminal, TAP elsewhere), and TAP in a file
  # for the counts.
  shown=tap
  [ -t 1 ] && shown=spec
  (cd e2e && LUMARA_BINARY="$build/lumara" ARTIFACTS="$build/e2e-artifacts" node --test \
     --test-reporter="$shown" --test-reporter-destination=stdout \
     --test-reporter=tap --test-reporter-destination="$tap" "$@")
  e2e_status=$?
fi

# One count from ctest's JUnit report (a testsuite attribute) or the TAP file's closing comments.
junit_count() { sed -n "s/^[[:space:]]*$1=\"\([0-9]*\)\".*/\1/p" "$junit" 2>/dev/null | head -1; }
tap_count() { sed -n "s/^# $1 \([0-9]*\)\$/\1/p" "$tap" 2>/dev/null | tail -1; }

summary="" passed=0 failed=0 skipped=0 missing=0
if [ -s "$junit" ]; then
  c_total="$(junit_count tests)" c_failed="$(junit_count failures)" c_skipped="$(junit_count skipped)"
  c_passed=$(( c_total - c_failed - c_skipped ))
  summary="ctest $c_passed passed, $c_failed failed, $c_skipped skipped"
  passed=$(( passed + c_passed )) failed=$(( failed + c_failed )) skipped=$(( skipped + c_skipped ))
else
  summary="ctest gave no report (status $ctest_status)"
  missing=1
fi
if [ ! -f e2e/package.json ]; then
  summary+="; no browser tests"
elif [ -s "$tap" ] && [ -n "$(tap_count pass)" ]; then
  b_passed="$(tap_count pass)" b_failed="$(( $(tap_count fail) + $(tap_count cancelled) ))" b_skipped="$(tap_count skipped)"
  summary+="; browser tests $b_passed passed, $b_failed failed, $b_skipped skipped"
  passed=$(( passed + b_passed )) failed=$(( failed + b_failed )) skipped=$(( skipped + b_skipped ))
else
  summary+="; the browser tests gave no report (status $e2e_status)"
  missing=1
fi
# A suite that ended without its counts failed as a whole.
if [ "$missing" = 1 ] || [ "$ctest_status" != 0 ] || [ "$e2e_status" != 0 ]; then
  [ "$failed" = 0 ] && failed=1
fi
echo
echo "make test: $summary"
echo "total: $passed passed, $failed failed, $skipped skipped"
[ "$ctest_status" = 0 ] && [ "$e2e_status" = 0 ] && [ "$missing" = 0 ]
