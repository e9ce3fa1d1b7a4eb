#!/bin/bash
# The Bye before an ONVIF reboot, over two boots (board/run without
# --no-reboot runs this again after the reboot; /www keeps what the LAN
# listener wrote, like flash):
#   boot 1: a listener on the WS-Discovery group from the LAN, camd's Hello,
#           then SystemReboot by the administrator;
#   boot 2: the group saw the Bye, after the Hello.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
log=/tmp/camd_discovery_reboot.log
here=$(dirname "$(readlink -f "$0")")
group=/www/discovery_test_group
admin_pw='Adm1n-pw'
# holding PATTERN: the number of the first group datagram holding it (0: none).
holding() {
	local f
	for f in "$group"/*.xml; do
		[[ -e $f ]] && grep -qF -- "$1" "$f" && { basename "$f" .xml | sed 's/^0*//'; return; }
	done
	echo 0
}

if [[ ! -d $group ]]; then
	set_account 0 admin "$admin_pw" 1
	"$ctl" nvram commit >/dev/null || fail "nvram commit"
	lan python3 "$here/wsd_peer.py" listen "$group" &
	wait_for 30 test -e "$group/ready" || fail "the group listener did not start"
	start_camd
	wait_for 120 test "$(holding '<d:Hello>')" != 0 || fail "no Hello at the start"
	sync
	request --digest -u "admin:$admin_pw" -H 'Content-Type: application/soap+xml' --data-binary \
		'<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" xmlns:tds="http://www.onvif.org/ver10/device/wsdl"><s:Body><tds:SystemReboot/></s:Body></s:Envelope>' \
		/onvif/device_service
	[[ $(status) == 200 ]] || fail "SystemReboot: $(status) $(body)"
	sleep 120
	fail "the board did not reboot"
fi

bye=$(holding '<d:Bye>')
((bye > 0)) || fail "no Bye before the reboot: $(ls "$group")"
(($(holding '<d:Hello>') < bye)) || fail "the Bye came before the Hello"
grep -qF 'urn:uuid:00000000-0000-0000-0000-0200c000020a' "$group/$(printf %04d "$bye").xml" ||
	fail "the Bye names another device: $(cat "$group/$(printf %04d "$bye").xml")"
echo "Bye before the reboot: ok"
