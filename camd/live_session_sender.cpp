/*
 * live_session_sender.cpp - one playing RTSP session, and its RTCP check.
 *
 * Sections: helpers; the RTCP check; the sender's set-up, loop and end.
 */
#include "camd/live_session_sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "camd/sdcard_play.h"
#include "common_functions/common_log.h"
#include "common_functions/queue.h"
#include "component/media/av_stream_center.h"
#include "component/media/connection_manager.h"
#include "component/hal-ambarella/amba_video_setting.h"
#include "component/media/protocol_http.h"
#include "component/media/protocol_rtp.h"
#include "component/media/protocol_rtsp.h"
#include "component/media/rtsp_transport.h"
#include "component/media/udp_server.h"
#include "platform/platform.h"

namespace {

/* ================================ helpers ================================ */

unsigned long thread_id() { return static_cast<unsigned long>(syscall(SYS_gettid)); }

std::atomic<const sender_metadata_ops *> g_metadata{nullptr};

/* Bytes of one metadata packet at most (the document and its headers). */
#define SENDER_METADATA_MAX 49099

/* A queue of events for a session that plays the metadata track, else -1. */
int32_t metadata_open(const rtsp_connection_info *s)
{
	const sender_metadata_ops *ops = g_metadata.load();
	return ops && s->setup[2] ? ops->open() : -1;
}

void metadata_close(int32_t queue)
{
	if (const sender_metadata_ops *ops = g_metadata.load(); ops && queue >= 0)
		ops->close(queue);
}

/* The session's next metadata packet into out: its length, 0 for none. */
int32_t metadata_packet(int32_t queue, const rtsp_connection_info *s, rtp_session *rtp, std::vector<uint8_t> &out)
{
	const sender_metadata_ops *ops = g_metadata.load();
	if (!ops || queue < 0)
		return 0;
	out.resize(SENDER_METADATA_MAX);
	int32_t n = ops->packet(queue, s->transport == RTSP_TRANSPORT_UDP ? 0 : 1, rtp, out.data(),
				static_cast<int32_t>(out.size()));
	out.resize(n > 0 ? static_cast<size_t>(n) : 0);
	return n;
}

/* Sends a UDP session's metadata packet to the client's track 3 port. */
void metadata_send_udp(rtsp_connection_info *s, const std::vector<uint8_t> &packet, int32_t dscp)
{
	rtsp_track_transport &t = s->tracks[2];
	if (t.rtp && t.rtp_port > 0)
		udpclient_send_data(t.rtp, s->client_ip, t.rtp_port, packet.data(), static_cast<int32_t>(packet.size()),
				    dscp < 0 ? 0 : dscp);
}

int32_t handler_stage(rtsp_play_task *task)
{
	/* Both handler kinds keep their stage as the first field. */
	return task->owner_protocol == TCPSERVER_OWNER_HTTP
		       ? static_cast<http_handler *>(task->handler)->stage_flag.load()
		       : static_cast<rtsp_handler *>(task->handler)->stage_flag.load();
}

const stream_info_ops *live_ops(rtsp_play_task *task)
{
	return task->owner_protocol == TCPSERVER_OWNER_HTTP ? static_cast<http_handler *>(task->handler)->stream_info
							    : static_cast<rtsp_handler *>(task->handler)->stream_info;
}

connection_manager *registry_of(rtsp_play_task *task)
{
	return task->owner_protocol == TCPSERVER_OWNER_HTTP ? static_cast<http_handler *>(task->handler)->connections
							    : static_cast<rtsp_handler *>(task->handler)->connections;
}

/* What the client sends between frames: requests (raw, or Base64 text on a
 * tunnel's POST half) and interleaved RTCP, which is dropped. */
struct request_reader {
	rtsp_play_task *task;
	connection_data *from; /* where requests arrive */
	connection_data *reply_to; /* where replies go */
	bool tunnel;
	char raw[RTSP_TUNNEL_RAW_MAX];
	int32_t raw_length = 0;
	char text[RTSP_TUNNEL_TEXT_MAX + 1];
	int32_t text_length = 0;

