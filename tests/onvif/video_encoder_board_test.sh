#!/bin/bash
# Encoder options and encoder changes end to end: camd on a fresh board
# (model 100: stream0 H.264 1920x1080, stream1 H.265 1280x720, stream2 and
# stream3 MJPEG 640x360); from the LAN onvif-util, the npm "onvif" client
# and curl with hand-made SOAP requests (xmllint on every reply), ffprobe
# on the streams to see what the encoder really sends.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
log=/var/tmp/camd_video_encoder.log
admin_pw='Adm1n-pw'
source "$(dirname "$(readlink -f "$0")")/onvif_admin_board.sh"

media() { soap media "$1"; }
peer() { lan node "$here/video_encoder_peer.js" "$peers" 192.0.2.10 admin "$admin_pw" "$@"; }
# probe N: "codec,width,height,frames a second" of streamN as ffprobe reads
# it (the rate ffprobe guesses from the time stamps, rounded).
probe() {
	lan timeout 90 ffprobe -v error -rtsp_transport tcp -analyzeduration 30M -probesize 50M -select_streams v:0 \
		-show_entries stream=codec_name,width,height,r_frame_rate -of csv=p=0 \
		"rtsp://admin:$admin_pw@192.0.2.10:554/stream$1" |
		awk -F, '{split($4, r, "/"); printf "%s,%s,%s,%d\n", $1, $2, $3, r[1] / (r[2] ? r[2] : 1) + 0.5}'
}
# stream_is N EXPECTED: probe reads EXPECTED from streamN (a probe that
# starts before the first key frame sees no size, so it is asked again).
stream_is() { got=$(probe "$1"); [[ $got == "$2" ]]; }
# applies: how many times the video centre has applied a setting so far.
applies() { grep -c 'start updateing video setting' "$log"; }
# set_vec TOKEN BODY: SetVideoEncoderConfiguration of TOKEN with BODY inside
# the Configuration element.
set_vec() {
	media "<trt:SetVideoEncoderConfiguration><trt:Configuration token=\"$1\">$2</trt:Configuration><trt:ForcePersistence>true</trt:ForcePersistence></trt:SetVideoEncoderConfiguration>"
}
get_vec() {
	media "<trt:GetVideoEncoderConfiguration><trt:ConfigurationToken>$1</trt:ConfigurationToken></trt:GetVideoEncoderConfiguration>"
	expect "GetVideoEncoderConfiguration $1" 200 "GetVideoEncoderConfigurationResponse"
}
size() { echo "<tt:Resolution><tt:Width>$1</tt:Width><tt:Height>$2</tt:Height></tt:Resolution>"; }
rate() { echo "<tt:RateControl><tt:FrameRateLimit>$1</tt:FrameRateLimit><tt:EncodingInterval>1</tt:EncodingInterval><tt:BitrateLimit>$2</tt:BitrateLimit></tt:RateControl>"; }

# ---- options ----
media '<trt:GetVideoEncoderConfigurationOptions><trt:ProfileToken>profile0</trt:ProfileToken></trt:GetVideoEncoderConfigurationOptions>'
expect "options of profile0" 200 '<tt:H264><tt:ResolutionsAvailable><tt:Width>1920</tt:Width><tt:Height>1080</tt:Height></tt:ResolutionsAvailable><tt:GovLengthRange><tt:Min>1</tt:Min><tt:Max>120</tt:Max>'
body | holds '<tt:QualityRange><tt:Min>20</tt:Min><tt:Max>80</tt:Max></tt:QualityRange>' || fail "options: quality range: $(body)"
body | holds '<tt:BitrateRange><tt:Min>1024</tt:Min>' || fail "options: no bitrate range from 1024: $(body)"
media '<trt:GetVideoEncoderConfigurationOptions><trt:ConfigurationToken>vec2</trt:ConfigurationToken></trt:GetVideoEncoderConfigurationOptions>'
expect "options of vec2" 200 '<tt:JPEG><tt:ResolutionsAvailable>'
out=$(peer options profile0) || fail "onvif options: $out"
[[ $out == "sizes 1920x1080" ]] || fail "onvif options gave: $out"
pass "the options list the sizes each stream may take beside the others"

