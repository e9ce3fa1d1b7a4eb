/* One stream-setting file of any content through the mode-row reader, then
 * zone tests and projections of points taken from the input on every row
 * it produced (day and night tables). */
#include "component/hal-ambarella/tavik_awb.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const int fd = memfd_create("awb_mode_table", 0);
	if (fd < 0)
		return 0;
	static char path[64];
	snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
	if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
		return 0;
	vawb_mode_row day[VAWB_MODE_ROWS], night[VAWB_MODE_ROWS];
	vawb_default_mode_table(day, 1);
	vawb_default_mode_table(night, 0);
	vawb_load_mode_table(path, day, 1);
	vawb_load_mode_table(path, night, 0);
	/* Points from the input's last bytes (wide enough to reach past every
	 * band and cap), the corners of the gain range and the rows' own
	 * points. */
	double pts[8][2] = {{0, 0}, {65535, 65535}, {0, 65535}, {65535, 0}, {1024, 1024}};
	int n = 5;
	for (size_t at = size >= 12 ? size - 12 : size; at + 4 <= size && n < 8; at += 4, n++) {
		uint16_t x, y;
		std::memcpy(&x, data + at, 2);
		std::memcpy(&y, data + at + 2, 2);
		pts[n][0] = x * 1.5 - 16384;
		pts[n][1] = y * 1.5 - 16384;
	}
	for (const vawb_mode_row *table : {day, night})
		for (int r = 0; r < VAWB_MODE_ROWS; r++) {
			const vawb_mode_row &row = table[r];
			for (int i = 0; i < n; i++) {
				const int32_t zone = vawb_get_white_zone(&row, pts[i][0], pts[i][1]);
				if (zone < 0 || zone > 3)
					__builtin_trap();
				double out[2] = {pts[i][0], pts[i][1]};
				vawb_project_to_white_zone(&row, out, pts[i][0], pts[i][1]);
				if (std::isnan(out[0]) || std::isnan(out[1]))
					__builtin_trap();
			}
			for (int at = VAWB_AX; at <= VAWB_EX; at += 2)
				vawb_get_white_zone(&row, row.value[at], row.value[at + 1]);
		}
	return 0;
}
