#!/bin/bash
# camd's audio end to end on a board: the board's microphone (board/ctl
# audio) -> audio centre -> stream centre -> RTSP -> ffmpeg in the LAN.
#   G.711 at 8000 Hz: SDP "PCMU/8000", the decoded tone is the board's tone
#     (and follows it); audio and video timestamps stay within 100 ms over
#     a 60 s session;
#   AAC at 16000 Hz (camd restarted with the new settings): SDP
#     "config=1408", the decoded tone is right;
#   stopping camd ends the audio centre's tasks.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
nv="$repo/board/ctl nvram"
ctl="$repo/board/ctl"
log=/var/log/board/camd.log
# Kept in the board's state: a failed run leaves its files in
# <state>/upper/var/tmp/audio_test.
work=/var/tmp/audio_test
rm -rf "$work"; mkdir -p "$work"
pw=Audio-Test-7
url="rtsp://admin:$pw@192.0.2.10/stream0"
failures=0
fail() {
	echo "FAIL: $*" >&2
	failures=$((failures + 1))
}
started() { grep -q "IPCam: All services started already" "$1" 2>/dev/null; }
# Stops camd (SIGTERM to its supervisor) and waits until it is gone.
# record SECONDS FILE: the stream's audio decoded to a WAV file; the ffmpeg
# log (with the SDP) next to it.
record() {
	"$ctl" lan -- timeout $(($1 + 60)) ffmpeg -nostdin -v debug -rtsp_transport tcp -i "$url" -map 0:a -t "$1" \
		-y "$2" >"$2.log" 2>&1
}
# The dominant frequency of a WAV file (from its second second on).
dominant() {
	/usr/bin/python3 - "$1" <<'EOF'
import math, struct, sys, wave
w = wave.open(sys.argv[1]); r = w.getframerate(); n = w.getnframes()
s = struct.unpack('<%dh' % n, w.readframes(n))[r:3 * r]
def power(f):
    k = 2 * math.cos(2 * math.pi * f / r); a = b = 0.0
    for x in s:
        a, b = x + k * a - b, a
    return a * a + b * b - k * a * b
print(max(range(100, min(r // 2, 4000), 10), key=power) if len(s) > r // 2 else 0)
EOF
}
near() { (($1 >= $2 - 10 && $1 <= $2 + 10)); }

wait_for 300 started $log || { echo "FAIL: camd did not start" >&2; tail -30 $log >&2; exit 1; }
wait_serving
$nv set user.account0 admin >/dev/null
$nv set user.password0 "$pw" >/dev/null
$nv set user.group0 1 >/dev/null
$nv commit >/dev/null

# ---- G.711 at 8000 Hz (the defaults) ----
"$ctl" audio tone 1000
record 5 "$work/g711.wav" || fail "ffmpeg could not record G.711 audio (see $work/g711.wav.log)"
grep -q "a=rtpmap:0 PCMU/8000" "$work/g711.wav.log" || fail "SDP without PCMU/8000"
f=$(dominant "$work/g711.wav")
near "$f" 1000 || fail "G.711: dominant frequency $f, want 1000"
"$ctl" audio tone 440
record 4 "$work/g711b.wav" || fail "ffmpeg could not record G.711 audio again"
f=$(dominant "$work/g711b.wav")
near "$f" 440 || fail "G.711 after the tone changed: dominant frequency $f, want 440"

# ---- audio and video timestamps over 60 s ----
"$ctl" lan -- timeout 180 ffmpeg -nostdin -v warning -rtsp_transport tcp -i "$url" -map 0:v -map 0:a -c copy -t 60 \
	-y "$work/av.mkv" >"$work/av.log" 2>&1 || fail "ffmpeg could not record audio and video"
ffprobe -v error -show_entries packet=stream_index,codec_type,pts_time,duration_time -of csv=p=0 "$work/av.mkv" \
	>"$work/av.csv" 2>&1
# In arrival order, each video frame's time against the time of the newest
# audio block: the block may be at most 100 ms ahead of the frame, and at
# most 100 ms plus one block's duration behind it (blocks arrive whole).
sync=$(/usr/bin/python3 - "$work/av.csv" <<'EOF'
import sys
audio_at = None; audio_dur = 0; ahead = behind = 0.0; video = audio = 0; last_v = last_a = 0.0
for line in open(sys.argv[1]):
    f = line.strip().split(',')  # codec_type, stream_index, pts_time, duration_time
    if len(f) < 3 or f[2] in ('', 'N/A'):
        continue
    kind, pts = f[0], float(f[2])
    dur = float(f[3]) if len(f) > 3 and f[3] not in ('', 'N/A') else 0.0
    if kind == 'audio':
        audio += 1; audio_at = pts; audio_dur = max(audio_dur, dur); last_a = pts
    elif kind == 'video':
        video += 1; last_v = pts
        if audio_at is not None:
            ahead = max(ahead, audio_at - pts); behind = max(behind, pts - audio_at - audio_dur)
ok = video > 1000 and audio > 300 and last_v > 55 and last_a > 55 and ahead <= 0.1 and behind <= 0.1
print("ok" if ok else "bad", "video=%d audio=%d last_video=%.3f last_audio=%.3f ahead=%.3f behind=%.3f"
      % (video, audio, last_v, last_a, ahead, behind))
EOF
)
echo "A/V: $sync"
[[ $sync == ok* ]] || fail "audio and video drift apart: $sync"

# ---- AAC at 16000 Hz: camd restarted with the new settings ----
$nv set audio0.type 1 >/dev/null
$nv set audio0.samplerate 16000 >/dev/null
$nv commit >/dev/null
"$ctl" audio tone 1000
stop_camd || fail "camd did not stop"
grep -q "ipacenter_close exit" $log || fail "the audio centre did not close at camd's stop"
"$build/bin/camd" >/var/log/board/camd2.log 2>&1
wait_for 300 started /var/log/board/camd2.log || fail "camd did not start again"
wait_serving
record 5 "$work/aac.wav" || fail "ffmpeg could not record AAC audio (see $work/aac.wav.log)"
grep -q "a=rtpmap:97 mpeg4-generic/16000" "$work/aac.wav.log" || fail "SDP without mpeg4-generic/16000"
grep -q "config=1408;" "$work/aac.wav.log" || fail "SDP without config=1408"
f=$(dominant "$work/aac.wav")
near "$f" 1000 || fail "AAC: dominant frequency $f, want 1000"

# ---- audio requests beside a running viewer ----
# (This camd read the account at its start, so the web server knows it.)
# A request that changes no setting restarts nothing, a volume change opens
# no device again, a codec and rate change restarts only the audio track:
# the viewer's session goes on through all three.
log2=/var/log/board/camd2.log
audio_cgi() {
	"$ctl" lan -- curl -s -m 60 --anyauth -u "admin:$pw" "http://192.0.2.10/audio?$1"
}
opens() { grep -c "open audio device" $log2; }
closes() { grep -c "ipacenter_close exit" $log2; }
"$ctl" lan -- timeout 180 ffmpeg -nostdin -v warning -rtsp_transport tcp -i "$url" -map 0:v -c copy -t 40 \
	-y "$work/viewer.mkv" >"$work/viewer.log" 2>&1 &
viewer=$!
wait_for 60 test -s "$work/viewer.mkv" || fail "the viewer got no video"
o=$(opens) c=$(closes)
audio_cgi foo=1 >/dev/null
(($(opens) == o && $(closes) == c)) || fail "/audio?foo=1 restarted the audio centre"
audio_cgi audio0.output.volume=37 >/dev/null
[[ $($nv get audio0.output.volume) == 37 ]] || fail "the volume was not stored: $($nv get audio0.output.volume)"
(($(opens) == o && $(closes) == c)) || fail "a volume change opened the audio device again"
grep -q "l_val_output_volume=$((37 * 68 / 50))," $log2 || fail "the volume did not reach the mixer"
audio_cgi 'audio0.type=0&audio0.samplerate=8000' >/dev/null
wait_for 60 grep -q 'open audio device sample rate:8000' $log2 ||
	fail "the codec and rate change did not reach the audio centre"
wait "$viewer" || fail "the viewer ended early: $(tail -3 "$work/viewer.log")"
last=$(ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 "$work/viewer.mkv" | tail -1)
awk -v t="$last" 'BEGIN { exit !(t > 38) }' || fail "the viewer's video stopped at ${last}s of 40"
record 5 "$work/g711_live.wav" || fail "ffmpeg could not record the changed audio (see $work/g711_live.wav.log)"
grep -q "a=rtpmap:0 PCMU/8000" "$work/g711_live.wav.log" || fail "the changed audio is not G.711 at 8000 Hz"

stop_camd || fail "camd did not stop"
grep -q "ipacenter_close exit" /var/log/board/camd2.log || fail "the audio centre did not close at camd's stop"
check_camd_log $log /var/log/board/camd2.log
((failures == 0)) && echo "PASS" || echo "$failures failure(s); files in $work"
exit $((failures > 0))
