#!/bin/bash
# Event rules in camd on the board, one camd start for the whole suite. The
# test stores user events and holidays, sets the board clock, starts camd
# and reads the rules' firings from the system log with sqlite3 (the action
# callback writes "#<event> event(<name>),#<condition> condition triggered"):
#   - a corrected event is written back (unknown trigger keyword, 14 action
#     items, hold time 3000 loaded with its margin);
#   - schedule rows (22:00..06:00, start = end) and a holiday over the year
#     end, with the board clock at 30 and 31 December;
#   - the network link trigger: the LAN end of eth0 down and up again, with
#     repeat and a delay after firing;
#   - an event timer started by one rule, its expiry and the pulse's end
#     seen by two others.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
nv="$repo/board/ctl nvram"
log=/tmp/camd_events.log
db=/etc/ipcam/nvram/syslog.db
fails=0
fail() {
	echo "FAIL: $*" >&2
	fails=$((fails + 1))
}
set_key() { $nv set "$1" "$2" >/dev/null || fail "nvram set $1"; }
# The firings of a user event: "#N event(NAME),#1 condition triggered".
row() { echo "#$1 event($2),#1 condition triggered"; }
fired() { sqlite3 "$db" "select count(*) from log_tb where log_tb_info='$(row "$1" "$2")'" 2>/dev/null; }
fired_at_least() { (($(fired "$1" "$2") >= $3)); }
# Wall-clock seconds of the n-th firing (1 = first).
fired_time() {
	sqlite3 "$db" "select log_tb_date from log_tb where log_tb_info='$(row "$1" "$2")' order by log_tb_num limit 1 offset $(($3 - 1))"
}
# Seconds of the day of a camd log line ("MM/DD hh:mm:ss,...").
log_second() { awk '{split($2, t, /[:,]/); print t[1] * 3600 + t[2] * 60 + t[3]}' <<<"$1"; }
# event N NAME EVENT C_TIME C_TRIGGER C_SCHEDULE C_ACTION: condition 0 of event N.
event() {
	local n
	n=$(printf %04d "$1")
	set_key "event.name$n" "$2"
	set_key "event.event$n" "$3"
	set_key "event.c_time${n}0000" "$4"
	set_key "event.c_trigger${n}0000" "$5"
	set_key "event.c_schedule${n}0000" "$6"
	set_key "event.c_action${n}0000" "$7"
}

# Rules 4..6 test virtual input 0, which reads 0 from the start: they fire
# as soon as they are in schedule.
event 0 LinkDown 1 "1,0,2000,0,1" "network/0/0/0/1/0" "0,7/0/86400" ""
event 1 TimerStart 1 "1,0,0,0,0" "network/0/0/0/1/0" "0,7/0/86400" "timer/0/0/set_val/2000/0/0"
event 2 TimerEnd 1 "1,0,0,0,0" "timer/0/0/8/1/0" "0,7/0/86400" ""
event 3 TimerPulseEnd 1 "1,0,0,0,0" "timer/0/0/9/1/0" "0,7/0/86400" ""
event 4 Holiday 1 "1,0,0,0,0" "virtual_in/0/0/0/1/0" "1,-1/0/0" ""
event 5 Night 1 "1,0,0,0,0" "virtual_in/0/0/0/1/0" "0,7/79200/21600" ""
event 6 Never 1 "1,0,0,0,0" "virtual_in/0/0/0/1/0" "0,7/3600/3600" ""
actions=
for i in $(seq 0 12); do actions+="do/$i/0/active/0/0/0,"; done
event 7 Corrected 0 "1,3000,0,0" "bogus/0/0/0/1/1,network/0/0/0/1/0" "0,7/0/86400" "${actions}timer/1/0/set_val/100/0/0"
set_key time.holiday 1
set_key time.holiday0 1
set_key time.holiday_name0 "New Year"
set_key time.holiday_start0 12312200
set_key time.holiday_end0 01010200
$nv commit >/dev/null || fail "nvram commit"
year=$(date +%Y)
"$repo/board/ctl" clock set "$year-12-30 23:30:00" || fail "clock set"
[[ $("$repo/board/ctl" clock show) == "$year-12-30 23:3"* ]] || fail "clock show: $("$repo/board/ctl" clock show)"

"$build/bin/camd" -l 7 >"$log" 2>&1 || { echo "camd did not start" >&2; exit 1; }
wait_for 300 grep -q "IPCam: All services started already" "$log" || {
	tail -30 "$log" >&2
	echo "camd did not finish its start-up" >&2
	exit 1
}
wait_serving
grep -q "SmartEvent: Model session=model_100, HW config file=/etc/ipcam/default_nvram/hw_config.conf" "$log" ||
	fail "no hardware configuration line"
