#!/bin/bash
# A long event recording on one board (camd with sd.continuous 0, pre-record
# 5): a rule records 130 s when the link goes down. The event goes on in new
# files, each opened about 59.5 s after the one before: three files, checked
# with ffprobe (H.264 1920x1080 with the AAC track, a key frame first), each
# with an index row of kind 1; the next file starts with the frame after the
# last one of the previous file; together they hold the pre-record and the
# 130 s, and the last one ends with the event. The files are 0640 in
# folders 0750; before the first account /sdfile needs a login too.
# Frame and file times below are camd's own (its log, monotonic seconds), so
# the checks hold however slowly a loaded machine delivers the frames.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
nv="$repo/board/ctl nvram"
log=/var/log/board/camd_recording_event.log
syslog_db=/etc/ipcam/nvram/syslog.db
mnt=/media/mmcblk1p1
index=$mnt/recording_db.db
fails=0
fail() {
	echo "FAIL: $*" >&2
	fails=$((fails + 1))
}
set_key() { $nv set "$1" "$2" >/dev/null || fail "nvram set $1"; }
row() { echo "#$1 event($2),#1 condition triggered"; }
fired() { sqlite3 "$syslog_db" "select count(*) from log_tb where log_tb_info='$(row "$1" "$2")'" 2>/dev/null || echo 0; }
fired_at_least() { (($(fired "$1" "$2") >= $3)); }
opened() { grep -c "creating rcording file" "$log"; }
closed_files() { grep "Record: type:0, file closed" "$log" | sed 's/.*file://'; }
closed() { closed_files | wc -l; }
all_closed() { (($(opened) == $(closed))); }
more_closed() { (($(closed) >= $1)) && all_closed; }
probe() { ffprobe -v error -show_entries "$@"; }
duration() { probe format=duration -of csv=p=0 "$1"; }
in_range() { awk -v v="$1" -v lo="$2" -v hi="$3" 'BEGIN { exit !(v >= lo && v <= hi) }'; }
index_from() { sqlite3 "$index" "select f_rec_from from tb_record where f_rec_filename='$(basename "$1")'" 2>/dev/null; }
has_index_row() { [[ $(index_from "$1") == "$2" ]]; }
streams() { probe stream=codec_name,width,height -of csv=p=0 "$1"; }
first_key() { probe packet=flags -select_streams v -read_intervals '%+#1' -of csv=p=0 "$1" | head -1; }
name_epoch() {
	local b
	b=$(basename "$1" .mp4)
	date -d "${b:0:4}-${b:4:2}-${b:6:2} ${b:8:2}:${b:10:2}:${b:12:2}" +%s
}
# Seconds (monotonic, as camd logs them) at which FILE was opened, and the
# first and last video frame written into it.
created_at() { grep "creating rcording file.* file:$1," "$log" | tail -1 | sed -E 's/.*file_create_time_us:([0-9.]+),.*/\1/'; }
span() {
	grep "video frames .* file:$1\$" "$log" | tail -1 |
		sed -E 's/.* from (-?[0-9]+) to (-?[0-9]+) us.*/\1 \2/' | awk '{ printf "%.6f %.6f\n", $1 / 1e6, $2 / 1e6 }'
}
calc() { awk "BEGIN { print $* }"; }

"$ctl" sd insert 512 || fail "sd insert"
n=0000
set_key "event.name$n" LinkDown
set_key "event.event$n" 1
set_key "event.c_time${n}0000" "1,0,0,0,0"
set_key "event.c_trigger${n}0000" "network/0/0/0/1/0"
set_key "event.c_schedule${n}0000" "0,7/0/86400"
# 130 s and the 5 s before them pass two cuts at 59.5 s: a third file of
# some 15 s, enough to show where the event ends.
set_key "event.c_action${n}0000" "sd/0/130000/active/0/0/0"
set_key sd.record 1
set_key sd.continuous 0
set_key sd.prerecode 5
$nv commit >/dev/null || fail "nvram commit"

