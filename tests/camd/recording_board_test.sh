#!/bin/bash
# The recorder's storage on one board:
#   - first without camd, the storage calls on the simulated SD card
#     (test_camd_recording_board: mount states, free space, format);
#   - then camd with a share and three user events on the SD mount state:
#     the share of the LAN's smbd mounted soon after the start and trigger
#     13 at 1; the card inserted, made read-only and removed while camd
#     runs, each state seen by its event; a refused password retried every
#     60 s; no log holding the password;
#   - the card and the share as untrusted media: links to files and folders
#     off them answer 404 through the web links, so does the index database.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
nv="$repo/board/ctl nvram"
log=/var/log/board/camd_recording.log
db=/etc/ipcam/nvram/syslog.db
password='p,ss;w0rd'
fails=0
fail() {
	echo "FAIL: $*" >&2
	fails=$((fails + 1))
}
set_key() { $nv set "$1" "$2" >/dev/null || fail "nvram set $1"; }
row() { echo "#$1 event($2),#1 condition triggered"; }
fired() { sqlite3 "$db" "select count(*) from log_tb where log_tb_info='$(row "$1" "$2")'" 2>/dev/null || echo 0; }
fired_at_least() { (($(fired "$1" "$2") >= $3)); }
fired_time() {
	sqlite3 "$db" "select log_tb_date from log_tb where log_tb_info='$(row "$1" "$2")' order by log_tb_num desc limit 1"
}
mounted() { grep -q " $1 " /proc/mounts; }
mounted_rw() { grep -E -q "^[^ ]+ $1 [^ ]+ rw[, ]" /proc/mounts; }
# Seconds of the day of a camd log line ("MM/DD hh:mm:ss,...") and of now.
log_second() { awk '{split($2, t, /[:,]/); print t[1] * 3600 + t[2] * 60 + t[3]}' <<<"$1"; }
now_second() { date +%H:%M:%S | awk -F: '{print $1 * 3600 + $2 * 60 + $3}'; }
# Epoch seconds of board journal lines holding TEXT after line SKIP.
journal_times() {
	"$repo/board/ctl" journal | tail -n +$(($1 + 1)) | grep -F "$2" | cut -d' ' -f1 |
		while read -r t; do date -d "${t/T/ }" +%s; done
}

# --- storage calls without camd ---
"$build/tests/test_camd_recording_board" || fail "storage calls on the SD card"

# --- camd ---
event 0 SdReadWrite "sd_mount/0/0/0/1/1"
event 1 SdReadOnly "sd_mount/0/0/0/1/2"
event 2 SdGone "sd_mount/0/0/0/1/0"
event 3 ShareMounted "samba_mount/0/0/0/1/1"
set_key samba.server 192.0.2.1
set_key samba.directory /tavik
set_key samba.account cam
set_key samba.password "$password"
set_key samba.record 1
set_key user.account1 viewer
set_key user.password1 'View-pw1'
set_key user.group1 3
$nv commit >/dev/null || fail "nvram commit"
"$repo/board/ctl" samba start cam "$password" || fail "samba start"

"$build/bin/camd" -l 7 >"$log" 2>&1 || { echo "camd did not start" >&2; exit 1; }
wait_for 120 grep -q "Record: Recording function is initialized" "$log" || {
	tail -30 "$log" >&2
	echo "the recorder did not start" >&2
	exit 1
}

# --- the share, soon after the start ---
wait_for 120 mounted_rw /mnt/samba/tavik || fail "the share is not mounted read-write"
# At the start, not at the next retry a minute later: camd's first attempt
# mounted it (however long a loaded machine took to make it).
wait_for 120 grep -q "Connect to samba server" "$log"
grep -m1 "Connect to samba server" "$log" | holds "Connect to samba server Success" ||
	fail "the share was not mounted by the first attempt: $(grep "Connect to samba server" "$log" | head -3)"
wait_for 120 fired_at_least 3 ShareMounted 1 || fail "trigger 13 did not read 1"
echo probe >/mnt/samba/tavik/probe.txt && [[ -f /var/lib/board/samba/tavik/probe.txt ]] ||
	fail "the mount does not lead to the share's folder"

# --- the SD card while camd runs ---
gone=$(fired 2 SdGone)
seen() { grep "Record: type:0, storage mounted, root:/media" "$log" | grep -c "status:$1"; }
before=$(seen 1)
"$repo/board/ctl" sd insert 256 || fail "sd insert"
inserted=$(now_second)
mounted_rw /media/mmcblk1p1 || fail "/media/mmcblk1p1 is not mounted read-write"
wait_for 120 sh -c "[ \$(grep 'Record: type:0, storage mounted, root:/media' $log | grep -c status:1) -gt $before ]" ||
	fail "the recorder did not see the card"
