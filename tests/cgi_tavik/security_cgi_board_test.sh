#!/bin/bash
# Attacks on the web CGIs from the camera's LAN, made with curl on one booted
# board: each must be refused and leave the store (board/ctl nvram), the
# system log and the files it aims at as they were (settings out of range or
# with control characters too), and impossible playback times are refused
# over RTSP. The steps build on each
# other: first use without any account, then an administrator, an operator
# and a viewer.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
log=/var/log/board/camd.log
fixtures=$repo/tests/cgi_tavik/maintenance_fixtures
db=/etc/ipcam/nvram/syslog.db
markers=/www/maint_fw_markers
admin_pw='Adm1n-pw'
oper_pw='0per-pw'
user_pw='Us3r-pw'
req_timeout=20
as_admin=(--digest -u "admin:$admin_pw")
as_oper=(--digest -u "oper:$oper_pw")
as_user=(--digest -u "viewer:$user_pw")
work=$(mktemp -d)

nv() { "$ctl" nvram get "$1" 2>/dev/null; }
q() { sqlite3 "$db" "$1"; }
# Records an attack would leave: settings, accounts, test rows, downloads.
attack_rows() {
	q "select count(*) from log_tb where log_tb_info like 'Update %' or log_tb_info like 'Add User%' or
		log_tb_info like 'Delete User%' or log_tb_info like 'Rand:%' or log_tb_info = 'Download LogDB';"
}
count_of() { q "select count(*) from log_tb where log_tb_info = '$1';"; }
more_than() { [[ $(count_of "$1") -gt $2 ]]; }
# settled: the log's queue has written everything sent before (a login
# notice of the administrator is queued last and waited for). The notice
# alternates between login and logout: the log rightly drops a row equal to
# the one before it in the same second, and two settles can fall in one.
notice=(user.logout "User Logout")
settled() {
	local n
	[[ ${notice[0]} == user.check ]] && notice=(user.logout "User Logout") || notice=(user.check "User Login")
	n=$(count_of "${notice[1]}")
	req "${as_admin[@]}" "/system?${notice[0]}=1" >/dev/null
	wait_for 120 more_than "${notice[1]}" "$n" || fail "the login notice never reached the system log"
}
# same_rows N: no attack record was added since N was taken.
same_rows() {
	settled
	[[ $(attack_rows) == "$1" ]] || fail "the system log changed: $1 attack records before, $(attack_rows) now"
}
# refused STATUS WHAT KEY VALUE: the last request got STATUS and KEY still
# holds VALUE.
refused() {
	[[ $(status) == "$1" ]] || fail "$2: status $(status) (expected $1): $(body)"
	[[ -z ${3:-} || $(nv "$3") == "${4:-}" ]] || fail "$2: $3 is now '$(nv "$3")'"
}

wait_for 150 grep -q "IPCam: All services started already" $log || fail "camd did not finish its start-up"
serving() { req /system?get=server >/dev/null; [[ $(status) == 200 ]]; }
wait_for 60 serving || fail "the HTTP server does not answer"
wait_for 120 test -s "$db" || fail "no system log database"

# ---- first use: nobody is logged in, only the first account may be made ----
[[ -z $(nv user.account0) ]] || fail "a fresh board has an account"
total=$(q 'select count(*) from log_tb;')
n=$(attack_rows)
for q in "device.telnet=1" "device.name=owned" "time.ntp_server=198.51.100.7" "time.ntp_sync=1" \
	"get=all" "get=device.name,time.ntp_server" "log.testing=100" "log.type=0" "log.clean=1" \
	"user.account0=op&user.password0=x&user.group0=2" "user.account0=admin&user.password0=&user.group0=1"; do
	req "/system?$q" >/dev/null
	[[ $(status) == 400 ]] || fail "first use: system?$q gave $(status): $(body)"
	[[ $(body) != *device.name=* && $(body) != *'"data"'* ]] || fail "first use: system?$q leaked $(body)"
done
req -o /dev/null "/system?log.download=1" >/dev/null
[[ $(status) == 400 ]] && ! grep -q "SQLite format" "$body_file" || fail "first use: the log was downloaded"
for path in "/reboot" "/clearlog" "/factorydefault" "/ieconfig?type=RtspProhibit"; do
	req "$path" >/dev/null
	[[ $(status) == 403 ]] || fail "first use: $path gave $(status)"
done
[[ $(nv device.telnet) == 0 && $(nv device.name) == IPCAM && $(nv time.ntp_server) == pool.ntp.org ]] ||
	fail "first use changed the device: telnet $(nv device.telnet), name $(nv device.name)"
