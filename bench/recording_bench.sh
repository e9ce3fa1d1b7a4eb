#!/bin/bash
# bench/recording_bench.sh - CPU cost of continuous recording in camd, next
# to ffmpeg copying the same live stream into an MP4 file, in one run.
#
# Run by hand from the repository (needs root and a built tree):
#   bench/recording_bench.sh [build-dir] [seconds]      defaults: build, 30
# It boots a fresh board without camd, sets stream 0 to H.264 1920x1080 at
# 25 fps, 4096 kbit/s CBR, GOP 50, with AAC audio, and puts the SD card's
# image on a tmpfs. Then, with the same board and settings:
#   1. camd without recording: camd's CPU (all its processes and threads;
#      boardd's encoders not counted) over the window, per second;
#   2. ffmpeg in the LAN: `ffmpeg -rtsp_transport tcp -i .../stream0 -c copy`
#      into an MP4 file on tmpfs for the same number of seconds; its own
#      user + system time per second of stream (ffmpeg -benchmark);
#   3. camd again with continuous recording onto the card (sd.record 1,
#      sd.continuous 1), measured once the first file is being written.
# It prints camd's cost of recording (3 minus 1) and its ratio to ffmpeg's
# (2): below 1 means camd records for less CPU than ffmpeg's copy. The two
# camd runs differ by more than the recording on a busy machine, so the
# recorder's own worker thread ("record_sd", writing the file) is given
# beside it, with its ratio; and the bit rate the simulated encoder really
# delivered, for scale. Not a test: the numbers depend on the machine;
# compare runs on one machine.
set -euo pipefail
here=$(cd "$(dirname "$(readlink -f "$0")")" && pwd)
repo=${here%/bench}

if [[ ${1:-} != --inside ]]; then
	build=$(cd "${1:-$repo/build}" && pwd)
	secs=${2:-30}
	[[ -x $build/bin/camd ]] || { echo "recording_bench: no camd in $build/bin" >&2; exit 1; }
	exec "$repo/board/run" --fresh --no-camd --no-reboot --state "$build/board-bench/recording" \
		-- "$here/recording_bench.sh" --inside "$build" "$secs"
fi

build=$2
secs=$3
ctl=$repo/board/ctl
nv="$ctl nvram"
lan() { "$ctl" lan -- "$@"; }
pw=Bench-pw1
source "$repo/bench/stream_setting.sh"
set_stream 0 1 0 1920 1080 25 50 4096 1
for i in 1 2 3; do set_stream $i 0 0 0 0 0 0 0 0; done
$nv set audio0.type 1 >/dev/null
$nv set audio0.samplerate 16000 >/dev/null
$nv set user.account0 admin >/dev/null
$nv set user.password0 "$pw" >/dev/null
$nv set user.group0 1 >/dev/null
$nv set sd.record 0 >/dev/null
$nv set sd.continuous 1 >/dev/null
$nv set sd.prerecode 5 >/dev/null
$nv commit >/dev/null

# The card's image lives in /var/lib/board: a tmpfs there keeps the disk out.
mount -t tmpfs -o size=1200m bench-card /var/lib/board
"$ctl" sd insert 1024 >/dev/null

