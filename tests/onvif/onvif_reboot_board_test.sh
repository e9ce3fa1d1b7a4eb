#!/bin/bash
# ONVIF's reboot and factory defaults over three boots (board/run without
# --no-reboot runs this again after each reboot; /www keeps the phase like
# flash):
#   boot 1: SetSystemFactoryDefault Soft by the administrator;
#   boot 2: the files of the soft defaults are back to their defaults, the
#           others kept; then SystemReboot;
#   boot 3: both reboots with their reasons in the journal.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
log=/tmp/camd_onvif_reboot.log
phase_file=/www/onvif_test_phase
admin_pw='Adm1n-pw'
nv() { "$ctl" nvram get "$1" 2>/dev/null; }
post_admin() {
	request --digest -u "admin:$admin_pw" -H 'Content-Type: application/soap+xml' \
		--data-binary "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"><s:Body>$1</s:Body></s:Envelope>" \
		/onvif/device_service
}
# boot_setup: the administrator, then camd.
boot_setup() {
	set_account 0 admin "$admin_pw" 1
	"$ctl" nvram commit >/dev/null || fail "nvram commit"
	start_camd
}

# reboot_by NEXT-PHASE ACTION-XML PATTERN: starts camd, notes the next
# phase, sends the action, which answers PATTERN and reboots the board.
reboot_by() {
	boot_setup
	echo "$1" >$phase_file
	sync
	post_admin "$2"
	[[ $(status) == 200 ]] && body | holds -- "$3" || fail "$2: $(status) $(body)"
	xmllint --noout "$body_file" || fail "$2 reply: $(body)"
	sleep 120
	fail "the board did not reboot"
}

phase=$(cat $phase_file 2>/dev/null || echo 1)
echo "phase $phase"
case $phase in
1)
	# One key of the control (6), image (13) and system (2) files.
	set_key alarm.motion 1
	set_key image.mirror 1
	set_key device.name KEPT
	reboot_by 2 '<tds:SetSystemFactoryDefault><tds:FactoryDefault>Soft</tds:FactoryDefault></tds:SetSystemFactoryDefault>' \
		'<tds:SetSystemFactoryDefaultResponse>'
	;;
2)
	"$ctl" journal | holds ' tool reboot (monitor: Reboot by load default setting ONVIF)$' ||
		fail "no reboot for the factory defaults in the journal"
	[[ $(nv alarm.motion) == 0 && $(nv image.mirror) == 0 ]] ||
		fail "soft defaults kept alarm.motion=$(nv alarm.motion) image.mirror=$(nv image.mirror)"
	[[ $(nv device.name) == KEPT ]] || fail "soft defaults reset the system file (device.name=$(nv device.name))"
	pass "soft factory defaults"
	reboot_by 3 '<tds:SystemReboot/>' '<tds:Message>Rebooting in 40 seconds.</tds:Message>'
	;;
3)
	"$ctl" journal | holds ' tool reboot (monitor: Reboot by reboot by ONVIF)$' ||
		fail "no reboot by ONVIF in the journal"
	boot_setup
	within 120 stream0_plays admin "$admin_pw" || fail "stream0 does not play after SystemReboot"
	pass "stream0 plays after SystemReboot"
	echo "onvif reboot board suite passed"
	exit 0
	;;
esac
