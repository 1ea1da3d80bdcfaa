#!/usr/bin/env bash
# Sets up the machine, checks the layout of every C++ file and the rules of the tree, builds
# the programs and runs the process-level tests; then builds the unit tests under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs them, and the unit tests of every library that starts
# threads once more under ThreadSanitizer. Compiler warnings are errors here.
#   scripts/test.sh            everything
#   ZELVO_SKIP_SANITIZE=1      skip both sanitizer passes (local iterations; the unit tests
#                              then run in the normal build, one test per case)
#   ZELVO_SKIP_TSAN=1          skip the ThreadSanitizer pass only
#   ZELVO_SKIP_FORMAT=1        skip the layout check
# Each unit-test case runs once, under the tools: the normal build holds the programs and the
# process-level tests only, which spares CI a third build of every test. No pass builds the
# benchmarks, which none runs. Each sanitizer build runs at the lowest priority alongside the
# tests before it (the process-level tests, then the unit tests under AddressSanitizer), which
# mostly wait on programs, peers and time-outs: it takes only the time they leave.
set -euo pipefail
cd "$(dirname "$0")/.."

started=$SECONDS
phase_start=$SECONDS
phases=()
# A phase that ran beside a background build is named with it.
phase_done() {
  local name=$1
  if [ -n "$background_build" ]; then name="$name, $background_name build alongside"; fi
  phases+=("$(printf '%-44s %5d s' "$name" $((SECONDS - phase_start)))")
  phase_start=$SECONDS
}
# The sanitizer build under way alongside a test phase, if any: ended with the script.
background_build=
background_name=
report_phases() {
  if [ -n "$background_build" ]; then
    kill "$background_build" 2>/dev/null || true
    wait "$background_build" 2>/dev/null || true
  fi
  echo "== time per phase"
  printf '%s\n' "${phases[@]}"
  printf '%-44s %5d s\n' "total" $((SECONDS - started))
}
trap report_phases EXIT

bash scripts/setup.sh
phase_done "set-up"

jobs=$(nproc)
# The compiler cache lives outside the clone (ccache's own folder), and paths are hashed
# relative to the clone: a clone in another folder, as CI's, hits what an earlier build of the
# same sources stored. The debug paths are mapped (CMakeLists.txt) so that no object names the
# folder it was built in.
export CCACHE_BASEDIR=$PWD
export CCACHE_NOHASHDIR=true
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-16G}
# The unit tests' precompiled header is made afresh in each build: ccache may use it as it
# stands (the sources give no time macros, and a build changes no header while it runs).
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
export CTEST_OUTPUT_ON_FAILURE=1
# A failing binary's whole output is kept: its end names the failed cases.
ctest_options=(--output-on-failure --timeout 900 --test-output-size-failed 4000000
  --test-output-truncation middle)

configure() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DZELVO_WERROR=ON -DZELVO_BENCH=OFF "$@" >/dev/null
}

# A fresh clone has no timing history, so ctest would start the tests in the order they are
# declared, and one of the longest last while the other core idles. The longest ones are given
# their cost (seconds on two cores) so that they start first; after a run ctest keeps its own
# history. seed_costs <build folder> <name> <seconds> [<name> <seconds>...]
seed_costs() {
  local file=$1/Testing/Temporary/CTestCostData.txt
  shift
  if [ -e "$file" ]; then return 0; fi
  mkdir -p "$(dirname "$file")"
  printf '%s 1 %s\n' "$@" >"$file"
  echo --- >>"$file"
}
# The process-level tests of a minute or more, and a few beside them.
process_test_costs=(certtool_browsers 250 service_held_configuration 200 folder_roads 132
  service_page_queue 117 launch 93 play_folders 89 service_accounts 81 install_module_road 79
  games_service 73 skin_uninstall_fake_updater 69 web_bridge_service 68 rules_check 67 tray_desktop 63
  service_link_thread 63 service_accounts_inbound_flood 53 distribution_engine 49 skin_shown_installer 46
  install_road 46 service_door_storm 45 service_accounts_tls_churn 44 service_diagnostics 44
  service_restart 42 lockfind_processes 40 browser_demo_page 40)
# The unit-test binaries under AddressSanitizer, and under ThreadSanitizer.
asan_unit_test_costs=(zelvo_network_tests 81 zelvo_platform_tests 79 zelvo_service_host_tests 69
  zelvo_games_tests 65 zelvo_updatemodule_tests 55 zelvo_downloader_tests 20 zelvo_tray_tests 15)
tsan_unit_test_costs=(zelvo_service_host_tests 68 zelvo_updatemodule_tests 66 zelvo_network_tests 48
  zelvo_games_tests 39 zelvo_tray_tests 15 zelvo_platform_tests 13 zelvo_downloader_tests 12)

