#!/usr/bin/env bash
# The install benchmark: a generated distribution served by a local nginx, installed by the
# distribution engine (fresh by packs, fresh by single items, an up-to-date rerun, a repair of
# 1% of the files, a delta update), against curl fetching the same ranges on one keep-alive
# connection piped through xz and sha1sum, and xdelta3 -d over the same delta pairs. Prints
# wall time, CPU, peak memory, requests and bytes (from nginx's log) and the ratios.
# It reports; it never fails.
#   bench/install/run.sh              build (build-bench/) and run the small default (minutes)
#   ZELVO_BENCH_FILES=10000 ZELVO_BENCH_BIG=3 ZELVO_BENCH_BIG_MIN=52428800 \
#   ZELVO_BENCH_BIG_MAX=209715200 bench/install/run.sh        the full size
#   ZELVO_BENCH_FILES, ZELVO_BENCH_MIN, ZELVO_BENCH_MAX   small files: count, size range (bytes)
#   ZELVO_BENCH_BIG, ZELVO_BENCH_BIG_MIN, ZELVO_BENCH_BIG_MAX   big files: count, size range
#   ZELVO_BENCH_WORK=dir              where the files go (default: $TMPDIR or /tmp)
#   ZELVO_BENCH_BUILD=dir, ZELVO_BENCH_JOBS=n   build folder and parallel jobs
set -uo pipefail
cd "$(dirname "$0")/../.."
. bench/build.sh
. bench/nginx.sh
build_benchmark "$(nproc)" zelvo-bench-install
driver=$(realpath "$build/bench/install/zelvo-bench-install")
files=${ZELVO_BENCH_FILES:-1000}
small=(${ZELVO_BENCH_MIN:-4096} ${ZELVO_BENCH_MAX:-262144})
big=(${ZELVO_BENCH_BIG:-2} ${ZELVO_BENCH_BIG_MIN:-8388608} ${ZELVO_BENCH_BIG_MAX:-16777216})

work=$(mktemp -d "${ZELVO_BENCH_WORK:-${TMPDIR:-/tmp}}/zelvo-bench-install.XXXXXX") || exit 0
chmod 755 "$work"
cleanup() {
  stop_nginx
  rm -rf "$work"
}
trap cleanup EXIT
game="$work/root/var/lib/zelvo/drive_c/Games/Bench"

echo "generating $files files of ${small[0]}..${small[1]} bytes and ${big[0]} of ${big[1]}..${big[2]} bytes"
"$driver" generate "$work/www" "$files" "${small[@]}" "${big[@]}" || { echo "generation failed"; exit 0; }
chmod -R a+rX "$work/www"
echo "served: $(du -sh --apparent-size "$work/www/game/1.0" | cut -f1) (1.0), $(wc -l < "$work/delta.pairs") deltas (2.0)"

start_nginx "$work" || { echo "nginx did not start"; exit 0; }
declare -A wall
row() { printf '%-22s %9s %8s %10s %9s %6s %14s\n' "$@"; }
row "run" "wall s" "cpu s" "peak KiB" "requests" "conns" "bytes"

