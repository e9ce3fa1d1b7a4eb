/*
 * onvif_recording.cpp - the recording model and the recording control
 * actions.
 *
 * Sections: the model; shared texts; element writers; recordings and
 * tracks; jobs.
 */
#include "onvif/onvif_recording.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "common_functions/common_log.h"
#include "component/events/event_manager.h"
#include "component/recording_db/recording_db.h"
#include "onvif/onvif_service.h"
#include "onvif/soap_entry.h"
#include "onvif/soap_reply.h"
#include "platform/platform.h"

// Keeps one in-memory table of recordings, their tracks and the recording jobs, and answers the
// SOAP requests that read or change it. The table sits behind a single mutex: readers work on a
// copy from onvif_recording_snapshot, writers hand a callback to onvif_recording_edit, and helpers
// used inside a callback take the model as a parameter. Each request handler first lets
// onvif_media_refusal turn the call away, then reads the request, uses the model and builds the
// reply. Event rows and triggers are issued after the lock is released, from text collected during
// the edit where it depends on the model.
#define ONVIF_NS "http://www.onvif.org"

/* ================================ the model ================================ */

namespace {

// The order of the tracks matters: the job state writers report tracks 0 and 1 by index and leave
// out track 2.
onvif_recording initial_recording()
{
	onvif_recording r;
	r.token = "RecordingToken1";
	r.source_id = "SourceId_1";
	r.name = "RecordingToken1";
	r.location = "Location";
	r.description = "Description of source";
	// ONVIF_NS must stay a macro for a string literal, because it is joined to the neighbouring
	// literal at compile time here and in the XML writers.
	r.address = ONVIF_NS "/ver10/schema/Profile";
	r.content = "RecordingContent";
	r.max_retention = "PT0S";
	r.tracks[0] = {"video_track", "Video", "Video", "Idle"};
	r.tracks[1] = {"audio_track", "Audio", "Audio", "Idle"};
	r.tracks[2] = {"meta_track", "Metadata", "Metadata", "Idle"};
	return r;
}

// Fills recording 0 only; the other recordings and the jobs keep their types' default values.
// Throughout the code an empty token marks a slot as unused.
onvif_recording_model initial_model()
{
	onvif_recording_model m;
	m.recording[0] = initial_recording();
	return m;
}

// Guards g_model. It is not recursive, so code already holding it must not call the snapshot,
// edit, find or buffer-writing functions, which take it again.
std::mutex g_model_lock;
/* As the camera records from the start: the recorder may report a file
 * before the ONVIF services first start. */
onvif_recording_model g_model = initial_model();

} // namespace

// Throws away the created jobs and the edited configurations, since the whole model is replaced
// rather than merged.
void onvif_recording_data_init()
{
	std::lock_guard guard(g_model_lock);
	g_model = initial_model();
}

// Returns a copy, so the caller can search it and build long replies without holding the lock. The
// copy does not follow later edits, and changing it has no effect on the shared model.
onvif_recording_model onvif_recording_snapshot()
{
	std::lock_guard guard(g_model_lock);
	return g_model;
}

// Runs change under the lock and passes its result through. There is no rollback: whatever the
// callback wrote before returning a fault stays, so callbacks do their checks first and their
// writes last. References into the model must not outlive the callback.
int32_t onvif_recording_edit(const std::function<int32_t(onvif_recording_model &)> &change)
{
	std::lock_guard guard(g_model_lock);
	return change(g_model);
}

// Exact, case-sensitive match; returns the first index or -1. It takes no lock itself, which makes
// it usable both on a snapshot and inside an edit callback.
int32_t onvif_recording_find_in(const onvif_recording_model &model, const std::string &token)
{
	for (int32_t i = 0; i < ONVIF_RECORDINGS; i++)
		if (model.recording[i].token == token)
			return i;
	return -1;
}

// The index comes from a temporary snapshot and may be out of date by the time it is used. Code
// that goes on to change the model should search again with onvif_recording_find_in inside the
// edit.
int32_t onvif_recording_find(const char *token)
{
	return onvif_recording_find_in(onvif_recording_snapshot(), token ? token : "");
}

/* ================================ shared texts ================================ */