[[ $(nv factory.allow.rtsp) == 1 && -z $(nv user.account0) ]] || fail "first use changed the factory flags or made an account"
pgrep -x telnetd >/dev/null && fail "telnetd runs"
# The set-up page's facts stay readable; the administrator is created.
body=$(req /system?get=server)
[[ $(status) == 200 && $body == status=success$'\r\n'mac=* ]] || fail "first use: get=server gave $(status)"
req "/system?user.account0=admin&user.password0=$admin_pw&user.group0=1" >/dev/null
[[ $(status) == 200 ]] || fail "creating the administrator gave $(status): $(body)"
admin_ok() { req "${as_admin[@]}" /network?get=http.port >/dev/null; [[ $(status) == 200 ]]; }
wait_for 120 admin_ok || fail "the new administrator cannot log in"
# Queued after every refused request: once it is written, the log shows
# that they left nothing (and cleared nothing).
wait_for 120 more_than "Add User, admin" 0 || fail "the new account was not logged"
[[ $(attack_rows) == $((n + 1)) ]] || fail "first use left records: $(q 'select log_tb_info from log_tb;')"
(($(q 'select count(*) from log_tb;') > total)) || fail "first use cleared the log"
pass "first use: only the administrator's account could be made"
serving() { req "${as_admin[@]}" /system?get=server >/dev/null; [[ $(status) == 200 ]]; }

# ---- accounts: an operator and a viewer, made by the administrator ----
req "${as_admin[@]}" "/system?user.account1=oper&user.password1=$oper_pw&user.group1=2" >/dev/null
refused 200 "creating the operator"
req "${as_admin[@]}" "/system?user.account2=viewer&user.password2=$user_pw&user.group2=3" >/dev/null
refused 200 "creating the viewer"
user_ok() { req "${as_user[@]}" /network?get=http.port >/dev/null; [[ $(status) == 200 ]]; }
oper_ok() { req "${as_oper[@]}" /network?get=http.port >/dev/null; [[ $(status) == 200 ]]; }
wait_for 120 oper_ok || fail "the operator cannot log in"
wait_for 120 user_ok || fail "the viewer cannot log in"

# ---- from operator to administrator ----
settled
n=$(attack_rows)
for who in "oper:$oper_pw" "viewer:$user_pw"; do
	for q in "user.group2=4294967297" "user.group1=4294967297" "user.group2=1" "user.account3=boss&user.password3=x&user.group3=1" \
		"user.login_strength=0" "user.try_times=4294967296" "user.password0=taken"; do
		req --digest -u "$who" "/system?$q" >/dev/null
		[[ $(status) == 400 ]] || fail "${who%%:*}: system?$q gave $(status)"
	done
done
[[ $(nv user.group1) == 2 && $(nv user.group2) == 3 && -z $(nv user.account3) ]] ||
	fail "groups changed: $(nv user.group1) $(nv user.group2) $(nv user.account3)"
[[ $(nv user.login_strength) == 1 && $(nv user.try_times) == 5 && $(nv user.password0) == "$admin_pw" ]] ||
	fail "the login policy or the administrator's password changed"
# Not even the administrator stores a group that would wrap, or an empty password.
for q in "user.group2=4294967297" "user.group2=18446744073709551617" "user.group2=%2B1" "user.group2=1%20" \
	"user.password2=" "user.account4=nopw"; do
	req "${as_admin[@]}" "/system?$q" >/dev/null
	[[ $(status) == 400 ]] || fail "administrator: system?$q gave $(status)"
done
[[ $(nv user.group2) == 3 && $(nv user.password2) == "$user_pw" && -z $(nv user.account4) ]] ||
	fail "an invalid account value was stored"
same_rows "$n"
req "${as_oper[@]}" "/maintenance?reboot=1" >/dev/null
[[ $(status) == 403 ]] || fail "the operator reached maintenance: $(status)"
pass "no way from operator or viewer to administrator"

# ---- downloaded code: only the sealed form unless the administrator allows ----
mkdir -p "$work/fw"
sed "s/@TAG@/plain/" "$fixtures/update.sh.in" >"$work/fw/updateamba_cv25m.sh"
chmod 755 "$work/fw/updateamba_cv25m.sh"
cp "$fixtures/images.txt" "$work/fw/"
tar -C "$work/fw" -cf "$work/plain.tar" updateamba_cv25m.sh images.txt
tar -C "$fixtures" -cf "$work/no_script.tar" images.txt
req "${as_oper[@]}" "/system?device.plain_upgrade=1" >/dev/null
refused 400 "operator allows plain firmware" device.plain_upgrade 0
for path in "/maintenance?update=application" "/upgrade.cgi?type=upfs"; do
	req "${as_admin[@]}" -F "file=@$work/plain.tar" "$path" >/dev/null
	refused 403 "plain firmware at $path" device.plain_upgrade 0
