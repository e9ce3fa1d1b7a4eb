// The plug-in event datagram on /tmp/udp_unix (any local process may send
// one). Checks: no read outside the datagram; a trigger is raised only for
// the "UMV0" "1" 0 header, with a text that lies inside the datagram.
#include "common_functions/common_log.h"
#include "search/search.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const char *g_begin = nullptr;
const char *g_end = nullptr;

int32_t check_trigger(int32_t type, int32_t index, int32_t kind, int32_t, int32_t, int32_t, const char *text,
		      int32_t length, int32_t, int32_t)
{
	if (type != 22 || index != 0 || kind != 3 || length < 0 || text < g_begin || text + length > g_end)
		std::abort();
	if (memcmp(g_begin, "UMV01\0\0\0\0", 9) != 0)
		std::abort();
	return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool ready = [] {
		g_log_threshold = -2; /* the refusals' log lines would only slow the run */
		search_test_set_trigger(check_trigger);
		return true;
	}();
	(void)ready;
	if (size > 8192)
		return 0;
	// An exact-size copy, so that ASan sees any read past the datagram.
	std::vector<char> copy(data, data + size);
	g_begin = copy.data();
	g_end = copy.data() + size;
	search_udp_unix_callback(copy.data(), static_cast<int32_t>(size), nullptr, -1);
	return 0;
}
