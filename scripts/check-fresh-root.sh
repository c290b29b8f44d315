#!/bin/sh
# Checks that the two README commands pass on a fresh machine: makes a minimal Debian root
# (scripts/make-debian-root.sh), clones this repository's current branch into it, and runs
# scripts/run-demo.sh, then scripts/test.sh, each in a chroot with a bare environment as root,
# printing the wall time of each.
#
#   sudo sh scripts/check-fresh-root.sh DIR [SUITE]     (SUITE: bookworm, the default, or trixie)
#
# DIR must not exist yet, or be a root this script made (then the clone is made afresh). The
# tests use the fixed ports 47823 and 47880 of the network namespace this runs in.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
dir=${1:?usage: check-fresh-root.sh DIR [SUITE]}
suite=${2:-bookworm}
[ "$(id -u)" -eq 0 ] || { echo "check-fresh-root: needs root" >&2; exit 1; }
[ -d "$dir/usr" ] || sh "$here/make-debian-root.sh" "$dir" "$suite"
dir=$(cd "$dir" && pwd)

branch=$(git -C "$repo" rev-parse --abbrev-ref HEAD)
rm -rf "$dir/root/sonvella"
git clone -q --branch "$branch" "$repo" "$dir/root/sonvella"
echo "check-fresh-root: cloned $branch ($(git -C "$dir/root/sonvella" rev-parse --short HEAD)) into $dir/root/sonvella"

. "$here/root-mounts.sh"
trap unmount_root EXIT
trap 'exit 130' INT TERM
mount_root

status=0
for cmd in scripts/run-demo.sh scripts/test.sh; do
  start=$(date +%s)
  rc=0
  chroot "$dir" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    sh -c 'cd /root/sonvella && sh "$0"' "$cmd" >"$dir/root/$(basename "$cmd" .sh).log" 2>&1 || rc=$?
  took=$(($(date +%s) - start))
  echo "check-fresh-root: $cmd exited $rc after $((took / 60)) min $((took % 60)) s (log: $dir/root/$(basename "$cmd" .sh).log)"
  grep -E '^(install-deps|run-demo|test\.sh): ' "$dir/root/$(basename "$cmd" .sh).log" | sed 's/^/    /'
  [ "$rc" -eq 0 ] || status=1
done
exit "$status"
