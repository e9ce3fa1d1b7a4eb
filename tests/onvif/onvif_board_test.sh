#!/bin/bash
# The ONVIF front end end to end: camd on a fresh board with an
# administrator and an operator, from the LAN the npm clients "onvif" and
# "node-onvif" (installed by scripts/install-deps into .npm-peers), curl
# with hand-made SOAP requests and WS-Security tokens, xmllint on every
# reply and fault.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
log=/tmp/camd_onvif.log
here=$(dirname "$(readlink -f "$0")")
peers=$repo/.npm-peers
admin_pw='Adm1n-pw'
oper_pw='0per-pw'
[[ -d $peers/node_modules/onvif && -d $peers/node_modules/node-onvif ]] ||
	fail "the npm ONVIF clients are missing: run scripts/install-deps"

set_account 0 admin "$admin_pw" 1
set_account 1 oper "$oper_pw" 2
# Wrong passwords go to accounts of their own: five lock an account out.
set_account 2 viewer 'View-pw1' 3
set_account 3 guest 'Gu3st-pw' 3
"$ctl" nvram commit >/dev/null || fail "nvram commit"
start_camd

E='<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" xmlns:tds="http://www.onvif.org/ver10/device/wsdl">'
# soap ACTION-XML [HEADER-XML]: an envelope around a device action.
soap() { printf '%s%s<s:Body>%s</s:Body></s:Envelope>' "$E" "${2:+<s:Header>$2</s:Header>}" "$1"; }
# post BODY [curl options...]: POSTs to onvif/device_service; $(status),
# $(body) and the header file as request leaves them.
post() {
	local data=$1
	shift
	request "$@" -H 'Content-Type: application/soap+xml' --data-binary "$data" /onvif/device_service
}
# well_formed WHAT: the last reply is well-formed XML.
well_formed() { xmllint --noout "$body_file" 2>&1 || fail "$1: reply is no well-formed XML: $(body)"; }
# expect_reply WHAT STATUS PATTERN: the last reply has the status, is
# well-formed and holds the pattern.
expect_reply() {
	[[ $(status) == "$2" ]] || fail "$1: status $(status): $(body)"
	well_formed "$1"
	body | holds -- "$3" || fail "$1: no '$3' in $(body)"
}
# token USER PASSWORD CREATED: a WS-Security UsernameToken Header.
token() {
	/usr/bin/python3 - "$@" <<'PY'
import base64, hashlib, os, sys
user, password, created = sys.argv[1:4]
nonce = os.urandom(16)
digest = base64.b64encode(hashlib.sha1(nonce + created.encode() + password.encode()).digest()).decode()
print('<Security xmlns="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd">'
      '<UsernameToken><Username>%s</Username><Password Type="http://docs.oasis-open.org/wss/2004/01/'
      'oasis-200401-wss-username-token-profile-1.0#PasswordDigest">%s</Password><Nonce>%s</Nonce>'
      '<Created>%s</Created></UsernameToken></Security>' % (user, digest, base64.b64encode(nonce).decode(), created))
PY
}
utc_ago() { date -u -d "@$(($(date +%s) - $1))" +%Y-%m-%dT%H:%M:%S.000Z; }
peer() { lan node "$here/onvif_peer.js" "$peers" 192.0.2.10 "$@"; }

# ---- anonymous: the clock, capabilities and services; 401 for the rest ----
for action in '<tds:GetSystemDateAndTime/>' '<tds:GetCapabilities><tds:Category>All</tds:Category></tds:GetCapabilities>' \
	'<tds:GetServices><tds:IncludeCapability>true</tds:IncludeCapability></tds:GetServices>'; do
	post "$(soap "$action")"
	expect_reply "anonymous $action" 200 'Response>'
done
body | holds 'http://192.0.2.10/onvif/device_service' || fail "GetServices names no device address: $(body)"
post "$(soap '<tds:GetDeviceInformation/>')"
[[ $(status) == 401 ]] || fail "anonymous GetDeviceInformation gave $(status)"
grep -qi '^WWW-Authenticate: Digest realm="IP DEVICE"' "$hdr_file" || fail "no Digest challenge: $(cat "$hdr_file")"
post "$(soap '<tds:GetDeviceInformation/>')" --digest -u "admin:$admin_pw"
expect_reply "Digest GetDeviceInformation" 200 '<tds:Manufacturer>ORBANEX</tds:Manufacturer>'
body | holds '<tds:SerialNumber>0200c000020a</tds:SerialNumber>' || fail "serial number: $(body)"
pass "anonymous reads, Digest device information"

