#!/bin/bash
# The media profiles end to end: camd on a fresh board (model 100: stream0
# H.264 1920x1080, stream1 H.265 1280x720, stream2 and stream3 MJPEG
# 640x360), from the LAN the npm clients "onvif" and "node-onvif", curl with
# hand-made SOAP requests (xmllint on every reply), ffprobe on the stream
# addresses and on the multicast group, and a camd restart in between.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
log=/var/tmp/camd_onvif_media.log
work=/var/tmp/onvif_media_test
admin_pw='Adm1n-pw'
[[ -d $repo/.npm-peers/node_modules/node-onvif ]] || fail "the npm ONVIF clients are missing: run scripts/install-deps"
rm -rf "$work" && mkdir -p "$work"

E='<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" xmlns:trt="http://www.onvif.org/ver10/media/wsdl" xmlns:tt="http://www.onvif.org/ver10/schema" xmlns:tmd="http://www.onvif.org/ver10/deviceIO/wsdl">'
source "$(dirname "$(readlink -f "$0")")/onvif_admin_board.sh"
# media ACTION-XML: POSTs the action to onvif/media as the administrator.
media() {
	request --digest -u "admin:$admin_pw" -H 'Content-Type: application/soap+xml' \
		--data-binary "$E<s:Body>$1</s:Body></s:Envelope>" /onvif/media
}
# expect WHAT STATUS PATTERN: the last reply has the status, is well-formed
# and holds the pattern.
expect() {
	[[ $(status) == "$2" ]] || fail "$1: status $(status): $(body)"
	xmllint --noout "$body_file" 2>&1 || fail "$1: reply is no well-formed XML: $(body)"
	body | holds -- "$3" || fail "$1: no '$3' in $(body)"
}
# count PATTERN: how often the pattern stands in the last reply.
count() { body | grep -o -- "$1" | wc -l; }
peer() { lan node "$here/onvif_media_peer.js" "$peers" 192.0.2.10 admin "$admin_pw" "$@"; }
profiles() { media '<trt:GetProfiles/>'; expect "GetProfiles" 200 'GetProfilesResponse'; }

# ---- the four fixed profiles ----
profiles
(($(count '<trt:Profiles token="profile[0-3]" fixed="true">') == 4)) || fail "fixed profiles: $(body)"
(($(count '<trt:Profiles ') == 4)) || fail "more than the fixed profiles: $(body)"
for enc in 'vec0.*<tt:Encoding>H264</tt:Encoding><tt:Resolution><tt:Width>1920</tt:Width><tt:Height>1080<' \
	'vec2.*<tt:Encoding>JPEG</tt:Encoding><tt:Resolution><tt:Width>640</tt:Width><tt:Height>360<'; do
	body | holds -- "$enc" || fail "no encoder '$enc' in $(body)"
done
body | holds '<tt:VideoSourceConfiguration token="vsc0">' || fail "no video source configuration: $(body)"
body | holds '<tt:AudioEncoderConfiguration token="aec0">.*<tt:Encoding>G711<' || fail "no audio encoder: $(body)"
pass "GetProfiles lists the four fixed profiles"

# ---- node-onvif: one profile a stream, each address plays its stream ----
# (profile1's encoder is H.265, which this service leaves out: no size.)
out=$(peer node-onvif) || fail "node-onvif: $out"
sizes=(1920x1080 1280x720 640x360 640x360)
listed=(1920x1080 0x0 640x360 640x360)
codecs=(h264 hevc mjpeg mjpeg)
for s in 0 1 2 3; do
	grep -qx "profile$s rtsp://192.0.2.10:554/stream$s ${listed[$s]}" <<<"$out" || fail "node-onvif profile $s: $out"
	got=$(lan timeout 60 ffprobe -v error -rtsp_transport tcp -select_streams v:0 \
		-show_entries stream=codec_name,width,height -of csv=p=0 "rtsp://admin:$admin_pw@192.0.2.10:554/stream$s")
	[[ $got == "${codecs[$s]},${sizes[$s]/x/,}" ]] || fail "ffprobe of stream$s: '$got'"
done
pass "node-onvif lists the streams and ffprobe plays each address"

# ---- onvif: connect, sources, the three address forms ----
out=$(peer connect profile0) || fail "onvif connect: $out"
expected="profiles profile0,profile1,profile2,profile3
sources vsc0
warnings 0
rtsp://192.0.2.10:554/stream0
rtsp://192.0.2.10:554/stream0?trans=multicast
http://192.0.2.10:80/stream0"
[[ $out == "$expected" ]] || fail "onvif connect gave: $out"
pass "onvif connects without a warning and gets the stream addresses"

# ---- create, bind, refuse ----
out=$(peer create bar) || fail "create bar: $out"
[[ $out == "created bar" ]] || fail "create bar: $out"
profiles
# Encoder 1 is H.265, which the first media service leaves out of bar.
body | holds '<trt:Profiles token="bar" fixed="false"><tt:Name>bar</tt:Name>' && ! body | holds 'token="vec1"' ||
	fail "bar is not listed without its H.265 encoder: $(body)"
