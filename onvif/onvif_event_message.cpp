/*
 * onvif_event_message.cpp - notification messages of the subscriptions.
 *
 * Sections: texts; bodies; the message passes; the metadata track.
 */
#include "onvif/onvif_event_message.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "common_functions/common_log.h"
#include "component/events/event_manager.h"
#include "component/media/protocol_rtp.h"
#include "component/events/smart_event.h"
#include "onvif/onvif_profile.h"
#include "onvif/onvif_recording.h"
#include "onvif/onvif_replay.h"
#include "onvif/onvif_service.h"
#include "onvif/onvif_subscription.h"
#include "onvif/soap_reply.h"

namespace {

/* ================================ texts ================================ */

#define CONCRETE_DIALECT "http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet"
#define SIMPLE_DIALECT "http://docs.oasis-open.org/wsn/t-1/TopicExpression/Simple"
#define TIMER_TRIGGER 8

std::vector<std::string> words_of(const std::string &text)
{
	std::vector<std::string> words;
	size_t at = 0;
	while (at < text.size()) {
		size_t end = text.find(' ', at);
		if (end == std::string::npos)
			end = text.size();
		if (end > at)
			words.push_back(text.substr(at, end - at));
		at = end + 1;
	}
	return words;
}

std::string item(const std::string &name, const std::string &value, const char *nl)
{
	return "<tt:SimpleItem Name=\"" + soap_xml_escape(name) + "\" Value=\"" + soap_xml_escape(value) +
	       "\"></tt:SimpleItem>" + nl;
}

/* The state a change reports: a recording's "token true|false" gives its
 * last word, anything else the leading number. */
int32_t state_number(const std::string &text)
{
	std::vector<std::string> words = words_of(text);
	if (!words.empty() && (words.back() == "true" || words.back() == "false"))
		return words.back() == "true" ? 1 : 0;
	return static_cast<int32_t>(strtol(text.c_str(), nullptr, 10));
}

/* The token of input or relay index of the profile model, "" for none. */
std::string point_token(int32_t trigger_type, int32_t index)
{
	if (index < 0 || index >= ONVIF_PROFILE_SLOTS)
		return "";
	auto model = onvif_profile_current();
	if (!model)
		return "";
	return trigger_type == ONVIF_TRIGGER_RELAY ? model->relay_output[static_cast<size_t>(index)].token
						   : model->digital_input[static_cast<size_t>(index)].token;
}

/* The initial message of the recording history: the recording's token and
 * whether the recorder writes it now; for the track topic that of track
 * index ("" for a track the recording lacks). */
std::string recording_history_initial(const onvif_topic_entry &t, int32_t index)
{
	const onvif_recording r = onvif_recording_snapshot().recording[0];
	const bool recording = onvif_recording_open_file(nullptr);
	if (t.trigger_type == ONVIF_TRIGGER_RECORDING_STATE)
		return onvif_recording_state_message(r.token, recording);
	if (index < 0 || index >= static_cast<int32_t>(std::size(r.tracks)) || r.tracks[index].token.empty())
		return "";
	return onvif_track_state_message(r.token, r.tracks[index].token, recording);
}

std::string state_text(const onvif_topic_item &data, bool initial, int32_t n, const std::string &value_text)
{
	if (data.type == "tt:RelayLogicalState")
		return n ? "active" : "inactive";
	if (data.type == "xsd:boolean")
		return n ? "true" : "false";
	return initial ? "" : value_text;
}

/* ================================ bodies ================================ */

bool is_formatted(int32_t trigger_type)
{
	switch (trigger_type) {
	case ONVIF_TRIGGER_PROFILE_CHANGED: case ONVIF_TRIGGER_CONFIG_CHANGED: case ONVIF_TRIGGER_JOB_STATE:
	case ONVIF_TRIGGER_RECORDING_CONFIG: case ONVIF_TRIGGER_TRACK_CONFIG: case ONVIF_TRIGGER_JOB_CONFIG:
		return true;
	default:
		return false;
	}
}

/* Which recording element a formatted topic's Data carries. */
enum class element_kind { job_state, recording_config, track_config, job_config };

/* The recording model's element for the change's tokens; "" when the model
 * has none. The buffer holds any element whole (its texts are bounded), so
 * no cut element spoils the message. */
std::string recording_element(element_kind kind, const std::string &first, const std::string &second)
{
	std::string buffer(16384, '\0');
	int32_t n = 0;
	switch (kind) {
	case element_kind::job_state:
		n = onvif_recording_job_state_item(buffer.data(), buffer.size(), first.c_str());
		break;
	case element_kind::recording_config:
		n = onvif_recording_configuration_item(buffer.data(), buffer.size(), first.c_str());
		break;
	case element_kind::track_config:
		n = onvif_track_configuration_item(buffer.data(), buffer.size(), first.c_str(), second.c_str());
		break;
	case element_kind::job_config:
		n = onvif_recording_job_configuration_item(buffer.data(), buffer.size(), first.c_str());
		break;
	}
	buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
	return buffer;
}

std::string formatted_body(const onvif_topic_entry &t, bool initial, const std::string &value_text, bool compact)
{
	const char *nl = compact ? "" : "\r\n";
	std::vector<std::string> w = words_of(value_text);
	if (initial) {
		w = {t.trigger_type == ONVIF_TRIGGER_PROFILE_CHANGED ? t.data[0].value : t.source[0].value,
		     t.trigger_type == ONVIF_TRIGGER_TRACK_CONFIG ? t.source[1].value : t.data[0].value};
	} else if (w.empty()) {
		return "";
	}
	w.resize(2);
	const std::string src = "<tt:Source>", src_end = std::string("</tt:Source>") + nl;
	/* The configurations' Data is the element of the first data item. */
	auto config_data = [&](element_kind kind) {
		std::string element = t.data[0].name.empty() ? "" : recording_element(kind, w[0], w[1]);
		return "<tt:Data>" + element + "</tt:Data>" + nl;
	};
	switch (t.trigger_type) {
	case ONVIF_TRIGGER_PROFILE_CHANGED: /* its only item is Data, as its description says */
		return "<tt:Data>" + item(t.data[0].name, w[0], nl) + "</tt:Data>" + nl;
	case ONVIF_TRIGGER_CONFIG_CHANGED:
		return src + item(t.source[0].name, w[0], nl) + item(t.data[0].name, w[1], nl) + src_end;
	case ONVIF_TRIGGER_JOB_STATE: {
		std::string information;
		if (!t.data[1].name.empty() && t.data[1].is_element)
			information = recording_element(element_kind::job_state, w[0], "");
		return src + item(t.source[0].name, w[0], nl) + "</tt:Source><tt:Data>" +
		       item(t.data[0].name, w[1], nl) + information + "</tt:Data>" + nl;
	}
	case ONVIF_TRIGGER_RECORDING_CONFIG:
		return src + item(t.source[0].name, w[0], nl) + src_end + config_data(element_kind::recording_config);
	case ONVIF_TRIGGER_TRACK_CONFIG:
		return src + item(t.source[0].name, w[0], nl) + item(t.source[1].name, w[1], nl) + src_end +
		       config_data(element_kind::track_config);
	default: /* a job's configuration */
		return src + item(t.source[0].name, w[0], nl) + src_end + config_data(element_kind::job_config);
	}
}

std::string message(const onvif_topic_entry &t, const std::string &utc, bool initial, const std::string &body,
		    bool compact)
{
	const char *nl = compact ? "" : "\r\n";
	return std::string("<wsnt:NotificationMessage><wsnt:Topic Dialect=\"") +
	       (compact && !initial ? SIMPLE_DIALECT : CONCRETE_DIALECT) + "\">" + t.path + "</wsnt:Topic>" + nl +
	       "<wsnt:Message><tt:Message UtcTime=\"" + utc + "\" PropertyOperation=\"" +
	       (initial ? "Initialized" : "Changed") + "\">" + body + "</tt:Message>" + nl + "</wsnt:Message>" + nl +
	       "</wsnt:NotificationMessage>" + nl;
}

/* Appends a whole message when it fits: a cut one would leave the reply
 * no well-formed document. */
bool append_whole(std::string *out, size_t size, const std::string &text)
{
	if (out->size() + text.size() > size)
		return false;
	out->append(text);
	return true;
}

struct change {
	int32_t trigger_type = 0;
	int32_t index = 0; /* which input or relay, for their topics */
	std::string value_text;
};

/* The next queued change of the subscription, false when none. */
bool pop_change(int32_t queue_index, change *c)
{
	trigger_notify_message m{};
	if (sevent_subscriber_pop(queue_index, &m, sizeof m) <= 0)
		return false;
	c->trigger_type = m.trigger_type;
	c->index = m.index;
	c->value_text = onvif_event_value_text(m);
	CAMD_LOG(CLOG_DEBUG, "onvif event queue %d trigger type %d\n", queue_index, c->trigger_type);
	return true;
}

/* Topics whose initial state is one message for each input, relay or
 * track. */
bool initial_each(const onvif_topic_entry &t)
{
	return onvif_topic_is_per_point(t) || t.trigger_type == ONVIF_TRIGGER_TRACK_STATE;
}

/* The initial messages of such a topic: one for each input, relay or
 * track, in its present state. False when one had no room (within size or
 * limit): it and those after it come with the next call. */
bool initial_points(onvif_topic_entry &t, const std::string &utc, std::string *out, size_t size, int32_t limit,
		    int32_t *count, bool compact)
{
	for (int32_t k = 0; k < ONVIF_PROFILE_SLOTS; k++) {
		if (t.points_sent & (1u << k))
			continue;
		const int32_t state = onvif_topic_is_per_point(t) ? emtrigger_get_status(t.trigger_type, k) : -1;
		std::string body = onvif_event_body(t, true, "", state, compact, k);
		if (!body.empty()) {
			if (*count == limit || !append_whole(out, size, message(t, utc, true, body, compact)))
				return false;
			++*count;
		}
		t.points_sent |= 1u << k;
	}
	t.initial_sent = 1;
	t.points_sent = 0;
	return true;
}

/* The initial pass: messages of selected topics not yet announced. */
int32_t initial_pass(int32_t queue_index, std::string *out, size_t size, int32_t limit, bool compact)
{
	const std::string utc = onvif_utc_text(time(nullptr));
	int32_t count = 0;
	subscribe_visit_topics(queue_index, [&](onvif_topic_set &topics) {
		for (onvif_topic_entry &t : topics) {
			if (t.root.empty() || count == limit)
				break;
			if (t.enabled != 1 || t.selected != 1 || t.initial_sent)
				continue;
			if (initial_each(t)) {
				if (!initial_points(t, utc, out, size, limit, &count, compact))
					break;
				continue;
			}
			int32_t motion = compact ? -1 : emtrigger_get_status(ONVIF_TRIGGER_MOTION, 0);
			std::string body = onvif_event_body(t, true, "", motion, compact);
			if (!body.empty()) {
				/* No room left: this topic's turn comes with the next call. */
				if (!append_whole(out, size, message(t, utc, true, body, compact)))
					break;
				count++;
			}
			t.initial_sent = 1;
		}
	});
	return count;
}

/* The messages of one change: false once limit is reached. */
bool change_pass(int32_t queue_index, const change &c, std::string *out, size_t size, int32_t limit,
		 int32_t *count, bool compact)
{
	const std::string utc = onvif_utc_text(time(nullptr));
	bool more = true;
	subscribe_visit_topics(queue_index, [&](onvif_topic_set &topics) {
		for (const onvif_topic_entry &t : topics) {
			if (t.root.empty())
				break;
			if (t.enabled != 1 || t.selected != 1 || t.trigger_type != c.trigger_type)
				continue;
			std::string body = onvif_event_body(t, false, c.value_text, -1, compact, c.index);
			if (body.empty())
				continue;
			if (!append_whole(out, size, message(t, utc, false, body, compact))) {
				CAMD_LOG(CLOG_WARN, "event message of %s dropped: no room\n", t.path.c_str());
				continue;
			}
			if (++*count == limit) {
				more = false;
				return;
			}
		}
	});
	return more;
}

} // namespace

