#!/bin/bash
# The focus measure next to FFmpeg's signalstats filter on the same 1080p
# gray frames, and the AE monitor's CPU per statistics record:
#   bench/aaa_compare.sh [BUILD_DIR]
# Prints microseconds of CPU per frame or record.
set -euo pipefail
repo=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)
build=${1:-$repo/build}
bench=$build/bin/aaa_bench
[[ -x $bench ]] || { echo "aaa_compare: build aaa_bench first" >&2; exit 1; }
work=$(mktemp -d /tmp/aaa_compare.XXXXXX)
trap 'rm -rf "$work"' EXIT
"$bench" --write-frames "$work/frames.gray"
# 8 frames looped to 800; -benchmark prints the process's user and system time.
out=$(ffmpeg -nostdin -hide_banner -benchmark -stream_loop 99 -f rawvideo -pix_fmt gray -s 1920x1080 \
	-i "$work/frames.gray" -vf signalstats -f null - 2>&1 | grep -o 'utime=[0-9.]*s stime=[0-9.]*s')
ff=$(awk -v o="$out" 'BEGIN{split(o, a, /[=s ]+/); printf "%.1f", (a[2] + a[4]) * 1e6 / 800}')
echo "ffmpeg signalstats 1920x1080 gray: $ff us CPU per frame (decode and filter, 800 frames)"
"$bench" --benchmark_format=console 2>/dev/null
