#!/usr/bin/env bash
# The patch step over many small files: the update module's (one file after another, as one
# worker applies them) against xdelta3 alone on the same files, in rounds that alternate; with
# ZELVO_BENCH_BASELINE=<revision>, the same program built from that revision too, side by side
# (the patch step of an earlier version). Prints milliseconds per file, the best round of each,
# and the ratios. It reports; it never fails.
#   bench/patching/run.sh                          build (build-bench/) and run
#   ZELVO_BENCH_FILES=n, ZELVO_BENCH_SIZE=bytes    how many files and how large (1000, 65536)
#   ZELVO_BENCH_ROUNDS=n                           rounds of each contender (3)
#   ZELVO_BENCH_BASELINE=rev                       also that revision's patch step, built in a
#                                                  worktree of it (git) under the work folder
#   ZELVO_BENCH_WORK=dir                           where the files go (default: $TMPDIR or /tmp)
#   ZELVO_BENCH_BUILD=dir, ZELVO_BENCH_JOBS=n      build folder and parallel jobs
set -uo pipefail
cd "$(dirname "$0")/../.."
. bench/build.sh
build_benchmark 3 zelvo-bench-patching
driver=$(realpath "$build/bench/patching/zelvo-bench-patching")
files=${ZELVO_BENCH_FILES:-1000}
size=${ZELVO_BENCH_SIZE:-65536}
rounds=${ZELVO_BENCH_ROUNDS:-3}

work=$(mktemp -d "${ZELVO_BENCH_WORK:-${TMPDIR:-/tmp}}/zelvo-bench-patching.XXXXXX") || exit 0
chmod 755 "$work"
baselineTree=""
cleanup() {
  [ -n "$baselineTree" ] && git worktree remove --force "$baselineTree" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

# The same program against the baseline's module: its source copied into a worktree of it.
baseline=""
if [ -n "${ZELVO_BENCH_BASELINE:-}" ]; then
  baselineTree="$work/baseline-tree"
  echo "building the baseline $ZELVO_BENCH_BASELINE"
  if git worktree add --detach "$baselineTree" "$ZELVO_BENCH_BASELINE" >/dev/null 2>&1 &&
    rm -rf "$baselineTree/bench/patching" && cp -r bench/patching "$baselineTree/bench/patching" &&
    cmake -S "$baselineTree" -B "$baselineTree/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DZELVO_TESTS=OFF >/dev/null &&
    cmake --build "$baselineTree/build-bench" --target zelvo-bench-patching -j"${ZELVO_BENCH_JOBS:-3}" >/dev/null; then
    baseline="$baselineTree/build-bench/bench/patching/zelvo-bench-patching"
  else
    echo "the baseline was not built: compared with xdelta3 alone only"
  fi
fi

mkdir -p "$work/files"
echo "making $files files of $size bytes and their patches"
"$driver" make "$work/files" "$files" "$size" || { echo "the files were not made"; exit 0; }
echo "patches: $(cat "$work/files"/*.pqiv | wc -c) bytes in all"

declare -A best
# Keeps the lowest of the milliseconds per file each contender printed.
keep() {
  local label=$1 value=$2
  [ -z "$value" ] && return
  best[$label]=$(awk -v a="${best[$label]:-}" -v b="$value" 'BEGIN { print (a == "" || b < a) ? b : a }')
}
for round in $(seq "$rounds"); do
  rm -f "$work/files"/*.tqiv
  keep "this tree" "$("$driver" module "$work/files" "$files")"
  if [ "$round" = "$rounds" ]; then
    verdict=$("$driver" check "$work/files" "$files")
  fi
  keep "xdelta3 alone" "$("$driver" xdelta3 "$work/files" "$files")"
  if [ -n "$baseline" ]; then
    rm -f "$work/files"/*.tqiv
    keep "baseline" "$("$baseline" module "$work/files" "$files")"
  fi
done

row() { printf '  %-36s %8s ms a file\n' "$1" "${best[$1]:-failed}"; }
ratio() {
  [ -n "${best[$1]:-}" ] && [ -n "${best[$2]:-}" ] &&
    awk -v a="${best[$1]}" -v b="${best[$2]}" -v g="$3" \
      'BEGIN { if (b > 0) printf "%.2f (goal: at most %s): %s\n", a / b, g, a / b <= g ? "met" : "NOT met"; else print "-" }'
}
echo
echo "patching $files files of $size bytes one after another, best of $rounds rounds"
row "this tree"
[ -n "$baseline" ] && row "baseline"
row "xdelta3 alone"
echo "  results of this tree: ${verdict:-not checked}"
echo
# The step does more than xdelta3 (a process of another identity, whose choice reads /proc for
# root's games, a pipe, a file of its own that takes its name): the ratio is for reference; the
# goal is to cost no more than the baseline.
[ -n "${best["this tree"]:-}" ] && [ -n "${best["xdelta3 alone"]:-}" ] &&
  echo "this tree / xdelta3 alone:   $(awk -v a="${best["this tree"]}" -v b="${best["xdelta3 alone"]}" \
    'BEGIN { if (b > 0) printf "%.2f (for reference)", a / b }')"
[ -n "$baseline" ] && echo "this tree / baseline:        $(ratio "this tree" "baseline" 1.1)"
exit 0
