#!/bin/bash
# Viewers that stay, on camd booted on a board:
#   the soak of bench/rtsp_soak.sh (ten viewers over the three streams, TCP,
#   UDP, tunnelled in HTTP and multicast, a settings request each second, a
#   burst of 200 idle connections) for four minutes, past the point where
#   sessions used to stall: no viewer ends early, no RTP sequence gap, no
#   reader queue found full;
#   a UDP viewer that falls silent (SIGSTOP: no RTCP, no keep-alive) is ended
#   by the RTCP check, and its stream slot and reader are free again while it
#   is still stopped: ten new viewers all play;
#   a TCP viewer that stops reading is ended while another viewer of the
#   same stream gets every frame;
#   three players that join one stream at the same moment (twice, the
#   second group as the first leaves) each decode video.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
log=/var/log/board/camd.log
viewer=$repo/bench/rtsp_soak_viewer.py
pw=Soak-Test-4
work=/var/tmp/rtsp_soak_test
rm -rf "$work"; mkdir -p "$work"
count() { grep -c -- "$1" "$log" 2>/dev/null || true; }
at_least() { (($(count "$1") >= $2)); }

SOAK_PASSWORD=$pw SOAK_WORK=$work/soak "$repo/bench/rtsp_soak.sh" --seconds "${SOAK_SECONDS:-240}" --burst --test ||
	fail "soak: $(tail -20 "$work/soak/report" 2>/dev/null)"
pass "ten viewers played to their own end"

# ---- a silent UDP viewer is ended, and what it held is freed ----
checks=$(count "rtcp check >>>")
silences=$(count "failecnt=")
stops=$(count "RTSP-RTP connection: stop")
lan /usr/bin/python3 "$viewer" silent stream1 udp 300 admin "$pw" >"$work/silent.out" 2>&1 &
wait_for 120 at_least "rtcp check >>>" $((checks + 1)) || fail "the UDP viewer did not start playing"
vpid=
wait_for 120 eval 'vpid=$(pgrep -f "^/usr/bin/python3 $viewer silent")' || fail "no viewer process"
# Playing for a while with its reports flowing first.
sleep 12
((($(count "failecnt=") == silences))) || fail "a UDP viewer sending reports was ended"
kill -STOP $vpid
t0=$SECONDS
wait_for 120 at_least "failecnt=" $((silences + 1)) || fail "the stopped viewer was not ended"
wait_for 120 at_least "RTSP-RTP connection: stop" $((stops + 1)) || fail "the stopped viewer's sender did not end"
took=$((SECONDS - t0))
# Six silent checks of at least half a second each.
((took >= 3)) || fail "the stopped viewer was ended after $took s only"
# Its stream slot and reader are free: ten viewers play while it is still
# stopped, five from each of two addresses (one address plays at most five).
lan_addresses 2 3
pids=()
for i in $(seq 10); do
	lan env SOAK_VIEWER_SOURCE="192.0.2.$((2 + i % 2))" /usr/bin/python3 "$viewer" "after$i" "stream$((i % 3))" tcp 15 admin "$pw" >"$work/after$i.out" 2>&1 &
	pids+=($!)
done
for p in "${pids[@]}"; do wait "$p"; done
for i in $(seq 10); do
	grep -q "end teardown" "$work/after$i.out" || fail "viewer $i after the silent one: $(cat "$work/after$i.out")"
done
kill -CONT $vpid
wait_for 60 grep -q "^viewer silent" "$work/silent.out" || fail "the stopped viewer did not finish"
grep -q "end teardown" "$work/silent.out" && fail "the stopped viewer's session lived on: $(cat "$work/silent.out")"
pass "a silent UDP viewer ended after $took s; its slot and reader freed"

