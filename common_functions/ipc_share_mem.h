/*
 * ipc_share_mem.h - the request channel between camd and the configuration
 * daemon, and thin wrappers over System V semaphores.
 *
 * Requests and their replies (up to IPC_DATA_AREA_SIZE bytes of data) are
 * exchanged in shared memory, not copied through a socket. The daemon owns the
 * POSIX shm object - a count followed by N equal-sized slots - and four
 * System V semaphores at well-known keys. A caller claims an idle slot,
 * writes its request there, sleeps until the daemon flags it done, then
 * picks the answer out of that very slot. Only the caller's side and the
 * shared layout are here; the daemon side (board/confd/ipcs_server.h)
 * must be kept in step with it.
 *
 * Semaphore use, and why:
 *   - the mutex (key 4952) is taken and given with SEM_UNDO, so a process that
 *     dies holding it gives it back;
 *   - the counting semaphores (posted, free slots, completion) never use undo:
 *     their units travel between processes, and the kernel's per-process undo
 *     counter would overflow (ERANGE) after 32,767 one-way operations;
 *   - a client takes a free-slot unit only while it holds the mutex and names
 *     the slot at once, so free units always equal usable slots whenever the
 *     mutex is free; the daemon can therefore repair the count exactly after
 *     a client died between the two steps.
 */
#ifndef COMMON_FUNCTIONS_IPC_SHARE_MEM_H
#define COMMON_FUNCTIONS_IPC_SHARE_MEM_H

#include <cstddef>
#include <cstdint>

/* ---- wire layout ---- */

#define IPC_REQUEST_AREA_SIZE 1024
#define IPC_DATA_AREA_SIZE 21000
#define IPC_SLOT_SIZE 22044
#define IPC_HEADER_SIZE 4 /* int32 slot count N at offset 0 */

/* Semaphore keys, one set of one semaphore each, mode 0660. */
#define IPC_SEM_KEY_MUTEX 4952      /* 1 after creation */
#define IPC_SEM_KEY_POSTED 4953     /* 0: one unit per posted request */
#define IPC_SEM_KEY_FREE 4954       /* N: one unit per usable free slot */
#define IPC_SEM_KEY_COMPLETION 4955 /* 0: set to N on every completion */

/* Life of a slot, and who moves it on: the client posts a free slot, the
 * server takes it (running) and finishes it (completed), and the client
 * hands it back (free) once it has copied the reply out. */
enum {
	IPC_JOB_FREE = 0,
	IPC_JOB_POSTED = 1,
	IPC_JOB_RUNNING = 2,
	IPC_JOB_COMPLETED = 3,
};

/* Abandoned flag: the client gave up waiting; only the server clears it. */
#define IPC_JOB_ABANDONED 2

/* Results of the channel itself. */
#define IPC_RESULT_PENDING (-9999) /* slot result until the server stores one */
#define IPC_ERR_NO_SLOT (-999)     /* no slot became free within 3 s */
#define IPC_ERR_TIMEOUT (-9999)    /* the server did not complete in time */

#define IPC_SLOT_WAIT_MS 3000
#define IPC_DEFAULT_TIMEOUT_MS 60000

/* One request slot, exactly as it lies in the shared memory. Every field is
 * read and written only while the mutex semaphore is held, except the two
 * areas, which belong to the server while the status is "running". */
struct ipc_slot {
	int32_t status;
	int32_t code;
	int32_t result;
	char request[IPC_REQUEST_AREA_SIZE];
	char data[IPC_DATA_AREA_SIZE];
	int32_t abandoned;
	/* Zero in the layout's contract. This client stores a per-request ticket
	 * here while it owns the slot, so that it never touches a slot the daemon
	 * has reclaimed and handed to someone else meanwhile. */
	int32_t spare;
};
static_assert(sizeof(ipc_slot) == IPC_SLOT_SIZE);
static_assert(offsetof(ipc_slot, request) == 12);
static_assert(offsetof(ipc_slot, data) == 1036);
static_assert(offsetof(ipc_slot, abandoned) == 22036);
static_assert(offsetof(ipc_slot, spare) == 22040);

/* Size of the whole object for n slots. */
constexpr size_t ipc_object_size(int32_t n)
{
	return IPC_HEADER_SIZE + static_cast<size_t>(n) * IPC_SLOT_SIZE;
}