line=$(grep "Record: type:0, storage mounted, root:/media" "$log" | grep "status:1" | tail -n 1)
took=$(($(log_second "$line") - inserted))
((took <= 30)) || fail "trigger 11 read 1 only $took s after the card was mounted"
wait_for 120 fired_at_least 0 SdReadWrite 1 || fail "no record of trigger 11 at 1"
# Recordings through the web link: for logged-in users only.
mkdir -p /media/mmcblk1p1/video/20240101/00 && echo clip >/media/mmcblk1p1/video/20240101/00/20240101000000.mp4
wait_for 10 test -L /www/sdfile || ln -s /media/mmcblk1p1 /www/sdfile
web() { "$repo/board/ctl" lan -- curl -s -o /dev/null -w '%{http_code}' --max-time 20 "$@"; }
st=$(web "$cam/sdfile/video/20240101/00/20240101000000.mp4")
[[ $st == 401 ]] || fail "a recording without login: $st"
st=$(web --digest -u viewer:View-pw1 "$cam/sdfile/video/20240101/00/20240101000000.mp4")
[[ $st == 200 ]] || fail "a recording with the viewer's login: $st"
st=$(web "$cam/index.htm")
[[ $st == 200 ]] || fail "an open page: $st"
# The card and the share are untrusted media: a link on them leads nowhere
# (a recording's name linking to the shadow file or to the password file, a
# day folder linking off the card), and the index database is not served.
card=/media/mmcblk1p1
share=/var/lib/board/samba/tavik
outside=/tmp/outside
mkdir -p "$outside/00" "$share/video/20240101/00" && echo OUTSIDE >"$outside/00/20240102000000.mp4"
echo clip >"$share/video/20240101/00/20240101000000.mp4"
for tree in "$card" "$share"; do
	ln -s /etc/shadow "$tree/video/20240101/00/20240101000100.mp4"
	ln -s /etc/ipcam/nvram/nvram.system_pw "$tree/video/20240101/00/20240101000200.mp4"
	ln -s "$outside" "$tree/video/20240102"
done
ln -s "$outside" "$card/linked"
[[ -f $card/recording_db.db ]] || echo index >"$card/recording_db.db"
# camd links the share when it first records there; nothing records here.
[[ -L /www/sambafile ]] || ln -s /mnt/samba/tavik /www/sambafile
[[ -s /etc/ipcam/nvram/nvram.system_pw ]] || fail "no password file to aim at"
for link in sdfile sambafile; do
	request --digest -u viewer:View-pw1 "/$link/video/20240101/00/20240101000000.mp4"
	[[ $(status) == 200 && $(body) == clip ]] || fail "/$link: a recording of the tree: $(status)"
	for path in video/20240101/00/20240101000100.mp4 video/20240101/00/20240101000200.mp4 \
		video/20240102/00/20240102000000.mp4 linked/00/20240102000000.mp4 recording_db.db video/20240101; do
		request --digest -u viewer:View-pw1 "/$link/$path"
		[[ $(status) == 404 ]] || fail "/$link/$path: $(status)"
		body | holds -e OUTSIDE -e 'user\.password' -e 'root:' && fail "/$link/$path served what it links to"
	done
done
# Within the checks that follow the insert.
"$repo/board/ctl" sd readonly || fail "sd readonly"
wait_for 120 fired_at_least 1 SdReadOnly 1 || fail "no record of trigger 11 at 2"
"$repo/board/ctl" sd remove || fail "sd remove"
wait_for 120 fired_at_least 2 SdGone $((gone + 1)) || fail "no record of trigger 11 at 0"
[[ -e /dev/mmcblk1 ]] && fail "the card's node is left"
mounted /media/mmcblk1p1 && fail "the card is still mounted"

# --- a refused password, retried every 60 s ---
"$repo/board/ctl" samba start cam 'another-one' || fail "samba restart"
skip=$("$repo/board/ctl" journal | wc -l)
umount /mnt/samba/tavik && rmdir /mnt/samba/tavik || fail "cannot take the share away"
# Each try runs both option sets: two refusals, then the wait.
refused() { (($(journal_times "$skip" "smbclient status" | wc -l) >= $1)); }
wait_for 60 refused 2 || fail "no refused mount in the journal"
wait_for 120 refused 3 || fail "the refused mount was not tried again"
mapfile -t ends < <(journal_times "$skip" "smbclient status")
mapfile -t starts < <(journal_times "$skip" "share mount //192.0.2.1/tavik on")
gap=$((starts[2] - ends[1]))
((gap >= 58 && gap <= 120)) || fail "the second try came $gap s after the first ended"
mounted /mnt/samba/tavik && fail "mounted with a refused password"

# --- no log holds the password ---
for f in "$log" /var/log/board/journal /www/system_log.txt /var/log/board/*.log; do
	[[ -f $f ]] && grep -q -F "$password" "$f" && fail "the password is in $f"
done
sqlite3 "$db" .dump 2>/dev/null | holds -F "$password" && fail "the password is in the system log database"

grep -E ',(FATAL|ERROR),\[recording\.cpp\]' "$log" && fail "errors of the recorder in the camd log"
check_camd_log
echo "recording board test: $fails failure(s)"
((fails == 0))