# Starts building the targets in the folder at the lowest priority, its output kept in the
# folder's background-build.log; name: how the phases name it.
start_background_build() {
  local name=$1 dir=$2; shift 2
  background_name=$name
  nice -n 19 ninja -C "$dir" -j"$jobs" "$@" >"$dir/background-build.log" 2>&1 &
  background_build=$!
}
# Waits for the build started above; on a failure shows the end of its output.
finish_background_build() {
  local dir=$1 status=0
  wait "$background_build" || status=$?
  background_build=
background_name=
  if [ $status != 0 ]; then
    tail -n 400 "$dir/background-build.log"
    echo "the build in $dir failed"
    exit $status
  fi
}

if [ "${ZELVO_SKIP_FORMAT:-0}" != 1 ]; then
  bash scripts/check-format.sh
fi
# The layering of docs/architecture.md, one atomic writer, masking in the log channel only,
# and every library that starts threads under ThreadSanitizer (the source rules; the by-name
# rule reads the objects after the build).
python3 scripts/check-rules.py
phase_done "format and rules check"

sanitize=1
if [ "${ZELVO_SKIP_SANITIZE:-0}" = 1 ]; then sanitize=0; fi

# Line tables only: enough for stack traces, and much less to compile and link.
line_tables=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
if [ $sanitize = 1 ]; then
  configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${line_tables[@]}" -DZELVO_UNIT_TESTS=OFF
else
  configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${line_tables[@]}" -DZELVO_UNIT_TESTS=ON \
    -DZELVO_TEST_PER_CASE=ON
fi
cmake --build build -j"$jobs"
# The by-name rule on what the compiler made: the objects of the service, the update module
# and the launcher, and the tree's helpers found from every object.
python3 scripts/check-rules.py --build build
phase_done "build"

# Each unit-test binary runs once over all its cases.
# Unoptimised, with line tables only: the cheapest to compile. Unity batches of a target's
# files share the parsing of their headers; the build above stays one object a file, which
# the by-name rule reads.
sanitizer_build=(-DCMAKE_BUILD_TYPE=Debug -DZELVO_TEST_PER_CASE=OFF -DZELVO_TEST_PCH=ON
  -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_UNITY_BUILD=ON)
# Every library that starts threads of its own.
tsan_libraries="platform common network downloader games distribution ui updatemodule updateclient web
  service_host sysinfo plugin updater_program updater_app tray"
tsan_libraries=$(echo $tsan_libraries)
tsan=0
if [ $sanitize = 1 ] && [ "${ZELVO_SKIP_TSAN:-0}" != 1 ]; then tsan=1; fi

if [ $sanitize = 1 ]; then
  configure build-asan -DZELVO_SANITIZE=ON "${sanitizer_build[@]}"
  start_background_build ASan/UBSan build-asan zelvo_unit_tests
fi
seed_costs build "${process_test_costs[@]}"
(cd build && ctest -j"$jobs" "${ctest_options[@]}")
phase_done "process tests"

if [ $sanitize = 1 ]; then
  finish_background_build build-asan
  phase_done "ASan/UBSan build, the rest"
  if [ $tsan = 1 ]; then
    configure build-tsan -DZELVO_TSAN=ON "${sanitizer_build[@]}"
    start_background_build TSan build-tsan $(printf 'zelvo_%s_tests ' $tsan_libraries)
  fi
  seed_costs build-asan "${asan_unit_test_costs[@]}"
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
     UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     ctest -L unit -j"$jobs" "${ctest_options[@]}")
  phase_done "ASan/UBSan unit tests"

  if [ $tsan = 1 ]; then
    finish_background_build build-tsan
    phase_done "TSan build, the rest"
    # die_after_fork=0: the stop-signal and process tests fork from a threaded test binary and
    # start threads in the child, which the tool refuses by default. The loops of thousands of
    # connections or killed writers look for leaked descriptors and torn files, which the
    # other passes check; under the tool they take minutes each. The C library starts the
    # threads of a queued name lookup (getaddrinfo_a) from inside itself, which the tool does not
    # see: a case that queues real lookups runs in the other passes only.
    suppressions=$PWD/scripts/tsan.supp
    seed_costs build-tsan "${tsan_unit_test_costs[@]}"
    (cd build-tsan && \
     TSAN_OPTIONS="halt_on_error=1 die_after_fork=0 second_deadlock_stack=1 suppressions=$suppressions" \
      GTEST_FILTER='-*CyclesLeakNoDescriptorOrSession:*AWriterKilledAtAnyMomentLeavesTheOldOrTheNewFile:NameLookupTest.AShareOfOnePlaceServesLookupsOneAfterAnother' \
       ctest -L unit -j"$jobs" "${ctest_options[@]}" \
         -R "^zelvo_($(tr ' ' '|' <<<"$tsan_libraries"))_tests$")
    phase_done "TSan unit tests"
  fi
fi
echo "all tests passed"
