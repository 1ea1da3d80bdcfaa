#!/usr/bin/env bash
# Runs the games integration tests from a private folder that every user can reach, with the
# installed launcher beside the test program. As root the session user is an unprivileged test user,
# created when missing; otherwise it is the calling user.
#   run_games_integration_tests.sh <test program> <installed folder>
set -euo pipefail

test_program=$1
installed=$2

session_user=$("$(dirname "$0")/../support/session-user.sh")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
cp "$test_program" "$work/games_integration_tests"
cp "$installed/zelvo-launcher" "$work/zelvo-launcher"

ZELVO_SESSION_USER=$session_user "$work/games_integration_tests"