	/* Reads what is there without waiting and serves every whole request:
	 * false when the session has to end. */
	bool serve()
	{
		if (!from || from->socket <= 0)
			return true;
		char *into = tunnel ? raw + raw_length : text + text_length;
		int32_t room = tunnel ? RTSP_TUNNEL_RAW_MAX - raw_length : RTSP_TUNNEL_TEXT_MAX - text_length;
		if (room <= 0) {
			/* Unusable bytes fill the buffer: start over. */
			raw_length = 0;
			text_length = 0;
			return true;
		}
		ssize_t n = recv(from->socket, into, static_cast<size_t>(room), MSG_DONTWAIT);
		if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
			CAMD_LOG(CLOG_WARN, "RTSP-RTP connection: RTSP connection was broken, closing RTP!! remote IP:%s,l_ret:%d\n",
				 task->session->client_ip, static_cast<int>(n));
			return false;
		}
		if (n < 0)
			return true;
		if (tunnel) {
			raw_length += static_cast<int32_t>(n);
			text_length += rtsp_tunnel_decode(raw, &raw_length, text + text_length, RTSP_TUNNEL_TEXT_MAX - text_length);
		} else {
			text_length += static_cast<int32_t>(n);
		}
		text[text_length] = '\0';
		for (;;) {
			int32_t kind = 0;
			int32_t m = rtsp_message_length(text, text_length, &kind);
			if (m < 0) {
				text_length = 0;
				return true;
			}
			if (m == 0)
				return true;
			if (kind == RTSP_MESSAGE_REQUEST) {
				char one[RTSP_TUNNEL_TEXT_MAX + 1];
				std::memcpy(one, text, static_cast<size_t>(m));
				one[m] = '\0';
				CAMD_LOG(CLOG_INFO, "RTSP-RTP connection: Received request from remote IP:%s\n", task->session->client_ip);
				task->session->requests_served.fetch_add(1);
				int32_t code = rtsp_request_handler(reply_to, task->session->client_ip, one, m, task->handler, 1, nullptr);
				if (code == RTSP_RESULT_CLOSE) {
					CAMD_LOG(CLOG_INFO, "rtp_connection_pool_callback break\n");
					return false;
				}
				if (code == RTSP_RESULT_PLAY)
					CAMD_LOG(CLOG_INFO, "rtsp RECEIVED_PLAY\n");
				else if (code == RTSP_RESULT_PAUSE)
					CAMD_LOG(CLOG_INFO, "rtsp RECEIVED_PAUSE\n");
			}
			std::memmove(text, text + m, static_cast<size_t>(text_length - m));
			text_length -= m;
			text[text_length] = '\0';
		}
	}
};

/* ================================ fan-out ================================ */

/* Live sessions of one stream are sent by one thread: the worker of one of
 * them takes the sending role for all, so a frame wakes one thread instead
 * of one per session, and a session's connection is read only when poll
 * says it holds bytes. The other workers sleep until their own session has
 * ended or nobody sends any more (then one of them takes the role over).
 * A viewer whose socket is full keeps the rest of its frame aside and its
 * later frames in its own reader queue, so it never holds up the others;
 * the stream centre drops frames for it once that queue is full, as for a
 * session sending on its own.
 * While the sending thread sleeps, the stream centre's thread sends the new
 * frame itself: one hand-over per frame fewer. Whoever touches a member's
 * sending state holds the group's `serving` mutex; the centre only tries
 * it, and rings the sender whenever a member needs more than its frames. */

/* How long a viewer's full socket may hold the rest of a frame. */
constexpr int FAN_SEND_WAIT_SECONDS = 3;

/* Why the sender ended a session (the session's worker logs it). */
enum class fan_end { none, no_frame, stopped, send_failed, request_side, stage };

struct fan_member {
	rtsp_play_task *task = nullptr;
	rtsp_connection_info *session = nullptr;
	rtp_session *rtp = nullptr;
	queue *frames = nullptr;
	connection_manager *registry = nullptr;
	connection_entry *entry = nullptr;
	request_reader *requests = nullptr;
	int32_t packing = 0;
	connection_data *media = nullptr; /* TCP: the stream connection; UDP: none */
	int read_socket = -1;
	int watched_fd = -1; /* what the group's poller holds for it */
	uint32_t watched_events = 0;
	std::vector<uint8_t> later; /* bytes the socket did not take yet */
	size_t later_sent = 0;
	int64_t later_moved = 0; /* the socket last took bytes (platform clock, us) */
	std::vector<rtp_packet_header> headers;
	int32_t video_frames = 0;
	int32_t metadata_queue = -1; /* its events for the metadata track */
	int64_t last_frame = 0; /* platform clock, us */
	fan_end end = fan_end::none; /* set once, by the sending thread, under the group's mutex */
	fan_end found = fan_end::none; /* an end the centre's thread came upon, for the sender to act on */
};

struct fan_group {
	int32_t sensor = 0;
	int32_t stream = 0;
	std::mutex mutex;
	std::condition_variable changed;
	std::vector<std::shared_ptr<fan_member>> members;
	bool sending = false; /* a worker holds the sending role */
	std::mutex serving;   /* held while a member's sending state is used */
	std::vector<std::shared_ptr<fan_member>> ready; /* the centre's list, under `serving` */
	std::vector<pollfd> room;                         /* its UDP sockets, under `serving` */
	int doorbell = -1;    /* eventfd: a frame has been queued */
	int poller = -1;      /* epoll: the doorbell and every member's socket */
	std::atomic<bool> rung{false};
	~fan_group()
	{
		if (doorbell >= 0)
			close(doorbell);
		if (poller >= 0)
			close(poller);
	}
};

std::mutex g_fan_mutex;
std::vector<std::weak_ptr<fan_group>> g_fan_groups;

/* At most one write to the eventfd until the sender has seen it, however
 * many sessions the frame went to. */
void fan_bell(fan_group *group)
{
	if (!group->rung.exchange(true)) {
		uint64_t one = 1;
		ssize_t n = write(group->doorbell, &one, sizeof one);
		(void)n;
	}
}

fan_end fan_send_frames(fan_member &m);

/* The centre's share of the sending, under `serving`: the queued frames of
 * every member that waits for nothing else. False when the sender has to
 * look at a member (an end found, bytes held back, a session not running). */
