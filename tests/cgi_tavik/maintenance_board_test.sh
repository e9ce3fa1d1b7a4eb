#!/bin/bash
# The maintenance CGI end to end: camd on a board, curl (Digest) from the
# board's LAN. Firmware archives are built here from the fixtures; their
# update script only leaves a marker line. A successful upgrade leaves the
# server paused for the update script, so each one has a board of its own:
#   maintenance_board_test.sh main
#       two boots (board/run without --no-reboot runs the command again
#       after the reboot; /www keeps the phase like flash):
#       boot 1: refusals, failed upgrades that must resume the server, the
#               HTTPS certificate upload, then the reboot action;
#       boot 2: the reboot's records in the monitor file and system log.
#   maintenance_board_test.sh upgrade plain|sealed|onvif
#       one upgrade that starts the update script.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
fixtures=$repo/tests/cgi_tavik/maintenance_fixtures
pw='Adm1n-pw'
oper_pw='0per-pw'
phase_file=/www/maint_test_phase
markers=/www/maint_fw_markers
db=/etc/ipcam/nvram/syslog.db
work=/tmp/fw
script=updateamba_cv25m.sh
camd_runs=0
log=/tmp/camd_maint.0.log

q() { sqlite3 "$db" "$1"; }
q_is() { [[ $(q "$1") == "$2" ]]; }
as_admin=(--digest -u "admin:$pw")
# expect STATUS BODY WHAT: the last request's status and exact body.
expect() {
	[[ $(status) == "$1" && $(cat "$body_file") == "$2" ]] ||
		fail "$3: status $(status), body '$(cat "$body_file")' (expected $1, '$2')"
}
serving() { req "${as_admin[@]}" /system?get=server >/dev/null; [[ $(status) == 200 ]]; }
start_camd() {
	camd_runs=$((camd_runs + 1))
	log=/tmp/camd_maint.$camd_runs.log
	"$build/bin/camd" -l 7 >"$log" 2>&1 || fail "camd did not start"
	wait_for 150 grep -q "IPCam: All services started already" "$log" || fail "camd did not finish its start-up"
	wait_for 60 serving || fail "the HTTP server does not answer"
}
stop_camd() {
	kill -TERM "$(supervisor)"
	wait_for 60 bash -c '! pgrep -x camd >/dev/null' || fail "camd did not stop"
}
pauses() { grep -c "^.*http_pause" "$log"; }
# make_fw TAG OUT: a firmware archive whose update script marks TAG.
make_fw() {
	local dir
	dir=$(mktemp -d -p "$work")
	sed "s/@TAG@/$1/" "$fixtures/update.sh.in" >"$dir/$script"
	chmod 755 "$dir/$script"
	cp "$fixtures/images.txt" "$dir/images.txt"
	tar -C "$dir" -cf "$2" "$script" images.txt
}
upload() { # upload URL-PATH FILE: multipart upload of FILE as the administrator
	req "${as_admin[@]}" -F "file=@$2" "$1"
}

# The accounts (an administrator and an operator), then camd.
setup() {
	mkdir -p "$work"
	nv="$ctl nvram"
	$nv set user.account0 admin >/dev/null
	$nv set user.password0 "$pw" >/dev/null
	$nv set user.group0 1 >/dev/null
	$nv set user.account1 oper >/dev/null
	$nv set user.password1 "$oper_pw" >/dev/null
	$nv set user.group1 2 >/dev/null
	# The plain and raw firmware forms run only while the administrator
	# allows them (their refusal is in security_cgi_board_test.sh).
	$nv set device.plain_upgrade 1 >/dev/null
	$nv commit >/dev/null
	start_camd
}
# records TEXT COUNT: the system log holds COUNT records TEXT of the
# administrator from the LAN (records are queued: polled).
records() {
	wait_for 120 q_is "select count(*) from log_tb where log_tb_info='$1' and log_tb_type=1 and
		log_tb_ip='192.0.2.1' and log_tb_username='admin'" "$2" ||
		fail "system log '$1': $(q "select log_tb_ip, log_tb_username, log_tb_type from log_tb where log_tb_info='$1'")"
}