std::string onvif_event_value_text(const trigger_notify_message &m)
{
	char text[64];
	switch (m.info.kind) {
	case TRIGGER_KIND_VALUE:
		snprintf(text, sizeof text, "%d", m.info.value);
		break;
	case TRIGGER_KIND_TEXT:
		snprintf(text, sizeof text, "%.*s", static_cast<int>(sizeof m.info.text), m.info.text);
		break;
	case TRIGGER_KIND_ONOFF:
		if (m.trigger_type == TIMER_TRIGGER)
			snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(m.info.extra));
		else
			snprintf(text, sizeof text, "%d", m.info.status);
		break;
	default:
		snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(m.info.change_time));
	}
	return text;
}

std::string onvif_event_body(const onvif_topic_entry &t, bool initial, const std::string &value_text,
			     int32_t status, bool compact, int32_t index)
{
	if (is_formatted(t.trigger_type))
		return formatted_body(t, initial, value_text, compact);
	if (initial && (t.trigger_type == ONVIF_TRIGGER_RECORDING_STATE || t.trigger_type == ONVIF_TRIGGER_TRACK_STATE))
		return recording_history_initial(t, index);
	const char *nl = compact ? "" : "\r\n";
	const bool per_point = onvif_topic_is_per_point(t);
	int32_t n = 0;
	if (!initial)
		n = state_number(value_text);
	else if ((t.trigger_type == ONVIF_TRIGGER_MOTION || per_point) && status >= 0)
		n = status > 0 ? 1 : 0;
	else
		n = state_number(t.data[0].current_value);
	std::string source_value = t.source[0].value;
	if (per_point) {
		/* The input or relay the message is about, by the token the
		 * deviceIO lists give it; none (no message) for a point the model
		 * does not have or a subscription's content filter leaves out. */
		const std::string token = point_token(t.trigger_type, index);
		if (token.empty() || (!source_value.empty() && source_value != token))
			return "";
		source_value = token;
	}
	/* The picture's events name the video source as the media service does. */
	if (t.trigger_type == ONVIF_TRIGGER_MOTION || t.trigger_type == ONVIF_TRIGGER_TAMPERING) {
		auto model = onvif_profile_current();
		if (model && !model->vsc[0].source_token.empty())
			source_value = model->vsc[0].source_token;
	}
	/* A recording's change names its recording first. */
	std::vector<std::string> w = words_of(value_text);
	if (!initial && w.size() > 1 &&
	    (t.trigger_type == ONVIF_TRIGGER_RECORDING_STATE || t.trigger_type == ONVIF_TRIGGER_TRACK_STATE))
		source_value = w[0];
	std::string body;
	if (!t.source[0].name.empty())
		body = "<tt:Source>" + item(t.source[0].name, source_value, nl) + "</tt:Source>" + nl;
	if (!t.data[0].name.empty())
		body += "<tt:Data>" + item(t.data[0].name, state_text(t.data[0], initial, n, value_text), nl) +
			"</tt:Data>" + nl;
	return body;
}

