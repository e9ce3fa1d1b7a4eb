#!/bin/bash
# RTSP, RTP and multicast end to end on a board, with real clients in the
# LAN namespace. The video comes from rtsp_feeder (a stand-in for the video
# path: test patterns of the default setting's sizes fed into the stream
# centre at real-time pace; stream0 H.264, stream1 H.265, stream2 MJPEG),
# which runs the daemon's own HTTP, RTSP and multicast services.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
feeder=$build/tests/rtsp_feeder
client=$repo/tests/camd/rtsp_client.py
nv="$repo/board/ctl nvram"
# Kept in the board's state: a failed run leaves its logs and pictures in
# <state>/upper/var/tmp/rtsp_test.
work=/var/tmp/rtsp_test
rm -rf "$work"; mkdir -p "$work"
log=
pw=Rtsp-Test-9
cam=192.0.2.10
url="rtsp://admin:$pw@$cam"
feeder_pid=
failures=0

fail() {
	echo "FAIL: $*" >&2
	echo "--- feeder log (tail):" >&2
	tail -30 "$log" >&2
	failures=$((failures + 1))
}
stop_feeder() {
	[[ -n $feeder_pid ]] || return 0
	kill -TERM "$feeder_pid" 2>/dev/null
	for _ in $(seq 100); do kill -0 "$feeder_pid" 2>/dev/null || break; sleep 0.2; done
	kill -0 "$feeder_pid" 2>/dev/null && { fail "feeder did not stop"; kill -KILL "$feeder_pid"; }
	local status=0
	wait "$feeder_pid" 2>/dev/null || status=$?
	feeder_pid=
	# A stop that aborts (a thread left running at exit) shows only here.
	((status == 0)) || fail "feeder exited with status $status"
	grep -q "feeder stopped" "$log" || fail "feeder did not stop cleanly"
}
cleanup() { stop_feeder; }
trap cleanup EXIT

count() { grep -c -- "$1" "$log" 2>/dev/null || true; }
count_is_at_least() { (($(count "$1") >= $2)); }
phase=0
start_feeder() {
	phase=$((phase + 1))
	log=$work/feeder$phase.log
	"$feeder" "$work" 4 >"$log" 2>&1 &
	feeder_pid=$!
	wait_for 120 grep -q "feeder ready" "$log" || { fail "feeder did not start"; exit 1; }
}
# probe TRANSPORT URL: ffprobe's stream lines.
probe() {
	lan ffprobe -v error -rtsp_transport "$1" -show_entries stream=codec_name,width,height,r_frame_rate \
		-of default=nw=1 "$2" 2>&1
}

$nv set user.account0 admin >/dev/null
$nv set user.password0 "$pw" >/dev/null
$nv set user.group0 1 >/dev/null
$nv commit >/dev/null
start_feeder
size() { grep "feeder: stream $1 " "$log" | awk '{print $4}'; }
fps() { grep "feeder: stream $1 " "$log" | awk '{print $7}'; }
w0=$(size 0 | cut -dx -f1); h0=$(size 0 | cut -dx -f2)

# ---- ffprobe over TCP, UDP and the HTTP tunnel ----
for t in tcp udp http; do
	# The HTTP tunnel runs on the HTTP port.
	u=$url
	[[ $t == http ]] && u="$url:80"
	out=$(probe "$t" "$u/stream0")
	grep -q "codec_name=h264" <<<"$out" && grep -q "width=$w0" <<<"$out" && grep -q "height=$h0" <<<"$out" &&
		grep -q "r_frame_rate=$(fps 0)/1" <<<"$out" || fail "ffprobe $t: $out"
done
out=$(probe tcp "$url/stream1")
grep -q "codec_name=hevc" <<<"$out" || fail "ffprobe stream1: $out"
out=$(probe udp "$url/stream2")
grep -q "codec_name=mjpeg" <<<"$out" || fail "ffprobe stream2: $out"

# ---- the SDP carries each stream's own parameter sets ----
# The feeder's encoded files are what the streams are made of.
codec=(h264 h265 mjpeg)
for s in 0 1 2; do
	lan /usr/bin/python3 "$repo/tests/camd/sdp_check.py" "rtsp://$cam/stream$s" admin "$pw" "${codec[$s]}" \
		"$work/stream$s" || fail "SDP of stream$s"
done
# A client that takes the H.264 sets from the SDP alone finds them there
# (ffmpeg says so for H.264; the H.265 sets were compared byte for byte).
lan ffprobe -v debug -rtsp_transport tcp "$url/stream0" >"$work/sdp_probe.txt" 2>&1
grep -q "Extradata set to" "$work/sdp_probe.txt" && ! grep -q "Missing PPS" "$work/sdp_probe.txt" ||
	fail "ffprobe found no parameter sets in the SDP of stream0: $(grep -m3 -e sprop -e Missing "$work/sdp_probe.txt")"

