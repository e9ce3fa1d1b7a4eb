/*
 * ipc_share_mem.cpp - client half of the configuration channel and the
 * System V semaphore wrappers.
 *
 * Sections: printing; semaphore wrappers; client open/close; sending a
 * request (finding a slot, posting, waiting for completion).
 */
#include "common_functions/ipc_share_mem.h"
#include "platform/platform.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *k_path = "common_functions/ipc_share_mem.cpp";

/* How long after its time-out a client still waits for the mutex to mark
 * its slot abandoned. */
constexpr int64_t IPC_ABANDON_GRACE_MS = 3000;

#define IPC_LOG(level, ...) ipc_print((level), k_path, __func__, __LINE__, __VA_ARGS__)

/* glibc leaves union semun to the caller. */
union semun {
	int val;
	struct semid_ds *buf;
	unsigned short *array;
};

void sleep_ms(int ms)
{
	timespec ts{ms / 1000, (ms % 1000) * 1000000L};
	while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
	}
}

/* One semop on semaphore 0, retried after signals. With ms >= 0 the wait is
 * bounded (the remaining time is recomputed after each interruption).
 * Returns 0 done, 1 timed out (or EAGAIN with IPC_NOWAIT), -1 error with
 * errno kept. */
int sem_op(int id, short op, short flags, int32_t ms, const char *name)
{
	sembuf sb{0, op, flags};
	int64_t deadline = ms >= 0 ? plat_mono_us() / 1000 + ms : 0;
	for (;;) {
		int r;
		if (ms >= 0) {
			int64_t left = deadline - plat_mono_us() / 1000;
			if (left < 0)
				left = 0;
			timespec ts{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000L};
			r = semtimedop(id, &sb, 1, &ts);
		} else {
			r = semop(id, &sb, 1);
		}
		if (r == 0)
			return 0;
		if (errno == EINTR) {
			int saved = errno;
			std::printf("%s %d EINTR failed, error=%s\n", name, id, std::strerror(saved));
			continue;
		}
		if (errno == EAGAIN)
			return 1;
		return -1;
	}
}

/* A read of a slot field without the mutex: a hint, confirmed under it. */
int32_t glance(const int32_t *field)
{
	return __atomic_load_n(field, __ATOMIC_ACQUIRE);
}

/* Tickets tell a slot's owner apart from a later owner of the same slot. */
int32_t new_ticket()
{
	static std::atomic<uint32_t> counter{0};
	uint32_t t = static_cast<uint32_t>(getpid()) * 2654435761u ^
		     (counter.fetch_add(1, std::memory_order_relaxed) + 1) * 40503u;
	if (t == 0)
		t = 1;
	return static_cast<int32_t>(t);
}

} // namespace

/* ---- printing ---- */

void ipc_print(int level, const char *path, const char *function, int line, const char *format, ...)
{
	static const char *const words[] = {"FORCE", "FATAL", "ERROR", "  WARN", "  INFO"};
	const char *word = level >= 1 && level <= 4 ? words[level] : "DEBUG";
	bool framed = level == 1 || level == 2;
	char text[1024];
	va_list ap;
	va_start(ap, format);
	std::vsnprintf(text, sizeof text, format, ap);
	va_end(ap);
	/* One printf per message so lines of threads do not interleave. */
	std::printf("%s%s-%s[%d], %s,%s\n%s", framed ? "\n" : "", path, function, line, word, text,
		    framed ? "\n" : "");
	std::fflush(stdout);
}

/* ---- semaphore wrappers ---- */

int semaphore_get(int key, int32_t open_only)
{
	int id = semget(static_cast<key_t>(key), 1, open_only ? 0 : (IPC_CREAT | 0660));
	if (id < 0) {
		std::printf("semaphore_get key=%d failed, error=%s\n", key, std::strerror(errno));
		return -1;
	}
	return id;
}

int semaphore_get_value(int id)
{
	int v = semctl(id, 0, GETVAL);
	if (v < 0)
		std::printf("Failed to get semaphore %d, error=%s\n", id, std::strerror(errno));
	return v;
}

int semaphore_set_value(int id, int value)
{
	semun arg;
	arg.val = value;
	if (semctl(id, 0, SETVAL, arg) < 0) {
		std::printf("Failed to set semaphore %d to %d, error=%s\n", id, value, std::strerror(errno));
		return -1;
	}
	return 0;
}

