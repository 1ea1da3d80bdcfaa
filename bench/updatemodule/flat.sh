#!/usr/bin/env bash
# An install through libqivUpdater.so of small files that all lie in one folder, at two sizes
# (1,000 and 10,000 files): wall time, and with strace the system calls and the folder listings
# (getdents64) per file. No step for one file may read the whole folder, so what a file costs
# must not grow with the number of files beside it: the larger install's cost per file against
# the smaller's is the ratio. It reports; it never fails.
#   bench/updatemodule/flat.sh
#   ZELVO_BENCH_COUNTS="1000 10000"      the numbers of files, smallest first
#   ZELVO_BENCH_MIN, ZELVO_BENCH_MAX     file sizes in bytes (1024..4096)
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
cleanup() {
  stop_nginx
  rm -rf "$work"
}
trap cleanup EXIT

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
printf '\n%-8s %10s %12s %14s %16s\n' "files" "wall s" "ms a file" "calls a file" "listings a file"
for count in "${counts[@]}"; do
  install=("$driver" install "$library" "$url/game$count" "$work/game" 0 "$work/updater.log")
  rm -rf "$work/game" "$work/updater.log"
  start=$(date +%s.%N)
  "${install[@]}" > "$work/out.txt" 2>&1 || { echo "$count: the install failed: $(tail -1 "$work/out.txt")"; continue; }
  wall[$count]=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.2f", e - s }')
  if [ -n "$tracer" ]; then
    rm -rf "$work/game" "$work/updater.log"
    "$tracer" -f -c -o "$work/calls.txt" "${install[@]}" > /dev/null 2>&1
    # The columns: % time, seconds, usecs/call, calls, errors (may be blank), name.
    calls[$count]=$(awk '$NF == "total" { print $4 }' "$work/calls.txt")
    listings[$count]=$(awk '$NF == "getdents64" { print $4 }' "$work/calls.txt")
  fi
  printf '%-8s %10s %12s %14s %16s\n' "$count" "${wall[$count]}" \
    "$(awk -v w="${wall[$count]}" -v n="$count" 'BEGIN { printf "%.3f", 1000 * w / n }')" \
    "$(awk -v c="${calls[$count]:-0}" -v n="$count" 'BEGIN { printf "%.1f", c / n }')" \
    "$(awk -v c="${listings[$count]:-0}" -v n="$count" 'BEGIN { printf "%.3f", c / n }')"
done

# The larger install's cost per file against the smaller's.
small=${counts[0]}
large=${counts[${#counts[@]} - 1]}
perFile() { awk -v a="$1" -v b="$2" -v n="$small" -v m="$large" -v g="$3" \
  'BEGIN { if (a > 0 && b > 0) { r = (b / m) / (a / n); printf "%.2f (goal: at most %s): %s", r, g, r <= g ? "met" : "NOT met" } else print "-" }'; }
echo
echo "a file's wall time, $large against $small files:      $(perFile "${wall[$small]:-0}" "${wall[$large]:-0}" 1.5)"
[ -n "$tracer" ] &&
  echo "a file's system calls, $large against $small files:   $(perFile "${calls[$small]:-0}" "${calls[$large]:-0}" 1.2)"
exit 0
