#!/bin/bash
# The encoder-information CGIs end to end: camd on a fresh board (model 100:
# stream1 H.264 1920x1080, stream2 H.265 1280x720, stream3 and stream4 MJPEG
# 640x360 in the CGIs' numbering); curl reads and sets the streams from the
# LAN (xmllint on every reply), ffprobe shows what the encoder sends, the
# store what was kept, and ONVIF follows the change.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
log=/var/tmp/camd_encodeinfo.log
admin_pw='Enc-Adm1n'
viewer_pw='Enc-V1ewer'
set_account 0 admin "$admin_pw" 1
set_account 1 viewer "$viewer_pw" 3
set_key image.shutter.maxday 50
set_key image.shutter.minday 250
"$ctl" nvram commit >/dev/null || fail "nvram commit"
start_camd

nv() { "$ctl" nvram get "$1"; }
# cgi NAME[?QUERY]: the CGI as the administrator; the reply must be
# well-formed XML.
cgi() {
	request --digest -u "admin:$admin_pw" "/$1"
	[[ $(status) == 200 ]] || fail "$1: status $(status): $(body)"
	xmllint --noout "$body_file" 2>&1 || fail "$1: reply is no well-formed XML: $(body)"
}
result() { body | tr -d '\r' | sed -n 's/^ *<result>\(.*\)<\/result>$/\1/p' | head -1; }
probe() {
	lan timeout 90 ffprobe -v error -rtsp_transport tcp -analyzeduration 30M -probesize 50M -select_streams v:0 \
		-show_entries stream=codec_name,width,height -of csv=p=0 "rtsp://admin:$admin_pw@192.0.2.10:554/stream$1"
}
# The stored fields of stream N (not the GOP: an MJPEG stream keeps none).
# stream_is N EXPECTED: ffprobe reads EXPECTED from streamN (a probe that
# starts before the first key frame sees no size, so it is asked again).
stream_is() { got=$(probe "$1"); [[ $got == "$2" ]]; }
streams() { for k in width height fps encode_type bitrate quality; do nv "sensor0.profile$1.$k"; done | tr '\n' ' '; }
vec1_encoding() {
	request --digest -u "admin:$admin_pw" -H 'Content-Type: application/soap+xml' --data-binary \
		'<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" xmlns:trt="http://www.onvif.org/ver10/media/wsdl"><s:Body><trt:GetVideoEncoderConfiguration><trt:ConfigurationToken>vec1</trt:ConfigurationToken></trt:GetVideoEncoderConfiguration></s:Body></s:Envelope>' \
		/onvif/media
	body | grep -o '<tt:Encoding>[A-Z0-9]*</tt:Encoding>'
}

# ---- reading ----
cgi get_sencode_info
text=$(body | tr -d '\r')
grep -q '^ <stream_info>$' <<<"$text" || fail "get_sencode_info: no stream_info: $text"
[[ $(result) == 0 ]] || fail "get_sencode_info result: $text"
(($(grep -c '^  <stream>$' <<<"$text") == 4)) || fail "get_sencode_info: not four streams: $text"
second=$(awk '/<stream>/{n++} n==2' <<<"$text" | tr -d ' \n')
[[ $second == *'<encode_etype>3</encode_etype><encode_mjpeg>0</encode_mjpeg>'* && $second == *'<width>1280</width><height>720</height>'* ]] ||
	fail "get_sencode_info: stream 2 is not H.265 1280x720: $second"
request --digest -u "viewer:$viewer_pw" /getsencodeinfo
[[ $(status) == 200 ]] || fail "a viewer reads getsencodeinfo: $(status)"
request --digest -u "viewer:$viewer_pw" '/set_sencode_info?stream2_fps=5'
[[ $(status) != 200 ]] || fail "a viewer may set the streams"
cgi 'get_sresolution_list?stream_id=2'
text=$(body | tr -d '\r')
grep -q '<sid>2</sid>' <<<"$text" && ! grep -q '<sid>[134]</sid>' <<<"$text" || fail "stream_id=2 lists: $text"
grep -q '<res>1280x720,[0-9]*,0</res>' <<<"$text" || fail "stream 2 may not take its own size: $text"
sorted=$(grep -o '<res>[0-9]*x[0-9]*' <<<"$text" | sed 's/<res>//; s/x/ /')
[[ $sorted == "$(sort -s -k1,1nr -k2,2nr <<<"$sorted")" ]] || fail "resolutions not largest first: $sorted"
cgi get_sresolution_list
(($(body | grep -c '<sid>') == 4)) || fail "the list without stream_id: $(body)"
pass "the streams, their limits and the sizes each may take read as XML"

