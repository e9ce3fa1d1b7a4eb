#!/usr/bin/env bash
# Cases of board/run that need the host around a board (each boots its own
# boards under WORKDIR and checks what the host sees before, during, after).
# usage: run_test.sh CASE WORKDIR   (WORKDIR inside a CMake build folder, as
# ctest gives it, so the boards run that build)
set -euo pipefail
case_name=$1
work=$2
here=$(cd "$(dirname "$(readlink -f "$0")")" && pwd)
repo=$(cd "$here/../.." && pwd)
run=$repo/board/run
ctl=$repo/board/ctl
mkdir -p "$work"

fail() {
	echo "FAIL: $*" >&2
	exit 1
}

# Boards left running in the background are stopped whatever happens.
bg_pids=()
stop_bg() {
	local p
	for p in "${bg_pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
	wait
}
trap stop_bg EXIT

# start_board STATE ARGS... -- CMD: boots a board in the background.
start_board() {
	"$run" --no-camd --state "$@" &
	bg_pids+=($!)
}
# wait_up STATE: waits until `board/run exec` reaches the board.
wait_up() {
	local i
	for ((i = 0; i < 1200; i++)); do
		"$run" exec --state "$1" -- true 2>/dev/null && return 0
		sleep 0.1
	done
	fail "the board with state $1 did not come up"
}

