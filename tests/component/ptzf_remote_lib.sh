# Helpers of the board tests that talk to camd over the model 200 board's
# RS-485 keyboard line; sourced after tests/lib/board_test.sh, with $log
# set to camd's log.
#   serial N ...                board/ctl serial, failing the test on error
#   journal_count TEXT          journal lines holding TEXT (frames: see below)
#   log_count TEXT              camd log lines holding TEXT
#   journal_beyond N TEXT [S]   waits (S seconds, 120) for more than N
#   log_beyond N TEXT [S]       journal or log lines holding TEXT
#   restart_with PROTOCOL       stores RS485_PROTOCOL (and whatever else was
#                               set before), restarts camd, waits for it
serial() { "$ctl" serial "$@" >/dev/null || fail "serial $*"; }
# A device model journals each read as one line, and a read may carry more
# than one frame: "DEV rx FRAME" and "DEV tx FRAME" count FRAME anywhere in
# DEV's lines of that direction; other texts count the lines holding them.
journal_count() {
	if [[ $1 =~ ^([a-z0-9_]+\ [rt]x)\ (.+)$ ]]; then
		"$ctl" journal | grep -F -- " ${BASH_REMATCH[1]} " | grep -o -F -- "${BASH_REMATCH[2]}" | wc -l || true
	else
		"$ctl" journal | grep -c -F -- "$1" || true
	fi
}
more_in_journal() { (($(journal_count "$2") > $1)); }
log_count() { grep -c -F -- "$1" "$log" 2>/dev/null || true; }
journal_beyond() { wait_for "${3:-120}" more_in_journal "$1" "$2"; }
log_beyond() { wait_for "${3:-120}" sh -c "[ \$(grep -c -F -- '$2' $log) -gt $1 ]"; }
restart_with() {
	local starts
	starts=$(log_count 'IPCam: All services started already')
	"$ctl" nvram set RS485_PROTOCOL "$1" >/dev/null && "$ctl" nvram commit >/dev/null || fail "store RS485_PROTOCOL"
	"$ctl" camd restart || fail "camd restart"
	log_beyond "$starts" 'IPCam: All services started already' 300 || fail "camd did not start again"
	wait_serving
}