# ---- one upgrade that starts the update script ----
if [[ ${1:-main} == upgrade ]]; then
	kind=${2:-}
	setup
	make_fw "$kind" "$work/$kind.tar"
	case $kind in
	plain)
		# The reply announces the time; the script runs as root from /tmp.
		upload "/maintenance?update=application" "$work/$kind.tar" >/dev/null
		expect 200 $'status=success\r\ntime=250\r' "plain upgrade"
		record="Update FW"
		;;
	sealed)
		"$build/bin/sfwtool" seal "$work/$kind.tar" "$work/$kind.sfw" >/dev/null || fail "sfwtool seal"
		upload "/maintenance?update=encrypt" "$work/$kind.sfw" >/dev/null
		expect 200 $'status=success\r\ntime=250\r' "sealed upgrade"
		[[ ! -e /tmp/upload_encrypt.bin ]] || fail "the sealed upload was left behind"
		record="Update Encrypt FW"
		;;
	onvif)
		# The raw archive as the body, as an ONVIF client sends it.
		req "${as_admin[@]}" -H "Content-Type: application/octet-stream" --data-binary "@$work/$kind.tar" \
			"/maintenance?update=StartFirmwareUpgrade" >/dev/null
		[[ $(status) == 200 && ! -s $body_file ]] || fail "ONVIF upgrade: $(status) '$(cat "$body_file")'"
		grep -qi '^Content-Type: application/octetstream' "$hdr_file" ||
			fail "ONVIF reply header: $(cat "$hdr_file")"
		record="Update FW"
		;;
	*) fail "unknown upgrade '$kind'" ;;
	esac
	wait_for 120 grep -qx "$kind 0 /tmp/$script" "$markers" || fail "no marker of the $kind upgrade"
	[[ $(wc -l <"$markers") == 1 ]] || fail "markers: $(cat "$markers")"
	records "$record" 1
	# The server stays paused for the update script.
	req "${as_admin[@]}" /system?get=server >/dev/null
	[[ $(status) == 503 ]] || fail "the server was not paused for the update script: $(status)"
	echo "maintenance $kind upgrade passed"
	exit 0
fi

