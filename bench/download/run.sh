#!/usr/bin/env bash
# The download benchmark: 1 GiB (and a file over 4 GiB when the disk allows) from a local
# nginx over HTTP and HTTPS, with 1 and 4 connections, against curl -o and aria2c -x4 -s4.
# It reports; it never fails.
#   bench/download/run.sh            build (build-bench/) and run with 1 GiB
#   ZELVO_BENCH_SIZE=bytes           another size
#   ZELVO_BENCH_BIG=0                skip the file over 4 GiB
#   ZELVO_BENCH_WORK=dir             where the files go (default: $TMPDIR or /tmp)
#   ZELVO_BENCH_BUILD=dir, ZELVO_BENCH_JOBS=n   build folder and parallel jobs
set -uo pipefail
cd "$(dirname "$0")/../.."
. bench/build.sh
build_benchmark "$(nproc)" zelvo-bench-download
args=(--size "${ZELVO_BENCH_SIZE:-1073741824}")
if [ "${ZELVO_BENCH_BIG:-1}" = 1 ]; then args+=(--big); fi
if [ -n "${ZELVO_BENCH_WORK:-}" ]; then args+=(--work "$ZELVO_BENCH_WORK"); fi
"$build/bench/download/zelvo-bench-download" "${args[@]}" || true
exit 0
