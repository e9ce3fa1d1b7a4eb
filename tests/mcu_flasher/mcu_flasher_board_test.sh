#!/usr/bin/env bash
# mcu_flasher against the board's lens microcontroller (model 301, no camd,
# which would hold the port): the first boot makes the board a model 301,
# the second runs the cases inside it.
#   mcu_flasher_board_test.sh STATE_DIR
# Inside the board it is run again as: mcu_flasher_board_test.sh --inside
set -uo pipefail
self=$(readlink -f "$0")
if [[ ${1:-} != --inside ]]; then
	repo=$(cd "$(dirname "$self")/../.." && pwd)
	state=$1
	"$repo/board/run" --fresh --no-reboot --no-camd --state "$state" -- bash -c \
		"$repo/board/ctl nvram set MODEL_TYPE 301 && $repo/board/ctl nvram commit" || exit 1
	exec "$repo/board/run" --no-reboot --no-camd --state "$state" -- "$self" --inside
fi

source "$(dirname "$self")/../lib/board_test.sh"
flasher=$build/bin/mcu_flasher
lens() { "$ctl" lensmcu "$@"; }
failures=0
fail() {
	echo "FAIL: $*" >&2
	[[ -f ${out:-} ]] && tail -30 "$out" >&2
	failures=$((failures + 1))
}
work=$(mktemp -d)
out=$work/out
flash=/var/lib/board/lensmcu/flash

# The journal from a mark on: mark, then since.
mark() { journal_mark=$("$ctl" journal | wc -l); }
since() { "$ctl" journal | tail -n +"$((journal_mark + 1))"; }

# Files: a 4 KiB routine as S-records, images of 300 bytes and 64 KiB + 5.
head -c 4096 /dev/urandom >"$work/routine.bin"
objcopy -I binary -O srec "$work/routine.bin" "$work/routine.s19"
head -c 300 /dev/urandom >"$work/fw300.bin"
head -c $((65536 + 5)) /dev/urandom >"$work/fw64k.bin"
# Long enough to be caught writing: 1000 blocks.
head -c $((250 * 1024)) /dev/urandom >"$work/fw250k.bin"

# The model's wiring: mode=... reset_gpio=<n> boot_gpio=<n>.
mode_line=$(lens mode) || { echo "FAIL: no lens microcontroller model on this board" >&2; exit 1; }
[[ $mode_line =~ ^mode=normal\ reset_gpio=([0-9]+)\ boot_gpio=([0-9]+)$ ]] ||
	{ echo "FAIL: mode line: $mode_line" >&2; exit 1; }
reset_gpio=${BASH_REMATCH[1]} boot_gpio=${BASH_REMATCH[2]}
expander=(-g 1 -r 5 -b 1)
soc_gpio=(-g 0 -r "$reset_gpio" -b "$boot_gpio")

# run ARGS...: the flasher on ttyS1 with the routine; output in $out,
# status in $st.
run() {
	"$flasher" -u /dev/ttyS1 -w "$work/routine.s19" "$@" >"$out" 2>&1
	st=$?
}
normal_mode() { [[ $(lens mode) == mode=normal\ * ]]; }

# --- command line ----------------------------------------------------------
# args | status | text the output must hold
while IFS='|' read -r args want text; do
	# shellcheck disable=SC2086
	"$flasher" $args >"$out" 2>&1
	got=$?
	[[ $got == "$want" ]] || fail "mcu_flasher $args: status $got, not $want"
	grep -qF -- "$text" "$out" || fail "mcu_flasher $args: no '$text'"
done <<EOF2
|1|Input parameter invalid!!
-v|0|TMPM342 firmware update utility, Version: 1.0.0
-h|0|Usage :
--fw_img x|1|Usage :
-u|1|Usage :
-r 0 -b 1 -u /dev/ttyS1 -w $work/routine.s19 -f $work/fw300.bin|1|Input parameter invalid!!
-r 5 -b 1 -u /dev/ttyS1 -w $work/routine.s19 -f $work|1|FW bin file not exist,$work
-r 5 -b 1 -u /dev/ttyS1 -w $work/none.s19 -f $work/fw300.bin|1|WCP protocol file(Programming routine) not exist
EOF2
pass "command line"

