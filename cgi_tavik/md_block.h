/*
 * md_block.h - the motion grid's block lists as the web pages number them
 * and as the store keeps them ("3v25v": each block followed by 'v',
 * ascending, in the sensor's orientation). The pages count blocks of the
 * 20 x 12 grid as the viewer sees the picture; a mirrored, flipped or
 * turned picture numbers them differently on the sensor.
 */
#ifndef CGI_TAVIK_MD_BLOCK_H
#define CGI_TAVIK_MD_BLOCK_H

#include <cstddef>
#include <cstdint>

/* The picture's turns: image.mirror, image.flip, image.rotate (non-zero
 * is on). */
struct md_orientation {
	int32_t mirror = 0, flip = 0, rotate = 0;
};

/* Rewrites the list in `text` (a terminated text in a buffer of `size`
 * bytes) in place: direction 1 from the viewer's numbers to the stored
 * form, 0 back. The list is decimal numbers with one separator character
 * each; it ends at a number above 239 or a separator without digits after
 * it, and a text that does not start with a digit is empty. The result is
 * the blocks once each, ascending, as "%dv", whole entries only. Without any
 * turn the text stays as it is. */
void md_block_convert(const md_orientation &o, int32_t direction, char *text, size_t size);

/* The same with the orientation of the configuration store. */
void md_block_convert_to_reverse_mode(int32_t direction, char *text, size_t size);

#endif
