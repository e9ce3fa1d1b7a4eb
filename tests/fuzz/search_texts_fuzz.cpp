// Search request texts: any bytes as a time point or a duration are taken
// or refused without reading past the terminator; a duration taken is never
// negative nor above its cap, and a time taken prints back as a time that
// reads as the same second.
#include "onvif/onvif_search.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "onvif/onvif_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::vector<char> text(data, data + size);
	text.push_back('\0');
	int64_t seconds = -1;
	int32_t r = onvif_search_parse_duration(text.data(), &seconds);
	if (r == 0 && (seconds < 0 || seconds > ONVIF_DURATION_MAX))
		std::abort();
	if (r != 0 && r != -1)
		std::abort();
	int64_t t = 0;
	if (onvif_search_parse_time(text.data(), &t) == 0 && t >= 0 && t < 253402300800LL) {
		int64_t back = 0;
		if (onvif_search_parse_time(onvif_utc_text(static_cast<time_t>(t)).c_str(), &back) != 0 || back != t)
			std::abort();
	}
	return 0;
}