# ---- refusals, failures, certificate, reboot ----
phase=$(cat $phase_file 2>/dev/null || echo 1)
echo "phase $phase"
case $phase in
1)
	setup

	# ---- refusals: nothing is paused ----
	p0=$(pauses)
	req "${as_admin[@]}" "/maintenance?update=application" >/dev/null
	expect 400 $'status=fail\r' "GET of an upload action"
	grep -q "cgih_maintenance update only support POST method!." "$log" || fail "no POST-only message"
	req "${as_admin[@]}" "/maintenance?nothing=1" >/dev/null
	expect 400 $'status=fail\r' "no action key"
	req --digest -u "oper:$oper_pw" "/maintenance?reboot=1" >/dev/null
	[[ $(status) == 403 ]] || fail "an operator reached the maintenance CGI: $(status)"
	[[ $(pauses) == "$p0" ]] || fail "a refused request paused the server"
	serving || fail "not serving after the refusals"
	pass "refusals"

	# ---- failed upgrades answer 400 and resume the server ----
	make_fw unused "$work/fw.tar"
	tar -C "$work" -cf "$work/no_script.tar" -C "$fixtures" images.txt
	upload "/upgrade.cgi?type=upfs" "$work/no_script.tar" >/dev/null
	expect 400 $'status=fail\r\nupdate=application\r' "archive without the update script (upgrade.cgi, type=upfs)"
	[[ $(pauses) == $((p0 + 1)) ]] || fail "the upgrade did not pause the server"
	serving || fail "the server stays paused after a failed upgrade"

	# The update script as a symbolic link (or in a hostile place) is refused.
	mkdir -p "$work/link" && ln -sf /bin/sh "$work/link/$script"
	tar -C "$work/link" -cf "$work/link.tar" "$script"
	tar -C "$work" -cf "$work/escape.tar" -P "$fixtures/images.txt" --transform "s,.*,../../www/$script,"
	for a in link escape; do
		upload "/maintenance?update=application" "$work/$a.tar" >/dev/null
		expect 400 $'status=fail\r\nupdate=application\r' "archive '$a'"
		serving || fail "the server stays paused after archive '$a'"
	done
	[[ ! -e /tmp/$script && ! -L /tmp/$script && ! -e /www/$script ]] || fail "a refused member was extracted"

	# A sealed archive with one byte flipped: 400, no script runs.
	"$build/bin/sfwtool" seal "$work/fw.tar" "$work/fw.sfw" >/dev/null || fail "sfwtool seal"
	cp "$work/fw.sfw" "$work/flipped.sfw"
	size=$(stat -c %s "$work/flipped.sfw")
	off=$((size / 2))
	byte=$(od -An -tu1 -j "$off" -N1 "$work/flipped.sfw" | tr -d ' ')
	printf "\\$(printf %03o $(((byte + 1) % 256)))" | dd of="$work/flipped.sfw" bs=1 seek="$off" conv=notrunc 2>/dev/null
	cmp -s "$work/fw.sfw" "$work/flipped.sfw" && fail "the byte was not flipped"
	upload "/maintenance?update.encrypt=application" "$work/flipped.sfw" >/dev/null
	expect 400 $'status=fail\r\nupdate.encrypt=application\r' "sealed archive with a flipped byte"
	[[ ! -e /tmp/upload.bin && ! -e /tmp/upload_encrypt.bin ]] || fail "uploads left behind: $(ls /tmp)"
	serving || fail "the server stays paused after a broken seal"
	sleep 1
	[[ ! -e $markers ]] || fail "an update script ran: $(cat $markers)"
	pass "failed upgrades"

	# ---- HTTPS certificate upload ----
	subject="C=TW,ST=Taiwan,L=Taipei,O=Example,OU=Lab,CN=cam.example"
	req "${as_admin[@]}" -G --data-urlencode https.method=0 --data-urlencode "https.cert_subject=$subject" \
		--data-urlencode https.cert_duration=30 /network >/dev/null
	[[ $(status) == 200 ]] || fail "self-signed certificate: $(status) $(cat "$body_file")"
	openssl req -x509 -new -key /etc/pki/tls/private/httpskey.key -subj /CN=uploaded.example -days 20 \
		-out "$work/match.crt" 2>/dev/null || fail "openssl: matching certificate"
	openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/other.key" -subj /CN=other.example -days 20 \
		-out "$work/other.crt" 2>/dev/null || fail "openssl: other certificate"
	upload "/maintenance?configure.import=https_cert" "$work/match.crt" >/dev/null
	expect 200 $'status=success\r\nconfigure.import=https_cert\r' "matching certificate"
	[[ $(openssl x509 -in /www/httpskey.crt -noout -subject) == *uploaded.example* ]] ||
		fail "installed: $(openssl x509 -in /www/httpskey.crt -noout -subject)"
	[[ $(readlink /etc/pki/tls/certs/https/httpskey.crt) == /www/httpskey.crt ]] || fail "certificate link"
	upload "/maintenance?configure.import=https_cert" "$work/other.crt" >/dev/null
	expect 400 $'status=fail\r\nconfigure.import=https_cert\r' "certificate of another key"
	[[ $(openssl x509 -in /www/httpskey.crt -noout -subject) == *uploaded.example* ]] ||
		fail "a refused certificate replaced the installed one"
	[[ ! -e /tmp/upload.crt ]] || fail "/tmp/upload.crt left behind"
	pass "certificate upload"

	# ---- reboot: the first row of the table wins over "update" ----
	echo 2 >$phase_file
	sync
	req "${as_admin[@]}" "/maintenance?reboot=1&update=application" >/dev/null
	expect 200 $'reboot=1\r\nstatus=success\r' "reboot"
	sleep 120
	fail "the board did not reboot"
	;;
2)
	"$ctl" journal | holds ' tool reboot (monitor: Reboot by Reboot CGI)$' || fail "no reboot with its reason in the journal"
	grep -q "\[maintenance_reboot\] \[[0-9]*\] : Reboot by Reboot CGI</br>" /www/monitor.html ||
		fail "monitor.html: $(tail -3 /www/monitor.html)"
	q_is "select count(*) from log_tb where log_tb_info='Reboot by Reboot CGI'" 1 || fail "no reboot record"
	records "Reboot Device" 1
	records "Update HTTPS Cert" 1
	[[ $(q "select count(*) from log_tb where log_tb_info like 'Update%FW'") == 0 ]] ||
		fail "a failed upgrade was logged as done"
	echo "maintenance board suite passed"
	exit 0
	;;
*) fail "unknown phase $phase" ;;
esac
