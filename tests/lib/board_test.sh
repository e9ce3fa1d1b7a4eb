# Opening shared by the board test scripts; sourced by a script that runs
# inside a board:
#   source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
# Sets repo, build (the build folder the test came from: the board's state
# folder lies inside it), ctl and cam; gives wait_for, within, holds (grep -q for
# pipes), and fail / pass for scripts that stop at the first failure (set
# log to the file whose tail a failure shows; a script that counts failures
# defines its own fail), set_key and event for settings and user events,
# and check_camd_log for the end of a test.
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$repo/board/tools/lib.sh"
board_set_build "$repo"
ctl=$repo/board/ctl
cam=http://192.0.2.10

fail() {
	echo "FAIL: $*" >&2
	echo "--- camd log:" >&2
	tail -40 "${log:-/var/log/board/camd.log}" >&2
	exit 1
}
pass() { echo "ok: $*"; }
# lan CMD...: runs CMD from the LAN side of the board, as a client would
# ("$ctl" lan, without the start of a shell for each request).
lan() { board_lan "$@"; }
# holds [GREP-OPTIONS] PATTERN: grep -q over a pipe that reads the pipe to
# its end first. A bare grep -q leaves at its first match, the writer then
# dies of SIGPIPE, and pipefail turns the match into a failure.
holds() {
	local text
	text=$(</dev/stdin)
	grep -q "$@" <<<"$text"
}
# check_camd_log [FILE...]: the end-of-test check of camd's logs (default
# $log, else the board's camd log): a FATAL line or a sanitizer report fails.
check_camd_log() {
	local f files=("$@") bad='(,FATAL,|AddressSanitizer|LeakSanitizer|ThreadSanitizer|runtime error:)'
	((${#files[@]})) || files=("${log:-/var/log/board/camd.log}")
	for f in "${files[@]}"; do
		if grep -E -q "$bad" "$f" 2>/dev/null; then
			grep -E -m 5 "$bad" "$f" >&2
			fail "FATAL line or sanitizer report in $f"
		fi
	done
}
# set_key KEY VALUE: stores a setting in the board's store (not committed).
set_key() { "$ctl" nvram set "$1" "$2" >/dev/null || fail "nvram set $1"; }
# set_account SLOT NAME PASSWORD GROUP: account SLOT (0-9); group 1 is an
# administrator, 2 an operator, 3 a viewer.
set_account() {
	set_key "user.account$1" "$2"
	set_key "user.password$1" "$3"
	set_key "user.group$1" "$4"
}
# event N NAME TRIGGER ACTION: user event N with one condition, every day,
# whose trigger is TRIGGER ("digital_in/0/0/0/1/1") and actions ACTION
# (none when left out).
event() {
	local n
	n=$(printf %04d "$1")
	set_key "event.name$n" "$2"
	set_key "event.event$n" 1
	set_key "event.c_time${n}0000" "1,0,0,0,0"
	set_key "event.c_trigger${n}0000" "$3"
	set_key "event.c_schedule${n}0000" "0,7/0/86400"
	set_key "event.c_action${n}0000" "${4:-}"
}
# autoscan_path_1 DWELL: PTZ autoscan path 1 from pan 10.00 to 50.00
# (upwards) at tilt 2.00, speed 80 (50h), resting DWELL seconds at each end.
autoscan_path_1() {
	local side
	set_key AUTOSCAN_DWELL_1 "$1"
	set_key AUTOSCAN_SPEED_1 80
	for side in Start End; do
		set_key "AUTOSCANPATH_01_${side}_TiltPos" 200
		set_key "AUTOSCANPATH_01_${side}_ZoomPos" 0
		set_key "AUTOSCANPATH_01_${side}_FocusPos" 0
	done
	set_key AUTOSCANPATH_01_Start_PanPos 1000
	set_key AUTOSCANPATH_01_End_PanPos 5000
	set_key AUTOSCANPATH_01_Start_PanDir 1
}
# poll_pause: the pause between two tries of wait_for and within, by the
# caller's poll_t (tenths of a second paused so far, moved on here): 0.2 s for
# the first 10 s, then 0.5 s. A try starts processes (a request, a grep of
# a log), and over a wait of minutes tries 0.2 s apart cost more CPU than
# the board being waited for.
poll_pause() {
	if ((poll_t < 100)); then
		board_pause 0.2
		((poll_t += 2))
	else
		board_pause 0.5
		((poll_t += 5))
	fi
}
# wait_for SECONDS CMD...: polls CMD with SECONDS of pauses in all.
wait_for() {
	local s=$1 poll_t
	shift
	for ((poll_t = 0; poll_t < s * 10; )); do
		"$@" && return 0
		poll_pause
	done
	return 1
}
# within SECONDS CMD...: CMD succeeds before SECONDS have passed (for slow
# checks such as OCR, where wait_for's count of tries would run long).
within() {
	local end=$((SECONDS + $1)) poll_t=0
	shift
	until "$@"; do
		((SECONDS < end)) || return 1
		poll_pause
	done
}

# request [curl options...] URL-PATH: a request to the camera from the LAN;
# the status into $st_file, the header into $hdr_file, the body into
# $body_file. req does the same and also prints the body.
st_file=$(mktemp)
hdr_file=$(mktemp)
body_file=$(mktemp)
request() {
	local path=${*: -1}
	local opts=("${@:1:$#-1}")
	lan curl -s -m "${req_timeout:-60}" -g -D "$hdr_file" -o "$body_file" -w '%{http_code}' \
		"${opts[@]}" "$cam$path" >"$st_file"
}
req() {
	request "$@"
	cat "$body_file"
}
status() { echo "$(<"$st_file")"; }
body() { cat "$body_file"; }

# lan_addresses N...: the LAN side (whose own address is 192.0.2.1) holds
# 192.0.2.N too, for each N, so that a test's clients can come from several
# addresses (curl --interface, a socket bound before it connects, or
# lan_source for clients that bind nothing).
lan_addresses() {
	local lanif n
	lanif=$(lan ip -o -4 addr show | awk '$4 == "192.0.2.1/24" { print $2 }')
	for n in "$@"; do
		lan ip addr replace "192.0.2.$n/24" dev "$lanif" || fail "LAN address 192.0.2.$n"
	done
}
# lan_source ADDRESS: connections the LAN side opens to the camera from now
# on leave from ADDRESS (192.0.2.1 or one of lan_addresses); those already
# open keep theirs. A suite that moves it puts 192.0.2.1 back at its end.
lan_source() {
	local lanif
	lanif=$(lan ip -o -4 addr show | awk '$4 == "192.0.2.1/24" { print $2 }')
	lan ip route replace 192.0.2.10/32 dev "$lanif" src "$1" || fail "LAN source $1"
}

# wait_serving: waits until camd's web server takes requests. It answers
# 503 from its start until the start-up's video set-up has opened the
# servers (RTSP opens with it), which may come after camd logs that every
# service has started.
camd_serving() {
	local code
	code=$(lan curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$cam/")
	[[ $code != 000 && $code != 503 ]]
}
wait_serving() {
	wait_for 300 camd_serving || fail "camd's servers did not open after its start-up"
}

# stream0_plays USER PASSWORD: ffprobe in the LAN reads a picture size from
# stream0 over RTSP (TCP). With within: a probe that starts before the
# first key frame sees no size.
stream0_plays() {
	local width
	width=$(lan timeout 60 ffprobe -v error -rtsp_transport tcp -select_streams v:0 -show_entries stream=width \
		-of csv=p=0 "rtsp://$1:$2@192.0.2.10:554/stream0" 2>/dev/null)
	[[ $width =~ ^[1-9][0-9]*$ ]]
}

# camd_booted: in the journal of this boot (after the last "init boot"),
# the first process of the camd the board started has returned 0, so its
# start-up is done.
camd_booted() {
	awk '/ init boot /{ok = 0} / init camd exited with status 0$/{ok = 1} END{exit !ok}' /var/log/board/journal
}

# with_device_pauses CMD...: runs CMD, a start of camd that returns once
# the start-up is done, with the device's own pauses for hardware, whatever
# cap the board's boot put on them (camd reads the cap at each pause); the
# cap is back for later starts. For the one start of a quickly started suite
# whose check needs the device's timing.
with_device_pauses() {
	local cap rc
	cap=$(cat /run/board/settle 2>/dev/null)
	rm -f /run/board/settle
	"$@"
	rc=$?
	[[ -z $cap ]] || echo "$cap" >/run/board/settle
	return $rc
}

# supervisor: the pid of camd's supervisor, the camd the board's init is
# parent of. stop_camd: stops camd through it and waits until none runs.
supervisor() { for p in $(pgrep -x camd); do [[ $(ps -o ppid= -p "$p" | tr -d ' ') == 1 ]] && echo "$p"; done; }
stop_camd() {
	local s
	s=$(supervisor)
	[[ -n $s ]] && kill -TERM $s
	wait_for 60 bash -c '! pgrep -x camd >/dev/null'
}

# start_camd [ARG...]: starts camd with the arguments (its log into $log) and
# waits until it has started every service and answers on port 80.
# $camd_env (NAME=VALUE ...) goes into camd's environment.
start_camd() {
	local p
	# A second camd would fight the board's own over the devices and ports:
	# a suite that starts camd itself boots its board with NO_CAMD.
	for p in /proc/[0-9]*; do
		[[ $p/exe -ef $build/bin/camd ]] && { echo "start_camd: camd already runs (pid ${p#/proc/})" >&2; exit 1; }
	done
	env ${camd_env:-} "$build/bin/camd" "$@" >"$log" 2>&1 || {
		local rc=$?
		tail -30 "$log" >&2
		echo "camd did not start (exit $rc)" >&2
		exit 1
	}
	wait_for 300 grep -q "IPCam: All services started already" "$log" || {
		tail -30 "$log" >&2
		echo "camd did not finish its start-up" >&2
		exit 1
	}
	wait_serving
}