# A wrong Authorization is refused even where none is needed.
post "$(soap '<tds:GetSystemDateAndTime/>')" --digest -u "viewer:wrong"
[[ $(status) == 401 ]] || fail "a wrong Digest read the clock ($(status))"
post "$(soap '<tds:GetSystemDateAndTime/>')" --basic -u "viewer:wrong"
[[ $(status) == 401 ]] || fail "a wrong Basic read the clock ($(status))"
post "$(soap '<tds:GetSystemDateAndTime/>')" --basic -u "admin:$admin_pw"
expect_reply "Basic administrator" 200 'GetSystemDateAndTimeResponse'
# Reboot and factory defaults are the administrator's.
post "$(soap '<tds:SystemReboot/>')" --digest -u "oper:$oper_pw"
[[ $(status) == 401 ]] || fail "an operator's SystemReboot gave $(status)"
post "$(soap '<tds:SetSystemFactoryDefault><tds:FactoryDefault>Soft</tds:FactoryDefault></tds:SetSystemFactoryDefault>' \
	"$(token oper "$oper_pw" "$(utc_ago 0)")")"
expect_reply "an operator's factory default by token" 400 'ter:NotAuthorized'
! grep -q "Reboot Device" "$log" || fail "something rebooted"
pass "wrong credentials and low levels refused"

# ---- WS-Security: the token's age ----
post "$(soap '<tds:GetDeviceInformation/>' "$(token admin "$admin_pw" "$(utc_ago 3600)")")"
expect_reply "a token of an hour ago" 400 'ter:NotAuthorized'
post "$(soap '<tds:GetSystemDateAndTime/>' "$(token admin "$admin_pw" "$(utc_ago 3600)")")"
expect_reply "an old token on the clock" 200 'GetSystemDateAndTimeResponse'
post "$(soap '<tds:GetDeviceInformation/>' "$(token admin "$admin_pw" "$(utc_ago 0)")")"
expect_reply "a token of now" 200 '<tds:Manufacturer>ORBANEX</tds:Manufacturer>'
post "$(soap '<tds:GetDeviceInformation/>' "$(token viewer wrong "$(utc_ago 0)")")"
expect_reply "a token of a wrong password" 400 'ter:NotAuthorized'
pass "WS-Security tokens"

# ---- the npm clients ----
out=$(peer admin "$admin_pw" wss) || fail "onvif (WS-Security): $out"
[[ $out == "ORBANEX 0200c000020a" ]] || fail "onvif (WS-Security) read '$out'"
out=$(peer admin "$admin_pw" digest) || fail "onvif (Digest): $out"
[[ $out == "ORBANEX 0200c000020a" ]] || fail "onvif (Digest) read '$out'"
out=$(peer guest wrong wss)
[[ $? == 2 ]] || fail "onvif with a wrong password: $out"
out=$(peer guest wrong digest)
[[ $? == 2 ]] || fail "onvif (Digest) with a wrong password: $out"
out=$(peer admin "$admin_pw" node-onvif) || fail "node-onvif: $out"
[[ $out == "ORBANEX 0200c000020a" ]] || fail "node-onvif read '$out'"
pass "npm onvif and node-onvif"

# ---- the body: short, and too long to take ----
raw() { lan /usr/bin/python3 "$here/onvif_raw_post.py" "$@"; }
# A body that stops short is gathered off the workers, as the CGIs' bodies
# are, and dropped with its connection once the request's deadline passes.
out=$(raw 100 50)
secs=${out%%$'\n'*}
[[ $out == "$secs" ]] || fail "short body answered: $out"
awk -v s="$secs" 'BEGIN { exit !(s >= 2.5) }' || fail "short body dropped after $secs s"
out=$(raw 2147483648 0)
secs=${out%%$'\n'*}
[[ $out == *"HTTP/1.0 500"* && $out == *"ter:NoContent"* ]] || fail "huge Content-Length: $out"
awk -v s="$secs" 'BEGIN { exit !(s < 2.5) }' || fail "huge Content-Length answered after $secs s"
printf '%s' "${out#*$'\r\n\r\n'}" >"$body_file"
well_formed "fault 38"
pass "short and oversized bodies"

