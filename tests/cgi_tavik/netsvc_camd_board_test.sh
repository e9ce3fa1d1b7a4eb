#!/bin/bash
# The network services through camd's network CGI, with real clients from
# the LAN (the camera is 192.0.2.10): HTTPS by the real stunnel (subject and
# validity seen by openssl s_client, CGIs over TLS, the private key nowhere
# to download, the certificate request verified by openssl req), the UPnP
# description served and checked by xmllint, the SNMP agent asked by
# snmpget, the IP filter seen from the LAN's curl. The test writes the
# accounts, then starts camd itself (the board boots without it).
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
nv="$repo/board/ctl nvram"
log=/tmp/camd_netsvc.log
cam=192.0.2.10
pw='Adm1n-pw'
fails=0
fail() {
	echo "FAIL: $*" >&2
	fails=$((fails + 1))
}
# The network CGI from the LAN with the administrator's Digest login; the
# parameters are URL-encoded by curl.
network() {
	local args=() p
	for p in "$@"; do args+=(--data-urlencode "$p"); done
	lan curl -s -G --max-time 60 --digest -u "admin:$pw" "${args[@]}" "http://$cam/network"
}
proxy_up() { pidof stunnel >/dev/null; }
proxy_down() { ! proxy_up; }

$nv set user.account0 admin >/dev/null
$nv set user.password0 "$pw" >/dev/null
$nv set user.group0 1 >/dev/null
$nv commit >/dev/null
"$build/bin/camd" >"$log" 2>&1 || { tail -40 "$log" >&2; echo "camd did not start" >&2; exit 1; }
wait_for 150 grep -q "IPCam: All services started already" "$log" || {
	tail -30 "$log" >&2
	echo "camd did not finish its start-up" >&2
	exit 1
}
wait_serving

# --- UPnP: started by camd (upnp.enable defaults to 1) ---
r=$(lan sh -c "curl -sf http://$cam/tavik_upnp.xml | xmllint --noout - 2>&1; echo \$?")
[[ $r == 0 ]] || fail "UPnP description: $r"
wait_for 120 pidof -x tavik_upnp >/dev/null || fail "no UPnP responder"

# --- HTTPS ---
subject="C=TW,ST=Taiwan,L=Taipei,O=Example,OU=Lab,CN=cam.example"
r=$(network https.method=0 "https.cert_subject=$subject" https.cert_duration=30)
[[ $r == *"status=success"* ]] || fail "self-signed certificate: $r"
r=$(network https.enable=1)
[[ $r == *"status=success"* ]] || fail "enable HTTPS: $r"
wait_for 120 proxy_up || fail "proxy not running"
wait_for 120 sh -c "$repo/board/ctl lan -- openssl s_client -connect $cam:443 </dev/null 2>/dev/null | grep -q 'BEGIN CERTIFICATE'" ||
	fail "no TLS on 443"
cert=$(lan sh -c "openssl s_client -connect $cam:443 </dev/null 2>/dev/null | openssl x509 -noout -subject")
[[ $cert == "subject=C = TW, ST = Taiwan, L = Taipei, O = Example, OU = Lab, CN = cam.example" ]] ||
	fail "subject over TLS: $cert"
