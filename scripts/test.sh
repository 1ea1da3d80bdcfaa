#!/usr/bin/env bash
# Sets up the machine, checks the layout of the changed lines, builds everything and runs
# every test; then the unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer,
# and once more under ThreadSanitizer. Compiler warnings are errors here.
#   scripts/test.sh            everything
#   ZELVO_SKIP_SANITIZE=1      skip both sanitizer passes (local iterations)
#   ZELVO_SKIP_TSAN=1          skip the ThreadSanitizer pass only
#   ZELVO_SKIP_FORMAT=1        skip the layout check of the changed lines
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

if [ "${ZELVO_SKIP_FORMAT:-0}" != 1 ]; then
  bash scripts/check-format.sh
fi

configure build
cmake --build build -j"$jobs"
(cd build && ctest -j"$jobs" --output-on-failure --timeout 900)

if [ "${ZELVO_SKIP_SANITIZE:-0}" != 1 ]; then
  configure build-asan -DZELVO_SANITIZE=ON -DZELVO_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
  # Only the unit tests run under the tools: build just their binaries.
  cmake --build build-asan -j"$jobs" --target zelvo_unit_tests
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
     UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     ctest -L unit -j"$jobs" --output-on-failure --timeout 900)
  if [ "${ZELVO_SKIP_TSAN:-0}" != 1 ]; then
    configure build-tsan -DZELVO_TSAN=ON -DZELVO_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
    # The libraries with threads of their own: the whole unit suite under the tool costs more
    # than CI's two cores can spare.
    tsan_libraries="common network downloader games distribution ui"
    cmake --build build-tsan -j"$jobs" --target $(printf 'zelvo_%s_tests ' $tsan_libraries)
    # die_after_fork=0: the stop-signal and process tests fork from a threaded test binary and
    # start threads in the child, which the tool refuses by default. The loops of thousands of
    # connections or killed writers look for leaked descriptors and torn files, which the
    # other passes check; under the tool they take minutes each.
    suppressions=$PWD/scripts/tsan.supp
    (cd build-tsan && \
     TSAN_OPTIONS="halt_on_error=1 die_after_fork=0 second_deadlock_stack=1 suppressions=$suppressions" \
       ctest -L unit -j"$jobs" --output-on-failure --timeout 900 \
         -R "^zelvo_($(tr ' ' '|' <<<"$tsan_libraries"))_tests\." \
         -E 'CyclesLeakNoDescriptorOrSession|AWriterKilledAtAnyMomentLeavesTheOldOrTheNewFile')
  fi
fi
echo "all tests passed"
