#!/bin/bash
# The camera CGIs end to end on one board (camd started once, an SD card
# in): snapshots, the MJPEG push and the raw stream read by curl, ffmpeg,
# ffprobe and python sockets from the LAN; the control CGI's status and
# setters watched in the store, the trigger states and the journal of the
# GPIO; the alarm push following the moving box; factory values; the
# card's recording list; the stream limit shared with RTSP.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
nv="$repo/board/ctl nvram"
log=/var/log/board/camd_camera_cgi.log
# The repository is read-only on the board; its /tmp is the test's own.
scratch=$(mktemp -d)
admin_pw='Cam-Adm1n'
oper_pw='Cam-0per'
user_pw='Cam-Us3r'
as_admin=(--digest -u "admin:$admin_pw")
as_oper=(--digest -u "oper:$oper_pw")
as_user=(--digest -u "viewer:$user_pw")
req_timeout=30
fails=0
fail() {
	echo "FAIL: $*" >&2
	fails=$((fails + 1))
}
set_key() { $nv set "$1" "$2" >/dev/null || fail "nvram set $1"; }
nvget() { $nv get "$1" 2>/dev/null; }
crlf() { printf '%b' "$1"; }
body_has() { grep -qa -- "$1" "$body_file"; }

"$ctl" sd insert 256 >/dev/null || fail "sd insert"
set_account 0 admin "$admin_pw" 1
set_account 1 oper "$oper_pw" 2
set_account 2 viewer "$user_pw" 3
set_key sd.record 1
set_key sd.continuous 1
$nv commit >/dev/null || fail "nvram commit"
"$ctl" scene box off >/dev/null || fail "scene box off"
start_camd -l 7
logged_in() { request "$@" /system?get=server && [[ $(status) == 200 ]]; }
wait_for 120 logged_in "${as_admin[@]}" || fail "the administrator cannot log in"
wait_for 120 logged_in "${as_oper[@]}" || fail "the operator cannot log in"
wait_for 120 logged_in "${as_user[@]}" || fail "the viewer cannot log in"
# The first picture of stream 3 is kept shortly after the video starts.
picture() { request "${as_admin[@]}" /snap && [[ $(status) == 200 ]]; }
wait_for 120 picture || fail "no snapshot after the start"

# ================================ snapshots ================================
request "${as_admin[@]}" /snap
[[ $(status) == 200 ]] || fail "snap gave $(status)"
grep -qi '^Content-Type: image/jpeg' "$hdr_file" || fail "snap content type: $(cat "$hdr_file")"
# The connection ends after the picture: an HTTP/1.1 client is told so.
grep -qi '^Connection: close' "$hdr_file" || fail "snap closes without saying so: $(cat "$hdr_file")"
[[ $(head -c 2 "$body_file" | xxd -p) == ffd8 && $(tail -c 2 "$body_file" | xxd -p) == ffd9 ]] ||
	fail "snap is no whole JPEG ($(stat -c %s "$body_file") bytes)"
cp "$body_file" "$scratch/snap.jpg"
probe=$(ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 "$scratch/snap.jpg")
[[ $probe == mjpeg,640,360 ]] || fail "snap probed as '$probe'"
# Both names: one reply on the connection, the number's stream.
raw_snap() {
	lan python3 - "$1" <<'PY'
import base64, socket, sys
s = socket.create_connection(("192.0.2.10", 80), timeout=20)
auth = base64.b64encode(b"admin:Cam-Adm1n").decode()
s.sendall(("GET /%s HTTP/1.1\r\nHost: cam\r\nAuthorization: Basic %s\r\n\r\n" % (sys.argv[1], auth)).encode())
data = b""
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
print(data.count(b"HTTP/1.1 "), len(data))
PY
}
read -r replies bytes < <(raw_snap "snap?profileid=3&profile=stream2")
[[ $replies == 1 ]] || fail "snap with profileid and profile sent $replies replies ($bytes bytes)"
read -r replies bytes < <(raw_snap "snap?profileid=0")
[[ $replies == 0 && $bytes == 0 ]] || fail "snap of the H.264 stream sent $replies replies, $bytes bytes"
# A long stream name selects stream 0 (H.264): nothing sent.
read -r replies bytes < <(raw_snap "snap?profile=$(printf 'x%.0s' {1..200})")
[[ $bytes == 0 ]] || fail "snap with an unknown 200-character name sent $bytes bytes"
request "${as_user[@]}" "/snap?profile=stream3"
[[ $(status) == 200 && $(head -c 2 "$body_file" | xxd -p) == ffd8 ]] || fail "a viewer's snap of stream3 gave $(status)"
echo "ok: snapshots"

