#!/usr/bin/env bash
# Keyboard commands that act on the camera itself, on a model 200 board
# (the keyboards are this script, sending on the RS-485 line, port 3), over
# two boots (board/run without --no-reboot runs the script again after the
# reboot; /www keeps the phase like flash):
#   boot 1: ZTP2's day/night swap, both ways; the alarm outputs, which sit
#           on the I/O extension board of the same line, driven by rules;
#           Pelco-P calls of preset 96 and 99 switching the stored
#           automode on and off; preset 94 for another camera ignored, then
#           preset 94 for this one: the head is initialised and corrected
#           and the camera reboots;
#   boot 2: the reboot's reason and the head frames that came before it.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
log=/var/log/board/camd.log
source "$(dirname "$(readlink -f "$0")")/ptzf_remote_lib.sh"
nv="$ctl nvram"
phase_file=/www/keyboard_test_phase

key_is() { [[ $($nv get "$1") == "$2" ]]; }
# pelco_p ADDRESS DATA1 DATA2 DATA3 DATA4: a Pelco-P frame (hex bytes) with
# its XOR check byte.
pelco_p() {
	local b=(0xa0 "0x$1" "0x$2" "0x$3" "0x$4" "0x$5" 0xaf) x=0 v
	for v in "${b[@]}"; do x=$((x ^ v)); done
	printf '%02x' "${b[@]}" "$x"
}
lines() { "$ctl" journal | wc -l; }
io_outputs() { "$ctl" ioboard | awk '{ for (i = 1; i < NF; i++) if ($i == "outputs") print $(i + 1) }'; }

phase=$(cat $phase_file 2>/dev/null || echo 1)
echo "phase $phase"
case $phase in
1)
	wait_for 300 grep -q "IPCam: All services started already" "$log" || fail "camd did not finish its start-up"
	wait_serving

	# ---- ZTP2 (the default protocol): the day/night swap ----
	# Each swap turns day into night or night into day, wherever the
	# start-up's own switch left it: DAYORNIGHT (1 day, 0 night),
	# DAYNIGHTMODE (1 day, 2 night) and the module's IR-cut setting (VISCA
	# 04 01: 03 on, by image.ircutday, 02 off, by image.ircutnight).
	set_key image.ircutday 1
	set_key image.ircutnight 0
	ircut() { "$ctl" zoom state | awk '$1 == "set" && $2 == "04" && $3 == "01" { print $4 }'; }
	dn_state() { echo "$($nv get DAYORNIGHT) $($nv get DAYNIGHTMODE) $(ircut)"; }
	dn_is() { [[ $(dn_state) == "$1" ]]; }
	day="1 1 03" night="0 2 02"
	if key_is DAYORNIGHT 1; then order=("$night" "$day"); else order=("$day" "$night"); fi
	for want in "${order[@]}"; do
		n=$(log_count "case ZTP2_ICR_SWAP")
		serial 3 send e0000018000018
		log_beyond "$n" "case ZTP2_ICR_SWAP" || fail "the swap frame was not taken"
		wait_for 120 dn_is "$want" || fail "after a swap: '$(dn_state)', not '$want' (DAYORNIGHT DAYNIGHTMODE IR-cut)"
	done
	pass "ZTP2 day/night swap, both ways"

	# ---- the next camd: Pelco-P, two rules on the alarm input driving the
	# I/O board's outputs, and an autoscan stored as the automode (off) ----
	# Input active: output 2 on for good; input idle: output 1 on for 2 s.
	event 0 Out2 "digital_in/0/0/0/1/1" "do/1/0/active/0/0/0"
	event 1 Out1 "digital_in/0/0/0/1/0" "do/0/2000/active/0/0/0"
	autoscan_path_1 1
	set_key AUTO_MODE 1
	set_key AUTO_MODE_STATUS 0
	restart_with 1

	# ---- the I/O board's outputs: bit 0 output 1, bit 1 output 2 ----
	# Each frame that sets the word carries the other output's state. The
	# line's model journals a read as one line, and a read may carry a head
	# frame before the word: the word is looked for anywhere in a read.
	set_word() { printf 'ec 01 02 00 00 %02x %02x' "$1" $(($1 + 3)); }
	reads_after() { "$ctl" journal | tail -n +"$(($1 + 1))" | grep -F ' rs485 rx '; }
	word_after() { reads_after "$1" | holds -F -- "$(set_word "$2")"; }
	# word_then MARK A B: word A went out after MARK, and word B after it.
	word_then() { reads_after "$1" | grep -F -A 100000 -- "$(set_word "$2")" | holds -F -- "$(set_word "$3")"; }
	# word_time MARK A: the journal time (seconds since the epoch) of the
	# first read after MARK carrying word A.
	word_time() {
		local stamp
		stamp=$(reads_after "$1" | grep -m1 -F -- "$(set_word "$2")" | cut -d' ' -f1)
		[[ -n $stamp ]] && date -d "${stamp/T/ }" +%s.%N
	}
	outputs_are() { [[ $(io_outputs) == "$1" ]]; }
	m=$(lines)
	"$ctl" gpio 21 1 || fail "alarm input active"
	wait_for 120 word_after "$m" 2 || fail "input active: no output word 2 on the line"
	wait_for 60 outputs_are 2 || fail "board outputs '$(io_outputs)', not 2"
	m=$(lines)
	"$ctl" gpio 21 0 || fail "alarm input idle"
	wait_for 120 word_after "$m" 3 || fail "input idle: no output word 3 (output 1 on beside output 2)"
	wait_for 120 word_then "$m" 3 2 || fail "output 1 did not go off again after its 2 s"
	on=$(word_time "$m" 3)
	off=$(word_time "$m" 2)
	awk -v a="$on" -v b="$off" 'BEGIN { exit !(b - a >= 1.8 && b - a < 30) }' ||
		fail "output 1 was on for $(awk -v a="$on" -v b="$off" 'BEGIN { print b - a }') s, not about 2 s"
	outputs_are 2 || fail "board outputs '$(io_outputs)' at the end, not 2"
	pass "alarm outputs on the I/O extension board"

	# ---- Pelco-P (address byte 0): presets 96 and 99 toggle the automode ----
	scanning() { key_is preset.name 'AUTO  SCANNING   1'; }
	still() { [[ $("$ctl" head | awk 'NR == 1 { print $6 }') == 0 ]]; }
	# The head goes to the scan's start (unless it stands there already) and
	# swings to the far end at the path's speed.
	n=$(journal_count "head rx e1 84 13 88 50")
	serial 3 send "$(pelco_p 00 00 07 00 60)"
	journal_beyond "$n" "head rx e1 84 13 88 50" 300 || fail "preset 96: the head did not scan"
	wait_for 300 scanning || fail "preset 96: status line '$($nv get preset.name)'"
	serial 3 send "$(pelco_p 00 00 07 00 63)"
	wait_for 300 eval '! scanning' || fail "preset 99: the scan still runs"
	# Counted once the mode has ended (a loaded machine may take a leg or
	# two to read the frame): at most the leg under way follows.
	scans=$(($(journal_count "head rx e1 84 13 88 50") + $(journal_count "head rx e1 84 03 e8 50")))
	wait_for 120 still || fail "preset 99: the head still moves"
	legs=$(($(journal_count "head rx e1 84 13 88 50") + $(journal_count "head rx e1 84 03 e8 50")))
	((legs <= scans + 1)) || fail "the scan went on for $((legs - scans)) legs after it ended"
	n=$(journal_count "head rx e1 84 13 88 50")
	serial 3 send "$(pelco_p 00 00 07 00 60)"
	journal_beyond "$n" "head rx e1 84 13 88 50" 300 || fail "preset 96 again: the scan did not start again"
	wait_for 300 scanning || fail "preset 96 again: status line '$($nv get preset.name)'"
	pass "Pelco-P presets 96 and 99 toggle the automode"

	# ---- preset 94: the keyboard's reset ----
	# For camera 2 (address byte 1): refused, nothing reset.
	n=$(log_count "(1)PELCO P receive data error, ID or CS")
	serial 3 send "$(pelco_p 01 00 07 00 5e)"
	log_beyond "$n" "(1)PELCO P receive data error, ID or CS" || fail "preset 94 for camera 2 was not refused"
	grep -q -F "REMOTE RESET" "$log" && fail "preset 94 for camera 2 reset this camera"
	# For this camera: the phase moves on first, the reboot ends boot 1.
	echo 2 >$phase_file
	sync
	serial 3 send "$(pelco_p 00 00 07 00 5e)"
	log_beyond 0 "case Pelco P REMOTE RESET" || fail "preset 94 was not taken as the reset"
	sleep 120 # the board reboots
	fail "no reboot after preset 94"
	;;
