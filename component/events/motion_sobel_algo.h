/*
 * motion_sobel_algo.h - the block motion detector: compares each luma
 * frame with the one before at half resolution, in black and white, by the
 * Sobel edges inside the blocks the user selected, and flags movement when
 * the changed edge pixels per 5000 pixels of selected area exceed the
 * sensitivity (lower values are more sensitive).
 *
 * The picture is a grid of 240 blocks, 20 columns by 12 rows (12 by 20 when
 * the picture is rotated); block n lies in row n / columns, column
 * n % columns. Block lists are text such as "0v1v2v" (each number followed
 * by the letter v).
 *
 * One record per detector; every call comes from its owner's one thread,
 * the record's mutex only guards against a stray second caller.
 */
#ifndef COMPONENT_MOTION_SOBEL_ALGO_H
#define COMPONENT_MOTION_SOBEL_ALGO_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

struct motion_sobel_algo_info;

/* Grid. */
#define MOTION_SOBEL_BLOCKS 240
#define MOTION_SOBEL_COLUMNS 20
#define MOTION_SOBEL_ROWS 12
/* The reduced picture (half width x half height) must fit this work area. */
#define MOTION_SOBEL_WORK_BYTES 345600

/* ---- create / free ---- */

/* A detector for luma pictures of width x height (full resolution), or
 * none: for a size below 4 x 4 or one whose reduced picture exceeds
 * MOTION_SOBEL_WORK_BYTES (logged), or when memory runs out. */
motion_sobel_algo_info *motion_sobel_algo_param_init(int32_t width, int32_t height);
void motion_sobel_algo_free(motion_sobel_algo_info *info);

/* ---- settings ---- */

/* Stores the settings, rebuilds the block mask from the list (null or
 * empty: no block) and makes the next frame the new reference. 0, or -1
 * without a record. */
int32_t motion_sobel_algo_update_setting(motion_sobel_algo_info *info, int32_t enable, int32_t sensitivity,
					 const char *block_list, int32_t rotate);

/* ---- detection ---- */

/* Runs one frame (width x height bytes, pitch width; the size given at
 * creation). With enable 0 it only clears the detection flag. 0, or -1
 * without a record, without a frame or for a frame of another size. */
int32_t motion_sobel_algo_process(motion_sobel_algo_info *info, const uint8_t *frame, int32_t width,
				  int32_t height);

/* Whether movement is flagged, and when it was last seen (monotonic µs).
 * 0, or -1 without a record. */
int32_t motion_sobel_algo_get_detection(motion_sobel_algo_info *info, int32_t *flag, int64_t *last_us);
/* Clears the detection flag. */
void motion_sobel_algo_clear_detection(motion_sobel_algo_info *info);

/* ---- block lists ---- */

/* The block numbers of a list in order of appearance: pieces between the
 * letters v (empty ones skipped), each read as a decimal number (a piece
 * not starting with one reads 0); numbers outside 0..239 are skipped. Returns
 * how many were written to out (at most out.size()) and sets *count to how
 * many the list holds. */
size_t motion_sobel_parse_blocks(std::string_view list, std::span<int32_t> out, size_t *count);

/* Fills mask (reduced width w2 x height h2, one entry per pixel, 128
 * inside a selected block) from a list; the selected block count, which
 * the sensitivity is related to. */
int32_t motion_sobel_build_mask(std::string_view list, int32_t w2, int32_t h2, int32_t rotate,
				std::span<int32_t> mask);

#endif