namespace {

std::string x(const std::string &text) { return soap_xml_escape(text); }

// Short name for soap_wrap; the callers here hand it an element name and markup that is already
// built.
constexpr auto el = soap_wrap;

std::string simple_item(const char *name, const std::string &value) { return onvif_simple_item(name, value); }

// Copies as much as fits and always ends with a NUL when there is a buffer; the result counts the
// bytes copied, without the NUL. Ten bytes of text into a buffer of 8 copy 7 and return 7. A null
// buffer or size 0 returns 0, which also keeps size - 1 from wrapping round.
int32_t put(char *buffer, size_t size, const std::string &text)
{
	if (!buffer || size == 0)
		return 0;
	size_t n = std::min(text.size(), size - 1);
	memcpy(buffer, text.data(), n);
	buffer[n] = '\0';
	return static_cast<int32_t>(n);
}

// Counterpart of onvif_recording_find_in for jobs. It takes the model, so it can run inside an
// edit callback without locking again.
int32_t find_job(const onvif_recording_model &m, const std::string &token)
{
	for (int32_t i = 0; i < ONVIF_RECORDING_JOBS; i++)
		if (m.job[i].token == token)
			return i;
	return -1;
}

/* The text of the first child named name (without prefix); false when the
 * request has no such child. */
bool given(const soap_node &element, const char *name, std::string *out, size_t width)
{
	// On a false return *out is left untouched. Callers rely on this to pass stored fields or
	// defaults directly: what the request omits keeps its value.
	if (!element)
		return false;
	soap_node c = element.child(name);
	if (!c)
		return false;
	*out = onvif_field(c.text(), width);
	return true;
}

// Cuts the token to 63 bytes before it is used for a lookup.
std::string request_token(const soap_node &action, const char *part)
{
	return onvif_field(onvif_request_text(action, part), 64);
}

} // namespace

// Escapes the value but not the name, so name has to be text that is already valid inside an XML
// attribute.
std::string onvif_simple_item(const char *name, const std::string &value)
{
	return std::string("<tt:SimpleItem Name=\"") + name + "\" Value=\"" + soap_xml_escape(value) +
	       "\"></tt:SimpleItem>";
}

// Limits text as a char array of width bytes would, with one byte kept for the terminator. With
// width 10, "Active" passes unchanged, while a text of 10 or more bytes is cut to 9. Width 0 means
// no limit; without that test width - 1 would wrap round.
std::string onvif_field(const std::string &s, size_t width)
{
	return width > 0 && s.size() >= width ? s.substr(0, width - 1) : s;
}

// Zero and negative times count as not set and give an empty string instead of a date around 1970.
std::string onvif_recording_time_text(int64_t seconds)
{
	return seconds > 0 ? onvif_utc_text(static_cast<time_t>(seconds)) : std::string();
}

void onvif_recording_trigger(int32_t type, const std::string &text)
{
	TriggerH(type, 0, 3, 0, 0, 0, text.c_str(), static_cast<int32_t>(text.size()), 0, 1);
}

// Stores one notification message in the recording database. source and data are inserted as they
// are, so callers pass finished XML with its values already escaped, for example from
// onvif_simple_item.
void onvif_recording_event_row(int32_t topic, const std::string &recording_token, const std::string &other_token,
			       const char *topic_name, const std::string &source, const std::string &data)
{
	// One clock reading serves both the UtcTime in the message and the time of the row, so the two
	// agree.
	const time_t now = plat_wall_time();
	std::string message = "<wsnt:Topic Dialect=\"" ONVIF_NS "/ver10/tev/topicExpression/ConcreteSet\">" +
			      std::string(topic_name) + "</wsnt:Topic><wsnt:Message><tt:Message UtcTime=\"" +
			      onvif_utc_text(now) + "\"><tt:Source>" + source + "</tt:Source><tt:Data>" + data +
			      "</tt:Data></tt:Message></wsnt:Message>";
	// The width includes the terminator, so at most 2047 bytes are stored.
	message = onvif_field(message, 2048);
	recdb_event_insert(now, recording_token.c_str(), other_token.c_str(), 0, topic, 0, message.c_str());
}

/* ================================ element writers ================================ */

