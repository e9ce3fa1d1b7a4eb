/*
 * multicast_function.cpp - the multicast senders.
 */
#include "camd/multicast_function.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "common_functions/common_log.h"
#include "common_functions/queue.h"
#include "common_functions/thread_pool.h"
#include "component/media/av_stream_center.h"
#include "component/media/connection_manager.h"
#include "component/hal-ambarella/amba_video_setting.h"
#include "component/media/protocol_rtp.h"
#include "component/media/rtsp_transport.h"
#include "component/media/udp_server.h"
#include "nvramd/nvram_client.h"

namespace {

// Sends live streams as RTP datagrams to multicast groups, with one long-running pool task for
// each stream. multicast_play checks a request, fills a session from the configuration, marks the
// stream as running and queues a task; do_multicast_play then owns session and task, opens the
// sockets, registers a connection and forwards frames until something ends it. Callers and senders
// share two signals: the handler's stage, which covers all streams, and the state per stream in
// g_mc. A start is accepted only while the stage is RUNNING, so multicast_init comes first, then
// multicast_resume, and multicast_close ends the senders and the pool.
struct multicast_session {
	int32_t sensor;
	int32_t stream;
	char video_group[24];
	char audio_group[24];
	char meta_group[24];
	int32_t video_port;
	// The three clients start as null because the session is value-initialised. Only tracks named
	// in flags get one, so the cleanup can hand all three to udpclient_free without knowing how
	// far the set-up came.
	udpclient *video;
	int32_t audio_port;
	udpclient *audio;
	int32_t meta_port;
	udpclient *meta;
	int32_t ttl;
	char remote_ip[32];
	char account[128];
	int32_t flags;
};

// Carries one start from multicast_play to the pool. Once it is queued the sender deletes both
// this and the session; the handler is only borrowed and has to outlive the sender.
struct multicast_task {
	multicast_session *session;
	multicast_handler *handler;
	int32_t dscp;
};

struct multicast_module {
	// Guards the pool pointer only. The stream states are atomics whose check-and-set in
	// multicast_play runs under the handler's own lock.
	std::mutex lock; /* pool */
	thread_pool *pool = nullptr;
	std::atomic<int32_t> state[4] = {2, 2, 2, 2};
	nvram_client *nvram = nullptr;
	// A function instead of a pointer, because the registry can be replaced. A sender asks once at
	// its start and keeps that registry to its end.
	connection_manager *(*registry)(void) = nullptr;
};

multicast_module g_mc;

// Without a client this gives -1, which callers take as "not set": a port or ttl of -1 is refused,
// while a dscp of -1 leaves the socket's default.
int32_t nv_int(const char *key)
{
	return g_mc.nvram ? nvramc_get_int_by_key(g_mc.nvram, key) : -1;
}

// Leaves terminated text in out in every case, and empty text when there is no client or the read
// fails. The size must be at least 1.
void nv_text(const char *key, char *out, int32_t size)
{
	out[0] = '\0';
	if (g_mc.nvram && nvramc_get_data_by_key(g_mc.nvram, key, out, size, nullptr, nullptr) != 0)
		out[0] = '\0';
	out[size - 1] = '\0';
}

// Takes the write lock although the state is atomic, so that a change can't fall between the test
// and the store in multicast_play.
void set_state(multicast_handler *handler, int32_t stream, int32_t value)
{
	spin_rwlock_write_lock(&handler->lock);
	g_mc.state[stream].store(value);
	spin_rwlock_write_unlock(&handler->lock);
}

udpclient *open_client(int32_t port, int32_t ttl, int32_t dscp)
{
	udpclient *c = udpclient_create(port);
	if (!c)
		return nullptr;
	// The hop limit for multicast has its own socket option; a ttl of 1 keeps the datagrams on the
	// local network.
	int value = ttl;
	setsockopt(c->socket, IPPROTO_IP, IP_MULTICAST_TTL, &value, sizeof value);
	if (dscp >= 0) {
		// DSCP is the upper six bits of the TOS byte, hence the shift by two: a dscp of 46 becomes
		// 184.
		int tos = dscp * 4;
		setsockopt(c->socket, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
	}
	return c;
}

// Runs for as long as the stream is sent and so occupies one pool worker. Each set-up step runs
// only while ok holds, and every way out passes through the one cleanup at the end.
void do_multicast_play(multicast_task *task)
{
	multicast_session *m = task->session;
	multicast_handler *handler = task->handler;
	int32_t dscp = task->dscp;
	connection_manager *registry = g_mc.registry ? g_mc.registry() : nullptr;
	int32_t registered = -1;
	avrequire *reader = nullptr;
	rtp_session *rtp = nullptr;
	connection_entry *entry = nullptr;
	bool ok = true;

	if (m->flags & MULTICAST_FLAG_VIDEO) {
		printf("[%s] TRACK_VIDEO_MODE\n", __func__);
		ok = ok && (m->video = open_client(m->video_port, m->ttl, dscp)) != nullptr;
	}
	if (ok && (m->flags & MULTICAST_FLAG_AUDIO)) {
		printf("[%s] TRACK_AUDIO_MODE\n", __func__);
		ok = (m->audio = open_client(m->audio_port, m->ttl, dscp)) != nullptr;
	}
	if (ok && (m->flags & MULTICAST_FLAG_META)) {
		printf("[%s] TRACK_META_MODE\n", __func__);
		ok = (m->meta = open_client(m->meta_port, m->ttl, dscp)) != nullptr;
	}
	if (!ok)
		CAMD_LOG(CLOG_ERROR, "Failed to create udp client\n");

	// Only encode types 0 to 2 have a media type for the reader; a negative value means the
	// setting could not be used.
	int32_t encode = ok ? avsetting_get_encode_type(m->sensor, m->stream) : -1;
	if (ok && (encode < 0 || encode > 2)) {
		CAMD_LOG(CLOG_ERROR, "MULTICAST-RTP connection: unsupport encoding type, sensor:%d, stream:%d, encoding type:%d\n",
			 m->sensor, m->stream, encode);
		ok = false;
	}
	int32_t video_type = ok ? avcenter_media_of_encode_type(encode) : 0;
	if (ok) {
		CAMD_LOG(CLOG_ERROR, "MULTICAST-RTP connection: connect to AV stream, sensor:%d, stream:%d, enocde:%d, frame:%d/%d\n",
			 m->sensor, m->stream, encode, video_type, AV_MEDIA_G711);
		CAMD_LOG(CLOG_ERROR, "MULTICAST-RTP connecttion: multicast (ip:%s port:%d ttl:%d)\n", m->video_group,
			 m->video_port, m->ttl);
		// The registry knows a connection by its socket number, so the video socket stands for the
		// whole session, or the audio socket when video is not sent.
		int32_t socket = m->video ? m->video->socket : (m->audio ? m->audio->socket : -1);
		// No entry is made while the A/V settings are being changed, without a registry, or at the
		// stream limit. Without an entry the sender does not start.
		if (avsetting_is_updating() == 0 && registry && connection_manager_check_limit(registry, CONNECTION_TYPE_STREAM))
			entry = connection_manager_create_connection(CONNECTION_TYPE_STREAM, socket, m->remote_ip, m->account);
		if (!entry) {
			CAMD_LOG(CLOG_ERROR, "connection manager info is addin return false\n");
			ok = false;
		} else {
			connection_manager_add(registry, entry);
			registered = socket;
		}
	}
	// Stage and state are looked at again because the task may have waited in the pool, and a stop
	// may have come since multicast_play marked the stream.
	if (ok && handler->stage_flag.load() != MULTICAST_STAGE_RUNNING) {
		CAMD_LOG(CLOG_INFO, "multicast_handler state is not running.\n");
		ok = false;
	}
	if (ok && g_mc.state[m->stream].load() != 1) {
		CAMD_LOG(CLOG_INFO, "stream_stage state is stop.\n");
		ok = false;
	}
	if (ok) {
		rtp = rtp_session_create();
		reader = avrequire_create(m->sensor, m->stream, nullptr, video_type, AV_MEDIA_G711, AV_PACK_RTP_MULTICAST, 1,
					  MULTICAST_QUEUE, rtp);
		if (!reader) {
			CAMD_LOG(CLOG_FATAL, "MULTICAST-RTP connection: Can't alloc A/V stream requirement info\n");
			ok = false;
		}
	}
	queue *frames = avrequire_frame_queue(reader);
	// Each frame is peeked, sent from its place in the queue and only then popped, so the data
	// stays in the queue while the datagrams are written.
	while (ok) {
		if (connection_manager_is_closing(registry))
			break;
		void *data = nullptr;
		int32_t size = 0, media = 0;
		if (queue_peeking_element(frames, &data, &size, nullptr, &media, nullptr, nullptr, MULTICAST_PEEK_SECONDS) != 0) {
			CAMD_LOG(CLOG_WARN, "MULTICAST-RTP connection: can't get frame data, IP:%s, sensor:%d, stream:%d\n",
				 m->remote_ip, m->sensor, m->stream);
			break;
		}
		// Checked again because the peek may have waited up to two seconds. The frame is popped
		// before leaving, since it was already peeked.
		if (avsetting_is_updating() != 0 || connection_manager_is_closing(registry)) {
			queue_pop(frames, nullptr, 0, nullptr, nullptr, nullptr, 0);
			CAMD_LOG(CLOG_INFO, "rtp_connection_pool_callback break\n");
			break;
		}
		const auto *element = static_cast<const uint8_t *>(data);
		bool failed = false;
		// A frame whose track is not in the flags is not sent but still popped below, otherwise it
		// would block the head of the queue.
		if (avcenter_is_video(media) && (m->flags & MULTICAST_FLAG_VIDEO))
			failed = rtp_send_element_datagrams(m->video->socket, m->video_group, m->video_port, element, size) < 0;
		else if (media >= 4 && media <= 7 && (m->flags & MULTICAST_FLAG_AUDIO))
			failed = rtp_send_element_datagrams(m->audio->socket, m->audio_group, m->audio_port, element, size) < 0;
		if (entry && size > RTP_ELEMENT_HEADER_SIZE)
			entry->bytes_sent += size - RTP_ELEMENT_HEADER_SIZE;
		queue_pop(frames, nullptr, 0, nullptr, nullptr, nullptr, 0);
		if (handler->stage_flag.load() != MULTICAST_STAGE_RUNNING || failed)
			break;
		if (g_mc.state[m->stream].load() != 1) {
			CAMD_LOG(CLOG_INFO, "stream_stage state is stop.\n");
			break;
		}
	}
	CAMD_LOG(CLOG_INFO, "MULTICAST-RTP connection exit: disconnecting, remote IP:%s, sensor:%d, stream:%d\n",
		 m->remote_ip, m->sensor, m->stream);
	// Done before the clients are freed: the entry is found by socket number, and the system may
	// give a closed number to another connection.
	if (registered >= 0)
		connection_manager_remove(registry, registered);
	// The reader was created with the RTP session, so it is released before that session is freed.
	avrequire_release(reader);
	rtp_session_free(rtp);
	udpclient_free(m->video);
	udpclient_free(m->audio);
	udpclient_free(m->meta);
	// Copied out because set_state needs the index after the session is gone. The state is written
	// last, so while it still reads 1 no second sender starts for this stream.
	int32_t stream = m->stream;
	delete m;
	delete task;
	set_state(handler, stream, 0);
}

void multicast_task_entry(void *arg)
{
	if (arg)
		do_multicast_play(static_cast<multicast_task *>(arg));
}

} // namespace

void multicast_set_nvram(nvram_client *client) { g_mc.nvram = client; }

void multicast_set_registry_source(connection_manager *(*registry)(void)) { g_mc.registry = registry; }

int32_t multicast_init(multicast_handler *handler)
{
	if (!handler)
		return -1;
	// Must run before any other call with this handler, as the others take this lock. A pool left
	// from an earlier init is kept.
	spin_rwlock_init(&handler->lock);
	handler->stage_flag.store(MULTICAST_STAGE_INITIALISING);
	for (auto &s : g_mc.state)
		s.store(2);
	std::lock_guard guard(g_mc.lock);
	if (!g_mc.pool)
		g_mc.pool = tpool_create(4, 4, "multicast");
	return 0;
}

int32_t multicast_get_stream_state(int32_t stream)
{
	return stream < 0 || stream > 3 ? -1 : g_mc.state[stream].load();
}

int32_t multicast_play(multicast_handler *handler, int32_t sensor, int32_t stream, const char *remote_ip,
		       const char *account, int32_t flags)
{
	if (!handler) {
		CAMD_LOG(CLOG_ERROR, "multicast_handler is NULL\n");
		return -1;
	}
	if (handler->stage_flag.load() != MULTICAST_STAGE_RUNNING) {
		CAMD_LOG(CLOG_ERROR, "multicast stage_flag is not running\n");
		return -1;
	}
	if (stream < 0 || stream > 3) {
		CAMD_LOG(CLOG_ERROR, "Invalid stream_index:%d\n", stream);
		return -1;
	}
	char key[64];
	std::snprintf(key, sizeof key, "sensor%d.profile%d.enable", sensor, stream);
	// Only a stored 0 refuses here. A missing client gives -1 and passes, but the ttl check
	// further down then refuses the start.
	if (nv_int(key) == 0) {
		CAMD_LOG(CLOG_ERROR, "profile %d not enable\n", stream);
		return -1;
	}
	auto *m = new (std::nothrow) multicast_session{};
	if (!m)
		return -1;
	m->sensor = sensor;
	m->stream = stream;
	std::snprintf(key, sizeof key, "rtsp.multicast.ip%d", stream);
	nv_text(key, m->video_group, 23);
	nv_text("rtsp.multicast.audio.ip", m->audio_group, 24);
	nv_text("rtsp.multicast.meta.ip", m->meta_group, 24);
	std::snprintf(key, sizeof key, "rtsp.multicast.video%d", stream);
	m->video_port = nv_int(key);
	// With the port-0 flag stream 2 reads rtsp.multicast.audio0, without it rtsp.multicast.audio2.
	std::snprintf(key, sizeof key, "rtsp.multicast.audio%d", (flags & MULTICAST_FLAG_AUDIO_PORT0) ? 0 : stream);
	m->audio_port = nv_int(key);
	m->meta_port = nv_int("rtsp.multicast.meta.port");
	std::snprintf(key, sizeof key, "rtsp.multicast.ttl%d", stream);
	m->ttl = nv_int(key);
	std::snprintf(m->remote_ip, sizeof m->remote_ip, "%s", remote_ip ? remote_ip : "");
	std::snprintf(m->account, sizeof m->account, "%s", account ? account : "");
	m->flags = flags;
	/* The settings name the groups: only multicast groups, with a sane reach. */
	if (!rtsp_is_multicast_address(m->video_group) || ((flags & MULTICAST_FLAG_AUDIO) && !rtsp_is_multicast_address(m->audio_group)) ||
	    m->ttl < 1 || m->ttl > 255 || m->video_port <= 0 || m->video_port > 65535) {
		CAMD_LOG(CLOG_ERROR, "multicast stream %d: invalid group %s:%d ttl %d\n", stream, m->video_group, m->video_port,
			 m->ttl);
		delete m;
		return -1;
	}

	spin_rwlock_write_lock(&handler->lock);
	// Test and store happen under one write lock, so of two simultaneous starts one gets the
	// stream and the other returns 0. The settings were read before, which keeps the spinning time
	// short.
	if (g_mc.state[stream].load() == 1) {
		spin_rwlock_write_unlock(&handler->lock);
		CAMD_LOG(CLOG_ERROR, "multicast stream %d is running\n", stream);
		delete m;
		return 0;
	}
	// Set before the task is queued, because a sender that finds anything but 1 ends at once.
	g_mc.state[stream].store(1);
	spin_rwlock_write_unlock(&handler->lock);

	CAMD_LOG(CLOG_DEBUG, "remote ip :%s account :%s\n", m->remote_ip, m->account);
	printf("[%s] video:(%s:%d) audio:(%s:%d) meta:(%s:%d)\n", __func__, m->video_group, m->video_port, m->audio_group,
	       m->audio_port, m->meta_group, m->meta_port);
	auto *task = new (std::nothrow) multicast_task{m, handler, nv_int("ip.qos")};
	int32_t r = -1;
	if (task) {
		// Holding the lock keeps multicast_close from taking the pool away while the task is being
		// added. After a close the pool is null and the start fails.
		std::lock_guard guard(g_mc.lock);
		r = g_mc.pool ? tpool_add_task(g_mc.pool, multicast_task_entry, task, 0) : -1;
	}
	// The task never reached a worker, so session and task are still owned here and the stream
	// must be released for a later start.
	if (r != 0) {
		delete task;
		delete m;
		set_state(handler, stream, 0);
		return -1;
	}
	return 0;
}

void multicast_stop_stream(multicast_handler *handler, int32_t, int32_t stream)
{
	if (!handler || stream < 0 || stream > 3)
		return;
	set_state(handler, stream, 0);
}

void multicast_close(multicast_handler *handler, int32_t free_it)
{
	if (!handler)
		return;
	// The stage goes first so that senders leave their loops; the pool is then taken out under the
	// lock but destroyed outside it, so a concurrent multicast_play isn't held up during the wait.
	// The handler is deleted last, because ending senders still write through its lock.
	handler->stage_flag.store(MULTICAST_STAGE_STOPPED);
	thread_pool *pool = nullptr;
	{
		std::lock_guard guard(g_mc.lock);
		pool = g_mc.pool;
		g_mc.pool = nullptr;
	}
	if (pool)
		tpool_destroy(pool, 1);
	if (free_it)
		delete handler;
}

void multicast_stop(multicast_handler *handler)
{
	if (handler)
		handler->stage_flag.store(MULTICAST_STAGE_STOPPED);
}

void multicast_pause(multicast_handler *handler)
{
	if (handler)
		handler->stage_flag.store(MULTICAST_STAGE_PAUSED);
}

void multicast_resume(multicast_handler *handler)
{
	if (!handler)
		return;
	// Has to precede the loop, since multicast_play refuses any other stage. A stream that is
	// already running is left as it is.
	handler->stage_flag.store(MULTICAST_STAGE_RUNNING);
	char account[128];
	nv_text("user.account0", account, 128);
	for (int32_t i = 0; i < 4; ++i) {
		char key[48];
		std::snprintf(key, sizeof key, "rtsp.multicast.enable%d", i);
		if (nv_int(key) >= 1) {
			CAMD_LOG(CLOG_DEBUG, "start multicast %d\n", i);
			multicast_play(handler, 0, i, "127.0.0.1", account, MULTICAST_FLAG_VIDEO);
		}
	}
}
