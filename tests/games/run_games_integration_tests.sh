#!/usr/bin/env bash
# Runs the games integration tests from a private folder that every user can reach, with the
# launcher beside the test program. As root the session user is an unprivileged test user,
# created when missing; otherwise it is the calling user.
#   run_games_integration_tests.sh <test program> <zelvo-launcher>
set -euo pipefail

test_program=$1
launcher=$2

if [ "$(id -u)" -eq 0 ]; then
  session_user=zelvo-test
  for attempt in 1 2 3 4 5; do
    id -u "$session_user" >/dev/null 2>&1 && break
    useradd --system --no-create-home --shell /usr/sbin/nologin "$session_user" 2>/dev/null || sleep 1
  done
  id -u "$session_user" >/dev/null
else
  session_user=$(id -un)
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
cp "$test_program" "$work/games_integration_tests"
cp "$launcher" "$work/zelvo-launcher"

ZELVO_SESSION_USER=$session_user "$work/games_integration_tests"
