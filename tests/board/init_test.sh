#!/bin/bash
# Runs inside a freshly booted board (camd_add_board_test): what board init
# builds and what a program on the board can and cannot do.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
fail() {
	echo "FAIL: $*" >&2
	exit 1
}

# Only the board's processes are visible, init is PID 1, orphans are reaped.
[[ $(ps -o comm= -p 1) == init ]] || fail "PID 1 is $(ps -o comm= -p 1)"
procs=$(ps -e -o comm=)
grep -qx ctest <<<"$procs" && fail "host processes are visible"
n=$(ps -e --no-headers | wc -l)
((n < 20)) || fail "$n processes visible: $(ps -e -o comm= | tr '\n' ' ')"
sh -c 'sleep 0.1 &'
for ((i = 0; i < 600; i++)); do
	[[ $(ps -e -o stat=) == *Z* ]] || break
	sleep 0.1
done
[[ $(ps -e -o stat=) == *Z* ]] && fail "zombie left: $(ps -e -o stat=,comm=)"

# Capabilities: nothing that acts on the host's clock, power or kernel; real-
# time scheduling stays.
caps=$(capsh --decode="$(awk '/^CapBnd/ {print $2}' /proc/self/status)")
for c in cap_sys_time cap_sys_boot cap_sys_module; do
	[[ $caps == *$c* ]] && fail "the board has $c"
done
chrt -r 90 true || fail "SCHED_RR refused"
# reboot(2) with a wrong magic number: EPERM without CAP_SYS_BOOT (EINVAL
# with it); it never acts either way.
errno=$(/usr/bin/python3 -c 'import ctypes; l = ctypes.CDLL(None, use_errno=True); l.syscall(169, 0, 0, 0, 0); print(ctypes.get_errno())')
[[ $errno == 1 ]] || fail "reboot(2) gave errno $errno, not EPERM"

# A clean environment with the board's clock.
[[ -z ${TZ+x} ]] || fail "TZ is set"
[[ $PATH == /usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin ]] || fail "PATH is $PATH"
[[ $LD_PRELOAD == */lib/libboard_clock_fix.so:/usr/lib/*/faketime/libfaketimeMT.so.1 ]] ||
	fail "not the board's preload: $LD_PRELOAD"
for lib in ${LD_PRELOAD//:/ }; do
	[[ -f $lib ]] || fail "no $lib"
done
[[ $(cat /run/board/clock) == +0 ]] || fail "clock offset $(cat /run/board/clock)"

# Sleeping works with the clock offset (on the monotonic clock too). The
# board shares one set of libfaketime's objects, which outlives the programs
# and subshells of this script (every program started below opens them).
echo +3600 >/run/board/clock
/usr/bin/python3 -c 'import time; time.sleep(0.01)' || fail "python's sleep fails on the board"
[[ $(date +%s) -gt $(($(env -u LD_PRELOAD date +%s) + 3500)) ]] || fail "the offset is not seen"
echo +0 >/run/board/clock
faketime_objects=$(ls /dev/shm | grep -c faketime || true)
[[ $faketime_objects == 2 ]] || fail "/dev/shm holds $(ls /dev/shm)"

# /dev holds only the board's devices; the file systems of every boot.
devs=$(ls /dev | tr '\n' ' ')
[[ $devs == "fd full null ptmx pts random shm stderr stdin stdout tty ttyS0 ttyS1 ttyS2 ttyS3 ttyS4 urandom watchdog zero " ]] ||
	fail "/dev holds $devs"
[[ -c /dev/null && -f /dev/watchdog && -e /dev/pts/ptmx ]] || fail "/dev nodes"
for m in /tmp /run /dev /dev/shm /sys/class; do
	[[ $(findmnt -n -o FSTYPE "$m") == tmpfs ]] || fail "$m is not a tmpfs"
done
[[ $(findmnt -n -o FSTYPE /dev/pts) == devpts ]] || fail "/dev/pts"
[[ -d /sys/class/net && ! -e /sys/class/block && ! -e /sys/class/tty ]] ||
	fail "/sys/class holds $(ls /sys/class)"
[[ $(ls /sys/class/net | tr '\n' ' ') == "eth0 lo " ]] || fail "/sys/class/net holds $(ls /sys/class/net)"
for d in /www /etc/ipcam /emmc /media /etc/pki; do
	[[ -d $d ]] || fail "no $d"
done

# Kernel settings: read-only but the board's own network ones; drop_caches
# is a plain file.
echo 3 >/proc/sys/vm/drop_caches
[[ $(cat /proc/sys/vm/drop_caches) == 3 ]] || fail "drop_caches is not the board's file"
(echo 1 >/proc/sys/vm/overcommit_memory) 2>/dev/null && fail "a host kernel setting is writable"
(echo 0 >/sys/kernel/mm/transparent_hugepage/khugepaged/defrag) 2>/dev/null && fail "sysfs is writable"
echo 1 >/proc/sys/net/ipv4/ip_forward || fail "the board's network settings are not writable"

# The sources and the build are there, read-only.
[[ -x $repo/board/run ]] || fail "no $repo"
if touch "$repo/.board-write-test" 2>/dev/null; then
	rm -f "$repo/.board-write-test"
	fail "the repository is writable from the board"
fi

# Tool stand-ins at their device paths.
[[ $(readlink /sbin/reboot) == "$repo/board/tools/reboot" ]] || fail "/sbin/reboot is $(readlink /sbin/reboot)"
[[ $(readlink /bin/busybox) == "$repo/board/tools/busybox" ]] || fail "/bin/busybox"
[[ $(busybox echo hi) == hi ]] || fail "busybox applet"

# The journal: readable with board/ctl, one "<time> <source> <text>" line per
# event.
journal=$("$repo/board/ctl" journal)
grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6} init boot 1$' <<<"$journal" ||
	fail "no boot line in: $journal"
grep -Eq ' init camd not started \(--no-camd\)$' <<<"$journal" ||
	fail "camd was not left out as --no-camd asks"

# The LAN namespace: the board's files, its own network.
echo shared >/tmp/lan-check
out=$("$repo/board/ctl" lan -- sh -c 'cat /tmp/lan-check; ip -4 -o addr show dev eth0')
[[ $out == shared*192.0.2.1/24* ]] || fail "LAN namespace: $out"
[[ $(ip -4 -o addr show dev eth0) == *192.0.2.10/24* ]] || fail "board eth0"
[[ $(ip route show 224.0.0.0/4) == *"dev eth0 "*"src 192.0.2.10"* ]] || fail "no multicast route"
echo "board.init: all checks passed"
