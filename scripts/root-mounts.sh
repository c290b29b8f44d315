# Sourced by the fresh-root checks: mounts what programs in the chroot at $dir need (proc, sys,
# dev, dev/pts, a private dev/shm) and unmounts them with unmount_root (which the caller's
# exit trap runs).
mounted=""
unmount_root() {
  for m in $mounted; do umount -l "$dir/$m" 2>/dev/null || true; done
  mounted=""
}
mount_one() {
  m=$1; shift
  mountpoint -q "$dir/$m" && return 0
  mkdir -p "$dir/$m"
  mount "$@" "$dir/$m"
  mounted="$m $mounted"
}
mount_root() {
  mount_one proc -t proc proc
  mount_one sys -t sysfs sys
  mount_one dev --bind /dev
  mount_one dev/pts --bind /dev/pts
  mount_one dev/shm -t tmpfs -o mode=1777 shm
}