# ---- a viewer that stops reading holds back no other viewer ----
# The viewers of a stream share one sender. A TCP viewer whose socket stays
# full is ended (as a send that waits in vain for room ends a session), and
# a viewer of the same stream gets every frame meanwhile.
viewer_pid() { pgrep -f "^/usr/bin/python3 $viewer $1 "; }
send_failures=$(count "video audio - l_running = 0")
lan /usr/bin/python3 "$viewer" steady stream0 tcp 900 admin "$pw" >"$work/steady.out" 2>&1 &
steady_job=$!
lan env SOAK_VIEWER_RCVBUF=4096 /usr/bin/python3 "$viewer" stall stream0 tcp 900 admin "$pw" >"$work/stall.out" 2>&1 &
stall_job=$!
wait_for 120 grep -q "^playing steady" "$work/steady.out" || fail "the steady viewer did not play: $(cat "$work/steady.out")"
wait_for 120 grep -q "^playing stall" "$work/stall.out" || fail "the stalling viewer did not play: $(cat "$work/stall.out")"
spid=
wait_for 60 eval 'spid=$(viewer_pid stall)' || fail "no stalling viewer process"
kill -STOP $spid
wait_for 600 at_least "video audio - l_running = 0" $((send_failures + 1)) || fail "the viewer that stopped reading was not ended"
# The steady viewer plays on past that end for a while, then leaves.
sleep 5
kill -TERM "$(viewer_pid steady)" 2>/dev/null
wait "$steady_job"
kill -CONT $spid
kill -TERM $spid 2>/dev/null
wait "$stall_job"
line=$(grep "^viewer steady" "$work/steady.out")
port=$(sed -n 's/.* port \([0-9]*\) frames.*/\1/p' <<<"$line")
got=$(sed -n 's/.* frames \([0-9]*\) gaps.*/\1/p' <<<"$line")
wait_for 120 grep -q "video frames sent, .* port $port\$" "$log" || fail "no end of the steady viewer's session in the log"
read -r sent skipped < <(sed -n "s/.*: \([0-9]*\) video frames sent, \([0-9]*\) lost to a full queue, client .* port $port\$/\1 \2/p" "$log" | tail -1)
if [[ $line != *" gaps 0 "*"end teardown"* ]] || [[ ${skipped:-x} != 0 ]] || ((${got:-0} * 1000 < ${sent:-1} * 995)); then
	fail "the steady viewer was held back: $line; camd sent ${sent:-?}, ${skipped:-?} lost to a full queue"
else
	pass "a viewer that stopped reading was ended; the other viewer of its stream got $got of $sent frames"
fi

# ---- players that join one stream at the same moment all get video ----
# Two over TCP and one over UDP start together, twice, the second group
# arriving as the first leaves; each must decode its frames (a viewer that
# joins the stream's shared sender unseen would get none).
for round in 1 2; do
	jobs_=()
	for i in 1 2 3; do
		t=tcp
		((i == 3)) && t=udp
		lan timeout 300 ffmpeg -nostdin -v error -rtsp_transport $t -buffer_size 4194304 \
			-i "rtsp://admin:$pw@192.0.2.10/stream0" -map 0:v -frames:v 60 -f framecrc - \
			>"$work/join$round$i.crc" 2>"$work/join$round$i.err" &
		jobs_+=($!)
	done
	for j in "${jobs_[@]}"; do wait "$j"; done
	for i in 1 2 3; do
		n=$(grep -c '^0,' "$work/join$round$i.crc")
		((n == 60)) || fail "player $i of group $round decoded $n of 60 frames: $(head -c 300 "$work/join$round$i.err")"
	done
done
pass "three players joining one stream at once each decoded their frames, twice"

# Every session that started has ended and let its reader go.
wait_for 120 bash -c "(( \$(grep -c 'RTSP-RTP connection: stop' $log) >= \$(grep -c 'connect to AV stream' $log) ))" ||
	fail "not every session ended: $(count 'connect to AV stream') started, $(count 'RTSP-RTP connection: stop') stopped"
if grep -E "AddressSanitizer|runtime error|,FATAL," "$log" >/dev/null; then
	fail "sanitizer or FATAL line in the camd log"
fi
echo "rtsp soak board test passed"
rm -rf "$work"
