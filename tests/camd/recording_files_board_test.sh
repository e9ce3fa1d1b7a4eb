#!/bin/bash
# Recording files on one board with an SD card:
#   - event recording: a rule records 10 s on the SD card when the link comes
#     back; with pre-record 5 one file of 14..17 s, its index row kind 1;
#   - continuous recording (camd started again with sd.continuous 1): files
#     named at the full minute after the first, each about 60 s of H.264 with
#     the AAC track, opening on a key frame, one index row kind 2 each;
#   - the card filled while writing: the recorder unmounts it, the live
#     stream goes on, and after the card is taken out and put back
#     recording resumes.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
nv="$repo/board/ctl nvram"
log=/var/log/board/camd_recording_files.log
syslog_db=/etc/ipcam/nvram/syslog.db
mnt=/media/mmcblk1p1
index=$mnt/recording_db.db
fails=0
fail() {
	echo "FAIL: $*" >&2
	fails=$((fails + 1))
}
set_key() { $nv set "$1" "$2" >/dev/null || fail "nvram set $1"; }
lan() { "$ctl" lan -- "$@"; }
row() { echo "#$1 event($2),#1 condition triggered"; }
fired() { sqlite3 "$syslog_db" "select count(*) from log_tb where log_tb_info='$(row "$1" "$2")'" 2>/dev/null || echo 0; }
fired_at_least() { (($(fired "$1" "$2") >= $3)); }
supervisor() { for p in $(pgrep -x camd); do [[ $(ps -o ppid= -p "$p" | tr -d ' ') == 1 ]] && echo "$p"; done; }
stop_camd() {
	local s
	s=$(supervisor)
	[[ -n $s ]] && kill -TERM $s
	wait_for 60 bash -c '! pgrep -x camd >/dev/null'
}
run_camd() {
	"$build/bin/camd" -l 7 >"$log" 2>&1 || { tail -20 "$log" >&2; echo "camd did not start" >&2; exit 1; }
	wait_for 300 grep -q "IPCam: All services started already" "$log" || {
		tail -30 "$log" >&2
		echo "camd did not finish its start-up" >&2
		exit 1
	}
}
opened() { grep -c "creating rcording file" "$log"; }
closed_files() { grep "Record: type:0, file closed" "$log" | sed 's/.*file://'; }
closed() { closed_files | wc -l; }
more_closed() { (($(closed) >= $1)); }
more_opened() { (($(opened) >= $1)); }
probe() { ffprobe -v error -show_entries "$@"; }
duration() { probe format=duration -of csv=p=0 "$1"; }
in_range() { awk -v v="$1" -v lo="$2" -v hi="$3" 'BEGIN { exit !(v >= lo && v <= hi) }'; }
index_from() { sqlite3 "$index" "select f_rec_from from tb_record where f_rec_filename='$(basename "$1")'" 2>/dev/null; }
# Streams of a file: "codec width height" lines; first video packet flags.
streams() { probe stream=codec_name,width,height -of csv=p=0 "$1"; }
first_key() { probe packet=flags -select_streams v -read_intervals '%+#1' -of csv=p=0 "$1" | head -1; }

"$ctl" sd insert 512 || fail "sd insert"
event() {
	local n
	n=$(printf %04d "$1")
	set_key "event.name$n" "$2"
	set_key "event.event$n" 1
	set_key "event.c_time${n}0000" "1,0,0,0,0"
	set_key "event.c_trigger${n}0000" "$3"
	set_key "event.c_schedule${n}0000" "0,7/0/86400"
	set_key "event.c_action${n}0000" "$4"
}
event 0 LinkDown "network/0/0/0/1/0" ""
event 1 LinkBack "network/0/0/0/1/1" "sd/0/10000/active/0/0/0"
pw=Rec-Test-3
set_key user.account0 admin
set_key user.password0 "$pw"
set_key user.group0 1
set_key sd.record 1
set_key sd.continuous 0
set_key sd.prerecode 5
$nv commit >/dev/null || fail "nvram commit"

# --- event recording ---
run_camd
# A start-up firing of the rule may record first: let it end.
wait_for 60 bash -c "[ \$(grep -c 'creating rcording file' $log) -eq \$(grep -c 'Record: type:0, file closed' $log) ]" ||
	fail "a file of the start stays open"
