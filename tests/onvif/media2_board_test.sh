#!/bin/bash
# The second media service end to end on a fresh board (model 100: stream0
# H.264 1920x1080, stream1 H.265 1280x720, stream2 and stream3 MJPEG
# 640x360): the npm client "onvif" (which takes media2 when the camera offers
# it), curl with hand-made media2, media and deviceIO requests (xmllint on
# every reply), ffprobe on the media2 stream addresses, the OSD overlay
# dumped before and after each OSD change, and a camd restart that keeps the
# audio and metadata changes.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
log=/var/tmp/camd_onvif_media2.log
work=/var/tmp/onvif_media2_test
admin_pw='Adm1n-pw'
viewer_pw='V1ewer-pw'
rm -rf "$work" && mkdir -p "$work"

set_account 1 viewer "$viewer_pw" 3
E='<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" xmlns:tr2="http://www.onvif.org/ver20/media/wsdl" xmlns:trt="http://www.onvif.org/ver10/media/wsdl" xmlns:tmd="http://www.onvif.org/ver10/deviceIO/wsdl" xmlns:tt="http://www.onvif.org/ver10/schema">'
source "$(dirname "$(readlink -f "$0")")/onvif_admin_board.sh"
# post PATH ACTION-XML [USER PASSWORD]: POSTs the action (as the administrator).
post() {
	request --digest -u "${3:-admin}:${4:-$admin_pw}" -H 'Content-Type: application/soap+xml' \
		--data-binary "$E<s:Body>$2</s:Body></s:Envelope>" "$1"
}
media2() { post /onvif/media2 "$@"; }
media() { post /onvif/media "$@"; }
# expect WHAT STATUS PATTERN: the last reply has the status, is well-formed
# and holds the pattern; a reply of the second media service carries its
# namespace.
expect() {
	[[ $(status) == "$2" ]] || fail "$1: status $(status): $(body)"
	xmllint --noout "$body_file" 2>&1 || fail "$1: reply is no well-formed XML: $(body)"
	body | holds -- "$3" || fail "$1: no '$3' in $(body)"
}
expect_tr2() {
	expect "$@"
	[[ $2 != 200 ]] || [[ $(xmllint --xpath "namespace-uri(//*[local-name()='Body']/*[1])" "$body_file") == \
		http://www.onvif.org/ver20/media/wsdl ]] || fail "$1: not in the media2 namespace: $(body)"
}
peer() { lan node "$here/media2_peer.js" "$peers" 192.0.2.10 admin "$admin_pw" "$@"; }
entry() { echo "<tr2:Configuration><tr2:Type>$1</tr2:Type><tr2:Token>$2</tr2:Token></tr2:Configuration>"; }
probe() {
	lan timeout 60 ffprobe -v error -rtsp_transport tcp -select_streams v:0 \
		-show_entries stream=codec_name,width,height -of csv=p=0 "$1"
}

# ---- the npm client stays on media2; every profile plays ----
out=$(peer profiles) || fail "onvif profiles: $out"
head -1 <<<"$out" | grep -qx "media2 true" || fail "the client left media2: $out"
sizes=(1920x1080 1280x720 640x360 640x360)
encodings=(H264 H265 JPEG JPEG)
codecs=(h264 hevc mjpeg mjpeg)
for s in 0 1 2 3; do
	line="profile$s vsc0 ${encodings[$s]} ${sizes[$s]} rtsp://192.0.2.10:554/stream$s"
	grep -qx "$line" <<<"$out" || fail "no '$line' in: $out"
	got=$(probe "rtsp://admin:$admin_pw@192.0.2.10:554/stream$s")
	[[ $got == "${codecs[$s]},${sizes[$s]/x/,}" ]] || fail "ffprobe of stream$s: '$got'"
done
pass "onvif connects on media2, each profile has its source and encoder, ffprobe plays each address"

# ---- profiles and configurations by hand ----
media2 '<tr2:GetProfiles><tr2:Type>All</tr2:Type></tr2:GetProfiles>'
expect_tr2 "GetProfiles All" 200 '<tr2:Profiles token="profile0" fixed="true"><tr2:Name>'
media2 "<tr2:CreateProfile><tr2:Name>bar</tr2:Name>$(entry VideoEncoder vec1)</tr2:CreateProfile>"
expect_tr2 "CreateProfile bar" 200 '<tr2:Token>profile4</tr2:Token>'
[[ $(nv onvif.p4.vec.encode.id) == 1 && $(nv onvif.p4.name) == bar ]] || fail "stored: $(nv onvif.p4.vec.encode.id)"
media2 '<tr2:GetProfiles><tr2:Token>profile4</tr2:Token><tr2:Type>All</tr2:Type></tr2:GetProfiles>'
expect_tr2 "bar listed" 200 '<tr2:Name>bar</tr2:Name><tr2:Configurations><tr2:VideoEncoder token="vec1"'
media2 '<tr2:GetStreamUri><tr2:Protocol>RTSP</tr2:Protocol><tr2:ProfileToken>profile4</tr2:ProfileToken></tr2:GetStreamUri>'
expect_tr2 "GetStreamUri of bar" 200 '<tr2:Uri>rtsp://192.0.2.10:554/stream1</tr2:Uri>'
[[ $(probe "rtsp://admin:$admin_pw@192.0.2.10:554/stream1") == hevc,1280,720 ]] || fail "bar's stream does not play"
media2 "<tr2:AddConfiguration><tr2:ProfileToken>profile4</tr2:ProfileToken>$(entry VideoSource vsc0)$(entry AudioSource asc0)$(entry Metadata mc0)</tr2:AddConfiguration>"
expect_tr2 "AddConfiguration" 200 'AddConfigurationResponse'
[[ $(nv onvif.p4.vsc.id)$(nv onvif.p4.asc.id)$(nv onvif.p4.mc.id) == 000 ]] || fail "bound ids: $(nv onvif.p4.mc.id)"
media2 "<tr2:AddConfiguration><tr2:ProfileToken>profile4</tr2:ProfileToken>$(entry AudioEncoder aec0)$(entry VideoSource vsc9)</tr2:AddConfiguration>"
expect "AddConfiguration of a source that is not there" 400 'ter:NoConfig'
[[ -z $(nv onvif.p4.aec.id) ]] || fail "a refused request bound its first entry"
media2 "<tr2:AddConfiguration><tr2:ProfileToken>profile4</tr2:ProfileToken>$(for i in $(seq 11); do entry VideoSource vsc0; done)</tr2:AddConfiguration>"
expect "eleven entries" 400 'ter:ConfigModify'
media2 "<tr2:RemoveConfiguration><tr2:ProfileToken>profile4</tr2:ProfileToken>$(entry All '')</tr2:RemoveConfiguration>" viewer "$viewer_pw"
[[ $(status) == 401 ]] || fail "a viewer removed configurations: $(status) $(body)"
media2 "<tr2:RemoveConfiguration><tr2:ProfileToken>profile4</tr2:ProfileToken>$(entry All '')</tr2:RemoveConfiguration>"
expect_tr2 "RemoveConfiguration All" 200 'RemoveConfigurationResponse'
for k in vsc.id vec.encode.id asc.id aec.id mc.id ptz.id; do
	[[ -z $(nv onvif.p4.$k) ]] || fail "onvif.p4.$k still $(nv onvif.p4.$k)"
done
media2 '<tr2:DeleteProfile><tr2:Token>profile0</tr2:Token></tr2:DeleteProfile>'
expect "DeleteProfile of a fixed slot" 400 'ter:DeletionOfFixedProfile'
media2 '<tr2:DeleteProfile><tr2:Token>profile4</tr2:Token></tr2:DeleteProfile>'
expect_tr2 "DeleteProfile" 200 'DeleteProfileResponse'
[[ -z $(nv onvif.p4.token) ]] || fail "profile4 still stored"
media2 '<tr2:GetVideoEncoderInstances><tr2:ConfigurationToken>vsc0</tr2:ConfigurationToken></tr2:GetVideoEncoderInstances>'
expect_tr2 "GetVideoEncoderInstances" 200 '<tr2:Total>2</tr2:Total>'
for a in GetVideoSourceConfigurations GetVideoEncoderConfigurations GetMetadataConfigurations \
	GetAudioSourceConfigurations GetAudioEncoderConfigurations; do
	media2 "<tr2:$a/>"
	expect_tr2 "$a" 200 "<tr2:${a}Response><tr2:Configurations token="
done
pass "create, bind, unbind and delete a media2 profile; the listings"

# ---- the on-screen text ----
# pixels FILE X Y W H: the pixels of that part of an overlay dump that are
# not transparent.
pixels() {
	ffmpeg -nostdin -v error -i "$1" -vf "crop=$4:$5:$2:$3,format=rgba,alphaextract" -f rawvideo -pix_fmt gray - |
		python3 -c 'import sys; print(sum(1 for b in sys.stdin.buffer.read() if b))'
}
# corners: "LOWER-RIGHT UPPER-RIGHT" counts of stream 0's overlay.
corners() {
	"$ctl" osd dump 0 "$work/osd.png" >/dev/null || return 1
	echo "$(pixels "$work/osd.png" 960 900 960 180) $(pixels "$work/osd.png" 960 0 960 180)"
}
# shows LOWER UPPER: each corner has text (1) or none (0).
shows() {
	local c
	c=$(corners) || return 1
	set -- "$1" "$2" $c
	(( ($3 > 0) == $1 && ($4 > 0) == $2 ))
}
[[ $(nv osd.enable) == 0 && $(nv osd.font) == 0 ]] || fail "not a fresh camera's OSD"
wait_for 60 shows 0 0 || fail "text before any OSD: $(corners)"
out=$(peer osd LowerRight Bar-I) || fail "createOSD: $out"
[[ $out == "created osd1" ]] || fail "createOSD: $out"
[[ $(nv device.name) == Bar-I && $(nv osd.font) == 1 && $(nv osd.font.starty) == 9400 ]] ||
	fail "stored: $(nv device.name) $(nv osd.font) $(nv osd.font.starty)"
wait_for 60 shows 1 0 || fail "no text in the lower right after createOSD: $(corners)"
cp "$work/osd.png" "$work/lower.png"
out=$(peer osd LowerRight Again)
[[ $? == 2 && $out == *MaxOSDs* ]] || fail "a second createOSD: $out"
out=$(peer set-osd osd1 UpperRight "$(printf 'x%.0s' {1..30})")
[[ $? == 2 && $out == *ConfigModify* ]] || fail "a 30-character text: $out"
out=$(peer set-osd osd1 UpperRight "$(printf 'y%.0s' {1..29})") || fail "a 29-character text: $out"
wait_for 60 shows 0 1 || fail "the text did not move up: $(corners)"
cmp -s "$work/osd.png" "$work/lower.png" && fail "the overlay did not change"
[[ $(nv device.name) == "$(printf 'y%.0s' {1..29})" && $(nv osd.font.starty) == 0 ]] || fail "set: $(nv device.name)"
media2 "<tr2:SetOSD><tr2:OSD token=\"osd1\"><tt:VideoSourceConfigurationToken>vsc0</tt:VideoSourceConfigurationToken><tt:Type>Text</tt:Type><tt:Position><tt:Type>UpperRight</tt:Type></tt:Position><tt:TextString><tt:Type>Plain</tt:Type><tt:PlainText>it's</tt:PlainText></tt:TextString></tr2:OSD></tr2:SetOSD>"
expect "a text with a quote" 400 'ter:ConfigModify'
media2 '<tr2:GetOSDs/>'
expect_tr2 "GetOSDs" 200 '<tr2:OSDs token="osd1"><tt:VideoSourceConfigurationToken>vsc0</tt:VideoSourceConfigurationToken><tt:Type>Text</tt:Type><tt:Position><tt:Type>UpperRight</tt:Type>'
media2 '<tr2:GetOSDOptions><tr2:ConfigurationToken>vsc0</tr2:ConfigurationToken></tr2:GetOSDOptions>'
expect_tr2 "GetOSDOptions" 200 '<tt:MaximumNumberOfOSDs Total="1"'
out=$(peer delete-osd osd1) || fail "deleteOSD: $out"
out=$(peer osds) || fail "getOSDs: $out"
[[ $out == "osds 0" ]] || fail "OSDs after the delete: $out"
[[ $(nv osd.font) == 0 ]] || fail "osd.font after the delete: $(nv osd.font)"
wait_for 60 shows 0 0 || fail "text left after deleteOSD: $(corners)"
pass "createOSD, setOSD and deleteOSD change the overlay"

# ---- audio ----
aec() {
	post "$1" "<$2:SetAudioEncoderConfiguration><$2:Configuration token=\"aec0\">$3</$2:Configuration></$2:SetAudioEncoderConfiguration>"
}
aec /onvif/media2 tr2 '<tt:Encoding>PCMU</tt:Encoding><tt:Bitrate>16</tt:Bitrate><tt:SampleRate>8</tt:SampleRate>'
expect_tr2 "PCMU 16 8" 200 'SetAudioEncoderConfigurationResponse'
aec /onvif/media2 tr2 '<tt:Encoding>PCMU</tt:Encoding><tt:Bitrate>64</tt:Bitrate>'
expect "Bitrate 64" 400 'ter:ConfigModify'
aec /onvif/media trt '<tt:Encoding>PCMU</tt:Encoding>'
expect "the media form with PCMU" 400 'ter:ConfigModify'
aec /onvif/media2 tr2 '<tt:Multicast><tt:Address><tt:Type>IPv4</tt:Type><tt:IPv4Address>10.1.1.1</tt:IPv4Address></tt:Address></tt:Multicast>'
expect "a unicast audio group" 400 'ter:ConfigModify'
audio_ip=$(nv rtsp.multicast.audio.ip)
aec /onvif/media2 tr2 '<tt:Multicast><tt:Port>6012</tt:Port></tt:Multicast>'
expect_tr2 "a new port alone" 200 'SetAudioEncoderConfigurationResponse'
[[ $(nv rtsp.multicast.audio0) == 6012 && $(nv rtsp.multicast.audio.ip) == "$audio_ip" ]] ||
	fail "audio keys: $(nv rtsp.multicast.audio0) $(nv rtsp.multicast.audio.ip)"
aec /onvif/media2 tr2 '<tt:Name>Mic &amp; more</tt:Name>'
expect_tr2 "the encoder's name" 200 'SetAudioEncoderConfigurationResponse'
media '<trt:SetAudioSourceConfiguration><trt:Configuration token="asc0"><tt:Name>Front</tt:Name></trt:Configuration></trt:SetAudioSourceConfiguration>'
expect "the source's name" 200 'SetAudioSourceConfigurationResponse'
post /onvif/deviceIO '<tmd:GetAudioSources/>'
expect "deviceIO GetAudioSources" 200 '<tmd:GetAudioSourcesResponse><tmd:Token>asc0</tmd:Token></tmd:GetAudioSourcesResponse>'
media '<trt:GetAudioSources/>'
expect "media GetAudioSources" 200 '<trt:AudioSources token="asc0"><tt:Channels>1</tt:Channels>'
pass "audio source and encoder configurations"

# ---- metadata ----
meta() {
	media2 "<tr2:SetMetadataConfiguration><tr2:Configuration token=\"mc0\">$1</tr2:Configuration></tr2:SetMetadataConfiguration>" "${@:2}"
}
meta '<tt:SessionTimeout>30</tt:SessionTimeout>'
expect "SessionTimeout 30" 400 'ter:ConfigModify'
meta '<tt:Multicast><tt:Address><tt:IPv4Address>192.0.2.77</tt:IPv4Address></tt:Address></tt:Multicast>'
expect "a unicast metadata group" 400 'ter:ConfigModify'
meta '<tt:Name>x</tt:Name>' viewer "$viewer_pw"
[[ $(status) == 401 ]] || fail "a viewer changed the metadata configuration: $(status)"
meta '<tt:Name>Meta</tt:Name><tt:SessionTimeout>PT30S</tt:SessionTimeout><tt:Events><tt:Filter><wsnt:TopicExpression xmlns:wsnt="http://docs.oasis-open.org/wsn/b-2">tns1:Device</wsnt:TopicExpression></tt:Filter></tt:Events><tt:Multicast><tt:Address><tt:IPv4Address>239.7.7.7</tt:IPv4Address></tt:Address><tt:Port>6020</tt:Port></tt:Multicast>'
expect_tr2 "SetMetadataConfiguration" 200 'SetMetadataConfigurationResponse'
media2 '<tr2:GetMetadataConfigurations/>'
expect_tr2 "the filter and timeout" 200 '>tns1:Device</wsnt:TopicExpression>.*<tt:SessionTimeout>PT30S</tt:SessionTimeout>'
meta '<tt:Name>Meta</tt:Name>'
media2 '<tr2:GetMetadataConfigurations/>'
! body | holds 'TopicExpression' || fail "the filter stayed without a Filter: $(body)"
pass "metadata configuration"

# ---- a restart keeps the names and groups ----
stop_camd || fail "camd did not stop"
start_camd
media2 '<tr2:GetAudioEncoderConfigurations/>'
expect_tr2 "audio encoder after the restart" 200 '<tt:Name>Mic &amp; more</tt:Name>.*<tt:Port>6012</tt:Port>'
media2 '<tr2:GetAudioSourceConfigurations/>'
expect_tr2 "audio source after the restart" 200 '<tt:Name>Front</tt:Name>'
media2 '<tr2:GetMetadataConfigurations/>'
expect_tr2 "metadata after the restart" 200 '<tt:Name>Meta</tt:Name>.*<tt:IPv4Address>239.7.7.7</tt:IPv4Address>.*<tt:Port>6020</tt:Port>'
media '<trt:GetMetadataConfiguration><trt:ConfigurationToken>mc0</trt:ConfigurationToken></trt:GetMetadataConfiguration>'
expect "media metadata after the restart" 200 '<trt:Configuration token="mc0"><tt:Name>Meta</tt:Name>'
pass "audio and metadata changes survive a restart"

check_camd_log
echo "onvif media2 board suite passed"