bool fan_send_ready(fan_group &group)
{
	{
		std::lock_guard guard(group.mutex);
		group.ready.clear();
		/* An end is set only under `serving`, so these stay alive. */
		for (auto &m : group.members)
			if (m->end == fan_end::none)
				group.ready.push_back(m);
	}
	/* The centre's thread must not wait for a link that is behind (that
	 * would hold up every reader of every stream): a UDP member whose
	 * sockets lack room is left to the sender. One poll asks for all. */
	auto each_udp_socket = [](const fan_member &m, auto &&use) {
		for (int32_t i = 0; i < RTSP_TRACKS && !m.media; ++i)
			if (const rtsp_track_transport &t = m.session->tracks[i];
			    m.session->setup[i] && t.rtp && t.rtp->socket >= 0)
				use(t.rtp->socket);
	};
	group.room.clear();
	for (auto &m : group.ready)
		each_udp_socket(*m, [&](int fd) { group.room.push_back({fd, POLLOUT, 0}); });
	if (!group.room.empty() && poll(group.room.data(), group.room.size(), 0) < 0)
		for (pollfd &p : group.room)
			p.revents = 0;
	bool done = true;
	size_t next = 0;
	for (auto &m : group.ready) {
		bool room = true;
		each_udp_socket(*m, [&](int) { room = (group.room[next++].revents & POLLOUT) && room; });
		if (!room || m->found != fan_end::none || !m->later.empty() ||
		    (m->task->owner_protocol == TCPSERVER_OWNER_RTSP && handler_stage(m->task) != RTSP_STAGE_RUNNING)) {
			done = false;
			continue;
		}
		m->found = fan_send_frames(*m);
		if (m->found != fan_end::none || !m->later.empty())
			done = false;
	}
	group.ready.clear();
	return done;
}

/* The stream centre's hook, on its thread with the reader's slot held. */
void fan_ring(void *arg)
{
	auto *group = static_cast<fan_group *>(arg);
	if (group->serving.try_lock()) {
		bool done = fan_send_ready(*group);
		group->serving.unlock();
		if (done)
			return;
	}
	fan_bell(group);
}

std::shared_ptr<fan_group> fan_group_of(int32_t sensor, int32_t stream)
{
	std::lock_guard guard(g_fan_mutex);
	std::erase_if(g_fan_groups, [](const std::weak_ptr<fan_group> &w) { return w.expired(); });
	for (auto &w : g_fan_groups)
		if (auto group = w.lock(); group && group->sensor == sensor && group->stream == stream)
			return group;
	auto group = std::make_shared<fan_group>();
	group->sensor = sensor;
	group->stream = stream;
	group->doorbell = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
	group->poller = epoll_create1(EPOLL_CLOEXEC);
	epoll_event bell{};
	bell.events = EPOLLIN;
	bell.data.ptr = nullptr;
	if (group->doorbell < 0 || group->poller < 0 ||
	    epoll_ctl(group->poller, EPOLL_CTL_ADD, group->doorbell, &bell) != 0)
		return nullptr;
	g_fan_groups.push_back(group);
	return group;
}

void fan_finish(fan_group &group, fan_member &m, fan_end why)
{
	std::lock_guard guard(group.mutex);
	if (m.end == fan_end::none)
		m.end = why;
	group.changed.notify_all();
}

/* Sends what the socket did not take before: true when nothing is left. */
bool fan_flush(fan_member &m, bool &failed)
{
	while (m.later_sent < m.later.size()) {
		int socket = m.media ? m.media->socket : -1;
		if (socket <= 0 || (m.media->server && m.media->server->stop.load())) {
			failed = true;
			return false;
		}
		ssize_t n = send(socket, m.later.data() + m.later_sent, m.later.size() - m.later_sent,
				 MSG_NOSIGNAL | MSG_DONTWAIT);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			if (errno != EAGAIN && errno != EWOULDBLOCK)
				failed = true;
			return false;
		}
		m.later_sent += static_cast<size_t>(n);
		m.later_moved = plat_mono_us();
	}
	m.later.clear();
	m.later_sent = 0;
	return true;
}

/* Sends the member's queued frames until its socket is full: the reason
 * its session has to end, or none. */
fan_end fan_send_frames(fan_member &m)
{
	rtsp_connection_info *s = m.session;
	for (;;) {
		void *data = nullptr;
		int32_t size = 0, media = 0;
		int64_t frame_time = 0;
		if (queue_peeking_element(m.frames, &data, &size, &frame_time, &media, nullptr, nullptr, 0) != 0)
			return fan_end::none;
		m.last_frame = plat_mono_us();
		if (s->stop_request.load() || connection_manager_is_closing(m.registry)) {
			queue_pop(m.frames, nullptr, 0, nullptr, nullptr, nullptr, 0);
			return fan_end::stopped;
		}
		bool wanted = (avcenter_is_video(media) && s->setup[0]) || (media >= 4 && media <= 7 && s->setup[1]);
		int32_t sent = 1;
		if (wanted) {
			const auto *element = static_cast<const uint8_t *>(data);
			int32_t count = rtp_session_stamp(m.rtp, media, m.packing, element, size,
							  static_cast<uint64_t>(frame_time), m.headers.data(),
							  static_cast<int32_t>(m.headers.size()));
			if (count <= 0)
				sent = 0;
			else if (m.media)
				sent = rtsp_send_shared_nowait(m.media, element, size, m.headers.data(), count, &m.later);
			else
				sent = rtsp_send_shared(m.task, element, size, media, m.headers.data(), count);
			if (media <= 3 && sent > 0)
				++m.video_frames;
			if (m.entry && size > RTP_ELEMENT_HEADER_SIZE)
				m.entry->bytes_sent += size - RTP_ELEMENT_HEADER_SIZE;
		}
		queue_pop(m.frames, nullptr, 0, nullptr, nullptr, nullptr, 0);
		if (wanted && sent < 1 && size > RTP_ELEMENT_HEADER_SIZE)
			return fan_end::send_failed;
		if (!m.later.empty()) {
			/* The socket is full: the rest waits for poll to say it has room. */
			m.later_moved = plat_mono_us();
			return fan_end::none;
		}
	}
}

