/*
 * rtsp_transport.cpp - SETUP and the media send functions.
 *
 * Sections: Transport header; SETUP replies; SETUP; send functions.
 */
#include "component/media/rtsp_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "common_functions/common_log.h"
#include "component/media/av_stream_center.h"
#include "component/media/udp_server.h"

namespace {


/* Reads "%d-%d" at text into a and b: true when both are ports. */
bool read_port_pair(const char *text, int32_t *a, int32_t *b)
{
	char *end = nullptr;
	long x = std::strtol(text, &end, 10);
	if (end == text || *end != '-')
		return false;
	const char *second = end + 1;
	long y = std::strtol(second, &end, 10);
	if (end == second || x <= 0 || x > 65535 || y <= 0 || y > 65535)
		return false;
	*a = static_cast<int32_t>(x);
	*b = static_cast<int32_t>(y);
	return true;
}

void free_track_clients(rtsp_track_transport &t)
{
	udpclient_free(t.rtp);
	udpclient_free(t.rtcp);
	t.rtp = nullptr;
	t.rtcp = nullptr;
	t.rtp_connected = 0;
}

void set_multicast_ttl(udpclient *client, int32_t ttl)
{
	if (!client || client->socket < 0)
		return;
	int value = ttl;
	setsockopt(client->socket, IPPROTO_IP, IP_MULTICAST_TTL, &value, sizeof value);
}

void send_error(connection_data *connection, const char *cseq, const char *status)
{
	char reply[RTSP_REPLY_SIZE];
	int n = std::snprintf(reply, sizeof reply, "RTSP/1.0 %s\r\nCSeq: %.64s\r\n\r\n", status, cseq);
	rtsp_send_reply(connection, reply, n);
}

} // namespace

/* ============================ Transport header ============================ */

int32_t rtsp_is_multicast_address(const char *text)
{
	in_addr a{};
	if (!text || inet_pton(AF_INET, text, &a) != 1)
		return 0;
	return (ntohl(a.s_addr) >> 28) == 0xE ? 1 : 0;
}

void rtsp_parse_transport(const char *value, rtsp_transport_params *tp)
{
	*tp = {};
	tp->interleaved = -1;
	tp->port_rtp = -1;
	tp->port_rtcp = -1;
	if (!value)
		return;
	if (std::strstr(value, "RTP/AVP/TCP")) {
		tp->kind = RTSP_TRANSPORT_TCP;
		if (const char *p = std::strstr(value, "interleaved=")) {
			p += 12;
			int32_t channel = 0;
			for (int i = 0; i < 8 && p[i] >= '0' && p[i] <= '9'; ++i)
				channel = channel * 10 + (p[i] - '0');
			tp->interleaved = channel;
		}
		return;
	}
	if (std::strstr(value, "unicast"))
		tp->kind = RTSP_TRANSPORT_UDP;
	else if (std::strstr(value, "multicast"))
		tp->kind = RTSP_TRANSPORT_MULTICAST;
	else
		return;
	if (const char *p = std::strstr(value, "port=")) {
		int32_t a = 0, b = 0;
		if (read_port_pair(p + 5, &a, &b)) {
			tp->port_rtp = a;
			tp->port_rtcp = b;
		}
	}
	if (const char *p = std::strstr(value, "destination=")) {
		p += 12;
		int32_t n = 0;
		while (n < static_cast<int32_t>(sizeof tp->destination) - 1 && ((p[n] >= '0' && p[n] <= '9') || p[n] == '.'))
			++n;
		std::memcpy(tp->destination, p, static_cast<size_t>(n));
		tp->destination[n] = '\0';
		if (!tp->destination[0])
			std::snprintf(tp->destination, sizeof tp->destination, "%s", "-");
	}
	if (const char *p = std::strstr(value, "ttl=")) {
		long ttl = std::strtol(p + 4, nullptr, 10);
		tp->ttl = ttl < 0 || ttl > 100000 ? 100000 : static_cast<int32_t>(ttl);
	}
}

/* ============================== SETUP replies ============================== */

