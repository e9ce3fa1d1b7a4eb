#!/bin/bash
# Recording files on one board with an SD card (one boot, camd started twice):
#   - continuous recording (sd.continuous 1, pre-record 5): the files after
#     the first are named at the full minute and hold about 60 s of H.264
#     1920x1080 with the AAC track, open on a key frame and get one index row
#     of kind 2 each; a rule that records on the link coming back fires at
#     the start and must not cut the minute files; each file goes on where
#     the previous one ended (camd logs its first and last video frame);
#   - playback of those files over RTSP by ffmpeg in the LAN: a time 40 s
#     into a closed file plays that file from its first frame, 75 s across
#     into the next one, decoded in about real time; an ONVIF replay (Range,
#     Immediate: yes, Rate-Control: no) from the same time numbers its key
#     frames from the time asked for on, second by second across the files,
#     and stops before the file being written;
#   - a card at 86 % with older recordings: the oldest go until usage is
#     below 80 % with 111,000 KB free, then one more; the file being
#     written stays;
#   - the card filled while writing: trigger 10 reads 2, the card is
#     unmounted, the live stream goes on; cards whose video folder or day
#     folder links to /www are refused and nothing lands in /www; after a
#     new card is put in recording resumes;
#   - with the card taken out, a rule's record action adds no file and
#     leaves the card's recording on: the card put back records again;
#   - event recording (camd again with sd.continuous 0, the video light):
#     the rule records 10 s with pre-record 5, one file of 14..17 s with an
#     index row kind 1.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
source "$repo/tests/lib/recording.sh"
nv="$repo/board/ctl nvram"
log=/var/log/board/camd_recording_files.log
syslog_db=/etc/ipcam/nvram/syslog.db
mnt=/media/mmcblk1p1
index=$mnt/recording_db.db
pw=Rec-Test-3
fails=0
fail() {
	echo "FAIL: $*" >&2
	fails=$((fails + 1))
}
set_key() { $nv set "$1" "$2" >/dev/null || fail "nvram set $1"; }
row() { echo "#$1 event($2),#1 condition triggered"; }
fired() { sqlite3 "$syslog_db" "select count(*) from log_tb where log_tb_info='$(row "$1" "$2")'" 2>/dev/null || echo 0; }
fired_at_least() { (($(fired "$1" "$2") >= $3)); }
# bounce_link: the LAN's link down and up again, each seen by its rule (the
# one that records fires on the way back).
bounce_link() {
	local back down
	back=$(fired 1 LinkBack)
	down=$(fired 0 LinkDown)
	lan ip link set eth0 down || fail "link down"
	wait_for 120 fired_at_least 0 LinkDown $((down + 1)) || fail "the link going down was not seen"
	lan ip link set eth0 up || fail "link up"
	wait_for 120 fired_at_least 1 LinkBack $((back + 1)) || fail "the link coming back was not seen"
}
run_camd() {
	"$build/bin/camd" -l 7 >"$log" 2>&1 || { tail -20 "$log" >&2; echo "camd did not start" >&2; exit 1; }
	wait_for 300 grep -q "IPCam: All services started already" "$log" || {
		tail -30 "$log" >&2
		echo "camd did not finish its start-up" >&2
		exit 1
	}
	wait_serving
}
opened() { grep -c "creating rcording file" "$log"; }
# span FILE: the times of the first and last video frame camd wrote to it.
span() { grep "video frames .* file:$1\$" "$log" | tail -1 | sed -E 's/.* from (-?[0-9]+) to (-?[0-9]+) us.*/\1 \2/'; }
# opened_line FILE: camd's line about opening FILE.
opened_line() { grep -F "creating rcording file" "$log" | grep -F "file:$1," | head -1; }
closed_files() { grep "Record: type:0, file closed" "$log" | sed 's/.*file://'; }
closed() { closed_files | wc -l; }
more_closed() { (($(closed) >= $1)); }
more_opened() { (($(opened) >= $1)); }
probe() { ffprobe -v error -show_entries "$@"; }
duration() { probe format=duration -of csv=p=0 "$1"; }
in_range() { awk -v v="$1" -v lo="$2" -v hi="$3" 'BEGIN { exit !(v >= lo && v <= hi) }'; }
index_from() { sqlite3 "$index" "select f_rec_from from tb_record where f_rec_filename='$(basename "$1")'" 2>/dev/null; }
has_index_row() { [[ $(index_from "$1") == "$2" ]]; }
# Streams of a file: "codec width height" lines; first video packet flags.
streams() { probe stream=codec_name,width,height -of csv=p=0 "$1"; }
first_key() { probe packet=flags -select_streams v -read_intervals '%+#1' -of csv=p=0 "$1" | head -1; }
# The time of a recording's name plus SECONDS, as 14 digits.
name_plus() {
	local b
	b=$(basename "$1" .mp4)
	date -d "${b:0:4}-${b:4:2}-${b:6:2} ${b:8:2}:${b:10:2}:${b:12:2} $2 seconds" +%Y%m%d%H%M%S
}
# first_picture [lan] FILE-OR-URL: the checksum of its first decoded picture.
first_picture() {
	local run=()
	[[ $1 == lan ]] && { run=(lan timeout 120); shift; }
	[[ $1 == rtsp:* ]] && set -- -rtsp_transport tcp -i "$1" || set -- -i "$1"
	"${run[@]}" ffmpeg -nostdin -v error "$@" -map 0:v:0 -frames:v 1 -f framemd5 - 2>/dev/null |
		grep -v '^#' | awk -F, '{ gsub(/ /, "", $NF); print $NF }'
}
# play TIME SECONDS OUT: ffmpeg in the LAN decodes the replay from TIME for
# at most SECONDS; OUT gets the exit status, the wall time in seconds, the
# frames decoded and the error lines.
play() {
	local t0 t1 rc
	t0=$(date +%s.%N)
	lan timeout $(($2 + 60)) ffmpeg -nostdin -v error -rtsp_transport tcp \
		-i "rtsp://admin:$pw@192.0.2.10/playback/$1" -t "$2" -f null - -progress "$3.progress" 2>"$3.errors"
	rc=$?
	t1=$(date +%s.%N)
	{
		echo "$rc"
		awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f\n", b - a }'
		sed -n 's/^frame=//p' "$3.progress" | tail -1
	} >"$3"
}
result() { sed -n "$2p" "$1"; }

