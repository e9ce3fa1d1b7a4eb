#!/bin/bash
# The recording, search and replay services end to end: camd on a fresh
# board in the Hong Kong zone (eight hours east of UTC, so a local time is
# never a UTC one) recording the card continuously; from the LAN the npm
# "onvif" client and curl with hand-made SOAP requests (xmllint on every
# reply, python for the times), ffprobe on the replay address:
#   - the recording, its three tracks, no jobs; the summary, information and
#     media attributes name the first and last closed file in UTC;
#   - FindRecordings / GetRecordingSearchResults, FindEvents over the first
#     file's second in UTC / GetEventSearchResults: the recording started,
#     then stopped, "Completed"; FindEvents over every row read in pages of
#     three: each row once, in order, "Completed" only on the last page;
#     EndSearch twice; the 21st open search;
#   - GetReplayUri names the first file and ffprobe plays it as recorded;
#     Protocol HTTP gives the http.port form;
#   - jobs: four creations, the two modes, the Metadata track refused, a
#     user refused a track change, a rebuild of the model deletes the jobs;
#   - the replay session time-out;
#   - event pull points: one on tns1:RecordingHistory/Recording/State gets
#     "true" then "false" as a minute file opens and closes; one made while
#     the card records starts with the recording and its tracks recording;
#     one on tns1:RecordingConfig gets the recording model's elements.
set -uo pipefail
source "$(dirname "$(readlink -f "$0")")/../lib/board_test.sh"
source "$repo/tests/lib/recording.sh"
log=/var/log/board/camd_onvif_recording.log
here=$(dirname "$(readlink -f "$0")")
peers=$repo/.npm-peers
mnt=/media/mmcblk1p1
index=$mnt/recording_db.db
admin_pw='Rec-Adm1n'
viewer_pw='Rec-V1ewer'
[[ -d $peers/node_modules/onvif ]] || fail "the npm ONVIF client is missing: run scripts/install-deps"

ln -sf /usr/share/zoneinfo/Asia/Hong_Kong /etc/localtime
set_account 0 admin "$admin_pw" 1
set_account 1 viewer "$viewer_pw" 3
set_key sd.record 1
set_key sd.continuous 1
"$ctl" nvram commit >/dev/null || fail "nvram commit"
"$ctl" sd insert || fail "sd insert"
work=/var/tmp/onvif_recording_test
rm -rf "$work" && mkdir -p "$work"
# The first file (pre-record) ends at the next full minute: starting at
# second 40 it closes some 20 s later instead of up to a minute.
clock_to_second 40
start_camd -l 7

E='<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" xmlns:trc="http://www.onvif.org/ver10/recording/wsdl" xmlns:tse="http://www.onvif.org/ver10/search/wsdl" xmlns:trp="http://www.onvif.org/ver10/replay/wsdl" xmlns:tt="http://www.onvif.org/ver10/schema">'
# soap SERVICE ACTION-XML [USER PASSWORD]: POSTs the action to onvif/SERVICE
# (as the administrator by default).
soap() {
	request --digest -u "${3:-admin}:${4:-$admin_pw}" -H 'Content-Type: application/soap+xml' \
		--data-binary "$E<s:Body>$2</s:Body></s:Envelope>" "/onvif/$1"
}
# expect WHAT STATUS PATTERN: the last reply has the status, is well-formed
# and holds the pattern.
expect() {
	[[ $(status) == "$2" ]] || fail "$1: status $(status): $(body)"
	xmllint --noout "$body_file" 2>&1 || fail "$1: reply is no well-formed XML: $(body)"
	body | holds -- "$3" || fail "$1: no '$3' in $(body)"
}
# values NAME: the texts of the last reply's elements of that local name,
# one a line.
values() {
	python3 - "$body_file" "$1" <<'EOF'
import sys, xml.etree.ElementTree as ET
for e in ET.parse(sys.argv[1]).iter():
    if e.tag.rsplit('}', 1)[-1] == sys.argv[2]:
        print(e.text or '')
EOF
}
value() { values "$1" | head -1; }
utc() { date -u -d "@$1" +%Y-%m-%dT%H:%M:%SZ; }
closed() { sqlite3 "$index" "select count(*) from tb_record" 2>/dev/null || echo 0; }
closed_at_least() { (($(closed) >= $1)); }
rows() { sqlite3 "$index" "select count(*) from tb_event_log where $1" 2>/dev/null || echo 0; }
rows_at_least() { (($(rows "$1") >= $2)); }

