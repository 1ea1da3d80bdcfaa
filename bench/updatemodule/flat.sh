#!/usr/bin/env bash
# An install through libqivUpdater.so of small files that all lie in one folder, at two sizes
# (1,000 and 10,000 files): wall time, and with strace the system calls and the folder listings
# (getdents64) per file. No step for one file may read the whole folder, so what a file costs
# must not grow with the number of files beside it: the larger install's cost per file against
# the smaller's is the ratio. With ZELVO_BENCH_BASELINE=<revision>, the library built from that
# revision installs the same files too, side by side. It reports; it never fails.
#   bench/updatemodule/flat.sh
#   ZELVO_BENCH_COUNTS="1000 10000"      the numbers of files, smallest first
#   ZELVO_BENCH_MIN, ZELVO_BENCH_MAX     file sizes in bytes (1024..4096)
#   ZELVO_BENCH_BASELINE=rev             also that revision's libqivUpdater.so (a worktree of it
#                                        under the work folder)
#   ZELVO_BENCH_WORK=dir                 where the files go (default: $TMPDIR or /tmp)
#   ZELVO_BENCH_BUILD=dir, ZELVO_BENCH_JOBS=n   build folder and parallel jobs
set -uo pipefail
cd "$(dirname "$0")/../.."
. bench/build.sh
. bench/nginx.sh
build_benchmark 3 zelvo-bench-updatemodule qivUpdater
driver=$(realpath "$build/bench/updatemodule/zelvo-bench-updatemodule")
library=$(realpath "$build/updatemodule/libqivUpdater.so")
read -r -a counts <<< "${ZELVO_BENCH_COUNTS:-1000 10000}"
sizes=(${ZELVO_BENCH_MIN:-1024} ${ZELVO_BENCH_MAX:-4096})

work=$(mktemp -d "${ZELVO_BENCH_WORK:-${TMPDIR:-/tmp}}/zelvo-bench-flat.XXXXXX") || exit 0
chmod 755 "$work"
baselineTree=""
cleanup() {
  stop_nginx
  [ -n "$baselineTree" ] && git worktree remove --force "$baselineTree" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

declare -A libraries=(["this tree"]=$library)
sides=("this tree")
if [ -n "${ZELVO_BENCH_BASELINE:-}" ]; then
  baselineTree="$work/baseline-tree"
  echo "building the baseline $ZELVO_BENCH_BASELINE"
  if git worktree add --detach "$baselineTree" "$ZELVO_BENCH_BASELINE" >/dev/null 2>&1 &&
    cmake -S "$baselineTree" -B "$baselineTree/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DZELVO_TESTS=OFF >/dev/null &&
    cmake --build "$baselineTree/build-bench" --target qivUpdater -j"${ZELVO_BENCH_JOBS:-3}" >/dev/null; then
    libraries["baseline"]=$baselineTree/build-bench/updatemodule/libqivUpdater.so
    sides+=("baseline")
  else
    echo "the baseline was not built"
  fi
fi

for count in "${counts[@]}"; do
  echo "generating $count files of ${sizes[0]}..${sizes[1]} bytes in one folder"
  "$driver" generate "$work/tree$count" "$work/www/game$count" "$count" "${sizes[@]}" 0 0 0 4 1 0 ||
    { echo "generation failed"; exit 0; }
  rm -rf "$work/tree$count"
done
chmod -R a+rX "$work/www"
start_nginx "$work" || { echo "nginx did not start"; exit 0; }
tracer=$(command -v strace || true)
[ -z "$tracer" ] && echo "strace is not installed: no system calls counted"

declare -A wall calls listings
printf '\n%-10s %-8s %10s %12s %14s %16s\n' "library" "files" "wall s" "ms a file" "calls a file" "listings a file"
for side in "${sides[@]}"; do
  for count in "${counts[@]}"; do
    key="$side/$count"
    install=("$driver" install "${libraries[$side]}" "$url/game$count" "$work/game" 0 "$work/updater.log")
    rm -rf "$work/game" "$work/updater.log"
    start=$(date +%s.%N)
    "${install[@]}" > "$work/out.txt" 2>&1 ||
      { echo "$side, $count: the install failed: $(tail -1 "$work/out.txt")"; continue; }
    wall[$key]=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.2f", e - s }')
    if [ -n "$tracer" ]; then
      rm -rf "$work/game" "$work/updater.log"
      "$tracer" -f -c -o "$work/calls.txt" "${install[@]}" > /dev/null 2>&1
      # The columns: % time, seconds, usecs/call, calls, errors (may be blank), name.
      calls[$key]=$(awk '$NF == "total" { print $4 }' "$work/calls.txt")
      listings[$key]=$(awk '$NF == "getdents64" { print $4 }' "$work/calls.txt")
    fi
    printf '%-10s %-8s %10s %12s %14s %16s\n' "$side" "$count" "${wall[$key]}" \
      "$(awk -v w="${wall[$key]}" -v n="$count" 'BEGIN { printf "%.3f", 1000 * w / n }')" \
      "$(awk -v c="${calls[$key]:-0}" -v n="$count" 'BEGIN { printf "%.1f", c / n }')" \
      "$(awk -v c="${listings[$key]:-0}" -v n="$count" 'BEGIN { printf "%.3f", c / n }')"
  done
done

# The larger install's cost per file against the smaller's.
small=${counts[0]}
large=${counts[${#counts[@]} - 1]}
perFile() { awk -v a="$1" -v b="$2" -v n="$small" -v m="$large" -v g="$3" \
  'BEGIN { if (a > 0 && b > 0) { r = (b / m) / (a / n); printf "%.2f (goal: at most %s): %s", r, g, r <= g ? "met" : "NOT met" } else print "-" }'; }
for side in "${sides[@]}"; do
  echo
  echo "$side: a file's wall time, $large against $small files:     $(perFile "${wall[$side/$small]:-0}" "${wall[$side/$large]:-0}" 1.5)"
  [ -n "$tracer" ] &&
    echo "$side: a file's system calls, $large against $small files:  $(perFile "${calls[$side/$small]:-0}" "${calls[$side/$large]:-0}" 1.2)"
done
exit 0
