#!/bin/bash
# getyuv end to end: camd on a fresh board (stream3 MJPEG 640x360); curl
# downloads raw frames from the LAN, ffmpeg turns one into a picture that
# is compared with the board's test pattern.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
log=/var/tmp/camd_getyuv.log
viewer_pw='Yuv-V1ewer'
work=$(mktemp -d)
set_account 0 viewer "$viewer_pw" 3
"$ctl" nvram commit >/dev/null || fail "nvram commit"
start_camd

yuv() { : >"$body_file"; request --digest -u "viewer:$viewer_pw" "/getyuv?$1"; }
bytes() { stat -c %s "$body_file" 2>/dev/null || echo 0; }
frame=$((640 * 360 * 3 / 2))

# ---- one frame of stream3 is the test pattern ----
yuv profileid=3
[[ $(status) == 200 && $(bytes) == "$frame" ]] || fail "getyuv?profileid=3: status $(status), $(bytes) bytes"
grep -qi '^Content-Disposition: attachment; filename=.*\.yuv' "$hdr_file" || fail "no download name: $(cat "$hdr_file")"
ffmpeg -nostdin -v error -f rawvideo -pix_fmt yuv420p -s 640x360 -i "$body_file" -frames:v 1 -y "$work/got.png" ||
	fail "ffmpeg cannot read the frame"
# The board's pattern: along the top row the white corner square, then the
# six bars (luma 210 170 145 106 81 41, blue difference 16 166 54 202 90
# 240), read from the planes ffmpeg was given.
top=$(python3 - "$body_file" <<'PY'
import sys
d = open(sys.argv[1], 'rb').read()
w, h = 640, 360
def runs(values):
    out = []
    for v in values:
        if not out or out[-1] != v:
            out.append(v)
    return out
y = runs(d[0:w:4])
u = runs(d[w * h + 2:w * h + w // 2:2])
print(' '.join(map(str, y)), '/', ' '.join(map(str, u)))
PY
)
[[ $top == "235 210 170 145 106 81 41 / 128 16 166 54 202 90 240" ]] ||
	fail "the frame's top row is not the test pattern: $top"
pass "getyuv?profileid=3 sends one 640x360 4:2:0 frame of the test pattern"

# ---- time_sec: a frame every 200 ms ----
yuv 'profile=3&time_sec=1'
n=$(($(bytes) / frame))
[[ $(status) == 200 ]] && (($(bytes) % frame == 0 && n >= 3 && n <= 6)) ||
	fail "time_sec=1: status $(status), $(bytes) bytes"
pass "time_sec=1 sends $n whole frames"

# ---- no stream, no answer ----
for q in '' profileid=-1 profileid=9 profileid=5a "profileid=$(printf '1%.0s' {1..40})" 'profileid=3&time_sec=x'; do
	yuv "$q"
	[[ $(status) != 200 && $(bytes) == 0 ]] || fail "getyuv?$q: status $(status), $(bytes) bytes"
done
pass "a missing or unknown stream gets nothing"

rm -rf "$work"
check_camd_log