namespace {

// The state written is the mode the caller passes in, which is the job's, not the state kept in
// the track itself.
std::string track_state_xml(const onvif_track &t, const std::string &mode)
{
	return "<tt:Track>" + soap_element("tt:SourceTag", t.token) + "\r\n" + soap_element("tt:Destination", t.description) +
	       "\r\n" + soap_element("tt:State", mode) + "\r\n</tt:Track>\r\n";
}

// Builds the state item of a job event from the model it is given, so a callback can call it right
// after changing the mode and get the new mode. An unknown job token falls back to job 0, which
// keeps the index valid.
std::string job_state_item(const onvif_recording_model &m, const std::string &job_token)
{
	int32_t k = find_job(m, job_token);
	const onvif_recording_job &j = m.job[k < 0 ? 0 : k];
	const onvif_recording &r = m.recording[0];
	// Track 0 is written without a check; track 1 only when it has a token.
	std::string tracks = track_state_xml(r.tracks[0], j.mode);
	if (!r.tracks[1].token.empty())
		tracks += track_state_xml(r.tracks[1], j.mode);
	return "<tt:ElementItem Name=\"Information\"><tt:RecordingJobStateInformation>" +
	       soap_element("tt:RecordingToken", r.token) + "\r\n" + soap_element("tt:State", j.mode) +
	       "\r\n<tt:Sources><tt:SourceToken Type=\"" + x(j.source_type) + "\">" +
	       soap_element("tt:Token", j.source_token) + "</tt:SourceToken>\r\n" + soap_element("tt:State", j.mode) +
	       "\r\n<tt:Tracks>" + tracks +
	       "</tt:Tracks>\r\n</tt:Sources>\r\n</tt:RecordingJobStateInformation>\r\n</tt:ElementItem>\r\n";
}

std::string recording_configuration_item(const onvif_recording &r)
{
	return "<tt:ElementItem Name=\"Configuration\"><tt:RecordingConfiguration><tt:Source>" +
	       soap_element("tt:SourceId", r.source_id) + "\r\n" + soap_element("tt:Name", r.name) + "\r\n" +
	       soap_element("tt:Location", r.location) + "\r\n" + soap_element("tt:Description", r.description) +
	       "\r\n" + soap_element("tt:Address", r.address) + "\r\n</tt:Source>\r\n" +
	       soap_element("tt:Content", r.content) + "\r\n" + soap_element("tt:MaximumRetentionTime", r.max_retention) +
	       "\r\n</tt:RecordingConfiguration>\r\n</tt:ElementItem>\r\n";
}

// Gives an empty string when no track has the token, so an unknown track adds nothing to the event
// data.
std::string track_configuration_item(const onvif_recording &r, const std::string &track_token)
{
	std::string out;
	for (int32_t t = 0; t < 3; t++)
		if (r.tracks[t].token == track_token)
			out += "<tt:ElementItem Name=\"Configuration\"><tt:TrackConfiguration>" +
			       soap_element("tt:TrackType", r.tracks[t].type) + "\r\n" + soap_element("tt:Description", r.tracks[t].description) +
			       "\r\n</tt:TrackConfiguration>\r\n</tt:ElementItem>\r\n";
	return out;
}

// Like the state item, falls back to job 0 for an unknown token instead of returning nothing.
std::string job_configuration_item(const onvif_recording_model &m, const std::string &job_token)
{
	int32_t k = find_job(m, job_token);
	const onvif_recording_job &j = m.job[k < 0 ? 0 : k];
	return "<tt:ElementItem Name=\"Configuration\"><tt:RecordingJobConfiguration>" +
	       soap_element("tt:RecordingToken", j.recording_token) + "\r\n" + soap_element("tt:Mode", j.mode) + "\r\n" +
	       soap_element("tt:Priority", j.priority) + "\r\n<tt:Source><tt:SourceToken Type=\"" + x(j.source_type) +
	       "\">\r\n" + soap_element("tt:Token", j.source_token) +
	       "\r\n</tt:SourceToken>\r\n</tt:Source>\r\n</tt:RecordingJobConfiguration>\r\n</tt:ElementItem>\r\n";
}

} // namespace

// Null job_token is treated as empty. The result is the length written, cut to the buffer as in
// put.
int32_t onvif_recording_job_state_item(char *buffer, size_t size, const char *job_token)
{
	return put(buffer, size, job_state_item(onvif_recording_snapshot(), job_token ? job_token : ""));
}

// For an unknown recording this returns 0 before touching the buffer, so the caller must go by the
// result and not read the buffer's old contents.
int32_t onvif_recording_configuration_item(char *buffer, size_t size, const char *recording_token)
{
	onvif_recording_model m = onvif_recording_snapshot();
	int32_t i = onvif_recording_find_in(m, recording_token ? recording_token : "");
	if (i < 0)
		return 0;
	return put(buffer, size, recording_configuration_item(m.recording[i]));
}

