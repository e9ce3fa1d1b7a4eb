#!/bin/bash
# The lens microcontroller in camd on a model 301 board (one camd start):
# the start sequence (the version inquiry, lens.version 4.7 after the pause,
# the settings in order, then the status poll), the vin sync pin pulsing
# once per video frame, the update frames all counted good, and a lens that
# stops acknowledging: the setting sent at the next start goes out four
# times, about 200 ms apart, and camd runs on; a lens that refuses the
# first commands with error replies: each is sent once, and the move back
# to the stored position (zoom, then focus) follows; 600 random bytes from
# the lens leave camd running and polling; the zoom trigger moves the lens
# to its position. Every wait is for the event, without upper bounds on
# how long it takes.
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
# The journal lines after line N.
journal_after() { "$ctl" journal | tail -n +"$(($1 + 1))"; }
# Seconds since the epoch (with fractions) of the journal lines on stdin.
stamps() { while read -r t _; do date -d "${t/T/ }" +%s.%N; done; }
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
# A loaded machine may answer late and camd then sends a frame again: a
# frame repeated back to back counts once.
mapfile -t got < <(received | uniq | head -n ${#want[@]})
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
mark_j=$("$ctl" journal | wc -l)
log2=/var/log/board/camd_lensmcu_silent.log
log=$log2 start_camd
since() { received | tail -n +"$((mark + 1))"; }
polled_since() { since | holds '^81 09 7e 7e 00 ff$'; }
wait_for 600 polled_since ||
	fail "no status poll after a start with a silent lens"
n=$(since | grep -c '^81 01 04 38 02 ff$')
((n == 4)) || fail "the focus-mode frame went out $n times to a silent lens, not 4"
# About 200 ms apart, the next setting as long after the fourth. The
# stamps are the model's reads: a read that comes late (a loaded machine)
# stamps a frame late or takes two frames at once, so a gap may look short
# but never long. Hence each gap at most a generous 3 s, and the four gaps
# together at least 450 ms (frames sent all at once, or 100 ms apart,
# fall short of it).
mapfile -t sent < <(journal_after "$mark_j" | grep -E 'lensmcu rx 81 01 04 (38 02|28 00 00 00 00) ff$' | head -5 | stamps)
((${#sent[@]} == 5)) || fail "the focus-mode frames and the next setting are not in the journal (${#sent[@]} found)"
for ((i = 1; i < ${#sent[@]}; i++)); do
	awk -v a="${sent[i - 1]}" -v b="${sent[i]}" 'BEGIN { exit !(b - a <= 3) }' ||
		fail "transmission $((i + 1)) came $(awk -v a="${sent[i - 1]}" -v b="${sent[i]}" 'BEGIN { print b - a }') s after the one before"
done
awk -v a="${sent[0]}" -v b="${sent[4]}" 'BEGIN { exit !(b - a >= 0.45) }' ||
	fail "the five transmissions took $(awk -v a="${sent[0]}" -v b="${sent[4]}" 'BEGIN { print b - a }') s"
"$ctl" lensmcu ack on >/dev/null || fail "ack on"
pgrep -x camd >/dev/null || fail "camd ended with a silent lens"

# Error replies to the first two settings of a start, with a stored
# position, manual focus and a self-return after 2 s: each refused frame
# goes out once (an error ends it, unlike silence) and camd goes on with
# the rest; the lens is moved back to the stored position, zoom first and
# focus once the zoom stands; 2 s or more after that move it returns to
# the self-return position, which camd then stores as the lens position.
"$ctl" camd stop || fail "camd stop"
for kv in "focus.mode 1" "lens.position.zoom 2000" "lens.position.focus 4000" "zoom.self.return 1" \
	"zoom.self.return.time 2" "lens.self.position.zoom 500" "lens.self.position.focus 1000"; do
	$nv set $kv >/dev/null || fail "nvram set $kv"
done
$nv commit >/dev/null || fail "nvram commit"
"$ctl" lensmcu error 2 >/dev/null || fail "error 2"
mark=$(received | wc -l)
mark_j=$("$ctl" journal | wc -l)
log4=/var/log/board/camd_lensmcu_errors.log
log=$log4 start_camd
stored_at() { key_is lens.position.zoom 500 && key_is lens.position.focus 1000; }
wait_for 600 stored_at || fail "lens.position is $(key lens.position.zoom)/$(key lens.position.focus), not 500/1000"
at() { [[ $(state zoom) == "$1" && $(state focus) == "$2" ]]; }
at 500 1000 || fail "the lens stands at $("$ctl" lensmcu state | head -1), not at 500/1000"
for f in "81 01 04 38 03 ff" "81 01 04 28 00 00 00 00 ff"; do
	n=$(since | grep -c "^$f\$")
	# Once; twice when a loaded machine reads the error reply only after
	# the first resend (silence sends it four times).
	((n >= 1 && n <= 2)) || fail "'$f', refused with an error, went out $n times, not once"
done
n=$(journal_after "$mark_j" | grep -c 'lensmcu tx 90 61 02 ff$')
((n == 2)) || fail "$n error replies, not 2"
since | holds '^81 01 04 58 03 ff$' || fail "the setting after the refused ones was not sent"
# The direct moves in order: zoom 2000 (07 d0), focus 4000 (0f a0), zoom
# 500 (01 f4), focus 1000 (03 e8).
moves=$(journal_after "$mark_j" | grep -E 'lensmcu rx 81 01 04 4[78] 0. 0. 0. 0. ff$')
want_moves=$'81 01 04 47 00 07 0d 00 ff\n81 01 04 48 00 0f 0a 00 ff\n81 01 04 47 00 01 0f 04 ff\n81 01 04 48 00 03 0e 08 ff'
[[ $(sed 's/.*lensmcu rx //' <<<"$moves") == "$want_moves" ]] || fail "direct moves: $(sed 's/.*lensmcu rx //' <<<"$moves" | tr '\n' ',')"
mapfile -t t < <(stamps <<<"$moves")
((${#t[@]} == 4)) && awk -v a="${t[1]}" -v b="${t[2]}" 'BEGIN { exit !(b - a >= 2) }' ||
	fail "the self-return started $(awk -v a="${t[1]:-0}" -v b="${t[2]:-0}" 'BEGIN { print b - a }') s after the last move, before 2 s"
pass "error replies, the move back, the self-return"

# The zoom trigger: the alarm input (GPIO 21, active high) turning active
# takes the lens to the trigger position, zoom first, then focus.
"$ctl" camd stop || fail "camd stop"
for kv in "zoom.trigger 1" "lens.trigger.position.zoom 1000" "lens.trigger.position.focus 2000" "focus.mode 0" \
	"zoom.self.return 0"; do
	$nv set $kv >/dev/null || fail "nvram set $kv"
done
$nv commit >/dev/null || fail "nvram commit"
log3=/var/log/board/camd_lensmcu_trigger.log
log=$log3 start_camd
p0=$(polls)
wait_for 300 polls_reach $((p0 + 20)) || fail "no polls after the third start"
# First 600 random bytes from the lens: camd's processes stay and it polls
# on; the move below needs the positions the polls report after them.
pids=$(pgrep -x camd | sort | tr '\n' ' ')
"$ctl" lensmcu send "$(head -c 600 /dev/urandom | od -An -v -tx1 | tr -d ' \n')" >/dev/null || fail "send noise"
p0=$(polls)
wait_for 300 polls_reach $((p0 + 20)) || fail "no polls after the noise"
[[ $(pgrep -x camd | sort | tr '\n' ' ') == "$pids" ]] ||
	fail "camd's processes changed after the noise: '$pids' -> '$(pgrep -x camd | sort | tr '\n' ' ')'"
"$ctl" gpio 21 1 || fail "alarm input active"
at_trigger() { [[ $(state zoom) == 1000 && $(state focus) == 2000 ]]; }
wait_for 600 at_trigger || fail "the lens did not reach the trigger position: $("$ctl" lensmcu state | head -1)"
trigger_stored() { key_is lens.position.zoom 1000; }
wait_for 600 trigger_stored || fail "lens.position.zoom is $(key lens.position.zoom) at the trigger position, not 1000"
"$ctl" gpio 21 0 || fail "alarm input idle"

check_camd_log "$log" "$log2" "$log3" "$log4"
((fails == 0)) || { tail -40 "$log" >&2; exit 1; }
echo "ok: lens microcontroller"