# ================================ MJPEG push ================================
rm -f "$scratch"/frame_*.jpg
lan timeout 120 ffmpeg -nostdin -v error -f mpjpeg -i "http://admin:$admin_pw@192.0.2.10/getimage" -frames:v 5 \
	"$scratch/frame_%d.jpg" || fail "ffmpeg could not read the MJPEG push"
frames=$(ls "$scratch"/frame_*.jpg 2>/dev/null | wc -l)
[[ $frames == 5 ]] || fail "ffmpeg wrote $frames JPEGs of the push"
for f in "$scratch"/frame_*.jpg; do
	[[ $(ffprobe -v error -show_entries stream=width,height -of csv=p=0 "$f") == 640,360 ]] || fail "$f is no 640x360 picture"
done
push_header() {
	lan curl -s -N -m 4 --digest -u "admin:$admin_pw" -D "$scratch/push.hdr" -o "$scratch/push.body" "$cam/$1"
	cat "$scratch/push.hdr"
}
hdr=$(push_header getimage)
[[ $hdr == *"Content-Type: multipart/x-mixed-replace;boundary=--myboundary"* ]] || fail "getimage header: $hdr"
[[ $hdr =~ x-camera_response:\ encode=jpeg\&framerate=[0-9]+\&framesize=640x360\&server_push=on ]] ||
	fail "getimage camera response: $hdr"
grep -qa -- "--myboundary" "$scratch/push.body" && grep -qa "Content-Type: image/jpeg" "$scratch/push.body" ||
	fail "getimage sent no JPEG part"
# Stream 0 is H.264: the push comes from stream 3.
hdr=$(push_header "getimage?profileid=0")
[[ $hdr == *framesize=640x360* ]] || fail "getimage?profileid=0 was not served from stream 3: $hdr"
echo "ok: MJPEG push"

# ================================ raw stream ================================
hdr=$(push_header "getstream?profileid=0")
[[ $hdr == *"stream-width:1920"* && $hdr == *stream-fps:* ]] || fail "getstream header: $hdr"
year=$(printf '%04x' "$(date +%Y)")
grep -qaE "Content-Type: video/h264"$'\r'"?\$" "$scratch/push.body" || fail "getstream sent no H.264 part"
grep -qaE "Content-Length: [0-9]{8} Stamp:${year}[0-9a-f]{4} 00[0-9a-f]{6} 00" "$scratch/push.body" ||
	fail "getstream parts carry no stamp of this year: $(grep -a -m2 Content-Length "$scratch/push.body")"
# The stamp is the local time of sending: within a minute of now.
python3 - "$scratch/push.body" "$(date +%s)" <<'PY' || fail "the stamp is not the time of sending"
import re, sys, time
m = re.search(rb"Stamp:([0-9a-f]{4})([0-9a-f]{2})([0-9a-f]{2}) 00([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2}) 00",
              open(sys.argv[1], "rb").read())
assert m, "no stamp"
y, mo, d, h, mi, s = (int(g, 16) for g in m.groups())
sent = time.mktime((y, mo, d, h, mi, s, 0, 0, -1))
assert abs(sent - int(sys.argv[2])) < 60, (y, mo, d, h, mi, s)
PY
echo "ok: raw stream"

# ================================ the stream limit ================================
# (Background clients run without a shell between, so that their ids are
# theirs.)
# Ten streams, RTSP and HTTP, five from each of two client addresses (an
# address plays at most half of the RTSP slots): an eleventh gets no bytes
# and leaves no entry.
lan_addresses 2
pids=()
for i in 1 2 3; do
	"$ctl" lan -- timeout 200 ffmpeg -nostdin -v error -rtsp_transport tcp -i "rtsp://admin:$admin_pw@192.0.2.10/stream3" \
		-f null - -progress "$scratch/rtsp$i.progress" &
	pids+=($!)
