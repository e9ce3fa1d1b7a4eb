#!/usr/bin/env bash
# Remote control on a model 200 board: keyboards on the RS-485 line (port 3,
# the test sends their frames) steer the head (port 1), and the I/O
# extension board on the same line answers the camera. ZTP2 first (the
# default protocol), then Pelco-D and Pelco-P, each after a camd restart on
# the stored protocol.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
log=/var/log/board/camd.log
source "$(dirname "$(readlink -f "$0")")/ptzf_remote_lib.sh"
head_pan() { "$ctl" head | awk 'NR == 1 { print $2 }'; }
head_moving() { "$ctl" head | awk 'NR == 1 { print $6 }'; }
# A pan that keeps falling (left) or rising (right) between two readings.
pan_turns() { # pan_turns left|right
	local a b i
	for ((i = 0; i < 100; i++)); do
		a=$(head_pan)
		sleep 0.3
		b=$(head_pan)
		[[ $1 == left ]] && ((b < a || b - a > 18000)) && return 0
		[[ $1 == right ]] && ((b > a || a - b > 18000)) && return 0
	done
	return 1
}
stopped() { wait_for 120 sh -c "[ \"\$($ctl head | awk 'NR == 1 { print \$6 }')\" = 0 ]"; }

wait_for 300 grep -q "IPCam: All services started already" "$log" || fail "camd did not finish its start-up"
wait_serving

# ---- the I/O extension board ----
wait_for 120 sh -c "$ctl nvram get IOVERSION | grep -qx 2.0.7" || fail "IOVERSION is '$("$ctl" nvram get IOVERSION)'"
journal_beyond 0 "rs485 rx ec 02 03 00 00 02 07" 60 || fail "no external baud frame (PTZ_BAUD 0)"
journal_beyond 0 "rs485 rx ec 80 01 01 00 00 82" || fail "no input request"
journal_beyond 0 "rs485 rx e1 5d 92 00 00 ef" || fail "no head I/O query"
journal_beyond 0 "rs485 tx ed 01 01 00 00 00 02" || fail "the board did not answer an input request"
"$ctl" ioboard | holds "baud 2 " || fail "board state '$("$ctl" ioboard)'"
"$ctl" ioboard inputs 5 >/dev/null || fail "set the board's inputs"
journal_beyond 2 "rs485 tx ed 01 01 00 00 05 07" || fail "the board's new inputs were not asked three times"
pass "I/O extension board"

# ---- ZTP2 (RS485_PROTOCOL 0, PTZ_CAM_ID 1: address byte 0) ----
"$ctl" head set 10000 3000 >/dev/null
serial 3 send e0000045210066
pan_turns right || fail "ZTP2 pan right: the head's pan does not rise"
serial 3 send e0000000 00ffff
stopped || fail "ZTP2 stop: the head still moves"
# Absolute moves wait for their end: the head starts where they lead.
"$ctl" head set 256 3000 >/dev/null
n=$(journal_count "head rx e1 84 01 00 10 95")
serial 3 send e0004210010053
journal_beyond "$n" "head rx e1 84 01 00 10 95" || fail "ZTP2 pan position 0x100 at speed 16"
serial 3 send e0008007000087
wait_for 120 sh -c "$ctl nvram get PresetDwell_008 | grep -qx 5" || fail "ZTP2 preset 7 not stored with dwell 5"
# The speed is stored right after the dwell: wait for it as well.
wait_for 60 sh -c "$ctl nvram get PresetSpeed_008 | grep -qx 255" || fail "preset 7 speed '$("$ctl" nvram get PresetSpeed_008)'"
"$ctl" nvram get PresetX_008 | holds -E '^-?[0-9]+$' || fail "preset 7 has no pan"
serial 3 send e0008003000083
wait_for 120 sh -c "$ctl nvram get PresetDwell_004 | grep -qx 5" || fail "ZTP2 preset 3 not stored"
n=$(log_count "RS485:Preset goto point:3")
g=$(log_count "ptzfc_goto_preset_by_index - iReturn_manual:1")
serial 3 send e0000004000307
log_beyond "$n" "RS485:Preset goto point:3" || fail "ZTP2 goto preset 3 not taken"
log_beyond "$g" "ptzfc_goto_preset_by_index - iReturn_manual:1" || fail "ZTP2 goto preset 3 did not reach the centre"
pass "ZTP2 moves, stop, position and presets"

