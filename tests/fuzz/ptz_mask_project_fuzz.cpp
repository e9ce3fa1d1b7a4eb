/* The PTZ mask projection: any angles, sizes, fields of view and picture
 * give either nothing or a rectangle inside the picture, ordered. */
#include "component/ptzfc/ptzf_privacy.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	float f[10] = {};
	int32_t i[6] = {};
	if (size < sizeof f + sizeof i)
		return 0;
	memcpy(f, data, sizeof f);
	memcpy(i, data + sizeof f, sizeof i);
	ptzf_privacy_view view = {i[0] % 8192, i[1] % 8192, i[2] & 1, i[3] & 1, i[4] & 1, i[5] & 3};
	ptzf_privacy_rect r = {};
	if (ptzf_privacy_project_mask(view, f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], &r) == 1) {
		if (r.x1 < 0 || r.x2 > view.width || r.y1 < 0 || r.y2 > view.height1 || r.x1 > r.x2 || r.y1 > r.y2)
			abort();
	}
	return 0;
}