done
for i in 1 2 3 4 5 6 7; do
	from=192.0.2.$((i < 3 ? 1 : 2))
	"$ctl" lan -- curl -s -N -m 200 --interface "$from" --digest -u "admin:$admin_pw" -o "$scratch/hold$i" "$cam/getimage" &
	pids+=($!)
done
flowing() {
	local i
	for i in 1 2 3; do grep -q '^frame=[1-9]' "$scratch/rtsp$i.progress" 2>/dev/null || return 1; done
	for i in 1 2 3 4 5 6 7; do [[ -s $scratch/hold$i ]] || return 1; done
}
wait_for 120 flowing || fail "the ten streams did not all flow"
for try in 1 2 3; do
	lan curl -s -m 10 --digest -u "admin:$admin_pw" -o "$scratch/eleventh" "$cam/getstream" 
	[[ ! -s $scratch/eleventh ]] || fail "an eleventh stream got $(stat -c %s "$scratch/eleventh") bytes"
done
kill "${pids[@]}" 2>/dev/null
wait "${pids[@]}" 2>/dev/null
# Refused requests left nothing behind: once the ten have gone (each ends
# at its next failed send), ten new pushes are all served.
pids=()
serve_one() {
	rm -f "$scratch/again$1"
	"$ctl" lan -- curl -s -N -m 200 --digest -u "admin:$admin_pw" -o "$scratch/again$1" "$cam/getimage" &
	local p=$!
	while kill -0 "$p" 2>/dev/null; do
		[[ -s $scratch/again$1 ]] && { pids+=("$p"); return 0; }
		sleep 0.2
	done
	[[ -s $scratch/again$1 ]]
}
for i in $(seq 1 10); do
	wait_for 60 serve_one "$i" || fail "after the refusals push $i of ten was not served"
done
kill "${pids[@]}" 2>/dev/null
wait "${pids[@]}" 2>/dev/null
echo "ok: stream limit"

# A client that stops reading (of stream 2, so that the pushes above do not
# count): the push ends at its next failed send, with the client still
# connected.
ends() { grep -c "getimage: index: 2 end ===" "$log"; }
ended=$(ends)
# The client asks again while the pushes killed above still hold the ten
# places, and stops reading once it is served.
"$ctl" lan -- python3 - >"$scratch/stalled" <<'PY' &
import base64, socket, time
auth = base64.b64encode(b"admin:Cam-Adm1n").decode()
deadline = time.time() + 60
while time.time() < deadline:
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("192.0.2.10", 80))
    s.sendall(("GET /getimage?profileid=2 HTTP/1.1\r\nHost: cam\r\nAuthorization: Basic %s\r\n\r\n"
               % auth).encode())
    if s.recv(100).startswith(b"HTTP/1.1 200"):
        print("served", flush=True)
        time.sleep(120)
        break
    s.close()
    time.sleep(0.5)
PY
stalled=$!
wait_for 90 grep -q served "$scratch/stalled" || fail "the stalling client was never served"
push_ended() { (($(ends) > ended)); }
wait_for 90 push_ended || fail "the push to a client that stopped reading did not end"
kill -0 "$stalled" 2>/dev/null || fail "the stalled client was gone before the push ended"
kill "$stalled" 2>/dev/null
wait "$stalled" 2>/dev/null
echo "ok: a client that stops reading"

# ================================ control status ================================
body=$(req "${as_admin[@]}" "/control?get=io")
[[ $(status) == 200 && $body == status=success$'\r\n'* ]] || fail "get=io gave $(status): $body"
for key in alarm_input0 alarm_input3 virtual_input0 virtual_input3 virtual_counter0 timer0 timer.countdown0 \
	ir.receiver alarm_output0 alarm_output1; do
	[[ $body == *$'\n'"$key="* ]] || fail "get=io lacks $key: $body"
