#!/bin/bash
# camd's web server on the board, with curl and Python sockets from the LAN
# (the camera is 192.0.2.10): static files, the 405 and silent closes, the
# Digest challenge, Digest and Basic logins with user levels, the login
# lock-out with its aggregated "HTTP User Reject" rows, the per-address connection limit
# and the idle close. The test writes the accounts and the lock-out numbers, then
# starts camd itself (the board boots without it) once for the whole suite.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
nv="$repo/board/ctl nvram"
log=/tmp/camd_http.log
db=/etc/ipcam/nvram/syslog.db
py=/usr/bin/python3
fails=0
fail() {
	echo "FAIL: $*" >&2
	fails=$((fails + 1))
}
# curl from the LAN: the whole reply with headers.
get() { lan curl -s -i --max-time 20 "$@"; }
# The status line of the last reply in curl's output.
status_of() { grep -a '^HTTP/' | tail -1 | tr -d '\r'; }

$nv set user.account0 admin >/dev/null
$nv set user.password0 'Adm1n-pw' >/dev/null
$nv set user.group0 1 >/dev/null
$nv set user.account1 viewer >/dev/null
$nv set user.password1 'View-pw1' >/dev/null
$nv set user.group1 3 >/dev/null
$nv set user.login_strength 1 >/dev/null
$nv set user.try_times 3 >/dev/null
$nv set user.try_within_time 5 >/dev/null
$nv set user.block_time 10 >/dev/null
$nv commit >/dev/null
start_camd

# --- files and refused requests ---
r=$(get $cam/)
[[ $(status_of <<<"$r") == "HTTP/1.1 200 OK" && $r == *"Content-type: text/html "* &&
	$r == *"Content-Length: $(stat -c %s /www/index.htm)"* && $r == *"<h1>IP Camera</h1>"* ]] ||
	fail "site root: $r"
r=$(get --path-as-is $cam/a/../b)
[[ $(status_of <<<"$r") == "HTTP/1.1 405 Method Not Allowed" && $r == *"<H4>Method Not Allowed</H4>"* ]] ||
	fail "dot-dot path: $r"
for m in HEAD OPTIONS; do
	r=$(lan curl -s -i --max-time 60 -X $m $cam/ 2>&1)
	st=$?
	[[ -z $r && $st == 52 ]] || fail "$m got a reply (curl $st): $r"
done
r=$(get $cam/no_such_name)
[[ $(status_of <<<"$r") == "HTTP/1.1 404 Not Found" ]] || fail "unknown name: $r"

# --- challenge and logins ---
r=$(get $cam/system)
[[ $(status_of <<<"$r") == "HTTP/1.1 401 Unauthorized" ]] &&
	grep -qE '^WWW-Authenticate: Digest realm="IP DEVICE", nonce="[A-Za-z0-9+/=]+", stale="FALSE", qop="auth"'$'\r''$' <<<"$r" ||
	fail "challenge: $r"
[[ $(get --digest -u admin:Adm1n-pw "$cam/system?get=x" | status_of) == "HTTP/1.1 200 OK" ]] || fail "Digest admin"
[[ $(get --basic -u admin:Adm1n-pw "$cam/system?get=x" | status_of) == "HTTP/1.1 200 OK" ]] || fail "Basic admin"
[[ $(get --digest -u viewer:View-pw1 $cam/maintenance | status_of) == "HTTP/1.1 403 Forbidden" ]] ||
	fail "user level on an administrator CGI"
# The administrator reaches the handler (whatever it answers without parameters).
st=$(get --digest -u admin:Adm1n-pw $cam/maintenance | status_of)
[[ -n $st && $st != *" 401 "* && $st != *" 403 "* ]] || fail "admin maintenance: $st"
[[ $(get --digest -u viewer:wrong1 $cam/system | status_of) == "HTTP/1.1 401 Unauthorized" ]] || fail "wrong password"

