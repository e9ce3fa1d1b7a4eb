#!/bin/bash
# The on-screen display end to end on one board: camd draws into the
# overlay, boardd blends it into every encoded stream, ffmpeg grabs frames
# over RTSP in the LAN and tesseract reads them back.
#   camera name "KESTREL27" white on black at (0, 9000) reads back from its
#     window in a frame of stream 0; a new device.name shows up; a
#     45-character name is cut to what the window holds;
#   date type 7 is drawn as type 0 (two-digit year); the system CGI's type 1
#     gives "%Y/%m/%d %H:%M:%S" with the board's date, and the text moves on;
#   alarm.motion 1 keeps stream 3 free of OSD while stream 2 shows it;
#   colour words outside the list draw the PTZ text transparent; the
#     system CGI's white on black brings it out;
#   without a readable font (the link removed) nothing is drawn and the
#     streams still play;
#   camd runs with glibc's malloc perturbation (fresh and freed heap memory
#     filled with a pattern), so an OSD record read before it is set fails
#     the orderly stops.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
nv="$repo/board/ctl nvram"
log=/var/log/board/camd.log
work=/var/tmp/osd_test
camd_env=MALLOC_PERTURB_=165
rm -rf "$work"; mkdir -p "$work"
pw=Osd-Test-5
failures=0
fail() {
	echo "FAIL: $*" >&2
	failures=$((failures + 1))
}
die() {
	echo "FAIL: $*" >&2
	tail -40 "$log" >&2
	exit 1
}
# grab STREAM FILE: one decoded frame of the stream over RTSP.
grab() {
	rm -f "$2"
	"$repo/board/ctl" lan -- timeout 60 ffmpeg -nostdin -v error -rtsp_transport tcp \
		-i "rtsp://admin:$pw@192.0.2.10/stream$1" -frames:v 1 -y "$2" >"$2.log" 2>&1 && [[ -s $2 ]]
}
# ocr FILE W H X Y: the text tesseract reads in that part of a picture
# (cut out, scaled up and turned light-on-dark to dark-on-light).
ocr() {
	ffmpeg -nostdin -v error -i "$1" -vf "crop=$2:$3:$4:$5,format=rgb24,scale=iw*2:ih*2,negate,format=gray" \
		-y "$1.crop.png" && OMP_THREAD_LIMIT=1 tesseract "$1.crop.png" - --psm 7 2>/dev/null | tr -d '\f' | head -1
}
# visible STREAM: pixels of the stream's overlay that are not transparent.
visible() { "$repo/board/ctl" osd dump "$1" "$work/dump$1.png" | sed -n 's/.*: \([0-9]*\) visible pixels/\1/p'; }
# name_reads TEXT: stream 0's name window reads TEXT (from the overlay).
name_reads() { [[ $(ocr "$work/dump0.png" 960 52 0 972) == *"$1"* ]]; }
dump_reads() { visible 0 >/dev/null && name_reads "$1"; }

# --- settings before camd starts (the board boots without it) ------------------
for kv in osd.font=1 osd.font.startx=0 osd.font.starty=9000 osd.font.foreground=white osd.font.background=black \
	osd.time=1 osd.time.startx=0 osd.time.starty=0 osd.time.type=7 osd.time.foreground=white \
	osd.time.background=black osd.ptz=1 osd.ptz.startx=5000 osd.ptz.starty=9400 osd.ptz.foreground=purple \
	osd.ptz.background=purple device.name=KESTREL27 alarm.motion=1 \
	user.account0=admin user.password0=$pw user.group0=1; do
	$nv set "${kv%%=*}" "${kv#*=}" >/dev/null || die "nvram set $kv"
done
$nv set preset.name "PRESET ONE" >/dev/null || die "nvram set preset.name"
log=$work/camd1.log
start_camd
wait_for 60 bash -c "grep -q 'Tavik OSD: start service end' $log" || die "the OSD did not start"

