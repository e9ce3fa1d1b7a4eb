/*
 * onvif_search.cpp - the search service.
 *
 * Sections: request texts; sessions; recording information; recording
 * search; event search; summary and attributes.
 */
#include "onvif/onvif_search.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "common_functions/common_function.h"
#include "common_functions/common_log.h"
#include "component/recording_db/recording_db.h"
#include "onvif/onvif_recording.h"
#include "onvif/onvif_replay.h"
#include "onvif/onvif_service.h"
#include "onvif/soap_entry.h"
#include "onvif/soap_reply.h"
#include "platform/platform.h"

// Answers the ONVIF search actions from the recording index, the recording model and the
// recorder's open-file state. A Find action turns its request into a session, open_session places
// it in a slot of g_sessions, and the client hands back the token to fetch results or to end the
// search. Recording results are built whole on each call, while event results come in pages from a
// position kept in the session. g_session_lock guards the table and g_page_lock serialises page
// building; where both are needed g_page_lock is taken first, and that order must stay. The
// summary, information and attribute actions need no session and take their times from
// recording_range.
#define ONVIF_NS "http://www.onvif.org"

/* ================================ request texts ================================ */

int32_t onvif_search_parse_time(const char *text, int64_t *seconds)
{
	if (!text || !seconds)
		return -1;
	time_t t = 0;
	if (soap_parse_created(text, &t) == 0) {
		*seconds = t;
		return 0;
	}
	/* Without a zone: the same fields, read as UTC. */
	const size_t n = strlen(text);
	// 19 is the length of 2024-01-02T03:04:05. The zone search starts behind it because the date
	// has hyphens of its own; a text that already names a zone was refused by the first parse and
	// is not tried again.
	if (n < 19 || n > 40 || strpbrk(text + 19, "Z+-"))
		return -1;
	std::string utc = std::string(text) + "Z";
	if (soap_parse_created(utc.c_str(), &t) != 0)
		return -1;
	*seconds = t;
	return 0;
}

int32_t onvif_search_parse_duration(const char *text, int64_t *seconds)
{
	// Accepts days, then T with hours, minutes and seconds, and writes the result only on success.
	// P1DT2H gives 86400 + 7200 = 93600. Years, months and weeks are refused, since an M before
	// the T does not match the time flag of the minutes unit.
	if (!text || !seconds || text[0] != 'P')
		return -1;
	const char *p = text + 1;
	bool in_time = false, any = false;
	/* Units in the order they must come, with their seconds. */
	static constexpr struct {
		char unit;
		bool time;
		int64_t scale;
	} k_units[] = {{'D', false, 86400}, {'H', true, 3600}, {'M', true, 60}, {'S', true, 1}};
	// Index of the first unit still allowed. It moves past each unit used, so PT5M1H and PT5M5M
	// are both refused.
	size_t next = 0;
	int64_t total = 0;
	while (*p) {
		if (*p == 'T') {
			// Refuses a second T and a T with nothing after it, such as P1DT.
			if (in_time || !p[1])
				return -1;
			in_time = true;
			p++;
			continue;
		}
		int64_t value = 0;
		int digits = 0;
		while (*p >= '0' && *p <= '9') {
			// Only the first 12 digits are added up, so a long number cannot overflow the value;
			// further digits are just skipped.
			if (digits++ < 12)
				value = value * 10 + (*p - '0');
			p++;
		}
		if (digits == 0)
			return -1;
		if (*p == '.') { /* a fraction only on seconds; dropped */
			p++;
			while (*p >= '0' && *p <= '9')
				p++;
			if (*p != 'S')
				return -1;
		}
		size_t u = next;
		while (u < std::size(k_units) && k_units[u].unit != *p)
			u++;
		// A number without a unit, as in PT5, ends here too: the closing zero byte matches no
		// unit.
		if (u == std::size(k_units) || k_units[u].time != in_time)
			return -1;
		next = u + 1;
		// The value is limited before the multiplication and the sum after it, so neither can grow
		// without bound however many digits were sent.
		total += std::min<int64_t>(value, ONVIF_DURATION_MAX) * k_units[u].scale;
		total = std::min<int64_t>(total, ONVIF_DURATION_MAX);
		any = true;
		p++;
	}
	// Reached without a unit when the text is just P.
	if (!any)
		return -1;
	*seconds = total;
	return 0;
}

