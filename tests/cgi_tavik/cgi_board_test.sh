#!/bin/bash
# The settings CGIs end to end: camd on a fresh board, curl (Digest) from the
# board's LAN, the configuration store read back with board/ctl nvram, the
# journal for the init scripts, sqlite3 and jq for the log replies.
# One boot for the whole suite; the steps build on each other (no account,
# then an administrator, an operator and a user).
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
log=/var/log/board/camd.log
admin_pw='Adm1n-pw'
oper_pw='0per-pw'
user_pw='Us3r-pw'

nv() { "$ctl" nvram get "$1" 2>/dev/null; }
req_timeout=20
as_admin=(--digest -u "admin:$admin_pw")
as_oper=(--digest -u "oper:$oper_pw")
as_user=(--digest -u "viewer:$user_pw")
crlf() { printf '%b' "$1"; }
journal_has() { "$ctl" journal | holds -- "$1"; }

# ---- start-up ----
wait_for 150 grep -q "IPCam: All services started already" $log || fail "camd did not finish its start-up"
serving() { req /system?get=server >/dev/null; [[ $(status) == 200 ]]; }
wait_for 60 serving || fail "the HTTP server does not answer"

# ---- no account: the limited set, served without credentials ----
[[ -z $(nv user.account0) ]] || fail "a fresh board has an account"
body=$(req /system?get=server)
[[ $(status) == 200 && $body == status=success$'\r\n'mac=* ]] || fail "limited set: system?get=server gave $(status): $body"
req /network?get=http.port >/dev/null
[[ $(status) == 404 ]] || fail "limited set serves network ($(status))"
req /maintenance >/dev/null
[[ $(status) == 404 ]] || fail "limited set serves maintenance ($(status))"
pass "no account: limited set"

# The first administrator through the limited set; the full set follows.
body=$(req "/system?user.account0=admin&user.password0=$admin_pw&user.group0=1")
[[ $(status) == 200 ]] || fail "creating the administrator gave $(status): $body"
admin_ok() { req "${as_admin[@]}" /network?get=http.port >/dev/null; [[ $(status) == 200 ]]; }
wait_for 120 admin_ok || fail "the new administrator cannot use the full set"
req /network?get=http.port >/dev/null
[[ $(status) == 401 ]] || fail "full set without credentials gave $(status)"
pass "first administrator, full set"

# ---- accounts: an operator is usable about a second later ----
req "${as_admin[@]}" "/system?user.account1=oper&user.password1=$oper_pw&user.group1=2" >/dev/null
[[ $(status) == 200 ]] || fail "creating the operator gave $(status)"
t0=$(date +%s)
oper_ok() { req "${as_oper[@]}" /network?get=http.port >/dev/null; [[ $(status) == 200 ]]; }
wait_for 120 oper_ok || fail "the new operator cannot log in"
pass "operator usable after $(($(date +%s) - t0)) s"
# Accounts are the administrator's: an operator makes none.
req "${as_oper[@]}" "/system?user.account2=viewer&user.password2=$user_pw&user.group2=3" >/dev/null
[[ $(status) == 400 && -z $(nv user.account2) ]] || fail "an operator created a user ($(status))"
req "${as_admin[@]}" "/system?user.account2=viewer&user.password2=$user_pw&user.group2=3" >/dev/null
[[ $(status) == 200 ]] || fail "the administrator could not create a user ($(status))"
body=$(req "${as_oper[@]}" "/system?user.account3=boss&user.password3=x&user.group3=1")
[[ $(status) == 400 && -z $(nv user.account3) ]] || fail "an operator created an administrator ($(status))"
body=$(req "${as_oper[@]}" "/system?user.password0=taken")
[[ $(status) == 400 && $(nv user.password0) == "$admin_pw" ]] || fail "an operator changed the administrator's password"
user_ok() { req "${as_user[@]}" /network?get=http.port >/dev/null; [[ $(status) == 200 ]]; }
wait_for 120 user_ok || fail "the new user cannot log in"
pass "operator rights on accounts"

