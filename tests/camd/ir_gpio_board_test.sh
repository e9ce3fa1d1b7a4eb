#!/bin/bash
# The IR remote receiver and a motor-driver IR-cut on sysfs GPIO pins, one
# camd start for the suite (model 100, its digital output 2 rewired to a
# DRV8837C on sysfs pins 40 and 41):
#   - a code from the remote (board/ctl ir) reaches trigger (6, 0) and fires
#     the rule on that code; octal and hexadecimal texts; reads under 5
#     bytes and overlong texts do not stop the receiver;
#   - the rule's action switches the IR-cut on: both pins high, then pin 1
#     low, then both low; the start-up's off pulse pulls pin 2 low first.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
nv="$repo/board/ctl nvram"
log=/tmp/camd_ir_gpio.log
db=/etc/ipcam/nvram/syslog.db
hw=/etc/ipcam/default_nvram/hw_config.conf
set_key() { $nv set "$1" "$2" >/dev/null || fail "nvram set $1"; }
mark() { "$ctl" journal | wc -l; }
journal_after() { "$ctl" journal | tail -n +"$(($1 + 1))"; }
# "seconds pin level" for every sysfs value write after journal line $1.
value_writes() { journal_after "$1" | awk '$2 == "boardd" && $3 == "sysgpio" && $5 == "value" {
	split($1, d, "T"); split(d[2], t, ":"); printf "%.6f %s %s\n", t[1] * 3600 + t[2] * 60 + t[3], $4, $6 }'; }
fired() { sqlite3 "$db" "select count(*) from log_tb where log_tb_info like '#$1 event(%'" 2>/dev/null || echo 0; }
fired_above() { (($(fired "$1") > $2)); }
# pulse_ok WRITES FIRST_LOW: the writes of one pulse (pins 40 and 41 high,
# FIRST_LOW low about 100 ms later, the other about 900 ms after that).
# The stamps are boardd's, taken as it notices each write, so a loaded
# machine moves them either way: the bounds tell a pulse of about 100 ms
# and 900 ms from a missing or doubled one, not its precise length.
pulse_ok() {
	awk -v first="$2" '
	{ t[NR] = $1; pin[NR] = $2; lv[NR] = $3 }
	END {
		if (NR < 4) { print "only " NR " writes"; exit 1 }
		if (lv[1] != 1 || lv[2] != 1 || pin[1] == pin[2]) { print "pins not both raised first"; exit 1 }
		if (pin[3] != first || lv[3] != 0) { print "pin " pin[3] " went " lv[3] " third, not pin " first " low"; exit 1 }
		# Both go low at the end (the first one again, harmlessly).
		for (i = 4; i <= NR && pin[i] == first; i++)
			if (lv[i] != 0) { print "pin " first " raised again"; exit 1 }
		if (i > NR || lv[i] != 0) { print "the other pin did not go low last"; exit 1 }
		high = (t[3] - t[2]) * 1000; one = (t[i] - t[3]) * 1000
		printf "both high %.0f ms, one low %.0f ms\n", high, one
		exit !(high >= 40 && high <= 400 && one >= 840 && one <= 1400)
	}' <<<"$1"
}

sed -i 's/^digital_output_2 = .*/digital_output_2 = DRV8837C-40-41,1,0/' "$hw"
grep -q '^ir_receiver = ir-0' "$hw" || fail "model 100 names no IR receiver"
[[ -f /sys/class/gpio/export && -d /sys/class/gpio/gpio40 ]] || fail "no sysfs GPIO tree on the board"
event 0 IrKey "ir/0/0/0/2/16716015" "do/1/0/active/0/0/0"
event 1 IrSixteen "ir/0/0/0/2/16" ""
event 2 IrSeventeen "ir/0/0/0/2/17" ""
$nv commit >/dev/null || fail "nvram commit"
m0=$(mark)
"$build/bin/camd" -l 7 >"$log" 2>&1 || fail "camd did not start"
wait_for 300 grep -q "IPCam: All services started already" "$log" || fail "camd did not finish its start-up"
wait_serving

# --- the start-up sets the IR-cut off: pin 2 goes low first ---
wait_for 120 sh -c "test \$($ctl journal | tail -n +$((m0 + 1)) | grep -c 'sysgpio 4[01] value 0') -ge 3" ||
	fail "no start-up pulse on pins 40/41"
since_start=$(journal_after "$m0")
grep -q "sysgpio export 4[01]" <<<"$since_start" || fail "the pins were not exported"
for pin in 40 41; do
	grep -q "sysgpio $pin direction out" <<<"$since_start" || fail "pin $pin was not made an output"
done
why=$(pulse_ok "$(value_writes "$m0" | head -n 5)" 41) || fail "start-up pulse: $why"
pass "start-up pulse ($why)"

# --- a code from the remote fires its rule and pulses the IR-cut on ---
m=$(mark)
"$ctl" ir 0x00FF10EF >/dev/null || fail "board/ctl ir 0x00FF10EF"
wait_for 120 grep -q "SmartEvent: Received IR data, UID:0x00FF10EF / 0x00FF10EF" "$log" || fail "camd did not receive the code"
wait_for 120 fired_above 0 0 || fail "the rule on code 16716015 did not fire"
[[ $(fired 1) == 0 ]] || fail "the rule on code 16 fired for 16716015"
wait_for 120 sh -c "test \$($ctl journal | tail -n +$((m + 1)) | grep -c 'sysgpio 4[01] value 0') -ge 3" ||
	fail "the rule's action did not pulse the IR-cut"
why=$(pulse_ok "$(value_writes "$m" | head -n 5)" 40) || fail "on pulse: $why"
pass "code 0x00FF10EF fires its rule; IR-cut on pulse ($why)"

# --- other texts: octal, short reads, too long ---
"$ctl" ir 020 >/dev/null || fail "board/ctl ir 020"
wait_for 120 fired_above 1 0 || fail "020 did not read as 16"
grep -q "UID:020 / 0x00000010" "$log" || fail "no log line for 020"
for raw in $'0x1\n' $'0x\r\n' $'-1\r\n' "$(printf '9%.0s' {1..70})"; do
	"$ctl" ir --raw "$raw" >/dev/null || fail "board/ctl ir --raw"
done
wait_for 120 grep -q "UID:9\{63\} / 0xFFFFFFFF" "$log" || fail "a 70-byte text was not read as its first 63 bytes"
grep -q "UID:0x1 \|UID:0x \|UID:-1 " "$log" && fail "a read under 5 bytes was taken as a code"
# A code of another rule: a second firing of rule 1 in the second of its
# first would be a repeat of its system-log row, which the log drops.
"$ctl" ir 0x11 >/dev/null || fail "board/ctl ir 0x11"
wait_for 120 fired_above 2 0 || fail "the receiver stopped after bad texts"
pass "octal code, short and long reads"

check_camd_log "$log"
echo "ir gpio test passed"
