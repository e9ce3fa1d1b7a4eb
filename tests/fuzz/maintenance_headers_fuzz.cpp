// The upload headers of the maintenance CGI on outside bytes: the boundary
// taken from a Content-Type and the Content-Length number. The boundary,
// when accepted, is "--" and at most the longest value, without line ends,
// and always terminated; the number never depends on bytes after a NUL.
#include "cgi_tavik/maintenance.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string text(reinterpret_cast<const char *>(data), size);
	char out[MAINT_BOUNDARY_MAX + 3];
	memset(out, 'Z', sizeof out);
	if (maintenance_get_boundary(text.c_str(), out, sizeof out) == 0) {
		size_t n = strnlen(out, sizeof out);
		if (n == sizeof out || n < 3 || n > MAINT_BOUNDARY_MAX + 2 || out[0] != '-' || out[1] != '-' ||
		    strpbrk(out, "\r\n"))
			abort();
	}
	/* a smaller output buffer must refuse rather than overflow */
	char small[8];
	if (maintenance_get_boundary(text.c_str(), small, sizeof small) == 0 && strnlen(small, sizeof small) >= sizeof small)
		abort();
	uint64_t a = maintenance_parse_content_length(text.c_str());
	std::string cut = text.c_str();
	if (maintenance_parse_content_length(cut.c_str()) != a)
		abort();
	return 0;
}
