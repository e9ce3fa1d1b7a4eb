/*
 * onvif_replay.cpp - recording-state events and the replay service.
 *
 * Sections: state events; replay.
 */
#include "onvif/onvif_replay.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "common_functions/common_function.h"
#include "common_functions/common_log.h"
#include "component/recording_db/recording_db.h"
#include "onvif/onvif_recording.h"
#include "onvif/onvif_service.h"
#include "onvif/soap_entry.h"
#include "onvif/soap_reply.h"

/* ================================ state events ================================ */

namespace {

// Turns the recorder's start and close reports into a trigger, index rows and a remembered
// open-file state, and answers the replay actions. The recorder calls in through
// onvif_record_state_ops; both reports settle their time with event_time, but only the recording
// report changes g_open and g_open_start, which the search service reads through
// onvif_recording_open_file. The replay actions pass onvif_media_refusal first, then build a
// playback address from the first recording's stamp or read and store g_session_timeout. Each of
// the two mutexes guards its own state, and no function here holds both at once.
std::string item(const char *name, const std::string &value) { return onvif_simple_item(name, value); }

// Only a start can take its time from the name, because the stamp there is the second the file
// began; a close falls back to the reported seconds.
int64_t event_time(int32_t started, const char *file_name, int64_t seconds)
{
	// A name must have at least 14 characters, which also keeps the memcpy below inside the
	// string. A name beginning 20240102030405 gives 2 January 2024, 03:04:05.
	if (!started || !file_name || strlen(file_name) <= 13)
		return seconds;
	char stamp[15];
	memcpy(stamp, file_name, 14);
	stamp[14] = '\0';
	int64_t t = 0;
	return common_parse_time_string(stamp, &t) ? t : seconds;
}

/* The file the recorder writes now: its reports are the only word of it
 * before the index has its row. */
std::mutex g_open_lock;
// Changed together with g_open_start under g_open_lock, so a reader gets a flag and a start from
// the same report.
bool g_open = false;
int64_t g_open_start = 0;

std::string recording_token()
{
	return onvif_recording_snapshot().recording[0].token;
}

} // namespace

std::string onvif_recording_state_message(const std::string &recording_token, bool recording)
{
	return "<tt:Source>" + item("RecordingToken", recording_token) + "</tt:Source><tt:Data>" +
	       item("IsRecording", recording ? "true" : "false") + "</tt:Data>";
}

std::string onvif_track_state_message(const std::string &recording_token, const std::string &track_token,
				      bool present)
{
	return "<tt:Source>" + item("RecordingToken", recording_token) + item("Track", track_token) +
	       "</tt:Source><tt:Data>" + item("IsDataPresent", present ? "true" : "false") + "</tt:Data>";
}

int32_t onvif_recording_state_event(int32_t started, const char *file_name, int64_t seconds, int32_t kind)
{
	const int64_t t = event_time(started, file_name, seconds);
	{
		// The block ends before the trigger and the insert, so the lock is not held during those
		// calls. Setting the state first lets the search service count the file before its row
		// exists.
		std::lock_guard guard(g_open_lock);
		g_open = started != 0;
		// A close stores its own time here, so the value is a file start only while g_open is
		// true.
		g_open_start = t;
	}
	const std::string token = recording_token();
	onvif_recording_trigger(29, token + (started ? " true" : " false"));
	// The empty track argument marks a row about the recording itself; onvif_track_state_event
	// passes a track token in that place.
	return recdb_event_insert(t, token.c_str(), "", started ? 1 : 2, ONVIF_TOPIC_RECORDING_STATE, kind,
				  onvif_recording_state_message(token, started != 0).c_str());
}

int32_t onvif_track_state_event(int32_t started, const char *file_name, int64_t seconds, int32_t kind)
{
	const int64_t t = event_time(started, file_name, seconds);
	// One copy of the model serves all three rows, so they carry the same recording token even if
	// the model is rebuilt during the loop.
	const onvif_recording r = onvif_recording_snapshot().recording[0];
	int32_t result = -1;
	for (int32_t k = 0; k < 3; k++) {
		const std::string &track = r.tracks[k].token;
		result = recdb_event_insert(t, r.token.c_str(), track.c_str(), started ? 1 : 2,
					    ONVIF_TOPIC_TRACK_STATE, kind,
					    onvif_track_state_message(r.token, track, started != 0).c_str());
	}
	return result;
}

bool onvif_recording_open_file(int64_t *start)
{
	std::lock_guard guard(g_open_lock);
	// The start is optional and is written even when the answer is false, so callers must check
	// the result before using it.
	if (start)
		*start = g_open_start;
	return g_open;
}

const record_state_ops onvif_record_state_ops = {
	.recording_state = onvif_recording_state_event,
	.track_state = onvif_track_state_event,
};