void semaphore_remove(int id)
{
	if (semctl(id, 0, IPC_RMID) < 0)
		std::printf("Failed to delete semaphore %d, error=%s\n", id, std::strerror(errno));
}

int semaphore_get_waiters(int id)
{
	int v = semctl(id, 0, GETNCNT);
	if (v < 0)
		std::printf("Failed to semaphore %d GETNCNT, error=%s\n", id, std::strerror(errno));
	return v;
}

int semaphore_p(int id)
{
	if (sem_op(id, -1, SEM_UNDO, -1, "semaphore_p") == 0)
		return 0;
	int e = errno;
	std::printf("semaphore_p %d failed, error=%s\n", id, std::strerror(e));
	errno = e;
	return -1;
}

int semaphore_v(int id)
{
	if (sem_op(id, 1, SEM_UNDO, -1, "semaphore_v") == 0)
		return 0;
	int e = errno;
	std::printf("semaphore_v %d failed, error=%s\n", id, std::strerror(e));
	errno = e;
	return -1;
}

int semaphore_timed_p(int id, int32_t ms)
{
	int r = sem_op(id, -1, SEM_UNDO, ms < 0 ? 0 : ms, "semaphore_timed_p");
	if (r < 0) {
		int e = errno;
		std::printf("semaphore_timed_p %d %d ms failed, error=%s(%d)\n", id, ms, std::strerror(e), e);
		errno = e;
	}
	return r;
}

int semaphore_p_val(int id, int n)
{
	if (sem_op(id, static_cast<short>(-n), 0, -1, "semaphore_p_val") == 0)
		return 0;
	int e = errno;
	std::printf("semaphore_p_val %d failed, error=%s\n", id, std::strerror(e));
	errno = e;
	return -1;
}

int semaphore_v_val(int id, int n)
{
	if (sem_op(id, static_cast<short>(n), 0, -1, "semaphore_v_val") == 0)
		return 0;
	int e = errno;
	std::printf("semaphore_v_val %d failed, error=%s\n", id, std::strerror(e));
	errno = e;
	return -1;
}

int semaphore_timed_p_val(int id, int32_t ms, int n)
{
	int r = sem_op(id, static_cast<short>(-n), 0, ms < 0 ? 0 : ms, "semaphore_timed_p_val");
	if (r < 0) {
		int e = errno;
		std::printf("semaphore_timed_p_val %d %d ms failed, error=%s(%d)\n", id, ms, std::strerror(e), e);
		errno = e;
	}
	return r;
}

int semaphore_timed_wait_positive(int id, int32_t ms)
{
	sembuf sb[2] = {{0, -1, 0}, {0, 1, 0}};
	int64_t deadline = plat_mono_us() / 1000 + (ms < 0 ? 0 : ms);
	for (;;) {
		int64_t left = deadline - plat_mono_us() / 1000;
		if (left < 0)
			left = 0;
		timespec ts{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000L};
		if (semtimedop(id, sb, 2, &ts) == 0)
			return 0;
		if (errno == EINTR)
			continue;
		if (errno == EAGAIN)
			return 1;
		return -1;
	}
}

int semaphore_try_p_val(int id)
{
	return sem_op(id, -1, IPC_NOWAIT, -1, "semaphore_try_p_val");
}

int semaphore_try_p(int id)
{
	/* The lock is held for microseconds: a few quick tries before sleeping
	 * in the kernel save a wake-up hand-over under contention. */
	for (int i = 0; i < 64; i++) {
		int r = sem_op(id, -1, SEM_UNDO | IPC_NOWAIT, -1, "semaphore_try_p");
		if (r != 1)
			return r;
		sched_yield();
	}
	return 1;
}

/* ---- client open/close ---- */

