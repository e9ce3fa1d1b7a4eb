#!/bin/bash
# Soak of camd's live streaming on a booted board: ten viewers over the three
# streams (TCP, UDP, RTSP tunnelled in HTTP, multicast) from the LAN, one
# settings request per second, for a given time.
#
#   bench/rtsp_soak.sh [--minutes N | --seconds N] [--burst] [--test]
#
# Run from the host it boots a fresh board of its own (state in
# build/board-soak) and runs inside it; inside a board (a board test) it uses
# the running camd. --burst opens and closes 200 idle connections to ports 80
# and 554 in the first minute. Prints camd's RSS and descriptor count each
# minute and one line per viewer (frames received against frames sent, RTP
# sequence gaps, how its session ended), then the verdict:
#   every viewer >= 99.5 % of the frames sent, every session ended by its own
#   TEARDOWN, RSS grown < 2 MiB after the first minute, descriptors constant.
# --test (a board test's short run) judges the viewers, any sequence gap and
# any reader queue found full, and shows memory and descriptors unjudged.
# Exit status 0 when the verdict holds.
set -uo pipefail
here=$(dirname "$(readlink -f "$0")")
repo=$(cd "$here/.." && pwd)
seconds=1200
burst=0
test=0
while (($#)); do
	case $1 in
	--minutes) seconds=$(($2 * 60)); shift 2 ;;
	--seconds) seconds=$2; shift 2 ;;
	--burst) burst=1; shift ;;
	--test) test=1; shift ;;
	*) echo "usage: $0 [--minutes N | --seconds N] [--burst] [--test]" >&2; exit 2 ;;
	esac
done
if [[ ! -e /run/board/state ]]; then
	args=(--seconds "$seconds")
	((burst)) && args+=(--burst)
	((test)) && args+=(--test)
	exec "$repo/board/run" --fresh --no-reboot --state "$repo/build/board-soak" -- "$here/rtsp_soak.sh" "${args[@]}"
fi

source "$repo/tests/lib/board_test.sh"
log=/var/log/board/camd.log
work=${SOAK_WORK:-/var/tmp/rtsp_soak}
rm -rf "$work"; mkdir -p "$work"
exec > >(tee "$work/report") 2>&1
lan() { "$ctl" lan -- "$@"; }
user=admin
pw=${SOAK_PASSWORD:-Soak-Test-4}

started() { grep -q "IPCam: All services started already" "$log" 2>/dev/null; }
wait_for 300 started || { echo "soak: camd did not start" >&2; exit 1; }
wait_for 300 camd_serving || { echo "soak: camd's servers did not open" >&2; exit 1; }
# The administrator as a user makes it: through the settings page of a
# fresh camera, which then serves its full set of pages.
admin_ok() {
	[[ $(lan curl -s -o /dev/null -m 10 -w '%{http_code}' --digest -u "$user:$pw" "$cam/network?get=http.port") == 200 ]]
}
if ! admin_ok; then
	[[ -z $("$ctl" nvram get user.account0) ]] || { echo "soak: the board has another account" >&2; exit 1; }
	lan curl -s -o /dev/null -m 20 "$cam/system?user.account0=$user&user.password0=$pw&user.group0=1"
	wait_for 30 admin_ok || { echo "soak: could not make the administrator" >&2; exit 1; }
fi
# The streaming process: the child of camd's supervisor when there is one.
camd_pid() {
	local p pick=
	for p in $(pgrep -x camd); do
		pick=$p
		[[ $(ps -o ppid= -p "$p" | tr -d ' ') != 1 ]] && break
	done
	echo "$pick"
}
pid=$(camd_pid)
[[ -n $pid ]] || { echo "soak: no camd" >&2; exit 1; }
full_before=$(grep -c "is full, Skip insert frame" "$log")
fds_before=$(find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)