# ---- onvif-util ----
out=$(printf 'get video options\nquit\n' | lan timeout 120 onvif-util -u admin -p "$admin_pw" 192.0.2.10 2>&1)
grep -q "^ *1920 x 1080$" <<<"$out" || fail "onvif-util get video options: $out"
out=$(printf 'set framerate 15\nget video\nquit\n' | lan timeout 120 onvif-util -u admin -p "$admin_pw" 192.0.2.10 2>&1)
wait_for 60 grep -q '^sensor0.profile0.fps=15$' <(nv sensor0.profile0.fps | sed 's/^/sensor0.profile0.fps=/') ||
	fail "onvif-util set framerate 15: stream0 runs at $(nv sensor0.profile0.fps): $out"
within 300 stream_is 0 h264,1920,1080,15 || fail "ffprobe of stream0 after set framerate 15: '$got'"
get_vec vec0
body | holds '<tt:FrameRateLimit>15</tt:FrameRateLimit>' || fail "GetVideoEncoderConfiguration after 15 fps: $(body)"
# onvif-util writes back the quality it read as "80.000000".
body | holds '<tt:Quality>80</tt:Quality>' || fail "onvif-util's Quality 80.000000 does not read as 80: $(body)"
[[ $(nv onvif.p0.vec.quality) == 80 ]] || fail "onvif-util's quality is stored as '$(nv onvif.p0.vec.quality)'"
pass "onvif-util sets 15 fps and ffprobe and GetVideoEncoderConfiguration show it"
grep -q 'Frame Rate was set to 15' <<<"$out" || fail "onvif-util set framerate: $out"

# ---- curl: a change without Encoding keeps the codec (and the GOP) ----
gop=$(nv sensor0.profile0.gop)
set_vec vec0 "<tt:Name>Main</tt:Name>$(size 1920 1080)<tt:Quality>55</tt:Quality>$(rate 20 99999)"
expect "vec0 at 20 fps without Encoding" 200 '<trt:SetVideoEncoderConfigurationResponse>'
within 300 stream_is 0 h264,1920,1080,20 || fail "ffprobe of stream0 after 20 fps without Encoding: '$got'"
for kv in onvif.p0.vec.quality=55 sensor0.profile0.quality=60 sensor0.profile0.bitrate=8192 \
	onvif.p0.vec.bps=8192 sensor0.profile0.gop=$gop onvif.p0.vec.name=Main; do
	[[ $(nv "${kv%%=*}") == "${kv#*=}" ]] || fail "after 20 fps: ${kv%%=*} is $(nv "${kv%%=*}"), not ${kv#*=}"
done
get_vec vec0
for part in '<tt:Name>Main</tt:Name>' '<tt:Encoding>H264</tt:Encoding>' '<tt:FrameRateLimit>20</tt:FrameRateLimit>' \
	'<tt:BitrateLimit>8192</tt:BitrateLimit>' '<tt:Quality>55</tt:Quality>'; do
	body | holds -- "$part" || fail "GetVideoEncoderConfiguration after 20 fps: no $part in $(body)"
done
pass "a change without Encoding keeps H.264 and the GOP; quality 55 runs as 60, bitrate is held at the stream's maximum"

# ---- repeating the configuration restarts nothing ----
n=$(applies)
set_vec vec0 "<tt:Name>Main</tt:Name><tt:Encoding>H264</tt:Encoding>$(size 1920 1080)<tt:Quality>55</tt:Quality>$(rate 20 8192)<tt:H264><tt:GovLength>$gop</tt:GovLength><tt:H264Profile>High</tt:H264Profile></tt:H264>"
expect "the same configuration again" 200 '<trt:SetVideoEncoderConfigurationResponse>'
(($(applies) == n)) || fail "repeating the configuration applied the setting again"
pass "repeating the current configuration applies nothing"