/* One round over a member after poll: its requests, its held-back bytes,
 * its frames and the checks that end a session. */
fan_end fan_serve_member(fan_member &m, short revents)
{
	rtsp_play_task *task = m.task;
	if (m.found != fan_end::none)
		return m.found;
	if (!m.later.empty()) {
		bool failed = false;
		if (revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) {
			fan_flush(m, failed);
			if (failed)
				return fan_end::send_failed;
		}
	}
	/* A socket that takes nothing for as long as the framework's waiting
	 * send allows ends the session, as that send's failure would. */
	if (!m.later.empty() && plat_mono_us() - m.later_moved >= FAN_SEND_WAIT_SECONDS * 1000000LL)
		return fan_end::send_failed;
	/* Requests are answered on the same connection as the media: only
	 * between whole frames. */
	if (m.later.empty() && (revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) && !m.requests->serve())
		return fan_end::request_side;
	if (task->owner_protocol == TCPSERVER_OWNER_RTSP && handler_stage(task) != RTSP_STAGE_RUNNING)
		return fan_end::stage;
	if (m.later.empty()) {
		if (fan_end why = fan_send_frames(m); why != fan_end::none)
			return why;
	}
	/* One metadata packet a round, between whole frames. */
	if (m.later.empty() && m.metadata_queue >= 0) {
		std::vector<uint8_t> packet;
		if (metadata_packet(m.metadata_queue, m.session, m.rtp, packet) > 0) {
			if (m.media) {
				bool failed = false;
				m.later = std::move(packet);
				m.later_sent = 0;
				m.later_moved = plat_mono_us();
				fan_flush(m, failed);
				if (failed)
					return fan_end::send_failed;
			} else {
				metadata_send_udp(m.session, packet, task->dscp);
			}
		}
	}
	if (m.session->stop_request.load() || connection_manager_is_closing(m.registry))
		return fan_end::stopped;
	if (m.later.empty() && plat_mono_us() - m.last_frame >= SENDER_LIVE_PEEK_SECONDS * 1000000LL)
		return fan_end::no_frame;
	return fan_end::none;
}

/* Keeps the member's entry in the group's poller in step with what it
 * waits for: its requests, or room for the bytes it holds back. Only the
 * thread holding the sending role changes the poller. */
void fan_watch(fan_group &group, fan_member &m, bool leaving = false)
{
	int fd = leaving ? -1 : m.later.empty() ? m.read_socket : (m.media ? m.media->socket : -1);
	uint32_t events = m.later.empty() ? EPOLLIN : EPOLLOUT;
	if (fd == m.watched_fd && (fd < 0 || events == m.watched_events))
		return;
	if (m.watched_fd >= 0 && m.watched_fd != fd)
		epoll_ctl(group.poller, EPOLL_CTL_DEL, m.watched_fd, nullptr);
	epoll_event e{};
	e.events = events;
	e.data.ptr = &m;
	if (fd >= 0 && epoll_ctl(group.poller, m.watched_fd == fd ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &e) != 0)
		fd = -1;
	m.watched_fd = fd;
	m.watched_events = events;
}

/* The sending role, held until `self` has ended. */
void fan_send_for_all(fan_group &group, const std::shared_ptr<fan_member> &self)
{
	std::vector<std::shared_ptr<fan_member>> list;
	std::vector<short> revents;
	epoll_event ready_events[64];
	for (;;) {
		{
			std::lock_guard guard(group.mutex);
			if (self->end != fan_end::none)
				break;
			list.clear();
			for (auto &m : group.members)
				if (m->end == fan_end::none)
					list.push_back(m);
		}
		{
			std::lock_guard serve(group.serving);
			for (auto &m : list)
				fan_watch(group, *m);
		}
		/* The timeout bounds how late a stop or a stream that went
		 * silent is noticed. */
		int ready = epoll_wait(group.poller, ready_events, 64, 200);
		if (ready < 0 && errno != EINTR)
			plat_sleep_us(10000);
		bool rung = false;
		revents.assign(list.size(), 0);
		for (int e = 0; e < ready; ++e) {
			if (!ready_events[e].data.ptr) {
				rung = true;
				continue;
			}
			/* Poll's flags have epoll's values. */
			for (size_t i = 0; i < list.size(); ++i)
				if (list[i].get() == ready_events[e].data.ptr)
					revents[i] = static_cast<short>(ready_events[e].events);
		}
		if (rung) {
			/* Drained before the flag is cleared: a ring in between
			 * finds the flag set and writes nothing, and its frame is
			 * already queued for the round below. */
			uint64_t count = 0;
			ssize_t n = read(group.doorbell, &count, sizeof count);
			(void)n;
			group.rung.store(false);
		}
		std::lock_guard serve(group.serving);
		for (size_t i = 0; i < list.size(); ++i) {
			fan_end why = fan_serve_member(*list[i], revents[i]);
			if (why != fan_end::none) {
				fan_watch(group, *list[i], true);
				fan_finish(group, *list[i], why);
			}
		}
	}
}

} // namespace

