#!/usr/bin/env bash
# Configures and builds one flavour into build/<flavour>:
#   release  optimised, with benchmarks (the default)
#   asan     AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan     ThreadSanitizer
#   clang    clang with its lock checks (-Wthread-safety) as errors, no benchmarks
# Targets after the flavour build only those (the demo: linux-agent
# event-server). JOBS=N builds with N jobs instead of one per core.
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
shift $(($# > 0 ? 1 : 0))
targets=()
for t in "$@"; do targets+=(--target "$t"); done
case "$flavour" in
  release) extra=(-DCMAKE_BUILD_TYPE=Release) ;;
  asan) extra=(-DCMAKE_BUILD_TYPE=Debug -DAGENT_SANITIZE=address -DAGENT_BUILD_BENCH=OFF) ;;
  tsan) extra=(-DCMAKE_BUILD_TYPE=Debug -DAGENT_SANITIZE=thread -DAGENT_BUILD_BENCH=OFF) ;;
  clang) extra=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DAGENT_BUILD_BENCH=OFF) ;;
  *) echo "usage: $0 [release|asan|tsan|clang] [TARGET...]" >&2; exit 2 ;;
esac
werror=OFF
[[ -n "${CI:-}" || "$flavour" == clang ]] && werror=ON
cmake -S . -B "build/$flavour" -G Ninja -DAGENT_WERROR="$werror" "${extra[@]}" >/dev/null
cmake --build "build/$flavour" -j "${JOBS:-$(nproc)}" "${targets[@]}"