# ---- refused requests change nothing ----
# name|configuration body|fault subcode
while IFS='|' read -r what config fault; do
	set_vec "${token:-vec0}" "$config"
	[[ $(status) != 200 ]] || fail "$what: answered 200: $(body)"
	xmllint --noout "$body_file" 2>&1 || fail "$what: fault is no well-formed XML: $(body)"
	body | holds -- "$fault" || fail "$what: no $fault in $(body)"
done <<EOT
1280x720 (not in the list)|$(size 1280 720)$(rate 20 4096)|ConfigModify
60 fps|$(size 1920 1080)$(rate 60 4096)|ConfigModify
GOP 0|$(rate 20 4096)<tt:H264><tt:GovLength>0</tt:GovLength></tt:H264>|ConfigModify
GOP above the stream's limit|$(rate 20 4096)<tt:H264><tt:GovLength>121</tt:GovLength></tt:H264>|ConfigModify
non-numeric rate|$(rate 2O 4096)|ConfigModify
Encoding H264H265|<tt:Encoding>H264H265</tt:Encoding>$(rate 20 4096)|ConfigurationConflict
Extended profile|$(rate 20 4096)<tt:H264><tt:H264Profile>Extended</tt:H264Profile></tt:H264>|ConfigModify
quality 1e30|<tt:Quality>1e30</tt:Quality>$(rate 20 4096)|ConfigModify
EOT
set_vec vec9 "$(rate 20 4096)"
[[ $(status) != 200 ]] && body | holds NoConfig || fail "unknown token vec9: $(status) $(body)"
(($(applies) == n)) || fail "a refused request applied a setting"
within 300 stream_is 0 h264,1920,1080,20 || fail "ffprobe of stream0 after the refusals: '$got'"
pass "sizes, rates, GOPs, encodings and profiles the stream cannot take are refused and nothing changes"

# ---- a field the request leaves out keeps its value ----
# gop_of N: the GOP of streamN as ffprobe reads it (the distance between
# the first two key packets). The board's encoder runs its fastest preset,
# whose pictures use no High-profile tool: the profile is read from the
# store and ONVIF.
gop_of() {
	lan timeout 90 ffprobe -v error -rtsp_transport tcp -select_streams v:0 -read_intervals '%+#200' \
		-show_entries packet=flags -of csv=p=0 "rtsp://admin:$admin_pw@192.0.2.10:554/stream$1" |
		awk '/K/ { if (k) { print NR - k; exit } k = NR }'
}
gop_is() { got=$(gop_of "$1"); [[ $got == "$2" ]]; }
kept() { for k in sensor0.h26x.profile sensor0.profile0.bitrate sensor0.profile0.gop sensor0.profile0.quality; do nv $k; done | tr '\n' ' '; }
set_vec vec0 "<tt:Encoding>H264</tt:Encoding>$(size 1920 1080)<tt:Quality>55</tt:Quality>$(rate 20 3000)<tt:H264><tt:GovLength>40</tt:GovLength><tt:H264Profile>High</tt:H264Profile></tt:H264>"
expect "vec0 High, GOP 40, 3000 kbit/s" 200 '<trt:SetVideoEncoderConfigurationResponse>'
[[ $(kept) == "2 3000 40 60 " ]] || fail "vec0 High, GOP 40, 3000 kbit/s stored as: $(kept)"
within 300 gop_is 0 40 || fail "ffprobe of stream0 after GOP 40: '$got'"
# Only the rate: profile, bitrate, GOP and quality stay; then stream1 alone.
set_vec vec0 "$(size 1920 1080)<tt:RateControl><tt:FrameRateLimit>15</tt:FrameRateLimit></tt:RateControl>"
expect "vec0 at 15 fps, nothing else" 200 '<trt:SetVideoEncoderConfigurationResponse>'
[[ $(kept) == "2 3000 40 60 " && $(nv sensor0.profile0.fps) == 15 ]] ||
	fail "a rate change left: $(kept), $(nv sensor0.profile0.fps) fps"
