/*
 * proxy_header.cpp - the TLS proxy's client header (see proxy_header.h).
 *
 * Sections: helpers; text form; binary form; parsing; reading.
 */
#include "component/media/proxy_header.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/platform.h"

namespace {

/* ---- helpers ---- */

const uint8_t k_v1_prefix[] = {'P', 'R', 'O', 'X', 'Y', ' '};
const uint8_t k_v2_signature[] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
/* The shortest headers that name a client: "PROXY TCP6 :: :: 0 0\r\n" (22)
 * and the binary form with IPv4 addresses (28). Neither is shorter than the
 * binary form's fixed part, the first read. */
constexpr size_t k_v1_min = 22;
constexpr size_t k_v2_fixed = 16;
static_assert(k_v2_fixed <= k_v1_min);

/* The bytes so far agree with prefix, as far as either goes. */
bool begins(const uint8_t *data, size_t length, const uint8_t *prefix, size_t n)
{
	return std::memcmp(data, prefix, std::min(length, n)) == 0;
}

/* The numeric text of a binary address; an IPv4-mapped one as a dotted
 * quad, as the TCP server writes its peers. */
bool address_text(int family, const uint8_t *binary, proxy_client *client)
{
	char text[INET6_ADDRSTRLEN];
	const char *done;
	if (family == AF_INET) {
		in_addr a{};
		std::memcpy(&a, binary, sizeof a);
		done = inet_ntop(AF_INET, &a, text, sizeof text);
	} else {
		in6_addr a{};
		std::memcpy(&a, binary, sizeof a);
		done = IN6_IS_ADDR_V4MAPPED(&a) ? inet_ntop(AF_INET, &a.s6_addr[12], text, sizeof text)
						: inet_ntop(AF_INET6, &a, text, sizeof text);
	}
	const size_t n = done ? std::strlen(text) : sizeof client->address;
	if (n >= sizeof client->address)
		return false;
	std::memcpy(client->address, text, n + 1);
	return true;
}

/* ---- text form ---- */

/* A decimal port of 1 to 5 digits, at most 65535. */
bool port_value(std::string_view text, uint16_t *port)
{
	if (text.empty() || text.size() > 5)
		return false;
	uint32_t v = 0;
	for (char ch : text) {
		if (ch < '0' || ch > '9')
			return false;
		v = v * 10 + static_cast<uint32_t>(ch - '0');
	}
	if (v > 65535)
		return false;
	*port = static_cast<uint16_t>(v);
	return true;
}

/* One address of the family, in its strict numeric form. */
bool address_value(int family, std::string_view text, uint8_t *binary)
{
	char buf[INET6_ADDRSTRLEN];
	if (text.empty() || text.size() >= sizeof buf)
		return false;
	std::memcpy(buf, text.data(), text.size());
	buf[text.size()] = '\0';
	return inet_pton(family, buf, binary) == 1;
}

/* "PROXY" protocol source destination source-port destination-port, one
 * blank between the six words, nothing else. */
bool parse_v1_line(std::string_view line, proxy_client *client)
{
	std::string_view words[6];
	size_t n = 0;
	while (n < 6) {
		size_t blank = line.find(' ');
		words[n++] = line.substr(0, blank);
		if (blank == std::string_view::npos) {
			line = {};
			break;
		}
		line.remove_prefix(blank + 1);
		if (n == 6)
			return false; /* a seventh word or a trailing blank */
	}
	if (n != 6)
		return false;
	for (const std::string_view &w : words)
		if (w.empty())
			return false;
	int family;
	if (words[1] == "TCP4")
		family = AF_INET;
	else if (words[1] == "TCP6")
		family = AF_INET6;
	else
		return false; /* UNKNOWN names no client */
	uint8_t source[16], destination[16];
	uint16_t source_port, destination_port;
	if (!address_value(family, words[2], source) || !address_value(family, words[3], destination) ||
	    !port_value(words[4], &source_port) || !port_value(words[5], &destination_port))
		return false;
	if (!address_text(family, source, client))
		return false;
	client->port = source_port;
	return true;
}

int32_t parse_v1(const uint8_t *data, size_t length, proxy_client *client, size_t *need)
{
	const size_t limit = std::min(length, size_t{PROXY_HEADER_V1_MAX});
	size_t end = 0;
	/* Printable characters up to the line end: no NUL cuts a word short. */
	while (end < limit && data[end] != '\r') {
		if (data[end] < 0x20 || data[end] > 0x7e)
			return -1;
		end++;
	}
	if (end == limit) {
		if (length >= PROXY_HEADER_V1_MAX)
			return -1;
		*need = std::max(length + 1, k_v1_min);
		return 0;
	}
	if (end + 2 > PROXY_HEADER_V1_MAX)
		return -1;
	if (end + 1 == length) {
		*need = end + 2;
		return 0;
	}
	if (data[end + 1] != '\n')
		return -1;
	std::string_view line(reinterpret_cast<const char *>(data), end);
	return parse_v1_line(line, client) ? static_cast<int32_t>(end + 2) : -1;
}

/* ---- binary form ---- */

int32_t parse_v2(const uint8_t *data, size_t length, proxy_client *client, size_t *need)
{
	if (length < k_v2_fixed) {
		*need = k_v2_fixed;
		return 0;
	}
	/* Version 2, command PROXY (LOCAL names no client). */
	if (data[12] != 0x21)
		return -1;
	int family;
	size_t address_size;
	switch (data[13]) {
	case 0x11: /* TCP over IPv4 */
		family = AF_INET;
		address_size = 4;
		break;
	case 0x21: /* TCP over IPv6 */
		family = AF_INET6;
		address_size = 16;
		break;
	default:
		return -1;
	}
	const size_t body = static_cast<size_t>(data[14]) << 8 | data[15];
	const size_t total = k_v2_fixed + body;
	if (body < 2 * address_size + 4 || total > PROXY_HEADER_V2_MAX)
		return -1;
	if (length < total) {
		*need = total;
		return 0;
	}
	const uint8_t *addresses = data + k_v2_fixed;
	if (!address_text(family, addresses, client))
		return -1;
	const uint8_t *port = addresses + 2 * address_size;
	client->port = static_cast<uint16_t>(port[0] << 8 | port[1]);
	return static_cast<int32_t>(total);
}

} // namespace

