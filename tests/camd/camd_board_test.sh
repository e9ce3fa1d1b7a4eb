#!/bin/bash
# camd on the board, one suite over three boots (board/run without
# --no-reboot runs this command again after each reboot; /www keeps the
# phase like flash):
#   boot 1: options, start-up order, processes, "Power On", push-refresh file,
#           worker restart, clean stop with commit, damaged system log,
#           then a second worker death -> reboot;
#   boot 2: the reboot's records; a load-default event -> reboot;
#   boot 3: the load-default's effects.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
camd=$build/bin/camd
nv="$repo/board/ctl nvram"
db=/etc/ipcam/nvram/syslog.db
log=/var/log/board/camd.log
phase_file=/www/camd_test_phase
fail() {
	echo "FAIL: $*" >&2
	echo "--- camd log:" >&2; tail -40 "$log" >&2; [[ -f /tmp/camd2.log ]] && tail -30 /tmp/camd2.log >&2
	exit 1
}
q() { sqlite3 "$db" "$1"; }
count_in() { grep -c -- "$2" "$1" 2>/dev/null || true; }
started_count() { count_in "$1" "IPCam: All services started already"; }
started_is() { [[ $(started_count "$1") == "$2" ]]; }
# q_is SQL VALUE: the query answers VALUE (re-run on every poll).
q_is() { [[ $(q "$1") == "$2" ]]; }
worker() { local s; s=$(supervisor); [[ -n $s ]] && pgrep -x -P "$s" camd; }
# order FILE TEXT...: each text appears, after the one before it.
order() {
	local file=$1 prev=0 n t
	shift
	for t in "$@"; do
		n=$(grep -n -m1 -F -- "$t" "$file" | cut -d: -f1)
		[[ -n $n ]] || fail "no '$t' in $file"
		((n > prev)) || fail "'$t' (line $n) comes before line $prev in $file"
		prev=$n
	done
}

phase=$(cat $phase_file 2>/dev/null || echo 1)
echo "phase $phase"
case $phase in
1)
	# Options: usage texts and exit codes.
	for opt in -h -v --help --version --bogus; do
		out=$("$camd" $opt 2>/dev/null); st=$?
		((st == 0)) || fail "camd $opt exited $st"
		[[ $out == *"IPCamera service, Version: 12.1.001.4420, built time:"* &&
			$out == *"  -i, --test_tuning       image test_tuning mode."* ]] || fail "camd $opt printed: $out"
	done
	# camd -r needs the video driver to itself: tests/camd/camd_video_board_test.sh.

	wait_for 300 grep -q "IPCam: All services started already" $log || fail "camd did not finish its start-up"
	# The first process returns a moment after the log line: wait for it.
	wait_for 60 camd_booted || fail "the first process did not exit 0"
	# Start-up sends the configuration daemon its notice (request 11).
	"$repo/board/ctl" journal | holds ' confd notice 11$' || fail "no configuration notice at start-up"
	order $log "IPCam: starting, Version:12.1.001.4420" "IPCam: Start all service.." "SmartEvent: Smart Event initialized" \
		"], search_init" "connection init" "Action: notification actions ready" "PTZFC: Model don't support PTZF features" \
		"Now is " "IPCam: All services started already"
	sup=$(supervisor); wk=$(worker)
	[[ -n $sup && -n $wk && $sup != "$wk" ]] || fail "supervisor '$sup' worker '$wk'"
	[[ $(ps -o sid= -p "$sup") != $(ps -o sid= -p "$wk") ]] || fail "worker shares the supervisor's session"
	wait_for 120 q_is "select count(*) from log_tb where log_tb_info='Power On' and log_tb_type=1" 1 ||
		fail "Power On rows: $(q "select count(*) from log_tb where log_tb_info='Power On'")"
	[[ $(q "select typeof(log_tb_date)||typeof(log_tb_type) from log_tb limit 1") == integerinteger ]] ||
		fail "column types"
	[[ $(q "select group_concat(type_info,'|') from log_type_tb") == "System|System Alarm|System Error|Connection|Connection Alarm|Connection Error|Event Triggered|SD Card|SD Alarm|SD Error" ]] ||
		fail "type names"

	# The push-refresh request file is taken within 2 s, several times.
	for i in 1 2 3; do
		touch /tmp/update_push_server
		wait_for 120 test ! -e /tmp/update_push_server || fail "update_push_server was never taken"
	done

	# A killed worker is replaced; no second "Power On".
	kill -9 "$wk"
	wait_for 120 bash -c "w=\$(pgrep -x -P $sup camd); [[ -n \$w && \$w != $wk ]]" || fail "no new worker"
	wait_for 90 started_is $log 2 || fail "the new worker did not start"
	[[ $(q "select count(*) from log_tb where log_tb_info='Power On'") == 1 ]] || fail "a second Power On"

	# SIGTERM to the supervisor: both stop, the worker closes and commits.
	$nv set device.name camd-test >/dev/null || fail "nvram set"
	wk=$(worker)
	kill -TERM "$sup"
	wait_for 60 bash -c "! kill -0 $sup 2>/dev/null && ! kill -0 $wk 2>/dev/null" || fail "camd did not stop"
	# The supervisor speaks after it signalled the worker, so its line may
	# come on either side of the worker's first one.
	grep -qF "IPCam: Received terminate signal. child pid:$wk, sign:15" $log || fail "no terminate line"
	order $log "IPCam: closing... exit_flag[0]=1" "IPCam: closing all services..." \
		"IPCam: Closing NVRAM client" "IPCam: Closing thread pool" "IPCam: Closed all service"
	grep -qx "device.name=camd-test" /etc/ipcam/nvram/nvram.system || fail "the configuration was not committed"
	# The stop may come while start-up still applies the video setting:
	# closing the video centre under it is no failure that reboots.
	! grep -q "Reboot device after 10 seconds" $log || fail "the stop during start-up's video change asked for a reboot"
	grep -q "^boot_time=20" /etc/ipcam/nvram/nvram.system || fail "no boot_time"

	# A damaged system log is rebuilt; the first process waits the whole
	# start-up (tool calls and pauses: more than 24 s).
	dd if=/dev/urandom of=$db bs=2048 seek=2 count=2 conv=notrunc 2>/dev/null
	t0=$(date +%s)
	with_device_pauses "$camd" -l 7 >/tmp/camd2.log 2>&1 || fail "camd's first process exited $?"
	((($(date +%s) - t0) >= 24)) || fail "start-up took only $(($(date +%s) - t0)) s"
	grep -q "IPCam: All services started already" /tmp/camd2.log || fail "returned before the start-up ended"
	order /tmp/camd2.log "IPCam: initialize LogDB" "IPCam: creating thread pool" "IPCam: Starting NVRAM client" \
		"ZARiz: Starting Smart event" "IPCam: Starting video center" "IPCam: Starting audio center" \
		"IPCam: Starting search" "IPCam: Starting HTTP protocol" "IPCam: Starting RTSP protocol" \
		"IPCam: Starting Multicast" "IPCam: Starting DDNS" "IPCam: Starting UPnP Service" \
		"IPCam: Starting Bonjour Service" "IPCam: Starting SNMP Service" "IPCam: Starting device action" \
		"IPCam: create job queue" "IPCam: All services started already"
	[[ $(q "select count(*) from log_tb where log_tb_info='LogDB damaged Recovered' and log_tb_type=3") == 1 ]] ||
		fail "no recovery record"
	wait_for 120 q_is "select count(*) from log_tb where log_tb_info='Power On' and log_tb_num > (select log_tb_num from log_tb where log_tb_info='LogDB damaged Recovered')" 1 ||
		fail "no Power On after the restart"
	[[ $(q "pragma quick_check(1)") == ok ]] || fail "database still damaged"

	# Two worker deaths: the board reboots.
	echo 2 >$phase_file
	sync
	sup=$(supervisor); wk=$(worker)
	kill -9 "$wk"
	wait_for 120 bash -c "w=\$(pgrep -x -P $sup camd); [[ -n \$w && \$w != $wk ]]" || fail "no new worker"
	sleep 2
	kill -9 "$(worker)"
	sleep 120
	fail "the board did not reboot"
	;;
