/*
 * cgi_image.cpp - the picture CGIs (see the header).
 */
#include "cgi_tavik/cgi_image.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

#include "cgi_tavik/cgi_service.h"
#include "common_functions/common_function.h"
#include "common_functions/common_log.h"
#include "component/events/capture_yuv.h"
#include "component/media/connection_manager.h"
#include "component/media/protocol_http.h"
#include "component/video_setting_store.h"

namespace {

/* Room for the status and its 960 tile lines with plenty to spare. */
constexpr int32_t k_status_size = 1 << 20;

} // namespace

int32_t cgih_getawb(connection_data *connection, parser_data *, const char *, const char *, int32_t keep_alive,
		    int32_t)
{
	// The -1 returned here is the same value as after a sent reply, so the caller cannot tell the
	// two apart; the log line is the sole trace.
	if (!connection) {
		CAMD_LOG(CLOG_ERROR, "cgih_getawb failed! connection_data is NULL!\n");
		return -1;
	}
	// On the heap, as a 1 MiB array would weigh on a worker's stack.
	std::vector<char> status(k_status_size);
	const int32_t length = cgi_service_awb_status_xml(status.data(), k_status_size);
	char header[1024];
	const int32_t n =
		http_make_response_header(header, sizeof header, 200, keep_alive, HTTP_CONTENT_PLAIN, nullptr, 0, "", nullptr);
	if (n > 0)
		http_send(connection, header, n);
	// With no dump the client gets the header alone, which is still a valid 200 reply.
	if (length > 0)
		http_send(connection, status.data(), length);
	return -1;
}

namespace {

/* The stream a getyuv request names, -1 for none. */
int32_t yuv_stream(parser_data *request)
{
	const char *session = request->method == HTTP_METHOD_POST ? HTTP_SESSION_POST : HTTP_SESSION_GET;
	// "profileid" wins when both names are sent: a bad one is refused below and "profile" is then
	// not looked at.
	const char *text = http_get_param(request, "profileid", session);
	if (!text)
		text = http_get_param(request, "profile", session);
	int64_t stream = -1;
	if (!text || common_parse_int(text, 0, AVSETTING_MAX_STREAMS - 1, &stream) != 0)
		return -1;
	return static_cast<int32_t>(stream);
}

} // namespace

int32_t cgih_getyuv(connection_data *connection, parser_data *request, const char *, const char *, int32_t keep_alive,
		    int32_t)
{
	if (!connection || !request) {
		CAMD_LOG(CLOG_ERROR, "cgih_getyuv failed! connection_data is NULL!\n");
		return -1;
	}
	const int32_t stream = yuv_stream(request);
	if (cgi_is_busy(1) || stream < 0)
		return -1;
	const int32_t width = avsetting_get_width(0, stream), height = avsetting_get_height(0, stream);
	if (width <= 0 || height <= 0)
		return -1;
	// Stays 0 without time_sec, which the loop below takes as a single frame.
	int64_t seconds = 0;
	const char *session = request->method == HTTP_METHOD_POST ? HTTP_SESSION_POST : HTTP_SESSION_GET;
	if (const char *t = http_get_param(request, "time_sec", session); t && common_parse_int(t, 0, 3600, &seconds) != 0)
		return -1;
	/* Each client keeps a whole frame and its worker: a few at once. */
	connection_hold hold(CONNECTION_HOLD_FRAMES, connection->account, connection->remote_ip);
	// The hold lives until the function returns, so it covers the whole sending loop. Nothing has
	// been sent yet, so a status can still be returned.
	if (!hold.admitted())
		return 503;
	// 4:2:0 has a full-size luma plane and two quarter-size chroma planes, 1.5 bytes a pixel:
	// 1920x1080 gives 3110400.
	const size_t frame = static_cast<size_t>(width) * static_cast<size_t>(height) * 3 / 2;
	std::vector<uint8_t> buffer(frame);
	capture_yuv_frame record{};
	/* A frame that cannot be captured whole is not sent half. */
	auto capture = [&] { return capture_yuv_get_frame(stream, 0, &record, buffer.data(), buffer.size()) == 0; };
	// The first frame is taken before the header goes out, so a failure here leaves no half reply.
	if (!capture())
		return -1;
	const time_t now = time(nullptr);
	struct tm local {};
	localtime_r(&now, &local);
	char headers[256];
	snprintf(headers, sizeof headers,
		 "Content-Disposition: attachment; filename=%d-%d-%d %d:%d:%d.yuv\r\n"
		 "Content-Transfer-Encoding: binary\r\n",
		 local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
	char header[1024];
	const int32_t n = http_make_response_header(header, sizeof header, 200, keep_alive, HTTP_CONTENT_OCTET, nullptr,
						    0, headers, nullptr);
	if (n <= 0 || http_send(connection, header, n) != 0)
		return -1;
	// The steady clock keeps the duration right when the device's time is set meanwhile.
	const auto start = std::chrono::steady_clock::now();
	const auto until = start + std::chrono::seconds(seconds);
	auto next = start;
	do {
		if (http_send(connection, buffer.data(), static_cast<int32_t>(frame)) != 0)
			break;
		// Deadlines advance from the start, not from the end of a send, so sending time does not
		// add up. One second gives 5 frames: at 0, 200, 400, 600 and 800 ms; the next deadline,
		// 1000 ms, reaches the end.
		next += std::chrono::milliseconds(200);
		if (seconds <= 0 || next >= until || cgi_is_busy(1))
			break;
		std::this_thread::sleep_until(next);
	} while (capture());
	return -1;
}