// Two cases give 0: an unknown recording leaves the buffer untouched, while a known recording
// without that track writes an empty string.
int32_t onvif_track_configuration_item(char *buffer, size_t size, const char *recording_token,
				       const char *track_token)
{
	onvif_recording_model m = onvif_recording_snapshot();
	int32_t i = onvif_recording_find_in(m, recording_token ? recording_token : "");
	if (i < 0)
		return 0;
	return put(buffer, size, track_configuration_item(m.recording[i], track_token ? track_token : ""));
}

int32_t onvif_recording_job_configuration_item(char *buffer, size_t size, const char *job_token)
{
	return put(buffer, size, job_configuration_item(onvif_recording_snapshot(), job_token ? job_token : ""));
}

// prefix names the outer element's namespace: "tt" inside the job list, "trc" in the direct
// answers. The Type attribute follows the profile flag, not the job's stored source_type.
std::string onvif_recording_job_configuration(const onvif_recording_model &m, int32_t job, const char *prefix,
					      bool profile)
{
	// An index outside 0..ONVIF_RECORDING_JOBS-1 is read as job 0, so -1 from a failed search
	// cannot index before the array.
	const onvif_recording_job &j = m.job[job < 0 || job >= ONVIF_RECORDING_JOBS ? 0 : job];
	return std::string("<") + prefix + ":JobConfiguration>" + soap_element("tt:RecordingToken", j.recording_token) +
	       soap_element("tt:Mode", j.mode) + soap_element("tt:Priority", j.priority) +
	       "<tt:Source><tt:SourceToken Type=\"" ONVIF_NS "/ver10/schema/" + (profile ? "Profile" : "Receiver") +
	       "\">" + soap_element("tt:Token", j.source_token) + "</tt:SourceToken></tt:Source></" + prefix +
	       ":JobConfiguration>";
}

/* ================================ recordings and tracks ================================ */

namespace {

std::string configuration_xml(const onvif_recording &r)
{
	return "<tt:Source>" + soap_element("tt:SourceId", r.source_id) + soap_element("tt:Name", r.name) +
	       soap_element("tt:Location", r.location) + soap_element("tt:Description", r.description) +
	       soap_element("tt:Address", r.address) + "</tt:Source>" + soap_element("tt:Content", r.content) +
	       soap_element("tt:MaximumRetentionTime", r.max_retention);
}

std::string tracks_xml(const onvif_recording &r)
{
	std::string out;
	for (int32_t t = 0; t < 3; t++) {
		const onvif_track &k = r.tracks[t];
		// A recording without a first track is treated as having no tracks, while a later gap is
		// just skipped. Tokens "v", "", "m" list v and m; "", "a", "m" list nothing.
		if (k.token.empty()) {
			if (t == 0)
				break;
			continue;
		}
		out += "<tt:Track>" + soap_element("tt:TrackToken", k.token) + "<tt:Configuration>" +
		       soap_element("tt:TrackType", k.type) + soap_element("tt:Description", k.description) +
		       "</tt:Configuration></tt:Track>";
	}
	return out;
}

} // namespace

int32_t Onvif_GetRecordings(soap_call &call)
{
	if (int32_t fault = onvif_media_refusal(call, false))
		return fault;
	onvif_recording_model m = onvif_recording_snapshot();
	std::string items;
	for (const onvif_recording &r : m.recording)
		if (!r.token.empty())
			items += "<trc:RecordingItem>" + soap_element("tt:RecordingToken", r.token) +
				 el("tt:Configuration", configuration_xml(r)) + el("tt:Tracks", tracks_xml(r)) +
				 "</trc:RecordingItem>";
	return soap_answer(call, el("trc:GetRecordingsResponse", items));
}

int32_t Onvif_GetRecordingConfiguration(soap_call &call)
{
	if (int32_t fault = onvif_media_refusal(call, false))
		return fault;
	const soap_node &action = call.action;
	std::string token = request_token(action, "RecordingToken");
	if (token.empty())
		return ONVIF_FAULT_NoRecording;
	onvif_recording_model m = onvif_recording_snapshot();
	// This lookup ignores case, unlike onvif_recording_find_in, so "recordingtoken1" finds
	// RecordingToken1 here but not in the track requests.
	for (const onvif_recording &r : m.recording)
		if (!r.token.empty() && strcasecmp(r.token.c_str(), token.c_str()) == 0)
			return soap_answer(call, el("trc:GetRecordingConfigurationResponse",
						el("trc:RecordingConfiguration", configuration_xml(r))));
	return ONVIF_FAULT_NoRecording;
}

