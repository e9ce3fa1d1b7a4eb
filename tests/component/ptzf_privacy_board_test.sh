#!/usr/bin/env bash
# PTZ privacy masks and the start-up flip on a model 200 board (board/run
# --model 200 --no-camd; the test starts camd once on its settings):
#   start-up with ptz_VFlipFunc 0: the head gets the flip frames and the
#     journal shows test_vin -m 0 and settvout;
#   a mask stored at pan 0, tilt 0 (40 x 31 units, colour 10) shows in a
#     decoded frame of stream 0 over the picture centre in the colour's luma
#     (29) while the head looks there; after a keyboard pan of 120 degrees
#     it has left the centre;
#   with the head placed 5 degrees right of the mask (camd restarted to
#     read it) the mask lies left of the centre; after a restart with the streams rotated (image.rotate 1) it
#     covers the same part of the scene: the box of the unrotated picture
#     turned a quarter clockwise, as the board turns the picture;
#   camd started while the head answers nothing: the mask shows there once
#     the head answers again.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
log=/var/log/board/camd.log
nv="$ctl nvram"
work=/var/tmp/ptzf_privacy_test
rm -rf "$work"
mkdir -p "$work"
pw=Mask-Test-4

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

# ---- a rotated stream: the mask stays on its part of the scene --------------
# mask_box STREAM: "x0 y0 x1 y1 width height" of one decoded frame of the
# stream (its raw Y plane): the box (x1, y1 past its last pixel) of the rows and columns with
# at least 8 pixels of the mask colour's luma (24..34), or nothing.
mask_box() {
	local pgm=$work/frame.pgm
	rm -f "$pgm"
	"$ctl" lan -- timeout 120 ffmpeg -nostdin -v error -rtsp_transport tcp -i "rtsp://admin:$pw@192.0.2.10/$1" \
		-frames:v 1 -vf extractplanes=y -y "$pgm" >"$work/ffmpeg.log" 2>&1 || return 0
	python3 - "$pgm" <<'PY'
import re, sys
data = open(sys.argv[1], 'rb').read()
m = re.match(rb'P5\s+(\d+)\s+(\d+)\s+(\d+)\s', data)
if not m:
    sys.exit(0)
w, h = int(m.group(1)), int(m.group(2))
pix = data[m.end():m.end() + w * h]
if len(pix) != w * h:
    sys.exit(0)
band = pix.translate(bytes(1 if 24 <= v <= 34 else 0 for v in range(256)))
rows = [y for y in range(h) if band[y * w:(y + 1) * w].count(1) >= 8]
cols = [x for x in range(w) if band[x::w].count(1) >= 8]
if rows and cols:
    print(cols[0], rows[0], cols[-1] + 1, rows[-1] + 1, w, h)
PY
}
box=()
# box_where STREAM TEST: a box of the stream for which the arithmetic TEST
# on x0 y0 x1 y1 w h holds (kept in $box).
box_where() {
	local x0 y0 x1 y1 w h
	box=($(mask_box "$1"))
	((${#box[@]} == 6)) || return 1
	read -r x0 y0 x1 y1 w h <<<"${box[*]}"
	(($2))
}

# restart_camd: camd started again on the stored settings (it reads the
# head's position as it starts).
starts=1
restart_camd() {
	"$ctl" camd restart >/dev/null || fail "camd restart"
	starts=$((starts + 1))
	wait_for 300 sh -c "[ \$(grep -c 'IPCam: All services started already' $log) -ge $starts ]" ||
		fail "camd did not start again"
	wait_serving
}

# The head 5 degrees right of where the mask was stored: the mask lies
# wholly left of the centre of the 1920 x 1080 picture, at its height.
"$ctl" head set 500 0 >/dev/null || fail "head set 500 0"
restart_camd
within 300 box_where stream0 'w == 1920 && h == 1080 && x1 < 940 && x0 > 300 && y0 < 540 && y1 > 540' ||
	fail "the mask is not left of the centre with the head at 5 degrees (box '${box[*]}')"
read -r px0 py0 px1 py1 _ ph <<<"${box[*]}"
pass "mask left of the centre: $px0,$py0 .. $px1,$py1"

# The streams rotated: the same cells turned a quarter clockwise with the
# picture (the left edge becomes the top); a few pixels for the encoder.
set_key image.rotate 1
$nv commit >/dev/null || fail "nvram commit"
restart_camd
wait_for 120 journal_has "video stream 0 format h264 1920x1080 rotate 1" || fail "stream 0 is not rotated"
near() { (($1 - $2 <= 6 && $2 - $1 <= 6)); }
rotated() {
	box_where stream0 'w == 1080 && h == 1920' || return 1
	near "${box[0]}" $((ph - py1)) && near "${box[1]}" "$px0" && near "${box[2]}" $((ph - py0)) &&
		near "${box[3]}" "$px1"
}
within 300 rotated ||
	fail "in the rotated stream the mask is at '${box[*]}', not at $((ph - py1)),$px0 .. $((ph - py0)),$px1"
pass "rotated stream: mask at ${box[0]},${box[1]} .. ${box[2]},${box[3]}"

# A head that answers no query while camd starts (its position reads all
# fail): once it answers again the mask is drawn where it belongs.
"$ctl" head drop 1000000 >/dev/null || fail "head drop"
restart_camd
"$ctl" head drop 0 >/dev/null || fail "head drop 0"
within 300 rotated ||
	fail "after a start with a silent head the mask is at '${box[*]}', not at $((ph - py1)),$px0 .. $((ph - py0)),$px1"
pass "mask drawn once the head answers after a silent start: ${box[0]},${box[1]} .. ${box[2]},${box[3]}"

check_camd_log
echo "all passed"
