#!/usr/bin/env bash
# The automatic modes of camd on a model 200 board (board/run --model 200),
# keys stored and camd restarted for each: the autoscan stored as the
# running automode swings between its ends at its speed; left idle, the
# head comes back to the home preset by itself; the weekly schedule starts
# a tour at the full hour of the board's clock.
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
restart_camd() {
	local before
	before=$(starts)
	"$ctl" camd restart || fail "camd restart"
	wait_for 300 sh -c "[ \$(grep -c 'IPCam: All services started already' $log) -gt $before ]" ||
		fail "camd did not start again"
}
status_line() { $nv get preset.name; }
# Occurrences of a frame in the journal (one read may carry several frames).
rx_count() { "$ctl" journal | grep -o -F -- "$1" | wc -l; }
# wait_frames SECONDS FRAME N: waits until FRAME was seen at least N times.
wait_frames() {
	wait_for "$1" sh -c "[ \$($ctl journal | grep -o -F -- '$2' | wc -l) -ge $3 ]"
}

wait_for 300 grep -q "IPCam: All services started already" "$log" || fail "camd did not finish its start-up"

# Autoscan path 1: pan 10.00 to 50.00, upwards, dwell 2 s, speed 80 (50h).
set_key AUTOSCAN_DWELL_1 2
set_key AUTOSCAN_SPEED_1 80
for side in Start End; do
	set_key "AUTOSCANPATH_01_${side}_TiltPos" 200
	set_key "AUTOSCANPATH_01_${side}_ZoomPos" 0
	set_key "AUTOSCANPATH_01_${side}_FocusPos" 0
done
set_key AUTOSCANPATH_01_Start_PanPos 1000
set_key AUTOSCANPATH_01_End_PanPos 5000
set_key AUTOSCANPATH_01_Start_PanDir 1
set_key AUTO_MODE_STATUS 1
set_key AUTO_MODE 1
set_key PRESETPOSITION 0
commit
"$ctl" head set 20000 0 >/dev/null || fail "head set"
start=$(rx_count "e1 84 03 e8 ff")
to_end=$(rx_count "e1 84 13 88 50")
to_start=$(rx_count "e1 84 03 e8 50")
restart_camd
wait_frames 300 "e1 84 03 e8 ff" $((start + 1)) || fail "the head was not sent to the start at full speed"
wait_for 300 sh -c "[ \"\$($nv get preset.name)\" = 'AUTO  SCANNING   1' ]" || fail "status line '$(status_line)'"
wait_frames 600 "e1 84 03 e8 50" $((to_start + 2)) || fail "the scan did not come back to the start twice"
(($(rx_count "e1 84 13 88 50") >= to_end + 2)) || fail "the scan did not reach the end twice"
pass "autoscan"

# Self-return home after 15 s: preset 3 (index 2) at pan 12.34, tilt 5.00.
preset 3 1234 500 2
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
wait_for 300 sh -c "[ \$(grep -c 'IPCam: All services started already' $log) -gt $before ]" ||
	fail "camd did not start again"
wait_frames 300 "e1 84 04 d2 ff" $((home + 1)) || fail "the head was not sent home"
wait_for 300 sh -c "[ \"\$($ctl head | head -1)\" = 'pan 1234 tilt 500 moving 0' ]" ||
	fail "the head is at '$("$ctl" head | head -1)', not home"
wait_for 300 sh -c "[ \"\$($nv get preset.name)\" = 'RECOVERY HOME P   3' ]" || fail "status line '$(status_line)'"
pass "self-return home"

# The schedule: tour 1 (symbol "6") at the next full hour, the board's clock
# 10 s before it.
set_key SELF_RT_STATUS 0
set_key AUTO_MODE_STATUS 0
set_key HOME_STATUS 0
preset 5 6000 800 1
set_key TOURSPEED_1 255
set_key TOURDWELL_1 2
set_key TOURPATH_1_Preset_01 3
set_key TOURPATH_1_Preset_02 5
# 2026-01-05 is a Monday: slot 8 of the first row is Monday 08:00.
table=$(printf '0%.0s' {1..168})
set_key PTZ_SCHEDULE_TABLE "${table:0:8}6${table:9}"
set_key PTZ_SCHEDULE 1
commit
restart_camd
[[ $($nv get PTZ_SCHEDULE_TABLE | wc -c) == 169 ]] || fail "table replaced: '$($nv get PTZ_SCHEDULE_TABLE)'"
"$ctl" clock set "2026-01-05 07:59:50" >/dev/null || fail "clock set"
wait_for 300 sh -c "[ \"\$($nv get AUTO_MODE)\" = 18 ]" || fail "AUTO_MODE '$($nv get AUTO_MODE)', the tour did not start"
wait_for 300 sh -c "$nv get preset.name | grep -q '^AUTO TOUR 1  '" || fail "status line '$(status_line)'"
[[ $($nv get AUTO_MODE_STATUS) == 1 ]] || fail "AUTO_MODE_STATUS '$($nv get AUTO_MODE_STATUS)'"
pass "schedule starts a tour at the full hour"

check_camd_log
echo "all passed"
