#!/bin/bash
# Digital inputs and outputs of camd on the board (model 100's hardware
# configuration), one suite over two boots (board/run without --no-reboot
# runs this command again after the reboot; /www keeps the phase):
#   boot 1: output levels at start-up, the input and output modes from the
#           settings, an inverted input firing its rule, a digital input
#           flashing output 0 (edges read from the board journal), PWM
#           writes in the journal, the load-default button held 3 s (nothing)
#           and then 5 s -> reset and reboot;
#   boot 2: the reboot's reason and the reset settings.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
nv="$repo/board/ctl nvram"
log=/tmp/camd_dio.log
phase_file=/www/digital_io_test_phase
set_key() { $nv set "$1" "$2" >/dev/null || fail "nvram set $1"; }
journal() { "$ctl" journal; }
# The journal lines after line $1 (1-based count of lines already seen).
journal_after() { journal | tail -n +"$(($1 + 1))"; }
# Seconds (with fractions) of a journal line's time.
stamp() { awk '{split($1, d, "T"); split(d[2], t, ":"); printf "%.6f\n", t[1] * 3600 + t[2] * 60 + t[3]}'; }
# The levels pin $2 was set to after journal line $1, as "seconds level".
pin_sets() { journal_after "$1" | awk -v pin="$2" '$2 == "boardd" && $3 == "gpio" && $4 == pin && $5 == "set" {
	split($1, d, "T"); split(d[2], t, ":"); printf "%.6f %s\n", t[1] * 3600 + t[2] * 60 + t[3], $6 }'; }
# event N NAME C_TIME C_TRIGGER C_ACTION: condition 0 of user event N, every day.
event() {
	local n
	n=$(printf %04d "$1")
	set_key "event.name$n" "$2"
	set_key "event.event$n" 1
	set_key "event.c_time${n}0000" "$3"
	set_key "event.c_trigger${n}0000" "$4"
	set_key "event.c_schedule${n}0000" "0,7/0/86400"
	set_key "event.c_action${n}0000" "$5"
}

