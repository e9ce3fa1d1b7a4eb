#!/bin/bash
# The lens microcontroller in camd on a model 301 board (one camd start):
# the start sequence (the version inquiry, lens.version 4.7 after the pause,
# the settings in order, then the status poll), the vin sync pin pulsing
# once per video frame, the update frames all counted good, and a lens that
# stops acknowledging: the setting sent at the next start goes out four
# times and camd runs on; the zoom trigger moves the lens to its position. Every wait is for the event, without upper bounds
# on how long it takes.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
nv="$repo/board/ctl nvram"
log=/var/log/board/camd_lensmcu.log
fails=0
fail() {
	echo "FAIL: $*" >&2
	fails=$((fails + 1))
}
key() { $nv get "$1" 2>/dev/null; }
# The lens model's frames received, in order, as "81 09 7e 7e 00 ff".
received() { "$ctl" journal | sed -n 's/.*lensmcu rx \([0-9a-f ]*\)$/\1/p'; }
polls() { received | grep -c '^81 09 7e 7e 00 ff$'; }
# state FIELD: a number of the first line of board/ctl lensmcu.
state() { "$ctl" lensmcu state | awk -v k="$1" 'NR == 1 { for (i = 1; i < NF; i += 2) if ($i == k) print $(i + 1) }'; }

start_camd
grep -q "ZF_LENS: Start Zoom-focus Lens ,Sensor 0 Lens ID=11" "$log" || fail "no lens 11 at start"

# The start: version inquiry, the version stored after the pause, the
# settings in order, then polls.
key_is() { [[ $(key "$1") == "$2" ]]; }
wait_for 300 key_is lens.version 4.7 || fail "lens.version is '$(key lens.version)', not 4.7"
polls_reach() { (($(polls) >= $1)); }
wait_for 300 polls_reach 20 || fail "fewer than 20 status polls"
want=(
	"81 09 00 02 ff"
	"81 01 04 38 02 ff"
	"81 01 04 28 00 00 00 00 ff"
	"81 01 04 58 03 ff"
	"81 01 04 57 00 ff"
	"81 01 04 57 17 00 ff"
	"81 01 04 57 18 01 ff"
	"81 01 04 11 00 ff"
	"81 01 04 01 03 ff"
	"81 01 04 11 04 ff"
	"81 01 04 11 05 00 00 ff"
	"81 01 04 11 07 00 00 ff"
	"81 01 04 11 06 00 00 ff"
	"81 01 04 11 08 00 00 ff"
	"81 01 04 0b 05 ff"
	"81 01 04 4b 00 00 00 00 ff"
	"81 09 7e 7e 00 ff"
)
mapfile -t got < <(received | head -n ${#want[@]})
for i in "${!want[@]}"; do
	[[ ${got[i]:-} == "${want[i]}" ]] || fail "frame $i of the start is '${got[i]:-}', not '${want[i]}'"
done
# The version inquiry was answered at once: the settings came after the
# pause (the journal's order is the lens model's).
"$ctl" journal | awk '/lensmcu rx 81 09 00 02 ff/ { seen = 1 } seen && /lensmcu tx 90 50 00 20 04 67 04 07 02 ff/ { ok = 1; exit } END { exit !ok }' ||
	fail "the version reply is not in the journal"

# The vin sync pin (3) rises once per video frame; its sets are counted,
# not journaled.
frames() { "$ctl" lens frames; }
edges() { "$ctl" gpio 3 edges; }
frames_reach() { (($(frames) >= $1)); }
edges_reach() { (($(edges) >= $1)); }
f1=$(frames)
e1=$(edges)
wait_for 600 frames_reach $((f1 + 150)) || fail "the video input delivered no 150 frames"
f2=$(frames)
# The pulses follow the frames: wait for nine tenths of them...
wait_for 600 edges_reach $((e1 + (f2 - f1) * 9 / 10)) ||
	fail "sync pulses $(($(edges) - e1)) for $((f2 - f1)) frames"
# ...and never more than one per frame (the frames read after the edges).
e3=$(edges)
f3=$(frames)
(((e3 - e1) * 10 <= (f3 - f1 + 1) * 11)) || fail "sync pulses $((e3 - e1)) for $((f3 - f1)) frames"
"$ctl" journal | holds "gpio 3 set" && fail "sync pin sets journaled one by one"

# One update frame per statistics record, every one good.
updates_reach() { (($(state updates) >= $1)); }
wait_for 600 updates_reach 50 ||
	fail "fewer than 50 update frames: $("$ctl" lensmcu state | head -1)"
[[ $(state bad) == 0 ]] || fail "bad update frames: $("$ctl" lensmcu state | head -1)"

# The lens stops answering commands: at the next start every setting goes
# out four times and camd starts all the same; inquiries still work.
"$ctl" camd stop || fail "camd stop"
"$ctl" lensmcu ack off >/dev/null || fail "ack off"
mark=$(received | wc -l)
log2=/var/log/board/camd_lensmcu_silent.log
log=$log2 start_camd
since() { received | tail -n +"$((mark + 1))"; }
polled_since() { since | holds '^81 09 7e 7e 00 ff$'; }
wait_for 600 polled_since ||
	fail "no status poll after a start with a silent lens"
n=$(since | grep -c '^81 01 04 38 02 ff$')
((n == 4)) || fail "the focus-mode frame went out $n times to a silent lens, not 4"
"$ctl" lensmcu ack on >/dev/null || fail "ack on"
pgrep -x camd >/dev/null || fail "camd ended with a silent lens"

# The zoom trigger: the alarm input (GPIO 21, active high) turning active
# takes the lens to the trigger position, zoom first, then focus.
"$ctl" camd stop || fail "camd stop"
for kv in "zoom.trigger 1" "lens.trigger.position.zoom 1000" "lens.trigger.position.focus 2000"; do
	$nv set $kv >/dev/null || fail "nvram set $kv"
done
$nv commit >/dev/null || fail "nvram commit"
log3=/var/log/board/camd_lensmcu_trigger.log
log=$log3 start_camd
p0=$(polls)
wait_for 300 polls_reach $((p0 + 20)) || fail "no polls after the third start"
"$ctl" gpio 21 1 || fail "alarm input active"
at_trigger() { [[ $(state zoom) == 1000 && $(state focus) == 2000 ]]; }
wait_for 600 at_trigger || fail "the lens did not reach the trigger position: $("$ctl" lensmcu state | head -1)"
"$ctl" gpio 21 0 || fail "alarm input idle"

check_camd_log "$log" "$log2" "$log3"
((fails == 0)) || { tail -40 "$log" >&2; exit 1; }
echo "ok: lens microcontroller"