# ---- generic GET: exact bytes, malformed list, no secrets ----
body=$(req "${as_admin[@]}" "/network?get=http.port,rtsp.port")
[[ $(status) == 200 ]] || fail "get gave $(status)"
[[ $body == "$(crlf 'status=success\r\nhttp.port=80\r\nrtsp.port=554\r\n')" ]] || fail "get bytes: $(printf '%q' "$body")"
grep -qi '^Content-type: text/plain; charset=UTF-8' "$hdr_file" || fail "get content type: $(cat "$hdr_file")"
body=$(req "${as_admin[@]}" "/network?get=http.port,,rtsp.port")
[[ $(status) == 400 && $body == "$(crlf 'status=fail\r\nget=http.port,,rtsp.port\r\n')" ]] ||
	fail "malformed list: $(status) $(printf '%q' "$body")"
body=$(req "${as_admin[@]}" "/network?get=pppoe.password,ddns.password,snmp.v12.ro.community")
[[ $body == "$(crlf 'status=success\r\n')" ]] || fail "network get served a secret: $body"
body=$(req "${as_admin[@]}" "/system?get=user.password0,user.account0")
[[ $body == "$(crlf 'status=success\r\nuser.account0=admin\r\n')" ]] || fail "system get: $body"
body=$(req "${as_admin[@]}" "/system?get=all")
[[ $(status) == 200 && $body == *device.name=* && $body != *"$admin_pw"* && ! $body =~ user\.password[0-9] ]] ||
	fail "system get=all: $(status)"
pass "generic GET"

# ---- rights: a user sets nothing, an operator no anonymous access ----
qos=$(nv ip.qos)
req "${as_user[@]}" "/network?ip.qos=7" >/dev/null
[[ $(status) == 400 && $(nv ip.qos) == "$qos" ]] || fail "a user set ip.qos ($(status))"
req "${as_user[@]}" "/system?device.name=user-was-here" >/dev/null
[[ $(status) == 400 && $(nv device.name) != user-was-here ]] || fail "a user set device.name ($(status))"
req "${as_oper[@]}" "/network?rtsp.bypass_login=1" >/dev/null
[[ $(status) == 400 && $(nv rtsp.bypass_login) == 0 ]] || fail "an operator opened RTSP to anonymous clients"
req "${as_oper[@]}" "/network?http.bypass_login=1" >/dev/null
[[ $(status) != 200 && $(nv http.bypass_login) == 0 ]] || fail "an operator opened HTTP to anonymous clients"
pass "user levels"

# ---- an administrator sets ip.qos: the network scripts run a second later ----
before=$("$ctl" journal | grep -c 'S46ipcam_network start')
body=$(req "${as_admin[@]}" "/network?ip.qos=10")
[[ $(status) == 200 && $body == "$(crlf 'status=success\r\nip.qos=10\r\ntime=3\r\n')" ]] ||
	fail "ip.qos: $(status) $(printf '%q' "$body")"
[[ $(nv ip.qos) == 10 ]] || fail "ip.qos not stored"
scripts_ran() {
	[[ $("$ctl" journal | grep -c 'S46ipcam_network start') -gt $before ]] && journal_has 'S49ipv6 start'
}
wait_for 120 scripts_ran || fail "the network init scripts did not run"
pass "ip.qos and network restart"

# ---- system?get=server ----
body=$(req "${as_user[@]}" "/system?get=server")
keys=$(printf '%s' "$body" | tr -d '\r' | cut -d= -f1 | tr '\n' ' ')
[[ $keys == "status mac time model logo software_version ccd_version pt_version io_version pan_version tilt_version boot_time " ]] ||
	fail "server keys: $keys"
[[ $body == *$'software_version=12.1.001.4420\r\n'* && $body == *$'model=100\r\n'* ]] || fail "server values: $body"
pass "get=server"

# ---- system log: download, query, rights ----
req "${as_user[@]}" "/system?log.download=1" >/dev/null
[[ $(status) == 400 ]] || fail "a user downloaded the log ($(status))"
req "${as_admin[@]}" "/system?log.testing=40" >/dev/null
[[ $(status) == 200 ]] || fail "log.testing gave $(status)"
db=$(mktemp)
"$ctl" lan -- curl -s -m 20 "${as_oper[@]}" -o "$db" "$cam/system?log.download=1"
n=$(sqlite3 "$db" 'select count(*) from log_tb;') || fail "the downloaded log does not open with sqlite3"
((n >= 40)) || fail "the downloaded log holds $n rows"
pass "log download ($n rows)"
json=$(req "${as_oper[@]}" "/system?log.max_record=5")
[[ $(jq -r '.result' <<<"$json") == 0 ]] || fail "log query: $json"
[[ $(jq '.data | length' <<<"$json") == 10 && $(jq '.max_records' <<<"$json") == 10 ]] ||
	fail "log.max_record=5: $(jq -c '{max_records, n: (.data|length)}' <<<"$json")"