ipc_client *ipcc_open(const char *name)
{
	if (!name || !*name || std::strlen(name) > 126)
		return nullptr;
	char shm_name[130];
	std::snprintf(shm_name, sizeof shm_name, "/%s", name);
	int fd = shm_open(shm_name, O_RDWR, 0770);
	if (fd < 0) {
		IPC_LOG(1, "IPC Client: can't open SHM file or file not exist, file:%s", name);
		return nullptr;
	}
	/* The header tells N; check it against the object's real size before
	 * trusting it for the mapping. */
	int32_t n = 0;
	struct stat st;
	bool ok = fstat(fd, &st) == 0 && pread(fd, &n, sizeof n, 0) == static_cast<ssize_t>(sizeof n) &&
		  n > 0 && n <= IPC_MAX_SLOTS && static_cast<size_t>(st.st_size) >= ipc_object_size(n);
	void *map = ok ? mmap(nullptr, ipc_object_size(n), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
		       : MAP_FAILED;
	if (map == MAP_FAILED) {
		IPC_LOG(1, "IPC Client: can't open MMAP buffer, file:%s", name);
		close(fd);
		return nullptr;
	}
	ipc_client *c;
	while (!(c = new (std::nothrow) ipc_client{}))
		sleep_ms(1);
	std::snprintf(c->name, sizeof c->name, "%s", name);
	c->fd = fd;
	c->length = ipc_object_size(n);
	c->map = map;
	c->slots = reinterpret_cast<ipc_slot *>(static_cast<char *>(map) + IPC_HEADER_SIZE);
	c->slot_count = n;
	c->sem_mutex = semaphore_get(IPC_SEM_KEY_MUTEX, 1);
	c->sem_posted = semaphore_get(IPC_SEM_KEY_POSTED, 1);
	c->sem_free = semaphore_get(IPC_SEM_KEY_FREE, 1);
	c->sem_completion = semaphore_get(IPC_SEM_KEY_COMPLETION, 1);
	if (c->sem_mutex < 0 || c->sem_posted < 0 || c->sem_free < 0 || c->sem_completion < 0) {
		IPC_LOG(1, "IPC Client: can't open the semaphores of %s", name);
		ipcc_close(c);
		return nullptr;
	}
	return c;
}

void ipcc_close(ipc_client *client)
{
	if (!client)
		return;
	if (client->map && client->map != MAP_FAILED)
		munmap(client->map, client->length);
	if (client->fd >= 0)
		close(client->fd);
	delete client;
}

/* ---- sending a request ---- */

namespace {

/* First slot that is free and not abandoned, or -1. Mutex held. */
int find_usable_slot(const ipc_client *c)
{
	for (int i = 0; i < c->slot_count; i++)
		if (c->slots[i].status == IPC_JOB_FREE && c->slots[i].abandoned == 0)
			return i;
	return -1;
}

void fill_area(char *area, size_t area_size, const void *src, int32_t len)
{
	size_t n = src && len > 0 ? static_cast<size_t>(len) : 0;
	if (n > area_size)
		n = area_size;
	if (n)
		std::memcpy(area, src, n);
	std::memset(area + n, 0, area_size - n);
}

/* Takes the mutex before the deadline: 0, or 1 when the deadline passed. */
int lock_until(const ipc_client *c, int64_t deadline)
{
	if (semaphore_try_p(c->sem_mutex) == 0)
		return 0;
	for (;;) {
		int64_t left = deadline - plat_mono_us() / 1000;
		if (left <= 0)
			left = 1; /* one last short try */
		int r = semaphore_timed_p(c->sem_mutex, static_cast<int32_t>(left));
		if (r == 0)
			return 0;
		/* A removed semaphore (daemon gone) will not come back. */
		if (r == 1 || errno == EIDRM || errno == EINVAL || plat_mono_us() / 1000 >= deadline)
			return 1;
		sleep_ms(1);
	}
}

} // namespace

int32_t ipcc_send_requirement(ipc_client *client, int32_t code, const void *request,
			      int32_t request_len, const void *data, int32_t data_len,
			      ipc_reply_callback callback, void *user, uint32_t timeout_ms)
{
	if (!client)
		return -1;
	ipc_client *c = client;

	/* 1. A usable slot within 3 s. The unit of the free-slot semaphore is
	 * taken only together with the slot, under the mutex; while none is
	 * there we wait for the count to turn positive without taking it. */
	int64_t deadline = plat_mono_us() / 1000 + IPC_SLOT_WAIT_MS;
	if (lock_until(c, deadline) != 0) {
		IPC_LOG(3, "IPC Client:can't get job buffer!!");
		return IPC_ERR_NO_SLOT;
	}
	int idx = -1;
	bool woke = false;
	for (;;) {
		int cand = find_usable_slot(c);
		if (cand >= 0 && semaphore_try_p_val(c->sem_free) == 0) {
			idx = cand;
			break;
		}
		int64_t left = deadline - plat_mono_us() / 1000;
		if (left <= 0)
			break;
		semaphore_v(c->sem_mutex);
		/* Woken by a positive count and still nothing: the count and the
		 * slots disagree for a moment (the daemon repairs that within a
		 * second); do not spin meanwhile. */
		if (woke)
			sleep_ms(1);
		int w = semaphore_timed_wait_positive(c->sem_free, static_cast<int32_t>(left < 1 ? 1 : left));
		woke = w == 0;
		if (w < 0)
			sleep_ms(1);
		if (lock_until(c, deadline) != 0) {
			IPC_LOG(3, "IPC Client:can't get job buffer!!");
			return IPC_ERR_NO_SLOT;
		}
	}
	if (idx < 0) {
		semaphore_v(c->sem_mutex);
		IPC_LOG(3, "IPC Client:can't get job buffer!!");
		return IPC_ERR_NO_SLOT;
	}

	/* 2. Fill and post. The posted unit goes first: a client that dies
	 * right after leaves at worst a spare unit, never a posted slot that no
	 * service thread wakes up for. */
	ipc_slot *s = &c->slots[idx];
	int32_t ticket = new_ticket();
	s->code = code;
	s->result = IPC_RESULT_PENDING;
	fill_area(s->request, sizeof s->request, request, request_len);
	fill_area(s->data, sizeof s->data, data, data_len);
	s->spare = ticket;
	if (semaphore_v_val(c->sem_posted, 1) != 0) {
		s->spare = 0;
		semaphore_v_val(c->sem_free, 1);
		semaphore_v(c->sem_mutex);
		return -1;
	}
	s->status = IPC_JOB_POSTED;

	/* 3. Wait for completion, checking at least once a second. */
	uint32_t tmo = timeout_ms ? timeout_ms : IPC_DEFAULT_TIMEOUT_MS;
	int64_t done_deadline = plat_mono_us() / 1000 + tmo;
	for (;;) {
		if (s->spare != ticket) {
			/* The daemon reclaimed the slot (or restarted) while we were
			 * away: it is no longer ours to touch. */
			semaphore_v(c->sem_mutex);
			IPC_LOG(2, "ipcc_send_requirement, slot %d was reclaimed before the reply was read", idx);
			return IPC_ERR_TIMEOUT;
		}
		if (s->status == IPC_JOB_COMPLETED)
			break;
		int64_t now = plat_mono_us() / 1000;
		if (now >= done_deadline) {
			s->abandoned = IPC_JOB_ABANDONED;
			s->status = IPC_JOB_FREE;
			semaphore_v(c->sem_mutex);
			IPC_LOG(2, "ipcc_send_requirement, status != IPC_JOB_COMPLETED, l_timeout_us: %lld!",
				static_cast<long long>(done_deadline) * 1000);
			return IPC_ERR_TIMEOUT;
		}
		semaphore_v(c->sem_mutex);
		/* Every completion wakes every waiter. A glance at our own slot
		 * (without the mutex; only a hint) sends the others back to sleep
		 * without queueing for the mutex; a full second without news still
		 * looks under the mutex. */
		for (;;) {
			int64_t left = done_deadline - plat_mono_us() / 1000;
			if (left <= 0)
				break;
			int32_t wait = static_cast<int32_t>(left < 1000 ? left : 1000);
			int w = semaphore_timed_p_val(c->sem_completion, wait, 1);
			if (w < 0)
				sleep_ms(1);
			if (w != 0 || glance(&s->status) == IPC_JOB_COMPLETED || glance(&s->spare) != ticket)
				break;
		}
		/* Past the deadline the mutex is still worth a short wait: the
		 * slot must be marked abandoned under it. */
		if (lock_until(c, done_deadline + IPC_ABANDON_GRACE_MS) != 0) {
			/* The mutex stayed taken (its holder hangs). The slot stays
			 * ours and posted; the daemon reclaims it once it completes
			 * and nobody collects it. */
			IPC_LOG(2, "ipcc_send_requirement, status != IPC_JOB_COMPLETED, l_timeout_us: %lld!",
				static_cast<long long>(done_deadline) * 1000);
			return IPC_ERR_TIMEOUT;
		}
	}

	/* 4. Completed: read the reply, free the slot. */
	int32_t result = s->result;
	if (callback) {
		result = callback(result, code, s->request, IPC_REQUEST_AREA_SIZE, s->data,
				  IPC_DATA_AREA_SIZE, user);
		s->result = result;
	}
	s->status = IPC_JOB_FREE;
	s->spare = 0;
	if (s->abandoned == 0)
		semaphore_v_val(c->sem_free, 1);
	semaphore_v(c->sem_mutex);
	return result;
}