int32_t get_notification_message(int32_t queue_index, std::string *out, size_t size, int32_t limit)
{
	int32_t count = initial_pass(queue_index, out, size, limit, false);
	if (count > 0)
		return count;
	change c;
	if (!pop_change(queue_index, &c)) {
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
		return 0;
	}
	for (;;) {
		if (!change_pass(queue_index, c, out, size, limit, &count, false))
			return count;
		if (limit < 0 || count >= limit || onvif_service_is_enabled() == 0)
			return count;
		if (!pop_change(queue_index, &c))
			return count;
	}
}

/* ================================ the metadata track ================================ */

int32_t GetMetadata_Message(int32_t queue_index, std::string *out)
{
	out->clear();
	int32_t count = initial_pass(queue_index, out, 6143, 2, true);
	if (count > 0)
		return count;
	change c;
	if (!pop_change(queue_index, &c))
		return 0;
	change_pass(queue_index, c, out, 6143, 2, &count, true);
	return count;
}

std::string onvif_metadata_document(int32_t queue_index)
{
	std::string events;
	if (GetMetadata_Message(queue_index, &events) <= 0)
		return "";
	return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><tt:MetadataStream"
	       " xmlns:tt=\"http://www.onvif.org/ver10/schema\" xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\""
	       " xmlns:tns1=\"http://www.onvif.org/ver10/topics\"><tt:Event>" +
	       events + "</tt:Event></tt:MetadataStream>";
}

