#!/bin/bash
# Motion detection in camd on the board (one camd start): with detection on
# in the stored settings and a rule on the motion trigger, a still scene
# adds no record, the moving box fires the rule (a system-log record, read
# with sqlite3) and camd logs the trigger on, then off once the box has
# stopped; the log shows the motion service created at start-up, resumed
# after it and its trigger reported off first.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
nv="$repo/board/ctl nvram"
log=/var/log/board/camd_motion.log
db=/etc/ipcam/nvram/syslog.db
fails=0
fail() {
	echo "FAIL: $*" >&2
	fails=$((fails + 1))
}
set_key() { $nv set "$1" "$2" >/dev/null || fail "nvram set $1"; }
row="#0 event(Motion),#1 condition triggered"
fired() { sqlite3 "$db" "select count(*) from log_tb where log_tb_info='$row'" 2>/dev/null || echo 0; }
fired_at_least() { (($(fired) >= $1)); }
on_lines() { grep -c 'trigger motion event (last:0 cur:1)' "$log"; }
off_lines() { grep -c 'trigger motion event (last:1 cur:0)' "$log"; }

set_key alarm.motion 1
set_key event.name0000 Motion
set_key event.event0000 1
set_key event.c_time00000000 "1,0,0,0,0"
set_key event.c_trigger00000000 "motion/0/0/0/1/1"
set_key event.c_schedule00000000 "0,7/0/86400"
set_key event.c_action00000000 ""
$nv commit >/dev/null || fail "nvram commit"
"$ctl" scene box off >/dev/null || fail "scene box off"

"$build/bin/camd" >"$log" 2>&1 || { echo "camd did not start" >&2; exit 1; }
wait_for 300 grep -q "IPCam: All services started already" "$log" || {
	tail -30 "$log" >&2
	echo "camd did not finish its start-up" >&2
	exit 1
}
wait_serving
grep -q "analysis_motion_init" "$log" || fail "no motion service at start-up"
wait_for 120 grep -q "Motion: service running" "$log" || fail "the motion service did not resume after start-up"
wait_for 120 grep -q 'trigger motion event (last:-1 cur:0)' "$log" || fail "the trigger was not reported off first"

# A still scene: no record, no trigger.
sleep 5
[[ $(fired) == 0 ]] || fail "a record without movement"
[[ $(on_lines) == 0 ]] || fail "motion without movement"

"$ctl" scene box on >/dev/null || fail "scene box on"
wait_for 120 fired_at_least 1 || fail "the moving box fired no rule"
[[ $(on_lines) -ge 1 ]] || fail "no 'trigger motion event (last:0 cur:1)' line"
"$ctl" scene box off >/dev/null || fail "scene box off"
wait_for 120 bash -c "(( \$(grep -c 'trigger motion event (last:1 cur:0)' $log) >= 1 ))" ||
	fail "the trigger did not go off after the box stopped"
# Before the video runs the luma size is unknown (a few "get data size
# invalid" lines); nothing else of the motion modules may fail.
grep -E ',(FATAL|ERROR),\[(image_process_center|motion_sobel_algo|analysis_motion|capture_yuv)\.cpp\]' "$log" |
	grep -v 'get data size invalid, data type:3' && fail "errors of the motion modules in the camd log"
check_camd_log "$log"

echo "motion camd board test: $fails failure(s)"
((fails == 0))