done
req "${as_admin[@]}" -H "Content-Type: application/octet-stream" --data-binary "@$work/plain.tar" \
	"/maintenance?update=StartFirmwareUpgrade" >/dev/null
refused 403 "raw firmware"
serving || fail "not serving after the refused firmware"
[[ ! -e $markers && ! -e /tmp/updateamba_cv25m.sh && ! -e /tmp/upload.bin ]] || fail "refused firmware left files or ran"
# Allowed by the administrator, a failed plain upload leaves nothing behind.
req "${as_admin[@]}" "/system?device.plain_upgrade=1" >/dev/null
refused 200 "administrator allows plain firmware" device.plain_upgrade 1
req "${as_admin[@]}" -F "file=@$work/no_script.tar" "/maintenance?update=application" >/dev/null
refused 400 "plain firmware without its script"
[[ ! -e /tmp/upload.bin ]] || fail "a failed upload left /tmp/upload.bin"
head -c 4096 /dev/zero >"$work/short"
req "${as_admin[@]}" -H "Content-Length: 1073741824" -H "Content-Type: multipart/form-data; boundary=xyz" \
	--data-binary "@$work/short" "/maintenance?update=application" >/dev/null
wait_for 120 serving || fail "not serving after the cut 1 GiB upload"
wait_for 120 test ! -e /tmp/upload.bin || fail "a cut 1 GiB upload left /tmp/upload.bin ($(stat -c %a /tmp/upload.bin))"
req "${as_admin[@]}" "/system?device.plain_upgrade=0" >/dev/null
refused 200 "administrator forbids plain firmware again" device.plain_upgrade 0
[[ ! -e $markers ]] || fail "an update script ran: $(cat $markers)"
pass "firmware: plain and raw forms only while allowed; failures leave no upload"

# ---- log: bounded load test, the query needs the download's level ----
settled
n=$(attack_rows)
for q in "log.testing=100000" "log.testing=4294967396" "log.testing=-1"; do
	req "${as_oper[@]}" "/system?$q" >/dev/null
	[[ $(status) == 400 ]] || fail "system?$q gave $(status)"
done
same_rows "$n"
for q in "log.type=0" "log.max_record=3000" "log.offset=0"; do
	req "${as_user[@]}" "/system?$q" >/dev/null
	[[ $(status) == 400 && $(body) != *'"data"'* ]] || fail "viewer: system?$q gave $(status)"
done
req "${as_oper[@]}" "/system?log.testing=100" >/dev/null
[[ $(status) == 200 ]] || fail "the bounded load test gave $(status)"
pass "log: bounded load test, no query for a viewer"

# ---- /monitor.html: the administrator's ----
grep -q . /www/monitor.html 2>/dev/null || echo "boot marker" >>/www/monitor.html
req /monitor.html >/dev/null
[[ $(status) == 401 ]] || fail "monitor.html without login: $(status)"
for who in "oper:$oper_pw" "viewer:$user_pw"; do
	req --digest -u "$who" /monitor.html >/dev/null
	[[ $(status) == 403 ]] || fail "monitor.html as ${who%%:*}: $(status)"
done
body=$(req "${as_admin[@]}" /monitor.html)
[[ $(status) == 200 && $body == "$(cat /www/monitor.html)" ]] || fail "monitor.html as administrator: $(status)"
pass "monitor.html needs an administrator"

# ---- network: DDNS, SNMP, multicast, bypass flag ----
for q in "ddns.server=198.51.100.9" "ddns=1" "snmp.builtin.community=mine" "snmp.v12.rw.community=mine"; do
	key=${q%%=*}
	before=$(nv "$key")
	req "${as_oper[@]}" "/network?$q" >/dev/null
	refused 400 "operator network?$q" "$key" "$before"
done
req "${as_admin[@]}" "/network?snmp.builtin.community=sysview2&snmp.v12.rw.community=lanwrite&snmp.enable=1" >/dev/null
refused 200 "administrator sets the communities" snmp.builtin.community sysview2
wait_for 120 grep -q '^rwcommunity lanwrite 192.0.2.0/24$' /etc/ipcam/snmpd.conf ||
	fail "rw community without a source: $(grep community /etc/ipcam/snmpd.conf)"
