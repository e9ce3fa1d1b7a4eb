/*
 * motion_block_list.h - motion block lists ("<n>v<n>v...", the blocks of a
 * 20 x 12 grid, number = row * 20 + column) rewritten between the sensor's
 * grid and the grid as the viewer sees a mirrored, flipped or turned
 * picture.
 */
#ifndef ANALYSIS_MOTION_BLOCK_LIST_H
#define ANALYSIS_MOTION_BLOCK_LIST_H

#include <cstddef>
#include <cstdint>

#define MOTION_BLOCK_COLUMNS 20
#define MOTION_BLOCK_ROWS 12
#define MOTION_BLOCKS (MOTION_BLOCK_COLUMNS * MOTION_BLOCK_ROWS)

/* How the picture is turned: image.mirror, image.flip, image.rotate. */
struct motion_block_orientation {
	int32_t mirror = 0, flip = 0, rotate = 0;
};

/* Rewrites `text` (read up to its zero or `size` bytes) under `o`:
 * `to_view` non-zero maps sensor blocks to view blocks, zero maps back.
 * The list is read up to a number past the grid or a separator without
 * digits after it. The result lists each block once, ascending, and holds
 * only whole entries that fit in `size` bytes with the terminating zero.
 * 0 when rewritten, 1 when `o` needs no rewrite (text unchanged), -1
 * without text or room. */
int32_t motion_block_convert(const motion_block_orientation &o, int32_t to_view, char *text, size_t size);

#endif
