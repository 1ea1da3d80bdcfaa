#!/usr/bin/env bash
# A whole game through libqivUpdater.so: a generated game (small files of 4 KiB to 1 MiB and a
# few big ones of 64 to 256 MiB) served by a local nginx, installed through the C interface
# (update type 0) against curl fetching the same .zqiv files on one keep-alive connection, then
# xz --format=lzma -d and md5sum -c; then an up-to-date rerun against find -printf '%T@ %s'
# of the game plus a curl of the list; and the install's peak memory against xz -d's on the
# largest file. Prints wall time, CPU, peak memory, requests, connections and bytes (from
# nginx's log) and the ratios against the goals. It reports; it never fails.
#   bench/updatemodule/game.sh           build (build-bench/) and run the full size
#   ZELVO_BENCH_FILES, ZELVO_BENCH_MIN, ZELVO_BENCH_MAX   small files: count, size range (bytes)
#   ZELVO_BENCH_BIG, ZELVO_BENCH_BIG_MIN, ZELVO_BENCH_BIG_MAX   big files: count, size range
#   ZELVO_BENCH_PRESET=n                 the LZMA preset of the served files (default 1: generating
#                                        at xz's default of 6 takes about seven times as long)
#   ZELVO_BENCH_RERUNS=n                 up-to-date reruns of each side (the fastest counts)
#   ZELVO_BENCH_WORK=dir                 where the files go (default: $TMPDIR or /tmp)
#   ZELVO_BENCH_BUILD=dir, ZELVO_BENCH_JOBS=n   build folder and parallel jobs
set -uo pipefail
cd "$(dirname "$0")/../.."
. bench/build.sh
. bench/nginx.sh
build_benchmark 3 zelvo-bench-updatemodule
driver=$(realpath "$build/bench/updatemodule/zelvo-bench-updatemodule")
library=$(realpath "$build/updatemodule/libqivUpdater.so")
files=${ZELVO_BENCH_FILES:-10000}
small=(${ZELVO_BENCH_MIN:-4096} ${ZELVO_BENCH_MAX:-1048576})
big=(${ZELVO_BENCH_BIG:-3} ${ZELVO_BENCH_BIG_MIN:-67108864} ${ZELVO_BENCH_BIG_MAX:-268435456})
reruns=${ZELVO_BENCH_RERUNS:-5}

work=$(mktemp -d "${ZELVO_BENCH_WORK:-${TMPDIR:-/tmp}}/zelvo-bench-game.XXXXXX") || exit 0
chmod 755 "$work"
cleanup() {
  stop_nginx
  rm -rf "$work"
}
trap cleanup EXIT

echo "generating $files files of ${small[0]}..${small[1]} bytes and ${big[0]} of ${big[1]}..${big[2]} bytes"
"$driver" generate "$work/tree" "$work/www/game" "$files" "${small[@]}" "${big[@]}" 4 "${ZELVO_BENCH_PRESET:-1}" ||
  { echo "generation failed"; exit 0; }
