/*
 * cgi_websocket.cpp - the WebSocket CGI and its channels (see the header).
 */
#include "cgi_tavik/web/cgi_websocket.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

#include "camd/day_night.h"
#include "camd/ipcam_audio_center.h"
#include "cgi_tavik/web/cgi_connection_slot.h"
#include "cgi_tavik/web/cgi_sendaudio.h"
#include "cgi_tavik/cgi_service.h"
#include "cgi_tavik/cgi_tavik.h"
#include "cgi_tavik/websocket_frame.h"
#include "common_functions/common_log.h"
#include "common_functions/queue.h"
#include "component/media/av_stream_center.h"
#include "component/media/connection_manager.h"
#include "component/events/event_manager.h"
#include "component/media/protocol_http.h"
#include "component/media/protocol_rtsp.h"
#include "component/ptzfc/ptzf_center.h"
#include "component/events/smart_event.h"
#include "component/media/tcp_server.h"
#include "component/video_setting_store.h"
#include "platform/platform.h"

namespace {

/* Periods below this would spin on "keepalived". */
constexpr int32_t k_min_period_ms = 100;
// Counted from the last recognised command; pings and outgoing keep-alives do not extend it.
constexpr int64_t k_daynight_idle_us = 10 * 1000 * 1000;
constexpr char k_keepalive[] = "keepalived";

/* One WebSocket connection as a channel sees it. */
class ws_link {
public:
	// The link borrows the connection and does not close it. max_payload goes to the reader of
	// incoming frames and does not limit what send() writes.
	ws_link(connection_data *connection, size_t max_payload) : c_(connection), reader_(max_payload) {}

	// Header and payload are joined in one buffer and leave in a single http_send. On failure it
	// returns -1 without closing; the channel then calls send_close and leaves its loop.
	int32_t send(uint8_t opcode, const void *data, size_t length)
	{
		std::vector<uint8_t> frame = websocket_frame_header(opcode, length);
		frame.insert(frame.end(), static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + length);
		if (http_send(c_, frame.data(), static_cast<int32_t>(frame.size())) != 0)
			return -1;
		// Counts header and payload, and only frames that went out. Without count_in, as in
		// connection_info, nothing is counted; close frames are not counted either.
		if (slot_)
			slot_->add_sent(static_cast<int64_t>(frame.size()));
		return 0;
	}
	int32_t send_text(std::string_view text) { return send(WEBSOCKET_TEXT, text.data(), text.size()); }
	/* Code 0: a close without a status code. */
	void send_close(uint16_t code = 0)
	{
		// At most one close frame is tried per link, even if that send fails, so a channel may
		// call this after poll() has already answered a close.
		if (!closed_) {
			const std::vector<uint8_t> frame = websocket_close_frame(code);
			http_send(c_, frame.data(), static_cast<int32_t>(frame.size()));
		}
		closed_ = true;
	}
	// Keeps a bare pointer, so the slot has to live as long as the link still sends.
	void count_in(cgi_connection_slot *slot) { slot_ = slot; }

