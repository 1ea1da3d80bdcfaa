#!/usr/bin/env bash
# Fails when a C++ file of the tree is not laid out as .clang-format says.
#   scripts/check-format.sh          check every file
#   scripts/check-format.sh --fix    rewrite them in place
set -euo pipefail
cd "$(dirname "$0")/.."

fix=0
if [ "${1:-}" = --fix ]; then fix=1; fi

formatter=$(command -v clang-format || command -v clang-format-14 || true)
if [ -z "$formatter" ]; then
  echo "format check: clang-format is missing (Debian package clang-format)" >&2
  exit 1
fi

# The files git tracks, or, outside a checkout, every source file but the build folders.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.cpp' '*.h' '*.hpp' '*.cc' '*.c')
else
  mapfile -t files < <(find . \( -name 'build*' -o -name '.git' \) -prune -o -type f \
    \( -name '*.cpp' -o -name '*.h' -o -name '*.hpp' -o -name '*.cc' -o -name '*.c' \) -print)
fi

if [ "$fix" = 1 ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -r -n 50 -P "$(nproc)" "$formatter" --style=file -i
  exit 0
fi
if ! out=$(printf '%s\0' "${files[@]}" | xargs -0 -r -n 50 -P "$(nproc)" \
    "$formatter" --style=file --dry-run -Werror 2>&1); then
  echo "$out" | head -200 >&2
  echo "format check: these files differ from .clang-format; scripts/check-format.sh --fix rewrites them" >&2
  exit 1
fi
echo "format check: ${#files[@]} files are formatted"
