/* The stored weekly schedule: any length and bytes give a table of slot
 * values 0..79, all 0 unless the text has exactly 168 bytes. */
#include "component/ptzfc/ptzf_schedule_mode.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	int32_t table[7][24];
	const int32_t r = ptzfc_decode_schedule_table(reinterpret_cast<const char *>(data), size, table);
	if ((r == 0) != (size == PTZF_SCHEDULE_SLOTS))
		abort();
	for (const auto &row : table)
		for (int32_t v : row)
			if (v < 0 || v > 79 || (r != 0 && v != 0))
				abort();
	return 0;
}
