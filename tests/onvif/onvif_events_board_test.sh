#!/bin/bash
# The event service, digital inputs and relay outputs end to end on a fresh
# board (model 100: inputs 1-4 on GPIO 21-24, 5-6 on the I/O board, outputs
# 1-2 on GPIO 30-31):
# curl with hand-made SOAP requests (xmllint on every reply), the npm client
# "onvif" pulling events and subscribing a python3 consumer on the LAN,
# ffmpeg and a python RTSP reader on the RTSP metadata track.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
log=/var/tmp/camd_onvif_events.log
here=$(dirname "$(readlink -f "$0")")
peers=$repo/.npm-peers
work=/var/tmp/onvif_events_test
admin_pw='Adm1n-pw'
[[ -d $peers/node_modules/onvif ]] || fail "the npm ONVIF client is missing: run scripts/install-deps"
rm -rf "$work" && mkdir -p "$work"
children=()
trap 'for p in "${children[@]}"; do kill "$p" 2>/dev/null; done' EXIT

set_account 0 admin "$admin_pw" 1
set_key alarm.motion 1
"$ctl" nvram commit >/dev/null || fail "nvram commit"
"$ctl" gpio 21 0 >/dev/null
"$ctl" scene box off >/dev/null || fail "scene box off"
start_camd

E='<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" xmlns:tev="http://www.onvif.org/ver10/events/wsdl" xmlns:wsnt="http://docs.oasis-open.org/wsn/b-2" xmlns:tt="http://www.onvif.org/ver10/schema" xmlns:tds="http://www.onvif.org/ver10/device/wsdl" xmlns:tmd="http://www.onvif.org/ver10/deviceIO/wsdl">'
# soap PATH ACTION-XML: POSTs the action as the administrator.
soap() {
	request --digest -u "admin:$admin_pw" -H 'Content-Type: application/soap+xml' \
		--data-binary "$E<s:Body>$2</s:Body></s:Envelope>" "$1"
}
# expect WHAT STATUS PATTERN: the last reply has the status, is well-formed
# and holds the pattern.
expect() {
	[[ $(status) == "$2" ]] || fail "$1: status $(status): $(body)"
	xmllint --noout "$body_file" 2>&1 || fail "$1: reply is no well-formed XML: $(body)"
	body | holds -- "$3" || fail "$1: no '$3' in $(body)"
}
count() { body | grep -o -- "$1" | wc -l; }
# address: the subscription address of the last reply, as a path.
address() { body | sed -n 's|.*<wsa:Address>http://192.0.2.10\([^<]*\)</wsa:Address>.*|\1|p'; }
mark() { "$ctl" journal | wc -l; }
# The inputs the model has (what the web pages count too).
inputs=$("$ctl" nvram get FEATURE_MAX_DIGITAL_INPUT)
# tokens NAME: the values of the last reply's SimpleItems of that name, one
# a line, in order.
tokens() { body | grep -o "Name=\"$1\" Value=\"[^\"]*\"" | sed 's/.*Value="\([^"]*\)"/\1/'; }
journal_has() { "$ctl" journal | tail -n +"$(($1 + 1))" | holds -E "$2"; }
pull() { soap "$1" "<tev:PullMessages><tev:Timeout>${2:-PT10S}</tev:Timeout><tev:MessageLimit>${3:-20}</tev:MessageLimit></tev:PullMessages>"; }
# timed CMD...: runs CMD, leaves its seconds in $took.
# ends_at TAG: the seconds of the last reply's <TAG> time.
ends_at() { date -d "$(body | sed -n "s|.*<$1>\([^<]*\)<.*|\1|p")" +%s; }
# gone WHAT: the last reply is the fault of a subscription that is not there.
gone() { expect "$1" 400 'ResourceUnknownFault'; }
timed() {
	local t0=$EPOCHREALTIME
	"$@"
	took=$(echo "$EPOCHREALTIME - $t0" | bc)
}