# ---- bad input on the line; the next good frame is obeyed ----
serial 3 send "$(head -c 600 /dev/urandom | od -An -v -tx1 | tr -d ' \n')"
serial 3 send e0050000 00ffff04 e000000000fffe ff0100040000 a0000000000000af0f
serial 3 send e0 00 42 10 --gap 10
sleep 0.5
serial 3 send e0 00 42 10 02 00 54 --gap 51
serial 3 send e0 00 42 10 02 00 54 --gap 49
serial 3 send e2 01 01 02 03 04 0b
"$ctl" head set 768 3000 >/dev/null
n=$(journal_count "head rx e1 84 03 00 10 97")
serial 3 send e0004210030055
journal_beyond "$n" "head rx e1 84 03 00 10 97" || fail "a good frame after bad input was not obeyed"
pass "bad input on the line"

# ---- Pelco-D (RS485_PROTOCOL 2) ----
restart_with 2
n=$(journal_count "head rx e1 00 42 04 00 46")
serial 3 send ff010004200025
journal_beyond "$n" "head rx e1 00 42 04 00 46" || fail "Pelco-D pan left did not reach the head"
pan_turns left || fail "Pelco-D pan left: the head's pan does not fall"
stops=$(log_count "] (3)cmd_no p:")
asked=$(log_count "(2)receive remote cb, case STOP PTZF moving")
serial 3 send ff010000000001
stopped || fail "Pelco-D stop: the head still moves"
log_beyond "$stops" "] (3)cmd_no p:" || fail "the stop was not served"
serial 3 send ff010000000001
log_beyond "$((asked + 1))" "(2)receive remote cb, case STOP PTZF moving" || fail "second stop not seen"
[[ $(log_count "] (3)cmd_no p:") == $((stops + 1)) ]] || fail "a second stop was served too"
pass "Pelco-D move and stop"

# The gap rule: chunks far apart are two broken frames; 10 ms apart one.
# The 50 ms edge itself is a unit test on the test clock; here the pause is
# wide enough that a late reader on a loaded machine cannot close it.
moves=$(journal_count "head rx e1 00 42 04 00 46")
serial 3 send ff0100 04200025 --gap 1000
"$ctl" head set 4660 3000 >/dev/null
n=$(journal_count "head rx e1 84 12 34 00 ca")
serial 3 send ff01004b123492
journal_beyond "$n" "head rx e1 84 12 34 00 ca" || fail "Pelco-D pan position 0x1234"
[[ $(journal_count "head rx e1 00 42 04 00 46") == "$moves" ]] || fail "a frame split 1 s apart moved the head"
# A 10 ms pause may stretch past 50 ms on a loaded machine: a few tries.
for ((i = 0; i < 5; i++)); do
	serial 3 send ff0100 04200025 --gap 10
	journal_beyond "$moves" "head rx e1 00 42 04 00 46" 60 && break
done
((i < 5)) || fail "a frame split 10 ms apart did not move the head"
serial 3 send ff010000000001
stopped || fail "stop after the split frame"
pass "Pelco-D gap rule and pan position"

serial 3 send ff010003000105
wait_for 120 sh -c "$ctl nvram get PresetDwell_001 | grep -qx 5" || fail "Pelco-D set preset 1 not stored"
g=$(log_count "ptzfc_goto_preset_by_index - iReturn_manual:1")
serial 3 send ff010007000109
log_beyond "$g" "ptzfc_goto_preset_by_index - iReturn_manual:1" || fail "Pelco-D call preset 1 (index 0)"
pass "Pelco-D presets"

# ---- Pelco-P (RS485_PROTOCOL 1, address byte 0) ----
restart_with 1
n=$(log_count "(1)PELCO D receive data error, ID or CS")
serial 3 send ff010000000001
log_beyond "$n" "(1)PELCO D receive data error, ID or CS" || fail "Pelco-D stop under Pelco-P not refused"
moves=$(journal_count "head rx e1 00 42 04 00 46")
serial 3 send a00000042000af2b
journal_beyond "$moves" "head rx e1 00 42 04 00 46" || fail "Pelco-P pan left did not reach the head"
n=$(log_count "(1)PELCO P receive data error, ID or CS")
stops=$(log_count "] (3)cmd_no p:")
serial 3 send a00000000000af0e
log_beyond "$n" "(1)PELCO P receive data error, ID or CS" || fail "wrong check byte not refused"
serial 3 send a00000000000af0f
log_beyond "$stops" "] (3)cmd_no p:" || fail "Pelco-P stop not served"
stopped || fail "Pelco-P stop: the head still moves"
[[ $(log_count "] (3)cmd_no p:") == $((stops + 1)) ]] || fail "the corrupted stop was served"
pass "Pelco-P move, stop and check byte"

check_camd_log
echo "all passed"