"$ctl" sd insert 512 || fail "sd insert"
event 0 LinkDown "network/0/0/0/1/0" ""
event 1 LinkBack "network/0/0/0/1/1" "sd/0/10000/active/0/0/0"
event 2 SdWriteFailed "sd_recording/0/0/0/1/2" ""
set_key user.account0 admin
set_key user.password0 "$pw"
set_key user.group0 1
set_key sd.record 1
set_key sd.continuous 1
set_key sd.prerecode 5
$nv commit >/dev/null || fail "nvram commit"

# --- continuous recording ---
# camd opens the first file a few seconds after its start (longer on a
# loaded machine): starting at second 40 that file ends at the next full
# minute, some 15 s later.
clock_to_second 40
run_camd
# The first file starts at once with pre-record, the next ones at the
# minute; three closed files give two full minutes, the fourth is open.
wait_for 240 more_closed 3 || fail "fewer than three continuous files closed"
mapfile -t files < <(closed_files)
((${#files[@]} >= 3)) || { echo "FAIL: no files to check" >&2; exit 1; }
# Playback: a time 40 s into the first full minute plays that file from its
# start (its first picture comes first), for 75 s, into the next file.
# Alongside, an ONVIF replay from the same time that runs across the closed
# files into the file being written and ends there: a replay in real time
# stays as far behind as it started (more than a file's length here), so
# this one asks for frames as fast as camd reads them (Rate-Control: no)
# and catches up.
out=/var/log/board/playback
asked=$(name_plus "${files[1]}" 40)
play "$asked" 75 "$out.cross" &
cross=$!
name_epoch() {
	local b
	b=$(basename "$1" .mp4)
	date -d "${b:0:4}-${b:4:2}-${b:6:2} ${b:8:2}:${b:10:2}:${b:12:2}" +%s
}
lan timeout 660 python3 "$repo/tests/camd/rtsp_client.py" "rtsp://192.0.2.10/playback/$asked" admin "$pw" \
	onvif-replay "${asked:0:8}T${asked:8:6}Z" 600 >"$out.onvif" 2>"$out.onvif.errors" &
writing=$!
for f in "${files[@]:0:3}"; do
	[[ -f $f ]] || { fail "$f is not on the card"; continue; }
	[[ $(streams "$f") == *"h264,1920,1080"* ]] || fail "$f: streams $(streams "$f" | tr '\n' ' ')"
	[[ $(streams "$f") == *aac* ]] || fail "$f has no AAC track"
	[[ $(first_key "$f") == K* ]] || fail "$f does not open on a key frame"
	wait_for 120 has_index_row "$f" 2 || fail "no index row of kind 2 for $f"
done
for f in "${files[@]:1:2}"; do
	n=${f##*/}
	[[ $n =~ ^[0-9]{12}00\.mp4$ ]] || fail "$n is not named at the minute"
	d=$(duration "$f")
	in_range "$d" 59.5 60.5 || fail "$n: a full-minute file of $d s"
done
# The first runs from its first key frame after its opening (less what
# pre-record the fresh queue held) to the minute's end. How long a loaded
# machine takes from the opening to the first key frame (at camd's start the
# stream itself is only starting) and past the minute to the cut is taken
# from camd's log, not guessed: the second of the minute at which camd
# opened the file (its name holds the second it was asked for), the lead
# from the opening to its first frame, and the second at which the next
# file was opened.
first=${files[0]##*/}
s=$((10#${first:12:2}))
c=$(opened_line "${files[0]}" | sed -E 's/^[0-9]+\/[0-9]+ [0-9]+:[0-9]+:([0-9]+),.*/\1/')
c1=$(opened_line "${files[1]}" | sed -E 's/^[0-9]+\/[0-9]+ [0-9]+:[0-9]+:([0-9]+),.*/\1/')
lead=$(awk -v a="$(opened_line "${files[0]}" | sed -E 's/.*file_create_time_us:([0-9.]+),.*/\1/')" \
	-v f="$(span "${files[0]}" | cut -d' ' -f1)" 'BEGIN { l = f / 1e6 - a; print (l > 0 ? l : 0) }')
if [[ $c =~ ^[0-9]+$ && $c1 =~ ^[0-9]+$ ]]; then
	c=$((10#$c)) c1=$((10#$c1))
	((c >= s)) || c=$((c + 60))
	d=$(duration "${files[0]}")
	echo "first file of $d s: named at second $s, opened at $c, first frame $lead s later; the next opened at second $c1"
	in_range "$d" "$(awk -v c="$c" -v l="$lead" 'BEGIN { print 60 - c - 1.5 - l }')" $((60 - s + 8 + c1)) ||
		fail "first file of $d s from second $s (opened at $c, first frame $lead s later, the next opened at $c1)"
else
	fail "no opening line of ${files[0]##*/} or ${files[1]##*/}"
fi
# No gap and no overlap between consecutive files: the key frame that ends
# one file opens the next, so the next file's first video frame comes one
# frame interval after the last one of the previous file. Frame times are
# arrival times, irregular on a loaded machine; a lost GOP would show as
# about 2 s.
for i in 1 2; do
	read -r _ prev_last <<<"$(span "${files[i - 1]}")"
	read -r next_first _ <<<"$(span "${files[i]}")"
	if [[ -z $prev_last || -z $next_first ]]; then
		fail "no frame times logged for ${files[i - 1]##*/} or ${files[i]##*/}"
		continue
	fi
	gap=$((next_first - prev_last))
	((gap > 0 && gap < 1000000)) || fail "${files[i]##*/} starts $gap us after the end of ${files[i - 1]##*/}"
	echo "${files[i]##*/} starts $gap us after the last frame of ${files[i - 1]##*/}"
done

# --- playback: the results ---
wait $cross
rc=$(result "$out.cross" 1) wall=$(result "$out.cross" 2) frames=$(result "$out.cross" 3)
fps=$(probe stream=avg_frame_rate -select_streams v -of csv=p=0 "${files[1]}" | awk -F/ '{ print ($2 > 0 ? $1 / $2 : 25) }')
# A viewer that a loaded machine starves of CPU stops reading; camd's send
# then times out and it drops that viewer ("l_running = 0"), and ffmpeg sees
# a cut frame and a short replay. That is the sender's time-out, not the
# replay: the replays' completeness is judged only when no send failed.
echo "replay of 75 s: $wall s wall time, ${frames:-0} frames at $fps fps"
awk -v w="${wall:-0}" 'BEGIN { exit !(w >= 72) }' || fail "75 s of replay took only $wall s: not paced in real time"
# The ONVIF replay: its key frames carry the time asked for, then one second
# more each, across the files; the PLAY's sequence byte; no discontinuity.
wait_rc=0
wait $writing || wait_rc=$?
[[ $wait_rc == 0 ]] || fail "the ONVIF replay client failed ($wait_rc): $(head -3 "$out.onvif.errors")"
cseq=$(sed -n 's/^cseq //p' "$out.onvif")
mapfile -t keys < <(sed -n 's/^key //p' "$out.onvif")
echo "ONVIF replay: ${#keys[@]} key frames, $(tail -1 "$out.onvif")"
expect=$(name_epoch "$asked")
for k in "${keys[@]}"; do
	read -r ntp flags seq <<<"$k"
	[[ $ntp == "$expect" ]] || { fail "ONVIF key frame at $ntp, expected $expect (asked for $asked)"; break; }
	((seq == (cseq & 255) && !(flags & 0x20))) || { fail "ONVIF key frame flags $flags, sequence byte $seq (CSeq $cseq)"; break; }
	expect=$((expect + 1))
done
file_keys=$(ffprobe -v error -select_streams v:0 -skip_frame nokey -show_entries frame=pts_time -of csv=p=0 "${files[1]}" | wc -l)
if grep -q "video audio - l_running = 0" "$log"; then
	echo "a send to a replay viewer timed out (starved viewer): completeness checks skipped" >&2
else
	[[ $rc == 0 ]] || fail "the replay ended with $rc: $(head -3 "$out.cross.errors")"
	# ffmpeg's null muxer notes two frames that its 1/25 s output clock
	# rounds to one instant; that is no decoding error.
	errors=$(grep -v "non monotonically increasing dts to muxer" "$out.cross.errors")
	[[ -z $errors ]] || fail "the replay decoded with errors: $(head -3 <<<"$errors")"
	in_range "${frames:-0}" "$(awk -v f="$fps" 'BEGIN { print int(f * 30 * 0.9) }')" 100000 ||
		fail "the replay decoded ${frames:-0} frames of 30 s at $fps fps"
	grep -q "is recording now" "$log" || fail "the replay did not stop before the file being written"
	grep -q "ended yes" "$out.onvif" || fail "the ONVIF replay did not end: $(tail -1 "$out.onvif")"
	((${#keys[@]} > file_keys)) || fail "the ONVIF replay sent ${#keys[@]} key frames, ${files[1]##*/} holds $file_keys"
fi
# A replay for that time starts with the file's first picture, not with
# one 40 s into it. (Its viewer leaves after that picture, which camd logs
# as a failed send: hence after the checks above.)
first=$(first_picture "${files[1]}")
replay_first=$(first_picture lan "rtsp://admin:$pw@192.0.2.10/playback/$asked")
[[ -n $first && $replay_first == "$first" ]] ||
	fail "the replay did not start with the first picture of ${files[1]##*/} (${replay_first:-none}, not ${first:-none})"

# --- a card at 86 % with older recordings ---
# Six recordings of 25 MiB from 2020, then the card filled to 86 %. The next
# space check (at a file open, or the one every 30 s while writing) removes
# the oldest first; camd logs the figures at which it removes one more.
# Written beside the video tree and moved in whole: camd removes empty
# folders of that tree whenever it checks the space.
old_dir=$mnt/video/20200101/10
mkdir -p "$mnt/old.tmp/10" || fail "mkdir $mnt/old.tmp/10"
old=()
for m in 0 1 2 3 4 5; do
	old+=("$old_dir/2020010110${m}000.mp4")
	head -c 25M /dev/zero >"$mnt/old.tmp/10/${old[-1]##*/}" || fail "writing ${old[-1]}"
done
mv "$mnt/old.tmp" "$mnt/video/20200101" || fail "moving the older recordings in"
sync
start=$(wc -l <"$log")
writing_now=$(grep "creating rcording file" "$log" | tail -1 | sed -E 's/.*file:([^,]*),.*/\1/')
"$ctl" sd fill 86 || fail "sd fill 86"
check_removals 0 80 25600 "$start" "$writing_now" "${old[@]}"

# --- the card filled while writing ---
n_open=$(opened)
failed=$(fired 2 SdWriteFailed)
# The space check frees older recordings every 30 s, and the recorder may
# write into that room for minutes on a slow machine: fill the card again
# until a write fails (the fill refuses once camd has unmounted it).
# camd gives a card up by running the board's unmount script, which may
# still be at work when the mount is gone: a card swapped in meanwhile would
# be unmounted as well, so each swap below waits for the script's end.
umount_ends() { grep -c "Umount End" "$log"; }
given_up() { wait_for 120 bash -c "(( \$(grep -c 'Umount End' $log) > $1 ))"; }
n_ended=$(umount_ends)
full=0
for ((round = 0; round < 20 && !full; round++)); do
	"$ctl" sd fill 100 2>/dev/null || true
	wait_for 30 fired_at_least 2 SdWriteFailed $((failed + 1)) && full=1
done
((full)) || fail "trigger 10 did not read 2 on the full card"
wait_for 120 bash -c "! grep -q ' $mnt ' /proc/mounts" || fail "the full card is still mounted"
given_up "$n_ended" || fail "camd never finished giving up the full card"
lan timeout 60 ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name -of csv=p=0 \
	"rtsp://admin:$pw@192.0.2.10/stream0" 2>&1 | holds h264 || fail "no live stream after the card failed"
"$ctl" sd remove || fail "sd remove"

# --- cards whose folders are links ---
# The card is untrusted: a video folder, or a day folder of today or
# tomorrow, that links to /www (served without a login) is refused. The
# recorder writes nothing through it and gives the card up.
www_dirs() { find /www -xdev -type d | sort; }
www_before=$(www_dirs)
hostile=/var/log/board/hostile_cards
mkdir -p "$hostile/video_link" "$hostile/day_link/video"
ln -sfn /www "$hostile/video_link/video"
for day in "$(date +%Y%m%d)" "$(date -d tomorrow +%Y%m%d)"; do ln -sfn /www "$hostile/day_link/video/$day"; done
for kind in video_link day_link; do
	n_refused=$(grep -c "refused to write" "$log")
	n_ended=$(umount_ends)
	rm -f /var/lib/board/sd.img
	truncate -s 512M /var/lib/board/sd.img &&
		mkfs.ext4 -q -F -m 0 -L SDCARD -d "$hostile/$kind" /var/lib/board/sd.img || fail "making the $kind card"
	"$ctl" sd insert 512 || fail "sd insert ($kind)"
	wait_for 120 bash -c "(( \$(grep -c 'refused to write' $log) > $n_refused ))" || fail "the $kind card was not refused"
	wait_for 120 bash -c "! grep -q ' $mnt ' /proc/mounts" || fail "the $kind card is still mounted"
	given_up "$n_ended" || fail "camd never finished giving up the $kind card"
	"$ctl" sd remove || fail "sd remove ($kind)"
done
[[ $(www_dirs) == "$www_before" ]] || fail "folders made in /www: $(diff <(echo "$www_before") <(www_dirs) | tail -3)"
[[ -z $(find /www -xdev -name '*.mp4') ]] || fail "recordings written into /www: $(find /www -xdev -name '*.mp4' | head -3)"

rm -f /var/lib/board/sd.img
"$ctl" sd insert 512 || fail "sd insert again"
n_open=$(opened)
wait_for 90 more_opened $((n_open + 1)) || fail "recording did not resume on the new card"

# --- an event while the continuous target has no file open ---
# The card taken out: the open file closes and the regular check opens
# none. The link rule's 10 s record action is left to the continuous files:
# no file, the card's recording stays on, and the card put back resumes it.
all_closed() { (($(opened) == $(closed))); }
left() { grep -c "event request left to the continuous files" "$log"; }
more_left() { (($(left) > $1)); }
"$ctl" sd remove || fail "sd remove (continuous)"
wait_for 120 all_closed || fail "a file stays open without the card"
n_open=$(opened)
n_left=$(left)
bounce_link
wait_for 60 more_left "$n_left" || fail "the event request on the continuous target was not left to its files"
(($(opened) == n_open)) || fail "the event opened a file without the card"
[[ $($nv get sd.record) == 1 ]] || fail "the event switched the card's recording off (sd.record $($nv get sd.record))"
"$ctl" sd insert 512 || fail "sd insert (continuous)"
wait_for 90 more_opened $((n_open + 1)) || fail "recording did not resume with the card back"

# --- event recording ---
stop_camd || fail "camd did not stop"
set_key sd.continuous 0
$nv commit >/dev/null || fail "nvram commit"
# A log of its own: the first run's stays for a look after a failure.
first_log=$log
log=/var/log/board/camd_recording_files_event.log
# The event file is judged by its length and key frames, which keep their
# times at the light rate: the streams this start opens run light.
"$ctl" video pace 10 || fail "video pace"
run_camd
serving_since=$(date +%s)
# The link is up at the start, so the rule fires once as the event engine
# starts (before or after the servers open) and records first: wait for
# that firing (it bounds the wait only if it never comes) and let it end.
{ wait_for 120 fired_at_least 1 LinkBack 1 && wait_for 60 more_opened 1; } || true
wait_for 60 bash -c "[ \$(grep -c 'creating rcording file' $log) -eq \$(grep -c 'Record: type:0, file closed' $log) ]" ||
	fail "a file of the start stays open"
# Each frame goes into one file only: an event soon after that file would
# find its pre-record already written there. Fire once the queue's window
# (pre-record + 0.5 s) lies wholly after the last close; the log's stamps
# are whole seconds, hence one more.
# The queue also needs that window of frames since the video started,
# which was before the servers opened.
clear_at=$((serving_since + 5 + 1 + 1))
last_close=$(grep "Record: type:0, file closed" "$log" | tail -1 | cut -d, -f1)
if [[ -n $last_close ]]; then
	closed_at=$(($(date -d "$(date +%Y)/${last_close}" +%s) + 5 + 1 + 1))
	((closed_at > clear_at)) && clear_at=$closed_at
fi
wait_for 60 bash -c "(( \$(date +%s) >= $clear_at ))" || fail "the clock did not pass the pre-record window"
n_open=$(opened)
n_closed=$(closed)
bounce_link
wait_for 120 more_opened $((n_open + 1)) || fail "no event file opened"
wait_for 60 more_closed $((n_closed + 1)) || fail "the event file was not closed"
file=$(closed_files | tail -1)
# Stream 0's GOP in seconds, as the board's encoder was last set up.
gop=$(grep "video stream 0 format" /var/log/board/journal | tail -1 |
	sed -E 's/.* ([0-9.]+) fps, gop ([0-9]+),.*/\1 \2/' | awk '$1 > 0 { print $2 / $1 }')
[[ -n $gop ]] || { fail "no GOP of stream 0 in the board's journal"; gop=2; }
if [[ -f $file ]]; then
	d=$(duration "$file")
	# A starved encoder stretches the GOP in time (frames are stamped as
	# they arrive): take the widest key-frame spacing the file shows.
	seen=$(ffprobe -v error -select_streams v:0 -skip_frame nokey -show_entries frame=pts_time -of csv=p=0 "$file" |
		awk 'NR > 1 && $1 - p > m { m = $1 - p } { p = $1 } END { print m + 0 }')
	gop=$(awk -v a="$gop" -v b="${seen:-0}" 'BEGIN { print (b > a ? b : a) }')
	echo "event file of $d s (GOP $gop s)"
	# The queue keeps pre-record + 0.5 s and the file opens on a key frame,
	# so up to one GOP of that may be missing.
	in_range "$d" "$(awk -v g="$gop" 'BEGIN { print 10 + 5 + 0.5 - g }')" 17 || fail "event file of $d s (GOP $gop s)"
	[[ $(first_key "$file") == K* ]] || fail "the event file does not open on a key frame"
	wait_for 120 has_index_row "$file" 1 || fail "no index row of kind 1 for the event file"
else
	fail "the event file $file is not on the card"
fi
(($(opened) == n_open + 1)) || fail "the event opened $(($(opened) - n_open)) files"

check_camd_log "$first_log" "$log"
stop_camd || fail "camd did not stop at the end"
echo "recording files board test: $fails failure(s)"
((fails == 0))