[[ $(nv onvif.p4.vec.encode.id) == 1 && $(nv onvif.p4.token) == bar ]] ||
	fail "stored: $(nv onvif.p4.token) $(nv onvif.p4.vec.encode.id)"
media '<trt:GetStreamUri><trt:StreamSetup><tt:Stream>RTP-Unicast</tt:Stream><tt:Transport><tt:Protocol>RTSP</tt:Protocol></tt:Transport></trt:StreamSetup><trt:ProfileToken>bar</trt:ProfileToken></trt:GetStreamUri>'
expect "GetStreamUri of bar" 200 '<tt:Uri>rtsp://192.0.2.10:554/stream1</tt:Uri>'
out=$(peer create bar)
[[ $? == 2 && $out == *ProfileExists* ]] || fail "a second bar: $out"
media '<trt:CreateProfile><trt:Name>bar</trt:Name></trt:CreateProfile>'
expect "a second bar by hand" 400 'ter:ProfileExists'
media '<trt:DeleteProfile><trt:ProfileToken>profile0</trt:ProfileToken></trt:DeleteProfile>'
expect "deleting profile0" 400 'ter:DeletionOfFixedProfile'
media "<trt:CreateProfile><trt:Name>$(printf 'n%.0s' {1..64})</trt:Name></trt:CreateProfile>"
expect "a name of 64 characters" 400 'ter:SettingsInvalid'
media '<trt:AddVideoEncoderConfiguration><trt:ProfileToken>bar</trt:ProfileToken><trt:ConfigurationToken>enc2</trt:ConfigurationToken></trt:AddVideoEncoderConfiguration>'
expect "an encoder token without vec" 400 'ter:NoConfig'
[[ $(nv onvif.p4.vec.encode.id) == 1 ]] || fail "a refused binding changed the key"
pass "create, bind and the refusals"

# ---- names with markup are escaped in every reply ----
media '<trt:CreateProfile><trt:Name>a&lt;b&amp;"c</trt:Name><trt:Token>t&lt;1&gt;</trt:Token></trt:CreateProfile>'
expect "a name with markup" 200 '<trt:Profile token="t&lt;1&gt;"><tt:Name>a&lt;b&amp;&quot;c</tt:Name>'
profiles
body | holds '<trt:Profiles token="t&lt;1&gt;" fixed="false"><tt:Name>a&lt;b&amp;&quot;c</tt:Name>' ||
	fail "markup profile not listed escaped: $(body)"
media '<trt:DeleteProfile><trt:ProfileToken>t&lt;1&gt;</trt:ProfileToken></trt:DeleteProfile>'
expect "deleting the markup profile" 200 'DeleteProfileResponse'
pass "markup escaped"

# ---- video sources and configurations ----
media '<trt:GetVideoSources/>'
expect "GetVideoSources" 200 '<trt:VideoSources token="vsc0">'
body | holds '<tt:Brightness>50.0</tt:Brightness>' || fail "brightness: $(body)"
for dn in "1 ON" "2 OFF" "0 AUTO"; do
	set_key image.dn.switch "${dn% *}"
	media '<trt:GetVideoSources/>'
	expect "IrCutFilter with dn.switch ${dn% *}" 200 "<tt:IrCutFilter>${dn#* }</tt:IrCutFilter>"
done
media '<tmd:GetVideoSources/>'
[[ $(status) == 200 ]] && xmllint --noout "$body_file" &&
	body | holds '<tmd:GetVideoSourcesResponse><tmd:Token>vsc0</tmd:Token>' || fail "deviceIO GetVideoSources: $(body)"
media '<trt:GetVideoSourceConfigurations/>'
expect "GetVideoSourceConfigurations" 200 '<tt:UseCount>4</tt:UseCount><tt:SourceToken>vsc0</tt:SourceToken><tt:Bounds height="2160" width="3840"'
media '<trt:GetVideoSourceConfiguration><trt:ConfigurationToken>nope</trt:ConfigurationToken></trt:GetVideoSourceConfiguration>'
expect "an unknown video source configuration" 400 'ter:NoConfig'
media '<trt:GetVideoEncoderConfigurations/>'
expect "GetVideoEncoderConfigurations" 200 'GetVideoEncoderConfigurationsResponse'
# The H.265 encoder 1 is the second media service's only (the first names
# no H.265).
(($(count '<trt:Configurations token="vec[023]">') == 3)) && ! body | holds -e 'vec1' -e H265 ||
	fail "three encoders, no H.265 one: $(body)"
media '<trt:GetVideoEncoderConfiguration><trt:ConfigurationToken>vec2</trt:ConfigurationToken></trt:GetVideoEncoderConfiguration>'
expect "GetVideoEncoderConfiguration vec2" 200 '<trt:Configuration token="vec2"><tt:Name>vec2</tt:Name><tt:UseCount>1</tt:UseCount><tt:Encoding>JPEG</tt:Encoding>'
media '<trt:GetVideoEncoderConfiguration><trt:ConfigurationToken>vec9</trt:ConfigurationToken></trt:GetVideoEncoderConfiguration>'
expect "an unknown encoder" 400 'ter:NoConfig'
# Without a token the options describe stream 0 (built since; the full
# checks are in video_encoder_board_test.sh).
media '<trt:GetVideoEncoderConfigurationOptions/>'
expect "encoder options" 200 '<trt:GetVideoEncoderConfigurationOptionsResponse><trt:Options><tt:QualityRange>'
pass "video sources and configurations"

