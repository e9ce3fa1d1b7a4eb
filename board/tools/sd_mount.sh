#!/bin/bash
# Stand-in for the device's /etc/udev/scripts/mount.sh DEVNODE: mounts the
# node's file system at /media/<node name>, as the device's udev rules do
# on insertion. A whole card that has a partition carries no file system of
# its own, so only its partitions are mounted.
self=$(readlink -f "$0")
source "${self%/*}/lib.sh"
board_journal udev "mount.sh $*"
dev=${1:-}
[[ $dev == /dev/mmcblk* && -b $dev ]] || { echo "mount.sh: no block device $dev" >&2; exit 1; }
if [[ $dev != *p[0-9] && -b ${dev}p1 ]]; then
	board_journal udev "mount.sh $dev: partitioned, nothing to mount"
	exit 0
fi
name=${dev#/dev/}
if grep -q " /media/$name " /proc/mounts; then
	exit 0
fi
mkdir -p "/media/$name"
if mount -t ext4 -o rw,noatime "$dev" "/media/$name" 2>/tmp/.mount.err.$$; then
	board_journal udev "mounted $dev on /media/$name"
	rm -f /tmp/.mount.err.$$
	exit 0
fi
board_journal udev "mount $dev failed: $(cat /tmp/.mount.err.$$)"
rm -f /tmp/.mount.err.$$
rmdir "/media/$name" 2>/dev/null
exit 1
