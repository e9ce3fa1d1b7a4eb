#!/bin/bash
# Plug-in packages end to end: camd on a board, curl (Digest) from the
# board's LAN. Test packages are built here from the fixtures: the install
# script unpacks the payload below /emmc/plugin, the control script runs a
# daemon whose command is the package's keyword and records every call.
# One boot for the whole suite; the steps build on each other.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
fixtures=$repo/tests/cgi_tavik/vpkg_fixtures
pw='Adm1n-pw'
db=/etc/ipcam/nvram/syslog.db
work=/tmp/vpkg
log=/tmp/camd_vpkg.log

as_admin=(--digest -u "admin:$pw")
# expect STATUS BODY WHAT: the last request's status and exact body.
expect() {
	[[ $(status) == "$1" && $(cat "$body_file") == "$2" ]] ||
		fail "$3: status $(status), body $(printf '%q' "$(cat "$body_file")") (expected $1, $(printf '%q' "$2"))"
}
admin() { req "${as_admin[@]}" "$1" >/dev/null; }
upload() { req "${as_admin[@]}" -F "file=@$2" "$1" >/dev/null; }
serving() { admin /system?get=server; [[ $(status) == 200 ]]; }
running() { pgrep -f "^$1( |\$)" >/dev/null; }
calls() { tr '\n' ' ' <"/emmc/plugin/$1_data/calls" 2>/dev/null; }
log_count() { grep -c -- "$1" "$log"; }

# make_pkg NAME DIR PORT DAEMON OUT: a package archive from the fixtures.
make_pkg() {
	local name=$1 dir=$2 port=$3 daemon=$4 out=$5 src
	src=$(mktemp -d -p "$work")
	mkdir -p "$src/files"
	local subst="s|@NAME@|$name|g; s|@DIR@|$dir|g; s|@PORT@|$port|g; s|@DAEMON@|$daemon|g"
	sed "$subst" "$fixtures/VPKG.json.in" >"$src/VPKG.json"
	sed "$subst" "$fixtures/updateamba_cv25m.sh.in" >"$src/updateamba_cv25m.sh"
	sed "$subst" "$fixtures/files/ctl.sh.in" >"$src/files/ctl.sh"
	printf '\x89PNG\r\n\x1a\n%s icon' "$name" >"$src/files/icon.png"
	chmod 755 "$src/updateamba_cv25m.sh" "$src/files/ctl.sh"
	tar -C "$src/files" -cf "$src/Image" .
	tar -C "$src" -cf "$out" updateamba_cv25m.sh VPKG.json Image
}

mkdir -p "$work"
nv="$ctl nvram"
$nv set user.account0 admin >/dev/null
$nv set user.password0 "$pw" >/dev/null
$nv set user.group0 1 >/dev/null
$nv set vpkg.wan3.info 1,8123,18123 >/dev/null
$nv commit >/dev/null
[[ $($nv get FEATURE_SYS_VPKG) == 1 ]] || fail "the board's model has no plug-in feature"
"$build/bin/camd" -l 7 >"$log" 2>&1 || fail "camd did not start"
wait_for 150 grep -q "IPCam: All services started already" "$log" || fail "camd did not finish its start-up"
wait_for 60 serving || fail "the HTTP server does not answer"
[[ -S /tmp/udp_unix ]] || fail "no plug-in event socket"

# ---- nothing installed ----
admin "/maintenance?vpkg=list"
expect 200 "" "list with nothing installed"
[[ -f /www/plugin/status_info && ! -s /www/plugin/status_info ]] || fail "no empty status file"
pass "empty list"

