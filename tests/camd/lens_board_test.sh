#!/bin/bash
# The stepper-motor lens in camd on a model 300 board (one camd start): the
# driver finds the chip (start word written and read back), sets the P-iris
# to its middle once, runs the lens to its stops, takes the home positions,
# goes to the wide end and focuses by contrast: the focus ends within one
# fine AF step (320) of where the board's picture is sharp, and the
# positions are stored once the lens rests. The VD pin pulses once per motor
# period (its edges are counted, not journaled). After the sharp position
# moves to 8000, the auto-focus button focuses there. A silent chip costs six
# resets at the next start; failing SPI transfers crash nothing.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
nv="$repo/board/ctl nvram"
log=/var/log/board/camd_lens.log
fails=0
fail() {
	echo "FAIL: $*" >&2
	fails=$((fails + 1))
}
# lens_field NAME: a number of the first line of board/ctl lens.
lens_field() { "$ctl" lens | awk -v k="$1" 'NR == 1 { for (i = 1; i < NF; i += 2) if ($i == k) print $(i + 1) }'; }
reg() { "$ctl" lens | awk -v r="$1" '$1 == r { print $2 }'; }
key() { $nv get "$1" 2>/dev/null; }
near() { local v=$1 want=$2 tol=$3; [[ $v =~ ^-?[0-9]+$ ]] && ((v >= want - tol && v <= want + tol)); }
# The stored positions show a lens at rest near the focus wanted (the
# driver stores them about 2 s after a move ends, never while it moves).
rests_at() { [[ $(key lens.position.zoom) == 0 ]] && near "$(key lens.position.focus)" "$1" 320; }

"$ctl" scene box off >/dev/null || fail "scene box off"
[[ $(key lens.initial.flag) == 0 ]] || fail "lens.initial.flag is not 0 on a fresh board"

"$build/bin/camd" >"$log" 2>&1 || { echo "camd did not start" >&2; exit 1; }
wait_for 300 grep -q "IPCam: All services started already" "$log" || {
	tail -30 "$log" >&2
	echo "camd did not finish its start-up" >&2
	exit 1
}
wait_serving
grep -q "ZF_LENS: Start Zoom-focus Lens ,Sensor 0 Lens ID=8" "$log" || fail "no lens 8 at start"
"$ctl" journal | holds "init starting rs485" || fail "no RS-485 sink on the board"
reg_is() { [[ $(reg "$1") == "$2" ]]; }
key_is() { [[ $(key "$1") == "$2" ]]; }
wait_for 300 reg_is 0x20 0x5c01 || fail "start word not in register 0x20: $(reg 0x20)"
grep -q "reg_20=23553   read_reg_20=23553" "$log" || fail "the start word was not read back"
wait_for 300 sh -c "'$ctl' journal | grep -q 'lens piris 39'" || fail "P-iris not set to 39"

# Initialisation, then the one-push AF at the wide end.
wait_for 600 key_is lens.initial.flag 1 || fail "lens.initial.flag never became 1"
wait_for 600 rests_at 7000 || fail "the lens did not come to rest focused near 7000: $("$ctl" lens | head -1)"
focus=$(lens_field focus)
near "$focus" 7000 320 || fail "focus motor at $focus, not within 320 of 7000"
[[ $(lens_field zoom) == 0 ]] || fail "zoom motor at $(lens_field zoom), not at the wide end"
(($("$ctl" journal | grep -c 'lens piris 39') == 1)) || fail "the P-iris middle was set more than once"

# One VD pulse per motor period: the pin's rising edges are the chip's VD
# count, and none of its sets is journaled.
# The pulses go on while the readings are taken: the chip's count lies
# between two readings of the pin's edges.
e1=$("$ctl" gpio 40 edges)
vd=$(lens_field vd)
e2=$("$ctl" gpio 40 edges)
((vd > 100)) || fail "only $vd VD pulses during the moves"
((e1 <= vd && vd <= e2)) || fail "VD pulses $vd outside the pin's edges $e1..$e2"
"$ctl" journal | holds "gpio 40 set" && fail "VD pin sets journaled one by one"

# A new sharp position and the auto-focus button.
"$ctl" lens peak 8000 >/dev/null || fail "lens peak 8000"
"$ctl" gpio 43 1 || fail "press the auto-focus button"
sleep 1
"$ctl" gpio 43 0 || fail "release the auto-focus button"
wait_for 600 rests_at 8000 || fail "after the button the lens did not rest near 8000: $("$ctl" lens | head -1)"
near "$(lens_field focus)" 8000 320 || fail "focus motor at $(lens_field focus), not within 320 of 8000"

# A chip that never answers: camd starts again through six resets and
# checks, and failing SPI transfers during an AF crash nothing.
"$ctl" camd stop || fail "camd stop"
"$ctl" lens chip off >/dev/null || fail "lens chip off"
resets_before=$("$ctl" journal | grep -c "lens chip reset")
log2=/var/log/board/camd_lens_silent.log
"$build/bin/camd" >"$log2" 2>&1 || fail "camd did not start again"
wait_for 300 grep -q "IPCam: All services started already" "$log2" || fail "camd did not start with a silent chip"
wait_serving
# The driver tries six times, each a reset and a check that finds no start
# word. The reset pulses pass through the I/O engine, which may merge a
# short pulse with the next level on a loaded machine, so the checks are
# counted in camd's log and the board must have seen at least one reset.
checks() { grep -c "Con't Read ms41909!" "$log2"; }
checks_at_least() { (($(checks) >= $1)); }
wait_for 900 checks_at_least 6 || fail "$(checks) failed checks of a silent chip, not 6"
(($(checks) == 6)) || fail "$(checks) failed checks of a silent chip, not 6"
(($("$ctl" journal | grep -c "lens chip reset") > resets_before)) || fail "no reset of the silent chip reached the board"
"$ctl" spi 0.1 fail 30 || fail "spi fail 30"
"$ctl" gpio 43 1 || fail "press the auto-focus button"
wait_for 300 bash -c "(( \$('$ctl' journal | grep -c 'spidev0.1 message failed') >= 30 ))" ||
	fail "the AF wrote no registers against the failing bus"
"$ctl" gpio 43 0 || fail "release the auto-focus button"
pgrep -x camd >/dev/null || fail "camd ended with a silent chip and a failing bus"

check_camd_log "$log" "$log2"
((fails == 0)) || { tail -40 "$log" >&2; exit 1; }
echo "ok: lens"