chmod -R a+rX "$work/www"
echo "game: $(du -sh --apparent-size "$work/tree" | cut -f1), served: $(du -sh --apparent-size "$work/www/game" | cut -f1)"
rm -rf "$work/tree"
largest=$(ls -S "$work/www/game/paks/"*.zqiv "$work/www/game/data/"*/*.zqiv 2>/dev/null | head -1)

start_nginx "$work" || { echo "nginx did not start"; exit 0; }
declare -A wall peak
row() { printf '%-26s %9s %8s %10s %9s %6s %14s\n' "$@"; }

# Times a command (its children included) and prints the row; sets wall[] and peak[].
measure() {
  local label=$1; shift
  local before
  before=$(logLines)
  if ! /usr/bin/time -o "$work/time.txt" -f '%e %U %S %M' "$@" > "$work/out.txt" 2> "$work/err.txt"; then
    row "$label" "failed" "" "" "" "" ""
    sed -n 1,5p "$work/out.txt" "$work/err.txt"
    return 1
  fi
  read -r w u s m < <(tail -1 "$work/time.txt")
  read -r requests connections bytes <<< "$(traffic "$before")"
  wall[$label]=$w
  peak[$label]=$m
  row "$label" "$w" "$(awk -v u="$u" -v s="$s" 'BEGIN { printf "%.2f", u + s }')" "$m" "$requests" "$connections" "$bytes"
}

# Keeps the fastest of several runs in wall[$label].
fastest() {
  local label=$1 best=$2
  awk -v a="${wall[$label]:-}" -v b="$best" 'BEGIN { if (a == "" || (b != "" && b < a)) print b; else print a }'
}

awk -v url="$url/game" -v out="$work/baseline" \
  '{ printf "url = \"%s/%s\"\noutput = \"%s/%s\"\n", url, $0, out, $0 }' "$work/www/zqiv.txt" > "$work/baseline.curl"
cat > "$work/baseline.sh" <<EOF
set -e
curl -s --fail --create-dirs --config "$work/baseline.curl"
find "$work/baseline" -name '*.zqiv' -print0 | xargs -0 xz --format=lzma -d --suffix=.zqiv
cd "$work/baseline" && md5sum -c --quiet "$work/www/sums.md5"
EOF
cat > "$work/listing.sh" <<EOF
set -e
find "$work/game" -printf '%T@ %s\n' > /dev/null
curl -s --fail -o /dev/null "$url/game/files.cqiv.zqiv"
EOF

row "run" "wall s" "cpu s" "peak KiB" "requests" "conns" "bytes"
measure "xz -d, largest file" xz --format=lzma -dc "$largest"
measure "curl+xz -d+md5sum" sh "$work/baseline.sh"
rm -rf "$work/baseline"
sync
mkdir -p "$work/logs"
install=("$driver" install "$library" "$url/game" "$work/game" 0 "$work/logs/updater.log")
measure "install (type 0)" "${install[@]}"
installed=$(cat "$work/out.txt")
( cd "$work/game" && md5sum -c --quiet "$work/www/sums.md5" > "$work/check.txt" 2>&1 ) &&
  echo "  installed game: md5sum -c passes ($installed)" ||
  { echo "  installed game: md5sum -c FAILS ($installed)"; head -5 "$work/check.txt"; }
sync
best=""
bestRef=""
for _ in $(seq "$reruns"); do
  measure "up-to-date rerun" "${install[@]}" > "$work/row.txt" && best=$(fastest "up-to-date rerun" "$best")
  measure "find -printf + curl list" sh "$work/listing.sh" >> "$work/row.txt" &&
    bestRef=$(fastest "find -printf + curl list" "$bestRef")
done
[ -n "$best" ] && wall["up-to-date rerun"]=$best
[ -n "$bestRef" ] && wall["find -printf + curl list"]=$bestRef
grep -v '^ ' "$work/row.txt" | grep -q failed && cat "$work/row.txt"
row "up-to-date rerun (best)" "${wall["up-to-date rerun"]:-}" "" "" "" "" ""
row "find+curl list (best)" "${wall["find -printf + curl list"]:-}" "" "" "" "" ""

ratio() {
  [ -n "${wall[$1]:-}" ] && [ -n "${wall[$2]:-}" ] &&
    awk -v a="${wall[$1]}" -v b="${wall[$2]}" -v g="$3" \
      'BEGIN { if (b > 0) printf "%.2f (goal: at most %s): %s", a / b, g, a / b <= g ? "met" : "NOT met"; else print "-" }'
}
echo
echo "install / curl+xz -d+md5sum:         $(ratio "install (type 0)" "curl+xz -d+md5sum" 1.25)"
echo "rerun / find -printf + curl list:    $(ratio "up-to-date rerun" "find -printf + curl list" 2)"
if [ -n "${peak["install (type 0)"]:-}" ] && [ -n "${peak["xz -d, largest file"]:-}" ]; then
  limit=$((peak["xz -d, largest file"] + 32768))
  echo "install peak memory:                 ${peak["install (type 0)"]} KiB (goal: at most $limit KiB): $(
    [ "${peak["install (type 0)"]}" -le "$limit" ] && echo met || echo "NOT met")"
fi
exit 0
