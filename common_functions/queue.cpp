/*
 * queue.cpp - bounded blocking FIFO with reference-counted element data.
 */
#include "common_functions/queue.h"
#include "common_functions/spin_rwlock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

// A bounded FIFO whose nodes point at reference-counted records, so that one record can sit in
// several queues at once. The three pushes meet in queue_append, which refuses or makes room,
// links a new node at the tail and wakes readers; queue_pop and queue_peeking_element wait in
// queue_wait_for_data and then work on the head. The queue's mutex guards its list, its counters
// and the peek counts of its nodes. The reference count needs a lock of its own, because holders
// of one record may be under different mutexes. A peeked head blocks removal, except in
// queue_destroy.
struct queue_element_data {
	int32_t ref_count;
	int64_t lock_word; /* spin flag over ref_count: one record, many queues */
	int32_t capacity;
	int32_t size;
	int64_t value;
	int32_t value1;
	int32_t value2;
	/* the data bytes follow the header */
};

// A node belongs to one queue at most. Pushing a standalone element takes only its data pointer
// into a new node, so the element itself stays unlinked and remains the caller's to close.
struct queue_element {
	queue_element_data *data;
	int32_t peek_count;
	queue_element *next;
	queue_element *prev;
};

// The field waiting counts readers asleep in queue_wait_for_data, which lets an append skip the
// notification when nobody waits. The count may exceed capacity while a peeked head cannot be
// dropped.
struct queue {
	std::mutex mutex;
	std::condition_variable readers; /* timed waits on the wall clock */
	int32_t capacity = 0;
	int32_t count = 0;
	int32_t waiting = 0;
	queue_element *head = nullptr;
	queue_element *tail = nullptr;
};

#define QUEUE_PRINT(fmt, ...)                                                     \
	std::printf("../common_functions/queue-%s[%d], " fmt "\n", __func__, __LINE__ \
		    __VA_OPT__(, ) __VA_ARGS__)

