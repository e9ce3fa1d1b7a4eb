#!/bin/bash
# bench/video_center_bench.sh - CPU time of camd (its worker process, all
# threads; boardd's encoders not counted) per second of 1080p30 H.264
# delivered into the A/V stream centre: the bitstream reader's fetches, the
# video centre's routing and the stream centre's raw queue, with no reader.
#
# Run by hand from the repository (needs root and a built tree):
#   bench/video_center_bench.sh [build-dir] [seconds]      defaults: build, 20
# It boots a fresh board without camd, stores a setting with one stream
# (H.264 1920x1080, 30 fps, 4096 kbit/s CBR; the other streams off), starts
# camd, waits for the encoder and 5 s more, then samples the worker's
# utime+stime over the window and prints CPU milliseconds per second of video,
# next to boardd's for scale. Not a test: the numbers depend on the machine.
set -euo pipefail
here=$(cd "$(dirname "$(readlink -f "$0")")" && pwd)
repo=${here%/bench}

if [[ ${1:-} != --inside ]]; then
	build=$(cd "${1:-$repo/build}" && pwd)
	secs=${2:-20}
	[[ -x $build/bin/camd ]] || { echo "video_center_bench: no camd in $build/bin" >&2; exit 1; }
	exec "$repo/board/run" --fresh --no-camd --no-reboot --state "$build/board-bench/video_center" \
		-- "$here/video_center_bench.sh" --inside "$build" "$secs"
fi

build=$2
secs=$3
nv="$repo/board/ctl nvram"
source "$repo/bench/stream_setting.sh"
set_stream 0 1 0 1920 1080 30 30 4096 1
for i in 1 2 3; do set_stream $i 0 0 0 0 0 0 0 0; done
$nv set sensor0.ntsc 1 >/dev/null
$nv commit >/dev/null

"$build/bin/camd" >/tmp/camd_bench.log 2>&1 &
for ((i = 0; i < 900; i++)); do
	grep -q "AmbaVideo: start encoding success" /tmp/camd_bench.log 2>/dev/null && break
	sleep 0.2
done
grep -q "AmbaVideo: start encoding success" /tmp/camd_bench.log || { echo "camd did not start encoding" >&2; exit 1; }
grep -q "Set encodeing setting success.* -A -b0 -h1920x1080 .*--frame-factor 30/30" /tmp/camd_bench.log ||
	{ echo "the stored setting was not applied as 1080p30" >&2; exit 1; }
sleep 5

worker() { for p in $(pgrep -x camd); do [[ $(ps -o ppid= -p "$p" | tr -d ' ') != 1 ]] && echo "$p"; done | head -1; }
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
wk=$(worker)
bd=$(pgrep -x boardd | head -1)
c0=$(ticks "$wk"); b0=$(ticks "$bd"); t0=$(date +%s.%N)
sleep "$secs"
c1=$(ticks "$wk"); b1=$(ticks "$bd"); t1=$(date +%s.%N)
awk -v c="$((c1 - c0))" -v b="$((b1 - b0))" -v hz="$hz" -v t0="$t0" -v t1="$t1" 'BEGIN {
	s = t1 - t0
	printf "video_center_bench: %.1f s of 1080p30 H.264 (%d frames)\n", s, s * 30
	printf "  camd worker: %.1f ms CPU per second of video (%.3f ms per frame)\n", c * 1000 / hz / s, c * 1000 / hz / (s * 30)
	printf "  boardd (encoder, not counted): %.1f ms CPU per second\n", b * 1000 / hz / s
}'
