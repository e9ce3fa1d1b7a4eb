#!/bin/bash
# Tamper detection in camd on the board (one camd start): with detection on
# (change time 8 s, dwell 10 s, sensitivity 100) and a rule on the
# tampering trigger, a cover of 3 s raises nothing; a lasting cover fires
# the rule (a system-log record, read with sqlite3), and the trigger goes
# off again one dwell time later while the lens stays covered. A high scene
# gain makes the AE monitor raise the AE speed (log and journal); no
# contrast boost is set outside HDR mode 1.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
nv="$repo/board/ctl nvram"
log=/var/log/board/camd_tamper.log
db=/etc/ipcam/nvram/syslog.db
fails=0
fail() {
	echo "FAIL: $*" >&2
	fails=$((fails + 1))
}
set_key() { $nv set "$1" "$2" >/dev/null || fail "nvram set $1"; }
row="#0 event(Tamper),#1 condition triggered"
fired() { sqlite3 "$db" "select count(*) from log_tb where log_tb_info='$row'" 2>/dev/null || echo 0; }
fired_at_least() { (($(fired) >= $1)); }
state_lines() { grep -c "Tampering: state $1" "$log"; }

set_key alarm.tampering 1
set_key alarm.tampering_dec_time 8
set_key alarm.tampering_dwell_time 10
set_key alarm.tampering_sensitivity 100
set_key event.name0000 Tamper
set_key event.event0000 1
set_key event.c_time00000000 "1,0,0,0,0"
set_key event.c_trigger00000000 "tampering/0/0/0/1/1"
set_key event.c_schedule00000000 "0,7/0/86400"
set_key event.c_action00000000 ""
$nv commit >/dev/null || fail "nvram commit"
"$ctl" scene box off >/dev/null || fail "scene box off"
"$ctl" scene cover off >/dev/null || fail "scene cover off"

"$build/bin/camd" >"$log" 2>&1 || { echo "camd did not start" >&2; exit 1; }
wait_for 300 grep -q "IPCam: All services started already" "$log" || {
	tail -30 "$log" >&2
	echo "camd did not finish its start-up" >&2
	exit 1
}
wait_serving
# Start-up may change the video settings more than once, and each change
# restarts the detector's learning: wait for a scene learned after the last
# restart, else a cover could fall into the learning.
learned_since_restart() {
	awk '/amba_Tampering_img_callback.*update_flag=1/ { r = NR } /Tampering: scene learned/ { l = NR }
		END { exit !(l > r) }' "$log"
}
wait_for 300 learned_since_restart || fail "the detector learned no scene"

# The board's time (ms) of the last journal line holding the text.
journal_ms() {
	local line
	line=$(grep -F "$1" /var/log/board/journal | tail -1)
	[[ -n $line ]] && date -d "${line%% *}" +%s%3N
}

# A short cover stays below the change time. On a busy host the scene
# commands may take long themselves: the cover's length is what boardd saw
# between the two commands (its journal), and the check holds only when
# that was at most 5 s (a stalled detector thread may see it longer).
"$ctl" scene cover on >/dev/null || fail "scene cover on"
sleep 3
"$ctl" scene cover off >/dev/null || fail "scene cover off"
covered_ms=$(($(journal_ms "video scene cover off") - $(journal_ms "video scene cover on")))
sleep 4
if ((covered_ms <= 5000)); then
	[[ $(state_lines 1) == 0 ]] || {
		grep -E "Tampering" "$log" >&2
		fail "a 3 s cover raised the trigger"
	}
	[[ $(fired) == 0 ]] || fail "a 3 s cover fired the rule"
else
	echo "short cover lasted ${covered_ms} ms: its check skipped" >&2
fi
before=$(fired)

"$ctl" scene cover on >/dev/null || fail "scene cover on"
wait_for 180 fired_at_least $((before + 1)) || fail "the covered lens fired no rule"
[[ $(state_lines 1) -ge 1 ]] || fail "no 'Tampering: state 1' line"
wait_for 180 bash -c "(( \$(grep -c 'Tampering: state 0' $log) >= $(state_lines 1) ))" ||
	fail "the trigger did not go off after the dwell time"
"$ctl" scene cover off >/dev/null || fail "scene cover off"

# A high gain keeps the high luma above 800: the AE monitor calls the
# exposure stuck and sets AE speed 7.
"$ctl" scene gain 30 >/dev/null || fail "scene gain 30"
wait_for 300 grep -q "Possible AE Stock, l_ae_speed:7" "$log" || fail "no stuck-exposure message"
wait_for 120 bash -c "'$ctl' journal | grep -q 'img_set_ae_speed 7'" || fail "no AE speed 7 in the journal"
"$ctl" scene gain 6 >/dev/null || fail "scene gain 6"

journal=$("$ctl" journal)
grep -q "img_set_ce_boost_cntl" <<<"$journal" && fail "a contrast boost outside HDR mode 1"
grep -E ',(FATAL|ERROR),\[(image_process_center|ae_monitor|aaa_stats|amba_tampering)\.cpp\]' "$log" |
	grep -v 'get data size invalid, data type:3' && fail "errors of the statistics modules in the camd log"
check_camd_log "$log"

echo "tamper board test: $fails failure(s)"
((fails == 0))