int32_t Onvif_SetRecordingConfiguration(soap_call &call)
{
	if (int32_t fault = onvif_media_refusal(call, false))
		return fault;
	const soap_node &action = call.action;
	std::string token = request_token(action, "RecordingToken");
	soap_node cfg = action.child("RecordingConfiguration");
	soap_node source = cfg ? cfg.child("Source") : soap_node();
	std::string chosen, item;
	onvif_recording_edit([&](onvif_recording_model &m) {
		int32_t i = token.empty() ? 0 : onvif_recording_find_in(m, token);
		// An empty or unknown token selects recording 0, so this request is never refused for its
		// token.
		onvif_recording &r = m.recording[i == 1 || i == 2 ? i : 0];
		// Each call writes straight into the stored recording, and fields missing from the request
		// keep their old value. The widths bound the stored text: 256 keeps at most 255 bytes.
		given(source, "SourceId", &r.source_id, 256);
		given(source, "Name", &r.name, 128);
		given(source, "Location", &r.location, 128);
		given(source, "Description", &r.description, 128);
		given(source, "Address", &r.address, 256);
		given(cfg, "Content", &r.content, 128);
		given(cfg, "MaximumRetentionTime", &r.max_retention, 128);
		// The token of the recording really changed is kept for the event, since the request's own
		// token may be empty or unknown. The item is built after the writes, so the event carries
		// the new configuration.
		chosen = r.token;
		item = recording_configuration_item(r);
		return 0;
	});
	onvif_recording_event_row(ONVIF_TOPIC_RECORDING_CONFIG, chosen, "", "tns1:RecordingConfig/RecordingConfiguration",
				  simple_item("RecordingToken", chosen), item);
	std::string text = chosen + " Recording";
	CAMD_LOG(CLOG_DEBUG, "[%s] event_string: [%s]\n", __func__, text.c_str());
	onvif_recording_trigger(25, text);
	return soap_answer(call, "<trc:SetRecordingConfigurationResponse/>");
}

int32_t Onvif_GetTrackConfiguration(soap_call &call)
{
	if (int32_t fault = onvif_media_refusal(call, false))
		return fault;
	const soap_node &action = call.action;
	std::string rec = request_token(action, "RecordingToken"), track = request_token(action, "TrackToken");
	onvif_recording_model m = onvif_recording_snapshot();
	// An empty token is refused before the search, because an unused recording slot also has an
	// empty token and would match. The recording is checked before the track, so with both wrong
	// the client gets NoRecording.
	int32_t i = rec.empty() ? -1 : onvif_recording_find_in(m, rec);
	if (i < 0)
		return ONVIF_FAULT_NoRecording;
	for (const onvif_track &t : m.recording[i].tracks)
		if (!track.empty() && t.token == track)
			return soap_answer(call, "<trc:GetTrackConfigurationResponse><trc:TrackConfiguration>" +
						     soap_element("tt:TrackType", t.type) + soap_element("tt:Description", t.description) +
						     "</trc:TrackConfiguration></trc:GetTrackConfigurationResponse>");
	return ONVIF_FAULT_NoTrack;
}