	/* Without waiting: 1 with a data message in *out, 0 when none is
	 * complete, -1 when the client closed, the connection failed or a
	 * frame was refused (the close is sent then). */
	int32_t poll(websocket_message *out)
	{
		// First serves what the reader already holds, then reads the socket at most once and
		// serves that. The flag keeps a client that sends without pause from holding the channel
		// in the read step.
		for (bool read = false;;) {
			int32_t r = reader_.next(out);
			if (r < 0) {
				send_close(reader_.close_code());
				return -1;
			}
			if (r == 1) {
				if (out->opcode == WEBSOCKET_PING) {
					// The pong returns the ping's own payload, as the WebSocket protocol asks.
					// Control frames are handled here and are not passed to the channel.
					send(WEBSOCKET_PONG, out->payload.data(), out->payload.size());
					continue;
				}
				if (out->opcode == WEBSOCKET_PONG)
					continue;
				if (out->opcode == WEBSOCKET_CLOSE) {
					send_close();
					return -1;
				}
				return 1;
			}
			if (read)
				return 0;
			uint8_t bytes[WEBSOCKET_MAX_PAYLOAD];
			int32_t n = tcpserver_read_by_connection(c_, bytes, sizeof bytes, 0, 0);
			if (n < 0)
				return -1;
			if (n == 0)
				return 0;
			reader_.feed(std::span<const uint8_t>(bytes, static_cast<size_t>(n)));
			read = true;
		}
	}
	/* Drains what came in: -1 when the client is gone or closed. */
	int32_t drain()
	{
		// Data messages are thrown away, but pings are still answered and a close is still
		// noticed. Channels that only send must therefore call this in every round.
		websocket_message m;
		int32_t r;
		while ((r = poll(&m)) > 0) {
		}
		return r;
	}

private:
	connection_data *c_;
	websocket_reader reader_;
	cgi_connection_slot *slot_ = nullptr;
	bool closed_ = false;
};

// An argument that is not a number arrives as 0 from atoi and becomes 100 ms.
int32_t period_of(int32_t ms) { return std::max(ms, k_min_period_ms); }

/* Sleeps ms in short steps; false as soon as stop() turns true. */
bool nap_ms(int32_t ms, const std::function<bool()> &stop)
{
	// The deadline is on the monotonic clock, so setting the camera's time does not stretch the
	// nap. Steps are at most 20 ms: 50 ms becomes about 20, 20 and 10, with stop() asked before
	// each.
	const int64_t end = plat_mono_us() + int64_t{ms} * 1000;
	for (int64_t now = plat_mono_us(); now < end; now = plat_mono_us()) {
		if (stop())
			return false;
		usleep(static_cast<useconds_t>(std::min<int64_t>(end - now, 20000)));
	}
	return !stop();
}

bool servers_stopping() { return cgi_is_busy(0) != 0; }

// Gives for example "type:2,index:0,timestamp_us:1000000,value:1". The part before the value needs
// at most 68 characters (16 + 18 + 34), so n stays inside the 160 and the appends start within the
// buffer. An unknown kind is sent without a value.
std::string format_trigger(const trigger_notify_message &m)
{
	char text[160];
	const auto ts = static_cast<unsigned long long>(m.info.change_time);
	int n = snprintf(text, sizeof text, "type:%d,index:%d,timestamp_us:%llu", m.trigger_type, m.index, ts);
	switch (m.info.kind) {
	case TRIGGER_KIND_ONOFF:
		// Type 8 reports the wide extra field instead of the on/off status.
		if (m.trigger_type == 8)
			snprintf(text + n, sizeof text - static_cast<size_t>(n), ",value:%llu",
				 static_cast<unsigned long long>(m.info.extra));
		else
			snprintf(text + n, sizeof text - static_cast<size_t>(n), ",value:%d", m.info.status);
		break;
	case TRIGGER_KIND_VALUE:
		snprintf(text + n, sizeof text - static_cast<size_t>(n), ",value:%d", m.info.value);
		break;
	case TRIGGER_KIND_TEXT:
		// The precision stops the read at the end of the field, so the text needs no terminator.
		snprintf(text + n, sizeof text - static_cast<size_t>(n), ",value:%.*s", static_cast<int>(sizeof m.info.text),
			 m.info.text);
		break;
	default:
		break;
	}
	return text;
}

void io_all(connection_data *connection, int32_t period_arg, int32_t)
{
	const int32_t period = period_of(period_arg);
	int32_t id = sevent_subscribe(-1);
	if (id < 0)
		return;
	CAMD_LOG(CLOG_DEBUG, "add l_queue_index %d\n", id);
	cgi_connection_slot slot(connection, CONNECTION_TYPE_IO, false);
	ws_link ws(connection, WEBSOCKET_MAX_PAYLOAD);
	ws.count_in(&slot);
	int64_t last_time = -1;
	while (!servers_stopping()) {
		if (ws.drain() < 0)
			break;
		trigger_notify_message m{};
		// Anything but a whole message counts as an empty queue. While messages are waiting the
		// loop skips the nap and sends them back to back; the keep-alive and the nap come only
		// once the queue is empty, so a new event can wait up to one period.
		if (sevent_subscriber_pop(id, &m, sizeof m) == static_cast<int32_t>(sizeof m)) {
			// The same change time as the message before is taken as a repeat and not sent.
			if (m.info.change_time == last_time)
				continue;
			last_time = m.info.change_time;
			if (ws.send_text(format_trigger(m)) != 0) {
				ws.send_close();
				break;
			}
			continue;
		}
		if (ws.send_text(k_keepalive) != 0) {
			ws.send_close();
			break;
		}
		if (!nap_ms(period, servers_stopping))
			break;
	}
	// Every exit after the subscription has to come through here; use break in the loop, not
	// return.
	sevent_unsubscribe(id);
}

void connection_info(connection_data *connection, int32_t period_arg, int32_t)
{
	const int32_t period = std::max(period_arg, 1000);
	ws_link ws(connection, 2047);
	while (!servers_stopping()) {
		std::string text(2048, '\0');
		// The shared pointer keeps the handler alive for this round, even if the service lets go
		// of it meanwhile.
		std::shared_ptr<http_handler> http = cgi_service_http();
		if (http && http->connections)
			connection_manager_get_status(http->connections, text.data(), static_cast<int32_t>(text.size()));
		// c_str() ends the text at the first zero, so the padding of the 2048-byte buffer is not
		// sent.
		bool failed = ws.send_text(text.c_str()) != 0;
		std::shared_ptr<rtsp_handler> rtsp = cgi_service_rtsp();
		if (!failed && rtsp && rtsp->connections)
			connection_manager_get_status(rtsp->connections, text.data(), static_cast<int32_t>(text.size()));
		failed = failed || ws.send_text(text.c_str()) != 0;
		if (failed)
			ws.send_close();
		if (ws.drain() < 0 || failed)
			break;
		if (!nap_ms(period, servers_stopping))
			break;
	}
}

// A missing key and a value that is not a number both give 0.
int32_t stored_int(const char *key)
{
	char value[32] = "";
	return cgih_store_get(key, value, sizeof value) == 0 ? atoi(value) : 0;
}

/* Reports the mode; forcing it takes what the web's day/night setting
 * takes (an operator), and a channel that forced gives the mode back to
 * the automatic switch when it closes. */
void daynight_mode(connection_data *connection, int32_t period_arg, int32_t level)
{
	const int64_t period_us = int64_t{period_of(period_arg)} * 1000;
	// Made before the slot because a connection that gets no slot is still told
	// "daynight.mode=full".
	ws_link ws(connection, 255);
	cgi_connection_slot slot(connection, CONNECTION_TYPE_WEBSOCKET, true);
	if (!slot.admitted()) {
		if (ws.send_text("daynight.mode=full") != 0)
			ws.send_close();
		return;
	}
	ws.count_in(&slot);
	int64_t last_command = plat_mono_us();
	int64_t last_keepalive = last_command;
	bool report = true;
	// Relies on the levels being numbered in a row from administrator to operator.
	const bool may_force = level >= CGIH_LEVEL_ADMIN && level <= CGIH_LEVEL_OPERATOR;
	bool forced = false;
	while (!servers_stopping()) {
		websocket_message m;
		int32_t r = ws.poll(&m);
		const int64_t now = plat_mono_us();
		if (r < 0)
			break;
		if (r > 0) {
			std::string text(m.payload.begin(), m.payload.end());
			printf("l_cmd %s\n", text.c_str());
			// The words are searched for anywhere in the message; day wins if both occur. A mode
			// that was forced is not echoed, the client asks with force.image.status.
			const bool day = text.find("force.image.day") != std::string::npos;
			if (day || text.find("force.image.night") != std::string::npos) {
				if (may_force) {
					daynight_force_day_night_mode(day ? 1 : 0);
					forced = true;
				} else {
					CAMD_LOG(CLOG_WARN, "websocket: a viewer may not force the day/night mode\n");
					// The refused client gets the mode that is really in force, so its display can
					// fall back to it.
					report = true;
				}
				last_command = now;
			} else if (text.find("force.image.status") != std::string::npos) {
				report = true;
				last_command = now;
			}
		}
		// A client whose last command came at 5 s is closed just after 15 s, however many pings it
		// sent.
		if (now - last_command > k_daynight_idle_us) {
			ws.send_close();
			break;
		}
		const char *text = nullptr;
		// The first round reports the mode without being asked. A report takes the place of a
		// keep-alive that is due, which then follows in the next round.
		if (report)
			text = daynight_is_day_mode() ? "force.image.day" : "force.image.night";
		else if (now - last_keepalive > period_us) {
			text = k_keepalive;
			last_keepalive = now;
		}
		report = false;
		/* Only what there is to say: no frame between the keep-alives. */
		if (text && ws.send_text(text) != 0) {
			ws.send_close();
			break;
		}
		usleep(10 * 1000);
	}
	/* Forcing lasts only while the channel that forced is open. */
	if (forced)
		daynight_cancel_force_mode();
}

void system_notify(connection_data *connection, int32_t period_arg, int32_t)
{
	const int32_t period = period_of(period_arg);
	if (avsetting_is_updating())
		return;
	cgi_connection_slot slot(connection, CONNECTION_TYPE_EVENT_PUSH, true);
	if (!slot.admitted())
		return;
	ws_link ws(connection, WEBSOCKET_MAX_PAYLOAD);
	ws.count_in(&slot);
	const int32_t socket = tcpserver_get_socket(connection);
	while (!servers_stopping()) {
		if (ws.drain() < 0)
			break;
		char lines[256] = "";
		// The notifications are fetched under this connection's socket number. Without a registry
		// there are none and only keep-alives go out.
		int32_t n = slot.registry() ? connection_manager_pop_notifications(slot.registry(), socket, lines,
										     sizeof lines)
					    : 0;
		if (ws.send_text(n > 0 ? lines : k_keepalive) != 0) {
			ws.send_close();
			break;
		}
		if (!nap_ms(period, servers_stopping))
			break;
	}
}

void event_stream(connection_data *connection, int32_t stream, int32_t)
{
	if (avsetting_is_updating() || stream < 0 || stream > 3)
		return;
	cgi_connection_slot slot(connection, CONNECTION_TYPE_STREAM, true);
	if (!slot.admitted())
		return;
	const int32_t encode = avsetting_get_encode_type(0, stream);
	// Guards the table below, which has entries for 0 to 2 only.
	if (encode < 0 || encode > 2) {
		CAMD_LOG(CLOG_ERROR, "connection: unsupport encoding type, stream:%d, encoding type:%d\n", stream, encode);
		return;
	}
	static const int32_t k_video_of_encode[] = {AV_MEDIA_H264, AV_MEDIA_MJPEG, AV_MEDIA_H265};
	const int32_t audio_type = ipacenter_get_audio_type(0);
	// From here on each way out has to reach avrequire_release at the end.
	avrequire *reader = avrequire_create(0, stream, nullptr, k_video_of_encode[encode],
					     audio_type == 0 || audio_type == 1 ? AV_MEDIA_G711 : 0, AV_PACK_RAW, 1, 30,
					     nullptr);
	if (!reader) {
		CAMD_LOG(CLOG_FATAL, "connection: Can't alloc A/V stream requirement info\n");
		return;
	}
	ws_link ws(connection, WEBSOCKET_MAX_PAYLOAD);
	ws.count_in(&slot);
	queue *frames = avrequire_frame_queue(reader);
	int64_t last_key_us = -1;
	bool asked_key = false;
	// The encoding type was read once before the loop, so the channel ends when the settings are
	// being updated and the client has to connect again.
	auto ending = [] { return cgi_is_busy(1) != 0 || avsetting_is_updating(); };
	while (!ending()) {
		void *data = nullptr;
		int32_t size = 0, media = 0, sub = 0;
		int64_t timestamp = 0;
		queue_element *element = nullptr;
		// The frame is only peeked at and stays in the queue while it is sent; the pop follows
		// afterwards. No frame within the wait ends the channel.
		if (queue_peeking_element(frames, &data, &size, &timestamp, &media, &sub, &element, 2) != 0)
			break;
		const int64_t now = plat_mono_us();
		// Counts from the first key frame seen. With one at 10 s, a frame at 13 s or later asks
		// the encoder for a new one, once per connection.
		if (sub == AV_SUB_KEY)
			last_key_us = now;
		else if (last_key_us >= 0 && now - last_key_us > 2999999 && !asked_key) {
			avcenter_force_idr(0, stream);
			asked_key = true;
		}
		int32_t sent = 0;
		if (avcenter_is_video(media)) {
			// Header and frame form one binary message: a frame of 1000 bytes goes out as 1024.
			std::vector<uint8_t> record(24 + static_cast<size_t>(size));
			websocket_video_record_header(record.data(), static_cast<uint32_t>(size), media, sub);
			std::memcpy(record.data() + 24, data, static_cast<size_t>(size));
			sent = ws.send(WEBSOCKET_BINARY, record.data(), record.size());
		} else if (media == AV_MEDIA_G711 || media == AV_MEDIA_AAC) {
			sent = ws.send_text(websocket_audio_message(media, static_cast<const uint8_t *>(data), size));
		}
		queue_pop(frames, nullptr, 0, nullptr, nullptr, nullptr, 0);
		if (sent != 0) {
			ws.send_close();
			break;
		}
		if (ws.drain() < 0)
			break;
	}
	avrequire_release(reader);
}

void send_audio(connection_data *connection)
{
	printf("send_audio\n");
	if (avsetting_is_updating()) {
		printf("send_audio end\n");
		return;
	}
	cgi_connection_slot slot(connection, CONNECTION_TYPE_AUDIO_IN, true);
	const int32_t chunk = ipacenter_get_chunk_bytes(0);
	// A chunk of 0 would keep the inner loop below from ever using up the held bytes.
	if (!slot.admitted() || chunk <= 0) {
		printf("send_audio end\n");
		return;
	}
	ws_link ws(connection, WEBSOCKET_MAX_PAYLOAD);
	ws.count_in(&slot);
	/* The kept rest (under one chunk) plus one whole payload, whatever the
	 * chunk size. */
	std::vector<uint8_t> held;
	held.reserve(static_cast<size_t>(chunk) + WEBSOCKET_MAX_PAYLOAD);
	/* Handed to the speaker no faster than it plays, as an HTTP upload is:
	 * the speaker's queue drops what arrives past its end. */
	cgi_playback_pacer pacer = cgi_speaker_pacer(chunk);
	auto stop = [&] { return avsetting_is_updating() || cgi_is_busy(1) || slot.closing(); };
	while (!stop()) {
		websocket_message m;
		int32_t r = ws.poll(&m);
		if (r < 0)
			break;
		if (r == 0) {
			/* Nothing came: give the processor back for a moment. */
			usleep(2000);
			continue;
		}
		held.insert(held.end(), m.payload.begin(), m.payload.end());
		size_t used = 0;
		// Strictly more than a chunk is needed. With a chunk of 320, 700 held bytes give two
		// chunks and leave 60, while 640 give one and leave 320 until more arrives.
		while (held.size() - used > static_cast<size_t>(chunk)) {
			pacer.before(chunk, stop);
			ipacenter_insert_playback_data(held.data() + used, chunk);
			used += static_cast<size_t>(chunk);
		}
		// Removed once after the inner loop, so the rest is moved only once per message.
		held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(used));
	}
	printf("send_audio end\n");
}

