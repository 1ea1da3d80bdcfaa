#!/usr/bin/env bash
# The log channel's masking cost per line kind. It reports; it never fails.
#   bench/logmask/run.sh      build (build-bench/) and run
#   ZELVO_BENCH_BUILD=dir, ZELVO_BENCH_JOBS=n   build folder and parallel jobs
set -uo pipefail
cd "$(dirname "$0")/../.."
. bench/build.sh
build_benchmark 3 zelvo-bench-logmask
"$build/bench/logmask/zelvo-bench-logmask" || true