# ---- the clock and the zone ----
host_before=$(date +%s)
set_time() {
	post "$(soap "<tds:SetSystemDateAndTime><tds:DateTimeType>Manual</tds:DateTimeType><tds:DaylightSavings>false</tds:DaylightSavings><tds:TimeZone><tt:TZ xmlns:tt=\"http://www.onvif.org/ver10/schema\">$1</tt:TZ></tds:TimeZone><tds:UTCDateTime><tt:Time xmlns:tt=\"http://www.onvif.org/ver10/schema\"><tt:Hour>12</tt:Hour><tt:Minute>0</tt:Minute><tt:Second>0</tt:Second></tt:Time><tt:Date xmlns:tt=\"http://www.onvif.org/ver10/schema\"><tt:Year>2024</tt:Year><tt:Month>2</tt:Month><tt:Day>29</tt:Day></tt:Date></tds:UTCDateTime></tds:SetSystemDateAndTime>")" \
		--digest -u "admin:$admin_pw"
}
# A fresh camera's zone is the one its local time is in, and is taken back.
post "$(soap '<tds:GetSystemDateAndTime/>')"
expect_reply "fresh clock" 200 '<tt:TZ>'
fresh_tz=$(body | sed -n 's|.*<tt:TZ>\([^<]*\)</tt:TZ>.*|\1|p')
utc_h=$(body | sed -n 's|.*<tt:UTCDateTime><tt:Time><tt:Hour>\([0-9]*\)<.*|\1|p')
local_h=$(body | sed -n 's|.*<tt:LocalDateTime><tt:Time><tt:Hour>\([0-9]*\)<.*|\1|p')
[[ $fresh_tz == UTC0 && $utc_h == "$local_h" ]] || fail "fresh zone '$fresh_tz' with UTC $utc_h, local $local_h"
set_time "$fresh_tz"
expect_reply "SetSystemDateAndTime of the answered zone" 200 'SetSystemDateAndTimeResponse'
set_time 'GMT+08:00'
expect_reply "TZ GMT+08:00" 400 'ter:InvalidTimeZone'
set_time 'CST-8'
expect_reply "SetSystemDateAndTime" 200 'SetSystemDateAndTimeResponse'
# The board shows its local time (now Hong Kong's): 12:00 UTC, within a
# minute; the board keeps its offset in whole seconds, so it may read up to
# half a second early.
shown=$("$ctl" clock show)
at=$(date -d "${shown% offset *}" +%s)
((at >= 1709208000 - 1 && at < 1709208060)) || fail "board clock: $shown"
(( $(date +%s) - host_before < 600 )) || fail "the host clock moved"
[[ $(readlink /etc/localtime) == */Asia/Hong_Kong ]] || fail "/etc/localtime -> $(readlink /etc/localtime)"
[[ $(cat /etc/TZ) == ":Asia/Hong_Kong" ]] || fail "/etc/TZ holds $(cat /etc/TZ)"
[[ $("$ctl" nvram get time.manual) == 20240229120000 && $("$ctl" nvram get time.ntp_sync) == 0 ]] ||
	fail "time keys: $("$ctl" nvram get time.manual) $("$ctl" nvram get time.ntp_sync)"
post "$(soap '<tds:GetSystemDateAndTime/>')"
expect_reply "clock after setting" 200 '<tt:TZ>CST-8</tt:TZ>'
# Local time is the UTC time eight hours on (12:00 may read as 11:59:59).
utc_h=$(body | sed -n 's|.*<tt:UTCDateTime><tt:Time><tt:Hour>\([0-9]*\)<.*|\1|p')
local_h=$(body | sed -n 's|.*<tt:LocalDateTime><tt:Time><tt:Hour>\([0-9]*\)<.*|\1|p')
[[ $utc_h == 1[12] && $local_h == $((utc_h + 8)) ]] || fail "local time not in Hong Kong: $(body)"
pass "clock and zone"

# ---- texts and faults ----
post "$(soap '<tds:UpgradeSystemFirmware/>')" --digest -u "admin:$admin_pw"
expect_reply "UpgradeSystemFirmware" 500 'ter:ActionNotSupported'
# An action is found by its service and name: one that only ends in a known
# name, or that another service has, is not taken for it.
post "$(soap '<tet:Subscription xmlns:tet="http://www.onvif.org/ver10/events/wsdl"/>')"
expect_reply "Subscription, no service's action" 500 'ter:ActionNotSupported'
post "$(soap '<wsnt:PauseSubscription xmlns:wsnt="http://docs.oasis-open.org/wsn/b-2"/>')"
expect_reply "PauseSubscription" 500 'ter:ActionNotSupported'
post "$(soap '<tds:NoSuchAction/>')"
expect_reply "an action not built yet" 500 'ter:ActionNotSupported'
post '<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Body>'
expect_reply "truncated XML" 500 'ter:ActionNotSupported'
set_key model.name 'M<&>"'"'"'x'
"$ctl" nvram commit >/dev/null
post "$(soap '<tds:GetDeviceInformation/>')" --digest -u "admin:$admin_pw"
expect_reply "model name with markup" 200 '<tds:Model>M&lt;&amp;&gt;&quot;&apos;x</tds:Model>'
pass "faults and escaped texts"

check_camd_log
echo "onvif board suite passed"
