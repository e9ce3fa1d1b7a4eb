#!/bin/bash
# The PTZ CGIs end to end on a model 200 board (head on ttyS1): curl from
# the LAN pans with /control and stops, reads the position with getcurpos,
# stores and reaches presets with /ptzpreset, edits and reads the weekly
# schedule (xmllint on the XML), centres on a clicked point, stores the
# camera page's zoom speed and sends a raw command (administrators only);
# a CGI move and an ONVIF move each start the self-return's idle count
# again, so the head goes home once more after either.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
source "$(dirname "$(readlink -f "$0")")/../lib/ptz_head.sh"
log=/var/log/board/camd.log
admin_pw='Adm1n-pw'
oper_pw='0per-pw'
nv="$ctl nvram"
as_admin=(--digest -u "admin:$admin_pw")
as_oper=(--digest -u "oper:$oper_pw")

# cgi WHO PATH: a GET as the administrator or the operator.
cgi() {
	local who=$1
	shift
	if [[ $who == admin ]]; then request "${as_admin[@]}" "$@"; else request "${as_oper[@]}" "$@"; fi
}
replied() { # replied WHAT STATUS TEXT: the last reply's status and body
	[[ $(status) == "$2" ]] || fail "$1: status $(status): $(body)"
	body | grep -qF -- "$3" || fail "$1: no '$3' in $(body)"
}

wait_for 300 grep -q "IPCam: All services started already" "$log" || fail "camd did not finish its start-up"
wait_serving
set_account 0 admin "$admin_pw" 1
set_account 1 oper "$oper_pw" 2
$nv commit >/dev/null || fail "nvram commit"
restart_camd

# ---- continuous pan and stop ----
"$ctl" head set 18000 0 >/dev/null || fail "head set"
left=$(rx_count "e1 00 42")
cgi oper '/control?pan=-3'
replied "pan=-3" 200 "pan=-3"
wait_frames 300 "e1 00 42" $((left + 1)) || fail "no negative pan frame"
wait_for 300 moving || fail "the head does not move: $(head_line)"
frame=$("$ctl" journal | grep -o -E 'e1 00 42 [0-9a-f]{2}' | tail -1)
[[ $frame == "e1 00 42 02" ]] || fail "pan=-3 moved with '$frame', not at speed 2"
stops=$(rx_count "e1 10 ff")
cgi oper '/control?stop=1'
replied "stop" 200 "stop=1"
wait_frames 300 "e1 10 ff" $((stops + 1)) || fail "no stop frame"
wait_for 300 resting || fail "the head goes on moving: $(head_line)"
pass "control?pan=-3 pans negative at speed 2 and stop stops it"

# ---- getcurpos: one reply matching the head ----
# The centre's cached position follows its own moves: move through it.
cgi oper '/control?panposdegree=123&tiltposdegree=5'
replied "panposdegree" 200 "PTZF result=0"
wait_for 300 at_pan 12300 || fail "panposdegree=123: the head is at '$(head_line)'"
want() { local p t; read -r _ p _ t _ <<<"$(head_line)"; printf '%d.%02d,%d.%02d' $((p / 100)) $((p % 100)) $((t / 100)) $((t % 100)); }
pos_matches() { cgi oper '/control?getcurpos=1' && [[ $(body) == "$(want),"* ]]; }
wait_for 300 pos_matches || fail "getcurpos answered '$(body)', the head is at '$(head_line)'"
[[ $(body) =~ ^[0-9]+\.[0-9]{2},-?[0-9]+\.[0-9]{2},[0-9]+\.[0-9]$ ]] || fail "getcurpos form: '$(body)'"
# Everything the connection carries up to its close: one reply only.
raw=$(lan python3 - "$oper_pw" <<'PY'
import base64, socket, sys
s = socket.create_connection(("192.0.2.10", 80), timeout=60)
auth = base64.b64encode(("oper:" + sys.argv[1]).encode()).decode()
s.sendall(("GET /control?getcurpos=1 HTTP/1.1\r\nHost: 192.0.2.10\r\nAuthorization: Basic %s\r\n"
           "Connection: close\r\n\r\n" % auth).encode())
data = b""
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
sys.stdout.write(data.decode("latin-1"))
PY
)
(($(grep -c "^HTTP/1" <<<"$raw") == 1)) || fail "getcurpos sent other than one reply: $raw"
grep -q "status=" <<<"$raw" && fail "getcurpos reply carries a status line: $raw"
pass "control?getcurpos answers one reply matching the head"

