#!/bin/bash
# The audio alarm in camd on the board (one camd start): with the alarm on
# (trigger level 40, sensitivity 50) and rules on the audio trigger going on
# and off, noise at the microphone fires the "Loud" rule (a system-log
# record, read with sqlite3) and silence afterwards fires "Quiet" again.
# The audio CGI (curl from the LAN) reports the level and stores settings.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
nv="$repo/board/ctl nvram"
log=/var/log/board/camd_audio_alarm.log
db=/etc/ipcam/nvram/syslog.db
fails=0
fail() {
	echo "FAIL: $*" >&2
	fails=$((fails + 1))
}
set_key() { $nv set "$1" "$2" >/dev/null || fail "nvram set $1"; }
fired() { sqlite3 "$db" "select count(*) from log_tb where log_tb_info='#$1 event($2),#1 condition triggered'" 2>/dev/null || echo 0; }
fired_at_least() { (($(fired "$1" "$2") >= $3)); }
lines() { grep -c "audio alarm: trigger $1" "$log"; }
lines_at_least() { (($(lines "$1") >= $2)); }

set_key alarm.audio 1
set_key alarm.audio.trigger_level 40
set_key alarm.audio.sensitivity 50
set_key event.name0000 Loud
set_key event.event0000 1
set_key event.c_time00000000 "1,0,0,0,0"
set_key event.c_trigger00000000 "audio_detection/0/0/0/1/1"
set_key event.c_schedule00000000 "0,7/0/86400"
set_key event.c_action00000000 ""
set_key event.name0001 Quiet
set_key event.event0001 1
set_key event.c_time00010000 "1,0,0,0,0"
set_key event.c_trigger00010000 "audio_detection/0/0/0/1/0"
set_key event.c_schedule00010000 "0,7/0/86400"
set_key event.c_action00010000 ""
set_key user.account0 admin
set_key user.password0 'Adm1n-pw'
set_key user.group0 1
set_key user.account1 viewer
set_key user.password1 'View-pw1'
set_key user.group1 3
$nv commit >/dev/null || fail "nvram commit"
"$ctl" audio silence >/dev/null || fail "audio silence"

"$build/bin/camd" >"$log" 2>&1 || { echo "camd did not start" >&2; exit 1; }
wait_for 300 grep -q "IPCam: All services started already" "$log" || {
	tail -30 "$log" >&2
	echo "camd did not finish its start-up" >&2
	exit 1
}
wait_serving
wait_for 120 grep -q "audio alarm: trigger off" "$log" || fail "the trigger was not reported off first"
[[ $(fired 0 Loud) == 0 ]] || fail "a loud record in silence"

# The audio CGI's level: "audio0.current.db=N", with no status line.
audio_cgi() { "$ctl" lan -- curl -s --max-time 120 --digest -u "$1" "$cam/audio?$2"; }
level() { audio_cgi viewer:View-pw1 audio0.current=info | sed -n 's/^audio0\.current\.db=\([0-9]*\)\r$/\1/p'; }
quiet_db=$(level)
[[ $quiet_db =~ ^[0-9]+$ ]] || fail "audio level in silence: '$(audio_cgi viewer:View-pw1 audio0.current=info)'"

"$ctl" audio noise >/dev/null || fail "audio noise"
wait_for 60 fired_at_least 0 Loud 1 || fail "noise fired no rule"
loud_db=$(level)
[[ $loud_db =~ ^[0-9]+$ ]] && ((loud_db > ${quiet_db:-0} + 10)) ||
	fail "audio level with noise '$loud_db' not above silence '$quiet_db'"
lines_at_least on 1 || fail "no 'audio alarm: trigger on' line"
quiet=$(fired 1 Quiet)
"$ctl" audio silence >/dev/null || fail "audio silence"
wait_for 60 lines_at_least off 2 || fail "the trigger did not go off after the noise stopped"
wait_for 60 fired_at_least 1 Quiet $((quiet + 1)) || fail "the quiet rule did not fire after the noise"
# A tone (16000 peak, about 80 dB) is loud as well.
"$ctl" audio tone 440 >/dev/null || fail "audio tone"
wait_for 60 fired_at_least 0 Loud 2 || fail "the tone fired no rule"
"$ctl" audio silence >/dev/null || fail "audio silence"
# Settings through the audio CGI: a refused value stores nothing, a viewer
# may not set, an operator's values are stored and answered with time=3.
r=$(audio_cgi admin:Adm1n-pw "audio0.input.volume=55&audio0.input.gain=34")
[[ $r == status=fail* && $r == *"audio0.input.gain=34"* ]] || fail "gain 34 not refused: $r"
[[ $($nv get audio0.input.volume) != 55 ]] || fail "a refused request stored the volume"
r=$(audio_cgi viewer:View-pw1 "audio0.input.volume=55")
[[ $r == status=fail* ]] || fail "a viewer set the audio: $r"
r=$(audio_cgi admin:Adm1n-pw "audio0.input.volume=55&audio0.samplerate=8000&audio0.enable=7")
[[ $r == status=success* && $r == *"time=3"* ]] || fail "audio settings not taken: $r"
[[ $($nv get audio0.input.volume) == 55 && $($nv get audio0.samplerate) == 8000 &&
	$($nv get audio0.enable) == 1 ]] || fail "audio settings not stored"
r=$(audio_cgi viewer:View-pw1 "get=audio0.input.volume")
[[ $r == *"audio0.input.volume=55"* ]] || fail "generic get: $r"

# The motion source logs a few "get data size invalid" lines until the video
# runs; nothing of the audio source may fail.
grep -E ',(FATAL|ERROR),\[(image_process_center|analysis_audio)\.cpp\]' "$log" |
	grep -v 'get data size invalid, data type:3' &&
	fail "errors of the audio alarm modules in the camd log"
check_camd_log "$log"

echo "audio alarm board test: $fails failure(s)"
((fails == 0))