# ---- event properties ----
soap /onvif/event '<tev:GetEventProperties/>'
expect GetEventProperties 200 'GetEventPropertiesResponse'
for t in '<tns1:VideoSource[^>]*>.*<MotionAlarm wstop:topic="true">' \
	'<tns1:Device[^>]*>.*<Trigger><DigitalInput wstop:topic="true">.*<tt:SimpleItemDescription Name="InputToken"' \
	'<tns1:Device[^>]*>.*</DigitalInput><Relay wstop:topic="true">.*<tt:SimpleItemDescription Name="RelayToken"' \
	'<tns1:Media[^>]*>.*<ProfileChanged '; do
	body | holds -- "$t" || fail "GetEventProperties lacks $t: $(body)"
done
(($(count '<Trigger>') == 1)) || fail "GetEventProperties: not one Trigger node for the input and relay topics: $(body)"
body | holds -- '<tns1:RecordingHistory[^>]*>.*<Recording wstop:topic="false"><State ' ||
	fail "GetEventProperties lacks the RecordingHistory topics: $(body)"
pass "GetEventProperties lists motion, the inputs and relays and the recording history"

# ---- a pull point: initial messages, an input's change, renew, unsubscribe ----
soap /onvif/event '<tev:CreatePullPointSubscription><tev:InitialTerminationTime>PT60S</tev:InitialTerminationTime></tev:CreatePullPointSubscription>'
expect CreatePullPointSubscription 200 'subscription?type=pullpoint[0-9]*\.[0-9a-f]\{32\}</wsa:Address>'
pp=$(address)
now=$(body | sed -n 's|.*<wsnt:CurrentTime>\([^<]*\)<.*|\1|p')
term=$(body | sed -n 's|.*<wsnt:TerminationTime>\([^<]*\)<.*|\1|p')
(($(date -d "$term" +%s) - $(date -d "$now" +%s) == 60)) || fail "PT60S gave $now .. $term"
pull "$pp" PT10S 40
expect "first PullMessages" 200 'PullMessagesResponse'
(($(ends_at tev:TerminationTime) == $(date -d "$term" +%s))) || fail "PullMessages tells another end than $term: $(body)"
(($(count 'PropertyOperation="Initialized"') >= 14)) || fail "first pull: $(body)"
body | holds 'tns1:VideoSource/MotionAlarm</wsnt:Topic>' || fail "no MotionAlarm in the first pull: $(body)"
# Each input and each relay its own initial message, by its deviceIO token.
[[ $(tokens InputToken | tr '\n' ' ') == "$(for ((k = 0; k < inputs; k++)); do printf 'IO_Input%d ' $k; done)" ]] ||
	fail "initial input messages for $inputs inputs: $(tokens InputToken | tr '\n' ' ')"
[[ $(tokens RelayToken | tr '\n' ' ') == "RelayOutput1 RelayOutput2 " ]] ||
	fail "initial relay messages: $(tokens RelayToken | tr '\n' ' ')"
# The first pull held the whole initial state: nothing of it is left.
pull "$pp" PT0S
body | holds 'PropertyOperation="Initialized"' && fail "initial messages left after the first pull: $(body)"
# An input's change: one message naming that input, for each of the four
# on the SoC's pins (GPIO 21-24 are inputs 1-4, IO_Input0-3).
for k in 0 1 2 3; do
	"$ctl" gpio $((21 + k)) 1 >/dev/null
	timed pull "$pp"
	expect "PullMessages after gpio $((21 + k))" 200 'PropertyOperation="Changed"'
	[[ $(tokens InputToken | tr '\n' ' ') == "IO_Input$k " && $(tokens LogicalState) == true ]] ||
		fail "gpio $((21 + k)) 1 gave: $(body)"
	"$ctl" gpio $((21 + k)) 0 >/dev/null
	pull "$pp"
	[[ $(tokens InputToken | tr '\n' ' ') == "IO_Input$k " && $(tokens LogicalState) == false ]] ||
		fail "gpio $((21 + k)) 0 gave: $(body)"
done
"$ctl" gpio 21 1 >/dev/null
pull "$pp"
[[ $(tokens InputToken) == IO_Input0 ]] || fail "gpio 21 1 gave: $(body)"
pass "a pull point brings an initial message for each input and relay, then one Changed message naming the input"

