/*
 * cgi_alarm_push.cpp - the alarm-state push (see the header).
 */
#include "cgi_tavik/web/cgi_alarm_push.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "cgi_tavik/cgi_tavik.h"
#include "common_functions/common_log.h"
#include "component/media/protocol_http.h"
#include "component/events/smart_event.h"
#include "platform/platform.h"

namespace {

// Pushes the alarm state to one HTTP client as a multipart reply that goes on until a send fails
// or the servers stop. cgih_getalarmmotion() subscribes to trigger messages, folds each popped one
// into an alarm_state with apply(), and sends the whole state with send_part(). While the queue is
// empty it sleeps 15 ms a turn and repeats the state once more than 300 ms have passed since the
// last part. The state lives on the handler's stack, so each client starts with all fields at 0
// and learns values from the messages that follow.
constexpr int64_t k_idle_part_us = 300000;
constexpr int64_t k_poll_us = 15000;

enum : uint16_t { T_DIGITAL_IN = 1, T_MOTION = 16, T_AUDIO = 20, T_TAMPER = 21, T_PLUGIN = 22, T_OUTPUT = 200 };

struct alarm_state {
	int32_t motion = 0, tamper = 0, input = 0, output = 0, audio = 0;
};

/* Releases the subscription on every way out. */
class subscription {
public:
	subscription() : id_(sevent_subscribe(-1)) { CAMD_LOG(CLOG_DEBUG, "add l_queue_index %d\n", id_); }
	subscription(const subscription &) = delete;
	subscription &operator=(const subscription &) = delete;
	~subscription()
	{
		if (id_ >= 0)
			sevent_unsubscribe(id_);
	}
	int32_t id() const { return id_; }

private:
	int32_t id_;
};

bool send_part(connection_data *connection, const alarm_state &s, const std::string &extra)
{
	const time_t now = plat_wall_time();
	struct tm t {};
	localtime_r(&now, &t);
	char part[8192];
	const int n = snprintf(part, sizeof part,
			       "--myboundary\r\nContent-Type: text/plain\r\nCamTime:%04d-%02d-%02d %02d:%02d:%02d\r\n\r\n"
			       "MotionDetect=%d\r\nTemperDetect=%d\r\nAlarmInputDetect=%d\r\nAlarmOutputStatus=%d\r\n"
			       "AudioDetect=%d\r\n%s\r\n",
			       t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, s.motion, s.tamper,
			       s.input, s.output, s.audio, extra.c_str());
	// snprintf returns the length it wanted, which may pass the buffer: a result of 9000 is cut to
	// 8191, the characters really in part. A negative result becomes 0 and counts as a failed
	// send.
	const int32_t length = n < 0 ? 0 : std::min<int32_t>(n, sizeof part - 1);
	return length > 0 && http_send(connection, part, length) == 0;
}

/* Folds one message into the state: false when its trigger is not shown. */
bool apply(const trigger_notify_message &m, alarm_state *s, std::string *extra)
{
	extra->clear();
	switch (m.trigger_type) {
	case T_MOTION:
		s->motion = m.info.status;
		return true;
	case T_TAMPER:
		s->tamper = m.info.status;
		return true;
	case T_DIGITAL_IN:
		s->input = m.info.status;
		return true;
	case T_AUDIO:
		s->audio = m.info.status;
		return true;
	case T_OUTPUT:
		s->output = m.info.value;
		return true;
	// Changes no state field: the text travels in this one part and later parts leave it out.
	// strnlen keeps the copy inside the array when the text fills it without a terminator.
	case T_PLUGIN:
		*extra = std::string(m.info.text, strnlen(m.info.text, sizeof m.info.text)) + "\r\n";
		return true;
	default:
		return false;
	}
}

} // namespace

int32_t cgih_getalarmmotion(connection_data *connection, parser_data *, const char *, const char *, int32_t, int32_t)
{
	if (!connection) {
		CAMD_LOG(CLOG_ERROR, "cgih_getalarmmotion failed! connection_data is NULL!\n");
		return -1;
	}
	subscription sub;
	static const char k_header[] = "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=--myboundary\r\n\r\n";
	http_send(connection, k_header, sizeof k_header - 1);
	alarm_state state;
	bool going = send_part(connection, state, "");
	int64_t last_part = plat_mono_us(), last_change = -1;
	while (going && sub.id() >= 0 && !cgi_is_busy(1)) {
		trigger_notify_message m{};
		if (sevent_subscriber_pop(sub.id(), &m, sizeof m) > 0) {
			// A message with the same change_time as the one before it is dropped. The continue
			// skips the sleep, so a backlog drains without waiting.
			if (m.info.change_time == last_change)
				continue;
			last_change = m.info.change_time;
			std::string extra;
			if (!apply(m, &state, &extra))
				continue;
			going = send_part(connection, state, extra);
			last_part = plat_mono_us();
			continue;
		}
		if (plat_mono_us() - last_part > k_idle_part_us) {
			going = send_part(connection, state, "");
			last_part = plat_mono_us();
		}
		plat_sleep_us(k_poll_us);
	}
	return -1;
}
