#!/bin/sh
# zelvo-reg against a private machine root: a value added by one run is queried back by
# the next, as reg.exe shows it; a missing value is an error; delete removes it.
#   zelvo_reg_test.sh <path of zelvo-reg>
set -eu
reg=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
export ZELVO_ROOT="$root" HOME="$root/home"
unset ZELVO_DRIVES ZELVO_TEMP || true
mkdir -p "$HOME"
key='HKEY_LOCAL_MACHINE\SOFTWARE\zelvo\Config'

fail() { echo "FAILED: $*" >&2; exit 1; }
expect_line() { # <output> <line>
  printf '%s\n' "$1" | grep -qxF -- "$2" || { printf '%s\n' "$1" >&2; fail "missing line: $2"; }
}

out=$("$reg" add "$key" port REG_DWORD 44263)
expect_line "$out" 'The operation completed successfully.'
test -f "$root/var/lib/zelvo/registry/HKLM.db" || fail "no database under the machine root"

out=$("$reg" query "$key")
expect_line "$out" "$key"
expect_line "$out" '    port    REG_DWORD    0xace7'

out=$("$reg" query 'hklm\software\ZELVO\config' /v PORT)
expect_line "$out" '    port    REG_DWORD    0xace7'

"$reg" add "$key" /v name /t REG_SZ /d 'Zelvo Client' /f >/dev/null
"$reg" add "$key\Sub" /ve /d default >/dev/null
out=$("$reg" query "$key")
expect_line "$out" '    name    REG_SZ    Zelvo Client'
expect_line "$out" "$key\\Sub"
out=$("$reg" query "$key" /s)
expect_line "$out" '    (Default)    REG_SZ    default'

if "$reg" query "$key" /v missing >/dev/null 2>"$root/err"; then fail "a missing value was found"; fi
expect_line "$(cat "$root/err")" 'ERROR: The system was unable to find the specified registry key or value.'
if "$reg" add "$key" /v bad /t REG_DWORD /d twelve >/dev/null 2>&1; then fail "a bad number was stored"; fi

"$reg" delete "$key" /v port /f >/dev/null
if "$reg" query "$key" /v port >/dev/null 2>&1; then fail "a deleted value is still there"; fi
"$reg" delete "$key" /f >/dev/null
if "$reg" query "$key" >/dev/null 2>&1; then fail "a deleted key is still there"; fi
echo "zelvo-reg round trip passed"
