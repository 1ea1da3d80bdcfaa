#!/usr/bin/env bash
# Runs one unit-test binary over all its cases (the sanitizer passes). Its whole output is
# kept for ctest; a failure ends with the list of failed cases, and a crash (a sanitizer's
# report ends the process) with the case that was running.
#   run-unit-binary.sh <binary> <xml report> [gtest options...]
set -uo pipefail
binary=$1 report=$2
shift 2
mkdir -p "$(dirname "$report")"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
"$binary" --gtest_output=xml:"$report" "$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
if [ "$status" -ne 0 ]; then
  echo
  echo "== $(basename "$binary") failed (exit $status)"
  if grep -q '^\[==========\] .* ran\.' "$log"; then
    sed -n 's/^\[  FAILED  \] \([^ ,]*\.[^ ,]*\).*/[  FAILED  ] \1/p' "$log" | sort -u
  else
    running=$(grep '^\[ RUN      \] ' "$log" | tail -n 1 | sed 's/^\[ RUN      \] //')
    echo "[  CRASHED ] ${running:-before the first case}"
  fi
fi
exit "$status"