# ---- install ----
make_pkg "VTest Pkg" vtest 8123 vtestd-main "$work/vtest.tar"
upload "/maintenance?update=plugin" "$work/vtest.tar"
expect 200 $'status=success\r\ntime=7\r' "package upload"
# The install script records its end after unpacking the control script.
wait_for 120 test -x /emmc/plugin/vtest/ctl.sh || fail "the install script did not run"
wait_for 120 test -s /emmc/plugin/vtest_data/calls || fail "the install script did not finish"
[[ $(calls vtest) == "installed " ]] || fail "calls after install: $(calls vtest)"
[[ $(readlink /www/plugin/icon/VTestPkg.png) == /emmc/plugin/vtest/icon.png ]] || fail "icon link"
[[ ! -e /emmc/tmp/VPKG.json ]] || fail "the extracted manifest stayed"
admin "/maintenance?vpkg=list"
expect 200 $'VTest Pkg=0,json=/plugin/json/VTestPkg.json,icon=/plugin/icon/VTestPkg.png\r' "list"
[[ $(cat /www/plugin/status_info) == "VTest Pkg=0" ]] || fail "status file: $(cat /www/plugin/status_info)"
# The web page's files, without credentials.
req /plugin/json/VTestPkg.json >/dev/null
[[ $(status) == 200 ]] && cmp -s "$body_file" /www/plugin/json/VTestPkg.json || fail "manifest not served ($(status))"
jq -e '.name == "VTest Pkg" and .port == "8123"' "$body_file" >/dev/null || fail "served manifest: $(cat "$body_file")"
req /plugin/icon/VTestPkg.png >/dev/null
[[ $(status) == 200 ]] && cmp -s "$body_file" /emmc/plugin/vtest/icon.png || fail "icon not served ($(status))"
pass "install, list, manifest and icon served"

# ---- start, status ----
admin "/maintenance?vpkg_start=VTestPkg"
expect 200 $'vpkg_start=VTestPkg\r\nstatus=success\r\ntime=2\r' "start"
[[ $(calls vtest) == "installed start " ]] || fail "calls after start: $(calls vtest)"
wait_for 120 running vtestd-main || fail "the package's daemon does not run"
admin "/maintenance?vpkg_status=VTest%20Pkg"
expect 200 $'VTest Pkg=1\r\nstatus=success\r' "status while running"
admin "/maintenance?vpkg=list"
expect 200 $'VTest Pkg=1,json=/plugin/json/VTestPkg.json,icon=/plugin/icon/VTestPkg.png\r' "list while running"
pass "start and status"

# ---- a package that ran is started again once camd has applied its video
# settings (stopped first, as before every video-setting change) ----
kill -TERM "$(supervisor)"
wait_for 60 bash -c '! pgrep -x camd >/dev/null' || fail "camd did not stop"
kill "$(cat /emmc/plugin/vtest_data/pid)"
wait_for 120 bash -c "! pgrep -f '^vtestd-main( |\$)' >/dev/null" || fail "the daemon did not stop"
mv "$log" "$log.1"
"$build/bin/camd" -l 7 >"$log" 2>&1 || fail "camd did not start again"
wait_for 150 grep -q "IPCam: All services started already" "$log" || fail "camd did not finish its second start-up"
wait_serving
wait_for 60 running vtestd-main || fail "the package was not started again: $(calls vtest)"
[[ $(calls vtest) == "installed start stop start " ]] || fail "calls after the restart: $(calls vtest)"
wait_for 60 serving || fail "the HTTP server does not answer after the restart"
pass "started again after a restart"

# ---- a second package on the same port is refused; nothing changes ----
make_pkg "Other" other 8123 other-main "$work/other.tar"
upload "/maintenance?update=plugin" "$work/other.tar"
expect 400 $'status=fail\r\nretCode=-2\r' "second package on the same port"
[[ ! -e /www/plugin/json/Other.json ]] || fail "the conflicting package was installed"
running vtestd-main || fail "the refused upload stopped the running package"
pass "port conflict"

# ---- hostile archives and names ----
mkdir -p "$work/link"
ln -sf /etc/ipcam "$work/link/Image"
tar -C "$work/link" -cf "$work/link.tar" Image
tar -C "$work" -cf "$work/escape.tar" -P --transform 's,.*,../../www/escaped,' link.tar
for a in link escape; do
	upload "/maintenance?update=plugin" "$work/$a.tar"
	expect 400 $'status=fail\r\nupdate=plugin\r' "archive '$a'"
done
[[ ! -e /www/escaped && ! -L /emmc/tmp/Image ]] || fail "a refused member was extracted"
for n in ../vtest ../../www/plugin/json/VTestPkg . ""; do
	admin "/maintenance?vpkg_delete=$n"
	expect 200 "vpkg_delete=$n"$'\r\nstatus=fail\r' "delete of '$n'"