void rtsp_send_setup_tcp(connection_data *connection, const char *cseq, const char *session_id, uint32_t ssrc, int32_t channel)
{
	char reply[RTSP_REPLY_SIZE];
	int n = std::snprintf(reply, sizeof reply,
			      "RTSP/1.0 200 OK\r\nCSeq: %.64s\r\nSession: %s"
			      "; timeout=600\r\nTransport: RTP/AVP/TCP;unicast;interleaved=%d-%d;ssrc=%08x;mode=\"PLAY\"\r\n\r\n",
			      cseq, session_id, channel, channel + 1, ssrc);
	rtsp_send_reply(connection, reply, n);
}

void rtsp_send_setup_udp(connection_data *connection, const char *cseq, const char *session_id, uint32_t ssrc, int32_t rtp_port,
			 int32_t rtcp_port)
{
	char reply[RTSP_REPLY_SIZE];
	int n = std::snprintf(reply, sizeof reply,
			      "RTSP/1.0 200 OK\r\nCSeq: %.64s\r\nSession: %s"
			      ";timeout=%d\r\nTransport: RTP/AVP;unicast;client_port=%d-%d;server_port=%d-%d;ssrc=%08x;mode=\"PLAY\"\r\n\r\n",
			      cseq, session_id, RTSP_UDP_SESSION_TIMEOUT, rtp_port, rtcp_port, rtp_port, rtcp_port, ssrc);
	rtsp_send_reply(connection, reply, n);
}

void rtsp_send_setup_multicast(connection_data *connection, const char *cseq, const char *session_id, uint32_t ssrc, int32_t rtp_port,
			       int32_t rtcp_port, const char *destination, int32_t ttl)
{
	char reply[RTSP_REPLY_SIZE];
	int n = std::snprintf(reply, sizeof reply,
			      "RTSP/1.0 200 OK\r\nCSeq: %.64s\r\nSession: %s"
			      "\r\nTransport: RTP/AVP;multicast;destination=%s;port=%d-%d;ttl=%d;ssrc=%08x;mode=\"PLAY\"\r\n\r\n",
			      cseq, session_id, destination, rtp_port, rtcp_port, ttl, ssrc);
	rtsp_send_reply(connection, reply, n);
}

/* ================================== SETUP ================================== */

