#!/bin/bash
# Every ONVIF answer against the published service descriptions and schemas
# (../shared/onvif-schemas): camd on a fresh board of the model this suite
# boots; from the LAN, tests/onvif/onvif_wire_check.py sends a minimal
# request for every operation of every service GetServices offers and
# validates each answer with lxml, first without a card, then with one
# inserted while camd runs, then with it removed again. On the same boot the
# claims: the profile scopes and the recording capabilities follow the card.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
log=/tmp/camd_wire.log
here=$(dirname "$(readlink -f "$0")")
# The build's copy (the board sees the build folder, not always ../shared).
schemas=${ONVIF_SCHEMAS:-$build/onvif-schemas}
[[ -d $schemas ]] || schemas=$repo/../shared/onvif-schemas
admin_pw='Adm1n-pw'
[[ -f $schemas/onvif/ver10/schema/onvif.xsd ]] || fail "no ONVIF schemas at $schemas"
/usr/bin/python3 -c 'import lxml' 2>/dev/null || fail "python3-lxml is missing: run scripts/install-deps"
model=$("$ctl" nvram get MODEL_TYPE 2>/dev/null)

set_account 0 admin "$admin_pw" 1
"$ctl" nvram commit >/dev/null || fail "nvram commit"
start_camd

failed=0
# check LABEL: every offered operation's answer validates.
check() {
	local out
	out=$(lan /usr/bin/python3 "$here/onvif_wire_check.py" "$schemas" 192.0.2.10 admin "$admin_pw" "$1" 2>&1)
	echo "$out"
	tail -1 <<<"$out" | holds -E '^[0-9]+ passed, 0 failed$' || failed=1
}
E='<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" xmlns:tds="http://www.onvif.org/ver10/device/wsdl">'
scopes() {
	request -H 'Content-Type: application/soap+xml' --data-binary "$E<s:Body><tds:GetScopes/></s:Body></s:Envelope>" \
		--digest -u "admin:$admin_pw" /onvif/device_service
	body
}
profile_g() { scopes | holds -F 'onvif://www.onvif.org/Profile/G'; }
no_profile_g() { ! profile_g; }

# caps: GetServices with the capabilities, as one line.
caps() {
	request -H 'Content-Type: application/soap+xml' \
		--data-binary "$E<s:Body><tds:GetServices><tds:IncludeCapability>true</tds:IncludeCapability></tds:GetServices></s:Body></s:Envelope>" \
		--digest -u "admin:$admin_pw" /onvif/device_service
	body
}
# The capabilities promise what the camera does: no TLS without a
# certificate operation, no video output, the password limit it enforces,
# as many recording jobs as it takes.
out=$(caps)
for claim in 'TLS1.2="false"' 'TLS1.0="false"' 'VideoOutputs="0"' 'MaxPasswordLength="30"'; do
	holds -F "$claim" <<<"$out" || fail "GetServices does not claim $claim: $out"
done
holds -E 'TLS1\.[0-2]="true"|VideoOutputs="1"' <<<"$out" && fail "a claim that does not hold: $out"
# The password limit claimed is the one enforced: 30 characters pass, 31 do not.
create_user() {
	request -H 'Content-Type: application/soap+xml' --digest -u "admin:$admin_pw" --data-binary \
		"$E<s:Body><tds:CreateUsers><tds:User><Username xmlns=\"http://www.onvif.org/ver10/schema\">$1</Username><Password xmlns=\"http://www.onvif.org/ver10/schema\">$2</Password><UserLevel xmlns=\"http://www.onvif.org/ver10/schema\">User</UserLevel></tds:User></tds:CreateUsers></s:Body></s:Envelope>" \
		/onvif/device_service
}
pw30=$(printf 'Aa1-Aa1-Aa1-Aa1-Aa1-Aa1-Aa1-Aa')
create_user len30 "$pw30"
[[ $(status) == 200 ]] || fail "a 30-character password: $(status) $(body)"
create_user len31 "${pw30}b"
[[ $(status) == 400 ]] && body | holds 'ter:PasswordTooLong' || fail "a 31-character password: $(status) $(body)"
pass "capability claims"

# The inputs and relays announced are the model's own (the count the web
# pages use; model 200 has one alarm input): the capabilities, the lists
# and one event topic each.
# io_soap PATH ACTION-XML: the reply's body.
io_soap() {
	request -H 'Content-Type: application/soap+xml' --digest -u "admin:$admin_pw" \
		--data-binary "$E<s:Body>$2</s:Body></s:Envelope>" "$1"
	body
}
inputs=$("$ctl" nvram get FEATURE_MAX_DIGITAL_INPUT)
relays=$("$ctl" nvram get FEATURE_MAX_DIGITAL_OUTPUT)
[[ $model != 200 || $inputs == 1 ]] || fail "model 200 counts $inputs inputs"
out=$(caps)
holds -F "DigitalInputs=\"$inputs\"" <<<"$out" && holds -F "RelayOutputs=\"$relays\"" <<<"$out" ||
	fail "GetServices does not claim $inputs inputs and $relays relays: $out"
listed=$(io_soap /onvif/deviceIO '<GetDigitalInputs xmlns="http://www.onvif.org/ver10/deviceIO/wsdl"/>' | grep -o 'DigitalInputs token="[^"]' | wc -l)
((listed == inputs)) || fail "GetDigitalInputs lists $listed of $inputs inputs: $(body)"
listed=$(io_soap /onvif/device_service '<tds:GetRelayOutputs/>' | grep -o 'RelayOutputs token="[^"]' | wc -l)
((listed == relays)) || fail "GetRelayOutputs lists $listed of $relays relays: $(body)"
io_soap /onvif/event '<GetEventProperties xmlns="http://www.onvif.org/ver10/events/wsdl"/>' >/dev/null
(($(body | grep -o '<DigitalInput ' | wc -l) == (inputs > 0 ? 1 : 0))) &&
	(($(body | grep -o '<Relay ' | wc -l) == (relays > 0 ? 1 : 0))) &&
	(($(body | grep -o '<Trigger>' | wc -l) == (inputs + relays > 0 ? 1 : 0))) ||
	fail "GetEventProperties: not one topic for $inputs inputs and one for $relays relays: $(body)"
pass "model $model: $inputs inputs and $relays relays, announced alike everywhere"

check "model $model, no card"
profile_g && fail "Profile G claimed without a card"
"$ctl" sd insert 64 >/dev/null || fail "sd insert"
wait_for 60 profile_g || fail "no Profile G with a card: $(scopes)"
check "model $model, card"
holds -F 'MaxRecordingJobs="3"' <<<"$(caps)" || fail "MaxRecordingJobs: $(caps)"
"$ctl" sd remove >/dev/null || fail "sd remove"
wait_for 60 no_profile_g || fail "Profile G still claimed after the card went"
pass "Profile G follows the card"

check_camd_log
((failed == 0)) || fail "answers that break the schemas (above)"
echo "wire board test passed"
