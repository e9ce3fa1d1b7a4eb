#!/bin/bash
# Server CPU of the camera's RTSP path next to the GStreamer RTSP server, on
# the same 1080p30 4 Mbit/s H.264 stream, with 10 TCP viewers for 20 s each.
# Runs both servers in a private network namespace (needs root):
#   bench/rtsp_compare.sh [BUILD_DIR]
# Prints each server's CPU seconds per second and their ratio.
set -euo pipefail
repo=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)
build=${1:-$repo/build}
bench=$build/bin/rtsp_bench
[[ -x $bench ]] || { echo "rtsp_compare: build rtsp_bench first" >&2; exit 1; }
if [[ ${RTSP_COMPARE_INNER:-} != 1 ]]; then
	exec env RTSP_COMPARE_INNER=1 unshare --net -- "$0" "$@"
fi
ip link set lo up
work=$(mktemp -d /tmp/rtsp_compare.XXXXXX)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -t 40 -pix_fmt yuv420p \
	-c:v libx264 -preset veryfast -b:v 4M -maxrate 4M -bufsize 4M -g 30 -bsf:v h264_metadata=aud=insert \
	-f h264 "$work/s.h264"
ffmpeg -nostdin -loglevel error -y -r 30 -i "$work/s.h264" -c copy "$work/s.mp4"

ticks=$(getconf CLK_TCK)
cpu_of() { awk -v t="$ticks" '{print ($14 + $15) / t}' "/proc/$1/stat"; }
# measure NAME PORT CMD...: starts the server, 10 viewers for 20 s, prints CPU s/s.
measure() {
	local name=$1 port=$2
	shift 2
	"$@" >"$work/$name.log" 2>&1 &
	local pid=$!
	for _ in $(seq 100); do grep -q serving "$work/$name.log" && break; sleep 0.1; done
	sleep 1
	"$bench" --viewers "rtsp://127.0.0.1:$port/stream0" 10 3 >/dev/null # warm-up
	local c0 t0 c1 t1
	c0=$(cpu_of "$pid"); t0=$(date +%s.%N)
	"$bench" --viewers "rtsp://127.0.0.1:$port/stream0" 10 20 >"$work/$name.viewers"
	c1=$(cpu_of "$pid"); t1=$(date +%s.%N)
	kill "$pid"; wait "$pid" 2>/dev/null || true
	echo "$name: $(cat "$work/$name.viewers")" >&2
	awk -v a="$c0" -v b="$c1" -v s="$t0" -v e="$t1" 'BEGIN { printf "%.4f\n", (b - a) / (e - s) }'
}
ours=$(measure camera 8554 "$bench" --serve 8554 "$work/s.h264")
ref=$(measure gstreamer 8555 /usr/bin/python3 "$repo/bench/rtsp_reference.py" 8555 "$work/s.mp4")
echo "camera RTSP server:    $ours CPU-s/s for 10 viewers (includes feeding the stream centre)"
echo "GStreamer RTSP server: $ref CPU-s/s for 10 viewers"
awk -v a="$ours" -v b="$ref" 'BEGIN { printf "ratio camera/reference: %.2f\n", (b > 0 ? a / b : 0) }'