done
[[ $(tail -1 <<<"$body") == alarm_output1=* && ${body%%alarm_output0*} == *ir.receiver=* ]] || fail "get=io order: $body"
"$ctl" gpio 21 1 >/dev/null || fail "gpio 21 1"
input_on() { req "${as_user[@]}" "/control?get=input" | grep -q $'^alarm_input0=1\r$'; }
wait_for 30 input_on || fail "alarm_input0 does not read 1 after gpio 21 went high"
"$ctl" gpio 21 0 >/dev/null
body=$(req "${as_admin[@]}" "/control?get=alarm.motion")
[[ $body == "$(crlf 'status=success\r\nalarm.motion=0\r\n')" ]] || fail "control?get=alarm.motion: $body"
body=$(req "${as_admin[@]}" "/control?get=vinfps")
[[ $body =~ vin\.fps=[0-9]+ ]] || fail "get=vinfps: $body"
echo "ok: control status"

# ================================ control setters ================================
body=$(req "${as_oper[@]}" "/control?virtual.input0=1")
[[ $(status) == 200 && $body == "$(crlf 'status=success\r\nvirtual.input0=1\r\n')" ]] ||
	fail "virtual.input0=1: $(status) $body"
req "${as_user[@]}" "/control?get=input" | grep -q $'^virtual_input0=1\r$' || fail "virtual_input0 does not show 1"
# An operator's request: rows up to the PTZ ones run, then the network row refuses.
body=$(req "${as_oper[@]}" "/control?virtual.input1=1&alarm.network=1")
[[ $(status) == 400 && $body == status=fail* ]] || fail "an operator's alarm.network gave $(status): $body"
req "${as_user[@]}" "/control?get=input" | grep -q $'^virtual_input1=1\r$' || fail "rows before the refusal did not run"
[[ $(nvget alarm.network) == 0 ]] || fail "an operator set alarm.network"
body=$(req "${as_admin[@]}" "/control?alarm.network=1")
[[ $(status) == 200 && $(nvget alarm.network) == 1 ]] || fail "the administrator's alarm.network=1: $body"
# A viewer runs no row.
body=$(req "${as_user[@]}" "/control?virtual.input2=1")
[[ $(status) == 400 ]] || fail "a viewer's setter gave $(status)"
req "${as_user[@]}" "/control?get=input" | grep -q $'^virtual_input2=1\r$' && fail "a viewer set a virtual input"
# Outputs reach the GPIO.
req "${as_oper[@]}" "/control?alarm.output0=1" >/dev/null
[[ $(status) == 200 ]] || fail "alarm.output0=1 gave $(status)"
gpio30() { "$ctl" journal | holds "gpio 30 set 1"; }
wait_for 30 gpio30 || fail "output 0 did not set GPIO 30"
out_on() { req "${as_user[@]}" "/control?get=output" | grep -q $'^alarm_output0=1\r$'; }
wait_for 30 out_on || fail "alarm_output0 does not read 1"
req "${as_oper[@]}" "/control?relay1=0" >/dev/null
out_off() { req "${as_user[@]}" "/control?get=output" | grep -q $'^alarm_output0=0\r$'; }
wait_for 30 out_off || fail "relay1=0 did not turn output 0 off"
# Counters and timers.
req "${as_oper[@]}" "/control?counter.add0=5&counter.value1=7&counter.add2=0&counter.value2=9" >/dev/null
body=$(req "${as_user[@]}" "/control?get=input")
[[ $body == *$'virtual_counter0=5\r'* && $body == *$'virtual_counter1=7\r'* && $body != *$'virtual_counter2=9\r'* ]] ||
	fail "counters: $body"
