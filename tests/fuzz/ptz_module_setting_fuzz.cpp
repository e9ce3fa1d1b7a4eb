/* The PTZ module setting reader: any text gives a valid result or -1, and a
 * valid result names a known protocol and interface kind. */
#include "component/ptzfc/ptzf_center.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string text(reinterpret_cast<const char *>(data), size);
	ptzfc_module_info info;
	if (ptzfc_parse_module_setting(text.c_str(), &info) == 0) {
		if (info.protocol_type < 0 || info.protocol_type > PTZF_PROTOCOL_MAX || info.interface_type < 0 ||
		    info.interface_type > 2 || info.interface_id < -1)
			abort();
	}
	return 0;
}
