/*
 * queue.h - the frame queues between producers and their readers.
 *
 * A capped FIFO with blocking reads. An element only holds a pointer to a
 * counted queue_element_data record, so an encoded frame handed to ten
 * readers lives in memory once. A reader can look at the head where it lies
 * (peek) and let go of it with a pop; a producer that must not stall can
 * push out the oldest entries when the queue is full. Waits are given in
 * seconds.
 */
#ifndef COMMON_FUNCTIONS_QUEUE_H
#define COMMON_FUNCTIONS_QUEUE_H

#include <cstdint>

/* The queue itself: mutex, reader condition, capacity, count, element list. */
struct queue;
/* One place in one queue (or a standalone element made by queue_element_new). */
struct queue_element;
/* The shared record: reference count, values and data bytes. */
struct queue_element_data;

/* ---- queues ---- */

/* A new empty queue that counts as full at `capacity` elements; none (with a
 * message) when capacity <= 0. Memory is retried until it is there. */
queue *queue_create(int32_t capacity);

/* Frees the queue together with all it holds, peeked or not, so the owner
 * must first make sure no reader is blocked in it. Null: nothing happens. */
void queue_destroy(queue *q);

/* ---- standalone elements (the producer's side of a push by reference) ---- */

/* Makes a loose element around a fresh `size`-byte record that only the
 * caller references; the producer fills it and then pushes it by reference.
 * Never fails: allocation is retried until it succeeds. */
queue_element *queue_element_new(int32_t size);

/* Drops the caller's reference to the record (freeing it when no queue holds
 * it) and frees the element. -1 for none, or (with a message) while the
 * element is under peek; 0 otherwise. */
int32_t queue_close_element(queue_element *element);

/* The record's data bytes; none for none. */
void *queue_element_get_data(queue_element *element);

/* The record's size in bytes; -1 for none. */
int32_t queue_element_get_size(queue_element *element);

/* Trims the record's size; ignored when `size` exceeds the record's capacity. */
void queue_element_set_size(queue_element *element, int32_t size);

/* ---- writing ---- */

/* The append rule of all three pushes: a full queue refuses with -1 unless
 * `overwrite` is set; then the oldest elements are dropped to make room,
 * except an element under peek (the queue then grows past its capacity).
 * Any thread; waiting readers are woken. */

/* Appends a copy of `size` bytes with the three values. -1 for no queue, no
 * data or size <= 0, or a refusal; 0 when appended. */
int32_t queue_push_data(queue *q, const void *data, int32_t size, int64_t value,
			int32_t value1, int32_t value2, int32_t overwrite);

/* Stamps the three values on the shared record (so they change for anyone
 * already holding it) and queues the record without copying; treat the bytes
 * as frozen from here on. 0 queued; -1 null queue/element or queue full. */
int32_t queue_push_element(queue *q, queue_element *element, int64_t value,
			   int32_t value1, int32_t value2, int32_t overwrite);

/* Appends the element's record by reference, values unchanged. */
int32_t queue_push_element_ref(queue *q, queue_element *element, int32_t overwrite);

/* ---- reading (every output pointer may be none) ---- */

/* Takes the head, waiting up to `timeout` seconds for one (0: no wait). Copies
 * the data when `buffer` holds it and returns the byte count, else returns 0
 * and copies nothing. A head under peek loses one peek instead and stays
 * while peeks remain (so a pop ends the caller's own peek). -1 for no queue
 * or when it stays empty. */
int32_t queue_pop(queue *q, void *buffer, int32_t buffer_size, int64_t *value,
		  int32_t *value1, int32_t *value2, uint32_t timeout);

/* Lends out the head without removing it, blocking at most `timeout` s.
 * The pointers stay good until the caller pops or calls queue_release_peek
 * (and the queue is not destroyed in between). 0 on success; -1 with all
 * outputs zeroed when there is no queue or nothing arrived in time. */
int32_t queue_peeking_element(queue *q, void **data, int32_t *size, int64_t *value,
			      int32_t *value1, int32_t *value2, queue_element **element,
			      uint32_t timeout);

/* Uncounts one peek of the head (never below 0). */
void queue_release_peek(queue *q);

/* ---- housekeeping ---- */

/* Removes elements from the head on; stops with -1 (and a message) at an
 * element under peek, keeping it and what follows. 0 otherwise, also for none. */
int32_t queue_clean_all_element(queue *q);

/* 1 when count >= capacity, else 0 (0 for none). */
int32_t queue_is_full(queue *q);

/* 1 when the queue holds nothing, else 0 (0 for none). */
int32_t queue_is_empty(queue *q);

int32_t queue_get_capacity(queue *q);
int32_t queue_get_count(queue *q);

/* Stores a new capacity (<= 0 is ignored), then drops heads while the count
 * is at or above it, stopping at a head under peek: a queue holding at least
 * the new capacity keeps one element fewer than it. Always 0. */
int32_t queue_set_capacity(queue *q, int32_t capacity);

#endif
