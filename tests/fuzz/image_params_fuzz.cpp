// The image CGI's parameters from the LAN: the input's first byte picks the
// camera (IR LED and white LED hardware, HDR, light sensor), the rest is a
// query string. Whatever it holds, the checks answer 0 or -1, and every text
// they accept for the store is short, has no control characters, and keeps
// the documented ranges.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cgi_tavik/web/cgi_image_set.h"
#include "common_functions/common_log.h"
#include "component/media/protocol_http.h"
#include "tests/cgi_tavik/cgi_test_util.h"

using namespace cgi_test;

namespace {

const char *const k_daynight[] = {"image.dn.switch",       "image.dn.luminosity.dtn", "image.dn.luminosity.ntd",
				  "image.dn.switch.dwell", "image.dn.schedule.day",   "image.dn.schedule.night"};
const char *const k_privacy[] = {"image.privacy.clean", "image.privacy.width0", "image.privacy.height3",
				 "image.privacy.startx1", "image.privacy.starty2"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const bool quiet = (common_set_log_level(CLOG_FATAL), true);
	(void)quiet;
	if (size < 1 || size > 8192)
		return 0;
	image_hw hw;
	hw.irled_type = (data[0] & 1) ? 2 : 0;
	hw.white_led_type = (data[0] & 2) ? 2 : 0;
	hw.hdr = (data[0] >> 2) & 1;
	hw.light_max = (data[0] & 8) ? 99 : -1;
	std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
	text = text.substr(0, strnlen(text.c_str(), text.size()));
	test_request req(HTTP_METHOD_GET, {});
	std::vector<char> form(text.begin(), text.end());
	form.push_back(0);
	http_parse_form(form.data(), HTTP_SESSION_GET, req.get()->store);

	std::vector<image_change> changes;
	std::string key, value;
	const int32_t r = image_parse_keys(req.get(), hw, &changes, &key, &value);
	if (r != 0 && r != -1)
		abort();
	if (r == -1 && key.empty())
		abort();
	for (const image_change &c : changes) {
		if (!c.key || strncmp(c.key, "image.", 6) != 0 || c.value.size() > 64)
			abort();
		for (unsigned char ch : c.value)
			if (ch < 0x20 || ch == 0x7f)
				abort();
		const std::string k = c.key;
		if (k.find("brightness") != std::string::npos &&
		    (c.value.empty() || atoi(c.value.c_str()) < 0 || atoi(c.value.c_str()) > 100))
			abort();
		if (k.starts_with("image.irledfar") && (atoi(c.value.c_str()) < 0 || atoi(c.value.c_str()) > 11))
			abort();
		if (k.starts_with("image.ev") && (atoi(c.value.c_str()) < 1 || atoi(c.value.c_str()) > 16))
			abort();
		if ((k.starts_with("image.hdr.agc") && !hw.hdr) || (k.starts_with("image.agc") && hw.hdr))
			abort();
	}
	for (const char *k : k_daynight) {
		const char *v = req.get() ? http_get_param(req.get(), k, HTTP_SESSION_GET) : nullptr;
		if (!v)
			continue;
		const int32_t d = image_check_daynight(k, v, hw.light_max);
		if (d != 0 && d != -1)
			abort();
		if (d == 0 && strstr(k, "luminosity") && hw.light_max < 0)
			abort();
	}
	for (const char *k : k_privacy) {
		const char *v = http_get_param(req.get(), k, HTTP_SESSION_GET);
		int64_t n = -1;
		if (v && image_privacy_number(k, v, &n) == 0 && (n < 0 || n > 9999))
			abort();
	}
	return 0;
}
