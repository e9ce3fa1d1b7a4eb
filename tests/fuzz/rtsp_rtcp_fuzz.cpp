// Fuzzes the RTCP check's reading of a client's RTCP compound packets.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "camd/live_session_sender.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 2048)
		return 0;
	std::vector<uint8_t> packet(data, data + size);
	int32_t r = sender_rtcp_has_bye(packet.data(), static_cast<int32_t>(size));
	if (r < -1 || r > 1)
		__builtin_trap();
	return 0;
}
