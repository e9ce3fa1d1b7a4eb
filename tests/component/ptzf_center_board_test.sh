#!/usr/bin/env bash
# The PTZ centre on a model 200 board (board/run --model 200): the module
# settings camd logs, the serial line settings its ports get, the device
# models' journals, the zoom module's start-up, bad input on every port, a device model that goes away,
# camd started again on the stored settings, and (camd stopped) zoom requests
# through the centre reaching the board's zoom module.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
log=/var/log/board/camd.log
camd=$build/bin/camd
serial() { "$ctl" serial "$@"; }

camd_pids() {
	local p
	for p in /proc/[0-9]*; do
		[[ $p/exe -ef $camd ]] && echo "${p#/proc/}"
	done | sort
}
count() { grep -c -F -- "$1" "$log" 2>/dev/null || true; }
journal_has() { "$ctl" journal | holds -F -- "$1"; }
# CPU ticks used so far by camd's receive threads (rx_count: how many).
rx_ticks() {
	local p t sum=0 f line comm
	rx_count=0
	for p in $(camd_pids); do
		for t in /proc/$p/task/*; do
			read -r comm <"$t/comm" 2>/dev/null && [[ $comm == ptzfc_rx ]] || continue
			read -r line <"$t/stat" 2>/dev/null || continue
			# utime and stime: fields 14 and 15, the 12th and 13th after the name.
			read -ra f <<<"${line##*) }"
			sum=$((sum + f[11] + f[12]))
			rx_count=$((rx_count + 1))
		done
	done
	rx_sum=$sum
}

wait_for 240 grep -q "IPCam: All services started already" "$log" || fail "camd did not finish its start-up"
wait_serving

# Module settings, each logged as parsed.
for line in \
	"PTZFC: Pan setting str:Tavik_PT_VHN1857,Uart-1, interface type:1/Uart, interface id:1, gpio:-1, protocol type:1/Tavik_PT_VHN1857" \
	"PTZFC: Tilt setting str:Tavik_PT_VHN1857,Uart-1, interface type:1/Uart, interface id:1, gpio:-1, protocol type:1/Tavik_PT_VHN1857" \
	"PTZFC: Zoom setting str:Tavik_R8146_30X_2M,Uart-2, interface type:1/Uart, interface id:2, gpio:-1, protocol type:13/Tavik_R8146_30X_2M" \
	"PTZFC: Remote setting str:Amba,RS485-3, interface type:2/RS485, interface id:3, gpio:-1, protocol type:0/Amba" \
	" dev:/dev/ttyS1 baud:19200" " dev:/dev/ttyS2 baud:115200" " dev:/dev/ttyS3 baud:19200"; do
	grep -q -F -- "$line" "$log" || fail "no '$line'"
done
[[ $(count " dev:/dev/ttyS1 ") == 1 ]] || fail "ttyS1 opened more than once"
grep -q "PTZFC: Model don't support PTZF features" "$log" && fail "model 200 taken for a model without PTZ"
pass "module settings"

# The line settings camd gave its ports, as the device models see them.
for want in "ttyS1 19200 8N1" "ttyS2 115200 8N1" "ttyS3 19200 8N1"; do
	got=$(serial "${want:4:1}") || fail "no model on ${want%% *}"
	[[ $got == "$want" ]] || fail "line settings '$got', expected '$want'"
done
for m in "head model on ttyS1" "zoom model on ttyS2" "rs485 model on ttyS3"; do
	journal_has "$m" || fail "journal lacks '$m'"
done
pass "ports and models"

# A model sends what it is told and journals it.
serial 1 send e1 10 ff --gap 20 >/dev/null || fail "send on ttyS1"
wait_for 120 journal_has "head tx ff" || fail "the head model did not journal its bytes"
serial 2 send zz 2>/dev/null && fail "bad hex accepted"

# The head: camd asks its firmware (1.2.3 kept) and tells it the lens.
wait_for 120 journal_has "head rx e1 5c e2 01 00 3f" || fail "no firmware query to the head"
wait_for 120 journal_has "head tx e2 01 01 02 03 04 0b" || fail "the head did not answer its firmware"
wait_for 120 sh -c "$ctl nvram get PTVERSION | grep -qx 1.2.3" || fail "PTVERSION is '$("$ctl" nvram get PTVERSION)'"
wait_for 120 journal_has "head rx e1 78 05 30 00 ad" || fail "no lens information to the head"
pass "head firmware and lens"

# The zoom module: camd asks its version (3.35, kept as CCDVERSION) and
# gives it the focus settings it starts with; the model keeps them.
zoom_version_rx="zoom rx 81 09 00 02 ff"
zoom_version_tx="zoom tx 90 50 00 20 04 67 03 23 02 ff"
wait_for 120 journal_has "$zoom_version_rx" || fail "no version inquiry to the zoom module"
wait_for 120 journal_has "$zoom_version_tx" || fail "the zoom module did not answer its version"
wait_for 120 sh -c "$ctl nvram get CCDVERSION | grep -qx 3.35" || fail "CCDVERSION is '$("$ctl" nvram get CCDVERSION)'"
for frame in "81 01 04 57 18 01 ff" "81 01 04 f0 02 01 ff"; do
	wait_for 120 journal_has "zoom rx $frame" || fail "the zoom module did not get $frame"
done
zstate=$("$ctl" zoom state) || fail "board/ctl zoom state"
[[ $(head -1 <<<"$zstate") =~ ^zoom\ [0-9]+\ focus\ [0-9]+\ moving\ [01]$ ]] || fail "zoom state '$zstate'"
for kept in "set 04 57 18 01" "set 04 f0 02 01"; do
	grep -q -x -F "$kept" <<<"$zstate" || fail "the zoom model did not keep '$kept': $zstate"
done
pass "zoom module start-up"

# The head model: placed, then it answers where it is and that it rests.
"$ctl" head set 12000 -300 >/dev/null || fail "head set"
[[ $("$ctl" head | head -1) == "pan 12000 tilt -300 moving 0" ]] || fail "head state '$("$ctl" head | head -1)'"
"$ctl" head stuck on >/dev/null && [[ $("$ctl" head | head -1) == *"moving 1" ]] || fail "stuck head reports rest"
"$ctl" head stuck off >/dev/null
"$ctl" head version 300.1.1.1 2>/dev/null && fail "bad version accepted"
pass "head model"

# Replies the head's parser must refuse or ignore: a bad checksum, F0
# without its end byte, an over-long reply, a status report with a wrong
# checksum, a reply nothing waits for.
serial 1 send e20301020304ff f0$(printf '00%.0s' $(seq 1 15)) e2030102030400aa e292004137007a \
	e20300100020$(printf '%02x' $((0x03 + 0x10 + 0x20))) --gap 30 >/dev/null || fail "bad replies to the head port"

# Bad input on every port: camd keeps running as the same processes.
before=$(camd_pids)
[[ -n $before ]] || fail "no camd processes"
# Replies the zoom module's parser must refuse or take up without effect:
# 100 and 200 bytes without the terminator, a 4-byte acknowledge, a 5-byte
# error, sockets 0 and 4, a completion of an unexpected length.
serial 2 send 90$(printf '01%.0s' $(seq 1 99)) 90$(printf '01%.0s' $(seq 1 199)) ff 904100ff 90614100ff 9040ff \
	9044ff 9060ff 90510000ff --gap 30 >/dev/null || fail "bad replies to the zoom port"
for port in 1 2 3; do
	serial $port send "$(head -c 600 /dev/urandom | od -An -v -tx1 | tr -d ' \n')" >/dev/null || fail "random bytes to $port"
	serial $port send "$(printf 'ff%.0s' $(seq 1 2000))" >/dev/null || fail "0xFF flood to $port"
	serial $port send e1 81 a0 ff e0 ed --gap 50 >/dev/null || fail "frame heads to $port"
done
wait_for 120 journal_has "rs485 tx e1" || fail "the rs485 model did not send"
[[ $(camd_pids) == "$before" ]] || fail "camd processes changed after bad input"
grep -q -F "PTZFC: Receive thread exit" "$log" && fail "a receive thread ended"
pass "bad input"

# A model that goes away: the port hangs up; its reader must not spin.
serial 1 quit
wait_for 120 journal_has "head quits" || fail "the head model did not quit"
wait_for 120 sh -c "! $ctl serial 1 >/dev/null 2>&1" || fail "the head model still answers"
rx_ticks
t0=$rx_sum
((rx_count == 3)) || fail "$rx_count receive threads, expected one per port"
s0=${EPOCHREALTIME/./}
sleep 3
rx_ticks
t1=$rx_sum
s1=${EPOCHREALTIME/./}
# Ticks are 1/100 s: a spinning reader would use about as many as passed.
elapsed=$(((s1 - s0) / 10000))
((t1 - t0 < elapsed / 4)) || fail "receive threads used $((t1 - t0)) ticks in $elapsed"
[[ $(camd_pids) == "$before" ]] || fail "camd processes changed after the hang-up"
pass "hung-up port"

# camd started again on the stored settings opens its ports again.
"$ctl" camd stop || fail "camd stop"
[[ -z $(camd_pids) ]] || fail "camd still runs after stop"
"$ctl" camd start || fail "camd start"
wait_for 240 sh -c "[ \$(grep -c 'IPCam: All services started already' $log) -ge 2 ]" || fail "camd did not start again"
wait_serving
[[ $(count " dev:/dev/ttyS2 baud:115200") == 2 ]] || fail "ttyS2 not opened again"
# After all that bad input the zoom module is asked and answers again.
wait_for 120 sh -c "[ \$($ctl journal | grep -c -F '$zoom_version_tx') -ge 2 ]" || fail "no second version answer"
[[ $(serial 3) == "ttyS3 19200 8N1" ]] || fail "ttyS3 line after restart"
"$ctl" camd restart || fail "camd restart"
wait_for 240 sh -c "[ \$(grep -c 'IPCam: All services started already' $log) -ge 3 ]" || fail "camd did not restart"
wait_serving
pass "camd stop, start, restart"

# Zoom requests through the centre on this board's zoom module, with camd
# stopped so the test's centre has the port.
"$ctl" camd stop || fail "camd stop before the zoom requests"
"$build/tests/test_component_ptzf_zoom_board" --gtest_filter='ZoomOnBoard.*' || fail "zoom requests through the centre"
pass "zoom requests through the centre"

check_camd_log
echo "all passed"
