// The address and MAC checks of the network set-up: texts from the LAN.
#include "camd/netcfg.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	/* The checks see a C text: everything up to the first zero byte. */
	const char *bytes = reinterpret_cast<const char *>(data);
	std::string text(bytes, strnlen(bytes, size));
	int ip = netcfg_is_ipv4_text(text.c_str());
	int mac = netcfg_is_mac_text(text.c_str());
	if (ip && mac)
		abort(); /* no text is both */
	if (ip && text.find_first_not_of("0123456789.") != std::string::npos)
		abort();
	return 0;
}
