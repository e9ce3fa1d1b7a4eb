/*
 * proxy_header.h - the header a local TLS proxy sends first on each
 * connection it forwards, naming the client it accepted (the PROXY
 * protocol, text form 1 and binary form 2).
 *
 * The web server's proxy listener (protocol_http.h) reads one with
 * proxy_header_read before anything else, so that lock-out, logs and the
 * per-address caps see the real client instead of the proxy's 127.0.0.1.
 * Only headers that name a TCP client over IPv4 or IPv6 are taken: the
 * forms that name none (UNKNOWN, LOCAL) would leave the connection looking
 * like the camera itself, which the lock-out never counts.
 *
 * The parser works on a growing prefix and asks for no more bytes than the
 * header surely holds, so the reader never takes bytes of the request that
 * follows it. Every function may be called from any thread.
 */
#ifndef COMPONENT_PROXY_HEADER_H
#define COMPONENT_PROXY_HEADER_H

#include <cstddef>
#include <cstdint>

/* Longest text header (form 1), line end included. */
#define PROXY_HEADER_V1_MAX 107
/* Longest binary header (form 2) taken: the 16 fixed bytes, the addresses
 * and room for the proxy's extensions, which are skipped. */
#define PROXY_HEADER_V2_MAX (16 + 512)
#define PROXY_HEADER_MAX PROXY_HEADER_V2_MAX
/* Milliseconds the proxy has to send its header (it sends it at once). */
#define PROXY_HEADER_DEADLINE_MS 3000

/* The client a header names. */
struct proxy_client {
	/* Numeric, as the TCP server writes its peers (an IPv4-mapped IPv6
	 * address as a dotted quad); the longest IPv6 text is 39 characters. */
	char address[40];
	uint16_t port;
};

/* ---- parsing ---- */

/* Reads the header at the start of data[0..length). The header's length
 * (> 0) with *client filled; 0 when the bytes so far begin a header, with
 * *need set to a length (> length) the header surely reaches, so that
 * reading up to it never takes a byte past it; -1 when they are not a
 * header this listener takes (malformed, too long, no TCP client named). */
int32_t proxy_header_parse(const uint8_t *data, size_t length, proxy_client *client, size_t *need);

/* ---- reading ---- */

/* Reads exactly one header from the socket fd within timeout_ms: 0 with
 * *client filled, -1 when it is refused, late, cut or the socket fails.
 * Bytes after the header stay in the socket. */
int32_t proxy_header_read(int fd, int32_t timeout_ms, proxy_client *client);

#endif
