#!/bin/bash
# The PTZ service end to end on a model 200 board (head on ttyS1, zoom
# module on ttyS2): the npm "onvif" client and curl SOAP from the LAN read
# the node, move the head absolutely, continuously (stopped, and ended by
# its time-out) and relatively, read the status that follows the head
# model, set, list and reach presets and home; refused values send nothing;
# an ONVIF move starts the self-return's idle count again.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
source "$(dirname "$(readlink -f "$0")")/../lib/ptz_head.sh"
log=/var/log/board/camd.log
here=$(dirname "$(readlink -f "$0")")
peers=$repo/.npm-peers
admin_pw='Adm1n-pw'
nv="$ctl nvram"
[[ -d $peers/node_modules/onvif ]] || fail "the npm ONVIF client is missing: run scripts/install-deps"

peer() { lan node "$here/onvif_ptz_peer.js" "$peers" 192.0.2.10 admin "$admin_pw" "$@"; }
E='<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" xmlns:tptz="http://www.onvif.org/ver20/ptz/wsdl" xmlns:timg="http://www.onvif.org/ver20/imaging/wsdl" xmlns:tt="http://www.onvif.org/ver10/schema">'
# soap PATH ACTION-XML: POSTs the action as the administrator.
soap() {
	request --digest -u "admin:$admin_pw" -H 'Content-Type: application/soap+xml' \
		--data-binary "$E<s:Body>$2</s:Body></s:Envelope>" "/onvif/$1"
}
expect() {
	[[ $(status) == "$2" ]] || fail "$1: status $(status): $(body)"
	xmllint --noout "$body_file" 2>&1 || fail "$1: reply is no well-formed XML: $(body)"
	body | holds -- "$3" || fail "$1: no '$3' in $(body)"
}

wait_for 300 grep -q "IPCam: All services started already" "$log" || fail "camd did not finish its start-up"
wait_serving
set_account 0 admin "$admin_pw" 1
$nv commit >/dev/null || fail "nvram commit"
restart_camd

# ---- node, configuration ----
out=$(peer nodes) || fail "getNodes: $out"
[[ $out == ptzt ]] || fail "getNodes listed '$out'"
soap PTZ '<tptz:GetConfigurations/>'
expect GetConfigurations 200 '<tptz:PTZConfiguration token="ptzc0">.*<tt:NodeToken>ptzt</tt:NodeToken>'
soap PTZ '<tptz:GetNode><tptz:NodeToken>other</tptz:NodeToken></tptz:GetNode>'
expect "GetNode other" 400 'ter:NoEntity'
pass "the node and the configuration"

# ---- absolute move and the status that follows the head ----
out=$(peer absolute 0.5 0) || fail "absoluteMove: $out"
wait_for 300 at_pan 9000 || fail "absoluteMove x 0.5: the head is at '$(head_line)'"
status_x() { [[ $(peer status) == "x $1 "* ]]; }
wait_for 300 status_x 0.5 || fail "getStatus after the move: $(peer status)"
pass "absoluteMove x 0.5 brings the head to pan 9000 and getStatus reports it"

# ---- continuous move, stop ----
"$ctl" head set 0 0 >/dev/null || fail "head set"
moves=$(rx_count "e1 00 41")
out=$(peer continuous 0.6) || fail "continuousMove: $out"
wait_frames 300 "e1 00 41" $((moves + 1)) || fail "no pan move frame after continuousMove"
wait_for 300 moving || fail "the head does not move: $(head_line)"
# GetStatus tells the move while it lasts, in the position spaces.
soap PTZ '<tptz:GetStatus><tptz:ProfileToken>profile0</tptz:ProfileToken></tptz:GetStatus>'
expect "GetStatus while moving" 200 '<tt:MoveStatus><tt:PanTilt>MOVING</tt:PanTilt>'
body | holds 'PanTiltSpaces/PositionGenericSpace"' || fail "GetStatus position space: $(body)"
stops=$(rx_count "e1 10 ff")
out=$(peer stop) || fail "stop: $out"
wait_frames 300 "e1 10 ff" $((stops + 1)) || fail "no stop frame after stop"
wait_for 300 resting || fail "the head goes on moving: $(head_line)"
status_idle() {
	soap PTZ '<tptz:GetStatus><tptz:ProfileToken>profile0</tptz:ProfileToken></tptz:GetStatus>'
	body | holds '<tt:MoveStatus><tt:PanTilt>IDLE</tt:PanTilt>'
}
wait_for 300 status_idle || fail "GetStatus after the stop: $(body)"
pass "continuousMove then stop: the head journals the move and the stop; GetStatus says MOVING, then IDLE"