/* ================================ sessions ================================ */

namespace {

std::mutex g_session_lock;
// A slot is free exactly when its token is empty, which is why each lookup rules out an empty
// token before comparing.
std::array<onvif_search_session, ONVIF_SEARCH_SESSIONS> g_sessions;

std::string x(const std::string &text) { return soap_xml_escape(text); }

/* "<name>inner</name>" of markup. */
constexpr auto el = soap_wrap;

/* Expired sessions freed; with the lock held. */
void sweep_locked(int64_t now)
{
	// Two limits apply: idle time since last_access, and total age since creation, which no
	// refresh extends. With last_access 1000 and keep_alive 60 the session goes at the first sweep
	// from second 1060 on. There is no timer; sweeps run when a session is opened or touched.
	for (onvif_search_session &s : g_sessions)
		if (!s.token.empty() &&
		    (now >= s.last_access + s.keep_alive || now >= s.created + ONVIF_SEARCH_LIFETIME)) {
			CAMD_LOG(CLOG_INFO, "[%s] delete timeout search token:%s \n", "Search_check_timeout_and_delete",
				 s.token.c_str());
			s = onvif_search_session{};
		}
}

/* Seconds of a KeepAliveTime text, the default when it names none. */
int32_t keep_alive_of(const std::string &text)
{
	int64_t s = 0;
	// Unreadable, missing and zero durations all give the default; longer ones are cut to
	// ONVIF_SEARCH_KEEP_ALIVE_MAX below.
	if (onvif_search_parse_duration(text.c_str(), &s) != 0 || s <= 0)
		return ONVIF_SEARCH_KEEP_ALIVE;
	return static_cast<int32_t>(std::min<int64_t>(s, ONVIF_SEARCH_KEEP_ALIVE_MAX));
}

/* A whole decimal count within 0..INT32_MAX, fallback otherwise. */
int32_t count_of(const std::string &text, int32_t fallback)
{
	int64_t n = 0;
	if (text.empty() || common_parse_int(text.c_str(), 0, INT32_MAX, &n) != 0)
		return fallback;
	return static_cast<int32_t>(n);
}

/* Takes the first free slot for session (its token is made here): the
 * token, "" when every slot is taken. */
std::string open_session(onvif_search_session session)
{
	std::lock_guard guard(g_session_lock);
	const int64_t now = plat_wall_time();
	// Sweeping first lets the slots of expired sessions be reused by this call.
	sweep_locked(now);
	for (size_t k = 0; k < g_sessions.size(); k++) {
		if (!g_sessions[k].token.empty())
			continue;
		session.created = session.last_access = now;
		// The token is set on the local copy only, so callers must use the returned text; the
		// session object they passed in keeps its empty token.
		session.token = "search" + onvif_random_hex(ONVIF_SEARCH_TOKEN_DIGITS);
		g_sessions[k] = session;
		return session.token;
	}
	return "";
}

/* Refreshes the session of token and copies it: false when none has it. */
bool touch_session(const std::string &token, onvif_search_session *out)
{
	std::lock_guard guard(g_session_lock);
	// The sweep comes before the lookup so that an expired session is removed and not revived by
	// the refresh.
	sweep_locked(plat_wall_time());
	for (onvif_search_session &s : g_sessions)
		if (!token.empty() && s.token == token) {
			s.last_access = plat_wall_time();
			// The copy is a snapshot: a position stored later by another call does not show in it,
			// so Onvif_GetEventSearchResults reads the position again.
			if (out)
				*out = s;
			return true;
		}
	return false;
}

std::string request_text(const soap_node &action, const char *part, size_t width)
{
	return onvif_field(onvif_request_text(action, part), width);
}

// Span of the recorded data in seconds, with the same two ends as reply texts. The count is of
// files and is used only to tell some data from none.
struct range {
	int64_t earliest = 0, latest = 0, count = 0;
	std::string from, until;
};

range recording_range()
{
	range r;
	const int32_t continuous = onvif_setting_int("sd.continuous") > 0 ? 1 : 0;
	// A failed query and an empty index are treated alike, and all fields go back to zero before
	// the open file is considered.
	if (recdb_query_recording_range(&r.earliest, &r.latest, &r.count, continuous) != 0 || r.count <= 0)
		r = range{};
	/* The file being written holds data up to now, though the index may
	 * not have its row yet. */
	const int64_t now = static_cast<int64_t>(time(nullptr));
	if (int64_t open_start = 0; onvif_recording_open_file(&open_start)) {
		// A start later than the present clock is pulled back to now, so the range cannot run
		// backwards.
		open_start = std::min(open_start, now);
		// Without indexed files earliest is still 0, and taking the smaller value would stretch
		// the range back to 1970. With files from 100 to 500, a file open since 500 and now at
		// 560, the range becomes 100 to 560.
		r.earliest = r.count > 0 ? std::min(r.earliest, open_start) : open_start;
		r.latest = std::max(r.latest, now);
		// The open file may already have its row and be counted twice, which does no harm while
		// users only compare the count with zero.
		r.count++;
	}
	if (r.count <= 0) {
		/* Nothing recorded: an empty range at the present, since the
		 * answers' times must be times. */
		r.earliest = r.latest = now;
		r.from = r.until = onvif_recording_time_text(r.earliest);
		return r;
	}
	r.from = onvif_recording_time_text(r.earliest);
	r.until = onvif_recording_time_text(r.latest);
	return r;
}

} // namespace

