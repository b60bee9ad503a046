#!/usr/bin/env bash
# Builds the libFuzzer targets under fuzz/ with clang-14 (ASan + UBSan) in build-fuzz and runs
# each for the given number of seconds, starting from its committed seeds in fuzz/corpus/<name>/.
# New inputs go to build-fuzz/corpus/<name>/ (the committed seeds stay as they are), crashes to
# build-fuzz/artifacts/. Any crash or failed invariant fails the run.
# Usage: scripts/fuzz.sh [seconds per target] [jobs]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
jobs="${2:-$(nproc)}"
build=build-fuzz

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DCMAKE_CXX_COMPILER=clang++-14 -DLUMARA_SANITIZE=address,undefined -DLUMARA_FUZZ=ON \
  > /dev/null
cmake --build "$build" -j "$jobs"

mkdir -p "$build/artifacts"
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
status=0
while read -r name; do
  [ -n "$name" ] || continue
  seeds="fuzz/corpus/$name"
  work="$build/corpus/$name"
  mkdir -p "$work"
  echo "== $name: ${seconds}s"
  if ! "$build/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/${name}-" "$work" "$seeds" \
      > "$build/$name.log" 2>&1; then
    echo "FAILED: $name (log: $build/$name.log)" >&2
    tail -n 40 "$build/$name.log" >&2
    status=1
    continue
  fi
  grep -E '^stat::number_of_executed_units|^stat::new_units_added' "$build/$name.log" | tr '\n' ' '
  echo
done < "$build/fuzz/targets.txt"
exit "$status"
