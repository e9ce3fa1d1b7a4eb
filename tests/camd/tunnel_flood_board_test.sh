#!/bin/bash
# Floods from the LAN cannot take camd down or shut other clients out.
# Unpaired RTSP-over-HTTP POST halves: 2,000 of them from one address, then
# 2,000 from 40 addresses, each burst held open while a new RTSP viewer
# (ffprobe over TCP) asks for stream0. camd's worker must stay the same
# process, its open descriptors bounded (far under 1024 and its descriptor
# limit), the viewer served, and its log free of a crash.
# Slow requests: bodies sent a byte every 0.5 s are closed at the request
# deadline while a new client is answered; a slow body does not hold up an
# account reload nor the logins after it; heads trickled over 200
# connections from 10 addresses leave a client from a fresh address served,
# on the web port and on the RTSP port (its wait is printed).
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

# ---- slow requests ----
slow=$repo/tests/camd/slow_client.py
# probe PORT SOURCE NAME: a request from a fresh address while slow clients
# are held must be answered (a generous deadline; the wait is printed).
probe() {
	local out
	out=$(lan "$py" "$slow" probe "$1" "$2" 60)
	echo "$3: $out"
	[[ $out == "probe: answered in "* ]] || fail "$3: a new client from $2 was not answered: $out"
}

# Slow bodies: 16 POSTs to /server from each of 3 addresses, a body byte
# every 0.5 s (the 100-byte bodies would take 50 s): more than the web
# server's workers. Each is closed at the request deadline; a new client is
# answered meanwhile.
out=$work/bodies.out
: >"$out"
lan "$py" "$slow" body 48 192.0.2.100,192.0.2.101,192.0.2.102 100 >"$out" 2>&1 &
bodies=$!
wait_for 60 grep -q "^body: started" "$out" || fail "slow bodies: not started: $(tail -3 "$out")"
probe 80 192.0.2.130 "slow bodies"
wait "$bodies"
tail -1 "$out"
grep -q "^body: closed=48 of 48," "$out" || fail "slow bodies: not all closed by camd before their end: $(tail -1 "$out")"

# A slow body and an account change: the accounts are reloaded while the
# body is still coming (nothing it holds blocks the reload), and logins,
# the new account's too, are answered.
out=$work/reload.out
: >"$out"
reloads() { grep -c "User account info updated already ... done" "$log"; }
before=$(reloads)
lan "$py" "$slow" body 1 192.0.2.103 100 >"$out" 2>&1 &
bodies=$!
wait_for 60 grep -q "^body: started" "$out" || fail "reload: the slow body did not start"
request --digest -u "admin:$pw" "/system?user.account1=oper&user.password1=Oper-pw-4&user.group1=2"
[[ $(status) == 200 ]] || fail "reload: creating an account gave $(status)"
wait_for 60 sh -c "[ \$(grep -c 'User account info updated already ... done' '$log') -gt $before ]" ||
	fail "reload: the accounts were not reloaded with a slow body held"
reloaded=$(date +%s.%N)
request --digest -u "admin:$pw" /network?get=http.port
[[ $(status) == 200 ]] || fail "reload: the administrator's request gave $(status)"
request --digest -u oper:Oper-pw-4 /network?get=http.port
[[ $(status) == 200 ]] || fail "reload: the new account's login gave $(status)"
wait "$bodies"
cat "$out"
closed=$(sed -n 's/^body: closed after .* s at \([0-9.]*\)$/\1/p' "$out")
[[ -n $closed ]] || fail "reload: the slow body was not closed by camd"
[[ -n $closed ]] && awk -v r="$reloaded" -v c="$closed" 'BEGIN { exit !(r < c) }' ||
	fail "reload: the accounts were reloaded only once the slow body had ended ($reloaded, body closed $closed)"
[[ -n $closed ]] && echo "reload: the accounts were reloaded $(awk -v r="$reloaded" -v c="$closed" 'BEGIN { printf "%.1f", c - r }') s before the slow body was closed"

# Trickled heads: 200 connections from 10 addresses, a byte a second each,
# those closed opened again; clients from fresh addresses are answered.
ten=192.0.2.110
for i in $(seq 111 119); do ten+=,192.0.2.$i; done
idle=$(fds "$pid")
for port in 80 554; do
	name=trickle_$port
	out=$work/$name.out hold=$work/$name.hold
	: >"$out"
	# From camd at rest: the connections of the round before are gone.
	wait_for 60 sh -c "[ \$(ls /proc/$pid/fd | wc -l) -le $((idle + 10)) ]" ||
		fail "$name: still $(fds "$pid") descriptors open before it"
	base=$(fds "$pid")
	lan "$py" "$slow" trickle "$port" 200 "$ten" "$hold" >"$out" 2>&1 &
	trickler=$!
	wait_for 120 grep -q "^trickle: held=" "$out" || fail "$name: the trickle did not start"
	cat "$out"
	for src in 131 132 133; do
		probe "$port" "192.0.2.$src" "$name"
	done
	# camd holds the trickling connections themselves (up to each address's
	# cap: 160 on the web port, 120 on the RTSP port), not only as many as
	# it has threads and queue places for (74 and 48).
	held=$(($(fds "$pid") - base)) need=$((port == 80 ? 100 : 80))
	echo "$name: camd holds $held connections more than before"
	((held >= need)) || fail "$name: camd held only $held of the trickling connections"
	if ((port == 554)); then
		t0=$(date +%s.%N)
		lan timeout 120 ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name -of default=nw=1 \
			"rtsp://admin:$pw@192.0.2.10/stream0" >"$work/$name.probe" 2>&1
		grep -q "codec_name=h264" "$work/$name.probe" || fail "$name: no viewer served: $(head -5 "$work/$name.probe")"
		echo "$name: a new viewer served in $(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }') s"
	fi
	touch "$hold"
	wait "$trickler"
	tail -1 "$out"
done

[[ $(lan curl -s -o /dev/null -w '%{http_code}' --max-time 20 "$cam/") == 200 ]] || fail "web server gone at the end"
if grep -E -q "Received exception signal|Child process terminated|Segmentation fault" "$log"; then
	grep -E -m 5 "Received exception signal|Child process terminated|Segmentation fault" "$log" >&2
	fail "camd crashed"
fi
grep -q "reboot" /var/log/board/journal 2>/dev/null && fail "the board was rebooted: $(grep -m 3 reboot /var/log/board/journal)"
(( fails == 0 )) && check_camd_log
echo "tunnel flood board test: $fails failure(s)"
((fails == 0))
