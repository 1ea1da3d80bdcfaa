#!/usr/bin/env bash
# The update module benchmark: file MD5, LZMA decoding and patching of 256 MiB against md5sum,
# xz and xdelta3, a 1 GiB download against curl from a local nginx, and the speed limits over
# 30 s beside curl --limit-rate; then game.sh, a whole game through the C interface. It reports;
# it never fails.
#   bench/updatemodule/run.sh             build (build-bench/) and run
#   ZELVO_BENCH_SIZE=bytes                another file size; ZELVO_BENCH_DOWNLOAD=bytes another download
#   ZELVO_BENCH_SECONDS=n                 another duration of the limit runs
#   ZELVO_BENCH_BUILD=dir, ZELVO_BENCH_JOBS=n   build folder and parallel jobs
set -uo pipefail
cd "$(dirname "$0")/../.."
. bench/build.sh
build_benchmark 3 zelvo-bench-updatemodule
"$build/bench/updatemodule/zelvo-bench-updatemodule" --size "${ZELVO_BENCH_SIZE:-268435456}" \
  --download "${ZELVO_BENCH_DOWNLOAD:-1073741824}" --seconds "${ZELVO_BENCH_SECONDS:-30}" || true
echo
bench/updatemodule/game.sh
exit 0