/* ---- parsing ---- */

int32_t proxy_header_parse(const uint8_t *data, size_t length, proxy_client *client, size_t *need)
{
	if (!client || !need || (!data && length))
		return -1;
	if (length == 0) {
		*need = k_v2_fixed;
		return 0;
	}
	if (data[0] == k_v1_prefix[0])
		return begins(data, length, k_v1_prefix, sizeof k_v1_prefix) ? parse_v1(data, length, client, need)
									       : -1;
	if (!begins(data, length, k_v2_signature, sizeof k_v2_signature))
		return -1;
	return parse_v2(data, length, client, need);
}

/* ---- reading ---- */

int32_t proxy_header_read(int fd, int32_t timeout_ms, proxy_client *client)
{
	if (fd < 0 || !client)
		return -1;
	/* On the platform clock, as the server's other deadlines are. */
	const int64_t deadline = plat_mono_us() + int64_t{timeout_ms} * 1000;
	uint8_t buf[PROXY_HEADER_MAX];
	size_t have = 0;
	for (;;) {
		size_t need = 0;
		int32_t rc = proxy_header_parse(buf, have, client, &need);
		if (rc > 0)
			return 0;
		if (rc < 0 || need > sizeof buf)
			return -1;
		if (plat_mono_us() >= deadline)
			return -1;
		pollfd p{fd, POLLIN, 0};
		int ready = plat_poll_until(&p, 1, deadline);
		if (ready < 0 && errno == EINTR)
			continue;
		if (ready <= 0)
			return -1;
		ssize_t n = recv(fd, buf + have, need - have, 0);
		if (n > 0)
			have += static_cast<size_t>(n);
		else if (n == 0 || (errno != EINTR && errno != EAGAIN))
			return -1;
	}
}