r=$(lan sh -c "openssl s_client -connect $cam:443 </dev/null 2>/dev/null | openssl x509 -noout -checkend 2505600 >/dev/null && echo more-than-29;
	openssl s_client -connect $cam:443 </dev/null 2>/dev/null | openssl x509 -noout -checkend 2592060 >/dev/null || echo at-most-30")
[[ $r == $'more-than-29\nat-most-30' ]] || fail "validity over TLS: $r"
r=$(lan curl -sk -o /dev/null -w '%{http_code}' --max-time 20 --digest -u "admin:$pw" "https://$cam/system?get=server")
[[ $r == 200 ]] || fail "system?get=server over HTTPS: $r"
for path in /httpskey.key /httpskey.csr /etc/pki/tls/private/httpskey.key /../etc/pki/tls/private/httpskey.key; do
	for url in "http://$cam$path" "https://$cam$path"; do
		r=$(lan curl -sk --path-as-is --max-time 20 --digest -u "admin:$pw" "$url")
		[[ $r != *"PRIVATE KEY"* ]] || fail "private key downloaded from $url"
	done
done
r=$(network https.status=get https.cert=get)
[[ $r == *"https.cert=2"* && $r == *"https.status=1"* ]] || fail "state: $r"

# The certificate request: made, downloaded, verified.
r=$(network https.method=1 "https.cert_subject=$subject")
[[ $r == *"status=success"* ]] || fail "request: $r"
lan curl -s --max-time 20 --digest -u "admin:$pw" -o /tmp/lan.csr "http://$cam/network?https.csr=download"
r=$(openssl req -in /tmp/lan.csr -noout -verify -subject 2>&1)
[[ $r == *"verify OK"* && $r == *"CN = cam.example"* ]] || fail "downloaded request: $r $(head -3 /tmp/lan.csr)"

# Disabling HTTPS stops the proxy.
r=$(network https.enable=0)
[[ $r == *"status=success"* ]] || fail "disable HTTPS: $r"
wait_for 120 proxy_down || fail "proxy still running"
lan curl -sk --max-time 5 "https://$cam/" >/dev/null && fail "TLS still answered"

# --- SNMP ---
r=$(network snmp.enable=1 snmp.v12.ro.community=lanread snmp.v3.name=camuser snmp.v3.password=authpass123 \
	snmp.v3.privacy.password=privpass123 snmp.v3.ro.security.name=camuser)
[[ $r == *"status=success"* ]] || fail "SNMP settings: $r"
get() { lan snmpget -On -t 1 -r 2 "$@" 2>&1; }
wait_for 120 sh -c "$repo/board/ctl lan -- snmpget -t 1 -r 1 -v2c -c lanread $cam .1.3.6.1.2.1.1.1.0 2>&1 | grep -q ORBANEX" ||
	fail "snmpget v2c"
r=$(get -v2c -c vortan $cam .1.3.6.1.2.1.2.1.0)
[[ $r == *"No Such Object"* ]] || fail "outside the view: $r"
r=$(get -v3 -l authNoPriv -u camuser -a MD5 -A authpass123 $cam .1.3.6.1.2.1.1.1.0)
[[ $r == *ORBANEX* ]] || fail "snmpget v3: $r"
r=$(network snmp.enable=0)
[[ $r == *"status=success"* ]] || fail "SNMP off: $r"
wait_for 120 sh -c '! pidof snmpd >/dev/null' || fail "agent still running"

# --- DDNS status ---
r=$(lan curl -s --max-time 20 --digest -u "admin:$pw" "http://$cam/network?get=ddns.status")
[[ $r == "(DDNS)Function is disabled."* ]] || fail "ddns.status: $r"

# --- IP filter ---
r=$(network ip.filter.enable=1 ip.filter.allow=192.0.2.1)
[[ $r == *"status=success"* ]] || fail "allow 192.0.2.1: $r"
lan curl -s -o /dev/null --max-time 60 "http://$cam/" || fail "LAN shut out by its own allow entry"
iptables -S INPUT | holds -x -- '-A INPUT -s 192.0.2.1/32 -j ACCEPT' || fail "iptables: $(iptables -S INPUT)"
ip6tables -S INPUT | holds -x -- '-P INPUT DROP' || fail "ip6tables: $(ip6tables -S INPUT)"
r=$(network ip.filter.enable=1 ip.filter.allow=192.0.2.77)
lan curl -s -o /dev/null --max-time 5 "http://$cam/"
[[ $? == 28 ]] || fail "LAN not shut out by another allow entry"
# Restored from the board itself (loopback stays open).
r=$(curl -s --max-time 20 --digest -u "admin:$pw" "http://127.0.0.1/network?ip.filter.enable=0")
[[ $r == *"status=success"* ]] || fail "disable the filter: $r"
lan curl -s -o /dev/null --max-time 60 "http://$cam/" || fail "LAN not let in again"
[[ $(iptables -S INPUT) == "-P INPUT ACCEPT" ]] || fail "rules left: $(iptables -S INPUT)"

# No secret in camd's log.
for secret in authpass123 privpass123 lanread; do
	grep -q "$secret" "$log" && fail "camd's log holds $secret"
done

((fails == 0)) || { tail -40 "$log" >&2; echo "$fails failure(s)" >&2; exit 1; }
echo "all passed"