# ---- event pull points ----
EV='<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" xmlns:tev="http://www.onvif.org/ver10/events/wsdl" xmlns:wsnt="http://docs.oasis-open.org/wsn/b-2">'
# event_soap PATH ACTION-XML: POSTs an event action to that path.
event_soap() {
	request --digest -u "admin:$admin_pw" -H 'Content-Type: application/soap+xml' \
		--data-binary "$EV<s:Body>$2</s:Body></s:Envelope>" "$1"
}
pull_action='<tev:PullMessages><tev:Timeout>PT5S</tev:Timeout><tev:MessageLimit>10</tev:MessageLimit></tev:PullMessages>'
# pull_point TOPIC: creates a pull point on that topic expression; its
# address, as a path, into $pp.
pull_point() {
	event_soap /onvif/event "<tev:CreatePullPointSubscription><tev:Filter><wsnt:TopicExpression Dialect=\"http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet\">$1</wsnt:TopicExpression></tev:Filter><tev:InitialTerminationTime>PT10M</tev:InitialTerminationTime></tev:CreatePullPointSubscription>"
	expect "CreatePullPointSubscription on $1" 200 'subscription?type=pullpoint'
	pp=$(body | sed -n 's|.*<wsa:Address>http://192.0.2.10\([^<]*\)</wsa:Address>.*|\1|p')
	[[ -n $pp ]] || fail "no pull point address: $(body)"
}
# messages FILE...: "OPERATION TOPIC NAME=VALUE..." a line for each
# notification message of those replies, in order.
messages() {
	python3 - "$@" <<'EOF'
import sys, xml.etree.ElementTree as ET
local = lambda e: e.tag.rsplit('}', 1)[-1]
for f in sys.argv[1:]:
    for n in ET.parse(f).iter():
        if local(n) != 'NotificationMessage':
            continue
        topic = [e.text for e in n.iter() if local(e) == 'Topic'][0]
        m = [e for e in n.iter() if local(e) == 'Message' and e.get('PropertyOperation')][0]
        items = ['%s=%s' % (i.get('Name'), i.get('Value')) for i in m.iter() if local(i) == 'SimpleItem']
        print(m.get('PropertyOperation'), topic, *items)
EOF
}
# A pull point on the recording state, pulled without a pause throughout
# (its queue keeps only the last ten changes of every kind); each reply
# is a numbered file.
pull_point tns1:RecordingHistory/Recording/State
state_pp=$pp
puller() {
	local i=0
	while :; do
		i=$((i + 1))
		"$ctl" lan -- curl -s -m 60 --digest -u "admin:$admin_pw" -H 'Content-Type: application/soap+xml' \
			--data-binary "$EV<s:Body>$pull_action</s:Body></s:Envelope>" \
			-o "$work/pull.$(printf %05d $i)" "$cam$state_pp" || true
	done
}
puller &
puller_pid=$!
trap 'kill "$puller_pid" 2>/dev/null' EXIT
# The changes pulled so far, "TOPIC TOKEN STATE" a line; a reply that is
# no well-formed document gives a "malformed" line.
pulled_states() {
	local f
	for f in "$work"/pull.*; do
		[[ -s $f ]] || continue
		xmllint --noout "$f" 2>/dev/null || { echo "malformed $f"; continue; }
		messages "$f" | sed -n 's/^Changed \(.*\) RecordingToken=\([^ ]*\) IsRecording=\(.*\)$/\1 \2 \3/p'
	done
}
# A start, then a close, of RecordingToken1 and nothing but its state.
opened_then_closed() {
	pulled_states >"$work/states"
	grep -v -q '^tns1:RecordingHistory/Recording/State RecordingToken1 \(true\|false\)$' "$work/states" &&
		return 1
	grep -o '[a-z]*$' "$work/states" | tr '\n' ' ' | grep -q 'true .*false'
}

