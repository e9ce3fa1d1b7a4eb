#!/bin/bash
# The motion detector next to FFmpeg's sobel filter on the same 720x480 gray
# frames, and the CPU side of a 1080p canvas capture next to memcpy:
#   bench/motion_compare.sh [BUILD_DIR]
# Prints microseconds of CPU per frame for each.
set -euo pipefail
repo=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)
build=${1:-$repo/build}
bench=$build/bin/motion_bench
[[ -x $bench ]] || { echo "motion_compare: build motion_bench first" >&2; exit 1; }
work=$(mktemp -d /tmp/motion_compare.XXXXXX)
trap 'rm -rf "$work"' EXIT
"$bench" --write-frames "$work/frames.gray"
# 60 frames looped to 3000; -benchmark prints the process's user and system time.
out=$(ffmpeg -nostdin -hide_banner -benchmark -stream_loop 49 -f rawvideo -pix_fmt gray -s 720x480 \
	-i "$work/frames.gray" -vf sobel -f null - 2>&1 | grep -o 'utime=[0-9.]*s stime=[0-9.]*s')
ff=$(awk -v o="$out" 'BEGIN{split(o, a, /[=s ]+/); printf "%.1f", (a[2] + a[4]) * 1e6 / 3000}')
echo "ffmpeg sobel 720x480 gray: $ff us CPU per frame (decode and filter, 3000 frames)"
"$bench" --benchmark_format=console 2>/dev/null
