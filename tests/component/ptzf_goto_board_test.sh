#!/usr/bin/env bash
# Presets reached at camd start on a model 200 board (board/run --model 200):
# with a home preset stored, camd restarted goes home (the head model and the
# zoom model end at the preset, then the focus step, the status line names
# the preset); with the sequence stored as the running automode, camd
# restarted steps between the stored presets and says so on the status line;
# the alarm input (pin 21) then sends the head to preset 1.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
log=/var/log/board/camd.log
source "$(dirname "$(readlink -f "$0")")/../lib/ptz_head.sh"
nv="$ctl nvram"

set_key() { $nv set "$1" "$2" >/dev/null || fail "nvram set $1"; }
# preset N PAN TILT ZOOM FOCUS DWELL: stores preset number N (1-based).
preset() {
	local n
	n=$(printf '%03d' "$1")
	set_key "PresetX_$n" "$2"
	set_key "PresetY_$n" "$3"
	set_key "PresetZoom_$n" "$4"
	set_key "PresetFocus_$n" "$5"
	set_key "PresetDwell_$n" "$6"
	set_key "PresetSpeed_$n" 255
}
zoom_line() { "$ctl" zoom state | head -1; }
status_line() { $nv get preset.name; }

wait_for 300 grep -q "IPCam: All services started already" "$log" || fail "camd did not finish its start-up"
wait_serving

# Home: preset 3 (index 2) at pan 12.34, tilt 5.00, zoom 1200, focus 3000.
preset 3 1234 500 1200 3000 2
set_key HOME_STATUS 1
set_key HOME_POSITION 2
set_key AUTO_MODE_STATUS 0
set_key PRESETPOSITION 0
$nv commit >/dev/null || fail "nvram commit"
"$ctl" head set 20000 0 >/dev/null || fail "head set"
restart_camd
wait_for 300 sh -c "[ \"\$($ctl head | head -1)\" = 'pan 1234 tilt 500 moving 0' ]" ||
	fail "the head is at '$(head_line)', not at the home preset"
wait_for 300 sh -c "$ctl zoom state | head -1 | grep -q '^zoom 1200 '" || fail "the zoom is at '$(zoom_line)'"
wait_for 300 sh -c "[ \"\$($nv get preset.name)\" = 'PRESET     3' ]" || fail "status line '$(status_line)'"
for frame in "e1 84 04 d2 ff" "e1 85 01 f4 ff" "81 01 04 48 00 0b 0b 08 ff"; do
	(($(rx_count "$frame") >= 1)) || fail "no '$frame'"
done
pass "home preset at start"

# The sequence as the stored automode: presets 3 and 5 in turn.
preset 5 6000 800 300 3000 1
# Preset 1 for the alarm input below; without a dwell the sequence skips it.
preset 1 3000 200 300 3000 0
set_key HOME_STATUS 0
set_key AUTO_MODE_STATUS 1
set_key AUTO_MODE 17
$nv commit >/dev/null || fail "nvram commit"
# The sequence moves at each preset's own speed (255, ff).
to3=$(rx_count "e1 84 04 d2 ff")
to5=$(rx_count "e1 84 17 70 ff")
restart_camd
wait_for 300 sh -c "$nv get preset.name | grep -q '^AUTO SEQ\.    P '" || fail "status line '$(status_line)'"
# Two visits of each: the sequence goes round.
wait_for 600 sh -c "[ \$($ctl journal | grep -o -F 'e1 84 17 70 ff' | wc -l) -ge $((to5 + 2)) ]" ||
	fail "preset 5 not visited twice"
(($(rx_count "e1 84 04 d2 ff") >= to3 + 2)) || fail "preset 3 not visited twice"
[[ $($nv get AUTO_MODE_STATUS) == 1 ]] || fail "AUTO_MODE_STATUS '$($nv get AUTO_MODE_STATUS)'"
pass "sequence at start"

# An alarm input: input 1 (pin 21) sends the head to preset 1 (stored
# before the restart, outside the sequence) even while the sequence runs.
to1=$(rx_count "e1 84 0b b8 ff")
"$ctl" gpio 21 1 || fail "gpio 21 1"
wait_for 300 sh -c "[ \"\$($ctl head | head -1)\" = 'pan 3000 tilt 200 moving 0' ]" ||
	fail "the alarm left the head at '$(head_line)', not at preset 1"
(($(rx_count "e1 84 0b b8 ff") > to1)) || fail "no pan frame to preset 1"
(($(rx_count "e1 85 00 c8 ff") >= 1)) || fail "no tilt frame to preset 1"
"$ctl" gpio 21 0 || fail "gpio 21 0"
pass "alarm input to preset 1"

check_camd_log
echo "all passed"