# --- lock-out: try 3, within 5 min, block 10 min ---
# Every refusal shows the same page: nothing tells how many tries are left.
for i in 1 2 3 4; do
	r=$(get --digest -u admin:bad-pw $cam/system)
	[[ $(status_of <<<"$r") == "HTTP/1.1 401 Unauthorized" && $r == *"Authorization required."* &&
		$r != *Login_Fail* ]] || fail "wrong try $i: $r"
done
r=$(get --digest -u admin:Adm1n-pw $cam/system)
[[ $(status_of <<<"$r") == "HTTP/1.1 401 Unauthorized" && $r == *"Authorization required."* ]] ||
	fail "right password during the block: $r"
# The other account is not locked.
[[ $(get --digest -u viewer:View-pw1 "$cam/system?get=x" | status_of) == "HTTP/1.1 200 OK" ]] || fail "viewer locked too"
# The first failure of the address is a row of its own, the rest of the
# minute one row with their count.
rows() { sqlite3 "$db" "SELECT count(*) FROM log_tb WHERE log_tb_info='HTTP User Reject' AND log_tb_type=3 AND log_tb_username='$1' AND log_tb_ip='192.0.2.1';"; }
counted() { sqlite3 "$db" "SELECT count(*) FROM log_tb WHERE log_tb_info='HTTP User Reject: 3 more in 60 s' AND log_tb_type=3 AND log_tb_username='admin' AND log_tb_ip='192.0.2.1';"; }
has_rows() { (($(rows "$1") >= 1)); }
has_counted() { (($(counted) >= 1)); }
wait_for 120 has_rows viewer || fail "viewer reject rows: $(rows viewer)"
wait_for 120 has_counted || fail "no counted reject row: $(sqlite3 "$db" "SELECT log_tb_info FROM log_tb;")"
# No credentials or query text in the daemon's output.
grep -q -e 'Adm1n-pw' -e 'bad-pw' -e 'get=x' "$log" && fail "credentials or query in the log"

# --- connection limit per address and idle close (Python sockets from the LAN) ---
lan "$py" - <<'PY' || fail "connection limit / idle close"
import socket, subprocess, sys, time
cam = ("192.0.2.10", 80)
# One address holds at most 16 workers: the 17th connection is closed at once.
held = [socket.create_connection(cam, timeout=5) for _ in range(16)]
time.sleep(1)
extra = socket.create_connection(cam, timeout=20)
extra.sendall(b"GET /no_such_name HTTP/1.1\r\nHost: x\r\n\r\n")
data = extra.recv(100)
if data != b"":
    print("17th connection of one address answered while 16 were held:", data)
    sys.exit(1)
held.pop(0).close()
# A freed slot is taken again (the server notices the close in its own time).
for attempt in range(50):
    extra = socket.create_connection(cam, timeout=20)
    extra.sendall(b"GET /no_such_name HTTP/1.1\r\nHost: x\r\n\r\n")
    data = extra.recv(100)
    if data:
        break
    time.sleep(0.2)
if not data.startswith(b"HTTP/1.1 404"):
    print("connection after one closed:", data)
    sys.exit(1)
for s in held:
    s.close()
time.sleep(1)
# A silent connection is closed after about ten seconds.
s = socket.create_connection(cam, timeout=40)
t = time.monotonic()
got = s.recv(10)
took = time.monotonic() - t
if got != b"" or not 9 <= took < 25:
    print("idle close after %.1f s, got %r" % (took, got))
    sys.exit(1)
PY

# The server still answers after all this, and its modules wrote no error.
[[ $(get $cam/ | status_of) == "HTTP/1.1 200 OK" ]] || fail "server gone at the end"
grep -E ',(FATAL|ERROR),\[(tcp_server|protocol_http|connection_manager|http_user_login_ctrl_info)\.cpp\]' "$log" &&
	fail "errors of the web server in the camd log"


echo "http board test: $fails failure(s)"
((fails == 0))
