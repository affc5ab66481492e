#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the whole suite in
# an optimised build and under AddressSanitizer + UndefinedBehaviorSanitizer,
# the concurrency tests under ThreadSanitizer, a clang build whose lock
# annotations are checked as errors, the package test and a bounded fuzzing
# run. Exits non-zero when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

run() {
  local flavour=$1
  shift
  echo "=== $flavour build"
  bash scripts/build.sh "$flavour"
  echo "=== $flavour tests"
  # Side by side, one test a core; what must not overlap (a journald, the
  # demo) tests/CMakeLists.txt serialises.
  (cd "build/$flavour" && ctest --output-on-failure -j "$(nproc)" "$@")
}

echo "=== clang build: lock annotations checked"
bash scripts/build.sh clang
run release
echo "=== package"
bash scripts/package_test.sh build/release
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run asan
TSAN_OPTIONS=halt_on_error=1 run tsan -L concurrency
echo "=== fuzz: audit line scanner against its patterns, 60 s"
bash scripts/fuzz.sh 60
echo "all tests passed"
