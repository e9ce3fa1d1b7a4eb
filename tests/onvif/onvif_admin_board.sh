# Opening shared by the ONVIF board tests that act as the administrator;
# sourced after tests/lib/board_test.sh with log and admin_pw set. Creates
# the account, starts camd and gives:
#   soap PATH BODY: POSTs BODY as a SOAP 1.2 request to onvif/PATH; the
#     reply must be well-formed XML.
#   expect WHAT STATUS PATTERN: the last reply has the status and holds
#     the pattern.
#   nv KEY: the stored value.
#   stop_camd: stops camd (the process the board's init started) and waits
#     until it is gone.
# and here, peers (the npm clients' folder) and E (the envelope's opening,
# unless the test set its own first). A test may set more accounts first;
# this commits them with the administrator's.
here=$(dirname "$(readlink -f "$0")")
peers=$repo/.npm-peers
[[ -d $peers/node_modules/onvif ]] || fail "the npm ONVIF client is missing: run scripts/install-deps"
set_account 0 admin "$admin_pw" 1
"$ctl" nvram commit >/dev/null || fail "nvram commit"
start_camd

[[ -v E ]] ||
	E='<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" xmlns:trt="http://www.onvif.org/ver10/media/wsdl" xmlns:timg="http://www.onvif.org/ver20/imaging/wsdl" xmlns:tt="http://www.onvif.org/ver10/schema">'
soap() {
	request --digest -u "admin:$admin_pw" -H 'Content-Type: application/soap+xml' \
		--data-binary "$E<s:Body>$2</s:Body></s:Envelope>" "/onvif/$1"
	xmllint --noout "$body_file" 2>&1 || fail "$2: reply is no well-formed XML: $(body)"
}
expect() {
	[[ $(status) == "$2" ]] || fail "$1: status $(status): $(body)"
	body | holds -- "$3" || fail "$1: no '$3' in $(body)"
}
nv() { "$ctl" nvram get "$1"; }