// Unlike touch_session, this neither sweeps nor refreshes, so reading a session this way does not
// prolong it. The out pointer must not be null.
bool onvif_search_session_get(const std::string &token, onvif_search_session *out)
{
	std::lock_guard guard(g_session_lock);
	for (const onvif_search_session &s : g_sessions)
		if (!token.empty() && s.token == token) {
			*out = s;
			return true;
		}
	return false;
}

void onvif_search_reset()
{
	std::lock_guard guard(g_session_lock);
	g_sessions.fill(onvif_search_session{});
}

/* ================================ recording information ================================ */

namespace {

std::string track_information(const onvif_track &t, const range &r)
{
	// Tracks have no times of their own here: each one reports the range of the whole recording.
	return "<tt:Track>" + soap_element("tt:TrackToken", t.token) + soap_element("tt:TrackType", t.type) +
	       soap_element("tt:Description", t.description) + el("tt:DataFrom", r.from) + el("tt:DataTo", r.until) +
	       "</tt:Track>";
}

} // namespace

std::string onvif_search_recording_information(int32_t index, const char *prefix)
{
	const onvif_recording_model m = onvif_recording_snapshot();
	// An index outside the array describes recording 0 instead of failing.
	const onvif_recording &rec = m.recording[index < 0 || index >= ONVIF_RECORDINGS ? 0 : index];
	const range r = recording_range();
	std::string tracks = track_information(rec.tracks[0], r) + track_information(rec.tracks[1], r);
	// The first two tracks are written regardless, the third only when its slot has a token.
	if (!rec.tracks[2].token.empty())
		tracks += track_information(rec.tracks[2], r);
	const std::string tag = std::string(prefix) + ":RecordingInformation";
	// The earliest and latest elements are left out when nothing is recorded, while the tracks
	// still carry the present time as both ends. The status follows the recorder's last report,
	// not the index.
	return "<" + tag + ">" + soap_element("tt:RecordingToken", rec.token) + "<tt:Source>" +
	       soap_element("tt:SourceId", rec.source_id) + soap_element("tt:Name", rec.name) +
	       soap_element("tt:Location", rec.location) + soap_element("tt:Description", rec.description) +
	       soap_element("tt:Address", rec.address) + "</tt:Source>" +
	       (r.count > 0 ? el("tt:EarliestRecording", r.from) + el("tt:LatestRecording", r.until) : "") +
	       soap_element("tt:Content", rec.content) +
	       tracks + el("tt:RecordingStatus", onvif_recording_open_file(nullptr) ? "Recording" : "Stopped") + "</" +
	       tag + ">";
}

/* ================================ recording search ================================ */

