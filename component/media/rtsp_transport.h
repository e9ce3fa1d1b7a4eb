/*
 * rtsp_transport.h - SETUP (how each track of a session travels) and the
 * media send functions of the transports.
 *
 * SETUP records, per track, TCP-interleaved channels, UDP client ports (one
 * UDP socket bound on the device to each port) or a multicast group, and
 * picks the session's send function. The send functions take one packed RTP
 * element (protocol_rtp.h) and send it whole: one send on the TCP
 * connection (the packets are back to back with their interleave
 * prefixes), or one sendmmsg batch of datagrams for UDP and multicast. An
 * element shared between sessions goes out the same ways, with each
 * packet's session headers gathered in front of its shared bytes.
 */
#ifndef COMPONENT_RTSP_TRANSPORT_H
#define COMPONENT_RTSP_TRANSPORT_H

#include <cstdint>
#include <vector>

#include "component/media/protocol_rtp.h"
#include "component/media/protocol_rtsp.h"

/* ---- SETUP ---- */

/* Handles SETUP. Returns 1 whenever the connection should go on, whether a
 * reply went out or none could be given (missing session or track, unknown
 * transport, unusable ports). Returns -1 to drop it: SETUP during PLAY
 * (response_only) or a request lacking "CSeq" or "Transport". Failing to
 * open the UDP socket gives 500; multicast to an address outside
 * 224.0.0.0/4, or with a TTL over RTSP_MULTICAST_TTL_MAX, gives 461. */
int32_t rtsp_do_setup(connection_data *connection, rtsp_request *request, void *handler,
		      int32_t response_only);

/* The SETUP replies for the session's identifier and the track's SSRC; a
 * failed send is logged. */
void rtsp_send_setup_tcp(connection_data *connection, const char *cseq, const char *session_id,
			 uint32_t ssrc, int32_t channel);
void rtsp_send_setup_udp(connection_data *connection, const char *cseq, const char *session_id,
			 uint32_t ssrc, int32_t rtp_port, int32_t rtcp_port);
void rtsp_send_setup_multicast(connection_data *connection, const char *cseq, const char *session_id,
			       uint32_t ssrc, int32_t rtp_port, int32_t rtcp_port,
			       const char *destination, int32_t ttl);

/* ---- send functions (rtsp_send_function) ---- */

/* The element's packets on the RTSP connection: bytes sent, 0 for nothing
 * to send, -1 on failure. */
int32_t rtp_send_tcp(rtsp_play_task *task, const uint8_t *element, int32_t size, int32_t media_type);
/* The same on the tunnel's GET connection. */
int32_t rtp_send_http_tunnel(rtsp_play_task *task, const uint8_t *element, int32_t size,
			     int32_t media_type);
/* The packets of the element as datagrams to the client's port of the
 * track of media_type: the bytes sent; 0 without the track's client (or for
 * an unknown media type); a send error ends the session (0). */
int32_t rtp_send_udp(rtsp_play_task *task, const uint8_t *element, int32_t size, int32_t media_type);
/* The same to the session's multicast destination. */
int32_t rtp_send_multicast(rtsp_play_task *task, const uint8_t *element, int32_t size,
			   int32_t media_type);

/* Sends an element packed once for many sessions (AV_PACK_SHARED) with the
 * session's own packet headers (rtp_session_stamp, `count` of them) in front
 * of the shared bytes, over the transport the session's send function
 * stands for: one vectored send on a TCP or tunnel connection, datagrams in
 * sendmmsg batches for UDP and multicast. Results as that send function's. */
int32_t rtsp_send_shared(rtsp_play_task *task, const uint8_t *element, int32_t size, int32_t media_type,
			 const rtp_packet_header *headers, int32_t count);

/* The same on a TCP connection for a sender that serves many sessions and
 * must never wait for one: what the socket does not take at once is
 * appended to *later (and while *later holds bytes, all of it goes there),
 * to be sent by the caller when the socket has room. The element's bytes
 * (sent or kept), 0 for nothing to send, -1 on failure. */
int32_t rtsp_send_shared_nowait(connection_data *connection, const uint8_t *element, int32_t size,
				const rtp_packet_header *headers, int32_t count, std::vector<uint8_t> *later);

/* Sends the packets of a packed element as datagrams through socket to
 * ip:port in batches: the bytes handed over (a datagram the socket refuses
 * is lost, as UDP allows), or -1 for an unreadable ip. Used by the
 * multicast sender too. */
int32_t rtp_send_element_datagrams(int32_t socket, const char *ip, int32_t port,
				   const uint8_t *element, int32_t size);

/* ---- parsing helpers (also fuzzed) ---- */

/* The parts of a Transport header that SETUP uses. */
struct rtsp_transport_params {
	int32_t kind;             /* RTSP_TRANSPORT_TCP / _UDP / _MULTICAST, 0 unknown */
	int32_t interleaved;      /* -1 when absent */
	int32_t port_rtp;         /* -1 when absent or unreadable */
	int32_t port_rtcp;
	char destination[20];     /* "" when absent */
	int32_t ttl;              /* 0 when absent */
};
/* Reads a Transport value. Always fills tp. */
void rtsp_parse_transport(const char *value, rtsp_transport_params *tp);
/* 1 when text is a dotted IPv4 address inside 224.0.0.0/4. */
int32_t rtsp_is_multicast_address(const char *text);

#endif