# ---- wrong credentials: 401 with realm "RTSP" ----
out=$(lan ffprobe -v error -rtsp_transport tcp "rtsp://admin:wrong@$cam/stream0" 2>&1)
grep -q "401" <<<"$out" || fail "wrong password not refused: $out"
reply=$(lan /usr/bin/python3 -c '
import socket
s = socket.create_connection(("192.0.2.10", 554), timeout=5)
s.sendall(b"OPTIONS rtsp://192.0.2.10/stream0 RTSP/1.0\r\nCSeq: 1\r\n\r\n")
print(s.recv(2048).decode())')
grep -q 'RTSP/1.0 401 Unauthorized' <<<"$reply" && grep -q 'WWW-Authenticate: Digest realm="RTSP", nonce="' <<<"$reply" ||
	fail "401 challenge: $reply"
# The request text with its credentials never reaches the log.
grep -q "Authorization" "$log" && fail "an Authorization header reached the log"
grep -q "$pw" "$log" && fail "the password reached the log"

# ---- 20 s decodes over UDP (H.264, H.265, MJPEG), then gst-launch over TCP ----
# One at a time, with room for a key frame's burst in the client's socket:
# a busy machine must not make the client drop datagrams.
for s in 0 1 2; do
	lan ffmpeg -nostdin -v error -rtsp_transport udp -buffer_size 4194304 -i "$url/stream$s" -t 20 -f null - \
		>"$work/decode$s.txt" 2>&1
	rc=$?
	[[ $rc == 0 && ! -s $work/decode$s.txt ]] || fail "ffmpeg decode of stream$s (rc $rc): $(head -5 "$work/decode$s.txt")"
done
# gst-launch ends by itself: identity sends EOS after 100 decoded frames.
declare -A depay=([0]="rtph264depay ! h264parse ! avdec_h264" [1]="rtph265depay ! h265parse ! avdec_h265"
	[2]="rtpjpegdepay ! jpegdec")
for s in 0 1 2; do
	lan timeout -s KILL 90 gst-launch-1.0 -e rtspsrc location="rtsp://$cam/stream$s" user-id=admin user-pw="$pw" \
		protocols=tcp ! ${depay[$s]} ! identity eos-after=100 ! fakesink >"$work/gst$s.txt" 2>&1
	rc=$?
	grep -q "Got EOS from element" "$work/gst$s.txt" && ! grep -q "^ERROR" "$work/gst$s.txt" && [[ $rc == 0 ]] ||
		fail "gst-launch stream$s (rc $rc): $(tail -5 "$work/gst$s.txt")"
done

# ---- the MJPEG picture is the test pattern: size and orientation ----
lan ffmpeg -nostdin -v error -rtsp_transport tcp -i "$url/stream2" -frames:v 1 -y "$work/got.png" 2>&1
w2=$(size 2 | cut -dx -f1); h2=$(size 2 | cut -dx -f2)
dims=$(ffprobe -v error -show_entries stream=width,height -of csv=p=0 "$work/got.png" 2>&1)
[[ $dims == "$w2,$h2" ]] || fail "MJPEG picture is $dims, not $w2,$h2"
ffmpeg -nostdin -v error -f lavfi -i "testsrc=size=${w2}x$h2:rate=1" -frames:v 1 -y "$work/ref.png"
psnr() { ffmpeg -nostdin -i "$1" -i "$2" -lavfi "$3psnr" -f null - 2>&1 | sed -n 's/.*average:\([0-9.inf]*\).*/\1/p'; }
# The colour bars in the upper part stand still; mirrored they differ.
same=$(psnr "$work/got.png" "$work/ref.png" "[0]crop=iw:ih*0.4:0:0[a];[1]crop=iw:ih*0.4:0:0[b];[a][b]")
flipped=$(psnr "$work/got.png" "$work/ref.png" "[0]crop=iw:ih*0.4:0:0[a];[1]hflip,crop=iw:ih*0.4:0:0[b];[a][b]")
awk -v a="$same" -v b="$flipped" 'BEGIN { exit !(a == "inf" || (a > 15 && a > b + 6)) }' ||
	fail "MJPEG picture does not match the pattern (psnr $same, flipped $flipped)"

# ---- session endings free their readers ----
for mode in teardown close bye silent rr; do
	stops=$(count "RTSP-RTP connection: stop")
	lan /usr/bin/python3 "$client" "rtsp://$cam/stream2" admin "$pw" $mode || fail "session end by $mode"
	wait_for 120 count_is_at_least "RTSP-RTP connection: stop" $((stops + 1)) || fail "$mode: sender did not end"
done
grep -q "failecnt" "$log" || fail "RTCP silence did not end a session"
grep -q "receive BYE" "$log" || fail "RTCP BYE did not end a session"

# ---- ten viewers play, five from each of two addresses; the eleventh is refused ----
# One address plays at most half of the ten stream slots: its sixth PLAY is
# answered 453 while another address still gets its slots. The eleventh,
# from a third address, finds every slot taken and is refused at
# registration.
lan_addresses 2 3 4
viewer() {
	lan ffmpeg -nostdin -v error -rtsp_transport tcp -i "$url/stream2" -t "$1" -c copy -f null - >/dev/null 2>&1 &
	pids+=($!)
}
pids=()
lan_source 192.0.2.2
for i in $(seq 5); do viewer 50; done
wait_for 60 count_is_at_least "l_connection_data ipaddress:192.0.2.2\$" 5 || fail "five viewers of 192.0.2.2 did not start"
refusals=$(count "RTSP: 192.0.2.2 already plays 5 sessions, PLAY refused")
out=$(lan timeout 100 ffmpeg -nostdin -v error -rtsp_transport tcp -i "$url/stream2" -t 120 -c copy -f null - 2>&1)
grep -q "453 Not Enough Bandwidth" <<<"$out" || fail "the sixth viewer of one address was not refused with 453: $out"
count_is_at_least "RTSP: 192.0.2.2 already plays 5 sessions, PLAY refused" $((refusals + 1)) ||
	fail "no refusal of the sixth viewer of 192.0.2.2 in the log"
lan_source 192.0.2.3
for i in $(seq 5); do viewer 40; done
wait_for 60 count_is_at_least "l_connection_data ipaddress:192.0.2.3\$" 5 || fail "five viewers of 192.0.2.3 did not start"
sleep 2
breaks=$(count "rtp_connection_pool_callback break")
t0=$SECONDS
# Let in, it would play for 120 s; refused, it ends as soon as a loaded
# machine lets ffmpeg start and read the refusal.
lan_source 192.0.2.4
lan ffmpeg -nostdin -v error -rtsp_transport tcp -i "$url/stream2" -t 120 -c copy -f null - >/dev/null 2>&1
((SECONDS - t0 < 100)) || fail "the 11th viewer was not refused"
count_is_at_least "rtp_connection_pool_callback break" $((breaks + 1)) || fail "no refusal at registration"
lan_source 192.0.2.1
for p in "${pids[@]}"; do
	wait "$p" || fail "one of the ten viewers failed"
done
wait_for 120 bash -c "(( \$(grep -c 'RTSP-RTP connection: stop' '$log') >= \$(grep -c 'RTSP-RTP connection: connect to AV stream' '$log') ))" ||
	fail "not every session ended: $(count 'connect to AV stream') started, $(count 'connection: stop') stopped"

# ---- second start: rtsp.bypass_login, and multicast of stream1 ----
stop_feeder
$nv set rtsp.bypass_login 1 >/dev/null
$nv set rtsp.multicast.enable1 1 >/dev/null
$nv commit >/dev/null
start_feeder
out=$(probe tcp "rtsp://$cam/stream0")
grep -q "codec_name=h264" <<<"$out" || fail "bypass_login: $out"

# ---- multicast without RTSP: stream1 (H.265) on 239.0.0.1:1234 ----
cat >"$work/mc.sdp" <<EOF
v=0
o=- 0 0 IN IP4 $cam
s=multicast
c=IN IP4 239.0.0.1/5
t=0 0
m=video 1234 RTP/AVP 96
a=rtpmap:96 H265/90000
EOF
frames=$(lan ffprobe -v error -protocol_whitelist file,udp,rtp -count_frames -read_intervals "%+5" \
	-show_entries stream=codec_name,nb_read_frames -of default=nw=1 "$work/mc.sdp" 2>/dev/null)
grep -q "codec_name=hevc" <<<"$frames" && (($(sed -n 's/nb_read_frames=//p' <<<"$frames") > 10)) ||
	fail "multicast stream not decoded: $frames"

stop_feeder

if grep -E "AddressSanitizer|runtime error|,FATAL," "$work"/feeder*.log >/dev/null 2>&1; then
	fail "sanitizer or FATAL line in the feeder log"
fi
((failures == 0)) || { echo "$failures failure(s)" >&2; exit 1; }
echo "rtsp board test passed"
rm -rf "$work"
