#!/bin/sh
# Makes a minimal Debian root (debootstrap minbase) at a given path, with nothing in it but
# this machine's package-client configuration, as a fresh Debian machine would have:
#
#   sh scripts/make-debian-root.sh DIR [SUITE]     (SUITE: bookworm, the default, or trixie)
#
# Copied in: the Debian apt sources (other vendors' lists need keyrings a fresh machine lacks),
# the apt.conf.d files that set Acquire:: options (proxies, date checks of snapshot mirrors),
# resolv.conf, npm's configuration files and the locally added CA certificates (a TLS-inspecting
# egress proxy needs them for the npm registry). Needs root and debootstrap.
set -eu
dir=${1:?usage: make-debian-root.sh DIR [SUITE]}
suite=${2:-bookworm}
[ "$(id -u)" -eq 0 ] || { echo "make-debian-root: needs root" >&2; exit 1; }
if ! command -v debootstrap >/dev/null 2>&1; then
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends debootstrap >/dev/null
fi
if [ -e "$dir" ] && [ -n "$(ls -A "$dir" 2>/dev/null)" ]; then
  echo "make-debian-root: $dir exists and is not empty" >&2; exit 1
fi

# The Debian sources this machine uses; their first URI is the mirror debootstrap fetches from.
sources=""
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && grep -Eq '^[^#]*debian\.(org|net)|debian-archive-keyring' "$f" && sources="$sources $f"
done
mirror=$(cat $sources /dev/null | grep -v '^[[:space:]]*#' | grep -Eo 'https?://[^ ]+/debian/?' |
  grep -v security | head -n 1 || true)
mirror=${mirror:-http://deb.debian.org/debian}

mkdir -p "$dir"
debootstrap --variant=minbase "$suite" "$dir" "$mirror" >"$dir.debootstrap.log" 2>&1 ||
  { echo "make-debian-root: debootstrap failed, see $dir.debootstrap.log" >&2; exit 1; }
rm -f "$dir.debootstrap.log"

host_suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
rm -f "$dir/etc/apt/sources.list"
for f in $sources; do
  mkdir -p "$dir$(dirname "$f")"
  sed "s/\b$host_suite\b/$suite/g" "$f" >"$dir$f"
done
# Only the machine's own settings: a package's file (appstream's sets Acquire::IndexTargets)
# would meet its package again in the root, as a conffile dpkg asks about.
for f in /etc/apt/apt.conf.d/*; do
  [ -f "$f" ] && grep -q '^[[:space:]]*Acquire' "$f" && ! dpkg -S "$f" >/dev/null 2>&1 &&
    cp "$f" "$dir/etc/apt/apt.conf.d/"
done
cp -L /etc/resolv.conf "$dir/etc/resolv.conf"
for f in /etc/npmrc /usr/etc/npmrc /root/.npmrc; do
  [ -f "$f" ] && mkdir -p "$dir$(dirname "$f")" && cp -p "$f" "$dir$f"
done
if [ -d /usr/local/share/ca-certificates ]; then
  mkdir -p "$dir/usr/local/share/ca-certificates"
  cp -r /usr/local/share/ca-certificates/. "$dir/usr/local/share/ca-certificates/"
fi
# Until the ca-certificates package builds its own bundle, clients find this machine's.
if [ -f /etc/ssl/certs/ca-certificates.crt ]; then
  mkdir -p "$dir/etc/ssl/certs"
  cp /etc/ssl/certs/ca-certificates.crt "$dir/etc/ssl/certs/"
fi
echo "make-debian-root: minimal Debian $suite root in $dir (mirror $mirror)"
