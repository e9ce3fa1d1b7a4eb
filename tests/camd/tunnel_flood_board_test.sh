#!/bin/bash
# Unpaired RTSP-over-HTTP POST halves from the LAN cannot take camd down:
# 2,000 of them from one address, then 2,000 from 40 addresses, each burst
# held open while a new RTSP viewer (ffprobe over TCP) asks for stream0.
# camd's worker must stay the same process, its open descriptors bounded
# (far under 1024 and its descriptor limit), the viewer served, and its log
# free of a crash.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
nv="$repo/board/ctl nvram"
log=/tmp/camd_tunnel_flood.log
py=/usr/bin/python3
client=$repo/tests/camd/tunnel_flood_client.py
work=/var/tmp/tunnel_flood
rm -rf "$work"; mkdir -p "$work"
pw=Flood-Test-3
fails=0
fail() {
	echo "FAIL: $*" >&2
	fails=$((fails + 1))
}
lan() { "$repo/board/ctl" lan -- "$@"; }
# The worker: the camd process whose parent is the camd supervisor.
worker() {
	local p pp
	for p in $(pgrep -x camd); do
		pp=$(ps -o ppid= -p "$p" | tr -d ' ')
		[[ $(cat "/proc/$pp/comm" 2>/dev/null) == camd ]] && echo "$p"
	done
}
fds() { ls "/proc/$1/fd" 2>/dev/null | wc -l; }

$nv set user.account0 admin >/dev/null
$nv set user.password0 "$pw" >/dev/null
$nv set user.group0 1 >/dev/null
$nv commit >/dev/null
: >"$log"
start_camd
pid=$(worker)
[[ $pid =~ ^[0-9]+$ ]] || { echo "FAIL: no camd worker ($pid)" >&2; exit 1; }
limit=$(awk '/^Max open files/ { print $4 }' "/proc/$pid/limits")
echo "camd worker $pid: $(fds "$pid") descriptors open, limit $limit"

lanif=$(lan ip -o -4 addr show | awk '$4 == "192.0.2.1/24" { print $2 }')
forty=
for i in $(seq 100 139); do
	lan ip addr add "192.0.2.$i/24" dev "$lanif" || fail "LAN address 192.0.2.$i"
	forty+=${forty:+,}192.0.2.$i
done

# flood NAME SOURCES: 2,000 halves from SOURCES, held while a viewer probes.
flood() {
	local name=$1 sources=$2 out=$work/$1.out hold=$work/$1.hold peak base
	base=$(fds "$pid")
	: >"$out"
	lan "$py" "$client" 2000 "$sources" "$pid" "$hold" >"$out" 2>&1 &
	local flooder=$!
	wait_for 180 grep -q "^flood: tried=" "$out" || fail "$name: the flood did not finish"
	cat "$out"
	grep -q "tried=2000 " "$out" || fail "$name: fewer than 2000 halves tried"
	# A new viewer while the halves are held.
	lan timeout 120 ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name -of default=nw=1 \
		"rtsp://admin:$pw@192.0.2.10/stream0" >"$work/$name.probe" 2>&1
	grep -q "codec_name=h264" "$work/$name.probe" || fail "$name: no viewer served: $(head -5 "$work/$name.probe")"
	touch "$hold"
	wait "$flooder" || fail "$name: the flood client failed"
	cat "$out" | tail -1
	peak=$(sed -n 's/^flood: peak_fds=\([0-9-]*\)$/\1/p' "$out" | tail -1)
	[[ $(worker) == "$pid" ]] || fail "$name: camd's worker is gone (now: $(worker))"
	[[ -n $peak ]] && ((peak > 0 && peak < limit)) || fail "$name: $peak descriptors open at the peak, limit $limit"
	# All a flood may hold is the web server's workers and queue and the
	# few parked halves, well under 200; unbounded halves reach 1024 and more.
	((peak <= base + 300)) || fail "$name: $peak descriptors open at the peak, $base before the flood"
	# The halves are held no longer than the tunnel's wait: the count falls back.
	wait_for 60 sh -c "[ \$(ls /proc/$pid/fd | wc -l) -le $((base + 50)) ]" ||
		fail "$name: still $(fds "$pid") descriptors open after the flood"
	echo "$name: peak $peak descriptors, $(fds "$pid") after"
}
flood one_address 192.0.2.1
flood forty_addresses "$forty"

[[ $(lan curl -s -o /dev/null -w '%{http_code}' --max-time 20 "$cam/") == 200 ]] || fail "web server gone at the end"
if grep -E -q "Received exception signal|Child process terminated|Segmentation fault" "$log"; then
	grep -E -m 5 "Received exception signal|Child process terminated|Segmentation fault" "$log" >&2
	fail "camd crashed"
fi
grep -q "reboot" /var/log/board/journal 2>/dev/null && fail "the board was rebooted: $(grep -m 3 reboot /var/log/board/journal)"
(( fails == 0 )) && check_camd_log
echo "tunnel flood board test: $fails failure(s)"
((fails == 0))
