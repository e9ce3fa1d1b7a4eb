/*
 * Transforms rectangles for mirrored, flipped and turned pictures; the centre's stop and data
 * switch do nothing.
 */
#include "component/image_process_center.h"

#include "component/not_built.h"

void imgp_init() { NOT_BUILT_ONCE("Image process center"); }
void imgp_close() {}
void imgp_enable_data(int32_t, int32_t) {}

void rect_convert_by_mirror_flip(int32_t frame_width, int32_t frame_height, imgp_rect *rect, int32_t orientation)
{
	if (!rect || orientation < 2 || orientation > 7)
		return;
	const int32_t base = orientation & ~1;
	if (base == 2 || base == 4)
		rect->x = frame_width - rect->x - rect->width;
	if (base == 2 || base == 6)
		rect->y = frame_height - rect->y - rect->height;
	// The swap follows the flips: in 1920 x 1080, (100, 200, 300, 400) with code 3 becomes (1520,
	// 480, 300, 400), then (480, 1520, 400, 300).
	if (orientation & 1) {
		imgp_rect r = *rect;
		*rect = {r.y, r.x, r.height, r.width};
	}
}