int32_t rtsp_do_setup(connection_data *connection, rtsp_request *request, void *, int32_t response_only)
{
	const char *cseq = rtsp_get_header(request, "CSeq");
	const char *transport = rtsp_get_header(request, "Transport");
	if (response_only || !cseq || !transport)
		return -1;
	auto *session = static_cast<rtsp_connection_info *>(connection->session);
	if (!session)
		return 1;
	int32_t track = -1;
	for (int32_t i = 0; i < RTSP_TRACKS && track < 0; ++i) {
		char name[24];
		std::snprintf(name, sizeof name, "/track%d", i + 1);
		if (std::strstr(request->url, name))
			track = i;
	}
	if (track < 0)
		return 1;
	rtsp_transport_params tp;
	rtsp_parse_transport(transport, &tp);
	rtsp_track_transport &t = session->tracks[track];

	if (tp.kind == RTSP_TRANSPORT_TCP) {
		if (session->transport == RTSP_TRANSPORT_NONE) {
			session->transport = RTSP_TRANSPORT_TCP;
			session->send = rtp_send_tcp;
		}
		int32_t channel = tp.interleaved >= 0 ? tp.interleaved : track * 2;
		/* The interleave prefix has one byte for the channel. */
		if (channel > 254) {
			send_error(connection, cseq, "461 Unsupported Transport");
			return 1;
		}
		session->setup[track] = 1;
		session->channel[track] = channel;
		rtsp_send_setup_tcp(connection, cseq, session->session_id, session->ssrc[track], channel);
		return 1;
	}
	if (tp.kind == RTSP_TRANSPORT_UDP) {
		if (tp.port_rtp < 0)
			return 1;
		if (session->transport == RTSP_TRANSPORT_HTTP) {
			send_error(connection, cseq, "461 Unsupported Transport");
			return 1;
		}
		session->transport = RTSP_TRANSPORT_UDP;
		session->send = rtp_send_udp;
		free_track_clients(t);
		t.rtp_port = tp.port_rtp;
		t.rtcp_port = tp.port_rtcp;
		t.rtp = udpclient_create(t.rtp_port);
		t.rtcp = udpclient_create(t.rtcp_port);
		if (!t.rtp || !t.rtcp) {
			/* Without its sockets the track could never be sent. */
			free_track_clients(t);
			session->setup[track] = 0;
			CAMD_LOG(CLOG_ERROR, "RTSP: can't create UDP sockets on ports %d-%d\n", t.rtp_port, t.rtcp_port);
			send_error(connection, cseq, "500 Internal Server Error");
			return 1;
		}
		session->setup[track] = 1;
		rtsp_send_setup_udp(connection, cseq, session->session_id, session->ssrc[track], t.rtp_port, t.rtcp_port);
		return 1;
	}
	if (tp.kind == RTSP_TRANSPORT_MULTICAST) {
		if (session->transport == RTSP_TRANSPORT_HTTP) {
			send_error(connection, cseq, "461 Unsupported Transport");
			return 1;
		}
		rtsp_stream_info row{};
		bool have_row = false;
		for (int32_t i = 0; i < 4 && !have_row; ++i)
			if (rtsp_get_stream_info(i, &row) == 0 && row.url_name[0] &&
			    std::strcmp(row.url_name, session->stream_name) == 0)
				have_row = true;
		int32_t rtp_port = tp.port_rtp, rtcp_port = tp.port_rtcp;
		if (rtp_port < 0) {
			if (!have_row)
				return 1;
			rtp_port = track == 1 ? row.audio_port : row.video_port;
			rtcp_port = (rtp_port + 1) & 0xFFFF;
		}
		char destination[20];
		if (tp.destination[0])
			std::snprintf(destination, sizeof destination, "%s", tp.destination);
		else
			std::snprintf(destination, sizeof destination, "%.19s", have_row ? row.multicast_addr : "239.0.0.0");
		int32_t ttl = tp.ttl != 0 ? tp.ttl : (have_row ? row.ttl : 5);
		/* The camera streams only to a multicast group, never to a unicast
		 * address a client names, and with a bounded reach. */
		if (!rtsp_is_multicast_address(destination) || ttl < 1 || ttl > RTSP_MULTICAST_TTL_MAX) {
			CAMD_LOG(CLOG_WARN, "RTSP: multicast SETUP refused, destination:%s ttl:%d\n", destination, ttl);
			send_error(connection, cseq, "461 Unsupported Transport");
			return 1;
		}
		session->transport = RTSP_TRANSPORT_MULTICAST;
		session->send = rtp_send_multicast;
		free_track_clients(t);
		t.rtp_port = rtp_port;
		t.rtcp_port = rtcp_port;
		t.rtp = udpclient_create(rtp_port);
		t.rtcp = udpclient_create(rtcp_port);
		if (!t.rtp || !t.rtcp) {
			free_track_clients(t);
			session->setup[track] = 0;
			CAMD_LOG(CLOG_ERROR, "RTSP: can't create UDP sockets on ports %d-%d\n", rtp_port, rtcp_port);
			send_error(connection, cseq, "500 Internal Server Error");
			return 1;
		}
		session->setup[track] = 1;
		std::snprintf(session->multicast_destination, sizeof session->multicast_destination, "%s", destination);
		session->multicast_ttl = ttl;
		rtsp_send_setup_multicast(connection, cseq, session->session_id, session->ssrc[track], rtp_port, rtcp_port,
					  destination, ttl);
		set_multicast_ttl(t.rtp, ttl);
		set_multicast_ttl(t.rtcp, ttl);
		return 1;
	}
	return 1;
}

/* ============================== send functions ============================== */

