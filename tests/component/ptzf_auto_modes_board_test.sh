#!/usr/bin/env bash
# The automatic modes of camd on a model 200 board (board/run --model 200),
# keys stored and camd restarted for each: the autoscan stored as the
# running automode swings between its ends at its speed and a keyboard's
# goto does not interrupt it; left idle, the head comes back to the home
# preset by itself, once, and again only after a move and a new idle time;
# the weekly schedule starts a tour at the full hour of the board's clock;
# auto tracking goes to its home preset and stays there, and from there a
# box moving in the scene turns the head towards it (the motion analysis's
# tracker asking the centre to bring a point of the picture to its middle);
# with camd stopped, clicked points turn the head towards them.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
log=/var/log/board/camd.log
nv="$ctl nvram"

set_key() { $nv set "$1" "$2" >/dev/null || fail "nvram set $1"; }
commit() { $nv commit >/dev/null || fail "nvram commit"; }
# preset N PAN TILT DWELL: stores preset number N (1-based).
preset() {
	local n
	n=$(printf '%03d' "$1")
	set_key "PresetX_$n" "$2"
	set_key "PresetY_$n" "$3"
	set_key "PresetZoom_$n" 600
	set_key "PresetFocus_$n" 3000
	set_key "PresetDwell_$n" "$4"
	set_key "PresetSpeed_$n" 255
}
starts() { grep -c "IPCam: All services started already" "$log" 2>/dev/null || true; }
wait_started() { # wait_started BEFORE: waits for a start-up after BEFORE ones
	wait_for 300 sh -c "[ \$(grep -c 'IPCam: All services started already' $log) -gt $1 ]" ||
		fail "camd did not start again"
	wait_serving
}
restart_camd() {
	local before
	before=$(starts)
	"$ctl" camd restart || fail "camd restart"
	wait_started "$before"
}
status_line() { $nv get preset.name; }
# wait_status SECONDS TEXT: waits until the status line reads TEXT.
wait_status() { wait_for "$1" sh -c "[ \"\$($nv get preset.name)\" = '$2' ]"; }
head_line() { "$ctl" head | head -1; }
# Occurrences of a frame in the journal (one read may carry several frames).
rx_count() { "$ctl" journal | grep -o -F -- "$1" | wc -l; }
# wait_frames SECONDS FRAME N: waits until FRAME was seen at least N times.
wait_frames() {
	wait_for "$1" sh -c "[ \$($ctl journal | grep -o -F -- '$2' | wc -l) -ge $3 ]"
}
# The journal time (seconds since the epoch, with fractions) of the last
# journal line holding FRAME.
frame_time() { # frame_time FRAME
	local stamp
	stamp=$("$ctl" journal | grep -F -- "$1" | tail -1 | cut -d' ' -f1)
	[[ -n $stamp ]] || return 1
	date -d "${stamp/T/ }" +%s.%N
}
# at_least A B SECONDS: time B lies at least SECONDS after time A.
at_least() { awk -v a="$1" -v b="$2" -v s="$3" 'BEGIN { exit !(b - a >= s) }'; }
# Journal times of the lines holding frames that match the regex, one a line.
frame_times() { # frame_times REGEX
	local stamp
	"$ctl" journal | grep -E -- "$1" | cut -d' ' -f1 | while read -r stamp; do
		date -d "${stamp/T/ }" +%s.%N
	done
}
log_count() { grep -c -F -- "$1" "$log" 2>/dev/null || true; }

wait_for 300 grep -q "IPCam: All services started already" "$log" || fail "camd did not finish its start-up"
wait_serving

# Presets of the whole test: 3 (index 2) the home of the self-return,
# 2 (index 1) the home of auto tracking, 4 (index 3) the one a keyboard asks
# for during the autoscan, 5 the second stop of the scheduled tour.
preset 3 1234 500 2
preset 2 1000 500 5
preset 4 3000 800 1
preset 5 6000 800 1

