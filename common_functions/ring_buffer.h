/*
 * ring_buffer.h - a byte ring of fixed size.
 *
 * Writes are all-or-nothing; reads take what is there or, with the exact
 * flag, all-or-nothing. The ring has no lock: one thread at a time uses it.
 */
#ifndef COMMON_FUNCTIONS_RING_BUFFER_H
#define COMMON_FUNCTIONS_RING_BUFFER_H

#include <cstdint>

/* The held bytes sit at offsets read_pos, read_pos + 1, ... modulo size. */
struct ring_buffer {
	int32_t size;     /* capacity in bytes, fixed at creation */
	int32_t read_pos; /* offset of the oldest byte */
	int32_t used;     /* bytes held */
	uint8_t *buffer;  /* the storage, owned by the ring */
};

/* ---- create / free ---- */

/* A new empty ring of `size` bytes; none (with a message) when memory is short
 * or size <= 0. */
ring_buffer *ringbuf_init(int32_t size);

/* Frees the storage and the ring; none is ignored. */
void ringbuf_free(ring_buffer *ring);

/* Empties the ring. */
void ringbuf_reset(ring_buffer *ring);

/* ---- queries (0 for none) ---- */

int32_t ringbuf_is_full(ring_buffer *ring);
int32_t ringbuf_is_empty(ring_buffer *ring);
int32_t ringbuf_get_used(ring_buffer *ring);

/* ---- data ---- */

/* Writes all `length` bytes or none: `length` when written; 0 when the ring
 * is full or length <= 0; -1 for none or when the free space is too small. */
int32_t ringbuf_write(ring_buffer *ring, const void *bytes, int32_t length);

/* Reads and removes up to `length` bytes in order: the count read; 0 when the
 * ring is empty, or when `exact` is set and fewer than `length` bytes are held
 * (nothing is read then); -1 for none. */
int32_t ringbuf_read(ring_buffer *ring, void *destination, int32_t length, int32_t exact);

#endif
