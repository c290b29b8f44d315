#!/bin/sh
# Builds the release files with the station's real addresses (the linux and windows presets),
# signs the Windows programs when a certificate is given, and writes the checksums beside them:
#
#   sh scripts/make-release.sh [--sign PKCS12 --password-file FILE [--timestamp URL]]
#                              [--windows-from BUILD] [OUT]           (OUT: build/release)
#
#   OUT/sonvella-rarodo_<version>_amd64.deb     Debian package (CPack)
#   OUT/SonvellaRarodo-<version>-setup.exe      Windows per-user installer (makensis)
#   OUT/SonvellaRarodo.exe                      the Windows program alone, as the installer ships it
#   OUT/SonvellaRarodo.exe.debug                its symbols and line tables, for crash addresses only
#                                               (the program's debug link names this file)
#   OUT/SHA256SUMS                              checked with: cd OUT && sha256sum -c SHA256SUMS
#
# Signing (Authenticode, SHA-256, Debian's osslsigncode) covers the program, the installer and the
# uninstaller the installer writes; the options may come from the environment instead:
#   SONVELLA_SIGN_PKCS12         --sign           the certificate with its key (PKCS#12)
#   SONVELLA_SIGN_PASSWORD_FILE  --password-file  a file holding its password (read by osslsigncode only)
#   SONVELLA_SIGN_TIMESTAMP      --timestamp      an RFC 3161 timestamp server
# --windows-from BUILD makes only the Windows files, from a Windows build folder already built.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
fail() { echo "make-release: $*" >&2; exit 2; }
absolute() { case "$1" in /*) printf '%s\n' "$1" ;; *) printf '%s\n' "$PWD/$1" ;; esac; }

out= windows_from=
while [ $# -gt 0 ]; do
  case "$1" in
    --sign) [ $# -ge 2 ] || fail "--sign needs a PKCS#12 file"; SONVELLA_SIGN_PKCS12=$2; shift 2 ;;
    --password-file) [ $# -ge 2 ] || fail "--password-file needs a file"; SONVELLA_SIGN_PASSWORD_FILE=$2; shift 2 ;;
    --timestamp) [ $# -ge 2 ] || fail "--timestamp needs an address"; SONVELLA_SIGN_TIMESTAMP=$2; shift 2 ;;
    --windows-from) [ $# -ge 2 ] || fail "--windows-from needs a build folder"; windows_from=$(absolute "$2"); shift 2 ;;
    -*) fail "unknown option $1" ;;
    *) [ -z "$out" ] || fail "one output folder only"; out=$(absolute "$1"); shift ;;
  esac
done
out=${out:-$root/build/release}

pkcs12=${SONVELLA_SIGN_PKCS12:-} passfile=${SONVELLA_SIGN_PASSWORD_FILE:-}
if [ -n "$pkcs12" ] || [ -n "$passfile" ]; then
  [ -n "$pkcs12" ] && [ -n "$passfile" ] || fail "signing needs both the certificate (--sign) and its password file (--password-file)"
  [ -r "$pkcs12" ] || fail "cannot read the certificate $pkcs12"
  [ -r "$passfile" ] || fail "cannot read the password file $passfile"
  SONVELLA_SIGN_PKCS12=$(absolute "$pkcs12") SONVELLA_SIGN_PASSWORD_FILE=$(absolute "$passfile")
  export SONVELLA_SIGN_PKCS12 SONVELLA_SIGN_PASSWORD_FILE
  if [ -n "${SONVELLA_SIGN_TIMESTAMP:-}" ]; then
    export SONVELLA_SIGN_TIMESTAMP
  else
    echo "make-release: no timestamp server given: the signatures lapse with the certificate"
  fi
  signing=1
else
  unset SONVELLA_SIGN_PKCS12 SONVELLA_SIGN_PASSWORD_FILE SONVELLA_SIGN_TIMESTAMP
  echo "make-release: no certificate given (--sign, --password-file): the Windows programs are unsigned"
  signing=0
fi

cd "$root"
cache() { sed -n "s/^$2:STRING=//p" "$1/CMakeCache.txt"; }
if [ -z "$windows_from" ]; then
  cmake --preset linux >/dev/null
  cmake --build --preset linux --target package
  cmake --preset windows >/dev/null
  cmake --build --preset windows --target installer
  windows=$root/build/windows
else
  windows=$windows_from
fi
[ -f "$windows/CMakeCache.txt" ] || fail "no Windows build in $windows"
version=$(cache "$windows" SONVELLA_VERSION)
id=$(cache "$windows" SONVELLA_PRODUCT_ID)
name=$(cache "$windows" SONVELLA_PRODUCT_NAME)
site=$(cache "$windows" SONVELLA_SITE_URL)
exe="$id.exe"
setup="$id-$version-setup.exe"
[ -f "$windows/release/$exe" ] || fail "$windows/release/$exe is not built"

rm -rf "$out"
mkdir -p "$out"
files=
if [ -z "$windows_from" ]; then
  deb="$(cache build/linux SONVELLA_PACKAGE_NAME)_$(cache build/linux SONVELLA_VERSION)_amd64.deb"
  cp "build/linux/$deb" "$out/"
  files=$deb
fi
cp "$windows/release/$exe" "$windows/release/$exe.debug" "$out/"
if [ "$signing" -eq 1 ]; then
  sh "$root/scripts/sign-windows.sh" "$out/$exe" "$name" "$site"
fi
# Made again from the program just published, so that it ships the signed one.
sh "$windows/make-installer.sh" "$out/$setup" "$version" "$out/$exe"
files="$files $setup $exe $exe.debug"
# shellcheck disable=SC2086 # the names hold no spaces
(cd "$out" && sha256sum $files >SHA256SUMS && sha256sum -c --quiet SHA256SUMS)
ls -l "$out"