# Another client's number with a wrong key: a fault at once.
num=${pp#*pullpoint}
num=${num%%.*}
wrong=${pp%.*}.00000000000000000000000000000000
"$ctl" gpio 21 0 >/dev/null
timed pull "$wrong" PT20S
gone "PullMessages with a wrong key"
body | holds NotificationMessage && fail "a wrong key pulled messages: $(body)"
(($(echo "$took < 5" | bc))) || fail "a wrong key waited ${took}s"
for bad in "/onvif/subscription?type=pullpoint$num" "$wrong"; do
	soap "$bad" '<wsnt:Unsubscribe/>'
	gone "Unsubscribe at $bad"
	soap "$bad" '<wsnt:Renew><wsnt:TerminationTime>PT1S</wsnt:TerminationTime></wsnt:Renew>'
	gone "Renew at $bad"
done
pull "$pp"
[[ $(tokens InputToken) == IO_Input0 && $(tokens LogicalState) == false ]] ||
	fail "the owner lost its change or subscription: $(body)"
pass "a wrong key pulls nothing at once, renews and ends nothing"

soap "$pp" '<wsnt:Renew><wsnt:TerminationTime>PT300S</wsnt:TerminationTime></wsnt:Renew>'
expect Renew 200 '<wsnt:RenewResponse><wsnt:TerminationTime>'
renewed=$(ends_at wsnt:TerminationTime)
(($(ends_at wsnt:TerminationTime) - $(ends_at wsnt:CurrentTime) == 300)) || fail "Renew PT300S: $(body)"
soap "$pp" '<tev:SetSynchronizationPoint/>'
expect SetSynchronizationPoint 200 '<tet:SetSynchronizationPointResponse>'
pull "$pp"
(($(count 'PropertyOperation="Initialized"') >= 14)) || fail "no initial messages after a synchronisation point: $(body)"
(($(ends_at tev:TerminationTime) == renewed)) || fail "PullMessages after Renew PT300S: $(body)"
soap "$pp" '<wsnt:Unsubscribe/>'
expect Unsubscribe 200 '<wsnt:UnsubscribeResponse>'
"$ctl" gpio 21 1 >/dev/null
timed pull "$pp"
gone "PullMessages after Unsubscribe"
(($(echo "$took < 5" | bc))) || fail "an ended pull point waited ${took}s"
soap "$pp" '<wsnt:Renew><wsnt:TerminationTime>PT60S</wsnt:TerminationTime></wsnt:Renew>'
gone "Renew after Unsubscribe"
soap "$pp" '<wsnt:Unsubscribe/>'
gone "Unsubscribe after Unsubscribe"
"$ctl" gpio 21 0 >/dev/null
pass "renew, synchronisation point and unsubscribe act on the pull point; pulls tell the real end"

# Without a term a pull point gets the default; a short one ends by itself.
soap /onvif/event '<tev:CreatePullPointSubscription/>'
expect "CreatePullPointSubscription without a term" 200 CreatePullPointSubscriptionResponse
(($(ends_at wsnt:TerminationTime) - $(ends_at wsnt:CurrentTime) == 480)) || fail "no term: $(body)"
soap "$(address)" '<wsnt:Unsubscribe/>'
expect "Unsubscribe the default" 200 '<wsnt:UnsubscribeResponse>'
soap /onvif/event '<tev:CreatePullPointSubscription><tev:InitialTerminationTime>PT2S</tev:InitialTerminationTime></tev:CreatePullPointSubscription>'
expect "CreatePullPointSubscription PT2S" 200 CreatePullPointSubscriptionResponse
short=$(address)
ended() { pull "$short" PT0S && [[ $(status) == 400 ]]; }
wait_for 30 ended || fail "a 2-s pull point still pulls: $(status) $(body)"
gone "PullMessages after the term"
soap "$short" '<wsnt:Renew><wsnt:TerminationTime>PT60S</wsnt:TerminationTime></wsnt:Renew>'
gone "Renew after the term"
soap "$short" '<wsnt:Unsubscribe/>'
gone "Unsubscribe after the term"
pass "no term gives the default 480 s; after its term a pull point is a fault to pull, renew and unsubscribe"

# ---- push to a python3 consumer ----
lan python3 "$here/notify_consumer.py" 8088 "$work/notify" &
children+=($!)
wait_for 50 lan python3 -c 'import socket; socket.create_connection(("192.0.2.1", 8088), 1)' 2>/dev/null ||
	fail "the consumer did not start"
for bad in 'http://host.example:8088/x' 'http://192.0.2.1:0/x' 'http://192.0.2.1:8088/a b' 'http://192.0.2.1:8088/a&#13;&#10;Host: y'; do
	soap /onvif/event "<wsnt:Subscribe><wsnt:ConsumerReference><wsa:Address xmlns:wsa=\"http://www.w3.org/2005/08/addressing\">$bad</wsa:Address></wsnt:ConsumerReference></wsnt:Subscribe>"
	expect "Subscribe to $bad" 500 'SubscribeCreationFailedFault'
done
pass "consumer addresses other than a dotted address, a port and a plain path are refused"

: >"$work/npm.out"
rm -f "$work/stop"
lan node "$here/onvif_events_peer.js" "$peers" 192.0.2.10 admin "$admin_pw" subscribe \
	'http://192.0.2.1:8088/notify?x=1&amp;y=2' "$work/stop" >"$work/npm.out" 2>&1 &
children+=($!)
wait_for 60 grep -q '^subscribed http://192.0.2.10/onvif/subscription?type=subscribe' "$work/npm.out" ||
	fail "npm subscribe: $(cat "$work/npm.out")"
wait_for 30 grep -q 'MotionAlarm Initialized Source vsc0' "$work/notify" || fail "no initial Notify: $(cat "$work/notify" 2>/dev/null)"
"$ctl" gpio 21 1 >/dev/null
wait_for 30 grep -q 'tns1:Device/Trigger/DigitalInput Changed InputToken IO_Input0 LogicalState true' "$work/notify" ||
	fail "no Notify of the input: $(cat "$work/notify")"
# A relay's change reaches the consumer with the relay's own token.
for r in RelayOutput2 RelayOutput1; do
	soap /onvif/deviceIO "<tmd:SetRelayOutputState><tmd:RelayOutputToken>$r</tmd:RelayOutputToken><tmd:LogicalState>active</tmd:LogicalState></tmd:SetRelayOutputState>"
	expect "SetRelayOutputState $r active" 200 '<tmd:SetRelayOutputStateResponse>'
	wait_for 30 grep -q "tns1:Device/Trigger/Relay Changed RelayToken $r LogicalState active" "$work/notify" ||
		fail "no Notify of $r: $(cat "$work/notify")"
	soap /onvif/deviceIO "<tmd:SetRelayOutputState><tmd:RelayOutputToken>$r</tmd:RelayOutputToken><tmd:LogicalState>inactive</tmd:LogicalState></tmd:SetRelayOutputState>"
	wait_for 30 grep -q "tns1:Device/Trigger/Relay Changed RelayToken $r LogicalState inactive" "$work/notify" ||
		fail "no Notify of $r inactive: $(cat "$work/notify")"
done
grep 'RelayToken RelayOutput1 LogicalState active' "$work/notify" | holds 'RelayToken RelayOutput2' &&
	fail "a relay's Notify names the other relay too: $(cat "$work/notify")"
grep -v -q '/notify?x=1&y=2 HTTP/1.1 http://docs.oasis-open.org/wsn/bw-2/NotificationConsumer/Notify whole' "$work/notify" &&
	fail "a Notify is not a whole HTTP/1.1 Notify POST: $(cat "$work/notify")"
touch "$work/stop"
wait_for 60 grep -q '^unsubscribed' "$work/npm.out" || fail "npm unsubscribe: $(cat "$work/npm.out")"
posts=$(grep -c '/notify' "$work/notify")
# A second subscription sees the next change; the ended one must not.
sub='<wsnt:Subscribe><wsnt:ConsumerReference><wsa:Address xmlns:wsa="http://www.w3.org/2005/08/addressing">http://192.0.2.1:8088'
soap /onvif/event "$sub/second</wsa:Address></wsnt:ConsumerReference><wsnt:InitialTerminationTime>PT10M</wsnt:InitialTerminationTime></wsnt:Subscribe>"
expect "Subscribe for 10 min" 200 '<wsnt:SubscribeResponse>'
second=$(address)
wait_for 30 grep -q '/second .*Initialized' "$work/notify" || fail "the second subscription sent nothing"
"$ctl" gpio 21 0 >/dev/null
wait_for 30 grep -q '/second .*Changed.*LogicalState false' "$work/notify" || fail "the second subscription missed the change"
(($(grep -c '/notify' "$work/notify") == posts)) || fail "Notify after Unsubscribe: $(cat "$work/notify")"
soap "$second" '<wsnt:Unsubscribe/>'
expect "Unsubscribe the second" 200 '<wsnt:UnsubscribeResponse>'
pass "npm subscribe: HTTP/1.1 Notify POSTs to the consumer, none after Unsubscribe"

# Without Renew a 3-s subscription ends: a change after its term is not
# posted (a pull point witnesses that the change went out). Its term is
# judged by the clock, not by how soon the machine delivers, so a slow
# Notify cannot fail the live half.
soap /onvif/event "$sub/third</wsa:Address></wsnt:ConsumerReference><wsnt:InitialTerminationTime>PT3S</wsnt:InitialTerminationTime></wsnt:Subscribe>"
expect "Subscribe for 3 s" 200 '<wsnt:SubscribeResponse>'
ends=$(($(date +%s) + 4))
wait_for 30 grep -q '/third .*Initialized' "$work/notify" || fail "the 3-s subscription sent nothing"
soap /onvif/event '<tev:CreatePullPointSubscription/>'
p2=$(address)
pull "$p2"
within 30 bash -c "(( \$(date +%s) > $ends ))"
"$ctl" gpio 21 1 >/dev/null
pull "$p2"
body | holds 'LogicalState" Value="true"' || fail "the witness pull point missed the change: $(body)"
grep '/third ' "$work/notify" | holds 'LogicalState true' && fail "a push subscription outlived its term: $(cat "$work/notify")"
"$ctl" gpio 21 0 >/dev/null
pass "a push subscription ends after its term without Renew"

# ---- ten pull points, apart from the push subscriptions; bounded terms ----
soap "$p2" '<wsnt:Unsubscribe/>'
points=()
for ((i = 0; i < 10; i++)); do
	soap /onvif/event '<tev:CreatePullPointSubscription><tev:InitialTerminationTime>PT9999999H</tev:InitialTerminationTime></tev:CreatePullPointSubscription>'
	expect "pull point $i" 200 CreatePullPointSubscriptionResponse
	points+=("$(address)")
done
now=$(body | sed -n 's|.*<wsnt:CurrentTime>\([^<]*\)<.*|\1|p')
term=$(body | sed -n 's|.*<wsnt:TerminationTime>\([^<]*\)<.*|\1|p')
(($(date -d "$term" +%s) - $(date -d "$now" +%s) == 3600)) || fail "PT9999999H gave $now .. $term"
soap /onvif/event '<tev:CreatePullPointSubscription/>'
expect "eleventh pull point" 500 'SubscribeCreationFailedFault'
soap /onvif/event "$sub/beside</wsa:Address></wsnt:ConsumerReference><wsnt:InitialTerminationTime>3000-01-01T00:00:00Z</wsnt:InitialTerminationTime></wsnt:Subscribe>"
expect "Subscribe beside ten pull points" 200 '<wsnt:SubscribeResponse>'
now=$(body | sed -n 's|.*<wsnt:CurrentTime>\([^<]*\)<.*|\1|p')
term=$(body | sed -n 's|.*<wsnt:TerminationTime>\([^<]*\)<.*|\1|p')
(($(date -d "$term" +%s) - $(date -d "$now" +%s) == 3600)) || fail "the year 3000 gave $now .. $term"
soap "$(address)" '<wsnt:Unsubscribe/>'
expect "Unsubscribe beside" 200 '<wsnt:UnsubscribeResponse>'
pass "ten pull points, the eleventh is fault 61, a Subscribe still goes through; terms end within an hour"

# A consumer that is gone: the subscription ends after three failed
# deliveries (its initial messages), long before its term.
dead='<wsnt:Subscribe><wsnt:ConsumerReference><wsa:Address xmlns:wsa="http://www.w3.org/2005/08/addressing">http://192.0.2.1:8099/gone'
soap /onvif/event "$dead</wsa:Address></wsnt:ConsumerReference><wsnt:InitialTerminationTime>PT10M</wsnt:InitialTerminationTime></wsnt:Subscribe>"
expect "Subscribe a dead consumer" 200 '<wsnt:SubscribeResponse>'
gone=$(address)
num=${gone#*subscribe}
num=${num%%.*}
wait_for 60 grep -q "push $num ends: 3 deliveries failed in a row" "$log" || fail "the dead consumer's subscription lives on"
pass "a dead push consumer gives its place back"
for p in "${points[@]}"; do soap "$p" '<wsnt:Unsubscribe/>'; done

# ---- npm onvif cam.on('event'): inputs and a relay ----
rm -f "$work/stop"
lan node "$here/onvif_events_peer.js" "$peers" 192.0.2.10 admin "$admin_pw" pull - "$work/stop" >"$work/pull.out" 2>&1 &
children+=($!)
wait_for 60 grep -q 'Initialized tns1:VideoSource/MotionAlarm Source=vsc0 State=false' "$work/pull.out" ||
	fail "npm onvif: no initial MotionAlarm: $(cat "$work/pull.out")"
wait_for 60 grep -q 'Initialized tns1:Device/Trigger/Relay RelayToken=RelayOutput2' "$work/pull.out" ||
	fail "npm onvif: no initial relay: $(cat "$work/pull.out")"
t0=$SECONDS
"$ctl" gpio 21 1 >/dev/null
wait_for 30 grep -q '^Changed tns1:Device/Trigger/DigitalInput InputToken=IO_Input0 LogicalState=true' "$work/pull.out" ||
	fail "npm onvif: gpio 21 1 gave: $(cat "$work/pull.out")"
((SECONDS - t0 <= 5)) || fail "the input's change took $((SECONDS - t0)) s"
soap /onvif/deviceIO '<tmd:SetRelayOutputState><tmd:RelayOutputToken>RelayOutput2</tmd:RelayOutputToken><tmd:LogicalState>active</tmd:LogicalState></tmd:SetRelayOutputState>'
expect "SetRelayOutputState active" 200 '<tmd:SetRelayOutputStateResponse>'
wait_for 30 grep -q '^Changed tns1:Device/Trigger/Relay RelayToken=RelayOutput2 LogicalState=active' "$work/pull.out" ||
	fail "npm onvif: no relay event: $(cat "$work/pull.out")"
soap /onvif/deviceIO '<tmd:SetRelayOutputState><tmd:RelayOutputToken>RelayOutput2</tmd:RelayOutputToken><tmd:LogicalState>inactive</tmd:LogicalState></tmd:SetRelayOutputState>'
wait_for 30 grep -q '^Changed tns1:Device/Trigger/Relay RelayToken=RelayOutput2 LogicalState=inactive' "$work/pull.out" ||
	fail "npm onvif: RelayOutput2 did not come back: $(cat "$work/pull.out")"
touch "$work/stop"
"$ctl" gpio 21 0 >/dev/null
(($(grep -c '^Changed tns1:Device/Trigger/DigitalInput .*LogicalState=true' "$work/pull.out") == 1)) ||
	fail "npm onvif: one input's change gave: $(cat "$work/pull.out")"
grep -q '^Changed tns1:Device/Trigger/Relay RelayToken=RelayOutput1' "$work/pull.out" &&
	fail "npm onvif: switching RelayOutput2 reported RelayOutput1: $(cat "$work/pull.out")"
pass "npm onvif pulls the initial state, the input's and the relay's change, each under its own token"

# ---- digital inputs and relay outputs ----
soap /onvif/deviceIO '<tmd:GetDigitalInputs/>'
expect GetDigitalInputs 200 '<tmd:GetDigitalInputsResponse>'
(($(count '<tmd:DigitalInputs ') == inputs)) || fail "GetDigitalInputs does not list the $inputs inputs: $(body)"
for ((k = 0; k < inputs; k++)); do
	body | holds "<tmd:DigitalInputs token=\"IO_Input$k\" IdleState=\"open\">" || fail "no IO_Input$k: $(body)"
done
# idle STATES: the inputs' idle states, in order, as one line.
idle() {
	soap /onvif/deviceIO '<tmd:GetDigitalInputs/>'
	body | grep -o 'IdleState="[a-z]*"' | cut -d'"' -f2 | tr '\n' ' '
}
before=$(idle)
stored=$("$ctl" nvram get alarm.input0)
soap /onvif/deviceIO '<tmd:SetDigitalInputConfigurations><tmd:DigitalInputs token="IO_Input1" IdleState="closed"/></tmd:SetDigitalInputConfigurations>'
expect "IO_Input1 closed" 200 '<tmd:SetDigitalInputConfigurationsResponse>'
[[ $(idle) == "open closed ${before#open open }" ]] || fail "IO_Input1 closed gave: $(idle)"
[[ $("$ctl" nvram get alarm.input1) == 0 && $("$ctl" nvram get alarm.input0) == "$stored" ]] ||
	fail "the stored modes: alarm.input0 $("$ctl" nvram get alarm.input0), alarm.input1 $("$ctl" nvram get alarm.input1)"
soap /onvif/deviceIO '<tmd:SetDigitalInputConfigurations><tmd:DigitalInputs token="IO_Input0" IdleState="ajar"/></tmd:SetDigitalInputConfigurations>'
expect "IdleState ajar" 400 'ter:InvalidArgVal'
[[ $(idle) == "open closed ${before#open open }" ]] || fail "a refused idle state changed: $(idle)"
soap /onvif/deviceIO '<tmd:SetDigitalInputConfigurations><tmd:DigitalInputs token="IO_Input1" IdleState="open"/></tmd:SetDigitalInputConfigurations>'
expect "IO_Input1 open" 200 '<tmd:SetDigitalInputConfigurationsResponse>'
[[ $(idle) == "$before" ]] || fail "IO_Input1 open gave: $(idle)"
soap /onvif/device_service '<tds:GetRelayOutputs/>'
expect "GetRelayOutputs on the device service" 200 '<tds:GetRelayOutputsResponse><tds:RelayOutputs token="RelayOutput1">'
soap /onvif/deviceIO '<tmd:GetRelayOutputOptions/>'
expect GetRelayOutputOptions 200 '<tmd:RelayOutputOptions token="RelayOutput2">'
soap /onvif/deviceIO '<tmd:SetRelayOutputState><tmd:RelayOutputToken>RelayOutput1</tmd:RelayOutputToken><tmd:LogicalState>inactive</tmd:LogicalState></tmd:SetRelayOutputState>'
expect "SetRelayOutputState inactive" 200 'SetRelayOutputStateResponse'
soap /onvif/deviceIO '<tmd:SetRelayOutputSettings><tmd:RelayOutputToken>RelayOutput1</tmd:RelayOutputToken><tmd:Properties><tt:Mode>Monostable</tt:Mode><tt:DelayTime>PT5S</tt:DelayTime><tt:IdleState>open</tt:IdleState></tmd:Properties></tmd:SetRelayOutputSettings>'
expect SetRelayOutputSettings 200 '<tmd:SetRelayOutputSettingsResponse>'
m=$(mark)
t0=$SECONDS
soap /onvif/deviceIO '<tmd:SetRelayOutputState><tmd:RelayOutputToken>RelayOutput1</tmd:RelayOutputToken><tmd:LogicalState>active</tmd:LogicalState></tmd:SetRelayOutputState>'
expect "Monostable active" 200 'SetRelayOutputStateResponse'
wait_for 30 journal_has "$m" 'gpio 30 set 1' || fail "output 1 did not switch on"
m1=$(mark)
wait_for 60 journal_has "$m1" 'gpio 30 set 0' || fail "output 1 did not return by itself"
((SECONDS - t0 >= 4 && SECONDS - t0 <= 15)) || fail "the monostable output held $((SECONDS - t0)) s"
soap /onvif/deviceIO '<tmd:SetRelayOutputState><tmd:RelayOutputToken>RelayOutput1</tmd:RelayOutputToken><tmd:LogicalState>on</tmd:LogicalState></tmd:SetRelayOutputState>'
expect "LogicalState on" 400 'SettingsInvalid'
soap /onvif/deviceIO '<tmd:SetRelayOutputState><tmd:RelayOutputToken>RelayOutput9</tmd:RelayOutputToken><tmd:LogicalState>active</tmd:LogicalState></tmd:SetRelayOutputState>'
expect "an unknown relay" 400 'SettingsInvalid'
pass "inputs listed and set one at a time, relays listed and switched, a monostable relay returns by itself"

# ---- the RTSP metadata track ----
# motion STATE OPERATION: the metadata documents carry a MotionAlarm message.
motion() {
	grep -o 'MotionAlarm</wsnt:Topic><wsnt:Message><tt:Message UtcTime="[^"]*" PropertyOperation="[A-Za-z]*"><tt:Source><tt:SimpleItem Name="Source" Value="vsc0"></tt:SimpleItem></tt:Source><tt:Data><tt:SimpleItem Name="State" Value="[a-z]*"' \
		"$work/meta.out" 2>/dev/null | sed 's/.*PropertyOperation="\([A-Za-z]*\)".*Value="\([a-z]*\)"$/\1 \2/'
}
motion_has() { motion | holds -x "$1"; }
lan timeout 120 ffmpeg -loglevel error -rtsp_transport tcp -i "rtsp://admin:$admin_pw@192.0.2.10:554/stream0" \
	-map 0:d -c copy -f data - >"$work/meta.out" 2>"$work/meta.err" &
children+=($!)
wait_for 60 bash -c "grep -q '</tt:MetadataStream>' $work/meta.out" || fail "no metadata document: $(cat "$work/meta.err")"
wait_for 30 motion_has 'Initialized false' || fail "no initial MotionAlarm on the metadata track"
[[ $(motion | head -1) == "Initialized false" ]] || fail "the metadata track began with MotionAlarm $(motion | head -1)"
grep -q '<?xml version="1.0" encoding="UTF-8"?><tt:MetadataStream xmlns:tt="http://www.onvif.org/ver10/schema"' "$work/meta.out" ||
	fail "no tt:MetadataStream document"
"$ctl" scene box on >/dev/null || fail "scene box on"
wait_for 60 motion_has 'Changed true' || fail "no MotionAlarm true on the metadata track: $(motion)"
"$ctl" scene box off >/dev/null
pass "ffmpeg reads MotionAlarm false, then true once the scene moves, on the metadata track"

# The packets themselves, over TCP interleaved: '$', channel 4, the length;
# RTP version 2, marker and payload 107; sequence numbers one apart; time
# stamp 0 first, then grown by each packet's own document length.
out=$(lan timeout 60 python3 "$here/metadata_rtp_peer.py" rtsp://192.0.2.10:554/stream0 admin "$admin_pw" 4) ||
	fail "metadata packets: $out"
awk 'NR == 1 { ok = $1 == "80" && $2 == "eb" && $4 == 0 && $6 == 1 }
	NR > 1 { ok = ok && $1 == "80" && $2 == "eb" && $3 == (seq + 1) % 65536 && $4 == ts + $5 && $6 == 1 }
	{ seq = $3; ts = $4 } END { exit !(ok && NR == 4) }' <<<"$out" || fail "metadata packets: $out"
pass "metadata packets: interleaved RTP, payload 107, sequence and time stamps in step"

check_camd_log
pass "events, inputs, relays and the metadata track"