done
[[ -e /www/plugin/json/VTestPkg.json && -d /emmc/plugin/vtest ]] || fail "a refused name removed something"
pass "hostile archives and names"

# ---- the plug-in event datagram ----
send_event() { # send_event WORD TEXT
	/usr/bin/python3 -c '
import socket, struct, sys
text = sys.argv[2].encode()
d = b"UMV0" + b"1" + struct.pack("<ii", int(sys.argv[1]), len(text)) + text
socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM).sendto(d, "/tmp/udp_unix")' "$1" "$2"
}
send_event 1 "ignored"
send_event 0 "motion at door"
wait_for 120 grep -q "plug-in event: 14 bytes of text, trigger 22" "$log" || fail "the datagram raised no trigger"
[[ $(log_count "plug-in event:") == 1 ]] || fail "the datagram with a non-zero word raised a trigger"
pass "event datagram"

# ---- manifests with the forwarded port ----
admin "/maintenance?vpkg=all"
[[ $(status) == 200 ]] || fail "vpkg=all: $(status)"
[[ $(grep -c '^  "wan_port" : "18123",$' "$body_file") == 1 ]] || fail "no wan_port line: $(cat "$body_file")"
pass "manifests with the WAN port"

# ---- stop ----
admin "/maintenance?vpkg_stop=VTestPkg"
expect 200 $'vpkg_stop=VTestPkg\r\nstatus=success\r\ntime=5\r' "stop"
wait_for 120 bash -c "! pgrep -f '^vtestd-main( |\$)' >/dev/null" || fail "the daemon still runs after stop"
admin "/maintenance?vpkg_status=VTest%20Pkg"
expect 200 $'VTest Pkg=0\r\nstatus=success\r' "status after stop"
pass "stop"

# ---- sealed upload replaces the package of the same name ----
"$build/bin/sfwtool" seal "$work/vtest.tar" "$work/vtest.sfw" >/dev/null || fail "sfwtool seal"
echo "user file" >/emmc/plugin/vtest_data/keep
upload "/maintenance?update.encrypt=plugin" "$work/vtest.sfw"
expect 200 $'status=success\r\ntime=7\r' "sealed upload"
[[ ! -e /emmc/tmp/plugin_encrypt.bin ]] || fail "the sealed upload stayed"
wait_for 120 bash -c '[[ $(grep -c installed /emmc/plugin/vtest_data/calls) == 2 ]]' || fail "the new install script did not run"
[[ -f /emmc/plugin/vtest_data/keep ]] || fail "a replacement removed the package's data"
printf 'corrupt' | dd of="$work/vtest.sfw" bs=1 seek=100 conv=notrunc 2>/dev/null
upload "/maintenance?update.encrypt=plugin" "$work/vtest.sfw"
expect 400 $'status=fail\r\nupdate.encrypt=plugin\r' "sealed upload with a broken seal"
[[ -e /www/plugin/json/VTestPkg.json ]] || fail "a broken seal removed the installed package"
pass "sealed upload"

# ---- delete with the data folder ----
admin "/maintenance?vpkg_deleteall=VTestPkg"
expect 200 $'vpkg_deleteall=VTestPkg\r\nstatus=success\r' "deleteall"
[[ ! -e /emmc/plugin/vtest && ! -e /emmc/plugin/vtest_data ]] || fail "package folders stayed: $(ls /emmc/plugin)"
[[ ! -e /www/plugin/json/VTestPkg.json && ! -L /www/plugin/icon/VTestPkg.png ]] || fail "manifest or icon stayed"
admin "/maintenance?vpkg=list"
expect 200 "" "list after delete"
admin "/maintenance?vpkg_start=VTestPkg"
expect 200 $'vpkg_start=VTestPkg\r\nstatus=fail\r' "start of a deleted package"
pass "delete"

# ---- system log records ----
for text in "Update Plugin" "Update Encrypt Plugin" "VPKG VTestPkg start" "VPKG VTestPkg stop" "VPKG option fail"; do
	wait_for 120 bash -c "[[ \$(sqlite3 $db \"select count(*) from log_tb where log_tb_info = '$text';\") -ge 1 ]]" ||
		fail "no system log record '$text'"
done
pass "system log"

serving || fail "camd stopped answering"
check_camd_log
echo "all plug-in board checks passed"