int32_t Onvif_SetTrackConfiguration(soap_call &call)
{
	if (int32_t fault = onvif_media_refusal(call, false))
		return fault;
	const soap_node &action = call.action;
	std::string rec = request_token(action, "RecordingToken"), track = request_token(action, "TrackToken");
	soap_node cfg = action.child("TrackConfiguration");
	// Both values are parsed before the edit, so the lock is held only for the checks and the
	// writes.
	std::string type, description;
	bool has_type = given(cfg, "TrackType", &type, 16);
	bool has_description = given(cfg, "Description", &description, 32);
	std::string item;
	int32_t result = onvif_recording_edit([&](onvif_recording_model &m) {
		int32_t i = rec.empty() ? -1 : onvif_recording_find_in(m, rec);
		// The casts give the lambda one deduced return type; a fault enumerator beside the plain 0
		// would not compile.
		if (i < 0)
			return static_cast<int32_t>(ONVIF_FAULT_NoRecording);
		// Points into the shared model, so it is valid only while this callback runs.
		onvif_track *t = nullptr;
		for (onvif_track &k : m.recording[i].tracks)
			if (!track.empty() && k.token == track && !t)
				t = &k;
		if (!t)
			return static_cast<int32_t>(ONVIF_FAULT_NoTrack);
		// Compared case-sensitively, and only Video and Audio are accepted. The test comes before
		// both writes, so a bad type also leaves the description unchanged.
		if (has_type && type != "Video" && type != "Audio")
			return static_cast<int32_t>(ONVIF_FAULT_BadConfiguration);
		if (has_type)
			t->type = type;
		if (has_description)
			t->description = description;
		// Built after the writes and under the lock, so the event shows the values this request
		// stored even if another edit follows at once.
		item = track_configuration_item(m.recording[i], track);
		return 0;
	});
	if (result != 0)
		return result;
	onvif_recording_event_row(ONVIF_TOPIC_TRACK_CONFIG, rec, track, "tns1:RecordingConfig/TrackConfiguration",
				  simple_item("RecordingToken", rec) + simple_item("TrackToken", track), item);
	onvif_recording_trigger(26, rec + " " + track);
	return soap_answer(call, "<trc:SetTrackConfigurationResponse/>");
}

/* ================================ jobs ================================ */

int32_t Onvif_GetRecordingJobs(soap_call &call)
{
	if (int32_t fault = onvif_media_refusal(call, false))
		return fault;
	onvif_recording_model m = onvif_recording_snapshot();
	std::string items;
	// Walks by index, since onvif_recording_job_configuration needs the slot number. Jobs appear
	// in slot order, not in order of creation.
	for (int32_t k = 0; k < ONVIF_RECORDING_JOBS; k++)
		if (!m.job[k].token.empty())
			items += "<trc:JobItem>" + soap_element("tt:JobToken", m.job[k].token) +
				 onvif_recording_job_configuration(m, k, "tt", true) + "</trc:JobItem>";
	return soap_answer(call, el("trc:GetRecordingJobsResponse", items));
}

// Assembles the job outside the lock, then claims a slot and stores it in one edit, so two
// simultaneous requests cannot take the same slot.
int32_t Onvif_CreateRecordingJob(soap_call &call)
{
	if (int32_t fault = onvif_media_refusal(call, false))
		return fault;
	const soap_node &action = call.action;
	soap_node cfg = action.child("JobConfiguration");
	onvif_recording_job j;
	given(cfg, "RecordingToken", &j.recording_token, 128);
	given(cfg, "Mode", &j.mode, 10);
	given(cfg, "Priority", &j.priority, 10);
	given(cfg, "AutoCreateReceiver", &j.auto_create_receiver, 32);
	bool profile = false;
	if (soap_node source = cfg ? cfg.child("Source") : soap_node()) {
		if (soap_node st = source.child("SourceToken")) {
			const char *type = st.attribute("Type");
			j.source_type = onvif_field(type ? type : "", 128);
			// Decides only the Type written in the reply: Profile when the given type contains
			// "schema/Profile", otherwise Receiver, also when the request has no Source.
			profile = j.source_type.find("schema/Profile") != std::string::npos;
			given(st, "Token", &j.source_token, 32);
		}
		// AutoCreateReceiver is accepted directly under JobConfiguration or inside Source. The
		// first place wins, and "false" is used when neither gives a value.
		if (j.auto_create_receiver.empty())
			given(source, "AutoCreateReceiver", &j.auto_create_receiver, 32);
	}
	if (j.auto_create_receiver.empty())
		j.auto_create_receiver = "false";
	if (j.source_token.empty())
		j.source_token = "profile1";
	int32_t slot = -1;
	std::string config;
	onvif_recording_model after;
	onvif_recording_edit([&](onvif_recording_model &m) {
		// The slot < 0 condition stops at the first free slot. With slot 0 taken and slot 1 free,
		// slot becomes 1.
		for (int32_t k = 0; k < ONVIF_RECORDING_JOBS && slot < 0; k++)
			if (m.job[k].token.empty())
				slot = k;
		if (slot >= 0) {
			// The token is derived from the slot, so slot 1 gives "rc_job2" and no two stored jobs
			// share a token. After a delete, the next job in that slot gets the same token again.
			j.token = "rc_job" + std::to_string(slot + 1);
			m.job[slot] = j;
		}
		// Copied under the same lock as the store, so the reply describes the job as created even
		// if another request changes or deletes it meanwhile.
		after = m;
		return 0;
	});
	/* Every slot taken: no job was made, so no token may be answered. */
	if (slot < 0)
		return static_cast<int32_t>(ONVIF_FAULT_MaxRecordingJobs);
	CAMD_LOG(CLOG_DEBUG, "[%s] update jogstate [%s]\n", __func__, j.token.c_str());
	onvif_recording_trigger(23, j.token + " " + j.mode);
	return soap_answer(call, "<trc:CreateRecordingJobResponse>" + soap_element("trc:JobToken", after.job[slot].token) +
				     onvif_recording_job_configuration(after, slot, "trc", profile) +
				     "</trc:CreateRecordingJobResponse>");
}

