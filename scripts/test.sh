#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test; then the unit tests again
# under AddressSanitizer and UndefinedBehaviorSanitizer. Compiler warnings are errors here.
#   scripts/test.sh            everything
#   ZELVO_SKIP_SANITIZE=1      skip the sanitizer pass (local iterations)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
export CCACHE_DIR=${CCACHE_DIR:-$PWD/.ccache}
export CTEST_OUTPUT_ON_FAILURE=1

configure() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVO_WERROR=ON "$@" >/dev/null
}

configure build
cmake --build build -j"$jobs"
(cd build && ctest -j"$jobs" --output-on-failure --timeout 900)

if [ "${ZELVO_SKIP_SANITIZE:-0}" != 1 ]; then
  configure build-asan -DZELVO_SANITIZE=ON -DZELVO_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
  cmake --build build-asan -j"$jobs"
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
     UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     ctest -L unit -j"$jobs" --output-on-failure --timeout 900)
fi
echo "all tests passed"