# ---- autoscan ----
# Path 1: pan 10.00 to 50.00, upwards, dwell 2 s, speed 80 (50h).
autoscan_path_1 2
set_key AUTO_MODE_STATUS 1
set_key AUTO_MODE 1
set_key PRESETPOSITION 0
commit
"$ctl" head set 20000 0 >/dev/null || fail "head set"
start=$(rx_count "e1 84 03 e8 ff")
to_end=$(rx_count "e1 84 13 88 50")
to_start=$(rx_count "e1 84 03 e8 50")
# With the device's start-up pauses: after a quick start on a loaded
# two-core machine the scan has once come back to its start without the
# leg to the end counted below.
with_device_pauses restart_camd
wait_frames 300 "e1 84 03 e8 ff" $((start + 1)) || fail "the head was not sent to the start at full speed"
wait_status 300 'AUTO  SCANNING   1' || fail "status line '$(status_line)'"
wait_frames 600 "e1 84 03 e8 50" $((to_start + 2)) || fail "the scan did not come back to the start twice"
(($(rx_count "e1 84 13 88 50") >= to_end + 2)) || fail "the scan did not reach the end twice"
[[ $($nv get AUTO_MODE_STATUS) == 1 ]] || fail "AUTO_MODE_STATUS '$($nv get AUTO_MODE_STATUS)' while scanning"
# Each leg starts after the travel of the one before and the 2 s rest.
prev=
for t in $(frame_times 'e1 84 (13 88|03 e8) 50'); do
	[[ -z $prev ]] || at_least "$prev" "$t" 2 || fail "a leg at $t followed the one at $prev without the 2 s rest"
	prev=$t
done
pass "autoscan"

# A keyboard (ZTP2, the default protocol, address byte 0) asks for preset 3
# of its own count (index 3, pan 30.00): the centre gets the goto, refuses it
# and the scan goes on for two more legs without the head going there.
g=$(log_count "ptzfc_goto_preset_by_index - iReturn_manual:1")
goto_frames=$(rx_count "e1 84 0b b8")
"$ctl" serial 3 send e0000004000307 >/dev/null || fail "keyboard goto"
wait_for 300 sh -c "[ \$(grep -c -F 'ptzfc_goto_preset_by_index - iReturn_manual:1' $log) -gt $g ]" ||
	fail "the keyboard's goto did not reach the centre"
legs=$(($(rx_count "e1 84 13 88 50") + $(rx_count "e1 84 03 e8 50")))
wait_for 600 sh -c "[ \$((\$($ctl journal | grep -o -F 'e1 84 13 88 50' | wc -l) + \
\$($ctl journal | grep -o -F 'e1 84 03 e8 50' | wc -l))) -ge $((legs + 2)) ]" ||
	fail "the scan stopped after the goto"
(($(rx_count "e1 84 0b b8") == goto_frames)) || fail "the goto interrupted the scan"
pass "a goto does not interrupt the autoscan"

# ---- self-return ----
# Home preset 3 after 15 s idle.
set_key HOME_STATUS 1
set_key HOME_POSITION 2
set_key SELF_RT_STATUS 1
set_key SELF_RT 0
set_key SELF_RT_SEC 15
set_key SELF_RM_STATUS 1
set_key SELF_RM 1
# An automode marked on but none chosen: camd starts in manual mode
# without going home by itself.
set_key AUTO_MODE_STATUS 1
set_key AUTO_MODE 0
commit
# The head is put away while camd is down, so the idle count starts with
# camd and nothing camd knows of moved it.
"$ctl" camd stop || fail "camd stop"
"$ctl" head set 20000 0 >/dev/null || fail "head set"
home=$(rx_count "e1 84 04 d2 ff")
before=$(starts)
"$ctl" camd start || fail "camd start"
wait_started "$before"
wait_frames 300 "e1 84 04 d2 ff" $((home + 1)) || fail "the head was not sent home"
wait_for 300 sh -c "[ \"\$($ctl head | head -1)\" = 'pan 1234 tilt 500 moving 0' ]" ||
	fail "the head is at '$(head_line)', not home"
wait_status 300 'RECOVERY HOME P   3' || fail "status line '$(status_line)'"
pass "self-return home"

# Standing at home, nothing has moved: no second trip. A slow board only
# makes this pause prove less, never fail wrongly.
sleep 20
(($(rx_count "e1 84 04 d2 ff") == home + 1)) || fail "the head was sent home again without having moved"
# A keyboard move (pan to 2.56 at speed 16) starts the idle count again:
# the head goes home a second time, not before 15 s after that move.
moves=$(rx_count "e1 84 01 00 10")
"$ctl" serial 3 send e0004210010053 >/dev/null || fail "keyboard move"
wait_frames 300 "e1 84 01 00 10" $((moves + 1)) || fail "the keyboard's move did not reach the head"
wait_frames 600 "e1 84 04 d2 ff" $((home + 2)) || fail "the head did not go home again after the move"
moved=$(frame_time "e1 84 01 00 10") || fail "no time of the move"
back=$(frame_time "e1 84 04 d2 ff") || fail "no time of the second return"
at_least "$moved" "$back" 15 || fail "the head went home again at $back, less than 15 s after the move at $moved"
wait_for 300 sh -c "[ \"\$($ctl head | head -1)\" = 'pan 1234 tilt 500 moving 0' ]" ||
	fail "the head is at '$(head_line)', not home"
