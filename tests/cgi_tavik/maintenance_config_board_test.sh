#!/bin/bash
# Configuration export, import and defaults end to end: camd on a board, curl
# (Digest, administrator) from the board's LAN, the store read back with
# board/ctl nvram. Three boots (board/run without --no-reboot runs this
# command again after each reboot; /www keeps the phase like flash):
#   boot 1: plain and sealed exports, refused selectors and refused imports
#           (altered inner archive, another model, sealed and tampered,
#           sealed from another model) with no reboot; then the settings and
#           accounts change and the plain export is imported -> reboot;
#   boot 2: the import's effects (settings back, accounts as changed); then
#           default=0x3ffff -> reboot;
#   boot 3: the restore's effects.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
sfwtool=$build/bin/sfwtool
log=/var/log/board/camd.log
pw='Adm1n-pw'
new_pw='N3w-adm1n'
oper_pw='0per-pw'
secret='ppp-S3cret'
phase_file=/www/config_test_phase
keep=/www/config_test # files kept across the reboots
work=/tmp/config_test

nv() { "$ctl" nvram get "$1" 2>/dev/null; }
nv_set() { "$ctl" nvram set "$1" "$2" >/dev/null || fail "nvram set $1"; }
crlf() { printf '%b' "$1"; }
reboots() { "$ctl" journal | grep -c ' tool reboot' || true; }
# camd's log runs on over the reboots: boot N has N start-up lines.
camd_ready() { (($(grep -c "IPCam: All services started already" $log) >= phase)); }
admin_ok() { request --digest -u "admin:$1" /network?get=http.port; [[ $(status) == 200 ]]; }
# expect_refusal WHAT STATUS BODY: the last request's reply.
expect_reply() {
	[[ $(status) == "$2" && $(body) == "$3" ]] || fail "$1: $(status) $(body | od -c | head -5)"
}
# import KEY FILE [auth...]: multipart upload to maintenance?KEY=file.
import() {
	local key=$1 file=$2
	shift 2
	request "$@" -F "file=@$file" "/maintenance?$key=file"
}
# The settings the import must bring back or leave alone, as one text.
snapshot() {
	local k
	for k in device.name http.port pppoe.password image.dn.schedule.day; do
		echo "$k=$(nv $k)"
	done
}

phase=$(cat $phase_file 2>/dev/null || echo 1)
wait_for 150 camd_ready || fail "camd did not start (boot $phase)"
wait_serving
mkdir -p $work $keep