grep -q '^rocommunity sysview2 192.0.2.0/24 -V systemonly$' /etc/ipcam/snmpd.conf ||
	fail "built-in community without a source: $(grep community /etc/ipcam/snmpd.conf)"
req "${as_admin[@]}" "/network?snmp.builtin.community=&snmp.v12.rw.community=" >/dev/null
refused 200 "administrator clears the communities" snmp.builtin.community ""
[[ -z $(nv snmp.v12.rw.community) ]] || fail "the rw community was not cleared"
wait_for 120 bash -c '! grep -q "sysview2\|lanwrite" /etc/ipcam/snmpd.conf' || fail "cleared communities still configured"
req "${as_admin[@]}" "/network?snmp.enable=0" >/dev/null
for q in "rtsp.multicast.ip0=192.0.2.50" "rtsp.multicast.ip0=255.255.255.255" "rtsp.multicast.ttl0=255" \
	"rtsp.multicast.ttl0=0" "rtsp.multicast.ttl0=4294967297"; do
	key=${q%%=*}
	before=$(nv "$key")
	req "${as_admin[@]}" "/network?$q" >/dev/null
	refused 400 "network?$q" "$key" "$before"
done
req "${as_admin[@]}" "/network?rtsp.multicast.ttl0=16&rtsp.multicast.ip0=239.1.2.3" >/dev/null
refused 200 "a valid multicast group" rtsp.multicast.ttl0 16
info=$(cat /www/system_info)
req "${as_admin[@]}" "/network?http.bypass_login=%3Cscript%3Ealert(1)%3C/script%3E" >/dev/null
refused 400 "script as the bypass flag" http.bypass_login 0
[[ $(cat /www/system_info) == "$info" ]] || fail "system_info was rewritten: $(cat /www/system_info)"
pass "network: DDNS and SNMP communities are the administrator's, multicast and bypass flag validated"

# ---- settings: numbers within their range, names without control characters ----
settled
n=$(attack_rows)
for q in "network?push.time=35791395" "network?push.time=99999999999999999999" "network?push.time=-1" \
	"network?push.time=1.5" "system?time.ntp_sync=2" "system?time.ntp_sync=0x1" "system?time.ntp_sync=4294967297" \
	"system?osd.time.startx=%2B100" "system?osd.time.startx=5001" "system?osd.font.starty=9501" \
	"system?osd.time.type=4" "system?CAM_OSD_SIZE_1=4" "system?CAM_OSD_SIZE_2=4294967296" \
	"system?device.osdposition=4" "system?device.nameosd=2" "system?device.name=cam%0D%0Aroot" \
	"system?device.name=cam%1B%5B2J" "system?device.name=cam%09x" "system?device.name=cam%C2%85" \
	"system?device.name=cam%7F" "system?time.holiday_name3=eve%0Ax"; do
	key=${q#*\?}
	key=${key%%=*}
	before=$(nv "$key")
	req "${as_oper[@]}" "/$q" >/dev/null
	refused 400 "operator $q" "$key" "$before"
	[[ $(body) == status=fail$'\r\n'* ]] || fail "$q: not the setter's error reply: $(body)"
done
same_rows "$n"
req "${as_oper[@]}" "/network?push.time=0030" >/dev/null
refused 200 "push time in range" push.time 30
req "${as_oper[@]}" "/system?device.osdposition=02&device.name=Caf%C3%A9%201" >/dev/null
refused 200 "OSD position and a UTF-8 name" device.osdposition 2
[[ $(nv device.name) == "Café 1" ]] || fail "the UTF-8 name was stored as '$(nv device.name)'"
pass "settings: numbers out of range and control characters refused, nothing stored"

# ---- playback: a time that is no moment is an invalid range, not a description ----
for t in 99999999999999 20230229120000 20240431120000 20240101_246000; do
	out=$("$ctl" lan -- timeout 60 ffprobe -v error -rtsp_transport tcp "rtsp://admin:$admin_pw@192.0.2.10/playback/$t" 2>&1)
	grep -q "457 Invalid Range" <<<"$out" || fail "playback/$t: $out"
done
serving || fail "not serving after the refused playback times"
pass "playback: impossible times refused with 457"

[[ $(grep -c "IPCam: All services started already" $log) == 1 ]] || fail "camd restarted during the suite"
grep -q "AddressSanitizer\|runtime error" $log && fail "sanitizer report in the camd log"
rm -rf "$work"
echo "all CGI security checks passed"