body=$(req "${as_oper[@]}" "/control?timer.countdown0=60000")
[[ $(status) == 200 ]] || fail "timer.countdown0 gave $(status)"
body=$(req "${as_user[@]}" "/control?get=io")
left=$(sed -n 's/^timer.countdown0=\([0-9]*\)\r$/\1/p' <<<"$body")
[[ -n $left ]] && ((left > 0 && left <= 60000)) || fail "timer 0 shows '$left' ms left"
body=$(req "${as_oper[@]}" "/control?timer.countdown1=-5&timer.countdown2=30000")
[[ $(status) == 400 && $body == *timer.countdown2=30000* ]] || fail "a negative timer: $(status) $body"
body=$(req "${as_user[@]}" "/control?get=io")
[[ $body == *$'timer.countdown2=0\r'* ]] || fail "a timer after a refused one started: $body"
# A number that is not one is refused and changes nothing: the running
# timer runs on, the output stays on.
req "${as_oper[@]}" "/control?alarm.output0=1" >/dev/null
wait_for 30 out_on || fail "alarm_output0 does not read 1"
for bad in timer.countdown0=abc relay1=abc alarm.output0=1x virtual.input0=on counter.add0=5x; do
	body=$(req "${as_oper[@]}" "/control?$bad")
	[[ $(status) == 400 && $body == status=fail* ]] || fail "control?$bad: $(status) $body"
done
body=$(req "${as_user[@]}" "/control?get=io")
left=$(sed -n 's/^timer.countdown0=\([0-9]*\)\r$/\1/p' <<<"$body")
[[ -n $left ]] && ((left > 0)) || fail "timer.countdown0=abc stopped the timer: '$left' ms left"
[[ $body == *$'alarm_output0=1\r'* && $body == *$'virtual_counter0=5\r'* ]] || fail "a refused number acted: $body"
req "${as_oper[@]}" "/control?relay1=0" >/dev/null
wait_for 30 out_off || fail "relay1=0 did not turn output 0 off"
# Alarm and input modes.
req "${as_oper[@]}" "/control?alarm.mode0=1" >/dev/null
[[ $(status) == 200 && $(nvget alarm.mode0) == 1 ]] || fail "alarm.mode0=1: $(status), stored $(nvget alarm.mode0)"
req "${as_oper[@]}" "/control?alarm.mode1=2" >/dev/null
[[ $(status) == 400 && $(nvget alarm.mode1) == 0 ]] || fail "alarm.mode1=2: $(status)"
req "${as_oper[@]}" "/control?alarm.input1=0" >/dev/null
[[ $(status) == 200 && $(nvget alarm.input1) == 0 ]] || fail "alarm.input1=0: $(status), stored $(nvget alarm.input1)"
# Motion alarm values, checked whole before storing.
req "${as_oper[@]}" "/control?alarm.motion_sensitivity=50&alarm.motion_dwell_time=0" >/dev/null
[[ $(status) == 400 && $(nvget alarm.motion_sensitivity) == 10 ]] || fail "a refused dwell time stored the sensitivity"
long=$(printf '1v%.0s' {1..600})
req "${as_oper[@]}" --data "alarm.motion.block=$long" /control >/dev/null
[[ $(status) == 400 && $(nvget alarm.motion.block) == 0v1v2v* ]] || fail "a 1200-character block list: $(status)"
body=$(req "${as_admin[@]}" "/control?alarm.gpio=21")
[[ $(status) == 200 && $body == *$'alarm.gpio=0\r'* ]] || fail "alarm.gpio=21: $body"
echo "ok: control setters"

# ================================ older motion form ================================
all_blocks=$(nvget alarm.motion.block)
set_key image.mirror 1
body=$(req "${as_oper[@]}" "/motion?mdBlock=3,25")
[[ $(status) == 200 && $(nvget alarm.motion.block) == 16v34v ]] || fail "mdBlock=3,25 mirrored: $(status) stored $(nvget alarm.motion.block)"
body=$(req "${as_oper[@]}" "/motion?mdEv=get")
[[ $body == *$'\nmdBlock=3v25v' && $body == *$'mdEv=0\n'* ]] || fail "mdEv=get: $body"
for bad in "a3,25" "4,300,5"; do
	req "${as_oper[@]}" "/motion?mdBlock=$bad" >/dev/null
	want=$([[ $bad == a* ]] && echo "" || echo 15v)
	[[ $(status) == 200 && $(nvget alarm.motion.block) == "$want" ]] || fail "mdBlock=$bad stored '$(nvget alarm.motion.block)'"
