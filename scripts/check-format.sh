#!/usr/bin/env bash
# Fails when C++ lines changed since the base are not laid out as .clang-format says; lines
# nobody touched are left alone (no mass reformat).
# The base is the merge base with main, or, on main itself, the commit before the last one; a
# merge on main brings lines its branch was checked for, so it is not checked again.
# Without a git checkout or such a commit (a shallow clone, a first commit) nothing is checked.
#   scripts/check-format.sh          check
#   scripts/check-format.sh --fix    rewrite the changed lines in place
set -euo pipefail
cd "$(dirname "$0")/.."

fix=0
if [ "${1:-}" = --fix ]; then fix=1; fi

if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "format check: not a git checkout, nothing to compare"
  exit 0
fi
formatter=$(command -v git-clang-format || command -v git-clang-format-14 || true)
if [ -z "$formatter" ]; then
  echo "format check: git-clang-format is missing (Debian package clang-format)" >&2
  exit 1
fi

commit() { git rev-parse -q --verify "$1^{commit}" 2>/dev/null || true; }

head=$(commit HEAD)
main=$(commit refs/heads/main)
[ -n "$main" ] || main=$(commit refs/remotes/origin/main)
base=
if [ -n "$head" ] && [ -n "$main" ] && [ "$main" != "$head" ]; then
  base=$(git merge-base "$head" "$main" 2>/dev/null || true)
elif [ -n "$head" ] && [ -z "$(commit HEAD^2)" ]; then
  base=$(commit HEAD~1)
fi
if [ -z "$base" ]; then
  echo "format check: nothing to compare against"
  exit 0
fi

extensions=cpp,h,hpp,cc,c
if [ "$fix" = 1 ]; then
  "$formatter" --style file --extensions "$extensions" "$base"
  exit 0
fi
changes=$("$formatter" --style file --extensions "$extensions" --diff "$base" 2>&1 || true)
if grep -q '^diff --git' <<<"$changes"; then
  echo "format check: lines changed since $(git rev-parse --short "$base") differ from .clang-format:" >&2
  echo "$changes" >&2
  echo "format check: scripts/check-format.sh --fix rewrites them" >&2
  exit 1
fi
if grep -q 'Traceback\|error:' <<<"$changes"; then
  echo "$changes" >&2
  exit 1
fi
echo "format check: changed lines are formatted (base $(git rev-parse --short "$base"))"
