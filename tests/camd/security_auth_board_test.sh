#!/bin/bash
# Logins under attack from the LAN, with real clients (Python sockets, curl,
# sqlite3) against camd on one board: the lock-out on every entry that
# checks a password (the page's polling targets and HTTPS through the real
# stunnel included, HTTPS clients known by their own address), fast
# guesses, one scheme per Authorization value,
# Digest replays and RTSP uri binding, the RTSP-over-HTTP tunnel's halves,
# one 401 page for every refusal, held connections from one address, and
# failed logins that cannot flush the system log. First use (no account)
# runs first, then camd restarts with the accounts.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
nv="$repo/board/ctl nvram"
log=/tmp/camd_security.log
db=/etc/ipcam/nvram/syslog.db
py=/usr/bin/python3
client=$repo/tests/camd/security_auth_client.py
fails=0
fail() {
	echo "FAIL: $*" >&2
	fails=$((fails + 1))
}
attack() { lan "$py" "$client" "$@"; }
status_of() { grep -a '^HTTP/' | tail -1 | tr -d '\r'; }
rows() { sqlite3 "$db" "SELECT count(*) FROM log_tb WHERE $1;"; }
# has_rows CONDITION: some row matches (a predicate for wait_for).
has_rows() { (($(rows "$1") >= 1)); }

stop_camd() {
	local pids
	pids=$(pidof camd)
	[[ -n $pids ]] && kill -TERM $pids
	wait_for 60 sh -c '! pidof camd >/dev/null' || { fail "camd did not stop"; kill -KILL $(pidof camd); }
}

# ---- first use: no account ----
: >"$log"
start_camd
attack first_use_tunnel || fail "first use: the tunnel is not asked for a password"
stop_camd

# ---- accounts and the lock-out policy (3 tries within 5 min, 10 min block) ----
set_account() {
	$nv set user.account$1 "$2" >/dev/null
	$nv set user.password$1 "$3" >/dev/null
	$nv set user.group$1 "$4" >/dev/null
}
set_account 0 admin 'Adm1n-pw' 1
set_account 1 viewer 'View-pw1' 3
set_account 2 target1 'Targ-pw1' 3
set_account 3 target2 'Targ-pw2' 3
set_account 4 target3 'Targ-pw3' 3
set_account 5 target4 'Targ-pw4' 1
set_account 6 target5 'Targ-pw5' 1
# HTTPS through the proxy camd starts (self-signed certificate at start-up).
$nv set https.enable 1 >/dev/null
$nv set user.login_strength 1 >/dev/null
$nv set user.try_times 3 >/dev/null
$nv set user.try_within_time 5 >/dev/null
$nv set user.block_time 10 >/dev/null
$nv commit >/dev/null
start_camd
wait_for 120 has_rows "log_tb_info='Power On'" || fail "no Power On row"

# A second address in the LAN for the clients that must not be confused
# with the first.
lanif=$(lan ip -o -4 addr show | awk '$4 == "192.0.2.1/24" { print $2 }')
lan ip addr add 192.0.2.2/24 dev "$lanif" || fail "second LAN address"
# Two more for HTTPS clients.
lan ip addr add 192.0.2.3/24 dev "$lanif" || fail "third LAN address"
lan ip addr add 192.0.2.4/24 dev "$lanif" || fail "fourth LAN address"

# ---- who is who ----
attack one_scheme viewer View-pw1 || fail "Basic with Digest items"
[[ $(rows "log_tb_username='admin'") == 0 ]] || fail "the mixed-scheme attempts were logged as admin"
attack same_401 viewer || fail "401 pages differ"
attack digest_replay target3 Targ-pw3 || fail "Digest replay / RTSP uri"
attack tunnel_cookie viewer View-pw1 192.0.2.2 || fail "tunnel halves"

# ---- guessing ----
attack lockout_everywhere target1 Targ-pw1 || fail "lock-out across RTSP, tunnel and web"
attack fast_guesses target2 Targ-pw2 || fail "fast guesses"
attack polling_guesses target4 Targ-pw4 || fail "guesses through the polling targets"
# Other accounts are untouched.
[[ $(lan curl -s -i --max-time 20 --digest -u admin:Adm1n-pw "$cam/system?get=x" | status_of) == "HTTP/1.1 200 OK" ]] ||
	fail "admin locked by others' guesses"

# ---- HTTPS: the proxy hands camd the client's own address ----
tls_up() { lan sh -c "openssl s_client -connect 192.0.2.10:443 </dev/null 2>/dev/null | grep -q 'BEGIN CERTIFICATE'"; }
wait_for 120 tls_up || fail "no TLS on 443"
attack https_guesses target5 Targ-pw5 192.0.2.3 || fail "guesses over HTTPS"
wait_for 60 has_rows "log_tb_info='HTTP User Reject' AND log_tb_username='target5' AND log_tb_ip='192.0.2.3'" ||
	fail "the HTTPS failures do not name their client: $(sqlite3 "$db" "SELECT log_tb_ip, log_tb_username, log_tb_info FROM log_tb WHERE log_tb_info LIKE 'HTTP User Reject%';")"
[[ $(rows "log_tb_info LIKE 'HTTP User Reject%' AND log_tb_ip='127.0.0.1'") == 0 ]] || fail "failures logged as the proxy's 127.0.0.1"
attack https_held 192.0.2.4 || fail "HTTPS held by one address"
# The cap closed that address's extra connections, by its own name.
grep -q "Too many connections from 192.0.2.4" "$log" || fail "the address cap did not name the HTTPS client"
grep -q "Too many connections from 127.0.0.1" "$log" && fail "the address cap counted the proxy, not its clients"

# ---- the audit log: a flood of failures is one row and a count ----
before=$(rows "1")
attack rtsp_flood 2000 || fail "RTSP flood"
# The aggregation interval ends; its count row follows.
wait_for 150 has_rows "log_tb_info LIKE 'RTSP User Reject: % more in %'" || fail "no aggregated row"
after=$(rows "1")
((after - before <= 8)) || fail "2000 failed logins wrote $((after - before)) rows"
[[ $(rows "log_tb_info='Power On'") -ge 1 ]] || fail "Power On row pushed out"
# Every failure is accounted for: the rows of their own and the counts (a
# slow flood may span two intervals).
agg_total() {
	sqlite3 "$db" "SELECT log_tb_info FROM log_tb WHERE log_tb_info LIKE 'RTSP User Reject: % more in %';" |
		sed -n 's/.*: \([0-9]*\) more.*/\1/p' | awk '{ n += $1 } END { print n + 0 }'
}
agg_done() { (($(agg_total) >= 1990)); }
wait_for 150 agg_done ||
	fail "aggregated counts: $(sqlite3 "$db" "SELECT log_tb_info FROM log_tb WHERE log_tb_info LIKE 'RTSP User Reject%';")"

# ---- held connections ----
attack held 80 192.0.2.2 || fail "web server held"
attack held 554 192.0.2.2 || fail "RTSP held"
[[ $(lan curl -s -i --max-time 20 $cam/ | status_of) == "HTTP/1.1 200 OK" ]] || fail "web server gone at the end"

grep -q -e 'Adm1n-pw' -e 'Targ-pw' -e 'View-pw1' "$log" && fail "credentials in the camd log"
echo "security auth board test: $fails failure(s)"
((fails == 0))