int32_t Onvif_FindRecordings(soap_call &call)
{
	if (int32_t fault = onvif_media_refusal(call, false))
		return fault;
	const soap_node &action = call.action;
	std::string source_token, max_matches, keep_alive;
	// If several token elements are listed, the last one counts. A missing Scope leaves
	// source_token empty, which the check below accepts.
	if (soap_node included = action.child("Scope").child("IncludedSources"))
		for (soap_node c = included.first_child(); c; c = c.next_sibling())
			if (c.local_name().find("Token") != std::string_view::npos)
				source_token = onvif_field(c.text(), 64);
	max_matches = request_text(action, "MaxMatches", 10);
	keep_alive = request_text(action, "KeepAliveTime", 64);
	// Only the first recording can be searched, so a source token must equal its token.
	if (!source_token.empty() && source_token != onvif_recording_snapshot().recording[0].token)
		return ONVIF_FAULT_InvalidToken;
	onvif_search_session s;
	s.keep_alive = keep_alive_of(keep_alive);
	s.max_matches = count_of(max_matches, 0);
	const std::string token = open_session(s);
	if (token.empty())
		return ONVIF_FAULT_ResourceProblem;
	return soap_answer(call, el("tse:FindRecordingsResponse", soap_element("tse:SearchToken", token)));
}

int32_t Onvif_GetRecordingSearchResults(soap_call &call)
{
	if (int32_t fault = onvif_media_refusal(call, false))
		return fault;
	const soap_node &action = call.action;
	// The lookup only proves the token and refreshes the session; its contents are not needed,
	// because the answer is the first recording, complete in one reply.
	if (!touch_session(request_text(action, "SearchToken", 64), nullptr))
		return ONVIF_FAULT_InvalidToken;
	return soap_answer(call, "<tse:GetRecordingSearchResultsResponse><tse:ResultList><tt:SearchState>Completed"
			     "</tt:SearchState>" +
				     onvif_search_recording_information(0, "tt") +
				     "</tse:ResultList></tse:GetRecordingSearchResultsResponse>");
}

int32_t Onvif_EndSearch(soap_call &call)
{
	if (int32_t fault = onvif_media_refusal(call, false))
		return fault;
	const soap_node &action = call.action;
	const std::string token = request_text(action, "SearchToken", 64);
	// Stays -1 when no slot has the token, which becomes the InvalidToken fault after the lock is
	// released.
	int64_t end = -1;
	{
		std::lock_guard guard(g_session_lock);
		for (onvif_search_session &s : g_sessions)
			if (!token.empty() && s.token == token) {
				// Must be computed before the slot is cleared on the next line. It is the second
				// the session would have run out if left idle.
				end = s.last_access + s.keep_alive;
				s = onvif_search_session{};
			}
	}
	if (end < 0)
		return ONVIF_FAULT_InvalidToken;
	return soap_answer(call, el("tse:EndSearchResponse", el("tse:Endpoint", onvif_recording_time_text(end))));
}

/* ================================ event search ================================ */

int32_t Onvif_FindEvents(soap_call &call)
{
	if (int32_t fault = onvif_media_refusal(call, false))
		return fault;
	const soap_node &action = call.action;
	onvif_search_session s;
	const std::string start = request_text(action, "StartPoint", 128), end = request_text(action, "EndPoint", 128);
	if (!start.empty()) {
		// The text is kept beside the parsed time: start-state results repeat the client's own
		// text, while the seconds select the rows.
		s.start_point = onvif_field(start, 64);
		if (onvif_search_parse_time(start.c_str(), &s.start_time) != 0) {
			CAMD_LOG(CLOG_INFO, "[%s] faield to get time_t (startpoint:%s)\n", __func__, s.start_point.c_str());
			// A time that cannot be read does not fail the request; the search goes on as if that
			// point had not been sent.
			s.start_time = 0;
		}
	}
	if (!end.empty()) {
		s.end_point = onvif_field(end, 64);
		if (onvif_search_parse_time(end.c_str(), &s.end_time) != 0) {
			CAMD_LOG(CLOG_INFO, "[%s] faield to get time_t (endpoint:%s)\n", __func__, s.end_point.c_str());
			s.end_time = 0;
		}
	}
	/* Times before 1970 are as good as none. */
	s.start_time = std::max<int64_t>(s.start_time, 0);
	s.end_time = std::max<int64_t>(s.end_time, 0);
	const std::string filter =
		onvif_field(onvif_request_text(action.child("Scope"), "RecordingInformationFilter"), 256);
	for (const char *key : {"TrackToken=", "TrackType="}) {
		size_t at = filter.find(key);
		if (at == std::string::npos)
			continue;
		at += strlen(key);
		CAMD_LOG(CLOG_DEBUG, "[%s] filter %s%s\n", "Recording_information_filter", key,
			 filter.substr(at, filter.find(']', at) - at).c_str());
	}
	s.keep_alive = keep_alive_of(request_text(action, "KeepAliveTime", 32));
	s.max_matches = count_of(request_text(action, "MaxMatches", 32), 1000);
	s.include_start_state = request_text(action, "IncludeStartState", 32).find("true") != std::string::npos;
	const std::string token = open_session(s);
	if (token.empty())
		return ONVIF_FAULT_ResourceProblem;
	return soap_answer(call, el("tse:FindEventsResponse", soap_element("tse:SearchToken", token)));
}