# check_clean STATE: nothing of the board is left on the host: no network
# namespace, no mount, no process naming the state or its namespaces.
check_clean() {
	local state=$1 ns p args
	local names
	read -r -a names <"$state/run/netns"
	for ns in "${names[@]}"; do
		ip netns list | grep -Eq "^$ns( |$)" && fail "network namespace $ns left behind"
	done
	grep -qF -- "$state" /proc/mounts && fail "mounts of $state left on the host"
	for p in /proc/[0-9]*; do
		[[ ${p#/proc/} == "$$" ]] && continue
		mapfile -d "" args 2>/dev/null <"$p/cmdline" || continue
		args="${args[*]}"
		[[ $args == *"$state"* || $args == *"/run/netns/${names[0]}"* ]] &&
			fail "process ${p#/proc/} of the board left: $args"
	done
	[[ ! -e $state/run/init.pid ]] || fail "init.pid left behind"
}

journal_has() { # journal_has STATE REGEX [COUNT]
	local n
	n=$("$ctl" journal --state "$1" | grep -Ec -- "$2") || true
	[[ $n == "${3:-1}" ]] || fail "journal has $n lines matching '$2', expected ${3:-1}: $("$ctl" journal --state "$1")"
}

# Writes anywhere on the board land in the state; the host tree stays as it
# was; the reboot is journaled with its reason and stops a --no-reboot board.
case_isolation() {
	local s=$work/s
	local lt_before root_before shm_before
	lt_before=$(readlink /etc/localtime || true; sha256sum </etc/localtime)
	root_before=$(ls -a /)
	shm_before=$(ls /dev/shm | grep -c faketime || true)
	local st=0
	"$run" --no-camd --state "$s" --fresh --no-reboot -- \
		sh -c 'mkdir -p /www /etc/ipcam; echo x > /www/f; rm -f /etc/localtime; /sbin/reboot test' || st=$?
	# The command is still running (reboot does not return) when the board
	# stops: it ends by SIGTERM.
	[[ $st == 143 ]] || fail "board/run exited with $st, expected 143"
	[[ $(readlink /etc/localtime || true; sha256sum </etc/localtime) == "$lt_before" ]] ||
		fail "the host's /etc/localtime changed"
	[[ $(ls -a /) == "$root_before" ]] || fail "the host's / changed: $(diff <(echo "$root_before") <(ls -a /))"
	[[ ! -e /www ]] || fail "/www appeared on the host"
	[[ $(ls /dev/shm | grep -c faketime || true) == "$shm_before" ]] ||
		fail "the board's clock objects reached the host's /dev/shm: $(ls /dev/shm)"
	[[ $(cat "$s/upper/www/f") == x ]] || fail "the board's write is not in the state"
	[[ -c $s/upper/etc/localtime ]] || fail "the board's removal is not in the state"
	journal_has "$s" ' tool reboot test$'
	journal_has "$s" ' init rebooting$'
	journal_has "$s" ' init boot ' 1
	check_clean "$s"
}

# Without --no-reboot a reboot (here `busybox reboot`) boots the board again:
# /www persists, /tmp and SysV IPC are new, what ignores SIGTERM is killed
# after 5 s, and the test command runs again on the new boot.
case_reboot() {
	local s=$work/s st=0
	"$run" --no-camd --state "$s" --fresh -- sh -c '
		if [ -e /www/boot1 ]; then
			[ "$(cat /www/boot1)" = first ] || exit 11
			[ ! -e /tmp/boot1 ] || exit 12
			ipcs -s | grep -q "^$(cat /www/semkey) " && exit 13
			exit 0
		fi
		echo first > /www/boot1; echo x > /tmp/boot1
		id=$(ipcmk -S 1 | sed -n "s/^Semaphore id: //p")
		ipcs -s | awk -v id="$id" "\$2 == id { print \$1 }" > /www/semkey
		[ -s /www/semkey ] || exit 14
		(trap "" TERM; exec sleep 100) &
		busybox reboot persist-test' || st=$?
	[[ $st == 0 ]] || fail "the second boot's checks gave $st"
	journal_has "$s" ' tool reboot persist-test$'
	journal_has "$s" ' init boot 1$'
	journal_has "$s" ' init boot 2$'
	journal_has "$s" ' init killing what outlived SIGTERM'
	journal_has "$s" ' init command exited with status 0$'
	check_clean "$s"
}

# UTS and time: the board's host name and clock are its own.
case_namespaces() {
	local s=$work/s host_name t0 t1 out
	host_name=$(hostname)
	t0=$(date +%s)
	out=$("$run" --no-camd --state "$s" --fresh --no-reboot -- sh -c '
		hostname x && [ "$(hostname)" = x ] || exit 11
		if date -s "2001-01-01 00:00" >/dev/null 2>/tmp/err; then exit 12; fi
		grep -q "Operation not permitted" /tmp/err || exit 13
		echo +86400 > /run/board/clock
		date +%s') || fail "board checks failed ($?): $out"
	t1=$(date +%s)
	[[ $(hostname) == "$host_name" ]] || fail "the host name changed to $(hostname)"
	((out >= t0 + 86400 && out <= t1 + 86400)) || fail "board time $out, host $t0..$t1"
	(($(date +%s) < t1 + 60)) || fail "the host clock moved"
	check_clean "$s"
}

# A datagram to the WS-Discovery group reaches a listener in the LAN with the
# board's address as sender, and nothing on the host.
case_multicast() {
	local s=$work/s host_out=$work/host.txt host_ready=$work/host.ready
	rm -f "$host_out" "$host_ready"
	: >"$host_out"
	# The host listener joins on loopback only: nothing leaves this machine.
	/usr/bin/python3 "$here/mcast.py" listen 239.255.255.250 3702 127.0.0.1 "$host_out" "$host_ready" &
	local host_pid=$!
	bg_pids+=("$host_pid")
	for ((i = 0; i < 1200; i++)); do
		[[ -e $host_ready ]] && break
		sleep 0.05
	done
	[[ -e $host_ready ]] || fail "the host listener did not start"
	local out
	out=$("$run" --no-camd --state "$s" --fresh --no-reboot -- bash -c '
		mcast=$1 ctl=$2
		"$ctl" lan -- /usr/bin/python3 "$mcast" listen 239.255.255.250 3702 0.0.0.0 /tmp/lan.txt /tmp/lan.ready &
		/usr/bin/python3 "$mcast" send 239.255.255.250 3702 /tmp/lan.txt || exit 11
		head -n1 /tmp/lan.txt' sh "$here/mcast.py" "$ctl") || fail "multicast in the board failed ($?): $out"
	[[ $out == 192.0.2.10 ]] || fail "the LAN got a datagram from $out"
	kill "$host_pid"
	wait "$host_pid" 2>/dev/null || true
	[[ ! -s $host_out ]] || fail "the host received: $(cat "$host_out")"
	check_clean "$s"
}

# Two boards side by side, each with its own state, namespaces and files;
# board/run exec reaches each board and its LAN; the build folder is current
# in a running board.
case_parallel() {
	local a=$work/a b=$work/b x
	local wait_go='echo $0 > /www/who; i=0; while [ ! -e /www/go ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done; [ -e /www/go ]'
	start_board "$a" --fresh --no-reboot -- sh -c "$wait_go" A
	local pa=$!
	start_board "$b" --fresh --no-reboot -- sh -c "$wait_go" B
	local pb=$!
	wait_up "$a"
	wait_up "$b"
	for x in a:A b:B; do
		local st=$work/${x%%:*}
		local who=${x#*:}
		local i
		for ((i = 0; i < 600; i++)); do
			[[ $("$run" exec --state "$st" -- cat /www/who 2>/dev/null) == "$who" ]] && break
			sleep 0.1
		done
		[[ $("$run" exec --state "$st" -- cat /www/who) == "$who" ]] || fail "board $who sees the other's files"
		[[ $("$run" exec --lan --state "$st" -- ip -4 -o addr show dev eth0) == *192.0.2.1/24* ]] ||
			fail "board $who: exec --lan is not in the LAN"
		local ns
		read -r -a ns <"$st/run/netns"
		ip netns list | grep -Eq "^${ns[0]}( |$)" || fail "board $who: no namespace ${ns[0]} while running"
	done
	[[ $(cat "$a/run/netns") != "$(cat "$b/run/netns")" ]] || fail "both boards use the same namespaces"
	[[ $("$ctl" journal --state "$a") == *" init boot 1"* ]] || fail "no journal from the host during a run"
	# What the host builds while a board runs is seen in the board.
	echo built-later >"$work/host-file"
	[[ $("$run" exec --state "$a" -- cat "$work/host-file") == built-later ]] ||
		fail "a file made on the host during the run is not seen in the board"
	"$run" exec --state "$a" -- touch /www/go
	"$run" exec --state "$b" -- touch /www/go
	wait "$pa" || fail "board A failed"
	wait "$pb" || fail "board B failed"
	bg_pids=()
	check_clean "$a"
	check_clean "$b"
}

# Bad input: not root, unknown options, exec without a board.
case_bad_input() {
	local st out
	# A copy of the scripts that user nobody can read wherever the clone is.
	local copy=$work/copy
	rm -rf "$copy"
	mkdir -p "$copy/board"
	cp -r "$repo/board/run" "$repo/board/tools" "$copy/board/"
	chmod -R a+rX "$work"
	st=0
	out=$(setpriv --reuid=65534 --regid=65534 --clear-groups "$copy/board/run" --state "$work/nobody" -- true 2>&1) || st=$?
	[[ $st != 0 && $out == *"needs root"* ]] || fail "non-root: status $st, output: $out"
	[[ ! -e $work/nobody ]] || fail "non-root run created its state"

	local -a bad=(
		"--bogus"
		"--state"
		"--forward 99999:1"
		"--forward 80"
		"--lan -- true"
		"exec"
		"exec --fresh -- true"
	)
	local args
	for args in "${bad[@]}"; do
		st=0
		# shellcheck disable=SC2086
		out=$("$run" $args 2>&1) || st=$?
		[[ $st == 2 && $out == usage:* ]] || fail "board/run $args: status $st, output: $out"
	done
	st=0
	out=$("$run" exec --state "$work" -- true 2>&1) || st=$?
	[[ $st == 1 && $out == *"no board runs"* ]] || fail "exec without a board: status $st, output: $out"
	st=0
	out=$("$ctl" bogus 2>&1) || st=$?
	[[ $st == 2 && $out == usage:* ]] || fail "board/ctl bogus: status $st, output: $out"
	st=0
	out=$("$ctl" journal --state "$work/none" 2>&1) || st=$?
	[[ $st == 1 && $out == *"no journal"* ]] || fail "board/ctl journal without one: status $st, output: $out"
}

# --forward: the host reaches a board port on 127.0.0.1 only, across the
# board's namespace.
case_forward() {
	local s=$work/s port reply i
	port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
	start_board "$s" --fresh --no-reboot --forward "$port:554" -- sh -c '
		socat TCP-LISTEN:554,reuseaddr,fork SYSTEM:"echo hello-\$(hostname)" &
		i=0; while [ ! -e /www/go ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done; [ -e /www/go ]'
	local pid=$!
	wait_up "$s"
	for ((i = 0; i < 600; i++)); do
		reply=$(socat -T 2 - "TCP:127.0.0.1:$port" </dev/null 2>/dev/null) || true
		[[ $reply == hello-board ]] && break
		sleep 0.1
	done
	[[ $reply == hello-board ]] || fail "no reply through 127.0.0.1:$port (got '$reply')"
	local listeners
	listeners=$(ss -Hltn "sport = :$port" | awk '{print $4}')
	[[ $listeners == "127.0.0.1:$port" ]] || fail "listening on: $listeners"
	"$run" exec --state "$s" -- touch /www/go
	wait "$pid" || fail "the board failed"
	bg_pids=()
	[[ -z $(ss -Hltn "sport = :$port") ]] || fail "the forward outlived the board"
	check_clean "$s"
}

declare -F "case_$case_name" >/dev/null || fail "unknown case $case_name"
"case_$case_name"
echo "board.run.$case_name: passed"