# With a time-out and no stop the centre ends the move itself, not before.
stops=$(rx_count "e1 10 ff")
out=$(peer continuous 0.6 5000) || fail "continuousMove PT5S: $out"
wait_for 300 moving || fail "the head does not move: $(head_line)"
wait_frames 300 "e1 10 ff" $((stops + 1)) || fail "the move with a time-out never stopped"
started=$(frame_time "e1 00 41") || fail "no time of the move"
ended=$(frame_time "e1 10 ff") || fail "no time of the stop"
at_least "$started" "$ended" 4.5 || fail "the move of 5 s stopped after $started..$ended"
wait_for 300 resting || fail "the head goes on moving: $(head_line)"
pass "continuousMove with PT5S ends by itself after 5 s"

# A time-out too large to count in microseconds is held to the centre's own
# limit (60 s): the move goes on, it does not stop at once.
"$ctl" head set 18000 0 >/dev/null || fail "head set"
stops=$(rx_count "e1 10 ff")
soap PTZ '<tptz:ContinuousMove><tptz:ProfileToken>profile0</tptz:ProfileToken><tptz:Velocity><tt:PanTilt x="0.6" y="0"/></tptz:Velocity><tptz:Timeout>PT1e300S</tptz:Timeout></tptz:ContinuousMove>'
expect "ContinuousMove PT1e300S" 200 'ContinuousMoveResponse'
turned_from_18000() { local p; p=$(head_line | awk '{ print $2 }'); ((p >= 19000 || p <= 17000)); }
wait_for 300 turned_from_18000 || fail "the move with PT1e300S did not go on: $(head_line)"
(($(rx_count "e1 10 ff") == stops)) || fail "the move with PT1e300S was stopped before 10 degrees"
out=$(peer stop) || fail "stop: $out"
wait_for 300 resting || fail "the head goes on moving: $(head_line)"
pass "continuousMove with PT1e300S moves on until stopped"

# ---- relative move ----
"$ctl" head set 1000 0 >/dev/null || fail "head set"
out=$(peer relative 0.255 0) || fail "relativeMove: $out"
wait_for 300 at_pan 5500 || fail "relativeMove x 0.255 from 1000: the head is at '$(head_line)'"
pass "relativeMove x 0.255 turns by 45 degrees"

# ---- presets and home ----
peer absolute 0.25 0 >/dev/null || fail "absoluteMove 0.25"
wait_for 300 at_pan 4500 || fail "the head is at '$(head_line)'"
out=$(peer setpreset bar) || fail "setPreset: $out"
[[ $out == "token bar" ]] || fail "setPreset answered '$out'"
peer absolute -0.5 0 >/dev/null || fail "absoluteMove -0.5"
wait_for 300 at_pan 27000 || fail "the head is at '$(head_line)'"
out=$(peer gotopreset bar) || fail "gotoPreset: $out"
wait_for 300 at_pan 4500 || fail "gotoPreset bar: the head is at '$(head_line)'"
out=$(peer presets) || fail "getPresets: $out"
grep -qx "bar=bar" <<<"$out" || fail "getPresets listed: $out"
pass "setPreset bar, a move away, gotoPreset: the head returns and getPresets lists it"

peer absolute 0.75 0 >/dev/null || fail "absoluteMove 0.75"
wait_for 300 at_pan 13500 || fail "the head is at '$(head_line)'"
out=$(peer sethome) || fail "setHomePosition: $out"
peer absolute 0 0 >/dev/null || fail "absoluteMove 0"
wait_for 300 at_pan 0 || fail "the head is at '$(head_line)'"
out=$(peer gotohome) || fail "gotoHomePosition: $out"
wait_for 300 at_pan 13500 || fail "gotoHomePosition: the head is at '$(head_line)'"
# The home has a slot of its own: the client's preset is where it was.
out=$(peer gotopreset bar) || fail "gotoPreset bar after setHomePosition: $out"
wait_for 300 at_pan 4500 || fail "setHomePosition overwrote preset bar: the head is at '$(head_line)'"
out=$(peer presets) || fail "getPresets: $out"
[[ $out == "bar=bar" ]] || fail "getPresets after setHomePosition listed: $out"
pass "gotoHomePosition after setHomePosition; preset bar kept"