# ---- viewers ----
# One client address plays at most five sessions: the viewers come from
# two addresses of the LAN side, each holding five.
lan_addresses 2 3
viewers=(
	"v01 stream0 tcp" "v02 stream1 udp" "v03 stream2 http" "v04 stream0 udp" "v05 stream1 tcp"
	"v06 stream2 udp" "v07 stream0 http" "v08 stream1 multicast" "v09 stream2 tcp" "v10 stream0 udp"
)
vpids=()
t0=$SECONDS
source_of() { echo "192.0.2.$((2 + 10#${1#v} % 2))"; }
for v in "${viewers[@]}"; do
	read -r name stream transport <<<"$v"
	lan env SOAK_VIEWER_SOURCE="$(source_of "$name")" /usr/bin/python3 "$here/rtsp_soak_viewer.py" "$name" "$stream" "$transport" "$seconds" "$user" "$pw" \
		>"$work/$name.out" 2>"$work/$name.err" &
	vpids+=($!)
done

# ---- one settings request per second ----
lan /usr/bin/python3 - "$user" "$pw" "$work/cgi.count" "$work/stop" <<'EOF' &
import os, sys, time, urllib.request
user, pw, out, stop = sys.argv[1:5]
url = "http://192.0.2.10/network?get=http.port"
auth = urllib.request.HTTPPasswordMgrWithDefaultRealm()
auth.add_password(None, url, user, pw)
opener = urllib.request.build_opener(urllib.request.HTTPDigestAuthHandler(auth))
ok = bad = 0
due = time.monotonic()
while not os.path.exists(stop):
    try:
        with opener.open(url, timeout=30) as r:
            r.read()
            ok += r.status == 200
            bad += r.status != 200
    except Exception:
        bad += 1
    with open(out, "w") as f:
        f.write("%d %d\n" % (ok, bad))
    due += 1
    time.sleep(max(0.0, due - time.monotonic()))
EOF
cgi_pid=$!

