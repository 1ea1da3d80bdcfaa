# Sourced by the benchmark scripts from the repository's top folder.
#   build_benchmark JOBS TARGET...   builds the targets in a Release build folder and sets build
# The folder is ZELVO_BENCH_BUILD (default build-bench), ZELVO_BENCH_JOBS parallel jobs (else
# JOBS). A benchmark that cannot be built says so and ends the script with 0: benchmarks
# report, they never fail a build.

build_benchmark() {
  local jobs=$1
  shift
  build=${ZELVO_BENCH_BUILD:-build-bench}
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null &&
    cmake --build "$build" --target "$@" -j"${ZELVO_BENCH_JOBS:-$jobs}" >/dev/null || {
    echo "benchmark not built"; exit 0; }
}
