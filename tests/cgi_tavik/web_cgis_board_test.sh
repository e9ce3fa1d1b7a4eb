#!/bin/bash
# The event, service and legacy CGIs end to end: camd started by the test on
# a board (accounts stored first), curl (Digest) from the board's LAN, the
# store read back with board/ctl nvram, the system log with sqlite3, a rule
# fired through a digital input, a mail peer (aiosmtpd) in the LAN.
#   web_cgis_board_test.sh settings   event, service and the legacy CGIs
#                                      that do not reboot
#   web_cgis_board_test.sh reboot     reboot, then factory default keeping
#                                      the network files (three boots;
#                                      /www keeps the phase like flash)
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
log=/tmp/camd_web.log
db=/etc/ipcam/nvram/syslog.db
peers=/tmp/web_peers
phase_file=/www/web_cgis_phase
admin_pw='Adm1n-pw'
oper_pw='0per-pw'
user_pw='Us3r-pw'
as_admin=(--digest -u "admin:$admin_pw")
as_oper=(--digest -u "oper:$oper_pw")
as_user=(--digest -u "viewer:$user_pw")
nv() { "$ctl" nvram get "$1" 2>/dev/null; }
crlf() { printf '%b' "$1"; }
q() { sqlite3 "$db" "$1" 2>/dev/null; }
records() { q "select count(*) from log_tb where log_tb_info='$1'"; }
has_record() { [[ $(records "$1") -ge 1 ]]; }
journal() { "$ctl" journal; }
# expect STATUS BODY WHAT: the last request's status and exact body.
expect() {
	[[ $(status) == "$1" && $(body) == "$2" ]] ||
		fail "$3: status $(status), body $(printf '%q' "$(body)") (expected $1, $(printf '%q' "$2"))"
}
accounts() {
	set_account 0 admin "$admin_pw" 1
	set_account 1 oper "$oper_pw" 2
	set_account 2 viewer "$user_pw" 3
	"$ctl" nvram commit >/dev/null || fail "nvram commit"
}

