#!/usr/bin/env bash
# The link's thread under load: zelvo-service with 20 pages asking all the time and a
# configuration server that misbehaves (slow, dribbling, silent, broken, refused answers in
# turn), its link's thread sampled in /proc every 4 ms. Prints the longest sleep off its poll,
# where the kernel had it, and each futex (lock) it slept on with the time it slept there.
# Run as root (the service runs for a session user). It reports; it never fails.
#   bench/linkthread/run.sh                 build (build-bench/) and run 20 s
#   ZELVO_BENCH_SECONDS=n                   seconds of load
#   ZELVO_BENCH_BUILD=dir, ZELVO_BENCH_JOBS=n   build folder and parallel jobs
set -uo pipefail
cd "$(dirname "$0")/../.."
build=${ZELVO_BENCH_BUILD:-build-bench}
# A build folder that exists is used as it is configured.
{ [ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVO_TESTS=OFF >/dev/null; } &&
  cmake --build "$build" --target zelvo-service zelvo-reg -j"${ZELVO_BENCH_JOBS:-$(nproc)}" >/dev/null || {
  echo "benchmark not built"; exit 0; }
work=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-bench-linkthread.XXXXXX") || exit 0
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/installed" >/dev/null 2>&1 || { echo "not installed"; exit 0; }
/usr/bin/python3 bench/linkthread/linkthread_bench.py "$work/installed" "$build/tools/reg/zelvo-reg" \
  scripts/link-client.py tests/support/session-user.sh "${ZELVO_BENCH_SECONDS:-20}" || echo "benchmark failed"
exit 0
