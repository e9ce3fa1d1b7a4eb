// The encoder-information CGIs' parameters from the LAN: the input is a
// query string (key=value pairs, URL-encoded) applied to the four streams
// of the simulated camera. The parse answers 0 or -1, and a setting it
// accepts holds only what an encoder can be given: a known codec, an H.26x
// bitrate of at least 512 kbit/s when asked for less, qualities within the
// codec's range, a frame rate of at least 1 on every enabled stream.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cgi_tavik/web/cgi_encodeinfo.h"
#include "common_functions/common_log.h"
#include "component/media/protocol_http.h"
#include "tests/cgi_tavik/cgi_test_util.h"

using namespace cgi_test;

namespace {

video_setting four_streams()
{
	video_setting s{};
	s.sensor_count = 1;
	s.sensors[0].stream_count = 4;
	s.sensors[0].streams[0] = {1920, 1080, 25, 0, 0, 1, 1, 0, 50, 4096, 80};
	s.sensors[0].streams[1] = {1280, 720, 25, 0, 2, 1, 1, 0, 50, 2048, 80};
	s.sensors[0].streams[2] = {640, 360, 10, 0, 1, -1, 0, 0, 0, 0, 80};
	s.sensors[0].streams[3] = {640, 360, 5, 0, 1, -1, 0, 0, 0, 0, 70};
	return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const bool quiet = (common_set_log_level(CLOG_FATAL), true);
	(void)quiet;
	if (size < 1 || size > 8192)
		return 0;
	const bool post = data[0] & 1;
	std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
	text = text.substr(0, strnlen(text.c_str(), text.size()));
	test_request req(post ? HTTP_METHOD_POST : HTTP_METHOD_GET, {});
	std::vector<char> form(text.begin(), text.end());
	form.push_back(0);
	http_parse_form(form.data(), post ? HTTP_SESSION_POST : HTTP_SESSION_GET, req.get()->store);

	video_setting s = four_streams();
	int32_t reboot = -1, stream = -2;
	char quality[32];
	memset(quality, 'x', sizeof quality);
	int32_t r = sencodeinfo_parser_cgi_stream_info(req.get(), &s, &reboot, &stream, quality, sizeof quality);
	if (r != 0 && r != -1)
		abort();
	if (strnlen(quality, sizeof quality) == sizeof quality && r == 0)
		abort();
	if (r != 0)
		return 0;
	if ((reboot != 0 && reboot != 1) || stream < -1 || stream > 3 || s.sensors[0].video_enhance < 0 ||
	    s.sensors[0].video_enhance > 2)
		abort();
	for (const video_stream_setting &st : s.sensors[0].streams) {
		if (st.encode_type < 0 || st.encode_type > 2 || st.bcontrol < 0 || st.bcontrol > 2)
			abort();
		const bool enabled = st.width > 0 && st.height > 0 && !st.tvout;
		if (enabled && st.fps < 1)
			abort();
		if (st.encode_type == 1 ? (st.quality < 10 || st.quality > 99 || st.gop || st.bitrate)
					: (st.quality < 20 || st.quality > 80 || st.bitrate < 128))
			abort();
	}
	return 0;
}