settings() {
	accounts
	start_camd -l 7

	# ---- event: a viewer reads but sets nothing ----
	name=$(nv event.name0001)
	req "${as_user[@]}" "/event?event.name0001=viewer-was-here" >/dev/null
	expect 400 $'status=fail\r' "event set by a viewer"
	[[ $(nv event.name0001) == "$name" ]] || fail "a viewer's event set was stored"
	req "${as_user[@]}" "/event?get=event.name0001" >/dev/null
	expect 200 "$(crlf "status=success\r\nevent.name0001=$name\r")" "event get by a viewer"
	pass "event rights"

	# ---- event: an operator's rule is stored, logged and reaches the engine ----
	# Input 0 switches output 1 (pin 31) on; the trigger's text carries an
	# ampersand that is stored URL-encoded.
	req "${as_oper[@]}" --data-urlencode "event.name0001=Door" --data-urlencode "event.event0001=1" \
		--data-urlencode "event.c_time00010000=1,0,0,0,0" \
		--data-urlencode "event.c_trigger00010000=digital_in/0/0/0/1/1,ir/1/0/0/3/x&y" \
		--data-urlencode "event.c_schedule00010000=0,7/0/86400" \
		--data-urlencode "event.c_action00010000=do/1/0/active/0/0/0" /event >/dev/null
	expect 200 "$(crlf 'event.name0001=Door\r\nevent.event0001=1\r\nevent.c_time00010000=1,0,0,0,0\r\nevent.c_trigger00010000=digital_in/0/0/0/1/1,ir/1/0/0/3/x&y\r\nevent.c_schedule00010000=0,7/0/86400\r\nevent.c_action00010000=do/1/0/active/0/0/0\r\nstatus=success\r')" "operator's event"
	[[ $(nv event.c_trigger00010000) == 'digital_in/0/0/0/1/1,ir/1/0/0/3/x%26y,' ]] ||
		fail "trigger stored as '$(nv event.c_trigger00010000)'"
	[[ $(nv event.name0001) == Door ]] || fail "event name not stored"
	wait_for 30 has_record "Update #1 event Setting" || fail "no system log record of the event change"
	mark=$(journal | wc -l)
	"$ctl" gpio 21 1 || fail "board/ctl gpio 21 1"
	output_on() { journal | tail -n +"$((mark + 1))" | holds 'boardd gpio 31 set 1'; }
	wait_for 60 output_on || fail "the stored rule did not switch output 1 on"
	"$ctl" gpio 21 0 || fail "board/ctl gpio 21 0"
	pass "event stored, logged and fired"

	# ---- event: a refused value stores nothing of its rule and stops ----
	# Each case: the parameters, then the key whose value must stay.
	while IFS='|' read -r params key; do
		before=$(nv "$key")
		req "${as_oper[@]}" "/event?$params" >/dev/null
		[[ $(status) == 200 && $(body) == *$'status=fail\r' ]] || fail "event $params: $(status) $(body)"
		[[ $(nv "$key") == "$before" ]] || fail "event $params changed $key to '$(nv "$key")'"
	done <<'EOF'
event.name0002=Half&event.event0002=2|event.name0002
event.event0002=1&event.c_schedule00020000=0,8/0/0|event.event0002
event.name0002=Bad&event.c_trigger00020000=nosuchtrigger/0/0/0/1/1|event.name0002
event.name0002=Bad&event.c_trigger00020000=ir/0/0/10/1/1|event.name0002
event.name0002=Bad&event.c_time00020000=2,0,0,0,0|event.name0002
event.event0000=2&event.name0003=Later|event.name0003
EOF
	grep -q "CGI-Event: input parameter invalid, event.event0002=2" "$log" || fail "no warning of the refused value"
	body=$(req "${as_oper[@]}" "/event?event.event0000=2&event.name0003=Later")
	[[ $body == $'event.event0000=2\r\nstatus=fail\r' ]] || fail "later events were looked at: $(printf '%q' "$body")"
	req "${as_oper[@]}" "/event?event.c_schedule00020000=x,-1/99999/0" >/dev/null
	expect 200 $'event.c_schedule00020000=x,-1/99999/0\r\nstatus=success\r' "unchecked schedule items"
	pass "event refusals"

	# ---- service: rights, slots, numbers ----
	req "${as_user[@]}" "/service?ftp.name0=x" >/dev/null
	expect 400 $'status=fail\r' "service set by a viewer"
	[[ -z $(nv ftp.name0) ]] || fail "a viewer's service set was stored"
	req "${as_oper[@]}" "/service?ftp.name1=cam&ftp.server1=192.0.2.1&ftp.password1=ftp-secret&ftp.name2=other" \
		>/dev/null
	expect 200 $'status=success\r\nftp.name1=cam\r\nftp.server1=192.0.2.1\r\nftp.password1=ftp-secret\r' "FTP slot 1"
	[[ $(nv ftp.name1) == cam && $(nv ftp.server1) == 192.0.2.1 && -z $(nv ftp.name2) ]] ||
		fail "FTP slots: name1 '$(nv ftp.name1)' name2 '$(nv ftp.name2)'"
	wait_for 30 has_record "Update #2 FTP Settings" || fail "no system log record of the FTP change"
	req "${as_oper[@]}" "/service?post.name3=hook&post.server3=192.0.2.1" >/dev/null
	expect 200 $'status=success\r\npost.name3=hook\r\npost.server3=192.0.2.1\r' "HTTP POST slot 3"
	wait_for 30 has_record "Update #3 HTTP POST Settings" || fail "no system log record of the HTTP POST change"
	# Numbers: automatic base; text that reads 0 only as "0".
	while read -r value expected; do
		req "${as_oper[@]}" "/service?ftp.server_port0=$value" >/dev/null
		if [[ $expected == refused ]]; then
			[[ $(status) == 400 && $(nv ftp.server_port0) == 21 ]] ||
				fail "port $value: $(status), stored '$(nv ftp.server_port0)'"
		else
			[[ $(status) == 200 && $(nv ftp.server_port0) == "$expected" ]] ||
				fail "port $value: $(status), stored '$(nv ftp.server_port0)'"
			req "${as_oper[@]}" "/service?ftp.server_port0=21" >/dev/null
		fi
	done <<'EOF'
0x50 80
0 0
0x refused
-0 refused
1e30 refused
08 refused
65536 refused
abc refused
EOF
	req "${as_oper[@]}" "/service?ftp.name4=" >/dev/null
	expect 400 $'status=fail\r\nftp.name4=\r' "empty FTP name"
	pass "service slots and numbers"

	# ---- service: share and FTP values that can never work, refused when set ----
	keys=(ftp.server0 ftp.account0 ftp.directory0 samba.account samba.password samba.server samba.directory)
	before=$(for k in "${keys[@]}"; do nv "$k"; done)
	server41=$(printf 'f%.0s' {1..37}).com
	for bad in "ftp.name0=n&ftp.server0=$server41" "ftp.account0=user%0d%0aDELE%20x" "ftp.directory0=up%7f" \
		"samba.account=user,uid=0" "samba.password=pw%0ax" "samba.server=//192.0.2.1/rec%09x" \
		"samba.server=//192.0.2.1/rec&samba.account=a,b"; do
		req "${as_oper[@]}" "/service?$bad" >/dev/null
		[[ $(status) == 400 && $(body) == status=fail* ]] || fail "service?$bad: $(status) $(body)"
	done
	[[ $(for k in "${keys[@]}"; do nv "$k"; done) == "$before" ]] || fail "a refused share or FTP value was stored"
	req "${as_oper[@]}" "/service?ftp.name0=n&ftp.server0=${server41:1}" >/dev/null
	[[ $(status) == 200 && $(nv ftp.server0) == "${server41:1}" ]] || fail "a 40-character FTP server: $(status)"
	pass "share and FTP values that cannot work are refused"

	# ---- service: no password in any GET ----
	for get in all ftp.password1 ftp.name1,ftp.password1; do
		req "${as_oper[@]}" "/service?get=$get" >/dev/null
		[[ $(status) == 200 && $(body) != *ftp-secret* && $(body) != *password* ]] ||
			fail "service?get=$get: $(status) $(body)"
	done
	[[ $(nv ftp.password1) == ftp-secret ]] || fail "the FTP password was not stored"
	! grep -q ftp-secret "$log" || fail "the FTP password is in camd's log"
	pass "service GET without passwords"

	# ---- service: a test mail through a mail peer ----
	rm -rf "$peers"
	mkdir -p "$peers/mail"
	lan sh -c 'echo $$ >"$0"; exec /usr/bin/python3 "$1" "$2" "$3"' "$peers/smtp.pid" \
		"$repo/tests/cgi_tavik/web_cgis_peers.py" smtp "$peers/mail" >"$peers/smtp.out" 2>&1 &
	wait_for 120 grep -q ready "$peers/smtp.out" || fail "mail peer did not start: $(cat "$peers/smtp.out")"
	req "${as_oper[@]}" "/service?smtp.address=cam@example.org&smtp.server=192.0.2.1&smtp.port=2525&smtp.auth=0&smtp.auth_mode=0&smtp.receiver0=ops@example.org" >/dev/null
	[[ $(status) == 200 && $(nv smtp.port) == 2525 ]] || fail "mail settings: $(status) $(body)"
	wait_for 30 has_record "Update SMTP Settings" || fail "no system log record of the mail change"
	req "${as_oper[@]}" "/service?smtp.action=send" >/dev/null
	expect 200 $'status=success\r\nsmtp.action=send\r' "test mail"
	mailed() { grep -qs "Testing mail" "$peers"/mail/*.eml; }
	wait_for 120 mailed || fail "the test mail did not arrive"
	kill "$(cat "$peers/smtp.pid")" 2>/dev/null
	pass "test mail"

	# ---- service: SD status replaces the echoes ----
	body=$(req "${as_oper[@]}" "/service?sd.record=1&sd.action=status")
	keys=$(printf '%s' "$body" | tr -d '\r' | cut -d= -f1 | tr '\n' ' ')
	[[ $(status) == 200 && $keys == "status status state total free " ]] || fail "SD status: $(printf '%q' "$body")"
	[[ $(nv sd.record) == 1 ]] || fail "sd.record not stored"
	req "${as_oper[@]}" "/service?sd.osd=2" >/dev/null
	expect 400 $'status=fail\r\nsd.osd=2\r' "sd.osd=2"
	pass "SD settings"

	# ---- legacy: the summary needs no login ----
	mac=$(nv ethaddr)
	body=$(req /server)
	[[ $(status) == 200 ]] || fail "server: $(status)"
	[[ $body == *$'\nSoftware Version=12.1.001.4420\n'* && $body == *$'\npa=1\n'* &&
		$body == *"MAC address=${mac//:/-}"$'\n'* && $body == *VPKG=[01] ]] || fail "server body: $body"
	grep -qi "^Content-Length: ${#body}"$'\r'"$" "$hdr_file" || fail "server length: $(cat "$hdr_file")"
	grep -qi '^Content-type: text/html; charset=UTF-8' "$hdr_file" || fail "server type: $(cat "$hdr_file")"
	body=$(req "${as_user[@]}" /getdetectsetting)
	[[ $(status) == 200 && $body == ALARM_FLAG=1$'\n'ALARM_FLAG_NO=*mdEv=*mdSen=*mdBlock=* ]] ||
		fail "getdetectsetting: $(status) $body"
	body=$(req "${as_user[@]}" /check_home_position)
	[[ $(status) == 200 && $body =~ ^Check\ Home\ Position\ =\ -?[0-9]+$ ]] || fail "check_home_position: $body"
	pass "server and summaries"

	# ---- legacy: administrator's actions ----
	req "${as_oper[@]}" "/ieconfig?type=RtspProhibit" >/dev/null
	[[ $(status) != 200 && $(nv factory.allow.rtsp) != 0 ]] || fail "an operator changed the RTSP permission"
	req "${as_admin[@]}" "/ieconfig?type=RtspProhibit" >/dev/null
	expect 200 $'type=RtspProhibit\r' "ieconfig"
	[[ $(nv factory.allow.rtsp) == 0 ]] || fail "factory.allow.rtsp is $(nv factory.allow.rtsp)"
	# Without an action the connection closes unanswered (curl: empty reply).
	lan curl -s -m 20 -o /dev/null "${as_admin[@]}" "$cam/apply.cgi"
	rc=$?
	[[ $rc == 52 ]] || fail "apply.cgi without action: curl exit $rc, not an empty reply"
	# The older pages' alarm forms, by their older names; a bad value refused.
	req "${as_admin[@]}" "/apply.cgi?action=ad_apply&AD_THRE=42" >/dev/null
	[[ $(status) == 200 && $(body) == status=success* ]] || fail "ad_apply: $(status) $(body)"
	[[ $(nv alarm.audio.trigger_level) == 42 ]] || fail "ad_apply stored $(nv alarm.audio.trigger_level)"
	req "${as_admin[@]}" "/apply.cgi?action=td_apply&TD_FLAG=7" >/dev/null
	[[ $(status) == 400 && $(body) == status=fail* ]] || fail "td_apply with a bad switch: $(status) $(body)"
	[[ $(records "Update #1 event Setting") -ge 1 ]] || fail "nothing to clear"
	req "${as_admin[@]}" /clearlog >/dev/null
	expect 200 $'clearlog\r' "clearlog"
	[[ $(q "select count(*) from log_tb") == 0 ]] || fail "clearlog left $(q "select count(*) from log_tb") records"
	pass "ieconfig, apply.cgi, clearlog"

	# ---- setclock: one half changes nothing; both move the clock ----
	set_key time.ntp_sync 1
	for params in "Time=12:30:00" "Date=2024/02/29" "Time=12:30:00&Date=1999/12/31" "Time=24:00:00&Date=2024/02/29"; do
		req "${as_admin[@]}" "/setclock?$params" >/dev/null
		[[ $(status) == 200 && $(nv time.ntp_sync) == 1 && $(date +%Y) != 2024 ]] ||
			fail "setclock $params: $(status), ntp_sync $(nv time.ntp_sync), $(date)"
	done
	req "${as_admin[@]}" "/setclock?Time=12:30:00&Date=2024/02/30" >/dev/null
	expect 200 $'Time=12:30:00\r\nDate=2024/02/30\r' "setclock"
	[[ $(nv time.ntp_sync) == 0 ]] || fail "time.ntp_sync is $(nv time.ntp_sync)"
	clock_moved() { [[ $(date +%F) == 2024-03-01 ]]; }
	wait_for 30 clock_moved || fail "the board's clock reads $(date)"
	wait_for 30 has_record "Manual Time Settings, 202423012300" || fail "no record of the clock change"
	pass "setclock"
	check_camd_log
}

# ---- reboot and factory default over three boots ----
reboot_phases() {
	phase=$(cat $phase_file 2>/dev/null || echo 1)
	echo "phase $phase"
	case $phase in
	1)
		accounts
		set_key device.name web-cgis-board
		set_key ip.qos 10
		set_key pppoe.password kept-secret
		"$ctl" nvram commit >/dev/null || fail "nvram commit"
		start_camd -l 7
		req "${as_oper[@]}" /reboot >/dev/null
		[[ $(status) != 200 ]] || fail "an operator rebooted"
		echo 2 >$phase_file
		sync
		req "${as_admin[@]}" /reboot >/dev/null
		expect 200 $'reboot\r\nUpdate OK Waiting For System Reboot\r' "reboot"
		sleep 120
		fail "the board did not reboot"
		;;
	2)
		journal | holds ' tool reboot (monitor: .*SERVICE_JOB_REBOOT)$' || fail "no reboot with its reason in the journal"
		start_camd -l 7
		within 120 stream0_plays admin "$admin_pw" || fail "stream0 does not play after /reboot"
		echo 3 >$phase_file
		sync
		req "${as_admin[@]}" "/factorydefault?default_type=2" >/dev/null
		expect 200 $'default_type=2\r\nUpdate OK Waiting For System Reboot\r' "factorydefault"
		grep -qi '^Content-type: text/plain' "$hdr_file" || fail "factorydefault echoes as $(cat "$hdr_file")"
		sleep 120
		fail "the board did not reboot after the factory default"
		;;
	3)
		# Files 4 and 5 (network) stay; the system file is back to defaults.
		[[ $(nv ip.qos) == 10 && $(nv pppoe.password) == kept-secret ]] ||
			fail "the network files were not kept (ip.qos '$(nv ip.qos)')"
		[[ $(nv device.name) != web-cgis-board && -z $(nv user.account1) ]] ||
			fail "the system files were kept (device.name '$(nv device.name)')"
		rm -f $phase_file
		pass "reboot and factory default"
		;;
	esac
}

# ---- WebSocket channels and audio uploads ----
streams() {
	accounts
	start_camd -l 7
	rm -rf "$peers"
	mkdir -p "$peers"
	ws() { lan /usr/bin/python3 "$repo/tests/cgi_tavik/web_cgis_peers.py" ws "$@"; }
	url() { echo "ws://viewer:$user_pw@192.0.2.10/websocket?$1"; }
	has() { grep -q -- "$2" "$peers/$1"; }

	# ---- io.all: keep-alive about every second, open past 60 s, changes ----
	ws listen "$(url io.all=1000)" 65 >"$peers/io.out" 2>&1 &
	io_pid=$!
	wait_for 30 has io.out open || fail "io.all did not open: $(cat "$peers/io.out")"
	wait_for 30 has io.out "'keepalived'" || fail "io.all sent no keep-alive"
	"$ctl" gpio 21 1 || fail "board/ctl gpio 21 1"
	wait_for 60 has io.out "'type:1,index:0,timestamp_us:[0-9]*,value:1'" ||
		fail "io.all did not report input 0: $(cat "$peers/io.out")"
	"$ctl" gpio 21 0
	# A virtual input set through the control CGI reports as trigger 2.
	req "${as_admin[@]}" "/control?virtual.input0=1" >/dev/null
	[[ $(status) == 200 ]] || fail "control?virtual.input0=1: $(status) $(body)"
	wait_for 60 has io.out "'type:2,index:0,timestamp_us:[0-9]*,value:1'" ||
		fail "io.all did not report virtual input 0: $(cat "$peers/io.out")"
	req "${as_admin[@]}" "/control?virtual.input0=0" >/dev/null
	wait $io_pid
	has io.out still-open || fail "io.all did not stay open: $(tail -5 "$peers/io.out")"
	n=$(grep -c "'keepalived'" "$peers/io.out")
	((n >= 30 && n <= 70)) || fail "io.all sent $n keep-alives in 65 s"
	pass "io.all ($n keep-alives in 65 s)"

	# ---- connection.info: pairs a second apart, the second a superset ----
	# An I/O channel open meanwhile is a registered client to report.
	ws listen "$(url io.all=1000)" 12 >"$peers/io2.out" 2>&1 &
	io_pid=$!
	wait_for 30 has io2.out open || fail "second io.all did not open"
	ws conninfo "$(url connection.info=200)" 4.5 >"$peers/ci.out" 2>&1
	wait $io_pid
	has ci.out "conninfo ok" || fail "connection.info: $(cat "$peers/ci.out")"
	pass "connection.info"

	# ---- daynight.mode: report, force night, back to automatic on close ----
	# Forcing takes an operator, as the web's day/night setting does: a
	# viewer's force is refused and the mode reported stays day.
	ws daynight "$(url daynight.mode=1000)" >"$peers/dn0.out" 2>&1
	has dn0.out "after-night 'force.image.day'" || fail "a viewer forced night: $(cat "$peers/dn0.out")"
	# The manual-mode trigger (14), seen on an I/O channel, is held while
	# the channel forces and released when it closes.
	ws listen "$(url io.all=1000)" 40 >"$peers/io3.out" 2>&1 &
	io_pid=$!
	wait_for 30 has io3.out open || fail "third io.all did not open"
	ws daynight "ws://oper:$oper_pw@192.0.2.10/websocket?daynight.mode=1000" >"$peers/dn1.out" 2>&1
	has dn1.out "first 'force.image.day'" || fail "daynight first message: $(cat "$peers/dn1.out")"
	has dn1.out "after-night 'force.image.night'" || fail "daynight forcing: $(cat "$peers/dn1.out")"
	manual() { grep -q "'type:14,index:0,timestamp_us:[0-9]*,value:$1'" "$peers/io3.out"; }
	wait_for 30 manual 1 || fail "forcing did not hold the manual mode: $(cat "$peers/io3.out")"
	wait_for 30 manual 0 || fail "closing did not release the manual mode: $(cat "$peers/io3.out")"
	kill $io_pid 2>/dev/null
	wait $io_pid 2>/dev/null
	ws silent "$(url daynight.mode=1000)" >"$peers/dn3.out" 2>&1
	t=$(awk '$2 == "closed" && $3 == 1005 {print int($1)}' "$peers/dn3.out")
	[[ -n $t ]] && ((t >= 9 && t <= 30)) || fail "a silent daynight channel: $(tail -3 "$peers/dn3.out")"
	ws oversized "$(url daynight.mode=1000)" >"$peers/dn4.out" 2>&1
	has dn4.out "closed 1009" || fail "a 5000-byte frame did not end the channel: $(cat "$peers/dn4.out")"
	# A client frame without a mask ends the channel with a protocol error.
	ws unmasked "$(url daynight.mode=1000)" >"$peers/dn5.out" 2>&1
	has dn5.out "reply HTTP/1.1 101" && has dn5.out "closed 1002" ||
		fail "an unmasked frame: $(cat "$peers/dn5.out")"
	# Between its reports and keep-alives the channel sends nothing.
	has dn3.out "text ''" && fail "empty frames on a daynight channel: $(grep -c "text ''" "$peers/dn3.out")"
	pass "daynight.mode"

	# ---- the handshake: no key, no switch and no channel ----
	lan /usr/bin/python3 "$repo/tests/cgi_tavik/web_cgis_peers.py" nokey "$user_pw" >"$peers/nokey.out" 2>&1
	has nokey.out "^nokey HTTP/1.1 400 " || fail "an upgrade without a key: $(cat "$peers/nokey.out")"
	pass "handshake without a key"

	# ---- held workers: every long-lived kind at once from two accounts and
	# four addresses; an administrator is answered meanwhile ----
	lanif=$(lan ip -o -4 addr show | awk '$4 == "192.0.2.1/24" { print $2 }')
	for i in 2 3 4 5; do
		lan ip addr add "192.0.2.$i/24" dev "$lanif" || fail "LAN address 192.0.2.$i"
	done
	lan /usr/bin/python3 "$repo/tests/cgi_tavik/web_cgis_peers.py" holds "$user_pw" "$oper_pw" "$admin_pw" \
		192.0.2.2,192.0.2.3,192.0.2.4,192.0.2.5 >"$peers/holds.out" 2>&1 || fail "holds: $(cat "$peers/holds.out")"
	has holds.out "^holds ok" || fail "holds: $(cat "$peers/holds.out")"
	pass "held workers: $(cat "$peers/holds.out")"

	# ---- system.notify: a new system-log record reaches the channel ----
	ws listen "$(url system.notify=500)" 30 >"$peers/sn.out" 2>&1 &
	sn_pid=$!
	wait_for 30 has sn.out "'keepalived'" || fail "system.notify sent no keep-alive: $(cat "$peers/sn.out")"
	req "${as_oper[@]}" "/service?ftp.name3=notified" >/dev/null
	[[ $(status) == 200 ]] || fail "ftp.name3: $(status)"
	wait_for 30 has sn.out "'type:1,date:[0-9]*,data:Update #4 FTP Settings" ||
		fail "system.notify did not carry the record: $(cat "$peers/sn.out")"
	kill $sn_pid 2>/dev/null
	wait $sn_pid 2>/dev/null
	pass "system.notify"

	# ---- image: the 101 reply, then the connection ends ----
	ws second "$(url image=1)" >"$peers/img.out" 2>&1
	has img.out open && has img.out closed || fail "image channel: $(cat "$peers/img.out")"
	pass "image"

	# ---- eventstream: WW records whose frames ffmpeg decodes ----
	ws frames "$(url eventstream=0)" "$peers/stream0.h264" 12 >"$peers/es.out" 2>&1 ||
		fail "eventstream: $(tail -3 "$peers/es.out")"
	[[ $(grep -c "record WW True [13] 0" "$peers/es.out") == 12 ]] || fail "eventstream records: $(cat "$peers/es.out")"
	frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 \
		-f h264 "$peers/stream0.h264")
	((frames >= 1)) || fail "ffprobe decoded '$frames' frames of the eventstream"
	pass "eventstream ($frames frames decoded)"

	# ---- audio: a 1 kHz tone reaches the speaker, one upload at a time ----
	rate=$(nv audio0.samplerate)
	for seconds in 3 6; do
		/usr/bin/python3 - "$peers/tone$seconds.s16" "$rate" "$seconds" <<'PY' || fail "tone"
import math, struct, sys
rate = int(sys.argv[2])
with open(sys.argv[1], "wb") as f:
    for i in range(int(sys.argv[3]) * rate):
        f.write(struct.pack("<h", int(12000 * math.sin(2 * math.pi * 1000 * i / rate))))
PY
	done
	mv "$peers/tone3.s16" "$peers/tone.s16"
	speaker=/var/log/board/speaker.raw
	# tone_seconds FROM: seconds of 1 kHz (+-5%) sound written after byte FROM.
	tone_seconds() {
		/usr/bin/python3 - "$speaker" "$1" "$rate" <<'PY'
import sys
path, start, rate = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
data = open(path, "rb").read()[start:]
s = [int.from_bytes(data[i:i + 2], "little", signed=True) for i in range(0, len(data) - 1, 2)]
loud = [x for x in s if abs(x) > 1000]
# Count sign changes over blocks of 100 ms that are sound throughout.
block, tone = rate // 10, 0
for b in range(0, len(s) - block, block):
    part = s[b:b + block]
    if min(max(part), -min(part)) < 3000:
        continue
    crossings = sum(1 for i in range(1, len(part)) if (part[i - 1] < 0) != (part[i] < 0))
    if abs(crossings / 2 / 0.1 - 1000) <= 50:
        tone += 1
print(tone / 10)
PY
	}
	from=$(stat -c %s $speaker 2>/dev/null || echo 0)
	lan curl -s -m 60 --digest -u "viewer:$user_pw" --data-binary @"$peers/tone.s16" "$cam/sendaudio" &
	first=$!
	heard() { awk -v want="$1" '{exit !($1 >= want)}' <<<"$(tone_seconds "$from")"; }
	wait_for 30 heard 0.3 || fail "the upload's tone did not reach the speaker"
	# A second upload while the first plays: no reply, nothing played.
	lan curl -s -m 60 --digest -u "viewer:$user_pw" --data-binary @"$peers/tone.s16" "$cam/sendaudio"
	rc=$?
	[[ $rc == 52 ]] || fail "second upload: curl exit $rc"
	wait $first
	rc=$?
	[[ $rc == 52 ]] || fail "upload: curl exit $rc, not an empty reply"
	done_playing() { heard 2.5; }
	wait_for 30 done_playing || fail "the speaker got $(tone_seconds "$from") s of the 3 s tone"
	played=$(tone_seconds "$from")
	awk -v s="$played" 'BEGIN{exit !(s <= 3.3)}' || fail "two uploads played: $played s of tone"
	pass "sendaudio ($played s of 1 kHz)"

	# ---- the WebSocket audio channel; a second one is refused after the 101 ----
	from=$(stat -c %s $speaker)
	ws audio "$(url sendaudio=1)" "$peers/tone.s16" >"$peers/wa.out" 2>&1 &
	wa=$!
	wait_for 30 has wa.out open || fail "audio channel did not open"
	ws second "$(url sendaudio=1)" >"$peers/wa2.out" 2>&1
	has wa2.out open && has wa2.out closed || fail "second audio channel: $(cat "$peers/wa2.out")"
	wait $wa || fail "audio channel: $(cat "$peers/wa.out")"
	ws_heard() { heard 2.5; }
	wait_for 30 ws_heard || fail "the speaker got $(tone_seconds "$from") s of the channel's tone"
	pass "sendaudio channel"

	# ---- 6 s of tone sent at once is played whole, as an upload's is ----
	from=$(stat -c %s $speaker)
	ws burst "$(url sendaudio=1)" "$peers/tone6.s16" >"$peers/wb.out" 2>&1 &
	wb=$!
	wait_for 30 has wb.out "sent " || fail "the burst was not sent: $(cat "$peers/wb.out")"
	burst_played() { heard 5.5; }
	wait_for 60 burst_played || fail "6 s sent at once played $(tone_seconds "$from") s"
	kill $wb 2>/dev/null
	wait $wb 2>/dev/null
	pass "sendaudio channel plays 6 s sent at once ($(tone_seconds "$from") s)"
	check_camd_log
}

case ${1:-} in
settings) settings ;;
streams) streams ;;
reboot) reboot_phases ;;
*) fail "usage: $0 settings|streams|reboot" ;;
esac
