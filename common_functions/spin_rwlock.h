/*
 * spin_rwlock.h - a small shared/exclusive lock for tables that a handful of
 * threads look at briefly.
 *
 * State is a single atomic word guarding a reader and a writer count; it
 * needs no constructor, which lets it sit zeroed inside plain records.
 * Blocked callers nap 1 ms per attempt instead of busy-spinning. Readers
 * win: a writer waiting for its turn does not hold new readers back.
 * There is no owner tracking and no recursion; a surplus unlock is
 * harmless because both counts stop at 0.
 */
#ifndef COMMON_FUNCTIONS_SPIN_RWLOCK_H
#define COMMON_FUNCTIONS_SPIN_RWLOCK_H

#include <cstdint>

/* Valid when zero-filled, so it may live inside a larger record. */
struct spin_rwlock {
	int64_t lock_word; /* 0 free, 1 taken; guards the two counters */
	int32_t readers;   /* read holders */
	int32_t writers;   /* write holders */
};

/* The bare spin word (0 free, 1 taken) under the lock, also used by the
 * queue's shared element data: spins until taken; releases. */
void spin_word_lock(int64_t *word);
void spin_word_unlock(int64_t *word);

/* Sets the word and both counters to 0. */
void spin_rwlock_init(spin_rwlock *lock);

/* ---- readers ---- */

/* Waits until no writer holds the lock, then adds a reader: the new reader count. */
int32_t spin_rwlock_read_lock(spin_rwlock *lock);
/* Adds a reader when no writer holds the lock: 1 when it did, else 0. */
int32_t spin_rwlock_try_read_lock(spin_rwlock *lock);
void spin_rwlock_read_unlock(spin_rwlock *lock);

/* ---- writers ---- */

/* Waits until no reader and no writer holds the lock, then adds a writer:
 * the new writer count. */
int32_t spin_rwlock_write_lock(spin_rwlock *lock);
/* The same without waiting: 1 when it did, else 0. */
int32_t spin_rwlock_try_write_lock(spin_rwlock *lock);
/* Waits only until no reader holds the lock: such writers share the lock
 * with each other (and with a writer that got in before them). */
int32_t spin_rwlock_write_lock_readers_only(spin_rwlock *lock);
int32_t spin_rwlock_try_write_lock_readers_only(spin_rwlock *lock);
void spin_rwlock_write_unlock(spin_rwlock *lock);

/* The writer count, read atomically without taking the word. */
int32_t spin_rwlock_get_writers(spin_rwlock *lock);

#endif