# The ratio is the zoom module's: it follows a zoom move there and back.
ratio_is() { cgi oper '/control?getcurpos=1' && [[ $(body) == *",$1" ]]; }
zoom_line() { "$ctl" zoom state | head -1; }
for ratio in 10.0 1.0; do
	cgi oper "/control?zoomposdegree=${ratio%.0}"
	replied "zoomposdegree=${ratio%.0}" 200 "PTZF result=0"
	wait_for 300 ratio_is "$ratio" || fail "getcurpos answered '$(body)' after a zoom to ${ratio}x; module: $(zoom_line)"
done
pass "control?getcurpos reports the zoom ratio the module reached"

# The stabilised head's calibration: the model answers value i as i / 2.
cgi oper '/control?read_calibration=1'
for line in "Inclinometer_0=0.00" "Inclinometer_7=3.50" "Pitch_0=4.00" "NeInclinometer_3=9.50" "NePitch_7=15.50"; do
	body | tr -d '\r' | grep -qx -- "$line" || fail "read_calibration lacks '$line': $(body)"
done
[[ $(body | grep -c '=') -ge 32 ]] || fail "read_calibration lists fewer than 32 values: $(body)"
pass "control?read_calibration lists the head's 32 calibration values"

# ---- presets ----
cgi oper '/control?panposdegree=60&tiltposdegree=5'
wait_for 300 at_pan 6000 || fail "panposdegree=60: the head is at '$(head_line)'"
cgi oper '/ptzpreset?set_preset=5&set_speed=10'
replied "set_preset" 200 "set_preset=5"
stored() { [[ $($nv get PresetX_005) == 6000 && $($nv get PresetSpeed_005) == 10 ]]; }
wait_for 300 stored || fail "preset 5: X '$($nv get PresetX_005)' speed '$($nv get PresetSpeed_005)'"
[[ $($nv get PresetDwell_005) == 0 ]] || fail "dwell '$($nv get PresetDwell_005)'"
[[ $($nv get PresetTitle_005) == "PRESET POINT   5" ]] || fail "title '$($nv get PresetTitle_005)'"
cgi oper "/ptzpreset?set_preset=6&set_speed=10&set_title=$(printf 't%.0s' {1..32})"
replied "set_title of 32" 400 "status=fail"
cgi oper '/control?panposdegree=200&tiltposdegree=5'
wait_for 300 at_pan 20000 || fail "panposdegree=200: the head is at '$(head_line)'"
cgi oper '/ptzpreset?goto_preset=5'
replied "goto_preset" 200 "goto_preset=5"
wait_for 300 at_pan 6000 || fail "goto_preset=5: the head is at '$(head_line)'"
pass "ptzpreset stores preset 5 as the form asks and reaches it"

# ---- schedule ----
cgi oper "/setptzschedule?value=$(printf '1%.0s' {1..168})"
replied "schedule" 200 "status=success"
cgi oper '/getptzschedule'
[[ $(status) == 200 ]] || fail "getptzschedule: $(status)"
xmllint --noout "$body_file" 2>&1 || fail "getptzschedule is no well-formed XML: $(body)"
(($(body | grep -c '<hr[0-9]*>2</hr') == 168)) || fail "the stored table reads: $(body)"
set_key PTZ_SCHEDULE_TABLE broken
$nv commit >/dev/null || fail "nvram commit"
cgi oper '/getptzschedule'
xmllint --noout "$body_file" 2>&1 || fail "getptzschedule is no well-formed XML: $(body)"
(($(body | grep -c '<hr[0-9]*>1</hr') == 168)) || fail "a damaged table reads: $(body)"
[[ $($nv get PTZ_SCHEDULE_TABLE) == "$(printf '0%.0s' {1..168})" ]] || fail "the damaged table was not reset"
pass "the schedule is stored, read as XML, and a damaged one reads as all 1"

