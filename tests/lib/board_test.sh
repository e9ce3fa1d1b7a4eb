# Opening shared by the board test scripts; sourced by a script that runs
# inside a board:
#   source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
# Sets repo, build (the build folder the test came from: the board's state
# folder lies inside it), ctl and cam; gives wait_for, and fail / pass for
# scripts that stop at the first failure (set log to the file whose tail a
# failure shows; a script that counts failures defines its own fail).
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$repo/build
d=$(cat /run/board/state 2>/dev/null)
while [[ -n $d && $d != / ]]; do
	[[ -f $d/CMakeCache.txt ]] && { build=$d; break; }
	d=$(dirname "$d")
done
unset d
ctl=$repo/board/ctl
cam=http://192.0.2.10

fail() {
	echo "FAIL: $*" >&2
	echo "--- camd log:" >&2
	tail -40 "${log:-/var/log/board/camd.log}" >&2
	exit 1
}
pass() { echo "ok: $*"; }
# wait_for SECONDS CMD...: polls CMD every 0.2 s.
wait_for() {
	local s=$1 i
	shift
	for ((i = 0; i < s * 5; i++)); do
		"$@" && return 0
		sleep 0.2
	done
	return 1
}