within 300 stream_is 0 h264,1920,1080,15 || fail "ffprobe of stream0 at 15 fps: '$got'"
within 300 gop_is 0 40 || fail "ffprobe of stream0 after a rate-only change: '$got'"
get_vec vec0
for part in '<tt:BitrateLimit>3000</tt:BitrateLimit>' '<tt:GovLength>40</tt:GovLength>' '<tt:H264Profile>High</tt:H264Profile>'; do
	body | holds -- "$part" || fail "GetVideoEncoderConfiguration after a rate-only change: no $part in $(body)"
done
set_vec vec1 "$(size 1280 720)$(rate 10 2000)"
expect "vec1 at 10 fps" 200 '<trt:SetVideoEncoderConfigurationResponse>'
[[ $(kept) == "2 3000 40 60 " ]] || fail "a change of vec1 changed stream0: $(kept)"
within 300 gop_is 0 40 || fail "ffprobe of stream0 after a change of vec1: '$got'"
pass "profile, bitrate, GOP and quality a request leaves out keep their values (the GOP for ffprobe too)"

# ---- a codec change on stream1, then the npm client on it ----
# The first media service names no H.265: stream1 in H.265 is not shown
# there (media2 shows it); once H.264 it is.
media "<trt:GetVideoEncoderConfiguration><trt:ConfigurationToken>vec1</trt:ConfigurationToken></trt:GetVideoEncoderConfiguration>"
expect "GetVideoEncoderConfiguration of the H.265 vec1" 400 'ter:NoConfig'
set_vec vec1 "<tt:Encoding>H264</tt:Encoding>$(size 1280 720)$(rate 10 2000)"
expect "vec1 to H.264" 200 '<trt:SetVideoEncoderConfigurationResponse>'
out=$(peer set vec1 10 3000) || fail "onvif set vec1: $out"
[[ $out == "set H264 1280x720 10 3000" ]] || fail "onvif set vec1 gave: $out"
within 300 stream_is 1 h264,1280,720,10 || fail "ffprobe of stream1 after H.264: '$got'"
get_vec vec1
body | holds "<tt:Encoding>H264</tt:Encoding><tt:Resolution><tt:Width>1280</tt:Width><tt:Height>720<" ||
	fail "GetVideoEncoderConfiguration of vec1: $(body)"
pass "curl changes stream1's codec, the npm client its rate and bitrate, and ffprobe shows them"

# ---- ONVIF and web changes sent together both land (and neither waits
# for the other forever) ----
soap_body="$E<s:Body><trt:SetVideoEncoderConfiguration><trt:Configuration token=\"vec0\">$(size 1920 1080)$(rate 12 4096)</trt:Configuration></trt:SetVideoEncoderConfiguration></s:Body></s:Envelope>"
lan curl -s -m 120 -o /dev/null --digest -u "admin:$admin_pw" -H 'Content-Type: application/soap+xml' \
	--data-binary "$soap_body" "$cam/onvif/media" &
onvif_pid=$!
lan curl -s -m 120 -o /dev/null --digest -u "admin:$admin_pw" "$cam/set_sencode_info?stream2_fps=12" &
cgi_pid=$!
wait "$onvif_pid" "$cgi_pid"
[[ $(nv sensor0.profile0.fps) == 12 && $(nv sensor0.profile1.fps) == 12 ]] ||
	fail "simultaneous changes: stream0 at $(nv sensor0.profile0.fps), stream1 at $(nv sensor0.profile1.fps) fps"
within 300 stream_is 0 h264,1920,1080,12 || fail "ffprobe of stream0 after the simultaneous changes: '$got'"
pass "an ONVIF and a web change sent together both reach the streams"

check_camd_log
