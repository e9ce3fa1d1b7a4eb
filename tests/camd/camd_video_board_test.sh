#!/bin/bash
# camd with video on the board (one boot): the log shows the buffer, encoding
# and start texts of the encoder set-up; the journal shows the tool command
# lines in order, each exactly the command the log names (the stand-in
# journals its argv, so blanks collapse and the redirection is gone); after
# a clean stop "camd -r" prints the stream-combination table and exits 0.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
camd=$build/bin/camd
log=/var/log/board/camd.log
fail() {
	echo "FAIL: $*" >&2
	echo "--- camd log:" >&2; grep -E 'AmbaVideo|VCenter|FATAL' "$log" | tail -8 >&2; tail -20 "$log" >&2
	echo "--- processes:" >&2; ps -eo pid,ppid,stat,etime,comm >&2
	echo "--- journal:" >&2; "$repo/board/ctl" journal | grep ' tool test_encode' | tail -10 >&2
	exit 1
}
# The command a log line names, as the stand-in journals it.
as_journaled() { sed -e 's/.*cmd: //' -e 's| >/dev/null||' -e 's/  */ /g' -e 's/ *$//'; }
first_log() { grep -m1 -F -- "$1" "$log"; }

wait_for 150 grep -q "AmbaVideo: start encoding success" "$log" || fail "no 'start encoding success'"
for text in "AmbaVideo: Set V-buffer size success, VIN fps:" "AmbaVideo: Set encodeing setting success, result: 0" \
	"AmbaVideo: start encoding, cmd: /usr/local/bin/test_encode -A -e"; do
	grep -q -F -- "$text" "$log" || fail "no '$text' in the log"
done

# The stored default setting is an admitted combination: the first boot
# applies it as stored, without falling back to the default combination.
grep -q "Can't find any available config" "$log" && fail "the stored stream setting was not admitted"
for s in "0 format h264 1920x1080 .*, 25.00 fps" "1 format h265 1280x720 .*, 25.00 fps" \
	"2 format mjpeg 640x360 .*, 10.00 fps" "3 format mjpeg 640x360 .*, 5.00 fps"; do
	"$repo/board/ctl" journal | holds "boardd video stream $s" || fail "stream $s not applied"
done

buffer=$(first_log "AmbaVideo: Set V-buffer size success" | as_journaled)
encoding=$(first_log "AmbaVideo: Set encodeing setting success" | as_journaled)
start=$(first_log "AmbaVideo: start encoding, cmd:" | as_journaled)
[[ $buffer == /usr/local/bin/test_encode\ -i\ 1920x1080\ * ]] || fail "buffer command: $buffer"

# The tool lines of the journal, in order: the video-input read's idle
# switch, then the settings application.
journal=$("$repo/board/ctl" journal | sed -n 's/^[^ ]* tool //p')
expect=("test_encode --nopreview --idle" "test_encode --nopreview --idle" "${buffer#/usr/local/bin/}"
	"test_encode --stop-multi 0~3" "${encoding#/usr/local/bin/}" "${start#/usr/local/bin/}")
got=$(grep '^test_encode' <<<"$journal" | head -n ${#expect[@]})
want=$(printf '%s\n' "${expect[@]}")
[[ $got == "$want" ]] || fail "test_encode lines of the journal:
$got
expected:
$want"

# The streams run: the board encodes what the encoding command set.
"$repo/board/ctl" journal | holds 'boardd video stream 0 format h264 1920x1080' || fail "stream 0 not configured"

# A clean stop closes the video path; then the resolution table. The
# supervisor is looked up once the first process has returned (until then it
# is that process's child).
wait_for 300 grep -q "IPCam: All services started already" "$log" || fail "camd did not finish its start-up"
wait_serving
first_gone() { "$repo/board/ctl" journal | holds ' init camd exited with status 0$'; }
wait_for 60 first_gone || fail "camd's first process did not return"
sup=$(for p in $(pgrep -x camd); do [[ $(ps -o ppid= -p "$p" | tr -d ' ') == 1 ]] && echo "$p"; done)
[[ -n $sup ]] || fail "no camd supervisor"
sleep 2
kill -TERM $sup
if ! wait_for 60 bash -c "! pgrep -x camd >/dev/null"; then
	for p in $(pgrep -x camd); do
		echo "--- threads of $p:" >&2
		gdb -p "$p" -batch -ex "thread apply all bt 12" 2>/dev/null | grep -E '^Thread|^#' >&2
	done
	fail "camd did not stop"
fi
grep -q "IPCam: Closing video center" "$log" || fail "the video centre was not closed"
"$repo/board/ctl" journal | holds ' boardd mw stop_aaa$' || fail "the 3A was not stopped"

out=$(timeout 60 "$camd" -r 2>/dev/null); st=$?
((st == 0)) || fail "camd -r exited $st"
[[ $out == *"Total VIN sensor:1"* && $out == *"name:simsensor, Max stream:4"* &&
	$out == *"Total 3 stream combination data"* ]] || fail "camd -r printed: $out"
echo "PASS"
