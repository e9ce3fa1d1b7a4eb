#!/bin/bash
# camd's start-up beside CPU load, in one board: ten starts of camd, each
# beside stress-ng on two CPUs until its web server answers; after each the
# web server serves and stream0 plays (ffprobe from the LAN). The load only
# lasts the start-ups, where the servers and the first video setting race.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
log=/var/tmp/camd_start_load.log
pw='St4rt-L0ad'
set_account 0 admin "$pw" 1
"$ctl" nvram commit >/dev/null || fail "nvram commit"
command -v stress-ng >/dev/null || fail "stress-ng is missing: run scripts/install-deps"

stress=
end_stress() {
	[[ -n $stress ]] || return 0
	kill -TERM "$stress" 2>/dev/null
	wait "$stress" 2>/dev/null
	stress=
}
trap end_stress EXIT

for ((start = 1; start <= 10; start++)); do
	stress-ng --cpu 2 --quiet &
	stress=$!
	# start_camd fails when the web server keeps answering 503.
	start_camd
	end_stress
	request --digest -u "admin:$pw" /getsencodeinfo
	[[ $(status) == 200 ]] || fail "start $start: the web server answers $(status)"
	within 120 stream0_plays admin "$pw" || fail "start $start: stream0 does not play"
	check_camd_log
	stop_camd || fail "start $start: camd did not stop"
done
pass "ten starts beside CPU load: each serves web pages and plays stream0"
