// Fuzzes the RTSP server's request path with a client's byte stream: message
// framing (requests with bodies, interleaved "$" frames), the request parser,
// authentication (Digest and Basic Authorization values), DESCRIBE, SETUP
// with its Transport header, PLAY, PAUSE, TEARDOWN and the parameter
// methods, plus the tunnel's Base64 reassembly. Runs in a network namespace
// of its own: SETUP binds UDP ports.
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "common_functions/common_log.h"
#include "component/media/protocol_rtsp.h"
#include "component/media/rtsp_transport.h"

namespace {

int32_t lookup(const char *user, int32_t *level, char *password, int32_t size)
{
	if (std::strcmp(user, "admin") != 0)
		return -1;
	*level = 1;
	std::snprintf(password, static_cast<size_t>(size), "%s", "pw");
	return 0;
}

int32_t play(rtsp_play_task *) { return 0; }

void drain(int fd)
{
	char buf[4096];
	while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	static bool done = false;
	if (done)
		return 0;
	done = true;
	common_set_log_level(0); /* the parser's messages would drown the run */
	if (unshare(CLONE_NEWNET) != 0) {
		std::fprintf(stderr, "rtsp_request fuzz: needs its own network namespace\n");
		_exit(1);
	}
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 16384 || size < 1)
		return 0;
	LLVMFuzzerInitialize(nullptr, nullptr);
	int fds[2];
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
		return 0;
	tcpserver server;
	server.owner_protocol = TCPSERVER_OWNER_RTSP;
	connection_data connection;
	connection.socket = fds[0];
	connection.server = &server;
	std::snprintf(connection.remote_ip, sizeof connection.remote_ip, "%s", "127.0.0.1");
	rtsp_handler handler;
	handler.stage_flag.store(RTSP_STAGE_RUNNING);
	handler.password_lookup = lookup;
	handler.play_callback = play;
	handler.bypass_login = data[0] & 1;
	int32_t response_only = (data[0] >> 1) & 1;

	/* The stream as the server frames it. */
	std::string stream(reinterpret_cast<const char *>(data) + 1, size - 1);
	int32_t pos = 0;
	int32_t length = static_cast<int32_t>(stream.size());
	for (int rounds = 0; rounds < 64 && pos < length; ++rounds) {
		int32_t kind = 0;
		int32_t m = rtsp_message_length(stream.data() + pos, length - pos, &kind);
		if (m <= 0)
			break;
		if (m > length - pos)
			__builtin_trap();
		if (kind == RTSP_MESSAGE_REQUEST) {
			std::string one = stream.substr(static_cast<size_t>(pos), static_cast<size_t>(m));
			int32_t r = rtsp_request_handler(&connection, "127.0.0.1", one.data(), m, &handler, response_only, nullptr);
			drain(fds[1]);
			if (r == RTSP_RESULT_CLOSE)
				break;
		}
		pos += m;
	}

	rtsp_transport_params tp;
	std::string text(reinterpret_cast<const char *>(data), size);
	rtsp_parse_transport(text.c_str(), &tp);
	char raw[RTSP_TUNNEL_RAW_MAX];
	int32_t raw_length = static_cast<int32_t>(size < sizeof raw ? size : sizeof raw);
	std::memcpy(raw, data, static_cast<size_t>(raw_length));
	char out[RTSP_TUNNEL_TEXT_MAX];
	int32_t n = rtsp_tunnel_decode(raw, &raw_length, out, sizeof out);
	if (n < 0 || n > static_cast<int32_t>(sizeof out) || raw_length < 0)
		__builtin_trap();

	rtsp_connection_info_free(&connection);
	close(fds[0]);
	close(fds[1]);
	connection.socket = 0;
	return 0;
}