pass "self-return after a move"

# ---- schedule ----
# Tour 1 (symbol "6") at the full hour, the board's clock 10 s before it.
# 2026-01-05 is a Monday: slot H of the first row is Monday H:00. The
# schedule acts only in the first second of an hour; a board too loaded to
# look at the clock in that second skips the hour, so hours 8 to 11 all
# hold the tour and the test tries the next one then.
set_key SELF_RT_STATUS 0
set_key AUTO_MODE_STATUS 0
set_key HOME_STATUS 0
set_key TOURSPEED_1 255
set_key TOURDWELL_1 2
set_key TOURPATH_1_Preset_01 3
set_key TOURPATH_1_Preset_02 5
table=$(printf '0%.0s' {1..168})
set_key PTZ_SCHEDULE_TABLE "${table:0:8}6666${table:12}"
set_key PTZ_SCHEDULE 1
commit
restart_camd
[[ $($nv get PTZ_SCHEDULE_TABLE | wc -c) == 169 ]] || fail "table replaced: '$($nv get PTZ_SCHEDULE_TABLE)'"
[[ $($nv get AUTO_MODE) != 18 ]] || fail "AUTO_MODE 18 before the full hour"
# board_after HH: the board's clock shows Monday HH:00:30 or later.
board_after() { [[ $("$ctl" clock show | cut -d' ' -f2) > "$1:00:29" ]]; }
tour_or_missed() { [[ $($nv get AUTO_MODE) == 18 ]] || board_after "$1"; }
started=0
for hour in 08 09 10 11; do
	"$ctl" clock set "2026-01-05 $(printf '%02d' $((10#$hour - 1))):59:50" >/dev/null || fail "clock set"
	wait_for 600 tour_or_missed "$hour" || fail "the board's clock does not run"
	[[ $($nv get AUTO_MODE) == 18 ]] && { started=1; break; }
	echo "note: camd did not look at the clock at $hour:00:00, trying the next hour"
done
((started)) || fail "AUTO_MODE '$($nv get AUTO_MODE)', the tour did not start at a full hour"
wait_for 300 sh -c "$nv get preset.name | grep -q '^AUTO TOUR 1  '" || fail "status line '$(status_line)'"
[[ $($nv get AUTO_MODE_STATUS) == 1 ]] || fail "AUTO_MODE_STATUS '$($nv get AUTO_MODE_STATUS)'"
pass "schedule starts a tour at the full hour"

# ---- auto tracking ----
# Home preset 2: pan 10.00, tilt 5.00, dwell 5.
set_key PTZ_SCHEDULE 0
set_key HOME_STATUS 1
set_key HOME_POSITION 1
set_key AUTO_MODE_STATUS 1
set_key AUTO_MODE 50
commit
"$ctl" head set 20000 0 >/dev/null || fail "head set"
pan=$(rx_count "e1 84 03 e8 ff")
tilt=$(rx_count "e1 85 01 f4 ff")
# The head's answer to a position query at pan 10.00, tilt 5.00: it stood at
# home. (The tracker may turn it again right after, when the picture of a
# slow machine is still settling after the restart.)
home=$(rx_count "head tx e2 03 03 e8 01 f4")
at_home() { (($(rx_count "head tx e2 03 03 e8 01 f4") > home)); }
# The tracker follows the motion analysis on the frame clock: the streams
# started by this restart run at the full rate (the parts above need none).
"$ctl" video pace 1 || fail "video pace"
restart_camd
wait_frames 300 "e1 84 03 e8 ff" $((pan + 1)) || fail "the head was not sent to the tracking home's pan at full speed"
wait_frames 300 "e1 85 01 f4 ff" $((tilt + 1)) || fail "the head was not sent to the tracking home's tilt at full speed"
wait_for 300 at_home || fail "the head is at '$(head_line)', not at the tracking home"
wait_status 300 'AUTO TRACKING MODE' || fail "status line '$(status_line)'"
[[ $($nv get AUTO_MODE_STATUS) == 1 ]] || fail "AUTO_MODE_STATUS '$($nv get AUTO_MODE_STATUS)' after reaching home"
pass "auto tracking home"

