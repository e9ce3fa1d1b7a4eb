#!/bin/bash
# Day and night in camd on model 100 (IR-cut filter on GPIO 33, active
# high; IR LED 1 on PWM output 0; CG5251 light sensor), outputs read from
# the board journal; camd started three times by the test, then restarted:
#   1. schedule (image.dn.switch 5, stored back as 3; dwell 0 stored back
#      as 1): the board clock at 20:00 turns night (IR-cut out, IR LED at
#      image.irlednight, monochrome picture), at 12:00 day again (colour);
#      the shutter list of 100 modes with a quoted label is JSON jq reads;
#      getawb shows the white-balance loop running;
#   2. light sensor with dwell 2: 50 lux turns night, not before the dwell,
#      with the IR-cut at image.ircutnight and the IR LED duty at
#      image.irlednight; 9,000 lux turns day with the IR-cut at
#      image.ircutday;
#   3. fixed night (image.dn.switch 2) turns night in daylight;
#   4. with fixed night stored and the outputs at their day values, a camd
#      restarted by board/ctl brings the IR-cut out and the IR LED to
#      image.irlednight.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
source "$repo/board/tools/lib.sh"
nv="$repo/board/ctl nvram"
log=/tmp/camd_day_night.log
set_key() { $nv set "$1" "$2" >/dev/null || fail "nvram set $1"; }
get_key() { $nv get "$1" 2>/dev/null | sed 's/^[^=]*=//'; }
mark() { "$ctl" journal | wc -l; }
journal_after() { "$ctl" journal | tail -n +"$(($1 + 1))"; }
stamp() { awk '{split($1, d, "T"); split(d[2], t, ":"); printf "%.6f\n", t[1] * 3600 + t[2] * 60 + t[3]}'; }
log_lines() { wc -l <"$log"; }
# wait_mode DAY|NIGHT FROM-LINE: camd's log reports the switch after line FROM.
wait_mode() {
	wait_for 300 sh -c "tail -n +$(($2 + 1)) $log | grep -q 'AVCenter: Set $1 mode ... done, force:0, execute callback: 1'"
}
# The journal shows the IR-cut pin at level $2 after journal line $1.
wait_ircut() { wait_for 300 sh -c "$ctl journal | tail -n +$(($1 + 1)) | grep -q 'boardd gpio 33 set $2'"; }
# The PWM level camd writes for IR LED duty $1 on output 0.
pwm_level() {
	local max
	max=$(</sys/class/backlight/pwm-backlight.0/max_brightness)
	echo $((max * $1 / 100))
}
wait_pwm() { wait_for 300 sh -c "$ctl journal | tail -n +$(($1 + 1)) | grep -q 'boardd pwm 0 brightness $2\$'"; }
start() {
	local from
	from=$(log_lines)
	"$build/bin/camd" -l 7 >>"$log" 2>&1 || fail "camd did not start"
	wait_for 180 sh -c "tail -n +$((from + 1)) $log | grep -q 'IPCam: All services started already'" ||
		fail "camd did not finish its start-up"
	wait_serving
}

: >"$log"
set_key user.account0 admin
set_key user.password0 'Adm1n-pw'
set_key user.group0 1
set_key image.ircutday 1
set_key image.ircutnight 0
set_key image.irledday 0
set_key image.irlednight 40

# ---------------- 1. schedule, bounds, shutter list ----------------
set_key image.dn.switch 5
set_key image.dn.switch.dwell 0
set_key image.dn.schedule.day 0630
set_key image.dn.schedule.night 1800
$nv commit >/dev/null || fail "nvram commit"
conf=/etc/ipcam/stream_setting/common.conf
{
	echo "[shutter_range_info]"
	for n in $(seq 1 100); do
		label="Mode $n"
		((n == 7)) && label='The "fast" one \ 1/8000'
		echo "hdr_shutter_ntsc_$n = auto, 30~1000/$n~8000, $label"
		echo "hdr_shutter_pal_$n = auto, 25~1000/$n~8000, $label"
	done
} >"$conf"
"$ctl" clock set "$(date +%Y-%m-%d) 12:00:00" >/dev/null || fail "clock set 12:00"
start
[[ $(get_key image.dn.switch) == 3 ]] || fail "image.dn.switch 5 not stored back as 3: $(get_key image.dn.switch)"
[[ $(get_key image.dn.switch.dwell) == 1 ]] || fail "dwell 0 not stored back as 1: $(get_key image.dn.switch.dwell)"
pass "switch 5 stored back as 3, dwell 0 as 1"

