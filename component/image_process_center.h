/*
 * image_process_center.h - the image-process centre (not built yet: start,
 * stop and the data switch answer as unbuilt) and the rectangle transform
 * for mirrored, flipped or rotated pictures, which the privacy masks use.
 */
#ifndef COMPONENT_IMAGE_PROCESS_CENTER_H
#define COMPONENT_IMAGE_PROCESS_CENTER_H

#include <cstdint>

/* A rectangle in pixels. */
struct imgp_rect {
	int32_t x;
	int32_t y;
	int32_t width;
	int32_t height;
};

/* Creates the centre once; further calls do nothing. */
void imgp_init();
/* Shuts down: halts all data sources and analyses, then frees them and the
 * centre itself. */
void imgp_close();
/* Starts (1) or stops (0) data source id, -1 meaning all of them. */
void imgp_enable_data(int32_t data_id, int32_t flag);

/* Transforms rect, given in the picture as shown (frame_width ×
 * frame_height), in place for orientation codes 2..7: 2 mirrors and flips,
 * 4 mirrors, 6 flips; 3, 5 and 7 do the same and then swap x with y and
 * width with height (the rotated picture back to the sensor's); 0, 1 and
 * other codes leave it. */
void rect_convert_by_mirror_flip(int32_t frame_width, int32_t frame_height, imgp_rect *rect,
				 int32_t orientation);

#endif