# --- the expander: already configured, then a 300-byte image ---------------
# Configuration 0xC0, outputs 0x2D, input pins 6 and 7 driven low: the input
# port reads 0x2D.
"$ctl" i2c 2 0x70 set 3 0xc0 >/dev/null && "$ctl" i2c 2 0x70 set 1 0x2d >/dev/null &&
	"$ctl" i2c 2 0x70 set 0 0x3f >/dev/null || fail "cannot program the expander"
[[ $("$ctl" i2c 2 0x70 get 0) == *2d* ]] || fail "expander input port is not 0x2d: $("$ctl" i2c 2 0x70 get 0)"
mark
run "${expander[@]}" -f "$work/fw300.bin"
j=$(since)
[[ $st == 0 ]] && grep -q "Update success, Program closed" "$out" || fail "expander, 300 bytes: status $st"
cmp -n 300 "$work/fw300.bin" "$flash" || fail "expander, 300 bytes: flash differs"
normal_mode || fail "expander: not back in normal mode"
grep -q "i2c-2 0x70 flags 0x8000 write 03 [0-9a-f]" <<<"$j" && fail "an expander configured with 0xC0 was configured again"
first_out=$(grep -m1 "i2c-2 0x70 flags 0x8000 write 01 " <<<"$j")
[[ $first_out == *"write 01 0d" ]] || fail "pin 5 cleared from 0x2D wrote '${first_out##* write }', not 01 0d"
grep -q "i2c-2 7-bit addressing" <<<"$j" || fail "no 7-bit addressing request"
for frame in "rom rx 20 00 04 00 10 00 cc" "wcp rx 3f 80 00 00 01 00 40" "wcp rx ff ff ff ff ff ff 06"; do
	grep -q "lensmcu $frame\$" <<<"$j" || fail "journal lacks '$frame'"
