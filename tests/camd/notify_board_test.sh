#!/bin/bash
# Notification actions and metadata sources of camd on the board, with real
# peers in the LAN (192.0.2.1), one camd start for the whole suite:
#   - a rule on the link coming back uploads a picture by FTP (directory made
#     with MKD), mails it over STARTTLS with a login checked against a test
#     CA, POSTs and GETs HTTP targets (a 500 reply is tried three times) and
#     pushes the event;
#   - the push server mock sees check, list, one remove for the app whose
#     login fails, and send; a request file makes a refresh;
#   - a polled metadata source fires a rule on its text, a streaming source
#     turns its text empty when its server goes away and reconnects slowly;
#   - with the FTP server gone and the CA taken out of the bundle, the FTP
#     action gives up after three tries (system log) and the mail fails.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
here=$(dirname "$(readlink -f "$0")")
nv="$repo/board/ctl nvram"
log=/tmp/camd_notify.log
db=/etc/ipcam/nvram/syslog.db
peers=/tmp/notify_peers
bundle=/etc/pki/tls/certs/ca-bundle.crt
mac=02:00:c0:00:02:0a
admin_pw='Adm1n-pass'
seed=$($nv get push.seed)
aes_key=$($nv get push.aes_key)
aes_iv=$($nv get push.aes_iv)
fails=0
fail() {
	echo "FAIL: $*" >&2
	fails=$((fails + 1))
}
set_key() { $nv set "$1" "$2" >/dev/null || fail "nvram set $1"; }
# peer NAME READY ARGS...: starts a peer in the LAN and waits until its
# output shows READY.
peer() {
	local name=$1 ready=$2
	shift 2
	lan sh -c 'echo $$ >"$0"; exec /usr/bin/python3 "$@"' "$peers/$name.pid" "$@" >"$peers/$name.out" 2>&1 &
	wait_for 120 grep -q "$ready" "$peers/$name.out" || { cat "$peers/$name.out" >&2; fail "peer $name did not start"; }
}
stop_peer() { kill "$(cat "$peers/$1.pid")" 2>/dev/null || fail "peer $1 was not running"; }
row() { echo "#$1 event($2),#1 condition triggered"; }
fired() { sqlite3 "$db" "select count(*) from log_tb where log_tb_info='$(row "$1" "$2")'" 2>/dev/null; }
fired_at_least() { (($(fired "$1" "$2") >= $3)); }
syslog_has() { [[ $(sqlite3 "$db" "select count(*) from log_tb where log_tb_info='$1'" 2>/dev/null) -ge 1 ]]; }
# Requests the push mock logged with act $1.
push_count() { jq -r .act "$peers/push.log" 2>/dev/null | grep -c -x "$1"; }
push_at_least() { (($(push_count "$1") >= $2)); }
received() { grep -c "$1" "$peers/receiver.log" 2>/dev/null; }
received_at_least() { (($(received "$1") >= $2)); }
link_changes() { grep -c "SmartEvent: trigger status changed, type:5, inx:0" "$log"; }
link_changed_since() { (($(link_changes) > $1)); }
# link_cycle: the LAN end of eth0 down until camd saw it, then up again.
link_cycle() {
	local n
	n=$(link_changes)
	lan ip link set eth0 down || fail "link down"
	wait_for 120 link_changed_since "$n" || fail "camd did not see the link go down"
	lan ip link set eth0 up || fail "link up"
}
stream_fails() { grep -c "Get meta fail, reset Meta data , URL:http://192.0.2.1:8082/stream" "$log"; }
stream_fails_at_least() { (($(stream_fails) >= $1)); }