int32_t Onvif_DeleteRecordingJob(soap_call &call)
{
	if (int32_t fault = onvif_media_refusal(call, false))
		return fault;
	const soap_node &action = call.action;
	std::string token = request_token(action, "JobToken");
	// An empty token must not reach find_job, where it would match a free slot. Empty and unknown
	// tokens change nothing and get the same answer as a real delete, so a repeated request does
	// no harm.
	if (!token.empty())
		onvif_recording_edit([&](onvif_recording_model &m) {
			if (int32_t k = find_job(m, token); k >= 0)
				m.job[k] = onvif_recording_job{};
			return 0;
		});
	return soap_answer(call, "<trc:DeleteRecordingJobResponse/>");
}

int32_t Onvif_GetRecordingJobConfiguration(soap_call &call)
{
	if (int32_t fault = onvif_media_refusal(call, false))
		return fault;
	const soap_node &action = call.action;
	std::string token = request_token(action, "JobToken");
	onvif_recording_model m = onvif_recording_snapshot();
	// A request without a token is answered with job 0; a token that matches no job is a fault.
	int32_t k = token.empty() ? 0 : find_job(m, token);
	if (k < 0)
		return ONVIF_FAULT_NoRecordingJob;
	return soap_answer(call, el("trc:GetRecordingJobConfigurationResponse",
				onvif_recording_job_configuration(m, k, "trc", true)));
}

int32_t Onvif_SetRecordingJobConfiguration(soap_call &call)
{
	if (int32_t fault = onvif_media_refusal(call, false))
		return fault;
	const soap_node &action = call.action;
	std::string token = request_token(action, "JobToken");
	soap_node cfg = action.child("JobConfiguration");
	std::string rec, mode, priority, type, source_token;
	// The flags tell a missing element from one that was sent, so that only the parts present in
	// the request replace stored values.
	const bool has_rec = given(cfg, "RecordingToken", &rec, 64);
	const bool has_mode = given(cfg, "Mode", &mode, 32);
	const bool has_priority = given(cfg, "Priority", &priority, 32);
	bool has_type = false, has_source = false;
	if (soap_node st = cfg ? cfg.child("Source").child("SourceToken") : soap_node()) {
		if (const char *t = st.attribute("Type")) {
			type = onvif_field(t, 64);
			has_type = true;
		}
		has_source = given(st, "Token", &source_token, 64);
	}
	std::string config;
	int32_t result = onvif_recording_edit([&](onvif_recording_model &m) {
		int32_t k = find_job(m, token);
		if (k < 0)
			return static_cast<int32_t>(ONVIF_FAULT_NoRecordingJob);
		// The job is looked up first, then the recording, both before the first write. A request
		// refused here leaves the job as it was.
		if (onvif_recording_find_in(m, rec) < 0)
			return static_cast<int32_t>(ONVIF_FAULT_BadConfiguration);
		onvif_recording_job &j = m.job[k];
		// The text is cut a second time to the width the job field uses when a job is created: a
		// mode read with width 32 is stored with width 10, so at most 9 bytes remain.
		if (has_rec)
			j.recording_token = onvif_field(rec, 128);
		if (has_mode)
			j.mode = onvif_field(mode, 10);
		if (has_priority)
			j.priority = onvif_field(priority, 10);
		if (has_source)
			j.source_token = onvif_field(source_token, 32);
		if (has_type)
			j.source_type = onvif_field(type, 128);
		// Built inside the edit so the reply shows exactly what this request stored.
		config = onvif_recording_job_configuration(m, k, "trc", true);
		return 0;
	});
	if (result != 0)
		return result;
	std::string text = token + " job";
	CAMD_LOG(CLOG_DEBUG, "[%s] l_event_string=%s\n", __func__, text.c_str());
	onvif_recording_trigger(28, text);
	return soap_answer(call, el("trc:SetRecordingJobConfigurationResponse", config));
}