namespace {

const char *topic_name(int32_t topic)
{
	// Ids outside this table give an empty topic text. The strings are literals, so the returned
	// pointer stays valid.
	static constexpr struct {
		int32_t id;
		const char *name;
	} k_topics[] = {
		{ONVIF_TOPIC_JOB_STATE, "tns1:RecordingConfig/JobState"},
		{ONVIF_TOPIC_RECORDING_CONFIG, "tns1:RecordingConfig/RecordingConfiguration"},
		{ONVIF_TOPIC_TRACK_CONFIG, "tns1:RecordingConfig/TrackConfiguration"},
		{ONVIF_TOPIC_RECORDING_STATE, "tns1:RecordingHistory/Recording/State"},
		{ONVIF_TOPIC_TRACK_STATE, "tns1:RecordingHistory/Track/State"},
	};
	for (const auto &t : k_topics)
		if (t.id == topic)
			return t.name;
	return "";
}

/* One event result; message is the row's stored Source and Data. */
std::string event_result(const std::string &recording, const std::string &track, const std::string &time,
			 const char *topic, const std::string &message, bool start_state)
{
	// The time, topic and message go into the markup as they are, so callers must pass them
	// escaped: client texts go through x first, and messages are finished Source and Data
	// elements.
	return "<tt:Result>" + soap_element("tt:RecordingToken", recording) + soap_element("tt:TrackToken", track) +
	       el("tt:Time", time) + "<tt:Event><wsnt:Topic Dialect=\"" ONVIF_NS
	       "/ver10/tev/topicExpression/ConcreteSet\">" +
	       topic + "</wsnt:Topic><wsnt:Message><tt:Message UtcTime=\"" + time +
	       "\" PropertyOperation=\"Changed\">" + message + "</tt:Message></wsnt:Message></tt:Event>" +
	       el("tt:StartStateEvent", start_state ? "true" : "false") + "</tt:Result>";
}

/* The four results of the recording's and its tracks' state at time,
 * appended to out one result an item. */
void add_start_state_results(std::vector<std::string> *out, const std::string &time, bool flag, bool value)
{
	const onvif_recording r = onvif_recording_snapshot().recording[0];
	// The order is fixed, the recording first and then tracks 0 to 2, because event_page addresses
	// these results by index across separate calls.
	out->push_back(event_result(r.token, "", time, "tns1:RecordingHistory/Recording/State",
				    onvif_recording_state_message(r.token, value), flag));
	for (int32_t k = 0; k < 3; k++)
		out->push_back(event_result(r.token, r.tracks[k].token, time, "tns1:RecordingHistory/Track/State",
					    onvif_track_state_message(r.token, r.tracks[k].token, value), flag));
}

/* One page build at a time: two calls on one session must not both hand
 * out the page after the same position. */
std::mutex g_page_lock;

/* The session's current position; -1 once it has ended. */
int32_t session_offset(const std::string &token)
{
	onvif_search_session s;
	return onvif_search_session_get(token, &s) ? s.result_offset : -1;
}

/* Moves the session of token to offset, if it still exists. */
void set_session_offset(const std::string &token, int32_t offset)
{
	// The session is looked up again by token, since its slot may have been freed or reused while
	// the page was being built.
	std::lock_guard guard(g_session_lock);
	for (onvif_search_session &k : g_sessions)
		if (!token.empty() && k.token == token)
			k.result_offset = offset;
}

/* The next page of a session's results. The results are one sequence:
 * the start states when asked for, then the continuous recording's event
 * rows between the two points, in time order (backwards when the end point
 * comes first), at most max_matches in all. The session keeps its position
 * in that sequence; the page says "Completed" when nothing follows it. */
std::string event_page(const onvif_search_session &s, int32_t max_results)
{
	// Needs an end point: with a start but no end the search runs forward.
	const bool backward = s.end_time > 0 && s.start_time > s.end_time;
	std::vector<std::string> start_states;
	if (s.include_start_state) {
		// A backward search has eight start states, four false ones at the start point and four
		// true ones at the end point; a forward search has four true ones at the start point.
		if (backward) {
			add_start_state_results(&start_states, x(s.start_point), true, false);
			add_start_state_results(&start_states, x(s.end_point), true, true);
		} else {
			add_start_state_results(&start_states, x(s.start_point), true, true);
		}
	}
	const int32_t offset = std::max(s.result_offset, 0);
	// What max_matches still permits. With max_matches 10 and offset 8, two results remain, so a
	// request for 16 gets at most 2; once the limit is reached the page is 0.
	const int32_t allowed = std::max(s.max_matches - offset, 0);
	const int32_t page = std::min(std::clamp(max_results, 1, ONVIF_SEARCH_EVENT_PAGE), allowed);
	const int32_t states = static_cast<int32_t>(start_states.size());
	std::string results;
	int32_t n = 0;
	// With four states and a page of three, the first call hands out states 0 to 2, and the second
	// starts at state 3 and fills up with rows.
	for (int32_t k = offset; k < states && n < page; k++, n++)
		results += start_states[static_cast<size_t>(k)];
	bool more = offset + n < states;
	if (onvif_setting_int("sd.continuous") > 0) {
		/* One row beyond the page tells whether anything follows it. */
		const int32_t wanted = page - n;
		int64_t first = s.start_time, second = s.end_time;
		if (!backward && first <= 0 && second > 0)
			first = 1; /* up to the end point from the oldest row */
		// The position counts states and rows together, so the states are taken off to get the row
		// offset: with four states, position 10 skips 6 rows. While states remain the difference
		// is zero or negative and the rows start at 0.
		recdb_query *q = recdb_query_event_by_sql_without_lock(nullptr, "", "", first, second, wanted + 1,
								       std::max(offset - states, 0),
								       RECDB_FROM_CONTINUOUS, 0);
		int32_t read = 0;
		recdb_event_row row{};
		while (q && recdb_get_event_row(q, &row) == 0) {
			// The extra row only sets the flag. It is not added or counted, so the next page
			// begins with it.
			if (read == wanted) {
				more = true;
				break;
			}
			const std::string time = onvif_recording_time_text(row.time);
			results += event_result(row.record_token, row.track_token, time, topic_name(row.topic_id),
						row.info, false);
			read++;
			if (recdb_query_next(q) != 0)
				break;
		}
		recdb_query_free(q);
		n += read;
	} else {
		CAMD_LOG(CLOG_DEBUG, "[%s] no continuous recording: start states only\n", __func__);
	}
	// Reaching max_matches ends the search even if more rows exist, so this must come after the
	// look-ahead.
	if (offset + n >= s.max_matches)
		more = false;
	// Advances by what was really handed out, states and rows together, so the next call continues
	// right behind this page.
	set_session_offset(s.token, offset + n);
	return "<tse:GetEventSearchResultsResponse><tse:ResultList>" +
	       el("tt:SearchState", more ? "Searching" : "Completed") + results +
	       "</tse:ResultList></tse:GetEventSearchResultsResponse>";
}

} // namespace

