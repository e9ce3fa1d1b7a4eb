/*
 * cgi_image.cpp - the picture CGIs (see the header).
 */
#include "cgi_tavik/cgi_image.h"

#include <vector>

#include "common_functions/common_log.h"
#include "component/hal-ambarella/tavik_awb.h"
#include "component/protocol_http.h"

namespace {

/* Room for the status and its 960 tile lines with plenty to spare. */
constexpr int32_t k_status_size = 1 << 20;

} // namespace

int32_t cgih_getawb(connection_data *connection, parser_data *, const char *, const char *, int32_t keep_alive,
		    int32_t)
{
	if (!connection) {
		CAMD_LOG(CLOG_ERROR, "cgih_getawb failed! connection_data is NULL!\n");
		return -1;
	}
	std::vector<char> status(k_status_size);
	const int32_t length = tavik_awb_get_status_xml(status.data(), k_status_size);
	char header[1024];
	const int32_t n =
		http_make_response_header(header, sizeof header, 200, keep_alive, HTTP_CONTENT_PLAIN, nullptr, 0, "", nullptr);
	if (n > 0)
		http_send(connection, header, n);
	if (length > 0)
		http_send(connection, status.data(), length);
	return -1;
}