json=$("$ctl" lan -- curl -s -m 60 --digest -u admin:Adm1n-pw "$cam/system?get=shutter_version2")
[[ $(jq '.list | length' <<<"$json") == 100 ]] || fail "shutter list: $(head -c 300 <<<"$json")"
[[ $(jq -r '.list[6].describe' <<<"$json") == 'The "fast" one \ 1/8000' ]] || fail "quoted label: $(jq '.list[6]' <<<"$json")"
[[ $(jq '.list[99].short_shutter_max' <<<"$json") == 100 ]] || fail "last entry: $(jq '.list[99]' <<<"$json")"
pass "shutter list: 100 modes, a quoted label, valid JSON"

# The white-balance status: the loop is on and has applied gains; a line
# for each of the 32 x 30 tiles.
awb() { "$ctl" lan -- curl -s -m 60 --digest -u admin:Adm1n-pw "$cam/getawb"; }
awb_running() { awb | tr -d '\r' | holds '^<enable>1</enable>$' && ! awb | holds '<awbrg>0</awbrg>'; }
wait_for 300 awb_running || fail "getawb: the loop is not running: $(awb | head -c 600)"
xml=$(awb | tr -d '\r')
[[ $(head -2 <<<"$xml") == $'<get_tavik_awb>\n<result>0</result>' ]] || fail "getawb head: $(head -3 <<<"$xml")"
[[ $(grep -cE '^\[[ 0-9]{2}\]\[[ 0-9]{2}\] +-?[0-9]+ +-?[0-9]+ \([0-3]\) $' <<<"$xml") == 960 ]] ||
	fail "getawb: not 960 tile lines: $(tail -3 <<<"$xml")"
pass "getawb: the loop's status with 960 tiles"

# At noon the schedule keeps day (the start-up's day); at 20:00 night.
from=$(log_lines)
m=$(mark)
"$ctl" clock set "$(date +%Y-%m-%d) 20:00:00" >/dev/null || fail "clock set 20:00"
wait_mode Night "$from" || fail "no night at 20:00"
wait_ircut "$m" 0 || fail "IR-cut not out at night"
wait_pwm "$m" "$(pwm_level 40)" || fail "IR LED not at image.irlednight 40 (level $(pwm_level 40))"
pass "20:00: night, IR-cut out, IR LED at 40"
# image.color.modenight is "night": the picture turns monochrome.
wait_for 300 sh -c "$ctl journal | tail -n +$((m + 1)) | grep -q 'boardd mw set_day_night_mode 1'" ||
	fail "no monochrome picture at night"
from=$(log_lines)
m=$(mark)
"$ctl" clock set "$(date +%Y-%m-%d) 12:00:00" >/dev/null || fail "clock set 12:00"
wait_mode Day "$from" || fail "no day at 12:00"
wait_ircut "$m" 1 || fail "IR-cut not in by day"
wait_pwm "$m" 0 || fail "IR LED not off by day"
wait_for 300 sh -c "$ctl journal | tail -n +$((m + 1)) | grep -q 'boardd mw set_day_night_mode 0'" ||
	fail "no colour picture by day"
pass "12:00: day, IR-cut in, IR LED off, colour"
"$ctl" camd stop >/dev/null || fail "camd stop"

