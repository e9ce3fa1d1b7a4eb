// The texts of an uploaded configuration export that the import reads
// itself: the model file, the checksum file and tar's listing of the inner
// archive. Checks: nothing reads or writes out of bounds; an accepted model
// text is exactly "MODEL_TYPE=" and the model; an accepted checksum holds 64
// lower-case hex digits; every picked member is "tmp/" and one safe name,
// picked once, and the output fits its buffer.
#include "cgi_tavik/maintenance_config.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string text(reinterpret_cast<const char *>(data), size);

	if (config_check_model_text(text.data(), text.size(), "100") == 0) {
		std::string_view t(text);
		if (!t.starts_with("MODEL_TYPE=100") || t.substr(14).find_first_not_of("\r\n") != std::string_view::npos)
			std::abort();
	}

	char digest[65];
	memset(digest, 'z', sizeof digest);
	if (config_parse_checksum(text.data(), text.size(), digest) == 0) {
		if (digest[64] != '\0' || strspn(digest, "0123456789abcdef") != 64)
			std::abort();
	}

	int32_t room = static_cast<int32_t>(size % 300);
	std::string out(static_cast<size_t>(room) + 1, '\x7f');
	int32_t n = config_pick_members(text.data(), text.size(), out.data(), room);
	if (n >= 0) {
		if (out[static_cast<size_t>(room)] != '\x7f' || strlen(out.c_str()) >= static_cast<size_t>(room))
			std::abort();
		std::set<std::string> seen;
		std::string_view rest(out.c_str());
		int32_t count = 0;
		while (!rest.empty()) {
			size_t e = rest.find('\n');
			if (e == std::string_view::npos)
				std::abort();
			std::string name(rest.substr(0, e));
			rest.remove_prefix(e + 1);
			if (!name.starts_with("tmp/") || name.size() == 4 || name == "tmp/." || name == "tmp/.." ||
			    name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-", 4) !=
				    std::string::npos ||
			    !seen.insert(name).second)
				std::abort();
			count++;
		}
		if (count != n)
			std::abort();
	}
	return 0;
}
