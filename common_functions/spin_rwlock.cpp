/*
 * spin_rwlock.cpp - the lock's counters, always changed with the spin word held.
 */
#include "common_functions/spin_rwlock.h"

#include <atomic>
#include <unistd.h>

namespace {

/* The counters are touched only under the word, except by get_writers;
 * relaxed atomic accesses keep that one unlocked read well defined. */
int32_t counter(int32_t &c)
{
	return std::atomic_ref<int32_t>(c).load(std::memory_order_relaxed);
}

void counter_set(int32_t &c, int32_t v)
{
	std::atomic_ref<int32_t>(c).store(v, std::memory_order_relaxed);
}

void word_take(spin_rwlock *lock)
{
	// The counter helpers use relaxed accesses, so the order between threads comes from this word
	// alone.
	spin_word_lock(&lock->lock_word);
}

void word_release(spin_rwlock *lock)
{
	spin_word_unlock(&lock->lock_word);
}

bool no_writers(spin_rwlock *lock)
{
	return counter(lock->writers) == 0;
}

bool no_holders(spin_rwlock *lock)
{
	return counter(lock->readers) == 0 && counter(lock->writers) == 0;
}

bool no_readers(spin_rwlock *lock)
{
	return counter(lock->readers) == 0;
}

/* Takes the word until `admit` holds, sleeping 1 ms between tries, then adds
 * one to `field` and returns the new count (the word is released). */
int32_t wait_and_add(spin_rwlock *lock, bool (*admit)(spin_rwlock *), int32_t &field)
{
	// The test and the increment share one hold of the word, so nobody can change the counts in
	// between. The sleep comes after the release, since unlockers need the word to lower a count.
	for (;;) {
		word_take(lock);
		if (admit(lock)) {
			int32_t n = counter(field) + 1;
			counter_set(field, n);
			word_release(lock);
			return n;
		}
		word_release(lock);
		usleep(1000);
	}
}

// One attempt that never sleeps, though it may still spin for the word. The result is a yes or no,
// not the new count that wait_and_add gives.
int32_t try_add(spin_rwlock *lock, bool (*admit)(spin_rwlock *), int32_t &field)
{
	word_take(lock);
	bool ok = admit(lock);
	if (ok)
		counter_set(field, counter(field) + 1);
	word_release(lock);
	return ok ? 1 : 0;
}

void remove_one(spin_rwlock *lock, int32_t &field)
{
	word_take(lock);
	// A count below 0 would never equal 0 again by unlocking, and the admit tests would refuse
	// everyone.
	if (counter(field) > 0)
		counter_set(field, counter(field) - 1);
	word_release(lock);
}

} // namespace

void spin_rwlock_init(spin_rwlock *lock)
{
	// The word is overwritten, not taken, so no other thread may be using the lock yet.
	std::atomic_ref<int64_t>(lock->lock_word).store(0, std::memory_order_relaxed);
	counter_set(lock->readers, 0);
	counter_set(lock->writers, 0);
	std::atomic_thread_fence(std::memory_order_seq_cst);
}

int32_t spin_rwlock_read_lock(spin_rwlock *lock)
{
	return wait_and_add(lock, no_writers, lock->readers);
}

int32_t spin_rwlock_try_read_lock(spin_rwlock *lock)
{
	return try_add(lock, no_writers, lock->readers);
}

void spin_rwlock_read_unlock(spin_rwlock *lock)
{
	remove_one(lock, lock->readers);
}

int32_t spin_rwlock_write_lock(spin_rwlock *lock)
{
	return wait_and_add(lock, no_holders, lock->writers);
}

int32_t spin_rwlock_try_write_lock(spin_rwlock *lock)
{
	return try_add(lock, no_holders, lock->writers);
}

int32_t spin_rwlock_write_lock_readers_only(spin_rwlock *lock)
{
	// The writer count can pass 1 here: two such writers make it 2, and readers wait until both
	// have unlocked.
	return wait_and_add(lock, no_readers, lock->writers);
}

int32_t spin_rwlock_try_write_lock_readers_only(spin_rwlock *lock)
{
	return try_add(lock, no_readers, lock->writers);
}

void spin_rwlock_write_unlock(spin_rwlock *lock)
{
	remove_one(lock, lock->writers);
}

int32_t spin_rwlock_get_writers(spin_rwlock *lock)
{
	return std::atomic_ref<int32_t>(lock->writers).fetch_add(0, std::memory_order_seq_cst);
}

void spin_word_lock(int64_t *word)
{
	std::atomic_ref<int64_t> w(*word);
	// exchange returns the old value, so 0 means this caller made the change from 0 to 1. Acquire
	// pairs with the release store in spin_word_unlock and makes the last holder's counter changes
	// visible.
	while (w.exchange(1, std::memory_order_acquire) != 0) {
	}
	std::atomic_thread_fence(std::memory_order_seq_cst);
}

void spin_word_unlock(int64_t *word)
{
	std::atomic_ref<int64_t>(*word).store(0, std::memory_order_release);
}