2)
	journal() { "$ctl" journal; }
	journal | holds 'tool reboot.*Reboot CGI' || fail "no reboot for the keyboard's reset in the journal"
	grep -q "Reboot CGI" /www/monitor.html || fail "monitor.html: $(cat /www/monitor.html)"
	# Before the reboot: the head initialised, and corrected at least 5 s
	# later (the reset's pause); the times of the last boot's frames.
	times=$(journal | awk '/tool reboot/ { print i; print c; exit }
		/head rx e1 20 e2 ff ff/ { i = $1 } /head rx e1 20 e2 01 ff/ { c = $1 }')
	init=$(sed -n 1p <<<"$times")
	corr=$(sed -n 2p <<<"$times")
	[[ -n $init ]] || fail "the head was not initialised before the reboot"
	[[ -n $corr ]] || fail "the head was not corrected before the reboot"
	gap=$(awk -v a="$(date -d "${init/T/ }" +%s.%N)" -v b="$(date -d "${corr/T/ }" +%s.%N)" 'BEGIN { print b - a }')
	awk -v g="$gap" 'BEGIN { exit !(g >= 4.9) }' || fail "the correction came $gap s after the initialisation, not 5 s"
	pass "preset 94 initialised and corrected the head ($gap s apart) and rebooted the camera"
	# camd finishes its start-up and stops before the board does, so
	# nothing of it is left to ask for a reboot the board's stop would honour.
	wait_for 300 camd_booted || fail "camd did not start on boot 2"
	"$ctl" camd stop || fail "camd stop"
	rm -f $phase_file
	check_camd_log
	echo "all passed"
	;;
*) fail "unknown phase $phase" ;;
esac