done
# Its values are checked as the control CGI's are: nothing is stored.
for bad in "mdEv=abc&mdSen=999" "mdSen=999" "mdEv=2" "mdBlock=3,25&mdSen=100"; do
	req "${as_oper[@]}" "/motion?$bad" >/dev/null
	[[ $(status) == 400 && $(nvget alarm.motion) == 0 && $(nvget alarm.motion_sensitivity) == 10 &&
		$(nvget alarm.motion.block) == 15v ]] ||
		fail "motion?$bad: $(status), stored $(nvget alarm.motion)/$(nvget alarm.motion_sensitivity)/$(nvget alarm.motion.block)"
done
# (Basic: a Digest answer does not carry so long a path.)
req --basic -u "oper:$oper_pw" "/motion?mdBlock=$(printf '1,%.0s' {1..600})" >/dev/null
[[ $(status) == 400 && $(nvget alarm.motion.block) == 15v ]] || fail "a 1200-character mdBlock: $(status)"
set_key image.mirror 0
req "${as_oper[@]}" --data "alarm.motion.block=$all_blocks" /control >/dev/null
[[ $(status) == 200 && $(nvget alarm.motion.block) == "$all_blocks" ]] || fail "the block list was not restored"
echo "ok: older motion form"

# ================================ alarm push ================================
request "${as_oper[@]}" /getalarmmotion
[[ $(status) != 200 ]] || fail "an operator got the alarm push"
"$ctl" lan -- curl -s -N -m 300 --digest -u "admin:$admin_pw" -o "$scratch/alarm.body" "$cam/getalarmmotion" &
push_pid=$!
parts() { grep -c '^MotionDetect=' "$scratch/alarm.body" 2>/dev/null || echo 0; }
wait_for 30 test -s "$scratch/alarm.body" || fail "no alarm push"
p0=$(parts)
t0=$(date +%s.%N)
wait_for 60 bash -c "(( \$(grep -c '^MotionDetect=' $scratch/alarm.body) >= $p0 + 10 ))" || fail "idle parts do not come"
rate=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", (b - a) / 10 }')
awk -v r="$rate" 'BEGIN { exit !(r >= 0.2 && r < 1.5) }' || fail "idle parts every $rate s"
head -c 200 "$scratch/alarm.body" | grep -qa "^CamTime:" || fail "the first part has no CamTime"
req "${as_oper[@]}" "/control?alarm.motion=1" >/dev/null
[[ $(status) == 200 && $(nvget alarm.motion) == 1 ]] || fail "alarm.motion=1: $(status)"
"$ctl" scene box on >/dev/null || fail "scene box on"
wait_for 60 grep -qa $'^MotionDetect=1\r' "$scratch/alarm.body" || fail "the push shows no motion"
"$ctl" scene box off >/dev/null || fail "scene box off"
motion_ended() { grep -a '^MotionDetect=' "$scratch/alarm.body" | tail -1 | grep -q $'=0\r'; }
wait_for 60 motion_ended || fail "the push does not show the motion ending"
kill "$push_pid" 2>/dev/null
wait "$push_pid" 2>/dev/null
echo "ok: alarm push"

# ================================ factory ================================
request "${as_oper[@]}" "/factory?factory.ip.address=10.0.0.1"
[[ $(status) != 200 && -z $(nvget factory.ip.address) ]] || fail "an operator set a factory value"
for bad in "factory.ip.address=0.0.0.0" "factory.ip.address=255.255.255.255" "mac=00-11-22-33-44-55" \
	"mac=00:11:22:33:44:5G" "lens.calibration.widefocus=3"; do
	body=$(req "${as_admin[@]}" "/factory?factory.device.name=Lobby&$bad")
	[[ $(status) == 400 && $body == status=fail* && $(nvget factory.device.name) != Lobby ]] ||
		fail "factory $bad: $(status) $body"
done
body=$(req "${as_admin[@]}" "/factory?factory.ip.address=10.0.0.1&factory.user.password0=F4ct-pw&mac=00:11:22:33:44:55")
[[ $(status) == 200 && $(nvget factory.ip.address) == 10.0.0.1 ]] || fail "factory values: $(status) $body"
[[ $(nvget factory.user.password0) == F4ct-pw ]] || fail "the factory password was not stored"
mac_set() { "$ctl" journal | holds "fw_setenv ethaddr 00:11:22:33:44:55"; }
wait_for 30 mac_set || fail "the MAC address did not reach the boot environment"
[[ $(nvget ethaddr) == 00:11:22:33:44:55 ]] || fail "ethaddr reads $(nvget ethaddr)"
body=$(req "${as_admin[@]}" "/factory?get=all")
[[ $(status) == 200 && $body == *factory.ip.address=10.0.0.1* && $body != *F4ct-pw* ]] ||
	fail "factory?get=all: $(status), shows the password or lacks the address"