# ---- the recorder's reports: a start while the first file is written ----
wait_for 120 rows_at_least "f_topic_id=8 and f_state=1 and f_rec_from=2" 1 ||
	fail "no recording-state row for the first file's start"
(($(rows "f_topic_id=16 and f_state=1") == 3 * $(rows "f_topic_id=8 and f_state=1"))) ||
	fail "track-state rows do not come three a start"
[[ $(sqlite3 "$index" "select f_record_token from tb_event_log where f_topic_id=8 limit 1") == RecordingToken1 ]] ||
	fail "the recording-state row is not RecordingToken1's"
# One closed file (the first, with pre-record) and the first minute file.
wait_for 240 closed_at_least 2 || fail "fewer than two recordings closed"
wait_for 60 rows_at_least "f_topic_id=8 and f_state=2" 2 || fail "no recording-state rows for the closes"
pass "each file's start and close are rows of the recording index"
wait_for 90 opened_then_closed ||
	fail "the recording-state pull point did not get true then false: $(cat "$work/states")"
kill "$puller_pid" 2>/dev/null
[[ $(messages "$work/pull.00001" | cut -d' ' -f1-2) == "Initialized tns1:RecordingHistory/Recording/State" ]] ||
	fail "the first pull of the recording-state pull point: $(cat "$work/pull.00001")"
pass "a pull point on the recording state gets true, then false, as a file opens and closes"
# A pull point made while the card records: its first messages name the
# recording and each of its tracks, and say that they are recorded.
expected_initial="Initialized tns1:RecordingHistory/Recording/State RecordingToken=RecordingToken1 IsRecording=true
Initialized tns1:RecordingHistory/Track/State RecordingToken=RecordingToken1 Track=audio_track IsDataPresent=true
Initialized tns1:RecordingHistory/Track/State RecordingToken=RecordingToken1 Track=meta_track IsDataPresent=true
Initialized tns1:RecordingHistory/Track/State RecordingToken=RecordingToken1 Track=video_track IsDataPresent=true"
history_initial() {
	pull_point 'tns1:RecordingHistory//.'
	event_soap "$pp" "$pull_action"
	initial=$(messages "$body_file" | grep '^Initialized' | sort)
	event_soap "$pp" '<wsnt:Unsubscribe/>'
	[[ $initial == "$expected_initial" ]]
}
# (Between two minute files the recorder has no file open for a moment.)
wait_for 30 history_initial || fail "the recording history's first messages while recording: $initial"
pass "a new pull point on the recording history starts with the recording and its tracks recording"
mapfile -t recs < <(sqlite3 "$index" "select f_rec_time || ' ' || f_rec_filename from tb_record order by f_rec_time")
read -r first_t first_name <<<"${recs[0]}"
first_stamp=${first_name:0:14}
# The card's names are the camera's local time, eight hours ahead.
[[ $(TZ=Asia/Hong_Kong date -d "@$first_t" +%Y%m%d%H%M%S) == "$first_stamp" ]] ||
	fail "the first file $first_name does not start at $first_t in Hong Kong time"

# ---- the npm client ----
out=$(lan node "$here/recording_peer.js" "$peers" 192.0.2.10 admin "$admin_pw") || fail "onvif peer: $out"
grep -qx "recording RecordingToken1 video_track,audio_track,meta_track" <<<"$out" || fail "getRecordings: $out"
grep -qx "jobs 0" <<<"$out" || fail "getRecordingJobs: $out"
read -r _ from until count < <(grep '^summary ' <<<"$out")
[[ $from == "$(utc "$first_t")" ]] || fail "summary DataFrom $from, not $(utc "$first_t") (the first file in UTC)"
last_t=$(sqlite3 "$index" "select max(f_rec_time) from tb_record")
# The file being written counts: the data runs to now, not to the last
# indexed start (the unit test pins the open file's range).
[[ ! $until < "$(utc "$last_t")" ]] || fail "summary DataUntil $until, before $(utc "$last_t")"
((count == 1)) || fail "summary counts $count recordings where GetRecordings lists one"
grep -qx "replay rtsp://192.0.2.10:554/playback/$first_stamp" <<<"$out" || fail "getReplayUri (RTSP): $out"
grep -qx "replay-http http://192.0.2.10:80/playback/$first_stamp" <<<"$out" || fail "getReplayUri (HTTP): $out"
pass "onvif lists the recording and its tracks, the summary in UTC and the replay addresses"

