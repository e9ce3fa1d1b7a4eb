// The share's mount options: the input is an account and a password (split
// at the first zero byte, else at the middle), made into the option text as
// the recorder has it built and read back as the board's share mount reads
// it. A usable pair must come back unchanged, with the extra options after
// it and nothing more; a refused pair must hold a comma in the account or a
// control character. The raw input is also read as an option text, which
// must not crash.
#include "platform/share_options.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string raw(reinterpret_cast<const char *>(data), size);
	plat_share_options parsed;
	plat_parse_share_options(raw, &parsed);

	size_t split = raw.find('\0');
	std::string account = split == std::string::npos ? raw.substr(0, size / 2) : raw.substr(0, split);
	std::string password = split == std::string::npos ? raw.substr(size / 2) : raw.substr(split + 1);
	password = password.substr(0, password.find('\0'));
	for (const char *extra : {static_cast<const char *>(nullptr), "nounix,noserverino"}) {
		std::string text;
		if (plat_make_share_options(account, password, extra, &text) != 0) {
			bool control = false;
			for (unsigned char c : account + password)
				control = control || c < 0x20 || c == 0x7f;
			if (!control && account.find(',') == std::string::npos)
				abort();
			continue;
		}
		if (plat_parse_share_options(text, &parsed) != 0 || !parsed.has_username || !parsed.has_password ||
		    parsed.username != account || parsed.password != password)
			abort();
		size_t others = extra ? 2 : 0;
		if (parsed.others.size() != others)
			abort();
	}
	return 0;
}