int32_t Onvif_SetRecordingJobMode(soap_call &call)
{
	if (int32_t fault = onvif_media_refusal(call, false))
		return fault;
	const soap_node &action = call.action;
	std::string token = request_token(action, "JobToken");
	std::string mode = onvif_field(onvif_request_text(action, "Mode"), 32);
	CAMD_LOG(CLOG_DEBUG, "[%s] job_token=%s mode=%s\n", __func__, token.c_str(), mode.c_str());
	std::string recording_token, data;
	int32_t result = onvif_recording_edit([&](onvif_recording_model &m) {
		int32_t k = find_job(m, token);
		if (k < 0)
			return static_cast<int32_t>(ONVIF_FAULT_NoRecordingJob);
		// Exact match on the two modes; "active" in lower case is refused. The job is checked
		// first, so an unknown token is reported even when the mode is wrong too.
		if (mode != "Idle" && mode != "Active")
			return static_cast<int32_t>(ONVIF_FAULT_BadMode);
		m.job[k].mode = mode;
		recording_token = m.job[k].recording_token;
		// Runs after the mode is stored, so both the State item and the job state report the new
		// mode. The model is passed on because taking a snapshot here would lock the mutex twice.
		data = simple_item("State", mode) + job_state_item(m, token);
		return 0;
	});
	if (result != 0)
		return result;
	onvif_recording_event_row(ONVIF_TOPIC_JOB_STATE, recording_token, token, "tns1:RecordingConfig/JobState",
				  simple_item("RecordingJobToken", token), data);
	// Uses the same type and text form as job creation, "rc_job1 Active" for example, so listeners
	// get a job's first mode and its later changes alike.
	onvif_recording_trigger(23, token + " " + mode);
	return soap_answer(call, "<trc:SetRecordingJobModeResponse/>");
}

int32_t Onvif_GetRecordingJobState(soap_call &call)
{
	if (int32_t fault = onvif_media_refusal(call, false))
		return fault;
	const soap_node &action = call.action;
	/* The token's element is taken by its local name: clients write it
	 * with the service's prefix. */
	std::string token = onvif_field(onvif_request_exact(action, "JobToken"), 64);
	onvif_recording_model m = onvif_recording_snapshot();
	// Unlike the job configuration request, an empty token is a fault here and does not mean job
	// 0.
	int32_t k = token.empty() ? -1 : find_job(m, token);
	if (k < 0)
		return ONVIF_FAULT_NoRecordingJob;
	const onvif_recording_job &j = m.job[k];
	const onvif_recording &r = m.recording[0];
	// The tracks have no separate recording state in this reply: each reports the mode of the job.
	auto track = [&](const onvif_track &t) {
		return "<tt:Track>" + soap_element("tt:SourceTag", t.token) + soap_element("tt:Destination", t.description) +
		       soap_element("tt:State", j.mode) + "</tt:Track>";
	};
	std::string tracks = track(r.tracks[0]);
	if (!r.tracks[1].token.empty())
		tracks += track(r.tracks[1]);
	return soap_answer(call, "<trc:GetRecordingJobStateResponse><trc:State>" +
				     soap_element("tt:RecordingToken", j.recording_token) + soap_element("tt:State", j.mode) +
				     "<tt:Sources><tt:SourceToken Type=\"" ONVIF_NS "/ver10/schema/Profile\">" +
				     soap_element("tt:Token", j.source_token) + "</tt:SourceToken>" + soap_element("tt:State", j.mode) +
				     el("tt:Tracks", tracks) + "</tt:Sources></trc:State></trc:GetRecordingJobStateResponse>");
}

// The answer is fixed text and does not look at the model, so the spare counts do not change as
// jobs are created or deleted.
int32_t Onvif_GetRecordingOptions(soap_call &call)
{
	if (int32_t fault = onvif_media_refusal(call, false))
		return fault;
	return soap_answer(call, "<trc:GetRecordingOptionsResponse><trc:Options><trc:Job Spare=\"1\" "
			     "CompatibleSources=\"profile1\"></trc:Job><trc:Track SpareTotal=\"1\" SpareVideo=\"1\" "
			     "SpareAudio=\"0\" SpareMetadata=\"0\"></trc:Track></trc:Options>"
			     "</trc:GetRecordingOptionsResponse>");
}
