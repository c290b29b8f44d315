#!/bin/sh
# Checks the Debian package as a fresh Debian machine gets it: in a minimal root made by
# scripts/make-debian-root.sh, `apt-get install ./PACKAGE.deb` pulls every dependency; the
# installed player starts under Xvfb with a private session bus and registers its tray icon with a
# notification-area host of the tests' own; the autostart entry it writes names the installed
# program; `apt-get remove` leaves no file of the package.
#
#   sudo sh scripts/check-deb-fresh-root.sh DIR PACKAGE.deb [SUITE]   (SUITE: bookworm, the default)
#
# DIR must not exist yet (only a new root shows that the dependencies come with the package), or
# be a root this script or check-fresh-root.sh made. Needs root, the Debian mirror, and this
# repository's npm packages (npm ci): the tray host runs on this machine and reaches the root's
# session bus through its socket. The player holds the single-instance port of this network
# namespace while it runs: not beside scripts/test.sh in the same one.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
dir=${1:?usage: check-deb-fresh-root.sh DIR PACKAGE.deb [SUITE]}
deb=${2:?usage: check-deb-fresh-root.sh DIR PACKAGE.deb [SUITE]}
suite=${3:-bookworm}
[ "$(id -u)" -eq 0 ] || { echo "check-deb-fresh-root: needs root" >&2; exit 1; }
[ -f "$deb" ] || { echo "check-deb-fresh-root: no package $deb" >&2; exit 1; }
PATH="/usr/local/bin:$PATH"
[ -d "$dir/usr" ] || sh "$here/make-debian-root.sh" "$dir" "$suite"
dir=$(cd "$dir" && pwd)
package=$(dpkg-deb -f "$deb" Package)
say() { echo "check-deb-fresh-root: $*"; }

. "$here/root-mounts.sh"
# Whatever still runs inside the root (the player, its display, its bus) ends with this script.
end_root_processes() {
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$dir" ] && kill "${p#/proc/}" 2>/dev/null
  done
  return 0
}
cleanup() {
  end_root_processes
  unmount_root
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mount_root

in_root() {
  chroot "$dir" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}
apt_root() { in_root apt-get -o DPkg::Lock::Timeout=600 -y -q "$@"; }

# 1. The package with what it depends on, and nothing else.
cp "$deb" "$dir/root/"
apt_root update >/dev/null
before=$(in_root dpkg-query -W -f '${Package}\n' | wc -l)
apt_root install --no-install-recommends "/root/$(basename "$deb")" >"$dir/root/deb-install.log" 2>&1 ||
  { tail -n 30 "$dir/root/deb-install.log"; say "FAILED: apt-get install of the package"; exit 1; }
after=$(in_root dpkg-query -W -f '${Package}\n' | wc -l)
in_root dpkg -L "$package" >"$dir/root/deb-files"
say "installed $package ($(wc -l <"$dir/root/deb-files") paths): $((after - before)) packages new in the root"
in_root sh -c "ldd /usr/bin/SonvellaRarodo | grep 'not found'" && { say "FAILED: libraries missing"; exit 1; }

# 2. The installed player on a private display and session bus. Only now the check's own tools
# come in: a display server and the bus daemon.
apt_root install --no-install-recommends xvfb xauth dbus >/dev/null 2>&1
session=/tmp/sonvella-session
rm -rf "$dir$session"
mkdir -p "$dir$session/run" "$dir$session/home"
chmod 700 "$dir$session/run"
cp "$here/with-xvfb.sh" "$dir/root/with-xvfb.sh"
cat >"$dir/root/run-player.sh" <<EOF
set -eu
export HOME=$session/home XDG_RUNTIME_DIR=$session/run
dbus-daemon --session --address=unix:path=$session/bus --nofork --nopidfile 2>$session/bus.log &
bus=\$!
# The player starts once the tray host holds the watcher's name.
while [ ! -e $session/host-ready ]; do sleep 0.1; done
export DBUS_SESSION_BUS_ADDRESS=unix:path=$session/bus
/usr/bin/SonvellaRarodo >$session/player.log 2>&1 || echo "exit \$?" >>$session/player.log
kill \$bus
EOF
in_root sh /root/with-xvfb.sh sh /root/run-player.sh &
player=$!
rc=0
node "$repo/tests/package/fresh-root-tray.mjs" "$dir$session" "$package" || rc=$?
[ "$rc" -eq 0 ] || end_root_processes
wait "$player" || true
if [ "$rc" -ne 0 ]; then
  sed 's/^/    player: /' "$dir$session/player.log" 2>/dev/null || true
  say "FAILED: the installed player"; exit 1
fi

# 3. Removal leaves no file of the package; folders stay only where another package owns them.
apt_root remove "$package" >/dev/null 2>&1
left=""
while IFS= read -r path; do
  [ "$path" = "/." ] && continue
  if [ -L "$dir$path" ] || [ -f "$dir$path" ]; then
    left="$left $path"
  elif [ -d "$dir$path" ] && ! in_root dpkg-query -S "$path" >/dev/null 2>&1; then
    left="$left $path/"
  fi
done <"$dir/root/deb-files"
if [ -n "$left" ]; then
  say "FAILED: left after apt-get remove:$left"; exit 1
fi
say "apt-get remove left nothing of $package"
say "passed"
