#!/bin/bash
# Stand-in for the device's /etc/udev/scripts/umount.sh DEVNODE: detaches
# every mount of the node (lazily, as the device's script does) and removes
# the mount directories under /media.
self=$(readlink -f "$0")
source "${self%/*}/lib.sh"
board_journal udev "umount.sh $*"
dev=${1:-}
[[ $dev == /dev/mmcblk* ]] || { echo "umount.sh: no SD node $dev" >&2; exit 1; }
while read -r src dir _; do
	[[ $src == "$dev" ]] || continue
	dir=$(printf '%b' "$dir")
	umount -l "$dir" && board_journal udev "unmounted $dev from $dir"
	[[ $dir == /media/* ]] && rmdir "$dir" 2>/dev/null
done < <(tac /proc/mounts)
exit 0