2)
	grep -q "\[main\] \[[0-9]*\] : Reboot by IPCam: Can't fork process!!</br>" /www/monitor.html ||
		fail "monitor.html: $(cat /www/monitor.html)"
	[[ $(q "select count(*) from log_tb where log_tb_info='Reboot by IPCam: Can''t fork process!!'") == 1 ]] ||
		fail "no reboot record"
	"$repo/board/ctl" journal | holds ' tool reboot' || fail "no reboot in the journal"
	wait_for 120 camd_booted || fail "camd did not start on boot 2"
	# Stored files of several configuration files, the factory file among them.
	for kv in "device.name=x" "http.port=8080" "alarm.motion=1" "sd.record=1" "image.mirror=1" "ptz.gyro=1" \
		"factory.allow.ie=0"; do
		$nv set "${kv%%=*}" "${kv#*=}" >/dev/null || fail "nvram set $kv"
	done
	$nv commit >/dev/null
	for f in system network control service image ptz factory; do
		[[ -f /etc/ipcam/nvram/nvram.$f ]] || fail "nvram.$f not stored"
	done
	[[ -e /etc/localtime ]] || ln -s /usr/share/zoneinfo/UTC /etc/localtime
	# camd stops first, so that its closing commit cannot race the reset.
	sup=$(supervisor)
	kill -TERM "$sup"
	wait_for 60 bash -c "! pgrep -x camd >/dev/null" || fail "camd did not stop"
	echo 3 >$phase_file
	sync
	"$build/tests/camd_event_action_fire"
	fail "the board did not reboot after the load-default action"
	;;
3)
	grep -q "Reboot by Reboot by Load default button" /www/monitor.html ||
		grep -q ": Reboot by Load default button</br>" /www/monitor.html || fail "monitor.html: $(cat /www/monitor.html)"
	[[ -e /etc/localtime || -L /etc/localtime ]] && fail "/etc/localtime still there"
	for f in system network control service image ptz; do
		[[ -e /etc/ipcam/nvram/nvram.$f ]] && fail "nvram.$f was not deleted"
	done
	grep -qx "factory.allow.ie=0" /etc/ipcam/nvram/nvram.factory || fail "the factory file was touched"
	[[ $($nv get http.port) == 80 ]] || fail "http.port not back to its default"
	[[ $("$repo/board/ctl" journal | grep -c ' tool reboot') == 2 ]] || fail "expected two reboots"
	# The board stops when this command ends, and a camd still starting
	# would meet its chip and configuration daemon stopping under it: camd
	# first finishes its start-up and stops, so nothing of it is left to ask
	# for a reboot that the board's stop would honour.
	wait_for 300 camd_booted || fail "camd did not start on boot 3"
	sup=$(supervisor)
	[[ -n $sup ]] || fail "no camd supervisor on boot 3"
	kill -TERM "$sup"
	wait_for 60 bash -c "! pgrep -x camd >/dev/null" || fail "camd did not stop"
	echo "camd board suite passed"
	exit 0
	;;
*) fail "unknown phase $phase" ;;
esac