rm -rf "$peers"
# camd's log and the peers' files stay on the board's persistent /var/log.
# (no keys: only the logs and what the peers received)
keep_logs() {
	mkdir -p /var/log/board/notify &&
		cp -r "$log" "$peers"/*.out "$peers"/*.log "$peers/mail" /var/log/board/notify/ 2>/dev/null
}
trap keep_logs EXIT
mkdir -p "$peers/ftp/cam" "$peers/mail"
# A test CA in the board's bundle and a certificate for 192.0.2.1 signed by
# it, for the push mock and the mail server.
mkdir -p "$(dirname "$bundle")"
touch "$bundle"
cp "$bundle" "$peers/bundle.keep"
(
	set -e
	cd "$peers"
	openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 \
		-subj '/CN=Notify Test CA (test only)' 2>/dev/null
	openssl req -newkey rsa:2048 -nodes -keyout peer.key -out peer.csr -subj '/CN=192.0.2.1' 2>/dev/null
	printf 'subjectAltName=IP:192.0.2.1\n' >peer.ext
	openssl x509 -req -in peer.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile peer.ext \
		-out peer.crt 2>/dev/null
	cat ca.crt >>"$bundle"
	# A CA that signed nothing here: the bundle of the failing mail.
	openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.crt -days 2 \
		-subj '/CN=Other Test CA (test only)' 2>/dev/null
) || fail "test CA"

peer ftp "starting FTP server" -m pyftpdlib -i 192.0.2.1 -p 2121 -w -d "$peers/ftp" -u cam -P ftp-secret
peer smtp ready "$here/notify_peers.py" smtp 2525 "$peers/peer.crt" "$peers/peer.key" "$peers/mail" mailer mail-secret
peer receiver ready "$here/notify_peers.py" receiver 8081 "$peers/receiver.log"
PUSH_ADMIN_PASSWORD=$admin_pw peer push ready "$here/notify_peers.py" push 8443 "$peers/peer.crt" "$peers/peer.key" \
	"$peers/push.log" "$seed" "$aes_key" "$aes_iv"
peer meta ready "$here/notify_peers.py" meta 8082

set_key user.account0 admin
set_key user.password0 "$admin_pw"
set_key user.group0 1
set_key ftp.server0 192.0.2.1
set_key ftp.server_port0 2121
set_key ftp.account0 cam
set_key ftp.password0 ftp-secret
set_key ftp.directory0 /cam/in
set_key ftp.file_prefix0 front_
set_key smtp.receiver0 ops@example.org
set_key smtp.receiver2 boss@example.org
set_key smtp.address cam@example.org
set_key smtp.server 192.0.2.1
set_key smtp.port 2525
set_key smtp.auth_mode 2
set_key smtp.auth 1
set_key smtp.account mailer
set_key smtp.password mail-secret
set_key post.server0 192.0.2.1
set_key post.server_port0 8081
set_key post.url0 '/alarm?d=%YYYY%%MM%%DD%&mac=%mac_addr%'
set_key post.content0 'alarm at %hh%:%mm%'
set_key post.server1 192.0.2.1
set_key post.server_port1 8081
set_key post.url1 'get'
set_key post.content1 tavikstarthttpget
set_key post.server2 192.0.2.1
set_key post.server_port2 8081
set_key post.url2 /fail
set_key post.content2 x
set_key push 1
set_key push.server https://192.0.2.1:8443/push
set_key push.time 60
set_key meta.meta0 1
set_key meta.type0 1
set_key meta.server0 192.0.2.1
set_key meta.server_port0 8082
set_key meta.url0 /poll
set_key meta.parser0 'count=%Trigger1%%CRLF%'
set_key meta.meta1 1
set_key meta.type1 0
set_key meta.server1 192.0.2.1
set_key meta.server_port1 8082
set_key meta.url1 stream
set_key meta.parser1 'temp=%Trigger2%%CRLF%'
event 0 LinkBack "network/0/0/8/1/1" "ftp/0/0/0/0/0/0,smtp/0/0/0/0/0/0,post/0/0/0/0/0/0,post/1/0/0/0/0/0,post/2/0/0/0/0/0,push/0/0/0/0/0/0"
event 1 Count12 "meta/0/0/0/3/12" ""
event 2 Temp21 "meta/1/0/0/3/21" ""
event 3 TempGone "meta/1/0/0/3/" ""
$nv commit >/dev/null || fail "nvram commit"

"$build/bin/camd" -l 7 >"$log" 2>&1 || { tail -30 "$log" >&2; echo "camd did not start" >&2; exit 1; }
wait_for 300 grep -q "IPCam: All services started already" "$log" || {
	tail -30 "$log" >&2
	echo "camd did not finish its start-up" >&2
	exit 1
}
wait_serving

# --- push: the first refresh, the list and the app whose login fails ---
wait_for 60 push_at_least list 1 || fail "no list request"
wait_for 120 push_at_least remove 1 || fail "no remove request"
wait_for 120 grep -q "^PUSH get info success. (task:1)" /tmp/pushstatus.txt ||
	fail "push status: $(cat /tmp/pushstatus.txt 2>/dev/null)"
[[ $(cat /tmp/pushlist.txt 2>/dev/null) == "app1,one@example.org;app2,two@example.org;" ]] ||
	fail "push list: $(cat /tmp/pushlist.txt 2>/dev/null)"
check=$(jq -c 'select(.act == "check")' "$peers/push.log" | head -1)
[[ $(jq -r '[.cat, .prd, .dt, .et, .eid, .mac] | join("|")' <<<"$check") == "pns||0|||${mac//:/}" ]] ||
	fail "check request: $check"
[[ $(jq -r '.raw' <<<"$check") == 'data={"cat":"'*'","act":"'*'","prd":"","cno":"'*'","dt":"'*'","et":"","eid":"","mac":"'*'"}' ]] ||
	fail "check request layout: $(jq -r .raw <<<"$check")"
list=$(jq -c 'select(.act == "list")' "$peers/push.log" | head -1)
[[ $(jq -r '[.vend, .ver, .prd, .mac] | join("|")' <<<"$list") == "0|2.1|prd|${mac//:/}" ]] || fail "list request: $list"
[[ $(jq -r 'select(.act == "remove") | .eid + "," + .et' "$peers/push.log" | sort -u) == "app2,two@example.org" ]] ||
	fail "remove requests: $(jq -c 'select(.act == "remove")' "$peers/push.log")"
# One remove per list (each list shows app2 again).
(($(push_count remove) == $(push_count list))) || fail "$(push_count remove) removes for $(push_count list) lists"
grep -q "remove (account fail) app id app2" "$log" || fail "no log line of the removed app"
grep -q "$admin_pw" "$log" && fail "the admin password shows in the camd log"
grep -q "two@example.org" /www/system_log.txt 2>/dev/null && fail "an app's e-mail in /www/system_log.txt"

checks=$(push_count check)
touch /tmp/update_push_server
wait_for 120 push_at_least check $((checks + 1)) || fail "no refresh after /tmp/update_push_server"
[[ -e /tmp/update_push_server ]] && fail "/tmp/update_push_server was not removed"

# --- metadata ---
wait_for 120 fired_at_least 1 Count12 1 || fail "the polled source did not set count 12"
wait_for 120 fired_at_least 2 Temp21 1 || fail "the streaming source did not set temp 21"

# --- the link comes back: every action ---
wait_for 120 grep -q "SmartEvent: trigger status changed, type:5, inx:0" "$log" || fail "no link state"
# The actions attach the newest picture of the JPEG stream, which a loaded
# machine may not have encoded yet this soon after the start.
picture() { request --digest -u "admin:$admin_pw" /snap && [[ $(status) == 200 ]]; }
wait_for 120 picture || {
	fail "no picture of the JPEG stream"
	# What the video path did: the settings change, the reader's errors and
	# the board's streams.
	grep -E "AVCenter-set video setting - [0-9]|DATA ERROR|overflow|descriptor out|insert_frame failed|stream_end" "$log" | tail -20 >&2
	"$ctl" journal | grep -E "video (stream|idle|fault)" | tail -20 >&2
}
sends=$(push_count send)
link_cycle
wait_for 120 fired_at_least 0 LinkBack 1 || fail "the link-back rule did not fire"

wait_for 120 sh -c "ls $peers/ftp/cam/in/front_*.jpg >/dev/null 2>&1" || fail "no FTP upload in /cam/in"
jpg=$(ls "$peers"/ftp/cam/in/front_*.jpg 2>/dev/null | head -1)
if [[ -n $jpg ]]; then
	[[ $(basename "$jpg") =~ ^front_[0-9]{8}_[0-9]{6}_[0-9]{4}\.jpg$ ]] || fail "FTP file name $(basename "$jpg")"
	[[ $(head -c 2 "$jpg" | od -An -tx1 | tr -d ' ') == ffd8 ]] || fail "the upload is no JPEG"
fi
grep -q "MKD .*/cam/in" "$peers/ftp.out" || fail "pyftpdlib saw no MKD"

wait_for 120 test -f "$peers/mail/mail1.eml" || fail "no mail"
if [[ -f $peers/mail/mail1.eml ]]; then
	m=$peers/mail/mail1.eml
	grep -q $'^Subject:Event:LinkBack\r$' "$m" || fail "mail subject: $(grep -a Subject "$m")"
	grep -q 'boundary="__MESSAGE__ID__54yg6f6h6y456345"' "$m" || fail "mail boundary"
	grep -q $'^To:<ops@example.org>\r$' "$m" && grep -q $'^To:<boss@example.org>\r$' "$m" || fail "mail To lines"
	grep -q "Content-Type: image/jpeg; name=" "$m" || fail "no JPEG attachment"
	# The Base64 lines: all 72 characters but the last.
	awk '/^Content-Disposition: attachment/ {on = 1; getline; next} on && /^\r?$/ {exit} on {sub(/\r$/, ""); print}' "$m" >"$peers/b64"
	[[ -s $peers/b64 ]] || fail "empty attachment"
	(($(head -n -1 "$peers/b64" | awk 'length($0) != 72' | wc -l) == 0)) || fail "Base64 lines not 72 characters"
	[[ $(base64 -d "$peers/b64" | head -c 2 | od -An -tx1 | tr -d ' ') == ffd8 ]] || fail "the attachment is no JPEG"
	[[ $(jq -r '[.tls, .auth] | join(",")' "$peers/mail/mail1.env") == "true,true" ]] ||
		fail "mail without STARTTLS or login: $(cat "$peers/mail/mail1.env")"
	[[ $(jq -r '.to | join(",")' "$peers/mail/mail1.env") == "ops@example.org,boss@example.org" ]] || fail "mail receivers"
fi
wait_for 120 grep -q "^Send Mail: Success" /tmp/smtpstatus.txt || fail "mail status: $(cat /tmp/smtpstatus.txt 2>/dev/null)"

wait_for 120 received_at_least "POST /alarm?d=$(date +%Y%m%d)&mac=$mac HTTP" 1 || fail "no POST to /alarm"
post=$(grep -m1 '"line": "POST /alarm' "$peers/receiver.log")
body=$(jq -r .body <<<"$post")
[[ $body =~ ^$(printf 'alarm at ' | od -An -tx1 | tr -d ' \n')[0-9a-f]{10}00$ ]] || fail "POST body (hex): $body"
[[ $(jq -r '.headers.Authorization // "none"' <<<"$post") == none ]] || fail "Authorization sent without an account"
wait_for 120 received_at_least '"line": "GET /get HTTP' 1 || fail "no GET for tavikstarthttpget"
# Right after the link came back a try may not reach the peer: the camd
# log counts the tries, the receiver shows no more than three.
wait_for 120 grep -q "Action: Send HTTP post fail, URL:http://192.0.2.1:8081/fail, try count:3" "$log" ||
	fail "the 500 target was not given up after three tries"
wait_for 120 syslog_has "#2 HTTP Post Fail By #0 Event 0 Condition" || fail "no system log record of the 500 target"
fail_posts=$(received '"line": "POST /fail HTTP')
((fail_posts >= 1 && fail_posts <= 3)) || fail "$fail_posts tries of the 500 target reached the receiver"

wait_for 60 push_at_least send $((sends + 1)) || fail "no push send"
send=$(jq -c 'select(.act == "send")' "$peers/push.log" | tail -1)
[[ $(jq -r '[.et, .eid, .mac, .msg[0].dn, .msg[0].tp, .msg[0].dt, .msg[0].ch, .msg[0].mc] | join("|")' <<<"$send") == \
	"7|0|${mac//:/}|IPCAM|7|$(date +%Y-%m-%d)|0|${mac//:/}" ]] || fail "send request: $send"
[[ $(jq -r .raw <<<"$send") == *'"mac":"'*'","msg": [{"dn":'* ]] || fail "send layout: $(jq -r .raw <<<"$send")"

# --- the streaming source's server goes away ---
gone=$(fired 3 TempGone)
stop_peer meta
wait_for 120 fired_at_least 3 TempGone $((gone + 1)) || fail "the streaming source's text did not turn empty"
wait_for 120 grep -q "Get meta fail, reset Meta data , URL:http://192.0.2.1:8082/stream" "$log" ||
	fail "no log line of the failed stream"
# Refused again and again: the pause grows (10-50 ms each would be hundreds).
n=$(stream_fails)
wait_for 120 stream_fails_at_least $((n + 3)) || fail "the stream is not retried"
sleep 5
(($(stream_fails) < n + 20)) || fail "a refused stream reconnects too often: $(($(stream_fails) - n))"

# --- FTP server gone, the bundle holds another CA: failures ---
stop_peer ftp
cat "$peers/bundle.keep" "$peers/other.crt" >"$bundle"
before=$(fired 0 LinkBack)
ftp_tries=$(grep -c "Action: Send FTP fail, try count:" "$log")
link_cycle
wait_for 120 fired_at_least 0 LinkBack $((before + 1)) || fail "the link-back rule did not fire again"
wait_for 120 syslog_has "#0 FTP Fail By #0 Event 0 Condition" || fail "no system log record of the FTP failure"
tries=$(($(grep -c "Action: Send FTP fail, try count:" "$log") - ftp_tries))
((tries == 3)) || fail "FTP tries after the server went away: $tries"
wait_for 120 grep -q "^Send Mail Failed: " /tmp/smtpstatus.txt || fail "mail status: $(cat /tmp/smtpstatus.txt 2>/dev/null)"
wait_for 120 syslog_has "SMTP Fail By #0 Event 0 Condition" || fail "no system log record of the mail failure"
[[ -f $peers/mail/mail2.eml ]] && fail "a mail went out to a server the CA bundle does not vouch for"

grep -E ',(FATAL|ERROR),\[(device_action|device_push|metadata|net_curl)\.cpp\]' "$log" &&
	fail "errors of the notification modules in the camd log"
check_camd_log "$log"
for p in smtp receiver push; do stop_peer "$p"; done
cp "$peers/bundle.keep" "$bundle"
echo "notify board test: $fails failure(s)"
((fails == 0))