# ---- information and media attributes agree with the summary ----
soap search '<tse:GetRecordingInformation><tse:RecordingToken>RecordingToken1</tse:RecordingToken></tse:GetRecordingInformation>'
expect GetRecordingInformation 200 '<tse:RecordingInformation>'
[[ $(value EarliestRecording) == "$from" ]] || fail "EarliestRecording $(value EarliestRecording), summary $from"
latest=$(value LatestRecording)
[[ ! $latest < "$until" ]] || fail "LatestRecording $latest, before the summary's $until"
[[ $(values TrackToken | tr '\n' ' ') == "video_track audio_track meta_track " ]] || fail "tracks: $(body)"
soap search '<tse:GetMediaAttributes><tse:RecordingTokens>RecordingToken1</tse:RecordingTokens><tse:Time>2024-01-01T00:00:00Z</tse:Time></tse:GetMediaAttributes>'
expect GetMediaAttributes 200 '<tse:MediaAttributes>'
[[ $(value From) == "$from" ]] || fail "media attributes From $(value From), summary $from"
[[ $(values Encoding | tail -1) == AAC ]] || fail "media attributes audio: $(body)"
soap search '<tse:GetMediaAttributes><tse:RecordingTokens>other</tse:RecordingTokens></tse:GetMediaAttributes>'
expect "GetMediaAttributes of another token" 400 'InvalidToken'
pass "information and media attributes give the summary's times"

# ---- searches ----
soap search '<tse:FindRecordings><tse:Scope></tse:Scope><tse:KeepAliveTime>PT60S</tse:KeepAliveTime></tse:FindRecordings>'
expect FindRecordings 200 '<tse:SearchToken>search'
token=$(value SearchToken)
soap search "<tse:GetRecordingSearchResults><tse:SearchToken>$token</tse:SearchToken></tse:GetRecordingSearchResults>"
expect GetRecordingSearchResults 200 '<tt:SearchState>Completed</tt:SearchState>'
[[ $(value RecordingToken) == RecordingToken1 && $(value RecordingStatus) == Recording ]] ||
	fail "recording search results: $(body)"
soap search "<tse:EndSearch><tse:SearchToken>$token</tse:SearchToken></tse:EndSearch>"
expect EndSearch 200 '<tse:Endpoint>'
soap search "<tse:EndSearch><tse:SearchToken>$token</tse:SearchToken></tse:EndSearch>"
expect "EndSearch again" 400 'InvalidToken'

# The first file's second, asked in UTC: its start, then its close.
soap search "<tse:FindEvents><tse:StartPoint>$(utc "$first_t")</tse:StartPoint><tse:EndPoint>$(utc $((first_t + 1)))</tse:EndPoint><tse:Scope><tt:IncludedRecordings>RecordingToken1</tt:IncludedRecordings></tse:Scope><tse:SearchFilter></tse:SearchFilter><tse:IncludeStartState>false</tse:IncludeStartState></tse:FindEvents>"
expect FindEvents 200 '<tse:SearchToken>search'
token=$(value SearchToken)
soap search "<tse:GetEventSearchResults><tse:SearchToken>$token</tse:SearchToken><tse:MinResults>1</tse:MinResults><tse:MaxResults>16</tse:MaxResults><tse:WaitTime>PT10S</tse:WaitTime></tse:GetEventSearchResults>"
expect GetEventSearchResults 200 '<tt:SearchState>Completed</tt:SearchState>'
states=$(python3 - "$body_file" <<'EOF'
import sys, xml.etree.ElementTree as ET
local = lambda e: e.tag.rsplit('}', 1)[-1]
for r in ET.parse(sys.argv[1]).iter():
    if local(r) != 'Result':
        continue
    items = {i.get('Name'): i.get('Value') for i in r.iter() if local(i) == 'SimpleItem'}
    if 'IsRecording' in items:
        t = [e.text for e in r.iter() if local(e) == 'Time'][0]
        print(items['RecordingToken'], items['IsRecording'], t)
EOF
)
expected="RecordingToken1 true $(utc "$first_t")
RecordingToken1 false $(utc "$first_t")"
[[ $states == "$expected" ]] || fail "event search gave '$states', not '$expected': $(body)"
soap search "<tse:EndSearch><tse:SearchToken>$token</tse:SearchToken></tse:EndSearch>"
expect "EndSearch of the event search" 200 '<tse:Endpoint>'
pass "the searches find the recording and its first file's start and stop in UTC"

