# ptz_head.sh - what the PTZ board tests of a model with a serial head
# share (source after board_test.sh; $log is camd's log): the head model's
# state, the journal's frames and their times, and a camd restart.

head_line() { "$ctl" head | head -1; }
# at_pan P: the head rests at pan P.
at_pan() { [[ $(head_line) =~ ^pan\ $1\ tilt\ -?[0-9]+\ moving\ 0$ ]]; }
moving() { [[ $(head_line) == *" moving 1" ]]; }
resting() { [[ $(head_line) == *" moving 0" ]]; }
# Occurrences of a frame in the journal (one read may carry several frames).
rx_count() { "$ctl" journal | grep -o -F -- "$1" | wc -l; }
# wait_frames SECONDS FRAME N: the frame stands at least N times.
wait_frames() { wait_for "$1" sh -c "[ \$($ctl journal | grep -o -F -- '$2' | wc -l) -ge $3 ]"; }
# The journal time (seconds) of the last line holding the frame.
frame_time() {
	local stamp
	stamp=$("$ctl" journal | grep -F -- "$1" | tail -1 | cut -d' ' -f1)
	[[ -n $stamp ]] && date -d "${stamp/T/ }" +%s.%N
}
# at_least A B SECONDS: time B lies at least SECONDS after time A.
at_least() { awk -v a="$1" -v b="$2" -v s="$3" 'BEGIN { exit !(b - a >= s) }'; }
starts() { grep -c "IPCam: All services started already" "$log" 2>/dev/null || true; }
restart_camd() {
	local before
	before=$(starts)
	"$ctl" camd restart || fail "camd restart"
	wait_for 300 sh -c "[ \$(grep -c 'IPCam: All services started already' $log) -gt $before ]" ||
		fail "camd did not start again"
	wait_serving
}