# ---- multicast: profile0's group sender ----
# The camera's own payload type for H.264 is 99.
cat >"$work/mc.sdp" <<SDP
v=0
o=- 0 0 IN IP4 192.0.2.10
s=multicast
c=IN IP4 $(nv rtsp.multicast.ip0)/5
t=0 0
m=video $(nv rtsp.multicast.video0) RTP/AVP 99
a=rtpmap:99 H264/90000
SDP
media '<trt:StartMulticastStreaming><trt:ProfileToken>profile0</trt:ProfileToken></trt:StartMulticastStreaming>'
expect "StartMulticastStreaming" 200 'StartMulticastStreamingResponse'
frames=$(lan timeout 60 ffprobe -v error -protocol_whitelist file,udp,rtp -count_frames -read_intervals "%+5" \
	-show_entries stream=codec_name,width,nb_read_frames -of default=nw=1 "$work/mc.sdp" 2>"$work/mc.log")
grep -q "codec_name=h264" <<<"$frames" && grep -q "width=1920" <<<"$frames" &&
	(($(sed -n 's/nb_read_frames=//p' <<<"$frames") > 10)) ||
	fail "multicast group not decoded: $frames $(tail -5 "$work/mc.log")"
[[ $(nv rtsp.multicast.enable0) == 1 ]] || fail "the start did not store rtsp.multicast.enable0"
media '<trt:StopMulticastStreaming><trt:ProfileToken>profile0</trt:ProfileToken></trt:StopMulticastStreaming>'
expect "StopMulticastStreaming" 200 'StopMulticastStreamingResponse'
[[ $(nv rtsp.multicast.enable0) == 0 ]] || fail "the stop did not store rtsp.multicast.enable0"
wait_for 60 grep -q "MULTICAST-RTP connection exit: disconnecting, remote IP:192.0.2.[0-9]*, sensor:0, stream:0" "$log" ||
	fail "the sender did not end"
media '<trt:StopMulticastStreaming/>'
expect "StopMulticastStreaming without a profile" 400 'ter:NoConfig'
pass "multicast start and stop"

# ---- a restart keeps the client's profile; then it goes ----
stop_camd || fail "camd did not stop"
start_camd
profiles
body | holds '<trt:Profiles token="bar" fixed="false"><tt:Name>bar</tt:Name>' && [[ $(nv onvif.p4.vec.encode.id) == 1 ]] ||
	fail "bar did not survive the restart: $(body)"
out=$(peer delete bar) || fail "delete bar: $out"
profiles
! body | holds 'token="bar"' || fail "bar still listed: $(body)"
[[ -z $(nv onvif.p4.token) && $(nv onvif.p4.vec.encode.id) == -1 ]] || fail "bar's keys: $(nv onvif.p4.token)"
pass "a client's profile survives a restart and is deleted"

# ---- four clients read the profiles while the services restart ----
inits=$(grep -c "onvif_service_init" "$log")
for c in 1 2 3 4; do
	lan bash -c 'n=0; while [[ ! -e $1/stop ]]; do
		n=$((n + 1))
		code=$(curl -s -m 20 --digest -u "admin:$2" -H "Content-Type: application/soap+xml" -o "$1/r$3.$n" \
			-w "%{http_code}" --data-binary "$4<s:Body><trt:GetProfiles/></s:Body></s:Envelope>" \
			http://192.0.2.10/onvif/media)
		[[ $code == 200 ]] || rm -f "$1/r$3.$n"
	done' sh "$work" "$admin_pw" "$c" "$E" &
done
req --digest -u "admin:$admin_pw" "/network?rtsp.rtcp.check=0" >/dev/null
[[ $(status) == 200 ]] || fail "the RTSP setting that restarts the servers: $(status) $(body)"
wait_for 120 bash -c "(( \$(grep -c onvif_service_init '$log') > $inits ))" || fail "the ONVIF services did not restart"
wait_serving
# A few rounds after the restart too.
before=$(ls "$work"/r* 2>/dev/null | wc -l)
wait_for 120 bash -c "(( \$(ls '$work'/r* | wc -l) > $before + 8 ))" || fail "no replies after the restart"
touch "$work/stop"
wait
n=0
for f in "$work"/r*; do
	xmllint --noout "$f" 2>/dev/null || fail "a GetProfiles reply is cut: $(head -c 300 "$f")"
	(($(grep -o '<trt:Profiles ' "$f" | wc -l) == 4)) || fail "a reply without the four profiles: $f"
	n=$((n + 1))
done
((n > 8)) || fail "only $n replies"
pass "$n whole replies while the services restarted"

check_camd_log
echo "onvif media board suite passed"