/* ================================ replay ================================ */

namespace {

std::mutex g_timeout_lock;
// Empty means no client has set a time-out; Onvif_GetReplayConfiguration then answers PT60S.
std::string g_session_timeout;

/* The stamp of the card's first recording ("" when it has none). */
std::string first_recording_name()
{
	recdb_query *q = recdb_query_record(0, 0);
	if (!q) {
		CAMD_LOG(CLOG_DEBUG, "[%s] Failed SQL\n", "GetRecordFile");
		return "";
	}
	recdb_record_row row{};
	std::string name;
	if (recdb_get_record_row(q, &row) == 0) {
		CAMD_LOG(CLOG_DEBUG,
			 "[%s] record_data [time:%lu path:%s filename:%s type:%d from:%d event_name:%s condname:%s]\n",
			 "GetRecordFile", static_cast<unsigned long>(row.f_rec_time), row.path, row.file_name, row.type,
			 row.from, row.event_name, row.cond_name);
		// Keeps at most the 14 stamp characters and copies them, so the name outlives the query
		// freed below.
		name.assign(row.file_name, strnlen(row.file_name, 14));
	}
	recdb_query_free(q);
	return name;
}

} // namespace

void onvif_replay_reset()
{
	{
		std::lock_guard guard(g_timeout_lock);
		g_session_timeout.clear();
	}
	std::lock_guard guard(g_open_lock);
	g_open = false;
	g_open_start = 0;
}

int32_t Onvif_GetReplayUri(soap_call &call)
{
	if (int32_t fault = onvif_media_refusal(call, false))
		return fault;
	const soap_node &action = call.action;
	std::string token = onvif_field(onvif_request_text(action, "RecordingToken"), 64), protocol;
	if (soap_node setup = action.child("StreamSetup")) {
		for (soap_node c = setup.first_child(); c; c = c.next_sibling()) {
			std::string_view name = c.local_name();
			if (name.find("Transport") != std::string_view::npos &&
			    name.find("Stream") == std::string_view::npos)
				protocol = onvif_field(onvif_request_text(c, "Protocol"), 16);
		}
	}
	if (onvif_recording_find(token.c_str()) < 0)
		return ONVIF_FAULT_NoRecording;
	/* Without a recording there is nothing to replay: an address without
	 * a name would play nothing. */
	const std::string name = first_recording_name();
	if (name.empty())
		return ONVIF_FAULT_NoRecording;
	std::string address, http_port;
	onvif_get_ip_and_port(&address, &http_port);
	// The comparison is exact: any other protocol text, or none, selects the RTSP address and
	// port.
	const bool http = protocol == "HTTP";
	const std::string port = onvif_setting(http ? "http.port" : "rtsp.port", 10);
	// For a first file stamped 20240102030405 the path is /playback/20240102030405, without the
	// rest of the file name.
	const std::string uri = std::string(http ? "http://" : "rtsp://") + address + ":" + port + "/playback/" + name;
	call.reply.open("trp:GetReplayUriResponse")
		.element("trp:Uri", onvif_field(uri, 1024))
		.close("trp:GetReplayUriResponse");
	return SOAP_OK;
}

int32_t Onvif_GetReplayConfiguration(soap_call &call)
{
	if (int32_t fault = onvif_media_refusal(call, false))
		return fault;
	std::string timeout;
	{
		// The text is copied under the lock, and the reply is built after it is released.
		std::lock_guard guard(g_timeout_lock);
		timeout = g_session_timeout.empty() ? "PT60S" : g_session_timeout;
	}
	call.reply.raw("<trp:GetReplayConfigurationResponse><trp:Configuration>")
		.element("tt:SessionTimeout", timeout)
		.raw("</trp:Configuration></trp:GetReplayConfigurationResponse>");
	return SOAP_OK;
}

int32_t Onvif_SetReplayConfiguration(soap_call &call)
{
	if (int32_t fault = onvif_media_refusal(call, false))
		return fault;
	const soap_node &action = call.action;
	for (soap_node c = action.first_child(); c; c = c.next_sibling()) {
		if (c.local_name().find("Configuration") == std::string_view::npos)
			continue;
		for (soap_node t = c.first_child(); t; t = t.next_sibling())
			if (t.local_name().find("SessionTimeout") != std::string_view::npos) {
				std::lock_guard guard(g_timeout_lock);
				// The text is stored as sent, without parsing, in at most 9 characters; PT120S
				// fits. With several matching elements the last one stays.
				g_session_timeout = onvif_field(t.text(), 10);
			}
	}
	call.reply.raw("<trp:SetReplayConfigurationResponse/>");
	return SOAP_OK;
}