# Every row of the closed files, read three a page: the pages together are
# the index's rows, each once and in order, and only the last says
# "Completed". (A file's rows carry its start, so the open file's come
# after the span.)
lo=$(sqlite3 "$index" "select min(f_time) from tb_event_log where f_rec_from=2")
hi=$(sqlite3 "$index" "select max(f_rec_time) from tb_record")
wait_for 30 rows_at_least "f_time=$hi and f_state=2" 4 || fail "the last closed file's close rows are missing"
sqlite3 -separator '|' "$index" "select f_time, f_record_token, f_tracktoken, f_state from tb_event_log
	where f_rec_from=2 and f_time between $lo and $hi order by f_time, f_id" |
	while IFS='|' read -r t rec track state; do
		echo "$(utc "$t") $rec ${track:--} $([[ $state == 1 ]] && echo true || echo false)"
	done >"$work/indexed"
rows_indexed=$(wc -l <"$work/indexed")
((rows_indexed >= 16)) || fail "only $rows_indexed rows to page through"
soap search "<tse:FindEvents><tse:StartPoint>$(utc "$lo")</tse:StartPoint><tse:EndPoint>$(utc "$hi")</tse:EndPoint><tse:Scope></tse:Scope><tse:IncludeStartState>false</tse:IncludeStartState><tse:KeepAliveTime>PT60S</tse:KeepAliveTime></tse:FindEvents>"
expect "FindEvents over every row" 200 '<tse:SearchToken>search'
token=$(value SearchToken)
: >"$work/paged"
pages=0
state=Searching
while [[ $state == Searching ]] && ((pages <= rows_indexed)); do
	soap search "<tse:GetEventSearchResults><tse:SearchToken>$token</tse:SearchToken><tse:MaxResults>3</tse:MaxResults></tse:GetEventSearchResults>"
	expect "GetEventSearchResults page $((pages + 1))" 200 '<tt:SearchState>'
	state=$(value SearchState)
	python3 - "$body_file" >"$work/page" <<'EOF'
import sys, xml.etree.ElementTree as ET
local = lambda e: e.tag.rsplit('}', 1)[-1]
for r in ET.parse(sys.argv[1]).iter():
    if local(r) != 'Result':
        continue
    text = {local(e): e.text or '' for e in r if local(e) in ('RecordingToken', 'TrackToken', 'Time')}
    items = {i.get('Name'): i.get('Value') for i in r.iter() if local(i) == 'SimpleItem'}
    state = items.get('IsRecording', items.get('IsDataPresent'))
    print(text['Time'], text['RecordingToken'], text['TrackToken'] or '-', state)
EOF
	cat "$work/page" >>"$work/paged"
	pages=$((pages + 1))
	[[ $state == Completed ]] || (($(wc -l <"$work/page") == 3)) || fail "page $pages says $state with $(cat "$work/page")"