# ---- camera zoom speed, click-to-centre ----
cgi oper '/ptzcamera?zoom_speed=9'
replied "zoom_speed" 200 "zoom_speed=9"
[[ $($nv get zoom_speed) == 4 ]] || fail "zoom_speed stored '$($nv get zoom_speed)'"
"$ctl" head set 9000 500 >/dev/null || fail "head set"
moves=$(rx_count "e1 84 ")
cgi oper '/ptzcenter?stream=0&startx=10&starty=90&speed=300'
replied "ptzcenter" 200 "speed=300"
wait_frames 300 "e1 84 " $((moves + 1)) || fail "ptzcenter did not move the head"
frame=$("$ctl" journal | grep -o -E 'e1 84 [0-9a-f]{2} [0-9a-f]{2} [0-9a-f]{2}' | tail -1)
[[ ${frame##* } == 78 ]] || fail "ptzcenter moved with '$frame', not at speed 120 (78h)"
pass "ptzcamera stores zoom speed 4 for 9; ptzcenter with speed 300 centres at 120"

# Points off the picture, positions past a turn and presets never stored
# are refused and move nothing: the one good move after them is the only
# frame sent.
moves=$(rx_count "e1 84 ")
for point in "startx=1000&starty=-500" "startx=101&starty=50" "startx=50&starty=-1"; do
	cgi oper "/ptzcenter?stream=0&$point"
	replied "ptzcenter $point" 400 "status=fail"
done
for position in panposdegree=30000000 tiltposdegree=-30000000 panposdegree=361 panposdegree=abc; do
	cgi oper "/control?$position"
	replied "control?$position" 400 "status=fail"
done
for form in "ptzpreset?goto_preset=200" "control?goto_preset=200" "ptzpreset?goto_preset=0" "ptzpreset?rem_preset=300"; do
	cgi oper "/$form"
	replied "$form" 400 "status=fail"
done
cgi oper '/ptzcenter?stream=0&startx=60&starty=40'
replied "ptzcenter inside the picture" 200 "status=success"
wait_frames 300 "e1 84 " $((moves + 1)) || fail "the good ptzcenter did not move the head"
(($(rx_count "e1 84 ") == moves + 1)) || fail "a refused request moved the head: $("$ctl" journal | grep 'e1 84 ' | tail -5)"
pass "ptzcenter off the picture, degrees past a turn and unset presets answer status=fail"

# A PTZ head turns the picture itself: the image CGI's mirror and flip
# would be dropped at the next start, so they are refused.
for kv in image.mirror=1 image.flip=1; do
	cgi oper "/image?$kv"
	replied "image?$kv on a PTZ model" 400 "status=fail"
	[[ $($nv get "${kv%%=*}") == 0 ]] || fail "$kv stored on a PTZ model"
done
pass "image.mirror and image.flip are refused on a PTZ model"

# ---- raw write ----
cgi oper '/control?write=8101040702FF'
replied "operator's write" 400 "status=fail"
cgi admin '/control?write=8101040702FF'
replied "administrator's write" 200 "size=0"
# The same bytes again are not sent again: after a second, different value
# has reached the line, the first one stands there once.
ttys4_rx() { "$ctl" journal | grep -c -F "ttyS4 rx $1"; }
cgi admin '/control?write=8101040702FF'
replied "administrator's repeated write" 200 "write=8101040702FF"
cgi admin '/control?write=8101040703FF'
replied "administrator's second write" 200 "size=0"
wait_for 300 sh -c "$ctl journal | grep -q -F 'ttyS4 rx 81 01 04 07 03 ff'" || fail "the second write never reached device 4"
(($(ttys4_rx "81 01 04 07 02 ff") == 1)) || fail "the repeated write was sent $(ttys4_rx "81 01 04 07 02 ff") times"
for bad in 8101040702F 81010407020G "$(printf '8%.0s' {1..300})"; do
	cgi admin "/control?write=$bad"
	replied "write=$bad" 400 "status=fail"
done
pass "control?write: an administrator's reaches device 4 once, an operator's and bad digits are refused"

# ---- CGI and ONVIF moves start the self-return's count again ----
preset_keys() { # preset_keys N PAN TILT
	local n
	n=$(printf '%03d' "$1")
	set_key "PresetX_$n" "$2"
	set_key "PresetY_$n" "$3"
	set_key "PresetZoom_$n" 300
	set_key "PresetFocus_$n" 3000
	set_key "PresetDwell_$n" 2
	set_key "PresetSpeed_$n" 255
}
preset_keys 3 1234 500
for kv in HOME_STATUS=1 HOME_POSITION=2 SELF_RT_STATUS=1 SELF_RT=0 SELF_RT_SEC=15 SELF_RM_STATUS=1 SELF_RM=1 \
	AUTO_MODE_STATUS=1 AUTO_MODE=0; do
	set_key "${kv%%=*}" "${kv#*=}"
done
$nv commit >/dev/null || fail "nvram commit"
restart_camd
home=$(rx_count "e1 84 04 d2 ff")
wait_frames 300 "e1 84 04 d2 ff" $((home + 1)) || fail "the head was not sent home"
wait_for 300 at_pan 1234 || fail "the head is at '$(head_line)', not home"
home=$(rx_count "e1 84 04 d2 ff")
# A CGI move away, stopped: home again, not before 15 s after the stop.
cgi oper '/control?pan=5'
wait_for 300 moving || fail "the head does not move: $(head_line)"
cgi oper '/control?stop=1'
wait_for 300 resting || fail "the head goes on moving: $(head_line)"
stopped=$(frame_time "e1 10 ff") || fail "no stop time"
wait_frames 600 "e1 84 04 d2 ff" $((home + 1)) || fail "the head did not go home after the CGI move"
back=$(frame_time "e1 84 04 d2 ff") || fail "no return time"
at_least "$stopped" "$back" 15 || fail "home at $back, less than 15 s after the CGI move stopped at $stopped"
wait_for 300 at_pan 1234 || fail "the head is at '$(head_line)', not home"
pass "a CGI move starts the self-return's count again"
# An ONVIF absolute move (pan x 0.5 = 9000, 23 28h): home again after it.
home=$(rx_count "e1 84 04 d2 ff")
E='<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" xmlns:tptz="http://www.onvif.org/ver20/ptz/wsdl" xmlns:tt="http://www.onvif.org/ver10/schema">'
request "${as_oper[@]}" -H 'Content-Type: application/soap+xml' --data-binary \
	"$E<s:Body><tptz:AbsoluteMove><tptz:ProfileToken>profile0</tptz:ProfileToken><tptz:Position><tt:PanTilt x=\"0.5\" y=\"0\"/></tptz:Position></tptz:AbsoluteMove></s:Body></s:Envelope>" \
	/onvif/PTZ
[[ $(status) == 200 ]] || fail "AbsoluteMove: $(status) $(body)"
wait_for 300 at_pan 9000 || fail "the ONVIF move did not reach pan 9000: '$(head_line)'"
moved=$(frame_time "e1 84 23 28") || fail "no time of the ONVIF move"
wait_frames 600 "e1 84 04 d2 ff" $((home + 1)) || fail "the head did not go home after the ONVIF move"
back=$(frame_time "e1 84 04 d2 ff") || fail "no return time"
at_least "$moved" "$back" 15 || fail "home at $back, less than 15 s after the ONVIF move at $moved"
pass "an ONVIF move starts the self-return's count again"
