#!/bin/sh
# Adds a certificate to a Firefox profile's certificate database as a trusted CA.
# Run by zelvo-cert-tool as the profile's user, in the folder that holds the certificate:
#   install_certificate.sh <Firefox folder> <nickname> <certificate file> <profile folder>
# Exits with certutil's code (0: the profile trusts the certificate). An earlier certificate
# of the same nickname is removed first, so a renewed CA replaces the former one.
CERTUTIL=/usr/bin/certutil

if [ "$#" -ne 4 ]; then
  echo "usage: $0 <Firefox folder> <nickname> <certificate file> <profile folder>" >&2
  exit 2
fi
nickname=$2
certificate=$3
database=sql:$4

attempt=0
while [ "$attempt" -lt 16 ] && "$CERTUTIL" -D -d "$database" -n "$nickname" 2>/dev/null; do
  attempt=$((attempt + 1))
done
exec "$CERTUTIL" -A -d "$database" -n "$nickname" -t "C,," -i "$certificate"
