#!/usr/bin/env bash
# PTZ privacy masks and the start-up flip on a model 200 board (board/run
# --model 200 --no-camd; the test starts camd once on its settings):
#   start-up with ptz_VFlipFunc 0: the head gets the flip frames and the
#     journal shows test_vin -m 0 and settvout;
#   a mask stored at pan 0, tilt 0 (40 x 31 units, colour 10) shows in a
#     decoded frame of stream 0 over the picture centre in the colour's luma
#     (29) while the head looks there; after a keyboard pan of 120 degrees
#     it has left the centre.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
log=/var/log/board/camd.log
nv="$ctl nvram"
work=/var/tmp/ptzf_privacy_test
rm -rf "$work"
mkdir -p "$work"
pw=Mask-Test-4

# within SECONDS CMD...: CMD succeeds before SECONDS have passed (for checks
# that take seconds each, where wait_for's count of tries would run long).
within() {
	local end=$((SECONDS + $1))
	shift
	until "$@"; do
		((SECONDS < end)) || return 1
		sleep 0.5
	done
}
set_key() { $nv set "$1" "$2" >/dev/null || fail "nvram set $1"; }
journal_has() { "$ctl" journal | holds -F -- "$1"; }
# head_got FRAME: the head model received FRAME (one line may carry several).
head_got() { "$ctl" journal | grep -F ' head rx ' | holds -F -- "$1"; }
head_line() { "$ctl" head | head -1; }
# centre_luma: the mean luma of the middle 64 x 64 pixels of one decoded
# frame of stream 0 (the raw Y plane, no range conversion), or nothing.
centre_luma() {
	local raw=$work/centre.y
	rm -f "$raw"
	"$ctl" lan -- timeout 120 ffmpeg -nostdin -v error -rtsp_transport tcp -i "rtsp://admin:$pw@192.0.2.10/stream0" \
		-frames:v 1 -vf 'crop=64:64:(iw-64)/2:(ih-64)/2,extractplanes=y' -f rawvideo -y "$raw" \
		>"$work/ffmpeg.log" 2>&1 || return 0
	[[ $(stat -c %s "$raw" 2>/dev/null) == 4096 ]] || return 0
	od -An -v -tu1 "$raw" | awk '{ for (i = 1; i <= NF; i++) { s += $i; n++ } } END { printf "%d\n", s / n + 0.5 }'
}
# masked: the centre shows the mask colour's luma (29; the encoder may
# move it a little). clear: it shows something else.
luma=
masked() { luma=$(centre_luma); [[ -n $luma ]] && ((luma >= 26 && luma <= 32)); }
clear() { luma=$(centre_luma); [[ -n $luma ]] && ((luma < 20 || luma > 38)); }

# ---- settings, then one camd start -----------------------------------------
set_key user.account0 admin
set_key user.password0 "$pw"
set_key user.group0 1
set_key ptz_VFlipFunc 0
set_key MaskSet_01 1
set_key MaskEnable_01 1
set_key MaskHsize_01 40
set_key MaskVsize_01 31
set_key PTZF_MaskPos_01 "0,0,0"
set_key MaskColorCurrent 10
$nv commit >/dev/null || fail "nvram commit"
"$ctl" head set 0 0 >/dev/null || fail "head set"
"$ctl" camd start || fail "camd start"
wait_for 300 grep -q "IPCam: All services started already" "$log" || fail "camd did not finish its start-up"
wait_serving

# ---- start-up flip with ptz_VFlipFunc 0 ------------------------------------
for frame in "e1 16 5a 00 00 70" "e1 19 02 00 00 1b" "e1 19 01 00 00 1a" "e1 5d e2 19 01 59"; do
	wait_for 120 head_got "$frame" || fail "the head did not get '$frame'"
done
for line in "tool test_vin -m 0" "tool settvout"; do
	wait_for 120 journal_has "$line" || fail "the journal lacks '$line'"
done
pass "start-up flip frames, test_vin -m 0 and settvout"

# ---- the mask over the centre, gone after a pan ----------------------------
wait_for 120 journal_has "video privacy mask colour 29 255 107" || fail "the mask colour did not reach the chip"
within 300 masked || fail "the centre of stream 0 is not masked (luma '$luma'): $(cat "$work/ffmpeg.log")"
pass "mask over the centre (luma $luma)"

# ZTP2 keyboard (address 0): pan right until the head has turned 120
# degrees, then stop.
head_pan() { "$ctl" head | awk 'NR == 1 { print $2 }'; }
turned() { local p; p=$(head_pan); [[ -n $p ]] && ((p >= 12000 && p < 30000)); }
"$ctl" serial 3 send e0000045210066 >/dev/null || fail "keyboard pan frame"
wait_for 600 turned || fail "the keyboard's pan did not turn the head 120 degrees ('$(head_line)')"
"$ctl" serial 3 send e000000000ffff >/dev/null || fail "keyboard stop frame"
wait_for 120 sh -c "[ \"\$($ctl head | awk 'NR == 1 { print \$6 }')\" = 0 ]" || fail "the head still moves"
within 300 clear || fail "the mask stays over the centre after the pan (luma '$luma')"
pass "mask gone after a pan of 120 degrees (luma $luma)"

check_camd_log
echo "all passed"
