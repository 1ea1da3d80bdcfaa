#!/usr/bin/env bash
# The settings benchmark: a page's "setData" against what it must not hold up, through
# zelvo-service and zelvo-launcher as the launch benchmark runs them:
#   - a play right after 100 "setData" of the page (100 names, new values each play), from the ask to
#     the game program's start, against a play without them (goal: as fast, median within 1.2x);
#   - SIGTERM right after the page's 5,000 "setData" of one name, and after 900 of new names,
#     to the service's end (goal: within 2 s), and whether the last values are stored.
# It reports; it never fails.
#   bench/settings/run.sh               build (build-bench/) and run 30 plays of each kind
#   ZELVO_BENCH_PLAYS=n                 plays of each kind
#   ZELVO_BENCH_BUILD=dir, ZELVO_BENCH_JOBS=n   build folder and parallel jobs
set -uo pipefail
cd "$(dirname "$0")/../.."
build=${ZELVO_BENCH_BUILD:-build-bench}
# A build folder that exists is used as it is configured.
{ [ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVO_TESTS=OFF >/dev/null; } &&
  cmake --build "$build" --target zelvo-service zelvo-launcher zelvo-reg zelvoupdater zelvo-cert-tool \
    -j"${ZELVO_BENCH_JOBS:-$(nproc)}" >/dev/null || { echo "benchmark not built"; exit 0; }
work=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-bench-settings.XXXXXX") || exit 0
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/bin" >/dev/null 2>&1 || { echo "not installed"; exit 0; }
/usr/bin/python3 bench/settings/settings_bench.py "$work" "$build/tools/reg/zelvo-reg" scripts/link-client.py \
  tests/support/session-user.sh "${ZELVO_BENCH_PLAYS:-30}" || echo "benchmark failed"
exit 0