# ---- the zoom in the status and in presets ----
# zoom_is CMP VALUE: getStatus's zoom compared with VALUE (awk's > or <).
zoom_is() {
	local z
	z=$(peer status | sed -n 's/.* zoom \([-0-9.e]*\)$/\1/p')
	[[ -n $z ]] && awk -v z="$z" -v v="$2" "BEGIN { exit !(z $1 v) }"
}
zoom_to() {
	soap PTZ "<tptz:AbsoluteMove><tptz:ProfileToken>profile0</tptz:ProfileToken><tptz:Position><tt:Zoom x=\"$1\"/></tptz:Position></tptz:AbsoluteMove>"
	expect "AbsoluteMove zoom $1" 200 'AbsoluteMoveResponse'
}
zoom_to 0.5
wait_for 300 zoom_is ">" 0.3 || fail "getStatus after a zoom to 0.5: $(peer status)"
out=$(peer setpreset tele) || fail "setPreset tele: $out"
zoom_to 0
wait_for 300 zoom_is "<" 0.1 || fail "getStatus after a zoom to 0: $(peer status)"
out=$(peer gotopreset tele) || fail "gotoPreset tele: $out"
wait_for 300 zoom_is ">" 0.3 || fail "gotoPreset tele did not bring the zoom back: $(peer status)"
pass "getStatus follows the zoom module, and a preset keeps its zoom"

# ---- focus moves reach the zoom module ----
# Model 200's focus is its zoom module's: a continuous move goes to the
# module and the imaging Stop ends it; a move to a position it cannot map
# is refused, not answered as done.
focus_frames() { "$ctl" journal | grep -c -E -- "zoom rx 81 01 04 08 $1 ff"; }
moves=$(focus_frames '[23][0-7]') stops=$(focus_frames 00)
soap imaging '<timg:Move><timg:VideoSourceToken>vsc0</timg:VideoSourceToken><timg:Focus><tt:Continuous><tt:Speed>0.5</tt:Speed></tt:Continuous></timg:Focus></timg:Move>'
expect "imaging Move continuous" 200 '<timg:MoveResponse'
wait_for 300 eval '(($(focus_frames "[23][0-7]") > moves))' || fail "no focus move frame reached the zoom module"
soap imaging '<timg:Stop><timg:VideoSourceToken>vsc0</timg:VideoSourceToken></timg:Stop>'
expect "imaging Stop" 200 '<timg:StopResponse'
wait_for 300 eval '(($(focus_frames 00) > stops))' || fail "no focus stop frame reached the zoom module"
soap imaging '<timg:Move><timg:VideoSourceToken>vsc0</timg:VideoSourceToken><timg:Focus><tt:Absolute><tt:Position>0.5</tt:Position></tt:Absolute></timg:Focus></timg:Move>'
expect "imaging Move absolute" 500 'ter:ActionNotSupported'
pass "a continuous focus move and its stop reach the zoom module; a move to a position is refused"

# ---- refused values send nothing ----
# Pan move frames: continuous (e1 00 41/42), absolute (e1 84), relative
# (e1 81). Position queries may go on in between.
move_frames() { "$ctl" journal | grep -o -E -- 'e1 (00 4[12]|84|81) ' | wc -l; }
before=$(move_frames)
soap PTZ '<tptz:ContinuousMove><tptz:ProfileToken>profile0</tptz:ProfileToken><tptz:Velocity><tt:PanTilt x="0.5" y="0"/><tt:Zoom x="1.5"/></tptz:Velocity></tptz:ContinuousMove>'
expect "ContinuousMove zoom 1.5" 400 'ter:InvalidPosition'
for bad in nan 1e308 left; do
	soap PTZ "<tptz:AbsoluteMove><tptz:ProfileToken>profile0</tptz:ProfileToken><tptz:Position><tt:PanTilt x=\"$bad\" y=\"0\"/></tptz:Position></tptz:AbsoluteMove>"
	expect "AbsoluteMove x $bad" 400 'ter:InvalidPosition'
done
soap imaging '<timg:GetMoveOptions/>'
expect "GetMoveOptions without a token" 500 'ter:ActionNotSupported'
soap imaging '<timg:GetMoveOptions><timg:VideoSourceToken>vsc0</timg:VideoSourceToken></timg:GetMoveOptions>'
expect "GetMoveOptions vsc0" 200 '<timg:MoveOptions><tt:Continuous>'
# A move the centre took would stand in the journal before a later
# request's answer: an accepted move after them shows the order.
peer absolute 0.5 0 >/dev/null || fail "absoluteMove 0.5"
wait_for 300 at_pan 9000 || fail "the head is at '$(head_line)'"
(($(move_frames) == before + 1)) || fail "refused moves reached the head: $((before + 1)) pan move frames expected, $(move_frames)"
pass "refused values answer their faults and send nothing"