# ---- the tracker turns the head ----
# The board's picture does not follow the head, so a box kept off-centre
# keeps the head turning towards it; only the direction of the moves is
# judged. The tracker's moves are told from the centre's own trips home
# (the tracker restarts the mode after 10 s of stillness) by their speed:
# the tracker asks for at most 101, a trip home goes at 255 (ff).
lines() { "$ctl" journal | wc -l; }
# Targets of the tracker's absolute pan (84) or tilt (85) moves the head
# received after journal line FROM, in hundredths of a degree, one a line.
tracker_targets() { # tracker_targets 84|85 FROM
	local hi lo speed v
	"$ctl" journal | tail -n +$(($2 + 1)) | grep -F ' head rx ' |
		grep -o "e1 $1 [0-9a-f][0-9a-f] [0-9a-f][0-9a-f] [0-9a-f][0-9a-f]" |
		while read -r _ _ hi lo speed; do
			[[ $speed != ff ]] || continue
			v=$((16#$hi$lo))
			# Pan runs 0..35999; only the tilt is signed.
			[[ $1 == 84 ]] || ((v < 32768)) || v=$((v - 65536))
			echo "$v"
		done
}
# turned DIRECTION FROM TO: pan TO lies less than half a turn to the right
# (+) or to the left (-) of pan FROM.
turned() {
	local d=$((($3 - $2 + 36000) % 36000))
	if [[ $1 == + ]]; then ((d > 0 && d < 18000)); else ((d > 18000)); fi
}
# A box crossing the lower right of the picture, the head at the tracking
# home (pan 10.00, tilt 5.00): the tracker turns it right and down (a move
# of the picture still settling after the restart may come first).
from=$(lines)
"$ctl" scene box region 60 60 95 90 >/dev/null || fail "scene box"
right_down() {
	local p t
	for p in $(tracker_targets 84 "$from"); do
		turned + 1000 "$p" || continue
		for t in $(tracker_targets 85 "$from"); do
			((t > 500)) && return 0
		done
	done
	return 1
}
wait_for 300 right_down || fail "the box in the lower right did not turn the head right and down from 1000/500: \
pan $(tracker_targets 84 "$from" | tr '\n' ' ')tilt $(tracker_targets 85 "$from" | tr '\n' ' ')"
# Stopped at once: turning on would take the tilt past the vertical.
"$ctl" scene box off >/dev/null || fail "scene box off"
pass "a box in the lower right turns the head right and down"

# A box in the upper left: from the last place the tracker sent the head
# to, it now turns left and up (a move asked for before the box went may
# still come first).
wait_for 300 sh -c "$ctl head | head -1 | grep -q 'moving 0\$'" || fail "the head is still moving: '$(head_line)'"
last_pan=$(tracker_targets 84 "$from" | tail -1)
last_tilt=$(tracker_targets 85 "$from" | tail -1)
from=$(lines)
"$ctl" scene box region 5 10 40 40 >/dev/null || fail "scene box"
left_up() {
	local p t
	for p in $(tracker_targets 84 "$from"); do
		turned - "$last_pan" "$p" || continue
		for t in $(tracker_targets 85 "$from"); do
			((t < last_tilt)) && return 0
		done
	done
	return 1
}
wait_for 300 left_up || fail "the box in the upper left did not turn the head left and up from $last_pan/$last_tilt: \
pan $(tracker_targets 84 "$from" | tr '\n' ' ')tilt $(tracker_targets 85 "$from" | tr '\n' ' ')"
"$ctl" scene box off >/dev/null || fail "scene box off"
pass "a box in the upper left turns the head left and up"

# ---- click-to-centre ----
# Points off the picture's centre, asked of a centre of the test's own on
# the head and zoom models (camd stopped so that it has the ports).
"$ctl" camd stop || fail "camd stop before the clicks"
"$build/tests/test_component_ptzf_zoom_board" --gtest_filter='ClickOnBoard.*' || fail "click-to-centre"
pass "click-to-centre"

check_camd_log
echo "all passed"
