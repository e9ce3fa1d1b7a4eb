// One value of the model's hardware configuration, as any text: it makes a
// point or none, and what it makes is always in range.
#include "component/events/eventm_digital_io.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	/* The ini parser hands a value over as one NUL-terminated line. */
	std::string value(reinterpret_cast<const char *>(data), size);
	value = value.substr(0, value.find_first_of(std::string("\0\n\r", 3)));
	emdio_hw_setting s;
	const int32_t made = emdio_parse_hw_setting(value.c_str(), &s);
	if (made != 0 && made != -1)
		abort();
	if (made == 0 && (s.hw_type < IO_TYPE_GPIO || s.hw_type > IO_TYPE_K4V || s.pin1 < 0))
		abort();
	if (s.hw_type != -1 && (s.hw_type < IO_TYPE_GPIO || s.hw_type > IO_TYPE_K4V))
		abort();
	if (s.default_level < -1 || s.default_level > 1 || (s.debounce != 1 && s.debounce != 3))
		abort();
	return 0;
}
