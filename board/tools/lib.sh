# board/tools/lib.sh - shell helpers shared by the board's scripts (init, ctl)
# and the tool stand-ins. Sourced by bash scripts, never run.

# board_journal SOURCE TEXT...
# Appends one line "<time> <source> <text>" to the board journal, the same
# line format as board/common/journal.h; $BOARD_JOURNAL overrides the path.
# One printf is one write(2) on an O_APPEND file, so concurrent lines never
# interleave. Returns non-zero when the journal cannot be written.
board_journal() {
	local source=$1
	shift
	local text=$*
	text=${text//$'\n'/ }
	text=${text//$'\r'/ }
	printf '%s %s %s\n' "$(date +%Y-%m-%dT%H:%M:%S.%6N)" "$source" "$text" \
		2>/dev/null >>"${BOARD_JOURNAL:-/var/log/board/journal}"
}

# board_pause [SECONDS]
# Waits SECONDS (for ever without) in bash itself: a read with a time-out on
# a pipe that nobody writes. A stand-in idling with "sleep" in a loop started
# a process every round, on every board at once.
board_pause() {
	[[ -n ${board_pause_fd:-} ]] || exec {board_pause_fd}<> <(:)
	if [[ -n ${1:-} ]]; then
		read -r -t "$1" -u "$board_pause_fd"
	else
		read -r -u "$board_pause_fd"
	fi
	return 0
}

# board_watch_stop PID SOURCE
# Journals "stop pid PID" under SOURCE once PID has ended or is a zombie,
# reading /proc itself rather than asking ps twice a second.
board_watch_stop() {
	local pid=$1 stat
	while { read -r stat <"/proc/$pid/stat"; } 2>/dev/null; do
		stat=${stat##*) }
		[[ ${stat%% *} == Z ]] && break
		board_pause 0.2
	done
	board_journal "$2" "stop pid $pid"
}

# board_build_dir STATE REPO
# Prints the build whose programs the board runs: the CMake build folder
# holding the state directory (ctest gives each test a state inside its
# build), else REPO/build.
board_build_dir() {
	local build
	board_find_build "$1" "$2"
	echo "$build"
}

# board_lan CMD...: runs CMD in the board's LAN network namespace (inside a
# board), where the clients of the camera live.
board_lan_net=/run/board/lan.net
board_lan() { nsenter --net="$board_lan_net" -- "$@"; }

# board_find_build STATE REPO, board_set_build REPO (inside a board)
# Set build as board_build_dir prints it, without starting a process: the
# ctl commands run hundreds of times in a suite, and on a virtual machine
# each fork costs milliseconds of CPU.
board_find_build() {
	local d=$1
	while [[ -n $d ]]; do
		[[ -f $d/CMakeCache.txt ]] && { build=$d; return; }
		d=${d%/*}
	done
	build=$2/build
}
board_set_build() {
	local state=
	[[ -r /run/board/state ]] && state=$(</run/board/state)
	board_find_build "$state" "$1"
}

# board_env_init BUILD
# Fills the array BOARD_ENV with the clean environment every board process
# gets: the device's PATH, no TZ, and libfaketime reading the board's clock
# offset from /run/board/clock on every call (so a time set on the board is
# seen by the whole board and never by the host), with BUILD's clock fix
# ahead of it when built (see board/tools/clock_fix.cpp). TERM and sanitizer
# options of the caller pass through; ASan must not insist on coming first in
# the library list, since these libraries are preloaded.
board_env_init() {
	local faketime=(/usr/lib/*/faketime/libfaketimeMT.so.1) preload
	preload=${faketime[0]}
	[[ -f ${1:-}/lib/libboard_clock_fix.so ]] && preload=$1/lib/libboard_clock_fix.so:$preload
	BOARD_ENV=(
		PATH=/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
		HOME=/root
		LD_PRELOAD="$preload"
		FAKETIME_TIMESTAMP_FILE=/run/board/clock
		FAKETIME_NO_CACHE=1
		FAKETIME_DONT_FAKE_MONOTONIC=1
	)
	case ${ASAN_OPTIONS:-} in
	*verify_asan_link_order*) BOARD_ENV+=("ASAN_OPTIONS=$ASAN_OPTIONS") ;;
	*) BOARD_ENV+=("ASAN_OPTIONS=verify_asan_link_order=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}") ;;
	esac
	local v
	for v in TERM UBSAN_OPTIONS TSAN_OPTIONS LSAN_OPTIONS FAKETIME_SHARED; do
		[[ -n ${!v:-} ]] && BOARD_ENV+=("$v=${!v}")
	done
	return 0
}

# board_loop_attach BUILD IMAGE RUN_DIR LOG
# Attaches IMAGE to a loop device held by BUILD's board_sd_loop (its pid in
# RUN_DIR/holder.pid, its minor number in RUN_DIR/number) and prints the
# minor number; the device goes when the holder is stopped. Non-zero (with
# a line on standard error) when no device could be had.
board_loop_attach() {
	local build=$1 image=$2 run=$3 log=$4 pid i
	rm -f "$run/number"
	setsid "$build/bin/board_sd_loop" "$image" "$run/number" </dev/null >>"$log" 2>&1 &
	pid=$!
	echo "$pid" >"$run/holder.pid"
	for ((i = 0; i < 100; i++)); do
		[[ -s $run/number ]] && break
		kill -0 "$pid" 2>/dev/null || { echo "no loop device for $image (see $log)" >&2; return 1; }
		sleep 0.05
	done
	[[ -s $run/number ]] || { echo "no loop device for $image in time" >&2; return 1; }
	cat "$run/number"
}

# board_fill_here PERCENT
# Fills the file system of the current folder to PERCENT with ./fill.bin
# (100: to the last block, also while others write to it). Run it from
# inside the folder, so that a lazy unmount meanwhile keeps it there.
board_fill_here() {
	local blocks bfree bsize want
	rm -f ./fill.bin
	sync
	read -r blocks bfree bsize < <(stat -f -c '%b %f %S' .)
	want=$((blocks * $1 / 100 - (blocks - bfree)))
	# Others may take blocks meanwhile: when the size asked for no longer
	# fits, the file takes what is free then, less room for its own extent
	# blocks.
	if ((want > 0)) && ! fallocate -l $((want * bsize)) ./fill.bin 2>/dev/null; then
		read -r bfree < <(stat -f -c '%f' .)
		if ((bfree > 64)); then
			fallocate -l $(((bfree - 64) * bsize)) ./fill.bin 2>/dev/null || true
		fi
	fi
	# Full means to the last block, whatever was written or freed meanwhile.
	if (($1 == 100)); then
		dd if=/dev/zero of=./fill.bin bs=64k oflag=append conv=notrunc status=none 2>/dev/null || true
	fi
	return 0
}