int32_t Onvif_GetEventSearchResults(soap_call &call)
{
	if (int32_t fault = onvif_media_refusal(call, false))
		return fault;
	const soap_node &action = call.action;
	const std::string token = request_text(action, "SearchToken", 64);
	const int32_t max_results = count_of(request_text(action, "MaxResults", 32), 16);
	onvif_search_session s;
	// Done before waiting for g_page_lock, so the session is refreshed when the request arrives
	// and an unknown token is refused without waiting.
	if (!touch_session(token, &s))
		return ONVIF_FAULT_InvalidToken;
	// Held from the fresh read of the position until event_page has stored the new one; a shorter
	// hold would let two calls return the same page.
	std::lock_guard guard(g_page_lock);
	/* Another call may have moved the session on meanwhile. */
	s.result_offset = session_offset(token);
	// The session may have been ended or swept while this call waited for the lock.
	if (s.result_offset < 0)
		return ONVIF_FAULT_InvalidToken;
	return soap_answer(call, event_page(s, max_results));
}

/* ================================ summary and attributes ================================ */

namespace {

/* The card's files all belong to the first recording: a recording with
 * data or none (the range counts files, which are no recordings). */
int32_t recordings_with_data(const range &r) { return r.count > 0 ? 1 : 0; }

} // namespace

