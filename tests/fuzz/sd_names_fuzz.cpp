// The SD card's delete list: a list that is taken must give back exactly
// the names it holds (14 digits each, joined by commas, one trailing comma
// allowed); a refused list gives no name at all. The same bytes as a replay
// time: taken only in the two forms with digits, and the same time for both;
// as a PLAY Range clock time, never a crash.
#include "camd/sdcard_dir.h"
#include "camd/sdcard_play.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::string list(reinterpret_cast<const char *>(data), size);
	int64_t t = 0;
	if (playback_parse_time(list, &t) == 0) {
		std::string digits = list.size() == 15 ? list.substr(0, 8) + list.substr(9) : list;
		int64_t again = 0;
		if (!sdcard_is_recording_name(digits) || (list.size() == 15 && list[8] != '_') ||
		    playback_parse_time(digits, &again) != 0 || again != t)
			abort();
	}
	int64_t range = 0;
	playback_range_time(list, &range);
	std::vector<std::string> names;
	if (sdcard_parse_name_list(list, &names) != 0) {
		if (!names.empty())
			abort();
		return 0;
	}
	std::string joined;
	for (const std::string &n : names) {
		if (!sdcard_is_recording_name(n))
			abort();
		joined += joined.empty() ? n : "," + n;
	}
	if (joined != list && joined + "," != list)
		abort();
	return 0;
}