/* Upper bound a client accepts for N (a corrupt header must not make it map
 * gigabytes). */
#define IPC_MAX_SLOTS 256

/* ---- semaphore wrappers (all act on semaphore 0 of the set) ---- */

/* Opens the set with the key; with open_only 0 creates it (mode 0660) when
 * missing. Returns the id, or -1 after printing the failure. */
int semaphore_get(int key, int32_t open_only);
/* The value, or -1. */
int semaphore_get_value(int id);
/* 0, or -1. */
int semaphore_set_value(int id, int value);
/* Removes the set; prints a failure, returns nothing. */
void semaphore_remove(int id);
/* Number of threads waiting for an increase, or -1. */
int semaphore_get_waiters(int id);

/* One unit with SEM_UNDO (the mutex). 0, or -1 after printing the failure.
 * Interrupted waits are retried. */
int semaphore_p(int id);
int semaphore_v(int id);
/* One unit with SEM_UNDO, waiting at most ms: 0 taken, 1 timed out, -1. */
int semaphore_timed_p(int id, int32_t ms);

/* n units without undo (the counting semaphores): 0, or -1. */
int semaphore_p_val(int id, int n);
int semaphore_v_val(int id, int n);
/* n units without undo, waiting at most ms: 0 taken, 1 timed out, -1. */
int semaphore_timed_p_val(int id, int32_t ms, int n);

/* ---- client half ---- */

struct ipc_client {
	char name[128];
	int fd;
	size_t length;
	void *map;
	ipc_slot *slots;
	int32_t slot_count;
	int sem_mutex;
	int sem_posted;
	int sem_free;
	int sem_completion;
};

/* Called under the channel mutex with the completed slot's result, the
 * request code and the slot's two areas; its return value becomes the result
 * of the request. It must not call the channel. */
typedef int32_t (*ipc_reply_callback)(int32_t result, int32_t code, char *request,
				      int32_t request_size, char *data, int32_t data_size,
				      void *user);

/* Opens the server's object by name (no creation) and its four semaphores.
 * Returns the channel, or nullptr after printing why (object missing,
 * corrupt header, mapping failed, semaphores missing). Free with ipcc_close. */
ipc_client *ipcc_open(const char *name);

/* Unmaps, closes and frees the channel. Accepts nullptr. */
void ipcc_close(ipc_client *client);

/* Sends one request and waits for its completion. request/data may be null
 * (then that area is sent zeroed); at most 1,024 request bytes and 21,000
 * data bytes are sent, the rest of each area is zeroed. timeout_ms 0 means
 * 60,000. Returns the callback's result when one is given, else the result
 * the server stored; IPC_ERR_NO_SLOT (-999) when no usable slot became free
 * within 3 s (nothing posted); IPC_ERR_TIMEOUT (-9999) when the server did
 * not complete in time (the slot is marked abandoned and stays out of use
 * until the server has finished with it); -1 for a null channel or a failed
 * post. Any thread, any number of threads at once. */
int32_t ipcc_send_requirement(ipc_client *client, int32_t code, const void *request,
			      int32_t request_len, const void *data, int32_t data_len,
			      ipc_reply_callback callback, void *user, uint32_t timeout_ms);

/* ---- shared with the server half ---- */

/* Prints one channel message: "<path>-<function>[<line>], <LEVEL>,<text>\n",
 * FATAL and ERROR framed by empty lines. level: 1 FATAL, 2 ERROR, 3 WARN,
 * 4 INFO. */
void ipc_print(int level, const char *path, const char *function, int line,
	       const char *format, ...) __attribute__((format(printf, 5, 6)));

/* Waits until the semaphore's value is at least 1 without taking a unit
 * (one atomic semop of -1 and +1), at most ms. 0 when it was positive,
 * 1 timed out, -1 on an error. */
int semaphore_timed_wait_positive(int id, int32_t ms);

/* Takes one unit without undo only if one is there at once: 0 taken,
 * 1 none there, -1 on an error. */
int semaphore_try_p_val(int id);

/* Takes one unit with SEM_UNDO if it comes free within a few quick tries
 * (yielding between them): 0 taken, 1 not, -1 on an error. For a lock held
 * only briefly, before falling back to a sleeping wait. */
int semaphore_try_p(int id);

#endif