case $phase in
1)
	as_admin=(--digest -u "admin:$pw")
	request "/system?user.account0=admin&user.password0=$pw&user.group0=1"
	[[ $(status) == 200 ]] || fail "creating the administrator gave $(status)"
	wait_for 120 admin_ok "$pw" || fail "the administrator cannot log in"
	nv_set device.name exported-name
	nv_set pppoe.password "$secret"
	# An image key camd never rewrites (it clears image.mirror on PTZ models
	# whenever it applies the video settings).
	nv_set image.dn.schedule.day 0715
	"$ctl" nvram commit >/dev/null
	snapshot >$keep/exported.txt

	# ---- plain export of every group ----
	request "${as_admin[@]}" "/maintenance?configure.export=255"
	[[ $(status) == 200 ]] || fail "export gave $(status): $(body)"
	grep -qi '^Content-Disposition: attachment; filename=exportnvram.bin' "$hdr_file" || fail "header: $(cat "$hdr_file")"
	grep -qi '^Content-Type: application/octet-stream' "$hdr_file" || fail "header: $(cat "$hdr_file")"
	cp "$body_file" $keep/export.bin
	[[ $(tar -tjf $keep/export.bin) == $'tmp/updateam.bin\ntmp/fsize.t\ntmp/model_type.t' ]] ||
		fail "outer members: $(tar -tjf $keep/export.bin)"
	mkdir -p $work/x
	tar -xjf $keep/export.bin -C $work/x || fail "outer archive does not extract"
	[[ $(tar -tjf $work/x/tmp/updateam.bin | tr '\n' ' ') == "tmp/nvram.network tmp/nvram.network_pw tmp/nvram.system tmp/nvram.system_pw tmp/nvram.control tmp/nvram.control_pw tmp/nvram.image tmp/nvram.event tmp/nvram.service tmp/nvram.service_pw tmp/nvram.af tmp/nvram.ptz " ]] ||
		fail "inner members: $(tar -tjf $work/x/tmp/updateam.bin)"
	[[ $(cat $work/x/tmp/fsize.t) == "$(sha256sum $work/x/tmp/updateam.bin | cut -c1-64)  /tmp/updateam.bin" ]] ||
		fail "checksum line: $(cat $work/x/tmp/fsize.t)"
	(cd $work/x && sed 's, /tmp/, tmp/,' tmp/fsize.t | sha256sum -c --quiet) || fail "the checksum does not verify"
	[[ $(cat $work/x/tmp/model_type.t) == "MODEL_TYPE=$(nv MODEL_TYPE)" ]] || fail "model: $(cat $work/x/tmp/model_type.t)"
	tar -xjOf $work/x/tmp/updateam.bin tmp/nvram.network_pw | holds -x "pppoe.password=$secret" ||
		fail "the _pw file of the network group is not exported"
	[[ -z $(ls /tmp | grep -E '^(nvram\.|updateam|exportnvram|fsize|model_type)') ]] || fail "/tmp keeps $(ls /tmp)"
	pass "plain export of all groups"

	# Groups without a _pw file: no password in the file.
	request "${as_admin[@]}" "/maintenance?configure.export=0xd8"
	[[ $(status) == 200 ]] || fail "export 0xd8 gave $(status)"
	tar -xjOf "$body_file" tmp/updateam.bin >$work/inner.bin || fail "0xd8 export"
	[[ $(tar -tjf $work/inner.bin | tr '\n' ' ') == "tmp/nvram.image tmp/nvram.event tmp/nvram.af tmp/nvram.ptz " ]] ||
		fail "0xd8 members: $(tar -tjf $work/inner.bin)"
	tar -xjOf $work/inner.bin | holds "image.dn.schedule.day=0715" || fail "0xd8 export lacks the image settings"
	tar -xjOf $work/inner.bin | holds -E "$secret|$pw|password" && fail "a password in the 0xd8 export"
	pass "export without _pw groups holds no password"

	for v in 0 65536; do
		request "${as_admin[@]}" "/maintenance?configure.export=$v"
		expect_reply "export $v" 400 "$(crlf "status=fail\r\nconfigure.export=$v\r\n")"
	done
	pass "refused export selectors"

	# ---- sealed export ----
	request "${as_admin[@]}" "/maintenance?configure.ssl.export=255"
	[[ $(status) == 200 ]] || fail "sealed export gave $(status)"
	grep -qi 'filename=exportnvram.bin' "$hdr_file" || fail "sealed header: $(cat "$hdr_file")"
	[[ $(head -c 4 "$body_file" | od -An -tx1 | tr -d ' \n') == 46570001 ]] || fail "sealed magic: $(head -c 4 "$body_file" | od -An -tx1)"
	cp "$body_file" $keep/sealed.bin
	"$sfwtool" open $keep/sealed.bin $work/opened.bin >/dev/null || fail "sfwtool cannot open the sealed export"
	[[ $(tar -tjf $work/opened.bin | tr '\n' ' ') == "tmp/updateam.bin tmp/fsize.t tmp/model_type.t " ]] ||
		fail "sealed payload: $(tar -tjf $work/opened.bin)"
	pass "sealed export"

	# ---- refused imports: 400, no reboot ----
	# The inner archive changed after the export.
	mkdir -p $work/alt && tar -xjf $keep/export.bin -C $work/alt
	(cd $work/alt && mkdir in && tar -xjf tmp/updateam.bin -C in &&
		sed -i 's/^device.name=.*/device.name=altered/' in/tmp/nvram.system &&
		tar -cjf tmp/updateam.bin -C in tmp/nvram.system &&
		tar -cjf ../altered.bin tmp/updateam.bin tmp/fsize.t tmp/model_type.t) || fail "building the altered file"
	# Another model, with a checksum that fits.
	mkdir -p $work/other && tar -xjf $keep/export.bin -C $work/other
	(cd $work/other && printf 'MODEL_TYPE=999' >tmp/model_type.t &&
		tar -cjf ../other.bin tmp/updateam.bin tmp/fsize.t tmp/model_type.t) || fail "building the other-model file"
	"$sfwtool" seal $work/other.bin $work/other_sealed.bin >/dev/null || fail "sealing the other-model file"
	cp $keep/sealed.bin $work/tampered.bin
	# Inverted, not overwritten: the sealed body is random, so any given
	# byte value is already there once in 256 runs.
	b=$(dd if=$keep/sealed.bin bs=1 skip=100 count=1 status=none | od -An -tu1 | tr -d ' ')
	printf "\\$(printf %03o $((b ^ 255)))" | dd of=$work/tampered.bin bs=1 seek=100 conv=notrunc status=none
	for c in "configure.import altered.bin" "configure.import other.bin" "configure.ssl.import tampered.bin" \
		"configure.ssl.import other_sealed.bin" "configure.ssl.import altered.bin"; do
		set -- $c
		import "$1" $work/$2 "${as_admin[@]}"
		expect_reply "import of $2 as $1" 400 "$(crlf "status=fail\r\n$1=file\r\n")"
	done
	grep -q "import_nvram_begin, read MODEL_TYPE: MODEL_TYPE=999 != $(nv MODEL_TYPE) failed!" $log ||
		fail "the other model was not refused for its model"
	[[ $(nv device.name) == exported-name ]] || fail "a refused import changed device.name to $(nv device.name)"
	[[ -z $(ls /tmp | grep -E '^(nvram\.|updateam|upload|fsize|model_type|config_import)') ]] || fail "/tmp keeps $(ls /tmp)"
	[[ $(reboots) == 0 ]] || fail "a refused import rebooted"
	# A GET does not import; a POST without a file neither.
	request "${as_admin[@]}" "/maintenance?configure.import=file"
	expect_reply "GET import" 400 "$(crlf "status=fail\r\n")"
	request "${as_admin[@]}" "/maintenance?default=0xffff"
	expect_reply "default=0xffff" 400 "$(crlf "status=fail\r\ndefault=0xffff\r\n")"
	request "${as_admin[@]}" -X POST "/maintenance?default=0x3ffff"
	expect_reply "POST default" 400 "$(crlf "status=fail\r\ndefault=NULL\r\n")"
	sleep 3
	[[ $(reboots) == 0 ]] || fail "a refused request rebooted"
	[[ -e /etc/localtime || -L /etc/localtime ]] || ln -s /usr/share/zoneinfo/UTC /etc/localtime
	pass "refused imports and defaults: 400, no reboot"

	# ---- the import: settings back, accounts as they are now ----
	nv_set device.name changed-after-export
	nv_set pppoe.password other
	nv_set image.dn.schedule.day 0545
	"$ctl" nvram commit >/dev/null
	request "${as_admin[@]}" "/system?user.account1=oper&user.password1=$oper_pw&user.group1=2"
	[[ $(status) == 200 ]] || fail "creating the operator gave $(status)"
	request "${as_admin[@]}" "/system?user.password0=$new_pw"
	[[ $(status) == 200 ]] || fail "changing the password gave $(status)"
	wait_for 120 admin_ok "$new_pw" || fail "the new password is not taken"
	echo 2 >$phase_file
	sync
	import configure.import $keep/export.bin --digest -u "admin:$new_pw"
	expect_reply "import" 200 "$(crlf "status=success\r\nconfigure.import=file\r\n")"
	sleep 120
	fail "the board did not reboot after the import"
	;;
