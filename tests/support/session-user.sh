#!/usr/bin/env bash
# Prints the user that process-level tests use as the session user: as root an unprivileged
# test user, created when missing; otherwise the calling user.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  id -un
  exit 0
fi
session_user=zelvo-test
# Another test may be creating the same user at this moment.
for attempt in 1 2 3 4 5; do
  id -u "$session_user" >/dev/null 2>&1 && break
  useradd --system --no-create-home --shell /usr/sbin/nologin "$session_user" 2>/dev/null || sleep 1
done
id -u "$session_user" >/dev/null
echo "$session_user"
