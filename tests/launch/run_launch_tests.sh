#!/usr/bin/env bash
# Runs the process-launch tests from a private folder that every user can reach (the build
# folder may not be), with launch-report, a copy of it named as the ui program, and the
# installed launcher beside the test program. As root the session user is an unprivileged test
# user, created when missing; otherwise it is the calling user.
#   run_launch_tests.sh <test program> <launch-report> <installed folder>
set -euo pipefail

test_program=$1
report=$2
installed=$3

session_user=$("$(dirname "$0")/../support/session-user.sh")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
cp "$test_program" "$work/launch_integration_tests"
cp "$report" "$work/launch-report"
cp "$report" "$work/zelvo-ui"
cp "$installed/zelvo-launcher" "$work/zelvo-launcher"

ZELVO_SESSION_USER=$session_user "$work/launch_integration_tests"