n_open=$(opened)
n_closed=$(closed)
back=$(fired 1 LinkBack)
lan ip link set eth0 down || fail "link down"
wait_for 20 fired_at_least 0 LinkDown 1 || fail "the link going down was not seen"
lan ip link set eth0 up || fail "link up"
wait_for 30 fired_at_least 1 LinkBack $((back + 1)) || fail "the link coming back was not seen"
wait_for 30 more_opened $((n_open + 1)) || fail "no event file opened"
wait_for 60 more_closed $((n_closed + 1)) || fail "the event file was not closed"
file=$(closed_files | tail -1)
if [[ -f $file ]]; then
	d=$(duration "$file")
	in_range "$d" 14 17 || fail "event file of $d s"
	[[ $(first_key "$file") == K* ]] || fail "the event file does not open on a key frame"
	wait_for 20 bash -c "[ \"\$(sqlite3 $index \"select f_rec_from from tb_record where f_rec_filename='$(basename "$file")'\" 2>/dev/null)\" = 1 ]" ||
		fail "no index row of kind 1 for the event file"
else
	fail "the event file $file is not on the card"
fi
(($(opened) == n_open + 1)) || fail "the event opened $(($(opened) - n_open)) files"

# --- continuous recording ---
stop_camd || fail "camd did not stop"
set_key sd.continuous 1
$nv commit >/dev/null || fail "nvram commit"
run_camd
# The first file starts at once with pre-record, the next ones at the minute.
wait_for 200 more_closed 2 || fail "fewer than two continuous files closed"
mapfile -t files < <(closed_files)
for f in "${files[@]}"; do
	[[ -f $f ]] || { fail "$f is not on the card"; continue; }
	[[ $(streams "$f") == *"h264,1920,1080"* ]] || fail "$f: streams $(streams "$f" | tr '\n' ' ')"
	[[ $(streams "$f") == *aac* ]] || fail "$f has no AAC track"
	[[ $(first_key "$f") == K* ]] || fail "$f does not open on a key frame"
	wait_for 20 bash -c "[ \"\$(sqlite3 $index \"select f_rec_from from tb_record where f_rec_filename='$(basename "$f")'\" 2>/dev/null)\" = 2 ]" ||
		fail "no index row of kind 2 for $f"
done
first=${files[0]##*/}
second=${files[1]##*/}
[[ $second =~ ^[0-9]{12}00\.mp4$ ]] || fail "the second file $second is not named at the minute"
# The first runs from its opening (less what pre-record the fresh queue
# held) to the minute's end.
s=$((10#${first:12:2}))
d=$(duration "${files[0]}")
in_range "$d" $((60 - s - 1)) $((60 - s + 8)) || fail "first file of $d s from second $s"
d=$(duration "${files[1]}")
in_range "$d" 59.5 60.5 || fail "a full-minute file of $d s"

# --- the card filled while writing ---
n_open=$(opened)
failures() { grep -c -E "Record: type:0, (update data fail|Can't add video track)" "$log"; }
failed_before=$(failures)
# Filled to the last block (a file of the card's size would race the
# recording for the last blocks).
dd if=/dev/zero of="$mnt/fill.bin" bs=1M status=none 2>/dev/null
sync
more_failures() { (($(failures) > failed_before)); }
wait_for 90 more_failures || fail "the full card was not noticed"
wait_for 30 bash -c "! grep -q ' $mnt ' /proc/mounts" || fail "the full card is still mounted"
lan timeout 60 ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name -of csv=p=0 \
	"rtsp://admin:$pw@192.0.2.10/stream0" 2>&1 | grep -q h264 || fail "no live stream after the card failed"
"$ctl" sd remove || fail "sd remove"
rm -f /var/lib/board/sd.img
"$ctl" sd insert 512 || fail "sd insert again"
n_open=$(opened)
wait_for 60 more_opened $((n_open + 1)) || fail "recording did not resume on the new card"

check_camd_log
stop_camd || fail "camd did not stop at the end"
echo "recording files board test: $fails failure(s)"
((fails == 0))