namespace {

/* Sends all of data on the connection: first without waiting (the usual
 * case: one call per frame), then through the framework's waiting send. */
int32_t send_whole(connection_data *connection, const uint8_t *data, int32_t length)
{
	if (!connection || connection->socket <= 0 || (connection->server && connection->server->stop.load()))
		return -1;
	ssize_t n = send(connection->socket, data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
	if (n < 0) {
		if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
			return -1;
		n = 0;
	}
	if (n == length)
		return 0;
	return tcpserver_send_by_connection(connection, data + n, length - static_cast<int32_t>(n));
}

int32_t track_of(int32_t media_type)
{
	if (media_type >= 1 && media_type <= 3)
		return 0;
	if (media_type >= 4 && media_type <= 7)
		return 1;
	if (media_type == 8)
		return 2;
	return -1;
}

int32_t send_stream(connection_data *connection, const uint8_t *element, int32_t size)
{
	if (!element || size <= RTP_ELEMENT_HEADER_SIZE)
		return 0;
	int32_t length = size - RTP_ELEMENT_HEADER_SIZE;
	int32_t r = send_whole(connection, element + RTP_ELEMENT_HEADER_SIZE, length);
	return r != 0 ? -1 : length;
}

int32_t send_datagrams(rtsp_play_task *task, const uint8_t *element, int32_t size, int32_t media_type,
		       const char *ip)
{
	int32_t track = track_of(media_type);
	if (!task || !task->session || track < 0)
		return 0;
	const rtsp_track_transport &t = task->session->tracks[track];
	if (!t.rtp || t.rtp->socket < 0 || t.rtp_port <= 0)
		return 0;
	int32_t r = rtp_send_element_datagrams(t.rtp->socket, ip, t.rtp_port, element, size);
	return r < 0 ? 0 : r;
}

/* The iovecs of packets [first, first + n) of a shared element: each
 * packet's own header, then its shared bytes. */
struct shared_packets {
	const uint8_t *element;
	const rtp_packed_element *table;
	const rtp_packet_header *headers;
	int32_t count;
};

/* Sends all of a gathered list on the connection: without waiting first, and
 * what the socket did not take then through the framework's waiting send. */
/* Appends the bytes of vectors, less the first `skip`, to rest. */
void keep_rest(const iovec *vectors, int32_t n, size_t skip, std::vector<uint8_t> &rest)
{
	for (int32_t i = 0; i < n; ++i) {
		const auto *base = static_cast<const uint8_t *>(vectors[i].iov_base);
		size_t length = vectors[i].iov_len;
		size_t from = std::min(skip, length);
		skip -= from;
		rest.insert(rest.end(), base + from, base + length);
	}
}

/* With `later`, what the socket does not take at once is appended there
 * for the caller to send when the socket has room, and nothing waits; once
 * `later` holds bytes, everything after them goes there too, in order. */
int32_t send_gathered(connection_data *connection, iovec *vectors, int32_t n, std::vector<uint8_t> *later = nullptr)
{
	if (!connection || connection->socket <= 0 || (connection->server && connection->server->stop.load()))
		return -1;
	size_t total = 0;
	for (int32_t i = 0; i < n; ++i)
		total += vectors[i].iov_len;
	if (later && !later->empty()) {
		keep_rest(vectors, n, 0, *later);
		return 0;
	}
	msghdr message{};
	message.msg_iov = vectors;
	message.msg_iovlen = static_cast<size_t>(n);
	ssize_t sent = sendmsg(connection->socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
	if (sent < 0) {
		if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
			return -1;
		sent = 0;
	}
	if (static_cast<size_t>(sent) == total)
		return 0;
	if (later) {
		keep_rest(vectors, n, static_cast<size_t>(sent), *later);
		return 0;
	}
	/* A full socket buffer (a slow viewer): the rest in one piece. */
	std::vector<uint8_t> rest;
	rest.reserve(total - static_cast<size_t>(sent));
	keep_rest(vectors, n, static_cast<size_t>(sent), rest);
	return tcpserver_send_by_connection(connection, rest.data(), static_cast<int32_t>(rest.size()));
}

/* Sends a shared element on a stream connection: the bytes sent, 0 for
 * nothing to send, -1 on failure. */
int32_t send_stream_shared(connection_data *connection, const shared_packets &p, int32_t size,
			   std::vector<uint8_t> *later = nullptr)
{
	/* Two vectors a packet, at most IOV_MAX (1024) a call. */
	constexpr int32_t PACKETS_PER_CALL = 512;
	iovec vectors[2 * PACKETS_PER_CALL];
	int32_t offset = RTP_ELEMENT_HEADER_SIZE;
	int32_t total = 0;
	for (int32_t i = 0; i < p.count;) {
		int32_t n = 0;
		for (; n < 2 * PACKETS_PER_CALL && i < p.count; ++i) {
			int32_t length = p.table->length[i];
			int32_t own = p.headers[i].length;
			if (length < own || length > size - offset)
				return -1;
			vectors[n++] = {const_cast<uint8_t *>(p.headers[i].bytes), static_cast<size_t>(own)};
			vectors[n++] = {const_cast<uint8_t *>(p.element + offset + own), static_cast<size_t>(length - own)};
			offset += length;
			total += length;
		}
		if (send_gathered(connection, vectors, n, later) != 0)
			return -1;
	}
	return total;
}

/* Datagrams of one size in a row go to the kernel as one message that it
 * cuts into those datagrams (UDP segmentation offload), so a frame costs
 * one system call and one trip through the stack per run of equal packets
 * rather than per packet; what each viewer receives stays the same
 * datagrams. Where the kernel or the route refuses it, plain datagrams. */
std::atomic<bool> g_udp_segmentation{true};

/* Most datagrams and bytes one segmented message may carry. */
constexpr int32_t SEGMENTS_MAX = 64;
constexpr int32_t SEGMENTED_BYTES_MAX = 60000;

/* Sends messages [0, n) with sendmmsg: a message the socket refuses is
 * lost, as UDP allows; a segmented one the kernel cannot cut is sent again
 * as plain datagrams. */
void send_messages(int socket, mmsghdr *messages, int n, const sockaddr_in *to)
{
	int done = 0;
	while (done < n) {
		int r = sendmmsg(socket, messages + done, static_cast<unsigned>(n - done), MSG_NOSIGNAL);
		if (r > 0) {
			done += r;
			continue;
		}
		if (r < 0 && errno == EINTR)
			continue;
		msghdr &failed = messages[done].msg_hdr;
		if (failed.msg_controllen > 0 && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT ||
						   errno == EOPNOTSUPP || errno == EMSGSIZE)) {
			g_udp_segmentation.store(false);
			/* Its datagrams one by one: each is a header and its shared bytes. */
			for (size_t v = 0; v + 1 < failed.msg_iovlen; v += 2) {
				msghdr one{};
				one.msg_name = const_cast<sockaddr_in *>(to);
				one.msg_namelen = to ? sizeof *to : 0;
				one.msg_iov = failed.msg_iov + v;
				one.msg_iovlen = 2;
				ssize_t sent = sendmsg(socket, &one, MSG_NOSIGNAL);
				(void)sent;
			}
		}
		++done; /* lost, as in rtp_send_element_datagrams */
	}
}

/* Sends a shared element as datagrams to ip:port (or, on a connected
 * socket, to its peer, which is ip:port): the bytes handed over (datagrams
 * the socket refuses are lost, as with UDP), 0 without a usable socket or
 * address. */
int32_t send_datagrams_shared(int32_t socket, const char *ip, int32_t port, const shared_packets &p, int32_t size,
			      bool connected = false)
{
	sockaddr_in to{};
	to.sin_family = AF_INET;
	to.sin_port = htons(static_cast<uint16_t>(port));
	if (socket < 0 || port <= 0 || !ip || inet_pton(AF_INET, ip, &to.sin_addr) != 1)
		return 0;
	constexpr int BATCH = 64;
	constexpr int VECTORS = 2 * BATCH * 4;
	mmsghdr messages[BATCH];
	iovec vectors[VECTORS];
	union control_room {
		char bytes[CMSG_SPACE(sizeof(uint16_t))];
		cmsghdr align;
	};
	control_room control[BATCH];
	bool segment = g_udp_segmentation.load();
	int32_t offset = RTP_ELEMENT_HEADER_SIZE;
	int32_t total = 0;
	int32_t count = p.count;
	/* Checks packet i and gives its length, or -1 when the table and the
	 * element disagree (the rest is dropped). */
	auto length_of = [&](int32_t i, int32_t at) -> int32_t {
		int32_t length = p.table->length[i];
		int32_t own = p.headers[i].length;
		return length < own || length > size - at ? -1 : length;
	};
	int32_t i = 0;
	while (i < count) {
		int n = 0, v = 0;
		while (n < BATCH && i < count && v + 2 <= VECTORS) {
			int32_t length = length_of(i, offset);
			if (length < 0) {
				count = i;
				break;
			}
			/* A run: packets of this length, then at most one shorter. */
			mmsghdr &m = messages[n];
			m = {};
			m.msg_hdr.msg_name = connected ? nullptr : &to;
			m.msg_hdr.msg_namelen = connected ? 0 : sizeof to;
			m.msg_hdr.msg_iov = &vectors[v];
			int32_t in_run = 0, bytes = 0;
			while (i < count && v + 2 <= VECTORS) {
				int32_t l = length_of(i, offset);
				if (l < 0) {
					count = i;
					break;
				}
				bool fits = in_run == 0 || (segment && in_run < SEGMENTS_MAX && bytes + l <= SEGMENTED_BYTES_MAX &&
							    l <= length);
				if (!fits)
					break;
				int32_t own = p.headers[i].length;
				vectors[v++] = {const_cast<uint8_t *>(p.headers[i].bytes), static_cast<size_t>(own)};
				vectors[v++] = {const_cast<uint8_t *>(p.element + offset + own), static_cast<size_t>(l - own)};
				offset += l;
				total += l;
				bytes += l;
				++in_run;
				++i;
				if (l < length)
					break; /* the shorter one closes the run */
			}
			m.msg_hdr.msg_iovlen = static_cast<size_t>(2 * in_run);
			if (in_run > 1) {
				m.msg_hdr.msg_control = control[n].bytes;
				m.msg_hdr.msg_controllen = sizeof control[n].bytes;
				cmsghdr *c = CMSG_FIRSTHDR(&m.msg_hdr);
				c->cmsg_level = SOL_UDP;
				c->cmsg_type = UDP_SEGMENT;
				c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
				uint16_t gso = static_cast<uint16_t>(length);
				std::memcpy(CMSG_DATA(c), &gso, sizeof gso);
			}
			++n;
		}
		send_messages(socket, messages, n, connected ? nullptr : &to);
	}
	return total;
}

/* Connects the track's RTP socket to the client's RTP port: false when
 * that fails or would make the socket its own peer (the device's port is
 * the client's, so a client on this host would see the socket take its own
 * packets). */
bool connect_to_client(rtsp_track_transport &t, const char *ip)
{
	sockaddr_in peer{};
	peer.sin_family = AF_INET;
	peer.sin_port = htons(static_cast<uint16_t>(t.rtp_port));
	if (t.rtp_port <= 0 || inet_pton(AF_INET, ip, &peer.sin_addr) != 1 ||
	    connect(t.rtp->socket, reinterpret_cast<sockaddr *>(&peer), sizeof peer) != 0)
		return false;
	sockaddr_in self{};
	socklen_t self_len = sizeof self;
	if (getsockname(t.rtp->socket, reinterpret_cast<sockaddr *>(&self), &self_len) == 0 &&
	    self.sin_addr.s_addr == peer.sin_addr.s_addr && self.sin_port == peer.sin_port) {
		sockaddr none{};
		none.sa_family = AF_UNSPEC;
		connect(t.rtp->socket, &none, sizeof none);
		return false;
	}
	return true;
}

} // namespace

int32_t rtsp_send_shared(rtsp_play_task *task, const uint8_t *element, int32_t size, int32_t media_type,
			 const rtp_packet_header *headers, int32_t count)
{
	if (!task || !task->session)
		return -1;
	if (!element || !headers || size <= RTP_ELEMENT_HEADER_SIZE || count <= 0)
		return 0;
	const auto *table = reinterpret_cast<const rtp_packed_element *>(element);
	shared_packets p{element, table, headers, std::min({count, table->count, RTP_ELEMENT_MAX_PACKETS})};
	rtsp_connection_info *s = task->session;
	if (s->send == rtp_send_tcp)
		return send_stream_shared(task->rtsp_connection, p, size);
	if (s->send == rtp_send_http_tunnel) {
		int32_t r = send_stream_shared(task->get_connection, p, size);
		if (r > 0 && task->get_connection && task->get_connection->socket > 0) {
			char discard[128];
			ssize_t n = recv(task->get_connection->socket, discard, sizeof discard, MSG_DONTWAIT);
			(void)n;
		}
		return r;
	}
	int32_t track = track_of(media_type);
	if (track < 0 || (s->send != rtp_send_udp && s->send != rtp_send_multicast))
		return 0;
	rtsp_track_transport &t = s->tracks[track];
	if (!t.rtp)
		return 0;
	const char *ip = s->send == rtp_send_udp ? s->client_ip : s->multicast_destination;
	if (s->send == rtp_send_udp && t.rtp_connected == 0)
		t.rtp_connected = connect_to_client(t, ip) ? 1 : -1;
	return send_datagrams_shared(t.rtp->socket, ip, t.rtp_port, p, size, t.rtp_connected == 1);
}

int32_t rtsp_send_shared_nowait(connection_data *connection, const uint8_t *element, int32_t size,
				const rtp_packet_header *headers, int32_t count, std::vector<uint8_t> *later)
{
	if (!connection || !later)
		return -1;
	if (!element || !headers || size <= RTP_ELEMENT_HEADER_SIZE || count <= 0)
		return 0;
	const auto *table = reinterpret_cast<const rtp_packed_element *>(element);
	shared_packets p{element, table, headers, std::min({count, table->count, RTP_ELEMENT_MAX_PACKETS})};
	try {
		return send_stream_shared(connection, p, size, later);
	} catch (const std::bad_alloc &) {
		return -1;
	}
}

connection_data *rtsp_task_media_connection(rtsp_play_task *task)
{
	return task ? (task->rtsp_connection ? task->rtsp_connection : task->get_connection) : nullptr;
}

int32_t rtp_send_tcp(rtsp_play_task *task, const uint8_t *element, int32_t size, int32_t)
{
	return task ? send_stream(task->rtsp_connection, element, size) : -1;
}

int32_t rtp_send_http_tunnel(rtsp_play_task *task, const uint8_t *element, int32_t size, int32_t)
{
	if (!task)
		return -1;
	int32_t r = send_stream(task->get_connection, element, size);
	if (r > 0 && task->get_connection && task->get_connection->socket > 0) {
		char discard[128];
		ssize_t n = recv(task->get_connection->socket, discard, sizeof discard, MSG_DONTWAIT);
		(void)n;
	}
	return r;
}

int32_t rtp_send_udp(rtsp_play_task *task, const uint8_t *element, int32_t size, int32_t media_type)
{
	if (media_type == 8 && task && task->session)
		printf("[%s] FRAME_TYPE_RTSP_METADATA remote_ip=%s port=%d frame_size=%d\n", __func__,
		       task->session->client_ip, task->session->tracks[2].rtp_port, size);
	int32_t r = send_datagrams(task, element, size, media_type, task && task->session ? task->session->client_ip : "");
	if (media_type == 8)
		printf("[%s] metadata send length:%d\n", __func__, r);
	return r;
}

int32_t rtp_send_multicast(rtsp_play_task *task, const uint8_t *element, int32_t size, int32_t media_type)
{
	return send_datagrams(task, element, size, media_type,
			      task && task->session ? task->session->multicast_destination : "");
}

int32_t rtp_send_element_datagrams(int32_t socket, const char *ip, int32_t port, const uint8_t *element, int32_t size)
{
	if (socket < 0 || !ip || !element || size <= RTP_ELEMENT_HEADER_SIZE)
		return 0;
	sockaddr_in to{};
	to.sin_family = AF_INET;
	to.sin_port = htons(static_cast<uint16_t>(port));
	if (inet_pton(AF_INET, ip, &to.sin_addr) != 1)
		return -1;
	const auto *table = reinterpret_cast<const rtp_packed_element *>(element);
	int32_t count = std::min(table->count, RTP_ELEMENT_MAX_PACKETS);
	constexpr int BATCH = 64;
	mmsghdr messages[BATCH];
	iovec vectors[BATCH];
	int32_t offset = RTP_ELEMENT_HEADER_SIZE;
	int32_t total = 0;
	int32_t i = 0;
	while (i < count) {
		int n = 0;
		for (; n < BATCH && i < count; ++n, ++i) {
			int32_t length = table->length[i];
			if (length <= 0 || length > size - offset) {
				count = i;
				break;
			}
			vectors[n].iov_base = const_cast<uint8_t *>(element + offset);
			vectors[n].iov_len = static_cast<size_t>(length);
			messages[n] = {};
			messages[n].msg_hdr.msg_name = &to;
			messages[n].msg_hdr.msg_namelen = sizeof to;
			messages[n].msg_hdr.msg_iov = &vectors[n];
			messages[n].msg_hdr.msg_iovlen = 1;
			offset += length;
			total += length;
		}
		int done = 0;
		while (done < n) {
			int r = sendmmsg(socket, messages + done, static_cast<unsigned>(n - done), MSG_NOSIGNAL);
			if (r < 0) {
				if (errno == EINTR)
					continue;
				/* A full buffer or an ICMP-refused port loses the
				 * datagram, as UDP does; the session goes on. */
				++done;
				continue;
			}
			done += r;
		}
	}
	return total;
}
