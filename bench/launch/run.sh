#!/usr/bin/env bash
# The launch benchmark: the time from a page's "play" to the game program's start, through
# zelvo-service and zelvo-launcher in the session user's session, against starting the same
# program with `runuser -u <session user> -- zelvo-launcher <program>` (or without runuser when
# not root). Prints median and p95 of each and their ratio (goal: median within 3x).
# It reports; it never fails.
#   bench/launch/run.sh                 build (build-bench/) and run 200 plays
#   ZELVO_BENCH_PLAYS=n                 number of plays (and reference starts)
#   ZELVO_BENCH_BUILD=dir, ZELVO_BENCH_JOBS=n   build folder and parallel jobs
set -uo pipefail
cd "$(dirname "$0")/../.."
build=${ZELVO_BENCH_BUILD:-build-bench}
# A build folder that exists is used as it is configured.
{ [ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVO_TESTS=OFF >/dev/null; } &&
  cmake --build "$build" --target zelvo-service zelvo-launcher zelvo-reg -j"${ZELVO_BENCH_JOBS:-$(nproc)}" >/dev/null || {
  echo "benchmark not built"; exit 0; }
work=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-bench-launch.XXXXXX") || exit 0
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
cmake --build "$build" --target zelvoupdater zelvo-cert-tool -j"${ZELVO_BENCH_JOBS:-$(nproc)}" >/dev/null &&
  cmake --install "$build" --prefix "$work/bin" >/dev/null 2>&1 || { echo "not installed"; exit 0; }
/usr/bin/python3 bench/launch/launch_bench.py "$work" "$build/tools/reg/zelvo-reg" scripts/link-client.py \
  tests/support/session-user.sh "${ZELVO_BENCH_PLAYS:-200}" || echo "benchmark failed"
exit 0
