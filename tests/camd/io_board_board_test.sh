#!/bin/bash
# The I/O board on /dev/ttyS2 (model 100's digital inputs 5 and 6 are its
# inputs 1 and 2), one camd start for the suite:
#   - a board input raises its trigger and a rule on it writes its
#     system-log record; the board sees one status request per poll cycle
#     for both inputs, not one per input;
#   - fault switches on the board: replies with a bad checksum fail the
#     request after the reply deadline; replies split by a 60 ms gap are
#     dropped; noise and unsolicited reports before a reply are skipped and
#     the input change is still seen;
#   - the CG5251 light sensor on /dev/i2c-1: set up at start-up and read
#     every poll cycle from the light level board/ctl light sets.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
nv="$repo/board/ctl nvram"
log=/tmp/camd_io_board.log
db=/etc/ipcam/nvram/syslog.db
io() { "$ctl" io "$@"; }
set_key() { $nv set "$1" "$2" >/dev/null || fail "nvram set $1"; }
journal_after() { "$ctl" journal | tail -n +"$(($1 + 1))"; }
mark() { "$ctl" journal | wc -l; }
stamp() { awk '{split($1, d, "T"); split(d[2], t, ":"); printf "%.6f\n", t[1] * 3600 + t[2] * 60 + t[3]}'; }
status_request='db731t rx F1 05 00 0B 00 00 10'
fired() { sqlite3 "$db" "select count(*) from log_tb where log_tb_info='#0 event(BoardIn),#1 condition triggered'" 2>/dev/null; }

io show >/dev/null || fail "no I/O board model on this board"
set_key event.name0000 BoardIn
set_key event.event0000 1
set_key event.c_time00000000 "1,0,0,0,0"
set_key event.c_trigger00000000 "digital_in/4/0/0/1/1"
set_key event.c_schedule00000000 "0,7/0/86400"
set_key event.c_action00000000 ""
$nv commit >/dev/null || fail "nvram commit"
"$build/bin/camd" -l 7 >"$log" 2>&1 || fail "camd did not start"
wait_for 300 grep -q "IPCam: All services started already" "$log" || fail "camd did not finish its start-up"
wait_serving
grep -q "SmartEvent: Created DB731T protocol on interface:2" "$log" || fail "no board protocol on ttyS2"

# --- an input raises its trigger; one status request per cycle ---
wait_for 120 sh -c "$ctl journal | grep -q '$status_request'" || fail "camd does not poll the board"
m=$(mark)
io input 1 1 >/dev/null || fail "board/ctl io input 1 1"
wait_for 120 sh -c "test \$(sqlite3 $db \"select count(*) from log_tb where log_tb_info like '#0 event(BoardIn)%'\") -ge 1" ||
	fail "the rule on board input 1 did not fire"
t_set=$(journal_after "$m" | grep -m1 'db731t input 1 set 1' | stamp)
# The first reply that carries the input (data bytes 00 02).
t_seen=$(journal_after "$m" | grep -m1 'db731t tx F2 05 00 0B 00 02' | stamp)
[[ -n $t_set && -n $t_seen ]] || fail "input set or its reply missing in the journal"
# Within a poll cycle on an idle machine; a starved camd may miss a few.
awk -v a="$t_set" -v b="$t_seen" 'BEGIN { exit !(b - a < 5) }' ||
	fail "input seen $t_set -> $t_seen, not within a few poll cycles"
m=$(mark)
t0=$(journal_after "$m" | tail -n 1 | stamp)
wait_for 120 sh -c "test \$($ctl journal | tail -n +$((m + 1)) | grep -c '$status_request') -ge 15" ||
	fail "fewer than 15 status requests in 30 s"
lines=$(journal_after "$m" | grep "$status_request")
n=$(wc -l <<<"$lines")
first=$(head -n 1 <<<"$lines" | stamp)
last=$(tail -n 1 <<<"$lines" | stamp)
# Two inputs on a 200 ms cycle: one request per cycle stays below one per
# 150 ms, one per input would be twice that.
awk -v n="$n" -v a="$first" -v b="$last" 'BEGIN { exit !(n - 1 <= (b - a) / 0.15 + 1) }' ||
	fail "$n status requests in $(awk -v a="$first" -v b="$last" 'BEGIN{print b - a}') s: more than one per poll cycle"
pass "board input 1 fires its rule; one status request per cycle"

# --- faults ---
fault_fails() { # KIND TEXT: the fault makes camd log TEXT
	local before
	before=$(grep -c "$2" "$log")
	io fault "$1" >/dev/null || fail "board/ctl io fault $1"
	wait_for 120 sh -c "test \$(grep -c '$2' $log) -gt $before" || fail "fault $1: no '$2'"
	io fault clear >/dev/null
}
fault_fails checksum "DB731T: get DI status fail, ret:-1, send:F1, 05, 00, 0B, 00, 00, 10"
# The deadline: the request after a bad reply waits for the reply deadline
# (about 2 s). Both requests are taken after the fault is on, whenever camd
# gets to them: a request made before it may still be waiting.
io fault checksum >/dev/null
m=$(mark)
wait_for 120 sh -c "test \$($ctl journal | tail -n +$((m + 1)) | grep -c '$status_request') -ge 2" ||
	fail "requests under the checksum fault missing"
io fault clear >/dev/null
t_req=$(journal_after "$m" | grep "$status_request" | sed -n 1p | stamp)
t_next=$(journal_after "$m" | grep "$status_request" | sed -n 2p | stamp)
awk -v a="$t_req" -v b="$t_next" 'BEGIN { exit !(b - a >= 1.8) }' ||
	fail "next request after a bad reply came $(awk -v a="$t_req" -v b="$t_next" 'BEGIN{print b - a}') s later, before the deadline"
fault_fails split "DB731T: get DI status fail"
pass "bad checksum and split replies fail the request"

for kind in garbage report; do
	io fault "$kind" >/dev/null || fail "board/ctl io fault $kind"
	m=$(mark)
	io input 2 1 >/dev/null
	wait_for 120 sh -c "$ctl journal | tail -n +$((m + 1)) | grep -q 'db731t tx F2 05 00 0B 00 06'" || fail "$kind: no reply with input 2"
	before=$(grep -c "DB731T: get DI status fail" "$log")
	wait_for 120 sh -c "test \$($ctl journal | tail -n +$((m + 1)) | grep -c '$status_request') -ge 5" || fail "$kind: polling stopped"
	[[ $(grep -c "DB731T: get DI status fail" "$log") == "$before" ]] || fail "$kind: requests failed"
	io input 2 0 >/dev/null
	io fault clear >/dev/null
done
pass "noise and reports before a reply are skipped"

# --- the light sensor ---
grep -q "CG5251 initialized success, ret=0" "$log" || fail "the CG5251 was not set up"
m=$(mark)
"$ctl" light 5000 >/dev/null || fail "board/ctl light 5000"
# 5000 lux at the set-up's integration time is a count of 250 (0xfa).
wait_for 120 sh -c "$ctl journal | tail -n +$((m + 1)) | grep -Eq 'boardd i2c-1 0x0e flags 0x[0-9a-f]+ read fa$'" ||
	fail "camd does not read the light level"
pass "light sensor read from the board's light level"

check_camd_log "$log"
echo "io board test passed"