"$build/bin/camd" -l 7 >"$log" 2>&1 || { tail -20 "$log" >&2; echo "camd did not start" >&2; exit 1; }
wait_for 300 grep -q "IPCam: All services started already" "$log" || {
	tail -30 "$log" >&2
	echo "camd did not finish its start-up" >&2
	exit 1
}
wait_serving
# The link is up at the start, so the rule should not have recorded; if it
# did, that recording ends first.
wait_for 300 all_closed || fail "a file of the start stays open"
# The pre-record window (5.5 s) fills from the moment the frames come: the
# recorder must have queued that long before the trigger.
ready=$(($(date +%s) + 7))
wait_for 60 bash -c "(( \$(date +%s) >= $ready ))" || fail "the clock did not pass the pre-record window"
n_open=$(opened)
n_closed=$(closed)
downs=$(fired 0 LinkDown)
lan ip link set eth0 down || fail "link down"
wait_for 60 fired_at_least 0 LinkDown $((downs + 1)) || fail "the link going down was not seen"
lan ip link set eth0 up || fail "link up"
wait_for 60 bash -c "(( \$(grep -c 'creating rcording file' $log) > $n_open ))" || fail "no event file opened"
# 130 s of event in real time, then the last file's close: wait for three
# closed files and nothing left open.
wait_for 900 more_closed $((n_closed + 3)) || fail "three files of the event were not closed"
trigger=$(grep "Record: trigger record" "$log" | tail -1)
start=$(sed -E 's/.*start_frame_time_us: ([0-9.]+),.*/\1/' <<<"$trigger")
end=$(sed -E 's/.*end_frame_time_us: ([0-9.]+).*/\1/' <<<"$trigger")
[[ $start =~ ^[0-9.]+$ && $end =~ ^[0-9.]+$ ]] || { fail "no trigger line in the log: $trigger"; start=0 end=0; }
mapfile -t files < <(closed_files | tail -n +$((n_closed + 1)))
echo "event of $(calc "$end - $start") s from the trigger's window start; files: ${files[*]##*/}"
((${#files[@]} == 3)) || fail "the event made ${#files[@]} files, not three"
(($(opened) == n_open + 3)) || fail "the event opened $(($(opened) - n_open)) files"
gop=$(grep "video stream 0 format" /var/log/board/journal | tail -1 |
	sed -E 's/.* ([0-9.]+) fps, gop ([0-9]+),.*/\1 \2/' | awk '$1 > 0 { print $2 / $1 }')
[[ -n $gop ]] || { fail "no GOP of stream 0 in the board's journal"; gop=2; }
# A starved encoder stretches the GOP in time (frames are stamped as they
# arrive): take the widest key-frame spacing the first file shows.
if [[ -f ${files[0]} ]]; then
	seen=$(ffprobe -v error -select_streams v:0 -skip_frame nokey -show_entries frame=pts_time -of csv=p=0 "${files[0]}" |
		awk 'NR > 1 && $1 - p > m { m = $1 - p } { p = $1 } END { print m + 0 }')
	gop=$(awk -v a="$gop" -v b="${seen:-0}" 'BEGIN { print (b > a ? b : a) }')
fi

total=0
for f in "${files[@]}"; do
	n=${f##*/}
	[[ -f $f ]] || { fail "$n is not on the card"; continue; }
	s=$(streams "$f")
	[[ $s == *"h264,1920,1080"* ]] || fail "$n: streams $(tr '\n' ' ' <<<"$s")"
	[[ $s == *aac* ]] || fail "$n has no AAC track"
	[[ $(first_key "$f") == K* ]] || fail "$n does not open on a key frame"
	wait_for 120 has_index_row "$f" 1 || fail "no index row of kind 1 for $n"
	d=$(duration "$f")
	echo "$n: $d s"
	total=$(calc "$total + ${d:-0}")
done

# Each file after the first opens where the one before reached 59.5 s after
# its opening: on the first key frame in the second after that, or, without
# one, the first frame two seconds after it (then the next key frame opens
# the new file, at most a GOP on). The opening in between was forced.
for i in 1 2; do
	((${#files[@]} > i)) || break
	c=$(created_at "${files[i - 1]}")
	read -r _ prev_last <<<"$(span "${files[i - 1]}")"
	read -r next_first _ <<<"$(span "${files[i]}")"
	if [[ -z $c || -z $prev_last || -z $next_first ]]; then
		fail "no opening or frame times logged for ${files[i - 1]##*/} or ${files[i]##*/}"
		continue
	fi
	cut=$(calc "$next_first - $c")
	echo "${files[i]##*/} starts $cut s after ${files[i - 1]##*/} was opened"
	in_range "$cut" 59.5 "$(calc "59.5 + 2 + $gop + 0.1")" || fail "${files[i]##*/} starts $cut s after the previous file opened"
	gap=$(calc "$next_first - $prev_last")
	in_range "$gap" 0.000001 1 || fail "${files[i]##*/} starts $gap s after the end of ${files[i - 1]##*/}"
	(($(name_epoch "${files[i]}") - $(name_epoch "${files[i - 1]}") >= 59)) ||
		fail "${files[i]##*/} is named less than 59 s after ${files[i - 1]##*/}"
done

# Pre-record and event: the first frame lies within the window the trigger
# asked for (the queue keeps pre-record + 0.5 s; the file opens on a key
# frame; a worker busy at the trigger may open it up to a second late), the
# last closes the event (a key frame in the second after its
# end, or any frame two seconds after it).
if ((${#files[@]} == 3)); then
	read -r first _ <<<"$(span "${files[0]}")"
	read -r _ last <<<"$(span "${files[2]}")"
	echo "frames from $(calc "${first:-0} - $start") s to $(calc "${last:-0} - $start") s of the window"
	in_range "${first:-0}" "$start" "$(calc "$start + 0.5 + $gop + 1")" ||
		fail "the first frame is $(calc "${first:-0} - $start") s into the window (GOP $gop s)"
	in_range "${last:-0}" "$(calc "$end - 1")" "$(calc "$end + 2.1")" ||
		fail "the last frame is $(calc "${last:-0} - $end") s from the event's end"
	# The files together: the pre-record (less up to one GOP) and the 130 s.
	in_range "$total" "$(calc "130 + 5.5 - $gop - 1.5")" "$(calc "$end - $start + 2.5")" ||
		fail "the files hold $total s together (GOP $gop s)"
fi

# Recordings 0640 in folders 0750 (camd runs with umask 0).
for f in "${files[@]}"; do
	[[ -f $f ]] || continue
	[[ $(stat -c %a "$f") == 640 ]] || fail "${f##*/} has mode $(stat -c %a "$f")"
	for dir in "$(dirname "$f")" "$(dirname "$(dirname "$f")")" "$mnt/video"; do
		[[ $(stat -c %a "$dir") == 750 ]] || fail "$dir has mode $(stat -c %a "$dir")"
	done
done
# No account exists: the recordings behind the web links still need a
# login, which nobody can give yet; so does the index database.
if ((${#files[@]})); then
	for path in "/sdfile/${files[0]#"$mnt"/}" /sdfile/recording_db.db; do
		request "$path"
		[[ $(status) == 401 ]] || fail "$path without a login, before the first account: $(status)"
		request --digest -u admin:admin "$path"
		[[ $(status) == 401 ]] || fail "$path with made-up credentials, before the first account: $(status)"
	done
fi

check_camd_log "$log"
echo "recording event board test: $fails failure(s)"
((fails == 0))
