#!/bin/bash
# Discovery and the device service's accounts and network settings end to
# end: camd on a fresh board; from the LAN a multicast listener on
# 239.255.255.250:3702, python Probes, the npm clients' probes, the LAN
# device search from python, the npm "onvif" client's account calls, curl
# with hand-made SOAP requests; eth0's address read on the board.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
log=/tmp/camd_discovery.log
here=$(dirname "$(readlink -f "$0")")
peers=$repo/.npm-peers
admin_pw='Adm1n-pw'
oper_pw='0per-pw1'
new_pw='N3w-oper-pw'
[[ -d $peers/node_modules/onvif && -d $peers/node_modules/node-onvif ]] ||
	fail "the npm ONVIF clients are missing: run scripts/install-deps"

set_account 0 admin "$admin_pw" 1
set_account 1 oper "$oper_pw" 2
"$ctl" nvram commit >/dev/null || fail "nvram commit"
nv() { "$ctl" nvram get "$1" 2>/dev/null; }

# Every datagram sent to the WS-Discovery group, as numbered files.
group=$(mktemp -d /tmp/wsd_group.XXXXXX)
lan python3 "$here/wsd_peer.py" listen "$group" &
listener=$!
trap 'kill $listener 2>/dev/null' EXIT
wait_for 30 test -e "$group/ready" || fail "the group listener did not start"
# group_has PATTERN...: some datagram of the group holds every pattern.
group_has() {
	local f p
	for f in "$group"/*.xml; do
		[[ -e $f ]] || continue
		for p in "$@"; do grep -qF -- "$p" "$f" || continue 2; done
		return 0
	done
	return 1
}
group_count() { ls "$group" | grep -c '\.xml$'; }

start_camd

# ---- the Hello at ONVIF's start ----
wait_for 120 group_has '<d:Hello>' '<d:XAddrs>http://192.0.2.10/onvif/device_service</d:XAddrs>' \
	'urn:uuid:00000000-0000-0000-0000-0200c000020a' || fail "no Hello at the start: $(cat "$group"/*.xml)"
pass "Hello at the start"

# ---- Probes ----
# probe TYPES: the answers to one Probe sent back to the prober, waiting
# at most 20 s for them.
probe() { lan python3 "$here/wsd_peer.py" probe "$1" 20; }
out=$(probe dn:NetworkVideoTransmitter)
[[ $out == "ProbeMatches http://192.0.2.10:80/onvif/device_service" ]] || fail "Probe by type: '$out'"
wait_for 30 group_has '<d:Hello>' ':80/onvif/device_service' || fail "no Hello to the group for the Probe"
group_has '<d:ProbeMatches>' ':80/onvif/device_service' || fail "no ProbeMatches to the group"
out=$(probe '')
[[ $out == "ProbeMatches http://192.0.2.10:80/onvif/device_service" ]] || fail "Probe of nothing: '$out'"
pass "python Probes"

out=$(lan node "$here/discovery_peer.js" "$peers" onvif) || fail "onvif Discovery.probe: $out"
[[ $out == "http://192.0.2.10:80/onvif/device_service | dn:NetworkVideoTransmitter tds:Device" ]] ||
	fail "onvif Discovery.probe found '$out'"
out=$(lan node "$here/discovery_peer.js" "$peers" node-onvif) || fail "node-onvif startProbe: $out"
[[ $out == "http://192.0.2.10:80/onvif/device_service | dn:NetworkVideoTransmitter tds:Device" ]] ||
	fail "node-onvif startProbe found '$out'"
pass "the npm clients' probes"

# Every message the camera sent the group so far (Hellos and ProbeMatches)
# has a MessageID of its own and a larger MessageNumber of one instance: a
# client that drops repeated messages takes each.
camera_messages() {
	local f
	for f in "$group"/*.xml; do
		if grep -q 'AppSequence' "$f"; then cat "$f"; echo; fi
	done
}
(($(camera_messages | grep -c 'MessageID') >= 6)) || fail "too few messages of the camera: $(camera_messages)"
[[ -z $(camera_messages | grep -o 'MessageID>uuid:[^<]*' | sort | uniq -d) ]] ||
	fail "repeated MessageIDs: $(camera_messages | grep -o 'MessageID>uuid:[^<]*')"
[[ $(camera_messages | grep -o 'InstanceId="[0-9]*"' | sort -u | wc -l) == 1 ]] || fail "more than one InstanceId"
camera_messages | grep -o 'MessageNumber="[0-9]*"' | tr -dc '0-9\n' |
	awk 'NR > 1 && $1 <= prev { bad = 1 } { prev = $1 } END { exit bad }' ||
	fail "MessageNumbers do not count: $(camera_messages | grep -o 'MessageNumber="[0-9]*"' | tr '\n' ' ')"
pass "each discovery message has its own MessageID and a larger MessageNumber"

# ---- LAN device search ----
search() { lan python3 "$here/lan_search_peer.py" 20 "$@"; }
# The camera answers with eth0's hardware address and takes requests for it.
mac=$(tr -d ':' </sys/class/net/eth0/address)
want="16=$mac 17=c000020a 18=ffffff00 19=c0000201 20=50000000 31=ffffffff 33=31322e312e3030312e34343230"
out=$(search 0 17:00000000 18:00000000 19:00000000 20:00000000 31:00000000 33:00000000000000000000000000)
grep -qxF "192.0.2.10 192.0.2.1 $want" <<<"$out" || fail "LAN search answer to the sender: '$out'"
grep -qxF "192.0.2.10 224.0.0.1 $want" <<<"$out" || fail "LAN search answer to 224.0.0.1: '$out'"
pass "LAN search query"

# ---- accounts ----
E='<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" xmlns:tds="http://www.onvif.org/ver10/device/wsdl" xmlns:tt="http://www.onvif.org/ver10/schema">'
# post ACTION-XML [curl options...]: a device action to onvif/device_service.
post() {
	local data="$E<s:Body>$1</s:Body></s:Envelope>"
	shift
	request "$@" -H 'Content-Type: application/soap+xml' --data-binary "$data" /onvif/device_service
}
as_admin=(--digest -u "admin:$admin_pw")
# expect STATUS PATTERN WHAT: the last reply.
expect() {
	[[ $(status) == "$1" ]] && xmllint --noout "$body_file" 2>/dev/null && body | holds -- "$2" ||
		fail "$3: $(status) $(body)"
}
peer_users() { lan node "$here/users_peer.js" "$peers" 192.0.2.10 "$@"; }
out=$(peer_users admin "$admin_pw" create viewer2 "$new_pw" Operator) || fail "createUsers: $out"
[[ $out == "admin:Administrator oper:Operator viewer2:Operator" ]] || fail "users after createUsers: '$out'"
code_of() { lan curl -s -o /dev/null -w '%{http_code}' --digest -u "viewer2:$new_pw" "$cam$1"; }
wait_for 30 test "$(code_of '/network?get=http.port')" = 200 || fail "the new operator cannot read network settings"
[[ $(code_of '/maintenance?get=x') == 403 ]] || fail "the new operator reached maintenance ($(code_of /maintenance?get=x))"
out=$(peer_users oper "$oper_pw" create other "$new_pw" User)
[[ $? == 2 && $(nv user.account3) == "" ]] || fail "an operator created an account: $out"
post "<tds:SetUser><tds:User><tt:Username>admin</tt:Username><tt:Password>Other-pw1</tt:Password></tds:User></tds:SetUser>" "${as_admin[@]}"
expect 400 'ter:FixedUser' "SetUser of slot 0"
post "<tds:CreateUsers><tds:User><tt:Username>x</tt:Username><tt:Password>$(printf 'p%.0s' {1..31})</tt:Password><tt:UserLevel>User</tt:UserLevel></tds:User></tds:CreateUsers>" "${as_admin[@]}"
expect 400 'ter:PasswordTooLong' "a 31-character password"
post "<tds:GetUsers/>" "${as_admin[@]}"
expect 200 '<tt:Username>viewer2</tt:Username><tt:UserLevel>Operator</tt:UserLevel>' "GetUsers"
body | holds -e "$new_pw" -e "$admin_pw" && fail "GetUsers shows a password"
out=$(peer_users admin "$admin_pw" delete viewer2) || fail "deleteUsers: $out"
[[ $out == "admin:Administrator oper:Operator" ]] || fail "users after deleteUsers: '$out'"
wait_for 30 test "$(code_of '/network?get=http.port')" = 401 || fail "the deleted account still logs in"
grep -qF -e "$new_pw" -e "$admin_pw" "$log" && fail "a password in camd's log"
pass "accounts"

# ---- host name, NTP, DNS ----
# The network, time and account list are the administrator's, as on the
# web: an operator's request is challenged and changes nothing.
for action in "<tds:SetNTP><tds:FromDHCP>false</tds:FromDHCP><tds:NTPManual><tt:Type>DNS</tt:Type><tt:DNSname>ntp.oper</tt:DNSname></tds:NTPManual></tds:SetNTP>" \
	"<tds:SetDNS><tds:FromDHCP>false</tds:FromDHCP><tds:DNSManual><tt:Type>IPv4</tt:Type><tt:IPv4Address>192.0.2.99</tt:IPv4Address></tds:DNSManual></tds:SetDNS>" \
	"<tds:SetSystemDateAndTime><tds:DateTimeType>Manual</tds:DateTimeType><tds:DaylightSavings>false</tds:DaylightSavings><tds:UTCDateTime><tt:Time><tt:Hour>1</tt:Hour><tt:Minute>2</tt:Minute><tt:Second>3</tt:Second></tt:Time><tt:Date><tt:Year>2031</tt:Year><tt:Month>1</tt:Month><tt:Day>2</tt:Day></tt:Date></tds:UTCDateTime></tds:SetSystemDateAndTime>" \
	"<tds:GetUsers/>"; do
	post "$action" --digest -u "oper:$oper_pw"
	[[ $(status) == 401 ]] && ! body | holds -e GetUsersResponse -e Username || fail "an operator's ${action:0:22}: $(status) $(body)"
done
[[ $(nv time.ntp_server) != ntp.oper && $(nv ip.primarydns) != 192.0.2.99 ]] ||
	fail "an operator's change was stored"
post "<tds:SetHostname><tds:Name>camera-1</tds:Name></tds:SetHostname>" "${as_admin[@]}"
expect 200 'SetHostnameResponse' "SetHostname camera-1"
post "<tds:GetHostname/>" "${as_admin[@]}"
expect 200 '<tt:Name>camera-1</tt:Name>' "GetHostname"
post "<tds:SetHostname><tds:Name>camera1</tds:Name></tds:SetHostname>" "${as_admin[@]}"
expect 400 'ter:InvalidHostname' "SetHostname camera1"
post "<tds:SetNTP><tds:FromDHCP>false</tds:FromDHCP><tds:NTPManual><tt:Type>DNS</tt:Type><tt:DNSname>ntp.example</tt:DNSname></tds:NTPManual></tds:SetNTP>" "${as_admin[@]}"
expect 200 'SetNTPResponse' "SetNTP"
[[ $(nv time.ntp_server) == ntp.example ]] || fail "time.ntp_server $(nv time.ntp_server)"
post "<tds:SetNTP><tds:FromDHCP>false</tds:FromDHCP><tds:NTPManual><tt:Type>DNS</tt:Type><tt:DNSname>a;reboot</tt:DNSname></tds:NTPManual></tds:SetNTP>" "${as_admin[@]}"
expect 400 'ter:SettingsInvalid' "SetNTP with a ';'"
post "<tds:SetNetworkProtocols><tds:NetworkProtocols><tt:Name>HTTP</tt:Name><tt:Port>70000</tt:Port></tds:NetworkProtocols></tds:SetNetworkProtocols>" "${as_admin[@]}"
expect 400 'ter:SettingsInvalid' "HTTP port 70000"
post "<tds:GetNetworkProtocols/>" "${as_admin[@]}"
expect 200 '<tt:Name>HTTP</tt:Name><tt:Enabled>true</tt:Enabled><tt:Port>80</tt:Port>' "GetNetworkProtocols"
# The web server cannot share the RTSP server's port.
post "<tds:SetNetworkProtocols><tds:NetworkProtocols><tt:Name>HTTP</tt:Name><tt:Port>554</tt:Port></tds:NetworkProtocols></tds:SetNetworkProtocols>" "${as_admin[@]}"
expect 400 'ter:SettingsInvalid' "HTTP on the RTSP port"
[[ $(nv http.port) == 80 ]] || fail "http.port $(nv http.port) after a refused port"
# A new port is the one the server then listens on; back again from there.
protocols_on() {
	local was=$cam
	cam=http://192.0.2.10:$1
	post "<tds:GetNetworkProtocols/>" "${as_admin[@]}"
	cam=$was
	[[ $(status) == 200 ]] && body | holds -- "<tt:Name>HTTP</tt:Name><tt:Enabled>true</tt:Enabled><tt:Port>$1</tt:Port>"
}
post "<tds:SetNetworkProtocols><tds:NetworkProtocols><tt:Name>HTTP</tt:Name><tt:Port>8080</tt:Port></tds:NetworkProtocols></tds:SetNetworkProtocols>" "${as_admin[@]}"
expect 200 'SetNetworkProtocolsResponse' "HTTP port 8080"
wait_for 60 protocols_on 8080 || fail "the web server does not answer on its new port 8080"
cam=http://192.0.2.10:8080
post "<tds:SetNetworkProtocols><tds:NetworkProtocols><tt:Name>HTTP</tt:Name><tt:Port>80</tt:Port></tds:NetworkProtocols></tds:SetNetworkProtocols>" "${as_admin[@]}"
expect 200 'SetNetworkProtocolsResponse' "HTTP port 80 again"
cam=http://192.0.2.10
wait_for 60 protocols_on 80 || fail "the web server does not answer on port 80 again"
pass "host name, NTP, ports (a new HTTP port is served, the RTSP port refused)"

# ---- discovery mode ----
post "<tds:SetDiscoveryMode><tds:DiscoveryMode>NonDiscoverable</tds:DiscoveryMode></tds:SetDiscoveryMode>" "${as_admin[@]}"
expect 200 'SetDiscoveryModeResponse' "SetDiscoveryMode"
post "<tds:GetDiscoveryMode/>" "${as_admin[@]}"
expect 200 '<tds:DiscoveryMode>NonDiscoverable</tds:DiscoveryMode>' "GetDiscoveryMode"
out=$(lan python3 "$here/wsd_peer.py" probe dn:NetworkVideoTransmitter 5)
[[ -z $out ]] || fail "a Probe answered while not discoverable: '$out'"
post "<tds:SetDiscoveryMode><tds:DiscoveryMode>Discoverable</tds:DiscoveryMode></tds:SetDiscoveryMode>" "${as_admin[@]}"
out=$(probe dn:NetworkVideoTransmitter)
[[ $out == "ProbeMatches http://192.0.2.10:80/onvif/device_service" ]] || fail "Probe after Discoverable: '$out'"
pass "discovery mode"

# ---- SetNetworkInterfaces: stored, the network scripts a second later put
# it on eth0, then a Hello with the new address ----
address_is() { ip -4 -br addr show eth0 | holds -F "$1/"; }
reach() { [[ $(lan curl -s -o /dev/null -w '%{http_code}' -m 10 "http://$1/") != 000 ]]; }
# set_interface ADDRESS: SetNetworkInterfaces to ADDRESS/24, static; waits
# for the network scripts, eth0 and the Hello naming ADDRESS, then talks to
# the camera there.
set_interface() {
	local before scripts
	before=$(group_count)
	scripts=$("$ctl" journal | grep -c 'S46ipcam_network start')
	post "<tds:SetNetworkInterfaces><tds:InterfaceToken>eth0</tds:InterfaceToken><tds:NetworkInterface><tt:IPv4><tt:Enabled>true</tt:Enabled><tt:Manual><tt:Address>$1</tt:Address><tt:PrefixLength>24</tt:PrefixLength></tt:Manual><tt:DHCP>false</tt:DHCP></tt:IPv4></tds:NetworkInterface></tds:SetNetworkInterfaces>" "${as_admin[@]}"
	expect 200 '<tds:RebootNeeded>false</tds:RebootNeeded>' "SetNetworkInterfaces $1"
	[[ $(nv ip.address) == "$1" && $(nv ip.submask) == 255.255.255.0 && $(nv ip.mode) == static ]] ||
		fail "stored: $(nv ip.address) $(nv ip.submask) $(nv ip.mode)"
	scripts_ran() { (($("$ctl" journal | grep -c 'S46ipcam_network start') > scripts)); }
	wait_for 60 scripts_ran || fail "the network scripts did not run for $1"
	wait_for 60 address_is "$1" || fail "eth0 did not take $1: $(ip -4 -br addr show eth0)"
	cam=http://$1
	wait_for 60 reach "$1" || fail "the camera does not answer at $1"
	new_hello() {
		local f
		for f in $(ls "$group" | grep '\.xml$' | tail -n +$((before + 1))); do
			grep -qF "<d:XAddrs>http://$1/onvif/device_service</d:XAddrs>" "$group/$f" && return 0
		done
		return 1
	}
	wait_for 60 new_hello "$1" || fail "no Hello naming $1 after SetNetworkInterfaces"
}
set_interface 192.0.2.20
post "<tds:GetNetworkInterfaces/>" "${as_admin[@]}"
expect 200 '<tt:Address>192.0.2.20</tt:Address><tt:PrefixLength>24</tt:PrefixLength>' "GetNetworkInterfaces"
set_interface 192.0.2.10
post "<tds:SetNetworkInterfaces><tds:NetworkInterface><tt:IPv4><tt:Manual><tt:Address>192.0.2.10;reboot</tt:Address></tt:Manual></tt:IPv4></tds:NetworkInterface></tds:SetNetworkInterfaces>" "${as_admin[@]}"
expect 400 'ter:InvalidIPv4Address' "an address with a command behind it"
pass "SetNetworkInterfaces and its Hello"

# ---- Debian's onvif-util: finds the camera once, logs in, reads the
# stream address ----
found=$(lan timeout 60 onvif-util -a 2>&1)
[[ $(grep -c '192\.0\.2\.10' <<<"$found") == 1 ]] || fail "onvif-util -a: $found"
out=$(printf 'get rtsp\nquit\n' | lan timeout 60 onvif-util -u admin -p "$admin_pw" 192.0.2.10 2>&1)
[[ $out == *"rtsp://192.0.2.10:554/"* ]] || fail "onvif-util get rtsp: $out"
pass "onvif-util"

# ---- the LAN search sets the address ----
search "$mac" 17:c0000214 31:ffffffff >/dev/null
address_is 192.0.2.10 && [[ $(nv ip.address) == 192.0.2.10 ]] || fail "a set without credentials changed the address"
hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }
search "$mac" "38:$(hex admin)00" "39:$(hex "$admin_pw")00" 17:c0000214 31:ffffffff >/dev/null
wait_for 60 address_is 192.0.2.20 || fail "eth0 did not take 192.0.2.20: $(ip -4 -br addr show eth0)"
[[ $(nv ip.address) == 192.0.2.20 ]] || fail "ip.address $(nv ip.address)"
wait_for 60 reach 192.0.2.20 || fail "the camera does not answer at 192.0.2.20"
# Multicast follows the new address: the search's answer to the group and
# the Hello a Probe brings reach the LAN, sent from 192.0.2.20.
out=$(search 0 17:00000000)
grep -q '^192\.0\.2\.20 224\.0\.0\.1 .* 17=c0000214' <<<"$out" || fail "no group answer from the new address: $out"
probe dn:NetworkVideoTransmitter >/dev/null
wait_for 30 group_has '<d:Hello>' 'http://192.0.2.20:80/onvif/device_service' ||
	fail "no Hello to the group from the new address"
pass "LAN search set the address"

# ---- the LAN search's password guesses count in the login lock-out ----
# (user.try_times 5 by default: the sixth wrong one locks the account.) One
# answer of the two is enough here.
search() { lan python3 "$here/lan_search_peer.py" 20:1 "$@"; }
for i in 1 2 3 4 5 6; do
	search "$mac" "38:$(hex admin)00" "39:$(hex "guess-$i")00" "32:$(hex "guess-$i")00" >/dev/null
done
[[ $(nv device.name) != guess-* ]] || fail "a wrong password set the name"
search "$mac" "38:$(hex admin)00" "39:$(hex "$admin_pw")00" "32:$(hex locked-out)00" >/dev/null
[[ $(nv device.name) != locked-out ]] || fail "the LAN search took the password of a locked account"
[[ $(lan curl -s -o /dev/null -w '%{http_code}' --digest -u "admin:$admin_pw" "http://192.0.2.20/network?get=http.port") == 401 ]] ||
	fail "the web server let the locked administrator in"
pass "LAN search logins count in the lock-out"

check_camd_log
echo "discovery board test passed"