/* ================================ the RTCP check ================================ */

void sender_attach_metadata(const sender_metadata_ops *ops) { g_metadata.store(ops); }

int32_t sender_rtcp_has_bye(const uint8_t *data, int32_t length)
{
	if (!data || length < 4)
		return -1;
	int32_t pos = 0;
	bool rtcp = false;
	/* Walk the compound packet: version 2, types 192..223, lengths in words. */
	while (pos + 4 <= length) {
		const uint8_t *p = data + pos;
		if ((p[0] >> 6) != 2)
			return rtcp ? 0 : -1;
		int32_t type = p[1];
		if (type < 192 || type > 223)
			return rtcp ? 0 : -1;
		rtcp = true;
		if (type == 203)
			return 1;
		int32_t words = (p[2] << 8) | p[3];
		pos += 4 + words * 4;
	}
	return rtcp ? 0 : -1;
}

namespace {

/* One slice, of at most SENDER_RTCP_STAGE_POLL_MS, of a wait of left_ms
 * for the fds: poll's result. */
int rtcp_poll_slice(pollfd *fds, nfds_t n, int64_t left_ms)
{
	const int64_t slice = std::min<int64_t>(left_ms, SENDER_RTCP_STAGE_POLL_MS);
	return plat_poll_until(fds, n, plat_mono_us() + slice * 1000);
}

} // namespace

void service_rtcp_check_callback(rtsp_play_task *task)
{
	if (!task || !task->session)
		return;
	rtsp_connection_info *s = task->session;
	CAMD_LOG(CLOG_INFO, "rtcp check >>> rtsp_ready_send=%p\n", static_cast<void *>(task));
	/* A player reports on the RTCP port of each track it set up, and some
	 * report on one only (or rarely, by the bytes received): every track's
	 * port is watched. */
	pollfd watched[RTSP_TRACKS + 1];
	nfds_t count = 0;
	for (int32_t i = 0; i < RTSP_TRACKS; ++i)
		if (s->setup[i] && s->tracks[i].rtcp && s->tracks[i].rtcp->socket >= 0)
			watched[count++] = {s->tracks[i].rtcp->socket, POLLIN, 0};
	/* The stop bell sits behind the ports: a stop ends any wait at once,
	 * and the check wakes only for reports and its own rounds. */
	pollfd bell{s->stop_bell, POLLIN, 0};
	watched[count] = bell;
	in_addr peer{};
	bool have_peer = inet_pton(AF_INET, s->client_ip, &peer) == 1;
	if (count == 0) {
		CAMD_LOG(CLOG_INFO, "rtcp socket fd is 0\n");
	} else if (handler_stage(task) != RTSP_STAGE_RUNNING) {
		CAMD_LOG(CLOG_INFO, ">>>>>> [%s] rtsp_handler state is not running.\n", __func__);
	} else {
		int32_t silent = 0;
		int32_t requests = s->requests_served.load();
		uint8_t buffer[1024];
		auto ended = [&] { return handler_stage(task) != RTSP_STAGE_RUNNING || s->stop_request.load() != 0; };
		/* A stop rings the bell; a paused or stopped server does not,
		 * and is seen at the latest after SENDER_RTCP_STAGE_POLL_MS. */
		auto pause = [&](int ms) {
			const int64_t until = plat_mono_us() + ms * 1000LL;
			while (!ended()) {
				const int64_t left = (until - plat_mono_us()) / 1000;
				if (left <= 0)
					break;
				pollfd one = bell;
				rtcp_poll_slice(&one, 1, left);
			}
		};
		for (;;) {
			pause(500);
			if (ended())
				break;
			/* Only RTCP from the session's own client counts. */
			int32_t got = 0;
			bool bye = false;
			const int64_t deadline = plat_mono_us() + 1000000;
			while (got <= 0 && !bye) {
				const int64_t left = (deadline - plat_mono_us()) / 1000;
				if (left <= 0 || ended())
					break;
				int ready = rtcp_poll_slice(watched, count + 1, left);
				if (ready < 0 && errno != EINTR)
					break;
				if (ready <= 0)
					continue;
				for (nfds_t i = 0; i < count && !bye; ++i) {
					if (!(watched[i].revents & POLLIN))
						continue;
					/* Drain the port: a BYE may follow a report. */
					for (;;) {
						sockaddr_in from{};
						socklen_t from_len = sizeof from;
						ssize_t n = recvfrom(watched[i].fd, buffer, sizeof buffer, MSG_DONTWAIT,
								     reinterpret_cast<sockaddr *>(&from), &from_len);
						if (n <= 0)
							break;
						if (!have_peer || from.sin_addr.s_addr != peer.s_addr)
							continue;
						int32_t verdict = sender_rtcp_has_bye(buffer, static_cast<int32_t>(n));
						if (verdict < 0)
							continue;
						got = static_cast<int32_t>(n);
						switch (buffer[1]) {
						case 200: CAMD_LOG(CLOG_DEBUG, "RTCP Check thread Get SR\n"); break;
						case 201: CAMD_LOG(CLOG_DEBUG, "RTCP Check thread Get RR\n"); break;
						case 202: CAMD_LOG(CLOG_DEBUG, "RTCP Check thread Get SDES\n"); break;
						case 204: CAMD_LOG(CLOG_DEBUG, "RTCP Check thread Get APP\n"); break;
						default: break;
						}
						if (verdict == 1) {
							bye = true;
							break;
						}
					}
				}
			}
			if (bye) {
				CAMD_LOG(CLOG_INFO, "[%s] rtsp_ready_send=%p receive BYE\n", __func__, static_cast<void *>(task));
				s->stop_request.store(1);
				break;
			}
			if (ended())
				break;
			/* A request on the control connection (a keep-alive) shows the
			 * player is there as well as a report does. */
			int32_t served = s->requests_served.load();
			if (got > 0 || served != requests) {
				requests = served;
				silent = 0;
				continue;
			}
			if (++silent > SENDER_RTCP_SILENT_LIMIT) {
				CAMD_LOG(CLOG_INFO, "[%s] rtsp_ready_send=%p failecnt=%d read socket_fd ret=%d\n", __func__,
					 static_cast<void *>(task), silent, got);
				s->stop_request.store(1);
				break;
			}
		}
	}
	s->rtcp_done.store(1);
	CAMD_LOG(CLOG_INFO, "RTCP thread stop l_rtsp_ready_send=%p\n", static_cast<void *>(task));
}

