#!/bin/sh
# A stand-in for the updater program in tests, run from a folder of the test's own. It writes
# its arguments, one a line, to args.txt and its process id to pid.txt beside itself; then,
# when sleep.txt is there, it sleeps that many seconds (as the same process), otherwise it
# exits with the code in exit-code.txt (0 without one).
here=$(dirname "$0")
echo $$ > "$here/pid.txt.part" && mv "$here/pid.txt.part" "$here/pid.txt"
: > "$here/args.txt.part"
for argument in "$@"; do
  printf '%s\n' "$argument" >> "$here/args.txt.part"
done
mv "$here/args.txt.part" "$here/args.txt"
if [ -f "$here/sleep.txt" ]; then
  exec sleep "$(cat "$here/sleep.txt")"
fi
if [ -f "$here/exit-code.txt" ]; then
  exit "$(cat "$here/exit-code.txt")"
fi
exit 0
