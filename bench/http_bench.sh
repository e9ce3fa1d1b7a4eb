#!/bin/bash
# bench/http_bench.sh - requests per second and latency of camd's web server,
# measured with wrk from the board's LAN, next to a reference web server
# (Debian's lighttpd) serving the same small file on the same board.
#
# Run by hand from the repository (needs root, a built tree and the packages
# of scripts/packages.txt):
#   bench/http_bench.sh [build-dir] [seconds]      defaults: build, 10
# It boots a fresh board without camd, creates two accounts, starts camd and
# lighttpd (port 8081, document root /www), and runs wrk three times:
#   1. camd, a 1 KiB static file          GET /bench.txt
#   2. lighttpd, the same file            GET :8081/bench.txt
#   3. camd, a Digest-authenticated CGI   GET /system?get=x (one precomputed
#      Authorization header: nonces are stateless and stay fresh 300 s)
# and prints each result and the camd/lighttpd ratio. CGI replies carry no
# Content-Length and end with the close, which wrk counts as "read" socket
# errors although every reply is whole. Not a test: the numbers
# depend on the machine; compare runs on one machine only.
set -euo pipefail
here=$(cd "$(dirname "$(readlink -f "$0")")" && pwd)
repo=${here%/bench}

if [[ ${1:-} != --inside ]]; then
	build=$(cd "${1:-$repo/build}" && pwd)
	secs=${2:-10}
	[[ -x $build/bin/camd ]] || { echo "http_bench: no camd in $build/bin" >&2; exit 1; }
	exec "$repo/board/run" --fresh --no-camd --state "$build/board-bench/http" \
		-- "$here/http_bench.sh" --inside "$build" "$secs"
fi

build=$2
secs=$3
nv="$repo/board/ctl nvram"
lan() { "$repo/board/ctl" lan -- "$@"; }
$nv set user.account0 admin >/dev/null
$nv set user.password0 'Bench-pw1' >/dev/null
$nv set user.group0 1 >/dev/null
$nv commit >/dev/null
"$build/bin/camd" >/tmp/camd_bench.log 2>&1
for ((i = 0; i < 600; i++)); do
	grep -q "IPCam: All services started already" /tmp/camd_bench.log && break
	sleep 0.2
done
head -c 1024 /dev/zero | tr '\0' 'x' >/www/bench.txt

cat >/tmp/lighttpd_bench.conf <<'EOF'
server.document-root = "/www"
server.port = 8081
server.bind = "0.0.0.0"
server.errorlog = "/tmp/lighttpd_bench.err"
server.max-keep-alive-requests = 0
mimetype.assign = (".txt" => "text/plain")
EOF
lighttpd -D -f /tmp/lighttpd_bench.conf &
lighttpd_pid=$!
trap 'kill $lighttpd_pid 2>/dev/null || true' EXIT
for ((i = 0; i < 100; i++)); do
	lan curl -s -o /dev/null --max-time 1 http://192.0.2.10:8081/bench.txt && break
	sleep 0.1
done

# A Digest answer for GET /system?get=x with a nonce of the running server.
uri='/system?get=x'
nonce=$(lan curl -s -i --max-time 5 "http://192.0.2.10$uri" | sed -n 's/.*nonce="\([^"]*\)".*/\1/p' | head -1)
md5() { printf '%s' "$1" | md5sum | cut -d' ' -f1; }
ha1=$(md5 "admin:IP DEVICE:Bench-pw1")
ha2=$(md5 "GET:$uri")
resp=$(md5 "$ha1:$nonce:00000001:0a4f113b:auth:$ha2")
auth="Authorization: Digest username=\"admin\", realm=\"IP DEVICE\", nonce=\"$nonce\", uri=\"$uri\", cnonce=\"0a4f113b\", nc=00000001, qop=auth, response=\"$resp\""
code=$(lan curl -s -o /dev/null -w '%{http_code}' -H "$auth" "http://192.0.2.10$uri")
[[ $code == 200 ]] || { echo "http_bench: the Digest header was refused ($code)" >&2; exit 1; }

# run NAME wrk-args...: prints requests/s and the latency lines; sets rps_NAME.
declare -A rps
run() {
	local name=$1 out
	shift
	out=$(lan wrk -t2 -c16 -d"${secs}s" --latency "$@")
	rps[$name]=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
	printf '%-22s %10s req/s   latency: %s\n' "$name" "${rps[$name]}" \
		"$(awk '/^ +(50|90|99)%/ {printf "%s=%s ", $1, $2}' <<<"$out")"
	grep -E 'Non-2xx|Socket errors' <<<"$out" || true
}
echo "wrk, 2 threads, 16 connections, ${secs} s each, from the LAN:"
run camd_static http://192.0.2.10/bench.txt
run lighttpd_static http://192.0.2.10:8081/bench.txt
run camd_digest_cgi -H "$auth" "http://192.0.2.10$uri"
awk -v a="${rps[camd_static]}" -v b="${rps[lighttpd_static]}" -v c="${rps[camd_digest_cgi]}" 'BEGIN {
	printf "ratio camd/lighttpd static: %.2f\n", a / b
	printf "ratio camd Digest CGI/lighttpd static: %.2f\n", c / b
}'