/* ================================ the sender ================================ */

int32_t service_rtsp_play_callback(rtsp_play_task *task)
{
	CAMD_LOG(CLOG_INFO, "[%s] Create thread, pid:%4lu\n", __func__, thread_id());
	if (!task || !task->session || !task->handler)
		return -1;
	rtsp_connection_info *s = task->session;
	int32_t capacity = avsetting_get_vin_fps();
	if (capacity <= 0)
		capacity = SENDER_DEFAULT_QUEUE;
	/* A replay reads the session's recording; its thread feeds the frames
	 * under the session's own stream name once the reader exists. */
	auto *replay = s->replay_url[0] ? static_cast<playback_info *>(s->replay_handle) : nullptr;
	if (s->replay_url[0] && !replay) {
		CAMD_LOG(CLOG_ERROR, "RTSP-RTP connection: no recording to play, url: %s\n", s->replay_url);
		return -1;
	}
	if (!s->send) {
		CAMD_LOG(CLOG_WARN, "RTSP-RTP connection: PLAY without a transport, IP:%s\n", s->client_ip);
		return 0;
	}
	int32_t sensor = s->sensor, stream = s->stream;
	int32_t video_type = 0, audio_type = AV_MEDIA_G711;
	if (replay) {
		const int32_t encode = playback_encodec_video(replay);
		video_type = avcenter_media_of_encode_type(encode);
		if (video_type != AV_MEDIA_H264 && video_type != AV_MEDIA_H265) {
			CAMD_LOG(CLOG_ERROR, "RTSP-RTP connection: unsupport encoding type, play file: %s, video_enc: %d\n",
				 s->replay_url, encode);
			return -1;
		}
		audio_type = playback_encodec_audio(replay) == 1 ? AV_MEDIA_AAC : AV_MEDIA_G711;
		/* Audio frames share the queue: room for about two seconds of both. */
		capacity = std::max(capacity, SENDER_DEFAULT_QUEUE) * 4;
	} else {
		int32_t encode = avsetting_get_encode_type(sensor, stream);
		if (encode < 0 || encode > 2) {
			CAMD_LOG(CLOG_ERROR,
				 "RTSP-RTP connection: unsupport encoding type, sensor:%d, stream:%d, encoding type:%d\n",
				 sensor, stream, encode);
			return -1;
		}
		video_type = avcenter_media_of_encode_type(encode);
		if (const stream_info_ops *ops = live_ops(task); ops && ops->get_audio_encode_type)
			audio_type = ops->get_audio_encode_type(0) == 1 ? AV_MEDIA_AAC : AV_MEDIA_G711;
		CAMD_LOG(CLOG_DEBUG,
			 "RTSP-RTP connection: connect to AV stream, sensor:%d, stream:%d, enocde:%d, frame:%d/%d\n",
			 sensor, stream, encode, video_type, audio_type);
	}
	CAMD_LOG(CLOG_DEBUG, "rtsp connection_mode=%d\n", s->transport);
	int32_t packing = s->transport == RTSP_TRANSPORT_MULTICAST ? AV_PACK_RTP_MULTICAST
			  : (s->transport == RTSP_TRANSPORT_TCP || s->transport == RTSP_TRANSPORT_HTTP) ? AV_PACK_RTP_TCP
													: AV_PACK_RTP_UDP;

	rtp_session *rtp = rtp_session_create();
	/* The SSRCs the SETUP replies announced. */
	rtp->video.ssrc = s->ssrc[0];
	rtp->audio.ssrc = s->ssrc[1];
	rtp->metadata.ssrc = s->ssrc[2];
	rtp->video.channel = s->channel[0];
	rtp->audio.channel = s->channel[1];
	rtp->metadata.channel = s->channel[2];
	/* Live frames are packed once for every session of the stream; each
	 * session stamps its own headers on the shared packets as it sends. */
	avrequire *reader =
		replay ? avrequire_create(0, 0, playback_stream_name(replay), video_type, audio_type, packing, 0, capacity, rtp)
		       : avrequire_create(sensor, stream, nullptr, video_type, audio_type, packing | AV_PACK_SHARED, 1,
					  capacity, rtp);
	connection_manager *registry = registry_of(task);
	int32_t registered_socket = -1;
	bool running = reader != nullptr;
	if (!reader)
		CAMD_LOG(CLOG_FATAL, "RTSP-RTP connection: Can't alloc A/V stream requirement info\n");

	connection_data *own = task->rtsp_connection ? task->rtsp_connection
						     : (task->get_connection ? task->get_connection : task->post_connection);
	if (running) {
		if (task->rtsp_connection)
			tcpserver_set_qos(task->rtsp_connection, task->dscp);
		int32_t socket = tcpserver_get_socket(own);
		char ip[256] = "", account[128] = "";
		tcpserver_get_remote_ip(own, ip, sizeof ip);
		tcpserver_get_account(own, account, sizeof account);
		CAMD_LOG(CLOG_DEBUG, "l_connection_data ipaddress:%s\n", ip);
		connection_entry *entry = nullptr;
		if (registry && connection_manager_check_limit(registry, CONNECTION_TYPE_STREAM))
			entry = connection_manager_create_connection(CONNECTION_TYPE_STREAM, socket, ip, account);
		if (!entry) {
			CAMD_LOG(CLOG_INFO, "rtp_connection_pool_callback break\n");
			running = false;
		} else {
			connection_manager_add(registry, entry);
			registered_socket = socket;
			if (task->owner_protocol == TCPSERVER_OWNER_RTSP && handler_stage(task) != RTSP_STAGE_RUNNING) {
				CAMD_LOG(CLOG_INFO, ">>>>>> [%s] rtsp_handler state is not running.\n", __func__);
				running = false;
			}
		}
	}
	connection_entry *entry = nullptr;
	if (registered_socket >= 0) {
		std::lock_guard guard(registry->lock);
		for (connection_entry *e : registry->entries)
			if (e->socket == registered_socket)
				entry = e;
	}
	/* UDP sockets carry the session's DSCP. */
	if (task->dscp >= 0)
		for (rtsp_track_transport &t : s->tracks)
			if (t.rtp && t.rtp->socket >= 0) {
				int tos = task->dscp * 4;
				setsockopt(t.rtp->socket, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
			}

	auto reader_state = std::make_unique<request_reader>();
	reader_state->task = task;
	reader_state->tunnel = task->owner_protocol == TCPSERVER_OWNER_HTTP;
	reader_state->from = task->rtsp_connection ? task->rtsp_connection : task->post_connection;
	reader_state->reply_to = task->rtsp_connection ? task->rtsp_connection : task->get_connection;
	queue *frames = avrequire_frame_queue(reader);
	if (running && replay && playback_thread_start(replay) != 0) {
		CAMD_LOG(CLOG_ERROR, "RTSP-RTP connection: can't start the replay of %s\n", s->replay_url);
		running = false;
	}
	int32_t video_frames = 0;
	std::vector<rtp_packet_header> headers;
	const int32_t metadata_queue = running && !replay ? metadata_open(s) : -1;
	std::vector<uint8_t> metadata;
	/* Live sessions over the RTSP connection or UDP share their stream's
	 * sender; replays, tunnels and multicast send on their own worker. */
	bool fan_out = !replay && task->owner_protocol == TCPSERVER_OWNER_RTSP && task->rtsp_connection &&
		       (s->transport == RTSP_TRANSPORT_TCP || s->transport == RTSP_TRANSPORT_UDP);
	if (running && fan_out && !connection_manager_is_closing(registry)) {
		std::shared_ptr<fan_group> group = fan_group_of(sensor, stream);
		auto m = group ? std::make_shared<fan_member>() : nullptr;
		if (m) {
			m->task = task;
			m->session = s;
			m->rtp = rtp;
			m->frames = frames;
			m->registry = registry;
			m->entry = entry;
			m->requests = reader_state.get();
			m->packing = packing;
			m->media = s->transport == RTSP_TRANSPORT_TCP ? task->rtsp_connection : nullptr;
			m->read_socket = reader_state->from ? reader_state->from->socket : -1;
			m->headers.resize(RTP_ELEMENT_MAX_PACKETS);
			m->metadata_queue = metadata_queue;
			m->last_frame = plat_mono_us();
			{
				std::lock_guard guard(group->mutex);
				group->members.push_back(m);
			}
			avrequire_set_notify(reader, fan_ring, group.get());
			/* The sender has to watch the newcomer's connection. */
			fan_bell(group.get());
			std::unique_lock lock(group->mutex);
			for (;;) {
				group->changed.wait(lock, [&] { return m->end != fan_end::none || !group->sending; });
				if (m->end != fan_end::none)
					break;
				group->sending = true;
				lock.unlock();
				fan_send_for_all(*group, m);
				lock.lock();
				group->sending = false;
				group->changed.notify_all();
			}
			std::erase(group->members, m);
			lock.unlock();
			/* The centre must not ring a group that may go away. */
			avrequire_set_notify(reader, nullptr, nullptr);
			video_frames = m->video_frames;
			switch (m->end) {
			case fan_end::no_frame:
				CAMD_LOG(CLOG_WARN, "RTSP-RTP connection: can't get frame data, IP:%s, sensor:%d, stream:%d\n",
					 s->client_ip, sensor, stream);
				break;
			case fan_end::stopped: CAMD_LOG(CLOG_INFO, "rtp_connection_pool_callback break\n"); break;
			case fan_end::send_failed: CAMD_LOG(CLOG_INFO, "video audio - l_running = 0\n"); break;
			default: break;
			}
			running = false;
		}
	}
	if (running)
		headers.resize(RTP_ELEMENT_MAX_PACKETS);

	while (running && !connection_manager_is_closing(registry)) {
		void *data = nullptr;
		int32_t size = 0, media = 0, sub = 0;
		int64_t frame_time = 0;
		if (queue_peeking_element(frames, &data, &size, &frame_time, &media, &sub, nullptr, SENDER_LIVE_PEEK_SECONDS) != 0) {
			CAMD_LOG(CLOG_WARN, "RTSP-RTP connection: can't get frame data, IP:%s, sensor:%d, stream:%d\n",
				 s->client_ip, sensor, stream);
			break;
		}
		if (s->stop_request.load() || connection_manager_is_closing(registry)) {
			queue_pop(frames, nullptr, 0, nullptr, nullptr, nullptr, 0);
			CAMD_LOG(CLOG_INFO, "rtp_connection_pool_callback break\n");
			break;
		}
		/* The element is shared with the stream's other sessions: read
		 * only, sent in place behind this session's headers, then let go. */
		bool wanted = (avcenter_is_video(media) && s->setup[0]) || (media >= 4 && media <= 7 && s->setup[1]);
		int32_t sent = 1;
		if (wanted) {
			const auto *element = static_cast<const uint8_t *>(data);
			if (replay) {
				/* Packed for this session alone. */
				sent = s->send(task, element, size, media);
			} else {
				int32_t count = rtp_session_stamp(rtp, media, packing, element, size,
								  static_cast<uint64_t>(frame_time), headers.data(),
								  static_cast<int32_t>(headers.size()));
				sent = count > 0 ? rtsp_send_shared(task, element, size, media, headers.data(), count) : 0;
			}
			if (media <= 3 && sent > 0)
				++video_frames;
			if (entry && size > RTP_ELEMENT_HEADER_SIZE)
				entry->bytes_sent += size - RTP_ELEMENT_HEADER_SIZE;
		}
		queue_pop(frames, nullptr, 0, nullptr, nullptr, nullptr, 0);
		if (wanted && sent < 1 && size > RTP_ELEMENT_HEADER_SIZE) {
			CAMD_LOG(CLOG_INFO, "video audio - l_running = 0\n");
			break;
		}
		if (metadata_packet(metadata_queue, s, rtp, metadata) > 0) {
			if (s->transport == RTSP_TRANSPORT_UDP)
				metadata_send_udp(s, metadata, task->dscp);
			else if (reader_state->reply_to &&
				 http_send(reader_state->reply_to, reinterpret_cast<const char *>(metadata.data()),
					   static_cast<int32_t>(metadata.size())) != 0)
				break;
		}
		if (!reader_state->serve())
			break;
		if (task->owner_protocol == TCPSERVER_OWNER_RTSP && handler_stage(task) != RTSP_STAGE_RUNNING)
			break;
	}
	metadata_close(metadata_queue);

	rtsp_session_stop(s);
	CAMD_LOG(CLOG_INFO, "RTSP-RTP connection: RTP disconnecting, remote IP:%s, sensor:%d, stream:%d\n", s->client_ip,
		 sensor, stream);
	/* What the session got, told by the client's address and port. */
	sockaddr_storage peer{};
	socklen_t peer_len = sizeof peer;
	int peer_port = 0;
	if (own && own->socket > 0 && getpeername(own->socket, reinterpret_cast<sockaddr *>(&peer), &peer_len) == 0)
		peer_port = ntohs(peer.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&peer)->sin6_port
							     : reinterpret_cast<sockaddr_in *>(&peer)->sin_port);
	CAMD_LOG(CLOG_INFO, "RTSP-RTP connection: %d video frames sent, %d lost to a full queue, client %s port %d\n",
		 video_frames, avrequire_skipped_frames(reader), s->client_ip, peer_port);
	/* The reader goes first: the stream centre stops filling its queue at
	 * once, whatever the RTCP check still takes to notice the stop. */
	if (replay)
		playback_thread_exit(replay, 1);
	avrequire_release(reader);
	if (registered_socket >= 0)
		connection_manager_remove(registry, registered_socket);
	while (s->rtcp_done.load() == 0)
		plat_sleep_us(20000);
	rtp_session_free(rtp);
	CAMD_LOG(CLOG_INFO, "RTSP-RTP connection: stop\n");
	return 0;
}
