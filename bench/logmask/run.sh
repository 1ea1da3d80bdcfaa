#!/usr/bin/env bash
# The log channel's masking cost per line kind. It reports; it never fails.
#   bench/logmask/run.sh      build (build-bench/) and run
#   ZELVO_BENCH_BUILD=dir, ZELVO_BENCH_JOBS=n   build folder and parallel jobs
set -uo pipefail
cd "$(dirname "$0")/../.."
build=${ZELVO_BENCH_BUILD:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null &&
  cmake --build "$build" --target zelvo-bench-logmask -j"${ZELVO_BENCH_JOBS:-3}" >/dev/null || {
  echo "benchmark not built"; exit 0; }
"$build/bench/logmask/zelvo-bench-logmask" || true
