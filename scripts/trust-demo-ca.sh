#!/usr/bin/env bash
# Makes the browsers of the calling user trust the local CA of the demo's service: runs the
# demo's certificate installer as root (through sudo when not root), as the installer runs it,
# for that user.
#   scripts/trust-demo-ca.sh
#   ZELVO_SESSION_USER   whose NSS database and Firefox profile get the CA (default: the calling
#                        user; under sudo the user who called sudo)
#   ZELVO_BUILD_DIR, ZELVO_DEMO_DIR   as for scripts/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."

demo=${ZELVO_DEMO_DIR:-${ZELVO_BUILD_DIR:-build-demo}/demo}
if [ ! -x "$demo/bin/zelvo-cert-tool" ]; then
  echo "no demo in $demo: scripts/run.sh makes it" >&2
  exit 1
fi
demo=$(cd "$demo" && pwd)
user=${ZELVO_SESSION_USER:-${SUDO_USER:-$(id -un)}}
command=(env ZELVO_ROOT="$demo/root" ZELVO_SESSION_USER="$user" "$demo/bin/zelvo-cert-tool")
if [ "$(id -u)" -ne 0 ]; then
  command=(sudo "${command[@]}")
fi
exec "${command[@]}"