# --- camera name --------------------------------------------------------------------
grab 0 "$work/s0.png" || die "no frame of stream 0: $(cat "$work/s0.png.log")"
text=$(ocr "$work/s0.png" 960 52 0 972)
[[ $text == *KESTREL27* ]] || fail "stream 0 name window reads '$text'"
$nv set device.name OSPREY81 >/dev/null
within 30 dump_reads OSPREY81 || fail "the new name is not drawn: '$(ocr "$work/dump0.png" 960 52 0 972)'"
grab 0 "$work/s0b.png" && text=$(ocr "$work/s0b.png" 960 52 0 972)
[[ $text == *OSPREY81* ]] || fail "stream 0 after the change reads '$text'"
long=KESTRELKESTRELKESTRELKESTRELKESTRELKESTRELABC
$nv set device.name "$long" >/dev/null
within 30 dump_reads KESTRELKES || fail "the long name is not drawn: '$(ocr "$work/dump0.png" 960 52 0 972)'"

# --- date and time --------------------------------------------------------------
grab 0 "$work/t0.png" || fail "no frame for the date"
text=$(ocr "$work/t0.png" 960 52 0 0)
yy=$(date +%y)
[[ $text =~ $yy/[0-9O]{2}/[0-9O]{2}\ [0-9O]{2}:[0-9O]{2}:[0-9O]{2} && ! $text =~ 20$yy/ ]] ||
	fail "type 7 is not drawn as type 0: '$text'"
req --digest -u "admin:$pw" "/system?osd.time.type=1" >/dev/null
[[ $(status) == 200 ]] || fail "system osd.time.type=1: $(status) $(body)"
ymd=$(date +%Y/%m/%d)
date_reads() { visible 0 >/dev/null && [[ $(ocr "$work/dump0.png" 960 52 0 0) == *"$ymd"* ]]; }
within 30 date_reads || fail "type 1 does not read $ymd: '$(ocr "$work/dump0.png" 960 52 0 0)'"
first=$(ocr "$work/dump0.png" 960 52 0 0)
moved() { visible 0 >/dev/null && [[ $(ocr "$work/dump0.png" 960 52 0 0) != "$first" ]]; }
within 30 moved || fail "the date does not change: '$first'"
grab 0 "$work/t1.png" && text=$(ocr "$work/t1.png" 960 52 0 0)
[[ $text =~ [0-9]{4}/[0-9]{2}/[0-9]{2}\ [0-9]{2}:[0-9]{2}:[0-9]{2} ]] || fail "type 1 in stream 0 reads '$text'"

# --- a colour word outside the list, then white on black through the CGI ------
ptz_reads() { visible 0 >/dev/null && [[ $(ocr "$work/dump0.png" 960 52 960 1012) == *PRESET* ]]; }
ptz_reads && fail "the PTZ text in purple is visible"
req --digest -u "admin:$pw" "/system?osd.ptz.foreground=white&osd.ptz.background=black" >/dev/null
[[ $(status) == 200 ]] || fail "system osd.ptz colours: $(status) $(body)"
within 30 ptz_reads || fail "the PTZ text is not drawn white on black: '$(ocr "$work/dump0.png" 960 52 960 1012)'"

# --- motion hides stream 3 -----------------------------------------------------------
v2=$(visible 2); v3=$(visible 3)
((v2 > 0)) || fail "stream 2 shows no OSD ($v2)"
((v3 == 0)) || fail "stream 3 shows OSD with alarm.motion 1 ($v3 pixels)"

# --- font missing ------------------------------------------------------------------
stop_camd || die "camd did not stop"
rm -f /usr/share/fonts/mingliu.ttc
log=$work/camd2.log
start_camd
wait_for 60 bash -c "grep -q 'Tavik OSD: start service end' $log" || fail "the OSD did not start without font"
grep -q "FreeType: font file not exist" "$log" || fail "no 'font file not exist' line"
v0=$(visible 0)
((v0 == 0)) || fail "the OSD draws without a font ($v0 pixels)"
grab 0 "$work/nofont.png" || fail "no frame without font"
stop_camd || fail "camd did not stop at the end"
check_camd_log "$work/camd1.log" "$work/camd2.log"
for f in "$work/camd1.log" "$work/camd2.log"; do
	grep -q "IPCam: Received exception signal" "$f" && fail "camd crashed: $(grep -m1 'exception signal' "$f")"
	grep -q "IPCam: Closed all service" "$f" || fail "no orderly stop in $f"
done
((failures == 0)) || exit 1
echo "osd board test: ok"
