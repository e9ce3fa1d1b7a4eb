// The SD card's delete list: a list that is taken must give back exactly
// the names it holds (14 digits each, joined by commas, one trailing comma
// allowed); a refused list gives no name at all.
#include "camd/sdcard_dir.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::string list(reinterpret_cast<const char *>(data), size);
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