int32_t Onvif_GetRecordingSummary(soap_call &call)
{
	if (int32_t fault = onvif_media_refusal(call, false))
		return fault;
	// The range has usable times even without recordings: both are then the present, and the
	// number of recordings is 0.
	const range r = recording_range();
	return soap_answer(call, "<tse:GetRecordingSummaryResponse><tse:Summary>" + el("tt:DataFrom", r.from) +
				     el("tt:DataUntil", r.until) + el("tt:NumberRecordings", std::to_string(recordings_with_data(r))) +
				     "</tse:Summary></tse:GetRecordingSummaryResponse>");
}

int32_t Onvif_GetRecordingInformation(soap_call &call)
{
	if (int32_t fault = onvif_media_refusal(call, false))
		return fault;
	const soap_node &action = call.action;
	const std::string token = request_text(action, "RecordingToken", 64);
	// An empty token is refused before the lookup because onvif_recording_find would match it to
	// the first unused slot.
	const int32_t index = token.empty() ? -1 : onvif_recording_find(token.c_str());
	if (index < 0)
		return ONVIF_FAULT_InvalidToken;
	return soap_answer(call, el("tse:GetRecordingInformationResponse", onvif_search_recording_information(index, "tse")));
}

int32_t Onvif_GetMediaAttributes(soap_call &call)
{
	if (int32_t fault = onvif_media_refusal(call, false))
		return fault;
	const soap_node &action = call.action;
	const std::string token = request_text(action, "RecordingTokens", 64);
	// Here the token is optional: a request without one is answered with an empty token element,
	// and only a token that names no recording is refused.
	if (!token.empty() && onvif_recording_find(token.c_str()) < 0)
		return ONVIF_FAULT_InvalidToken;
	const range r = recording_range();
	/* The recorder writes its audio as AAC at the capture rate (kHz here). */
	const int32_t rate_hz = onvif_setting_int("audio0.samplerate");
	// The rate is divided down to whole kHz, so 16000 gives 16 and 44100 gives 44; a missing or
	// non-positive setting gives 8.
	const std::string audio = "<tt:AudioAttributes><tt:Bitrate>8</tt:Bitrate><tt:Encoding>AAC</tt:Encoding>" +
				  el("tt:Samplerate", std::to_string(rate_hz > 0 ? rate_hz / 1000 : 8)) +
				  "</tt:AudioAttributes>";
	// Only the token, the times and the audio sample rate vary. The track name, picture size,
	// bitrates and encodings are fixed text and do not follow the settings.
	return soap_answer(call, "<tse:GetMediaAttributesResponse><tse:MediaAttributes>" + soap_element("tt:RecordingToken", token) +
			      "<tt:TrackAttributes><tt:TrackInformation><tt:TrackToken>VideoTrackToken</tt:TrackToken>"
			      "<tt:TrackType>Video</tt:TrackType><tt:Description>VideoTrackToken</tt:Description>" +
			      el("tt:DataFrom", r.from) + el("tt:DataTo", r.until) +
			      "</tt:TrackInformation><tt:VideoAttributes><tt:Bitrate>3</tt:Bitrate><tt:Width>1920"
			      "</tt:Width><tt:Height>1080</tt:Height><tt:Encoding>H264</tt:Encoding><tt:Framerate>30.0"
			      "</tt:Framerate></tt:VideoAttributes>" +
			      audio +
			      "<tt:MetadataAttributes><tt:CanContainPTZ>false</tt:CanContainPTZ><tt:CanContainAnalytics>"
			      "false</tt:CanContainAnalytics><tt:CanContainNotifications>false"
			      "</tt:CanContainNotifications></tt:MetadataAttributes><tt:Extension></tt:Extension>"
			      "</tt:TrackAttributes>" +
			      el("tt:From", r.from) + el("tt:Until", r.until) +
			      "</tse:MediaAttributes></tse:GetMediaAttributesResponse>");
}