# ---- a codec change reaches the stream and ONVIF ----
cgi 'set_sencode_info?stream2_etype=2'
[[ $(body | tr -d '\r') == *'<set_stream_info>'*'<result>0</result>'* ]] || fail "stream2_etype=2: $(body)"
within 300 stream_is 1 mjpeg,1280,720 || fail "ffprobe of stream1 after stream2_etype=2: '$got'"
vec1_is_jpeg() { [[ $(vec1_encoding) == '<tt:Encoding>JPEG</tt:Encoding>' ]]; }
wait_for 60 vec1_is_jpeg ||
	fail "ONVIF vec1 after stream2_etype=2: $(body)"
pass "stream2_etype=2 turns stream1 into MJPEG for ffprobe and ONVIF"

# ---- values outside a stream's limits are refused, nothing changes ----
# Stream 1 is H.264 1920x1080 (at most 30 fps, GOP 120, 8192 kbit/s),
# stream 2 and 3 MJPEG (2 at 1280x720), stream 4 MJPEG 640x360 at most 15 fps.
# The last row passes the CGI's checks but no encoder combination runs it:
# the streams in force stay (no fall-back to the defaults) and -1 says so.
cgi 'set_sencode_info?stream1_fps=20&stream1_hbrate=3000'
[[ $(result) == 0 ]] || fail "stream1 at 20 fps and 3000 kbit/s: $(body)"
all_streams() { for i in 0 1 2 3; do streams $i; done; nv sensor0.h26x.profile; }
before=$(all_streams)
for q in stream1_fps=31 stream4_fps=16 stream3_fps=31 stream1_hgop=121 stream1_hbrate=8193 stream1_hbrate=100 \
	stream1_jquality=90 stream1_jquality=19 stream3_jquality=9 stream3_jquality=100 \
	'stream2_width=1920&stream2_height=1080'; do
	cgi "set_sencode_info?$q"
	[[ $(result) == -1 ]] || fail "set_sencode_info?$q: $(body)"
	[[ $(all_streams) == "$before" ]] || fail "set_sencode_info?$q changed the streams: $before -> $(all_streams)"
done
cgi get_sencode_info
body | tr -d '\r\n ' | grep -q '<fps>20</fps><encode_etype>1</encode_etype><encode_mjpeg>0</encode_mjpeg><bitrate_kbps>3000</bitrate_kbps>' ||
	fail "the running stream 1 after refused values: $(body)"
cgi 'set_sencode_info?stream1_jquality=70'
[[ $(result) == 0 && $(nv sensor0.profile0.quality) == 70 && $(nv onvif.p0.vec.quality) == 70 ]] ||
	fail "quality 70 stored as $(nv sensor0.profile0.quality), for ONVIF $(nv onvif.p0.vec.quality): $(body)"
cgi 'set_sencode_info?ntsc=1'
[[ $(nv image.shutter.maxday) == 60 && $(nv image.shutter.minday) == 250 ]] ||
	fail "NTSC shutter limits: $(nv image.shutter.maxday) $(nv image.shutter.minday)"
pass "values outside each field's limits, and settings no encoder runs, are refused and change nothing"

# ---- refused requests touch nothing ----
before="$(streams 0)/$(streams 1)/$(nv onvif.p0.vec.quality)"
for q in 'stream5_width=640' 'stream1_hcbr=3' 'cavlc=-1' 'sensor_id=1&stream1_fps=5' 'stream1_fps=abc' \
	'stream1_fps=5&sensor_id=1' 'hdr=3' 'stream1_etype=4' 'stream1_fps=0' "stream1_fps=$(printf '9%.0s' {1..40})"; do
	cgi "set_sencode_info?$q"
	[[ $(result) == -1 ]] || fail "set_sencode_info?$q: $(body)"
done
cgi 'get_sencode_info?sensor_id=1'
[[ $(result) == -1 ]] && ! body | holds '<stream>' || fail "get_sencode_info?sensor_id=1: $(body)"
after="$(streams 0)/$(streams 1)/$(nv onvif.p0.vec.quality)"
[[ $after == "$before" ]] || fail "refused values changed the streams: $before -> $after"
cgi 'set_sencode_info?stream1_hcbr=-1&stream1_etype=0'
[[ $(result) == 0 ]] || fail "ignored values were refused: $(body)"
[[ "$(streams 0)/$(streams 1)" == "${before%/*}" ]] || fail "ignored values changed the streams: $(streams 0)/$(streams 1)"
pass "refused parameters and other sensors change nothing"

# ---- back to the defaults ----
cgi reset_sdefault
[[ $(body | tr -d '\r') == *'<reset_default>'*'<result>0</result>'* ]] || fail "reset_sdefault: $(body)"
within 300 stream_is 1 hevc,1280,720 || fail "ffprobe of stream1 after reset_sdefault: '$got'"
pass "reset_sdefault puts stream1 back to H.265"

check_camd_log