# camd runs through board/ctl camd; its output is appended to the board's
# camd log, read from the line where the current run began.
log=/var/log/board/camd.log
from=1
since() { tail -n +"$from" "$log" 2>/dev/null; }
wait_log() { # SECONDS PATTERN
	local i
	for ((i = 0; i < $1 * 5; i++)); do
		since | grep -q "$2" && return 0
		sleep 0.2
	done
	echo "recording_bench: no '$2' in camd's log" >&2
	since | tail -20 >&2
	exit 1
}
start_camd() {
	from=1
	[[ -f $log ]] && from=$(($(wc -l <"$log") + 1))
	"$ctl" camd start
	wait_log 300 "IPCam: All services started already"
	wait_log 60 "AmbaVideo: start encoding success"
}
stop_camd() { "$ctl" camd stop; }
# CPU ticks of every camd process (the supervisor and its worker), and of
# camd's threads named NAME alone.
ticks() {
	local p sum=0
	for p in $(pgrep -x camd); do
		sum=$((sum + $(awk '{print $14 + $15}' "/proc/$p/stat")))
	done
	echo "$sum"
}
thread_ticks() {
	local t sum=0 comm line f
	for t in /proc/[0-9]*/task/*; do
		{ read -r comm <"$t/comm"; } 2>/dev/null && [[ $comm == "$1" ]] || continue
		{ read -r line <"$t/stat"; } 2>/dev/null || continue
		read -ra f <<<"${line##*) }"
		sum=$((sum + f[11] + f[12]))
	done
	echo "$sum"
}
hz=$(getconf CLK_TCK)
# camd_cpu: CPU milliseconds per second of camd over the window, then of
# its recording worker ("record_sd").
camd_cpu() {
	local c0 c1 r0 r1 t0 t1
	c0=$(ticks)
	r0=$(thread_ticks record_sd)
	t0=$(date +%s.%N)
	sleep "$secs"
	c1=$(ticks)
	r1=$(thread_ticks record_sd)
	t1=$(date +%s.%N)
	awk -v c="$((c1 - c0))" -v r="$((r1 - r0))" -v hz="$hz" -v a="$t0" -v b="$t1" \
		'BEGIN { printf "%.1f %.1f", c * 1000 / hz / (b - a), r * 1000 / hz / (b - a) }'
}

# 1. camd without recording.
start_camd
sleep 5
read -r idle _ <<<"$(camd_cpu)"

# 2. The peer: ffmpeg copies the live stream into an MP4 file on tmpfs.
out=$(lan ffmpeg -nostdin -hide_banner -benchmark -rtsp_transport tcp \
	-i "rtsp://admin:$pw@192.0.2.10/stream0" -t "$secs" -c copy -y /tmp/peer.mp4 2>&1) ||
	{ echo "recording_bench: ffmpeg failed: $(tail -5 <<<"$out")" >&2; exit 1; }
bench=$(grep -o 'utime=[0-9.]*s stime=[0-9.]*s rtime=[0-9.]*s' <<<"$out" | tail -1)
[[ -n $bench ]] || { echo "recording_bench: no -benchmark line from ffmpeg" >&2; exit 1; }
peer_streams=$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 /tmp/peer.mp4 | tr '\n' ' ')
# What the simulated encoder really delivers, for scale.
peer_kbps=$(ffprobe -v error -show_entries format=bit_rate -of csv=p=0 /tmp/peer.mp4 | awk '{ printf "%d", $1 / 1000 }')
peer=$(awk -v o="$bench" -v s="$secs" 'BEGIN { split(o, a, /[=s ]+/); printf "%.1f", (a[2] + a[4]) * 1000 / s }')
rm -f /tmp/peer.mp4
stop_camd

# 3. camd recording continuously onto the card.
$nv set sd.record 1 >/dev/null
$nv commit >/dev/null
start_camd
wait_log 120 "creating rcording file"
sleep 5
read -r recording worker <<<"$(camd_cpu)"
files=$(since | grep -c "creating rcording file")
stop_camd

awk -v i="$idle" -v r="$recording" -v w="$worker" -v p="$peer" -v s="$secs" -v f="$files" -v ps="$peer_streams" \
	-v kb="$peer_kbps" 'BEGIN {
	printf "recording_bench: %d s windows, stream 0 H.264 1920x1080 25 fps 4096 kbit/s with AAC\n", s
	printf "  camd without recording:   %7.1f ms CPU per second\n", i
	printf "  camd recording to the SD: %7.1f ms CPU per second (%d file(s) opened)\n", r, f
	printf "  camd cost of recording:   %7.1f ms CPU per second (its worker thread alone: %.1f)\n", r - i, w
	printf "  ffmpeg -c copy to MP4:    %7.1f ms CPU per second (streams: %s, %d kbit/s delivered)\n", p, ps, kb
	if (p > 0) {
		printf "ratio camd recording / ffmpeg copy: %.2f\n", (r - i) / p
		printf "ratio camd recording worker / ffmpeg copy: %.2f\n", w / p
	}
}'