total=$(jq '.recordsTotal' <<<"$json")
json=$(req "${as_oper[@]}" "/system?log.max_record=10&log.offset=$((total - 3))")
[[ $(jq '.data | length' <<<"$json") == 3 ]] || fail "log.offset near the end: $(jq '.data|length' <<<"$json")"
json=$(req "${as_oper[@]}" "/system?log.max_record=50000&log.type=1")
[[ $(jq '.max_records' <<<"$json") == 3000 && $(jq '[.data[][2]] | unique' -c <<<"$json") == '["1"]' ]] ||
	fail "log.type=1 / max 3000"
# A rejected login with a hostile user name lands in the log and comes back as valid JSON.
"$ctl" lan -- curl -s -m 20 -o /dev/null --digest -u $'evil"\\name:wrong' "$cam/network?get=http.port"
# The row is written by a pool thread: wait until the query shows it.
evil_listed() {
	json=$(req "${as_oper[@]}" "/system?log.max_record=3000")
	jq -e '[.data[] | map(tostring) | select(any(.[]; contains("evil")))] | length > 0' <<<"$json" >/dev/null
}
wait_for 120 evil_listed || fail "the hostile name is not listed, or the log query is no JSON: $json"
pass "log query"

# ---- time zone and manual time ----
body=$(req "${as_admin[@]}" "/system?time.ntp_timezone=../../../etc/shadow")
[[ $(status) == 400 ]] || fail "a path was taken as a zone"
body=$(req "${as_admin[@]}" "/system?time.ntp_timezone=Asia/Taipei")
[[ $(status) == 200 ]] || fail "time zone: $(status) $body"
[[ $(readlink /etc/localtime) == /usr/share/zoneinfo/Asia/Taipei ]] || fail "/etc/localtime -> $(readlink /etc/localtime)"
[[ $(cat /etc/TZ) == ":Asia/Taipei" ]] || fail "/etc/TZ holds $(cat /etc/TZ)"
[[ $(nv time.ntp_timezone) == Asia/Taipei ]] || fail "zone not stored"
body=$(req "${as_admin[@]}" "/system?time.manual=20300102030405")
[[ $(status) == 200 ]] || fail "manual time: $(status) $body"
wait_for 120 journal_has 'K92setclock stop' || fail "the set-clock script did not run"
body=$(req "${as_user[@]}" "/system?get=server")
[[ $body == *$'\r\ntime=2030/01/02 03:0'* && $body == *" CST"$'\r\n'* ]] || fail "camd's clock did not move: $body"
[[ -s /run/board/clock ]] || fail "the board clock offset was not written"
pass "time zone and manual time"

# ---- RTSP stream name ----
# probe NAME: an RTSP client (ffprobe) finds a video stream at that name.
probe() {
	timeout 40 "$ctl" lan -- ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_type -of csv=p=0 \
		"rtsp://admin:$admin_pw@192.0.2.10/$1" 2>/dev/null | holds video
}
rtsp_before=0
probe stream0 && rtsp_before=1
body=$(req "${as_admin[@]}" "/network?rtsp.url0=live")
[[ $(status) == 200 && $(nv rtsp.url0) == live ]] || fail "rtsp.url0: $(status) $body"
if ((rtsp_before)); then
	wait_for 120 probe live || fail "no stream at the new name"
	probe stream0 && fail "the old stream name still answers"
	pass "RTSP clients find the stream at its new name"
else
	echo "note: no RTSP stream at stream0 on this board; only the stored name was checked"
fi

# ---- the daemon is still the one that started ----
[[ $(grep -c "IPCam: All services started already" $log) == 1 ]] || fail "camd restarted during the suite"
check_camd_log
echo "all CGI board checks passed"
