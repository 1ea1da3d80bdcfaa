#!/bin/sh
# configure_test.sh <cmake> <source dir>
# Configures small trees that use the folder list and checks which ones stop the configure
# and with what message; then configures the whole project with -DZELVO_TESTS=OFF.
set -u
cmake=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# A tree with listed folders a, b/c, parent (which adds parent/sub itself) and a coming one.
make_tree() {
  tree=$work/$1
  rm -rf "$tree"
  mkdir -p "$tree/a" "$tree/b/c" "$tree/parent/sub"
  cat > "$tree/CMakeLists.txt" <<EOT
cmake_minimum_required(VERSION 3.25)
project(tree NONE)
include($source/cmake/Folders.cmake)
zelvo_add_folders(a b/c parent later $2 COMING later)
EOT
  echo 'message(STATUS "joined: a")' > "$tree/a/CMakeLists.txt"
  echo 'message(STATUS "joined: b/c")' > "$tree/b/c/CMakeLists.txt"
  echo 'add_subdirectory(sub)' > "$tree/parent/CMakeLists.txt"
  echo 'message(STATUS "joined: parent/sub")' > "$tree/parent/sub/CMakeLists.txt"
}

# expect <name> ok|error <text expected in the output>
expect() {
  output=$("$cmake" -S "$work/$1" -B "$work/$1/build" 2>&1)
  status=$?
  case $2 in
    ok) [ $status -eq 0 ] || fail "$1: the configure stopped: $output" ;;
    error) [ $status -ne 0 ] || fail "$1: the configure went through" ;;
  esac
  printf '%s\n' "$output" | tr -s ' \n' ' ' | grep -qF "$3" || fail "$1: no \"$3\" in: $output"
}

make_tree complete ""
expect complete ok "joined: parent/sub"

make_tree coming_arrived ""
mkdir -p "$work/coming_arrived/later"
echo 'message(STATUS "joined: later")' > "$work/coming_arrived/later/CMakeLists.txt"
expect coming_arrived ok "joined: later"

make_tree listed_missing ""
rm "$work/listed_missing/b/c/CMakeLists.txt"
expect listed_missing error "The folder list names b/c, which has no CMakeLists.txt"

make_tree misspelt src/a
expect misspelt error "The folder list names src/a, which has no CMakeLists.txt"

make_tree unlisted ""
mkdir -p "$work/unlisted/d"
touch "$work/unlisted/d/CMakeLists.txt"
expect unlisted error "d has a CMakeLists.txt but is not in the folder list"

# a is listed but does not add its subfolders: a/x must be listed itself.
make_tree unlisted_below ""
mkdir -p "$work/unlisted_below/a/x"
touch "$work/unlisted_below/a/x/CMakeLists.txt"
expect unlisted_below error "a/x has a CMakeLists.txt but is not in the folder list"

make_tree coming_unlisted ""
sed -i 's/COMING later/COMING later gone/' "$work/coming_unlisted/CMakeLists.txt"
expect coming_unlisted error "The folder list does not name gone, which it says is coming"

# The whole project without tests.
if ! "$cmake" -S "$source" -B "$work/without-tests" -G Ninja -DZELVO_TESTS=OFF >"$work/without-tests.log" 2>&1; then
  fail "without tests: the configure stopped: $(tail -20 "$work/without-tests.log")"
fi

[ $failures -eq 0 ] && echo "all configure checks passed"
exit $failures