done
mapfile -t blocks < <(grep "lensmcu wcp rx data " <<<"$j")
if ((${#blocks[@]} != 2)); then
	fail "300 bytes went out as ${#blocks[@]} blocks, not 2"
else
	read -ra bytes <<<"${blocks[1]##*wcp rx data }"
	tail_zeros=$(printf '%s\n' "${bytes[@]:44:212}" | grep -c '^00$')
	((${#bytes[@]} == 257 && tail_zeros == 212)) || fail "second block: ${#bytes[@]} bytes, $tail_zeros of the last 212 zero"
	[[ $(od -An -tx1 -v -j256 -N44 "$work/fw300.bin" | tr -s ' \n' ' ' | sed 's/^ //;s/ $//') == "${bytes[*]:0:44}" ]] ||
		fail "second block does not start with the image's last 44 bytes"
fi
pass "expander: 300 bytes written and verified"

# --- SoC GPIOs, 64 KiB + 5 -------------------------------------------------
run "${soc_gpio[@]}" -f "$work/fw64k.bin"
[[ $st == 0 ]] && grep -q "Update success, Program closed" "$out" || fail "SoC GPIOs, 64 KiB + 5: status $st"
cmp -n $((65536 + 5)) "$work/fw64k.bin" "$flash" || fail "SoC GPIOs: flash differs"
normal_mode || fail "SoC GPIOs: not back in normal mode"
pass "SoC GPIOs: 64 KiB + 5 written and verified"

# --- a boot ROM frame answered 'again' is sent once more --------------------
# (with every log line on: none shows a byte of the password frame)
lens rom retry >/dev/null
mark
run "${expander[@]}" -f "$work/fw300.bin" -l 6
[[ $st == 0 ]] || fail "retry: status $st"
[[ $(since | grep -c "lensmcu rom rx password frame") == 2 ]] || fail "retry: password frame not sent twice"
grep -q "send size:12, response:0x11" "$out" || fail "retry: the refused password frame was not logged"
grep -q "send size:12, send data" "$out" && fail "retry: a log line shows a password byte"
lens rom clear >/dev/null
pass "boot ROM retry"

# --- failures --------------------------------------------------------------
expect_fail() { # name text
	[[ $st == 1 ]] || fail "$1: status $st, not 1"
	grep -qF "$2" "$out" || fail "$1: no '$2'"
	grep -q "Update fail, Program closed" "$out" || fail "$1: no final fail line"
	normal_mode || fail "$1: not back in normal mode"
}
lens rom password >/dev/null
run "${expander[@]}" -f "$work/fw300.bin"
expect_fail "wrong password" "Send WCP bin file(programming routine) fail"
lens rom clear >/dev/null

lens rom silent >/dev/null
mark
run "${expander[@]}" -f "$work/fw300.bin"
expect_fail "silent boot ROM" "Send WCP bin file(programming routine) fail"
[[ $(since | grep -c "lensmcu rom rx 86") == 1 ]] || fail "silent boot ROM: not exactly one attempt"
lens rom clear >/dev/null

# One record's data digit changed: the checksum no longer matches.
python3 -c '
import sys
lines = open(sys.argv[1]).read().split("\n")
s = lines[2]
lines[2] = s[:10] + ("1" if s[10] == "0" else "0") + s[11:]
open(sys.argv[2], "w").write("\n".join(lines))' "$work/routine.s19" "$work/bad.s19"
cmp -s "$work/routine.s19" "$work/bad.s19" && fail "corrupted routine equals the good one"
mark
"$flasher" -u /dev/ttyS1 -w "$work/bad.s19" "${expander[@]}" -f "$work/fw300.bin" >"$out" 2>&1
st=$?
expect_fail "corrupted S-record" "Send WCP bin file(programming routine) fail"
since | holds "lensmcu rom rx" && fail "corrupted S-record: the boot ROM was spoken to"

lens rom readback >/dev/null
run "${expander[@]}" -f "$work/fw300.bin"
expect_fail "flipped read-back" "Verifty FW data fail"
[[ $(grep -c "^Diff , index:" "$out") == 1 ]] || fail "flipped read-back: $(grep -c '^Diff' "$out") Diff lines"
grep -q "^Diff , index:100 , " "$out" || fail "flipped read-back: Diff not at index 100"
lens rom clear >/dev/null
pass "password, silent ROM, corrupt routine, read-back"

# --- SIGTERM while writing --------------------------------------------------
# Each block acknowledged late, so the write still runs when the signal
# lands, however slowly this machine noticed that it started.
lens rom slow >/dev/null
mark
"$flasher" -u /dev/ttyS1 -w "$work/routine.s19" "${expander[@]}" -f "$work/fw250k.bin" >"$out" 2>&1 &
pid=$!
wait_for 60 bash -c "$ctl journal | tail -n +$((journal_mark + 1)) | grep -q 'lensmcu wcp rx data'" ||
	fail "SIGTERM: writing never started"
kill -TERM "$pid"
wait "$pid"
st=$?
expect_fail "SIGTERM during the write" "Received terminate signal. sign:15"
grep -q "Update data to flash fail" "$out" || fail "SIGTERM: the write did not fail"
grep -q "read data from flash" "$out" && fail "SIGTERM: a cut-short write was read back"
lens rom clear >/dev/null
pass "SIGTERM during the write"

# --- the flash set from outside -------------------------------------------
lens flash "$work/fw300.bin" >/dev/null || fail "lensmcu flash FILE refused"
cmp -n 300 "$work/fw300.bin" "$flash" || fail "lensmcu flash FILE: flash differs"
[[ $(od -An -tx1 -j300 -N2 "$flash" | tr -d ' ') == ffff ]] || fail "lensmcu flash FILE: the rest is not erased"

# --- the password never shows --------------------------------------------
pw=$(grep -v '^#' /etc/ipcam/mcu_boot_password | tr -d ' \n' | head -c 24)
"$ctl" journal | tr -d ' ' | holds -i "$pw" && fail "the password is in the journal"
[[ $(stat -c %a /etc/ipcam/mcu_boot_password) == 600 ]] || fail "the password file is not root-only"

rm -rf "$work"
((failures == 0)) || { echo "$failures failure(s)" >&2; exit 1; }
echo "all mcu_flasher cases passed"