playing() { (($(cat "$work"/v*.out 2>/dev/null | grep -c "^playing") == ${#viewers[@]})); }
wait_for 60 playing || echo "soak: not every viewer is playing after a minute"

# ---- 200 idle connections to ports 80 and 554, opened and closed ----
if ((burst)); then
	lan /usr/bin/python3 - >"$work/burst.out" 2>&1 <<'EOF' &
import select, socket, time
# All at once, as a scan or a crowd of clients would: the connects go out
# together and are counted when the camera has taken them.
held = []
for i in range(200):
    s = socket.socket()
    s.setblocking(False)
    s.connect_ex(("192.0.2.10", 80 if i % 2 else 554))
    held.append(s)
pending, opened = {s.fileno(): s for s in held}, 0
poller = select.poll()
for fd in pending:
    poller.register(fd, select.POLLOUT)
end = time.monotonic() + 30
while pending and time.monotonic() < end:
    for fd, _ in poller.poll(1000):
        poller.unregister(fd)
        s = pending.pop(fd)
        opened += s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0
print("burst: %d of 200 idle connections open" % opened, flush=True)
time.sleep(5)
for s in held:
    s.close()
print("burst: closed")
EOF
	burst_pid=$!
fi

# ---- camd's memory and descriptors each minute ----
# RSS counts the encoder's bitstream ring too, shared with the chip and
# touched page by page until the whole ring has been read once; camd's own
# memory is its private part (RssAnon), which the verdict judges.
sample() {
	local rss anon fds n=0 p
	rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null)
	anon=$(awk '/^RssAnon:/ {print $2}' "/proc/$pid/status" 2>/dev/null)
	fds=$(find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
	for p in "${vpids[@]}"; do kill -0 "$p" 2>/dev/null && n=$((n + 1)); done
	echo "$(((SECONDS - t0) / 60)) ${anon:-0} $fds ${rss:-0}" >>"$work/samples"
	printf 'minute %2d: camd RSS %d KiB (own %d KiB), descriptors %d, viewers playing %d\n' \
		$(((SECONDS - t0) / 60)) "${rss:-0}" "${anon:-0}" "$fds" $n
}
: >"$work/samples"
sample
next=60
while :; do
	alive=0
	for p in "${vpids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
	((alive)) || break
	if ((SECONDS - t0 >= next)); then
		sample
		next=$((next + 60))
	fi
	sleep 1
done
touch "$work/stop"
wait "$cgi_pid"
[[ -n ${burst_pid:-} ]] && wait "$burst_pid"
kill -0 "$pid" 2>/dev/null || { echo "soak: camd is gone" >&2; exit 1; }
# Descriptors once every session has closed.
sleep 2
sample

# ---- report ----
# The camera tells each session's frames at its end, by the client's port.
echo "--- viewers: frames received / frames the camera sent (+ lost to a full queue)"
verdict=0
for v in "${viewers[@]}"; do
	read -r name _ <<<"$v"
	line=$(grep "^viewer" "$work/$name.out")
	[[ -n $line ]] || { echo "viewer $name: no report ($(head -c 200 "$work/$name.err"))"; verdict=1; continue; }
	read -r _ _ stream transport _ port _ frames _ gaps _ lost _ reason _ secs <<<"$line"
	sent= skipped= from=$(source_of "$name")
	wait_for 10 grep -q "video frames sent, .* client $from port $port\$" "$log"
	read -r sent skipped < <(sed -n "s/.*: \([0-9]*\) video frames sent, \([0-9]*\) lost to a full queue, client $from port $port\$/\1 \2/p" "$log" | tail -1)
	pct=$(awk -v r="$frames" -v s="${sent:-0}" -v k="${skipped:-0}" 'BEGIN { printf "%.2f", (s + k > 0 ? 100 * r / (s + k) : 0) }')
	printf '%s %-7s %-9s frames %6d / %6s (+%s) %6s %%  gaps %d (%d packets)  end %s after %s s\n' "$name" "$stream" \
		"$transport" "$frames" "${sent:-?}" "${skipped:-?}" "$pct" "$gaps" "$lost" "$reason" "$secs"
	[[ $reason == teardown ]] || { echo "  FAIL $name: session ended by $reason"; verdict=1; }
	awk -v p="$pct" 'BEGIN { exit !(p >= 99.5) }' || { echo "  FAIL $name: below 99.5 % of the frames"; verdict=1; }
	((test && gaps > 0)) && { echo "  FAIL $name: $gaps sequence gaps ($lost packets)"; verdict=1; }
done
read -r cgi_ok cgi_bad <"$work/cgi.count"
echo "--- settings requests: $cgi_ok answered 200, $cgi_bad not"
[[ -n ${burst_pid:-} ]] && echo "--- $(grep -h "open" "$work/burst.out")"
# camd's own memory from the first minute on; descriptors steady while the
# viewers play (from the second minute, past the burst) and back to their
# count before the first viewer once every session has closed.
awk -v last="$(wc -l <"$work/samples")" -v fd0="$fds_before" '
	NR == 2 { rss1 = $2 }
	NR == 3 { fd2 = $3 }
	NR >= 2 && NR < last { rssn = $2 }
	NR >= 3 && NR < last && $3 != fd2 { fdvar = 1 }
	NR == last { fdend = $3 }
	END {
		printf "--- camd own RSS after the first minute: %d -> %d KiB (%+d KiB)\n", rss1, rssn, rssn - rss1
		printf "--- descriptors: %d before the viewers, %s while they played, %d after\n", fd0,
			fdvar ? "changing" : "steady at " fd2, fdend
		exit !(NR < 4 || (rssn - rss1 < 2048 && !fdvar && fdend == fd0))
	}' "$work/samples" || ((test)) || verdict=1
full=$(($(grep -c "is full, Skip insert frame" "$log") - full_before))
echo "--- reader queues found full: $full times"
((test && full > 0)) && verdict=1
((verdict == 0)) && echo "soak: passed" || echo "soak: FAILED"
exit $verdict