grep -q "SmartEvent: Smart Event initialized" "$log" || fail "smart events not initialized"

# --- the corrected event was written back ---
[[ $($nv get event.c_trigger00070000) == "network/0/0/0/1/0," ]] ||
	fail "c_trigger written back: $($nv get event.c_trigger00070000)"
[[ $($nv get event.c_time00070000) == "1,3000,0,0,1" ]] || fail "c_time written back: $($nv get event.c_time00070000)"
[[ $($nv get event.c_action00070000) == "$actions" ]] || fail "c_action written back: $($nv get event.c_action00070000)"
[[ $($nv get event.c_schedule00070001) == 0,7/0/86400,* ]] ||
	fail "an untouched condition must keep its every-day row: $($nv get event.c_schedule00070001)"

# --- schedule rows and the holiday, by the board clock ---
wait_for 60 fired_at_least 5 Night 1 || fail "the 22:00..06:00 row did not fire at 23:30"
sleep 3
[[ $(fired 4 Holiday) == 0 ]] || fail "holiday event fired on 30 December"
[[ $(fired 6 Never) == 0 ]] || fail "a row with start = end fired"
"$repo/board/ctl" clock set "$year-12-30 12:00:00"
sleep 3
[[ $(fired 5 Night) == 1 ]] || fail "the night row fired at 12:00"
"$repo/board/ctl" clock set "$year-12-31 23:30:00"
wait_for 120 fired_at_least 4 Holiday 1 || fail "the year-end holiday did not fire on 31 December 23:30"
wait_for 120 fired_at_least 5 Night 2 || fail "the night row did not fire again"
[[ $(fired 6 Never) == 0 ]] || fail "a row with start = end fired"

# --- the network link, and the timer started by a link-down rule ---
# The record's own time stamp against the moment the link went down, both
# on the board's clock (the real one moved by the board's offset).
down=$(($(env -u LD_PRELOAD date +%s) + $(tr -d ' \n' </run/board/clock)))
lan ip link set eth0 down || fail "link down"
wait_for 120 fired_at_least 0 LinkDown 1 || fail "no record after the link went down"
took=$(($(fired_time 0 LinkDown 1) - down))
((took >= 0 && took <= 60)) || fail "the first link-down record came $took s after the link went down"
# The rule's own part of that time (link check every second, then the
# 100 ms the state must hold): from the recorded change to the action, read
# from camd's debug lines (whole seconds).
changed=$(grep "SmartEvent: trigger status changed, type:5, inx:0" "$log" | sed -n 2p)
acted=$(grep -m1 'SmartEvent: Execute Event action, event type/index:5 / 0 ' "$log")
[[ -n $changed && -n $acted ]] || fail "no debug lines of the link change and its action"
d=$(($(log_second "$acted") - $(log_second "$changed")))
((d >= 0 && d <= 10)) || fail "link change to action: $d s (${changed:0:14} / ${acted:0:14})"
wait_for 120 fired_at_least 0 LinkDown 3 || fail "repeat: fewer than 3 link-down records"
span=$(($(fired_time 0 LinkDown 3) - $(fired_time 0 LinkDown 1)))
# Not sooner than the period; a loaded machine may stretch it.
((span >= 4 && span <= 30)) || fail "three link-down records $span s apart (about 4.2 s expected)"

wait_for 120 fired_at_least 2 TimerEnd 1 || fail "the timer rule did not fire"
wait_for 120 fired_at_least 3 TimerPulseEnd 1 || fail "the timer's pulse did not end"
[[ $(fired 1 TimerStart) == 1 ]] || fail "the timer start rule fired $(fired 1 TimerStart) times"
d=$(($(fired_time 2 TimerEnd 1) - $(fired_time 1 TimerStart 1)))
((d >= 1 && d <= 20)) || fail "timer expiry $d s after its start (2 s expected)"
d=$(($(fired_time 3 TimerPulseEnd 1) - $(fired_time 2 TimerEnd 1)))
((d >= 0 && d <= 20)) || fail "the timer read 1 for $d s (about 1 s expected)"

lan ip link set eth0 up || fail "link up"
sleep 3
n=$(fired 0 LinkDown)
sleep 5
[[ $(fired 0 LinkDown) == "$n" ]] || fail "link-down records while the link is up"
[[ $(fired 2 TimerEnd) == 1 ]] || fail "the timer rule fired $(fired 2 TimerEnd) times"

grep -E ',(FATAL|ERROR),\[(smart_event|event_manager|timer)\.cpp\]' "$log" && fail "errors of the event modules in the camd log"

echo "event rules board test: $fails failure(s)"
((fails == 0))
