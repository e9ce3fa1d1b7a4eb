/*
 * ring_buffer.cpp - a byte ring of fixed size.
 */
#include "common_functions/ring_buffer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Keeps bytes in one fixed block and tracks only the offset of the oldest byte and the number
// held. The write offset is derived from these two, so full and empty stay distinct without giving
// up a byte. Reads and writes that cross the end of the block are done as two copies.
#define RINGBUF_PRINT(fmt, ...)                                                         \
	std::printf("../common_functions/ring_buffer-%s[%d], " fmt "\n", __func__, __LINE__ \
		    __VA_OPT__(, ) __VA_ARGS__)

ring_buffer *ringbuf_init(int32_t size)
{
	auto *ring = static_cast<ring_buffer *>(std::calloc(1, sizeof(ring_buffer)));
	if (!ring) {
		RINGBUF_PRINT("Can't allocate memory for ring buffer");
		return nullptr;
	}
	/* A ring of no bytes would divide the offsets by zero. */
	ring->buffer = size > 0 ? static_cast<uint8_t *>(std::malloc(size)) : nullptr;
	if (!ring->buffer) {
		RINGBUF_PRINT("Can't allocate ring buffer, size:%d", size);
		std::free(ring);
		return nullptr;
	}
	ring->size = size;
	return ring;
}

void ringbuf_free(ring_buffer *ring)
{
	if (!ring)
		return;
	std::free(ring->buffer);
	std::free(ring);
}

void ringbuf_reset(ring_buffer *ring)
{
	if (!ring)
		return;
	// The stored bytes are left as they are; with used at 0 they can no longer be read.
	ring->read_pos = 0;
	ring->used = 0;
}

int32_t ringbuf_is_full(ring_buffer *ring)
{
	return ring && ring->used == ring->size ? 1 : 0;
}

int32_t ringbuf_is_empty(ring_buffer *ring)
{
	return ring && ring->used == 0 ? 1 : 0;
}

int32_t ringbuf_get_used(ring_buffer *ring)
{
	return ring ? ring->used : 0;
}

int32_t ringbuf_write(ring_buffer *ring, const void *bytes, int32_t length)
{
	if (!ring)
		return -1;
	// Full is tested before too little space: with size 8, writing 3 bytes returns 0 at 8 held and
	// -1 at 6 held.
	if (ring->used == ring->size || length <= 0)
		return 0;
	if (ring->size - ring->used < length)
		return -1;
	const auto *src = static_cast<const uint8_t *>(bytes);
	// With size 8, read_pos 6 and 4 held, p is 10 and w is 2. One subtraction is enough because
	// read_pos and used are both below size here.
	int32_t p = ring->read_pos + ring->used;
	int32_t w = p < ring->size ? p : p - ring->size;
	if (w + length > ring->size) {
		int32_t first = ring->size - w;
		std::memcpy(ring->buffer + w, src, first);
		std::memcpy(ring->buffer, src + first, length - first);
	} else {
		std::memcpy(ring->buffer + w, src, length);
	}
	ring->used += length;
	return length;
}

int32_t ringbuf_read(ring_buffer *ring, void *destination, int32_t length, int32_t exact)
{
	if (!ring)
		return -1;
	if (ring->used == 0 || length <= 0 || (exact && ring->used < length))
		return 0;
	auto *dst = static_cast<uint8_t *>(destination);
	int32_t m = std::min(length, ring->used);
	int32_t done = 0;
	// With size 8, read_pos 6 and 5 bytes to read, 2 come from the end and 3 from the start,
	// leaving read_pos at 3.
	if (ring->read_pos + m > ring->size) {
		done = ring->size - ring->read_pos;
		std::memcpy(dst, ring->buffer + ring->read_pos, done);
		ring->read_pos = 0;
		ring->used -= done;
	}
	int32_t rest = m - done;
	std::memcpy(dst + done, ring->buffer + ring->read_pos, rest);
	// The modulo matters when a read stops exactly at the end: 5 + 3 becomes 0 for size 8.
	ring->read_pos = (ring->read_pos + rest) % ring->size;
	ring->used -= rest;
	return m;
}
