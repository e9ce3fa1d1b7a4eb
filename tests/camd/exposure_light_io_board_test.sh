#!/bin/bash
# Model 103 (no light sensor: the light level comes from the exposure; the
# I/O board on /dev/ttyS0 with counting inputs 5 and 6 and output 2), one
# camd start for the suite:
#   - the input modes of the settings reach the board (input 5 counts,
#     input 6 measures a frequency) and entering the counter mode clears the
#     board's counter;
#   - a counter and a frequency of the board fire the rules that compare
#     them with a value, and only from that value on;
#   - output 2 with alarm.out_mode 1 (PWM asked of a plain board output) is
#     driven by a rule: its frame reaches the board;
#   - dimming the scene raises the exposure's gain, the light level falls
#     and the camera turns night (IR-cut out, monochrome); full light turns
#     day again.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
nv="$repo/board/ctl nvram"
log=/tmp/camd_exposure_light_io.log
db=/etc/ipcam/nvram/syslog.db
io() { "$ctl" io "$@"; }
mark() { "$ctl" journal | wc -l; }
# journal_has FROM PATTERN: a journal line after line FROM matches.
journal_has() { "$ctl" journal | tail -n +"$(($1 + 1))" | holds -E "$2"; }
# fired N NAME: the system-log records of user event N firing.
fired() { sqlite3 "$db" "select count(*) from log_tb where log_tb_info like '#$1 event($2)%'" 2>/dev/null || echo 0; }
has_fired() { (($(fired "$1" "$2") >= 1)); }
wait_fired() { wait_for 120 has_fired "$1" "$2"; }

io show >/dev/null || fail "no I/O board model on this board"
# A count left on the board from before camd: entering the counter mode
# must clear it.
io counter 0 9 >/dev/null || fail "io counter 0 9"
set_key alarm.input4 2
set_key alarm.input5 3
set_key alarm.out_mode1 1
event 0 Count "digital_in/4/0/3/2/5" ""
event 1 Freq "digital_in/5/0/3/2/1000" ""
event 2 DoOn "digital_in/0/0/0/1/1" "do/1/0/active/0/0/0"
set_key image.dn.switch 0
set_key image.dn.switch.dwell 1
set_key image.dn.luminosity.dtn 3
set_key image.dn.luminosity.ntd 8
set_key image.ircutday 1
set_key image.ircutnight 0
$nv commit >/dev/null || fail "nvram commit"
start_camd
grep -q "SmartEvent: Created DB731T protocol on interface:0" "$log" || fail "no board protocol on ttyS0"
if grep -q "CG5251\|CM3232" "$log"; then fail "model 103 set up a light sensor chip"; fi

# --- input modes and the counter clear ---
# Input 0 counts (2, low nibble), input 1 measures (1, high nibble).
wait_for 120 sh -c "$ctl io show | grep -qx input_modes=12" || fail "input modes not on the board: $(io show | tr '\n' ' ')"
wait_for 120 sh -c "$ctl io show | grep -qx counter0=0" || fail "the counter was not cleared: $(io show | tr '\n' ' ')"
pass "input modes 12 on the board, counter cleared on entering the counter mode"

# --- counter and frequency against their rules ---
m=$(mark)
io counter 0 4 >/dev/null || fail "io counter 0 4"
io frequency 1 999 >/dev/null || fail "io frequency 1 999"
# Both values read after they were set (the replies carry them), the rules
# still quiet: 4 < 5, 999 < 1000.
wait_for 120 journal_has "$m" 'db731t tx F2 07 00 0D 02 00 00 04' || fail "counter 4 never read"
wait_for 120 journal_has "$m" 'db731t tx F2 09 00 0D 01 01 00 00 03 E7' || fail "frequency 999 never read"
n=$(mark)
wait_for 120 sh -c "test \$($ctl journal | tail -n +$((n + 1)) | grep -c 'db731t tx F2 07 00 0D 02 00 00 04') -ge 3" ||
	fail "counter not read again"
[[ $(fired 0 Count) == 0 && $(fired 1 Freq) == 0 ]] || fail "a rule fired below its value: $(fired 0 Count) $(fired 1 Freq)"
io counter 0 5 >/dev/null || fail "io counter 0 5"
wait_fired 0 Count || fail "counter 5 did not fire its rule"
io frequency 1 1500 >/dev/null || fail "io frequency 1 1500"
wait_fired 1 Freq || fail "frequency 1500 did not fire its rule"
pass "counter 5 and frequency 1500 fire their rules, 4 and 999 do not"

# --- the board output with the PWM mode asked ---
m=$(mark)
"$ctl" gpio 21 1 >/dev/null || fail "gpio 21 1"
wait_fired 2 DoOn || fail "input 1 did not fire its rule"
# Output 0 on: F1 05 80 0A 00 01 with checksum 0x90.
wait_for 120 journal_has "$m" 'db731t rx F1 05 80 0A 00 01 90' || fail "the output frame did not reach the board"
wait_for 120 journal_has "$m" 'db731t outputs 01' || fail "the board did not switch its output"
[[ $($nv get alarm.out_mode1 | sed 's/^[^=]*=//') == 1 ]] || fail "alarm.out_mode1 not kept: $($nv get alarm.out_mode1)"
"$ctl" gpio 21 0 >/dev/null
pass "out_mode 1 on a plain board output: the rule's frame reaches the board"

# --- day and night by the exposure ---
m=$(mark)
"$ctl" scene light 5 >/dev/null || fail "scene light 5"
wait_for 300 journal_has "$m" 'boardd gpio 33 set 0' || fail "no night in a dim scene (IR-cut still in)"
wait_for 300 journal_has "$m" 'boardd mw set_day_night_mode 1' || fail "no monochrome picture at night"
pass "dim scene: night"
m=$(mark)
"$ctl" scene light 100 >/dev/null || fail "scene light 100"
wait_for 300 journal_has "$m" 'boardd gpio 33 set 1' || fail "no day in full light (IR-cut still out)"
wait_for 300 journal_has "$m" 'boardd mw set_day_night_mode 0' || fail "no colour picture by day"
pass "full light: day"

check_camd_log "$log"
echo "exposure light and I/O board test passed"