phase=$(cat $phase_file 2>/dev/null || echo 1)
echo "phase $phase"
case $phase in
1)
	# Input 0 flashes output 0 (no repeat: once per activation); input 1 is
	# inverted by its setting, so its low pin is active from the start.
	event 0 DoFlash "1,0,0,0,0" "digital_in/0/0/0/1/1" "do/0/3000/flash/0/500/500"
	event 1 Inverted "1,0,0,0,0" "digital_in/1/0/0/1/1" "do/1/0/active/0/0/0"
	set_key alarm.input1 0
	set_key alarm.input2 2
	set_key alarm.out_mode0 5
	$nv commit >/dev/null || fail "nvram commit"
	start=$(journal | wc -l)
	"$build/bin/camd" -l 7 >"$log" 2>&1 || fail "camd did not start"
	wait_for 300 grep -q "IPCam: All services started already" "$log" || fail "camd did not finish its start-up"
	wait_serving

	# --- start-up levels: default 1 active, the others inactive ---
	first_level() { pin_sets "$start" "$1" | head -n 1 | cut -d' ' -f2; }
	wait_for 120 test -n "$(first_level 31)" || fail "output 1 was never set"
	[[ $(first_level 32) == 1 ]] || fail "power LED (default 1) starts at '$(first_level 32)'"
	for pin in 30 31 33 34; do
		[[ $(first_level $pin) == 0 ]] || fail "pin $pin (default 0) starts at '$(first_level $pin)'"
	done

	# --- modes from the settings ---
	# Four SoC inputs and two of the I/O board.
	[[ $($nv get FEATURE_MAX_DIGITAL_INPUT) == 6 ]] || fail "FEATURE_MAX_DIGITAL_INPUT $($nv get FEATURE_MAX_DIGITAL_INPUT)"
	[[ $($nv get FEATURE_MAX_DIGITAL_OUTPUT) == 2 ]] || fail "FEATURE_MAX_DIGITAL_OUTPUT $($nv get FEATURE_MAX_DIGITAL_OUTPUT)"
	[[ $($nv get alarm.out_mode0) == 0 ]] || fail "alarm.out_mode0=5 reads back $($nv get alarm.out_mode0)"
	[[ $($nv get alarm.input1) == 0 ]] || fail "alarm.input1 reads back $($nv get alarm.input1)"
	[[ $($nv get alarm.input2) == 1 ]] || fail "mode 2 on a GPIO input stored as $($nv get alarm.input2)"
	grep -q "set digital input #1 mode, in_param:0, working mode:1, set active status HW:1, active:0" "$log" ||
		fail "input 1 not inverted"
	wait_for 120 sh -c "$ctl journal | tail -n +$((start + 1)) | grep -q 'boardd gpio 31 set 1'" ||
		fail "the inverted input's rule did not switch output 1 on"

	# --- input 0 flashes output 0: 500 ms on, 500 ms off for 3 s ---
	mark=$(journal | wc -l)
	"$ctl" gpio 21 1 || fail "board/ctl gpio 21 1"
	t_in=$(journal_after "$mark" | grep -m1 'boardd gpio 21 set 1' | stamp)
	[[ -n $t_in ]] || fail "the input pin's set is not in the journal"
	# Resting: no set of pin 30 for a second, at least 4 s after the pin.
	rested() {
		local last now
		last=$(pin_sets "$mark" 30 | tail -n 1 | cut -d' ' -f1)
		now=$(date +%H:%M:%S.%N | awk -F: '{printf "%.6f", $1 * 3600 + $2 * 60 + $3}')
		[[ -n $last ]] && awk -v n="$now" -v l="$last" -v i="$t_in" 'BEGIN { exit !(n - l > 1 && n - i > 4) }'
	}
	wait_for 120 rested || fail "output 0 did not come to rest"
	"$ctl" gpio 21 0
	# Level changes of pin 30 after the input, from level 0.
	changes=$(pin_sets "$mark" 30 | awk -v i="$t_in" 'BEGIN { lvl = 0 } $2 != lvl { printf "%.3f %s\n", $1 - i, $2; lvl = $2 }')
	echo "output 0 after the input (s level):"; echo "$changes"
	n=$(grep -c . <<<"$changes")
	((n >= 5 && n <= 7)) || fail "output 0 changed $n times (6 +- 1 expected)"
	first=$(head -n 1 <<<"$changes" | cut -d' ' -f1)
	awk -v f="$first" 'BEGIN { exit !(f >= 0 && f < 10) }' || fail "first edge $first s after the input"
	[[ $(tail -n 1 <<<"$changes" | cut -d' ' -f2) == 0 ]] || fail "output 0 did not rest at its default level"
	# Loose: a loaded machine delays single writes (the exact times are the
	# bench's business, bench/emdio_flash_bench.cpp).
	awk '{ if (NR > 1) { d = $1 - p; if (d < 0.25 || d > 0.75) exit 1 } p = $1 }' <<<"$changes" ||
		fail "edges not about 500 ms apart"
	(($(grep -c "SmartEvent: trigger status changed, type:1, inx:0" "$log") >= 1)) || fail "no change of trigger (1, 0)"

	# --- PWM outputs: writes are journaled ---
	"$ctl" pwm 0 100 || fail "board/ctl pwm"
	wait_for 120 sh -c "$ctl journal | grep -q 'boardd pwm 0 brightness 100'" || fail "PWM write not journaled"

	# --- load-default button: 3 s does nothing, 5 s resets and reboots ---
	# The press goes through board_bus_ctl itself (board/ctl's start-up
	# would lengthen it) and its length is taken from the journal. camd
	# counts the press in whole poll cycles, so a press that a loaded machine
	# stretched past 4 s may or may not reset: then either outcome passes.
	# The phase moves on first so that a reset ends in boot 2, which checks
	# the press before the reboot was long enough.
	echo 2 >$phase_file
	sync
	bus=$build/bin/board_bus_ctl
	mark=$(journal | wc -l)
	"$bus" gpio 20 1 || fail "board_bus_ctl gpio 20 1"
	sleep 3 # the stimulus: a press of 3 s
	"$bus" gpio 20 0
	held=$(journal_after "$mark" | awk '/boardd gpio 20 set/' | stamp | awk 'NR == 1 { p = $1 } NR == 2 { printf "%.3f", $1 - p }')
	echo "short press: $held s"
	if awk -v h="$held" 'BEGIN { exit !(h >= 4) }'; then
		echo "the short press took $held s: its check is left out"
		if wait_for 60 grep -q "executing Load default function" "$log"; then
			sleep 60 # the board reboots
			fail "no reboot after a press of $held s"
		fi
	fi
	wait_for 120 grep -q "SmartEvent: load default button is pressed" "$log" || fail "the button press was not seen"
	sleep 2 # a firing would have come by now (the rule checks at once)
	grep -q "executing Load default function" "$log" && fail "a press of $held s reset the settings"
	check_camd_log "$log"
	"$bus" gpio 20 1
	wait_for 120 grep -q "executing Load default function" "$log" || fail "a held button did not reset the settings"
	sleep 60 # the board reboots
	fail "no reboot after the load default"
	;;
2)
	journal | holds 'tool reboot.*Reboot by Load default button' || fail "no reboot for the load-default button"
	# The press that led to the reboot: the last one before it, until its
	# release or the reboot.
	held=$(journal | awk '/boardd gpio 20 set 1/ { p = $1; r = "" } /boardd gpio 20 set 0/ { if (p != "") r = $1 }
		/tool reboot/ { print p; print (r != "" ? r : $1); exit }' | stamp |
		awk 'NR == 1 { p = $1 } NR == 2 { printf "%.3f", $1 - p }')
	echo "press before the reboot: ${held:-none} s"
	[[ -n $held ]] || fail "no press before the reboot"
	awk -v h="$held" 'BEGIN { exit !(h >= 4) }' || fail "a press of $held s reset the settings"
	[[ $($nv get alarm.input1) == 1 ]] || fail "alarm.input1 not reset: $($nv get alarm.input1)"
	[[ -z $($nv get event.name0000) ]] || fail "event 0 not reset: $($nv get event.name0000)"
	rm -f $phase_file
	echo "digital I/O board test: passed"
	;;
*) fail "unknown phase $phase" ;;
esac