namespace {

/* Elements and records are what the frame path cannot do without: wait for
 * memory instead of failing. */
void *alloc_retry(size_t bytes)
{
	for (;;) {
		void *p = std::malloc(bytes);
		if (p)
			return p;
		// queue_append allocates with the queue's mutex held, so while memory is short the other
		// users of that queue wait here too.
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
}

unsigned char *data_bytes(queue_element_data *d)
{
	return reinterpret_cast<unsigned char *>(d + 1);
}

queue_element_data *data_new(int32_t size)
{
	auto *d = static_cast<queue_element_data *>(alloc_retry(sizeof(queue_element_data) + size));
	// Only the header is cleared; the data bytes stay uninitialised until someone fills them. The
	// single reference belongs to the caller.
	std::memset(d, 0, sizeof(*d));
	d->ref_count = 1;
	d->capacity = size;
	d->size = size;
	return d;
}

void data_lock(queue_element_data *d)
{
	spin_word_lock(&d->lock_word);
}

void data_unlock(queue_element_data *d)
{
	spin_word_unlock(&d->lock_word);
}

void data_ref(queue_element_data *d)
{
	data_lock(d);
	d->ref_count++;
	data_unlock(d);
}

void data_unref(queue_element_data *d)
{
	data_lock(d);
	// The count falls under the lock, so exactly one holder sees it reach zero and frees the
	// record.
	if (--d->ref_count > 0) {
		data_unlock(d);
		return;
	}
	std::free(d); /* the flag dies with the record */
}

/* The values may be rewritten by queue_push_element while other holders read
 * them under other mutexes: relaxed atomics keep that well defined. */
void values_store(queue_element_data *d, int64_t v, int32_t v1, int32_t v2)
{
	// Each store is atomic by itself, but the three together are not: a concurrent reader may get
	// a new value with an old value1.
	std::atomic_ref<int64_t>(d->value).store(v, std::memory_order_relaxed);
	std::atomic_ref<int32_t>(d->value1).store(v1, std::memory_order_relaxed);
	std::atomic_ref<int32_t>(d->value2).store(v2, std::memory_order_relaxed);
}

void values_load(queue_element_data *d, int64_t *v, int32_t *v1, int32_t *v2)
{
	if (v)
		*v = std::atomic_ref<int64_t>(d->value).load(std::memory_order_relaxed);
	if (v1)
		*v1 = std::atomic_ref<int32_t>(d->value1).load(std::memory_order_relaxed);
	if (v2)
		*v2 = std::atomic_ref<int32_t>(d->value2).load(std::memory_order_relaxed);
}

/* With the queue's mutex held. */
void queue_remove_element_without_lock(queue *q, queue_element *e)
{
	// This gives up the queue's own reference only; the record lives on while another queue or a
	// standalone element refers to it.
	data_unref(e->data);
	if (e->prev)
		e->prev->next = e->next;
	else
		q->head = e->next;
	if (e->next)
		e->next->prev = e->prev;
	else
		q->tail = e->prev;
	q->count--;
	std::free(e);
}

/* Drops heads of a full queue until there is room, but never one under peek. */
void queue_check_size_and_remove(queue *q)
{
	// The test is >= because one more element is about to come: at capacity 4 with 4 held, one
	// head goes, and the append brings the count back to 4.
	while (q->count >= q->capacity && q->head) {
		if (q->head->peek_count > 0) {
			QUEUE_PRINT("Queue: Data in peeking, peek count:%d, capacity:%d, tol size:%d",
				    q->head->peek_count, q->capacity, q->count);
			// The append goes ahead all the same, so a queue of capacity 4 with a peeked head then
			// holds 5.
			return;
		}
		queue_remove_element_without_lock(q, q->head);
	}
}

/* The one append behind the three pushes. `data` is either a record to share
 * (by_ref) or bytes to copy into a new record. */
int32_t queue_append(queue *q, queue_element_data *shared, const void *bytes, int32_t size,
		     int64_t value, int32_t value1, int32_t value2, int32_t overwrite)
{
	std::unique_lock lock(q->mutex);
	// Refusing before anything is allocated or referenced leaves nothing to undo.
	if (q->count >= q->capacity && !overwrite)
		return -1;

	auto *e = static_cast<queue_element *>(alloc_retry(sizeof(queue_element)));
	e->peek_count = 0;
	if (shared) {
		// The reference is taken before old heads are dropped, so the record survives even when
		// the dropped head held the same one.
		data_ref(shared);
		e->data = shared;
	} else {
		e->data = data_new(size);
		values_store(e->data, value, value1, value2);
		std::memcpy(data_bytes(e->data), bytes, size);
	}

	if (overwrite && q->count >= q->capacity)
		queue_check_size_and_remove(q);

	e->next = nullptr;
	e->prev = q->tail;
	if (q->tail)
		q->tail->next = e;
	else
		q->head = e;
	q->tail = e;
	q->count++;

	/* Woken after the unlock, a reader finds the mutex free instead of
	 * blocking on it again at once. */
	bool wake = q->waiting > 0;
	lock.unlock();
	// The queue is still used here after the unlock, so its owner must not destroy it until
	// running pushes have returned.
	if (wake)
		q->readers.notify_all();
	return 0;
}

int64_t monotonic_us()
{
	using namespace std::chrono;
	return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

/* Waits while the queue is empty, up to `timeout` seconds measured on the
 * monotonic clock; each wait ends at the next full wall-clock second at the
 * latest, so a clock step cannot stretch the time-out. */
void queue_wait_for_data(queue *q, std::unique_lock<std::mutex> &lock, uint32_t timeout)
{
	if (timeout == 0 || q->head)
		return;
	// The cast comes before the multiplication: 5000 seconds are 5,000,000,000 microseconds, which
	// 32 bits cannot hold.
	const int64_t deadline = monotonic_us() + int64_t(timeout) * 1000000;
	// The counter changes only under the mutex, which the wait gives up while asleep; that is how
	// queue_append can see it.
	q->waiting++;
	// The head is tested again after each wake, since another reader may have taken the element
	// first. With a time-out of 1 s begun at wall time 10.4, the waits end at 11.0 and 12.0, and
	// the second wake finds the deadline passed.
	while (!q->head && monotonic_us() <= deadline) {
		using namespace std::chrono;
		auto next_second = floor<seconds>(system_clock::now()) + seconds(1);
		q->readers.wait_until(lock, next_second);
	}
	q->waiting--;
}

} // namespace

queue *queue_create(int32_t capacity)
{
	if (capacity <= 0) {
		QUEUE_PRINT("Queue: queue capacity should be larget 0, capacity:%d", capacity);
		return nullptr;
	}
	// Built in place in malloc memory so that this allocation is retried like the others;
	// queue_destroy must therefore run the destructor by hand and then call free.
	auto *q = new (alloc_retry(sizeof(queue))) queue;
	q->capacity = capacity;
	return q;
}

void queue_destroy(queue *q)
{
	if (!q)
		return;
	{
		// The inner scope releases the mutex before the destructor below destroys it.
		std::lock_guard lock(q->mutex);
		while (q->head)
			queue_remove_element_without_lock(q, q->head);
	}
	q->~queue();
	std::free(q);
}

queue_element *queue_element_new(int32_t size)
{
	if (size < 0)
		size = 0;
	auto *e = static_cast<queue_element *>(alloc_retry(sizeof(queue_element)));
	e->data = data_new(size);
	e->peek_count = 0;
	e->next = e->prev = nullptr;
	return e;
}

int32_t queue_close_element(queue_element *element)
{
	if (!element)
		return -1;
	// An element lent out by queue_peeking_element is still linked in its queue, and its peek
	// count keeps it from being freed here.
	if (element->peek_count > 0) {
		QUEUE_PRINT("Queue: Data in peeking, peek count:%d", element->peek_count);
		return -1;
	}
	data_unref(element->data);
	std::free(element);
	return 0;
}

void *queue_element_get_data(queue_element *element)
{
	return element ? data_bytes(element->data) : nullptr;
}

int32_t queue_element_get_size(queue_element *element)
{
	return element ? element->data->size : -1;
}

void queue_element_set_size(queue_element *element, int32_t size)
{
	// The size lives in the shared record, so a change shows through every element that refers to
	// it. Capacity is untouched, so a trimmed size can be raised again up to it.
	if (element && size <= element->data->capacity)
		element->data->size = size;
}

int32_t queue_push_data(queue *q, const void *data, int32_t size, int64_t value,
			int32_t value1, int32_t value2, int32_t overwrite)
{
	if (!q || !data || size <= 0)
		return -1;
	return queue_append(q, nullptr, data, size, value, value1, value2, overwrite);
}

int32_t queue_push_element(queue *q, queue_element *element, int64_t value,
			   int32_t value1, int32_t value2, int32_t overwrite)
{
	if (!q || !element)
		return -1;
	// The values are written before the append decides, so they change even when a full queue then
	// refuses the record.
	values_store(element->data, value, value1, value2);
	return queue_append(q, element->data, nullptr, 0, 0, 0, 0, overwrite);
}

int32_t queue_push_element_ref(queue *q, queue_element *element, int32_t overwrite)
{
	if (!q || !element)
		return -1;
	return queue_append(q, element->data, nullptr, 0, 0, 0, 0, overwrite);
}

int32_t queue_pop(queue *q, void *buffer, int32_t buffer_size, int64_t *value,
		  int32_t *value1, int32_t *value2, uint32_t timeout)
{
	if (!q)
		return -1;
	std::unique_lock lock(q->mutex);
	queue_wait_for_data(q, lock, timeout);
	queue_element *head = q->head;
	if (!head)
		return -1;

	int32_t result = 0;
	// A buffer that is too small gives result 0, yet the pop carries on: the head is still removed
	// or loses a peek.
	if (buffer && buffer_size >= head->data->size) {
		std::memcpy(buffer, data_bytes(head->data), head->data->size);
		result = head->data->size;
	}
	values_load(head->data, value, value1, value2);

	// With no peek, or with one that this pop ends, the head is removed; with two peeks the count
	// falls to 1 and the head stays.
	if (head->peek_count > 0 && --head->peek_count > 0) {
		QUEUE_PRINT("Queue: Data in peeking, peek count:%d, capacity:%d, tol size:%d",
			    head->peek_count, q->capacity, q->count);
		return result;
	}
	queue_remove_element_without_lock(q, head);
	return result;
}

int32_t queue_peeking_element(queue *q, void **data, int32_t *size, int64_t *value,
			      int32_t *value1, int32_t *value2, queue_element **element,
			      uint32_t timeout)
{
	if (q) {
		std::unique_lock lock(q->mutex);
		queue_wait_for_data(q, lock, timeout);
		if (queue_element *head = q->head) {
			if (data)
				*data = data_bytes(head->data);
			if (size)
				*size = head->data->size;
			values_load(head->data, value, value1, value2);
			if (element)
				*element = head;
			// Counted under the same lock as the pointers were read, so no push can drop the head
			// in between. A second peek gets the same head and raises the count to 2.
			head->peek_count++;
			return 0;
		}
	}
	if (data)
		*data = nullptr;
	if (size)
		*size = 0;
	if (value)
		*value = 0;
	if (value1)
		*value1 = 0;
	if (value2)
		*value2 = 0;
	if (element)
		*element = nullptr;
	return -1;
}

void queue_release_peek(queue *q)
{
	if (!q)
		return;
	std::lock_guard lock(q->mutex);
	// Unlike a pop, this leaves the element queued even when its last peek ends.
	if (q->head && q->head->peek_count > 0)
		q->head->peek_count--;
}

int32_t queue_clean_all_element(queue *q)
{
	if (!q)
		return 0;
	std::lock_guard lock(q->mutex);
	while (q->head) {
		if (q->head->peek_count > 0) {
			QUEUE_PRINT("Queue: Data in peeking, peek count:%d, capacity:%d, tol size:%d",
				    q->head->peek_count, q->capacity, q->count);
			QUEUE_PRINT("Queue: can't clean all element, there is element under peeking!!");
			return -1;
		}
		queue_remove_element_without_lock(q, q->head);
	}
	return 0;
}

int32_t queue_is_full(queue *q)
{
	if (!q)
		return 0;
	std::lock_guard lock(q->mutex);
	return q->count >= q->capacity ? 1 : 0;
}

int32_t queue_is_empty(queue *q)
{
	if (!q)
		return 0;
	std::lock_guard lock(q->mutex);
	return q->count <= 0 ? 1 : 0;
}

int32_t queue_get_capacity(queue *q)
{
	if (!q)
		return 0;
	std::lock_guard lock(q->mutex);
	return q->capacity;
}

int32_t queue_get_count(queue *q)
{
	if (!q)
		return 0;
	std::lock_guard lock(q->mutex);
	return q->count;
}

int32_t queue_set_capacity(queue *q, int32_t capacity)
{
	if (!q || capacity <= 0)
		return 0;
	std::lock_guard lock(q->mutex);
	q->capacity = capacity;
	// Going from 10 to 4 with 7 held drops four heads and leaves 3, since a count of 4 still meets
	// the test.
	while (q->count >= q->capacity && q->head) {
		if (q->head->peek_count > 0) {
			QUEUE_PRINT("Queue: Data in peeking, peek count:%d, capacity:%d, tol size:%d",
				    q->head->peek_count, q->capacity, q->count);
			// The new capacity stays in force; once the peek has ended, a later overwriting push
			// drops the surplus.
			break;
		}
		queue_remove_element_without_lock(q, q->head);
	}
	return 0;
}