engine() {
  local label=$1; shift
  local before result
  before=$(logLines)
  result=$(ZELVO_ROOT="$work/root" "$driver" install "$@") || { row "$label" "failed" "" "" "" "" ""; return; }
  read -r requests connections bytes <<< "$(traffic "$before")"
  local w c r
  w=${result#wall=}; w=${w%% *}
  c=${result#*cpu=}; c=${c%% *}
  r=${result#*rss=}
  wall[$label]=$w
  row "$label" "$(printf %.3f "$w")" "$(printf %.3f "$c")" "$r" "$requests" "$connections" "$bytes"
}

# Times a command; sets wall[$label] and prints the row. CPU counts the pipeline's children.
reference() {
  local label=$1; shift
  local before times
  before=$(logLines)
  times=$( { TIMEFORMAT='%R %U %S'; time "$@" > "$work/$label.out" 2>&1; } 2>&1 )
  read -r w u s <<< "$times"
  read -r requests connections bytes <<< "$(traffic "$before")"
  wall[$label]=$w
  row "$label" "$w" "$(awk -v u="$u" -v s="$s" 'BEGIN { printf "%.3f", u + s }')" "-" "$requests" "$connections" "$bytes"
}

# Stored items are hashed by one sha1sum, compressed ones each through xz | sha1sum.
baseline() {
  local out="$work/baseline"
  mkdir -p "$out"
  awk -v url="$url" -v out="$out" \
    'NR > 1 { print "next" }
     { printf "url = \"%s/%s\"\nrange = \"%d-%d\"\noutput = \"%s/%d\"\n", url, $1, $2, $2 + $3 - 1, out, NR }' \
    "$work/baseline.items" > "$work/baseline.curl"
  curl -s --fail --config "$work/baseline.curl" || return 1
  awk -v out="$out" '$4 == 0 { print out "/" NR }' "$work/baseline.items" | xargs -r sha1sum |
    awk '{ n = $2; sub(".*/", "", n); print n, $1 }' > "$work/baseline.sums"
  awk '$4 == 1 { print NR }' "$work/baseline.items" | while read -r n; do
    printf '%s ' "$n"; xz --format=lzma -dc "$out/$n" | sha1sum
  done | awk '{ print $1, $2 }' >> "$work/baseline.sums"
  rm -rf "$out"
  local bad
  bad=$(awk 'NR == FNR { want[FNR] = $5; next } { if (want[$1] == $2) ok++ } END { print length(want) - ok }' \
    "$work/baseline.items" "$work/baseline.sums")
  echo "mismatches: $bad"
  [ "$bad" = 0 ]
}

deltas() {
  local n=0 bad=0
  mkdir -p "$work/decoded"
  while read -r path delta sha1; do
    n=$((n + 1))
    /usr/bin/xdelta3 -D -R -f -d -s "$game/$path" "$work/www/$delta" "$work/decoded/$n" || bad=$((bad + 1))
    got=$(sha1sum < "$work/decoded/$n")
    [ "${got%% *}" = "$sha1" ] || bad=$((bad + 1))
  done < "$work/delta.pairs"
  rm -rf "$work/decoded"
  echo "mismatches: $bad"
  [ "$bad" = 0 ]
}

engine "fresh, packs" "$url/game/1.0/" packs
rm -rf "$work/root"
engine "fresh, single items" "$url/game/1.0/" items
engine "up-to-date rerun" "$url/game/1.0/" auto
find "$game" -type f -not -path '*/.qiv.*' | sort | awk 'NR % 100 == 0' | xargs -r rm -f
engine "repair 1%" "$url/game/1.0/" auto full
reference "curl+xz+sha1sum" baseline
reference "xdelta3 -d" deltas
engine "delta 1.0 -> 2.0" "$url/game/2.0/" auto
if [ -n "$(cat "$work/curl+xz+sha1sum.out" "$work/xdelta3 -d.out" | grep -v '^mismatches: 0$')" ]; then
  echo "reference tools:"; cat "$work/curl+xz+sha1sum.out" "$work/xdelta3 -d.out"
fi

ratio() {
  [ -n "${wall[$1]:-}" ] && [ -n "${wall[$2]:-}" ] &&
    awk -v a="${wall[$1]}" -v b="${wall[$2]}" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'
}
echo
echo "fresh by packs / curl+xz+sha1sum:        $(ratio "fresh, packs" "curl+xz+sha1sum")  (goal: at most 1.2)"
echo "fresh by single items / curl+xz+sha1sum: $(ratio "fresh, single items" "curl+xz+sha1sum")  (goal: at most 1.2)"
echo "delta update / xdelta3 -d:               $(ratio "delta 1.0 -> 2.0" "xdelta3 -d")"
echo "up-to-date rerun: $(printf %.3f "${wall["up-to-date rerun"]:-0}") s for $((files + ${big[0]})) files (goal: under 1 s for 10,000)"
exit 0