int32_t rtp_get_metadata(int32_t queue_index, int32_t tcp, rtp_session *rtp, uint8_t *out, int32_t size)
{
	if (!rtp || !out || size <= 0)
		return 0;
	std::string doc = onvif_metadata_document(queue_index);
	if (doc.empty())
		return 0;
	const int32_t prefix = tcp ? 4 : 0;
	const int32_t packet = static_cast<int32_t>(doc.size()) + 12;
	if (prefix + packet > size || packet > 0xffff) {
		CAMD_LOG(CLOG_WARN, "metadata document of %zu bytes dropped\n", doc.size());
		return 0;
	}
	rtp_track &t = rtp->metadata;
	if (!t.started) {
		t.timestamp = 0;
		t.packets = 0;
		t.octets = 0;
		t.started = 1;
	} else {
		t.timestamp += static_cast<uint32_t>(doc.size());
	}
	uint8_t *p = out;
	if (tcp) {
		*p++ = '$';
		*p++ = static_cast<uint8_t>(t.channel);
		*p++ = static_cast<uint8_t>(packet >> 8);
		*p++ = static_cast<uint8_t>(packet);
	}
	const uint32_t fields[] = {t.timestamp, t.ssrc};
	*p++ = 0x80;
	*p++ = 0x80 | 107; /* marker, payload type 107 */
	*p++ = static_cast<uint8_t>(t.sequence >> 8);
	*p++ = static_cast<uint8_t>(t.sequence);
	for (uint32_t v : fields)
		for (int shift = 24; shift >= 0; shift -= 8)
			*p++ = static_cast<uint8_t>(v >> shift);
	memcpy(p, doc.data(), doc.size());
	t.sequence++;
	t.packets++;
	t.octets += doc.size();
	CAMD_LOG(CLOG_DEBUG, "l_rtp_total_legth=%d\n", prefix + packet);
	return prefix + packet;
}