done
[[ $state == Completed ]] || fail "no page says Completed after $pages pages"
((pages == (rows_indexed + 2) / 3)) || fail "$rows_indexed rows came in $pages pages"
diff "$work/indexed" "$work/paged" >"$work/paged.diff" || fail "the pages are not the index's rows: $(cat "$work/paged.diff")"
soap search "<tse:EndSearch><tse:SearchToken>$token</tse:SearchToken></tse:EndSearch>"
expect "EndSearch of the paged search" 200 '<tse:Endpoint>'
pass "$rows_indexed rows in $pages pages of three, each once and in order, Completed on the last"

# Twenty sessions at once, not one more.
for i in $(seq 20); do
	soap search '<tse:FindRecordings><tse:KeepAliveTime>PT60S</tse:KeepAliveTime></tse:FindRecordings>'
	expect "FindRecordings $i" 200 '<tse:SearchToken>'
done
soap search '<tse:FindEvents><tse:StartPoint>yesterday</tse:StartPoint></tse:FindEvents>'
expect "the 21st search" 500 'ResourceProblem'
pass "the 21st search without an end is refused"

# ---- replay: the address plays the first file as it was recorded ----
soap replay '<trp:GetReplayUri><trp:StreamSetup><tt:Stream>RTP-Unicast</tt:Stream><tt:Transport><tt:Protocol>RTSP</tt:Protocol></tt:Transport></trp:StreamSetup><trp:RecordingToken>RecordingToken1</trp:RecordingToken></trp:GetReplayUri>' viewer "$viewer_pw"
expect GetReplayUri 200 "<trp:Uri>rtsp://192.0.2.10:554/playback/$first_stamp</trp:Uri>"
uri=$(value Uri)
file=$(sqlite3 "$index" "select f_rec_path from tb_record where f_rec_time=$first_t")
recorded=$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height -of csv=p=0 "$file")
[[ -n $recorded ]] || fail "ffprobe cannot read $file"
played=$(lan timeout 120 ffprobe -v error -rtsp_transport tcp -select_streams v:0 \
	-show_entries stream=codec_name,width,height -of csv=p=0 "rtsp://admin:$admin_pw@${uri#rtsp://}")
[[ $played == "$recorded" ]] || fail "ffprobe of $uri: '$played', the file holds '$recorded'"
soap replay '<trp:GetReplayConfiguration/>' viewer "$viewer_pw"
expect GetReplayConfiguration 200 '<tt:SessionTimeout>PT60S</tt:SessionTimeout>'
soap replay '<trp:SetReplayConfiguration><trp:Configuration><tt:SessionTimeout>PT2M</tt:SessionTimeout></trp:Configuration></trp:SetReplayConfiguration>'
expect SetReplayConfiguration 200 'SetReplayConfigurationResponse'
soap replay '<trp:GetReplayConfiguration/>'
expect "GetReplayConfiguration after the set" 200 '<tt:SessionTimeout>PT2M</tt:SessionTimeout>'
pass "GetReplayUri names the first recording and ffprobe plays it as $recorded"

# ---- jobs ----
job='<trc:CreateRecordingJob><trc:JobConfiguration><tt:RecordingToken>RecordingToken1</tt:RecordingToken><tt:Mode>Idle</tt:Mode><tt:Priority>1</tt:Priority><tt:Source><tt:SourceToken Type="http://www.onvif.org/ver10/schema/Profile"><tt:Token>profile0</tt:Token></tt:SourceToken></tt:Source></trc:JobConfiguration></trc:CreateRecordingJob>'
for expected in rc_job1 rc_job2 rc_job3; do
	soap recording "$job"
	expect CreateRecordingJob 200 "<trc:JobToken>$expected</trc:JobToken>"
done
soap recording "$job"
expect "a fourth CreateRecordingJob" 500 '<SOAP-ENV:Value>ter:MaxRecordingJobs</SOAP-ENV:Value>'
# A pull point on the recording configuration: its first pull holds the
# recording's configuration element, a mode change the job's state element.
pull_point tns1:RecordingConfig
config_pp=$pp
event_soap "$config_pp" "$pull_action"
expect "first pull on tns1:RecordingConfig" 200 'PropertyOperation="Initialized"'
body | tr -d '\r\n' | holds -- '<tt:ElementItem Name="Configuration"><tt:RecordingConfiguration><tt:Source><tt:SourceId>SourceId_1</tt:SourceId><tt:Name>RecordingToken1</tt:Name>' ||
	fail "no RecordingConfiguration element in the initial messages: $(body)"
