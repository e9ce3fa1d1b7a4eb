// Metadata parser text and received piece of any shape: the input up to its
// first NUL is the pattern text, the rest the piece. Every compiled pattern
// names a trigger 0..98, and every reported value is a non-empty slice of
// the piece.
#include "component/events/metadata.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string_view all(reinterpret_cast<const char *>(data), size);
	size_t nul = all.find('\0');
	std::string_view text = all.substr(0, nul);
	std::string_view piece = nul == std::string_view::npos ? all : all.substr(nul + 1);

	std::vector<matadata_pattern> patterns;
	int32_t r = matadata_compile(text, &patterns);
	if ((r == 0) == patterns.empty())
		abort();
	for (const matadata_pattern &p : patterns)
		if (p.trigger_type != 7 || p.trigger_index < 0 || p.trigger_index > 98)
			abort();
	matadata_match(patterns, piece, [&](int32_t, std::string_view value) {
		if (value.empty() || value.data() < piece.data() ||
		    value.data() + value.size() > piece.data() + piece.size())
			abort();
	});
	return 0;
}
