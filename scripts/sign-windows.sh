#!/bin/sh
# Signs a Windows program in place with Authenticode (Debian's osslsigncode), SHA-256:
#
#   sh scripts/sign-windows.sh FILE [DESCRIPTION [URL]]
#
#   SONVELLA_SIGN_PKCS12          the certificate with its key, a PKCS#12 file
#   SONVELLA_SIGN_PASSWORD_FILE   a file holding its password: osslsigncode reads it from there,
#                                 so it never shows on a command line or in a log
#   SONVELLA_SIGN_TIMESTAMP       an RFC 3161 timestamp server (optional); with it a signature
#                                 stays valid after the certificate expires
set -eu
[ $# -ge 1 ] && [ $# -le 3 ] || { echo "usage: $0 FILE [DESCRIPTION [URL]]" >&2; exit 2; }
file=$1 description=${2-} url=${3-}
pkcs12=${SONVELLA_SIGN_PKCS12:?sign-windows: SONVELLA_SIGN_PKCS12 names no certificate}
passfile=${SONVELLA_SIGN_PASSWORD_FILE:?sign-windows: SONVELLA_SIGN_PASSWORD_FILE names no password file}
for f in "$pkcs12" "$passfile" "$file"; do
  [ -r "$f" ] || { echo "sign-windows: cannot read $f" >&2; exit 1; }
done
set -- -pkcs12 "$pkcs12" -readpass "$passfile" -h sha256
[ -z "$description" ] || set -- "$@" -n "$description"
[ -z "$url" ] || set -- "$@" -i "$url"
[ -z "${SONVELLA_SIGN_TIMESTAMP:-}" ] || set -- "$@" -ts "$SONVELLA_SIGN_TIMESTAMP"
signed="$file.signed"
rm -f "$signed"
if ! osslsigncode sign "$@" -in "$file" -out "$signed" >"$signed.log" 2>&1; then
  cat "$signed.log" >&2
  rm -f "$signed" "$signed.log"
  echo "sign-windows: could not sign $file" >&2
  exit 1
fi
rm -f "$signed.log"
cat "$signed" >"$file"  # in place: the file keeps its mode
rm -f "$signed"
echo "sign-windows: signed $file"
