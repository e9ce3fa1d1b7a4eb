#!/bin/bash
# Recording onto the network share, and the recording letters of the OSD's
# status line, on one board (the share's folder on a disk of its own):
#   - camd starts with no card and no share server: "SD" and "SMB" stand
#     white on black (no storage);
#   - the LAN's smbd started: camd's retry mounts the share and records a
#     file a minute onto it ("SMB" turns red while "SD" stays black); a rule
#     on trigger 12 at 1 fires for the files;
#   - a card put in records too ("SD" red); the index on the card gets a
#     row of kind 2 for each share file closed after that; smbclient in the
#     LAN lists those files on the share and fetches them, and ffprobe finds
#     H.264 1920x1080 with AAC opening on a key frame, a minute long;
#   - the share at 93 % with older recordings: the oldest go until its
#     usage is below 90 % with 111,000 KB free, then one more; the file
#     being written stays;
#   - the card filled until a write fails: "SD" on yellow (storage error),
#     "SMB" still red.
set -uo pipefail
here=$(dirname "$(readlink -f "$0")")
source "$here/../lib/board_test.sh"
source "$here/../lib/recording.sh"
nv="$ctl nvram"
work=/var/tmp/share_test
rm -rf "$work" && mkdir -p "$work"
log=$work/camd.log
syslog_db=/etc/ipcam/nvram/syslog.db
card=/media/mmcblk1p1
share=/var/lib/board/samba/tavik
mnt=/mnt/samba/tavik
pw=Share-Test-7
share_pw='sh4re;pw'
fails=0
fail() {
	echo "FAIL: $*" >&2
	fails=$((fails + 1))
}
die() {
	fail "$*"
	tail -40 "$log" >&2
	exit 1
}
set_key() { $nv set "$1" "$2" >/dev/null || fail "nvram set $1"; }
fired() {
	sqlite3 "$syslog_db" "select count(*) from log_tb where log_tb_info='#$1 event($2),#1 condition triggered'" 2>/dev/null ||
		echo 0
}
fired_at_least() { (($(fired "$1" "$2") >= $3)); }
opened() { grep -c "Record: type:1, creating rcording file" "$log"; }
closed_files() { grep "Record: type:1, file closed" "$log" | sed 's/.*file://'; }
closed() { closed_files | wc -l; }
more_closed() { (($(closed) >= $1)); }
mounted_rw() { grep -E -q "^[^ ]+ $1 [^ ]+ rw[, ]" /proc/mounts; }
probe() { ffprobe -v error -show_entries "$@"; }
in_range() { awk -v v="$1" -v lo="$2" -v hi="$3" 'BEGIN { exit !(v >= lo && v <= hi) }'; }
# The status line of stream 0 (1920x1080) at (0, 5000): its window is
# 960x52 pixels at (0, 540). letters prints the last dump's groups of
# active letters, "COLOUR TEXT;" each (--colours: "COLOUR;" each); active
# letters of one colour side by side make one group ("SD" and "SMB" both
# red read "red SDSMB").
letters() { python3 "$here/osd_letters.py" "$@" "$work/status.png" 0 540 960 52 | tr '\n' ';'; }
# letters_are EXPECTED: the letters read EXPECTED. While the groups'
# colours differ from those expected the letters are not read: the OCR
# costs about a CPU second a look, and some waits below last half a minute.
letters_are() {
	local want
	want=$(sed -E 's/ [^;]*;/;/g' <<<"$1")
	"$ctl" osd dump 0 "$work/status.png" >/dev/null || { seen="(no overlay dump)"; return 1; }
	seen=$(letters --colours)
	[[ $seen == "$want" ]] || { seen="$seen (colours only)"; return 1; }
	seen=$(letters)
	[[ $seen == "$1" ]]
}
# smb CMD: an smbclient command on the share, from the LAN.
smb() { lan smbclient //192.0.2.1/tavik -U "cam%$share_pw" -c "$1" 2>&1; }

# --- settings before camd starts (the board boots without it) ---
"$ctl" samba disk 1536 || die "samba disk"
for kv in samba.server=192.0.2.1 samba.directory=/tavik samba.account=cam samba.record=1 samba.continuous=1 \
	samba.prerecode=5 samba.osd=1 sd.record=1 sd.continuous=1 sd.prerecode=5 sd.osd=1 \
	osd.status=1 osd.status.startx=0 osd.status.starty=5000 \
	user.account0=admin user.password0=$pw user.group0=1; do
	set_key "${kv%%=*}" "${kv#*=}"
done
set_key samba.password "$share_pw"
set_key event.name0000 ShareRecording
set_key event.event0000 1
set_key event.c_time00000000 "1,0,0,0,0"
set_key event.c_trigger00000000 "samba_recording/0/0/0/1/1"
set_key event.c_schedule00000000 "0,7/0/86400"
set_key event.c_action00000000 ""
$nv commit >/dev/null || die "nvram commit"
# camd looks for the share as it starts and, not finding it, a minute
# later: the share is mounted at some 6 s of the minute after the second
# camd starts at (later on a loaded machine), and its first file ends at
# the next full minute. Starting at second 40 makes that first file a
# short one.
clock_to_second 40
start_camd -l 7

# --- no storage: both groups of letters on black ---
within 60 letters_are "black SDSMB;" || fail "with no card and no share the letters read '$seen'"

# --- the share: mounted by the retry, a file a minute ---
"$ctl" samba start cam "$share_pw" || die "samba start"
wait_for 180 mounted_rw "$mnt" || die "the share was not mounted"
wait_for 120 bash -c "(( \$(grep -c 'Record: type:1, creating rcording file' $log) >= 1 ))" ||
	die "nothing recorded onto the share"
within 60 letters_are "black SD;red SMB;" || fail "recording onto the share, no card: the letters read '$seen'"
wait_for 60 fired_at_least 0 ShareRecording 1 || fail "trigger 12 did not read 1 for the first share file"

# --- a card as well ---
"$ctl" sd insert 512 || die "sd insert"
wait_for 120 bash -c "grep -q 'Record: type:0, creating rcording file' $log" || fail "nothing recorded onto the card"
within 60 letters_are "red SDSMB;" || fail "recording onto both: the letters read '$seen'"
# Share files closed from now on have their index rows on the card; the
# first file on the share began when it was mounted, the later ones at the
# minute.
n=$(closed)
((n > 0)) || n=1
wait_for 240 more_closed $((n + 2)) || die "fewer than two share files closed with the card in"
mapfile -t files < <(closed_files | tail -n +$((n + 1)))
# Each open reports trigger 12 at 1: the rule fired for every file so far.
wait_for 60 fired_at_least 0 ShareRecording $((n + 2)) ||
	fail "the rule on trigger 12 fired $(fired 0 ShareRecording) times for $(opened) share files"
listing=$(smb "recurse; ls video")
for f in "${files[@]:0:2}"; do
	name=${f##*/}
	rel=${f#"$mnt"/}
	[[ $f == "$mnt"/video/* ]] || { fail "$f is not below the share's video folder"; continue; }
	[[ $listing == *"$name"* ]] || fail "smbclient does not list $name: $(tail -5 <<<"$listing")"
	smb "get $rel $work/$name" >/dev/null
	[[ -s $work/$name ]] || { fail "smbclient did not fetch $rel"; continue; }
	cmp -s "$work/$name" "$share/$rel" || fail "$name fetched over SMB differs from the share's folder"
	streams=$(probe stream=codec_name,width,height -of csv=p=0 "$work/$name")
	[[ $streams == *"h264,1920,1080"* && $streams == *aac* ]] || fail "$name: streams $(tr '\n' ' ' <<<"$streams")"
	first=$(probe packet=flags -select_streams v -read_intervals '%+#1' -of csv=p=0 "$work/$name" | head -1)
	[[ $first == K* ]] || fail "$name does not open on a key frame"
	[[ $name =~ ^[0-9]{12}00\.mp4$ ]] || fail "$name is not named at the minute"
	d=$(probe format=duration -of csv=p=0 "$work/$name")
	in_range "$d" 59.5 60.5 || fail "$name: a minute file of $d s"
	row=$(sqlite3 "$card/recording_db.db" "select f_rec_from, f_rec_filename from tb_record where f_rec_path='$f'" 2>&1)
	[[ $row == "2|$name" ]] || fail "index row of $f: '$row'"
done

# --- the share at 93 % with older recordings ---
# Six recordings of 20 MiB from 2020 (allocated, not written: they count as
# used all the same), made beside the video tree and moved in whole, since
# camd removes the empty folders of that tree when it checks the space.
old_dir=$mnt/video/20200101/10
mkdir -p "$share/old.tmp/10" || fail "mkdir old.tmp"
old=()
for m in 0 1 2 3 4 5; do
	old+=("$old_dir/2020010110${m}000.mp4")
	fallocate -l 20M "$share/old.tmp/10/${old[-1]##*/}" || fail "allocating ${old[-1]}"
done
mv "$share/old.tmp" "$share/video/20200101" || fail "moving the older recordings in"
start=$(wc -l <"$log")
writing_now=$(grep "Record: type:1, creating rcording file" "$log" | tail -1 | sed -E 's/.*file:([^,]*),.*/\1/')
"$ctl" samba fill 93 || fail "samba fill 93"
check_removals 1 90 20480 "$start" "$writing_now" "${old[@]}"
mounted_rw "$mnt" || fail "the share is no longer mounted after the removals"

# --- a write to the card failing ---
# The card's space check frees older recordings every 30 s, into which the
# recorder may write for a while on a slow machine: fill it again until a
# write fails and camd gives the card up (the fill refuses after that).
for ((round = 0; round < 20; round++)); do
	"$ctl" sd fill 100 2>/dev/null || true
	within 30 letters_are "yellow SD;red SMB;" && break
done
[[ $seen == "yellow SD;red SMB;" ]] || fail "a card whose write failed, beside the share: the letters read '$seen'"

check_camd_log
echo "recording share board test: $fails failure(s)"
((fails == 0))