struct channel {
	const char *name;
	/* level: the caller's web level (CGIH_LEVEL_*). */
	void (*run)(connection_data *connection, int32_t argument, int32_t level);
};

// A request that names several channels gets them in this order, one after the other. The argument
// is a period in ms, except for eventstream, where it is the stream number, and sendaudio, which
// ignores it.
const channel k_channels[] = {
	{"image", nullptr},
	{"io.all", io_all},
	{"connection.info", connection_info},
	{"daynight.mode", daynight_mode},
	{"system.notify", system_notify},
	{"eventstream", event_stream},
	{"sendaudio", [](connection_data *c, int32_t, int32_t) { send_audio(c); }},
};

} // namespace

void websocket_video_record_header(uint8_t header[24], uint32_t frame_length, int32_t media_type, int32_t sub_type)
{
	std::memset(header, 0, 24);
	header[0] = 'W';
	header[1] = 'W';
	// The length covers the header too and is stored in the processor's byte order: 1000 becomes
	// 1024.
	const uint32_t length = 24 + frame_length;
	std::memcpy(header + 4, &length, 4);
	header[17] = 1;
	header[19] = 1;
	// Only an H.264 or H.265 frame marked as non-key gets 3; an MJPEG frame gets 1.
	header[20] = (media_type == AV_MEDIA_H264 || media_type == AV_MEDIA_H265) && sub_type == AV_SUB_NON_KEY ? 3 : 1;
	header[22] = media_type == AV_MEDIA_H265 ? 4 : media_type == AV_MEDIA_MJPEG ? 2 : 0;
}