2)
	grep -q "\[maintenance_config_import\] \[[0-9]*\] : Reboot by configure.import CGI</br>" /www/monitor.html ||
		fail "monitor.html: $(cat /www/monitor.html)"
	[[ $(reboots) == 1 ]] || fail "journal: $("$ctl" journal | grep reboot)"
	"$ctl" journal | holds ' tool reboot (monitor: Reboot by configure.import CGI)$' ||
		fail "no reboot with its reason in the journal"
	diff <(snapshot) $keep/exported.txt >&2 || fail "the imported settings differ"
	[[ $(nv user.account0) == admin && $(nv user.password0) == "$new_pw" && $(nv user.group0) == 1 ]] ||
		fail "the administrator's account changed"
	[[ $(nv user.account1) == oper && $(nv user.password1) == "$oper_pw" && $(nv user.group1) == 2 ]] ||
		fail "the operator's account was lost"
	wait_for 120 admin_ok "$new_pw" || fail "the administrator cannot log in after the import"
	[[ -z $(ls /tmp | grep -E '^nvram\.') ]] || fail "/tmp keeps $(ls /tmp)"
	pass "import: settings back, accounts kept, reboot"

	# ---- defaults of the network and system groups ----
	for f in network_pw system system_pw image; do
		[[ -f /etc/ipcam/nvram/nvram.$f ]] || fail "nvram.$f is not stored before the restore"
	done
	[[ -e /etc/localtime || -L /etc/localtime ]] || ln -s /usr/share/zoneinfo/UTC /etc/localtime
	echo 3 >$phase_file
	sync
	request --digest -u "admin:$new_pw" "/maintenance?default=0x3ffff"
	expect_reply "default=0x3ffff" 200 "$(crlf "status=success\r\ndefault=0x3ffff\r\n")"
	sleep 120
	fail "the board did not reboot after the restore"
	;;
3)
	grep -q "\[maintenance_default\] \[[0-9]*\] : Reboot by load default setting CGI</br>" /www/monitor.html ||
		fail "monitor.html: $(cat /www/monitor.html)"
	[[ $(reboots) == 2 ]] || fail "journal: $("$ctl" journal | grep reboot)"
	[[ -e /etc/localtime || -L /etc/localtime ]] && fail "/etc/localtime still there"
	for f in network network_pw system system_pw; do
		[[ -e /etc/ipcam/nvram/nvram.$f ]] && fail "nvram.$f was not deleted"
	done
	[[ -f /etc/ipcam/nvram/nvram.image ]] || fail "nvram.image was deleted"
	[[ $(nv device.name) == IPCAM && -z $(nv pppoe.password) && -z $(nv user.account0) ]] ||
		fail "not the defaults: $(snapshot) account0=$(nv user.account0)"
	[[ $(nv image.dn.schedule.day) == 0715 ]] || fail "the image group was restored too"
	pass "defaults of network and system, reboot"
	echo "configuration board suite passed"
	exit 0
	;;
*) fail "unknown phase $phase" ;;
esac
