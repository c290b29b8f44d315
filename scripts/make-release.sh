#!/bin/sh
# Builds the two release files with the station's real addresses (the linux and windows presets)
# and writes their checksums beside them:
#
#   sh scripts/make-release.sh [OUT]        (OUT: build/release)
#
#   OUT/sonvella-rarodo_<version>_amd64.deb     Debian package (CPack)
#   OUT/SonvellaRarodo-<version>-setup.exe      Windows per-user installer (makensis)
#   OUT/SHA256SUMS                              checked with: cd OUT && sha256sum -c SHA256SUMS
set -eu
cd "$(dirname "$0")/.."
out=${1:-build/release}
cmake --preset linux >/dev/null
cmake --build --preset linux --target package
cmake --preset windows >/dev/null
cmake --build --preset windows --target installer

version=$(sed -n 's/^SONVELLA_VERSION:STRING=//p' build/linux/CMakeCache.txt)
package=$(sed -n 's/^SONVELLA_PACKAGE_NAME:STRING=//p' build/linux/CMakeCache.txt)
id=$(sed -n 's/^SONVELLA_PRODUCT_ID:STRING=//p' build/windows/CMakeCache.txt)
deb="${package}_${version}_amd64.deb"
setup="$id-$version-setup.exe"
rm -rf "$out"
mkdir -p "$out"
cp "build/linux/$deb" "build/windows/$setup" "$out/"
(cd "$out" && sha256sum "$deb" "$setup" >SHA256SUMS && sha256sum -c --quiet SHA256SUMS)
ls -l "$out"