// Two hex digits per byte: 7f 05 as G711 gives "wsservercmd?audio_0_type=G711&audio_0_data=7f05".
// A length of zero or less leaves the data empty.
std::string websocket_audio_message(int32_t media_type, const uint8_t *frame, int32_t length)
{
	const char *type = media_type == AV_MEDIA_AAC ? "AAC" : "G711";
	char head[96];
	snprintf(head, sizeof head, "wsservercmd?audio_%d_type=%s&audio_%d_data=", 0, type, 0);
	std::string text(head);
	static const char k_hex[] = "0123456789abcdef";
	text.reserve(text.size() + 2 * static_cast<size_t>(std::max(length, 0)));
	for (int32_t k = 0; k < length; k++) {
		text.push_back(k_hex[frame[k] >> 4]);
		text.push_back(k_hex[frame[k] & 15]);
	}
	return text;
}

int32_t cgih_websocket(connection_data *connection, parser_data *request, const char *, const char *, int32_t,
			  int32_t level)
{
	if (!connection || !request)
		return -1;
	tcpserver_set_qos(connection, stored_int("ip.qos"));
	/* No channel runs on a connection that was not switched over. */
	const std::string accept =
		websocket_make_accept_key(http_get_param(request->store, "Sec-WebSocket-Key", HTTP_SESSION_HEADER));
	if (accept.empty())
		return 400;
	/* A channel keeps this worker while it is open: one hold for all. */
	connection_hold hold(CONNECTION_HOLD_CHANNEL, connection->account, connection->remote_ip);
	// Still before the switch to WebSocket, so the refusal can be a plain HTTP status.
	if (!hold.admitted())
		return 503;
	for (const channel &ch : k_channels) {
		if (servers_stopping())
			break;
		const char *argument = cgih_get_param(request, ch.name);
		if (!argument)
			continue;
		char reply[1024];
		int n = snprintf(reply, sizeof reply,
				 "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
				 "Sec-WebSocket-Accept: %s\r\n\r\n",
				 accept.c_str());
		http_send(connection, reply, n);
		if (ch.run)
			ch.run(connection, atoi(argument), level);
		if (std::strcmp(ch.name, "sendaudio") == 0)
			break;
	}
	// After the 101 reply no HTTP status can follow, so -1 is returned instead of a code.
	return -1;
}