# ---------------- 2. light sensor ----------------
set_key image.dn.switch 0
set_key image.dn.switch.dwell 2
set_key image.dn.luminosity.dtn 1
set_key image.dn.luminosity.ntd 3
$nv commit >/dev/null || fail "nvram commit"
"$ctl" light 9000 >/dev/null || fail "light 9000"
start
[[ $(get_key image.dn.switch.dwell) == 2 ]] || fail "dwell 2 changed: $(get_key image.dn.switch.dwell)"
from=$(log_lines)
m=$(mark)
board_journal test "light 50 lux"
"$ctl" light 50 >/dev/null || fail "light 50"
wait_mode Night "$from" || fail "no night at 50 lux"
wait_ircut "$m" 0 || fail "IR-cut not at image.ircutnight"
wait_pwm "$m" "$(pwm_level 40)" || fail "IR LED not at image.irlednight"
t_light=$(journal_after "$m" | grep -m1 'test light 50 lux' | stamp)
t_cut=$(journal_after "$m" | grep -m1 'boardd gpio 33 set 0' | stamp)
[[ -n $t_light && -n $t_cut ]] || fail "light or IR-cut line missing in the journal"
# The level must hold for the dwell (2 s) before the rule acts.
awk -v a="$t_light" -v b="$t_cut" 'BEGIN { exit !(b - a >= 2.0) }' ||
	fail "night after $(awk -v a="$t_light" -v b="$t_cut" 'BEGIN{print b - a}') s, before the 2 s dwell"
pass "50 lux: night after $(awk -v a="$t_light" -v b="$t_cut" 'BEGIN{printf "%.1f", b - a}') s, IR-cut out, IR LED at 40"
from=$(log_lines)
m=$(mark)
"$ctl" light 9000 >/dev/null || fail "light 9000"
wait_mode Day "$from" || fail "no day at 9000 lux"
wait_ircut "$m" 1 || fail "IR-cut not at image.ircutday"
pass "9000 lux: day, IR-cut in"
"$ctl" camd stop >/dev/null || fail "camd stop"

# ---------------- 3. fixed night in daylight ----------------
set_key image.dn.switch 2
$nv commit >/dev/null || fail "nvram commit"
from=$(log_lines)
m=$(mark)
start
# The switch may come while the start-up load still holds back the
# callbacks, so only the mode is checked here.
wait_for 300 sh -c "tail -n +$((from + 1)) $log | grep -q 'AVCenter: Set Night mode ... done'" ||
	fail "fixed night did not switch at 9000 lux"
pass "fixed night at 9000 lux"

# ---------------- 4. fixed night after a restart ----------------
# The outputs are put at their day values while camd is down, so only the
# restarted camd's start-up can bring them to night, whenever during the
# start-up the fixed rule fires.
"$ctl" camd stop >/dev/null || fail "camd stop"
"$ctl" gpio 33 1 >/dev/null || fail "gpio 33 to day"
"$ctl" pwm 0 0 >/dev/null || fail "pwm 0 to day"
[[ $("$ctl" gpio 33) == "gpio 33 high" ]] || fail "IR-cut not at day before the restart: $("$ctl" gpio 33)"
board_log=/var/log/board/camd.log
before=$(grep -c 'IPCam: All services started already' "$board_log" 2>/dev/null)
"$ctl" camd restart >/dev/null || fail "camd restart"
wait_for 300 sh -c "[ \$(grep -c 'IPCam: All services started already' $board_log) -gt ${before:-0} ]" ||
	fail "restarted camd did not finish its start-up"
wait_serving
night_level="pwm 0 $(pwm_level 40)/$(</sys/class/backlight/pwm-backlight.0/max_brightness)"
wait_for 300 sh -c "[ \"\$($ctl gpio 33)\" = 'gpio 33 low' ]" || fail "IR-cut not out after the restart: $("$ctl" gpio 33)"
wait_for 300 sh -c "[ \"\$($ctl pwm 0)\" = '$night_level' ]" ||
	fail "IR LED not at image.irlednight after the restart: $("$ctl" pwm 0), want $night_level"
pass "fixed night after a restart: IR-cut out, IR LED at 40"

check_camd_log "$log" "$board_log"
echo "day/night board test passed"