before=$(closed)
soap recording '<trc:SetRecordingJobMode><trc:JobToken>rc_job2</trc:JobToken><trc:Mode>Active</trc:Mode></trc:SetRecordingJobMode>'
expect SetRecordingJobMode 200 'SetRecordingJobModeResponse'
job_state_pulled() {
	event_soap "$config_pp" "$pull_action"
	[[ $(status) == 200 ]] && xmllint --noout "$body_file" 2>/dev/null &&
		messages "$body_file" | holds -x 'Changed tns1:RecordingConfig/JobState RecordingJobToken=rc_job2 State=Active' &&
		body | tr -d '\r\n' | holds -- '<tt:ElementItem Name="Information"><tt:RecordingJobStateInformation><tt:RecordingToken>RecordingToken1</tt:RecordingToken><tt:State>Active</tt:State><tt:Sources><tt:SourceToken Type="http://www.onvif.org/ver10/schema/Profile"><tt:Token>profile0</tt:Token>'
}
wait_for 60 job_state_pulled || fail "no JobState message with the job's state information: $(body)"
soap recording '<trc:GetRecordingJobState><trc:JobToken>rc_job2</trc:JobToken></trc:GetRecordingJobState>'
expect GetRecordingJobState 200 '<tt:State>Active</tt:State>'
soap recording '<trc:SetRecordingJobMode><trc:JobToken>rc_job2</trc:JobToken><trc:Mode>Recording</trc:Mode></trc:SetRecordingJobMode>'
expect "another mode" 400 'BadMode'
soap recording '<trc:SetTrackConfiguration><trc:RecordingToken>RecordingToken1</trc:RecordingToken><trc:TrackToken>meta_track</trc:TrackToken><trc:TrackConfiguration><tt:TrackType>Metadata</tt:TrackType><tt:Description>m</tt:Description></trc:TrackConfiguration></trc:SetTrackConfiguration>'
expect "the Metadata track" 400 'BadConfiguration'
soap recording '<trc:SetTrackConfiguration><trc:RecordingToken>RecordingToken1</trc:RecordingToken><trc:TrackToken>video_track</trc:TrackToken><trc:TrackConfiguration><tt:TrackType>Video</tt:TrackType><tt:Description>v</tt:Description></trc:TrackConfiguration></trc:SetTrackConfiguration>' viewer "$viewer_pw"
[[ $(status) == 401 ]] || fail "a viewer changed a track: $(status) $(body)"
# The job's mode left the recorder as it was: it goes on closing files.
wait_for 120 closed_at_least $((before + 1)) || fail "the recorder stopped after a job's mode changed"
pass "jobs: four creations, the two modes, the job's state message, the Metadata track refused, the recorder untouched"

# A rebuild of the ONVIF model (the services restart with the servers, as
# after a video-setting change) deletes the jobs; the summary stays.
inits=$(grep -c "onvif_service_init" "$log")
req --digest -u "admin:$admin_pw" "/network?rtsp.rtcp.check=0" >/dev/null
[[ $(status) == 200 ]] || fail "the RTSP setting that restarts the servers: $(status) $(body)"
wait_for 120 bash -c "(( \$(grep -c onvif_service_init '$log') > $inits ))" || fail "the ONVIF services did not restart"
wait_serving
soap recording '<trc:GetRecordingJobs/>'
expect "GetRecordingJobs after the rebuild" 200 'GetRecordingJobsResponse'
! body | holds 'JobToken' || fail "jobs survived the rebuild: $(body)"
soap search '<tse:GetRecordingSummary/>'
expect "GetRecordingSummary after the rebuild" 200 "<tt:DataFrom>$from</tt:DataFrom>"
pass "a rebuild of the model deletes the jobs"

check_camd_log
echo "recording services board test passed"