req "${as_admin[@]}" "/factory?logo=1" >/dev/null
[[ $(status) == 200 ]] && grep -qx "logo=1" /www/system_info || fail "logo=1 did not rewrite system_info: $(cat /www/system_info)"
req "${as_admin[@]}" "/factory?logo=0" >/dev/null
grep -q "F4ct-pw" "$log" && fail "the factory password is in camd's log"
echo "ok: factory"

# ================================ the card's recordings ================================
first_rec() { req "${as_user[@]}" "/sdlist?getrec=start" | grep -qE '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8}$'; }
wait_for 120 first_rec || fail "getrec=start gives no time: $(body)"
body=$(req "${as_user[@]}" "/sdlist?getrec=end")
[[ $(status) == 200 && $body == status=success$'\r\n'[0-9]* ]] || fail "getrec=end: $body"
body=$(req "${as_oper[@]}" "/sdlist?del=20000101000000")
[[ $(status) == 200 && $body == "$(crlf 'status=success\r\ndel NG')" ]] || fail "del of an unknown name: $body"
day=$(date +%Y%m%d)
before=$(req "${as_user[@]}" "/sdlist?filelist=$day")
body=$(req "${as_user[@]}" "/sdlist?del=${day}000000")
[[ $(status) == 400 && $body == status=fail* ]] || fail "a viewer's del gave $(status): $body"
echo "ok: card list"

# A recording as 24-byte records: the first file, from its start, once it
# is closed (the file being written has no index yet and plays nothing).
# Files close in the order they were opened, so after the first close the
# card's first file is a closed one.
wait_for 150 grep -q "file closed, " "$log" || fail "no recording was closed"
first=$(req "${as_user[@]}" "/sdlist?getrec=start" | tail -1 | tr -d '/ :\r')
grep -q "file closed, .*/$first\.mp4\$" "$log" || fail "the card's first recording ($first) is not a closed one"
# (A raw socket: the announced length of -1 is no length an HTTP client
# takes.)
lan python3 - "$first" <<'PY' || fail "the recording's reply"
import base64, socket, struct, sys, time
s = socket.create_connection(("192.0.2.10", 80), timeout=20)
auth = base64.b64encode(b"viewer:Cam-Us3r").decode()
s.sendall(("GET /getstream?playback=%s HTTP/1.1\r\nHost: cam\r\nAuthorization: Basic %s\r\n\r\n"
           % (sys.argv[1], auth)).encode())
data, end = b"", time.time() + 30
while len(data) < 300000 and time.time() < end:
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
head, sep, rest = data.partition(b"\r\n\r\n")
assert sep and head.startswith(b"HTTP/1.1 200 OK"), head
assert b"stream-width:1920" in head and b"stream-fps:30" in head, head
assert b"Content-Type: video/h264" in head and b"Content-Length: -0000001" in head, head
records, video_first = 0, None
while len(rest) >= 24:
    assert rest[:4] == b"WW\0\0", rest[:24]
    length = struct.unpack_from("<I", rest, 4)[0]
    klass, codec = rest[20], rest[22]
    assert length > 24 and codec in (0, 1, 5) and klass in (1, 2), (length, klass, codec)
    if codec == 0 and video_first is None:
        video_first = klass
    if len(rest) < length:
        break
    rest = rest[length:]
    records += 1
assert records >= 3 and video_first == 1, (records, video_first)
PY
echo "ok: recording stream"

kill "${pids[@]}" 2>/dev/null
check_camd_log "$log"
if ((fails)); then
	echo "FAIL: $fails checks" >&2
	tail -40 "$log" >&2
	exit 1
fi
echo "ok: camera CGIs"
