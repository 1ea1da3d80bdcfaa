#!/usr/bin/env bash
# The greeting benchmark: seconds from a new page's connect to zelvo-service's greeting while
# another local account storms the link (connect-close without pause, then 1,000 idle
# connections), the service, the pages and the storm on the same two cores. Prints median, p95
# and max of each storm (goal: median within 0.02 s, max within 0.3 s). Needs root (another
# account). It reports; it never fails.
#   bench/doors/run.sh                  build (build-bench/) and run a 10 s storm of each kind
#   ZELVO_BENCH_STORM=n                 seconds of each storm
#   ZELVO_BENCH_BUILD=dir, ZELVO_BENCH_JOBS=n   build folder and parallel jobs
set -uo pipefail
cd "$(dirname "$0")/../.."
build=${ZELVO_BENCH_BUILD:-build-bench}
# A build folder that exists is used as it is configured.
{ [ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVO_TESTS=OFF >/dev/null; } &&
  cmake --build "$build" --target zelvo-service zelvo-launcher zelvo-reg zelvoupdater zelvo-cert-tool \
    -j"${ZELVO_BENCH_JOBS:-$(nproc)}" >/dev/null || { echo "benchmark not built"; exit 0; }
work=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-bench-doors.XXXXXX") || exit 0
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/bin" >/dev/null 2>&1 || { echo "not installed"; exit 0; }
# The storming account's program: plain C++, no library of the tree.
c++ -O2 -std=c++17 -o "$work/door-storm-peer" tests/service/door_storm_peer.cpp || { echo "peer not built"; exit 0; }
/usr/bin/python3 bench/doors/doors_bench.py "$work/bin" "$build/tools/reg/zelvo-reg" scripts/link-client.py \
  tests/support/session-user.sh "$work/door-storm-peer" "${ZELVO_BENCH_STORM:-10}" || echo "benchmark failed"
exit 0
