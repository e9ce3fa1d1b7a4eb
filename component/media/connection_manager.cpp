/*
 * connection_manager.cpp - registry of long-lived client connections (see
 * connection_manager.h).
 */
#include "component/media/connection_manager.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>

#include "common_functions/common_function.h"
#include "common_functions/common_log.h"

namespace {

/* Type-0 entries of the whole process. */
std::atomic<int32_t> g_stream_count{0};

void sleep_ms(int ms)
{
	usleep(static_cast<useconds_t>(ms) * 1000);
}

/* Appends formatted text to buffer within size (never past its end). */
void append_text(char *buffer, int32_t size, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));
// Finds the end of the existing text first, so buffer must already hold a terminated string, an
// empty one included. With size 16 and 15 characters used, 15 + 1 >= 16 and nothing is added. If
// no terminator lies within size, strnlen returns size and the same test leaves the buffer
// untouched. A longer text is cut by vsnprintf, which still terminates it.
void append_text(char *buffer, int32_t size, const char *fmt, ...)
{
	size_t used = strnlen(buffer, static_cast<size_t>(size));
	if (used + 1 >= static_cast<size_t>(size))
		return;
	va_list ap;
	va_start(ap, fmt);
	std::vsnprintf(buffer + used, static_cast<size_t>(size) - used, fmt, ap);
	va_end(ap);
}

} // namespace

connection_manager *connection_manager_init()
{
	connection_manager *manager;
	// Retries until memory is available, so callers need no null check but may block here.
	while (!(manager = new (std::nothrow) connection_manager))
		sleep_ms(10);
	CAMD_LOG(CLOG_INFO, "connection init\n");
	return manager;
}

void connection_manager_stop(connection_manager *manager)
{
	if (manager)
		manager->closing.store(1);
}

// Blocks until the owners have removed their entries through connection_manager_remove; it frees
// none itself. The caller must make sure that nobody uses the registry afterwards, since the mutex
// goes with it.
void connection_manager_close(connection_manager *manager)
{
	if (!manager)
		return;
	manager->closing.store(1);
	for (;;) {
		{
			std::unique_lock lock(manager->lock);
			if (!manager->entries.empty()) {
				CAMD_LOG(CLOG_INFO, "connection waiting socket:%d close\n",
					 manager->entries.front()->socket);
				// Unlocked before sleeping, because the owners need this mutex to remove their
				// entries.
				lock.unlock();
				sleep_ms(50);
				continue;
			}
		}
		// An empty list must still be empty 100 ms later. connection_manager_add does not look at
		// the closing flag, so an entry added during the pause sends the loop round again.
		sleep_ms(100);
		std::lock_guard lock(manager->lock);
		// The break also leaves the scope of the lock guard, so the mutex is unlocked before
		// delete destroys it.
		if (manager->entries.empty())
			break;
	}
	delete manager;
}

int32_t connection_manager_is_closing(connection_manager *manager)
{
	return manager ? manager->closing.load() : 0;
}

// Only a snapshot: nothing is reserved here, so a stream can pass this check and still be refused
// by connection_manager_create_connection, which takes the slot. Without a registry the per-type
// count is 0, but the process-wide stream limit still applies.
int32_t connection_manager_check_limit(connection_manager *manager, int32_t type)
{
	int32_t count = 0;
	if (manager) {
		std::lock_guard lock(manager->lock);
		for (const connection_entry *e : manager->entries)
			if (e->type == type)
				count++;
	}
	switch (type) {
	case CONNECTION_TYPE_STREAM:
		if (g_stream_count.load() > CONNECTION_STREAM_MAX - 1) {
			std::printf("CONNECTION_STREAM_MAX %d, can not add any more connection, type is %d\n",
				    CONNECTION_STREAM_MAX, type);
			return 0;
		}
		// A stream that passes the process-wide limit must also pass the per-registry limit of the
		// types below.
		[[fallthrough]];
	case 1:
	case 4:
	case 5:
	case 6:
	case 7:
		if (count > CONNECTION_TYPE_MAX - 1)
			break;
		return 1;
	// These types allow a single entry per registry.
	case 2:
	case 3:
		if (count > 0)
			break;
		return 1;
	default:
		return 1;
	}
	std::printf("max connection %d, can not add any more connection, type is %d\n", count, type);
	return 0;
}

// A stream slot taken here comes back only through connection_manager_remove, so a stream entry
// must be added to a registry and later removed by its socket.
connection_entry *connection_manager_create_connection(int32_t type, int32_t socket,
						       const char *ip, const char *account)
{
	if (socket <= 0)
		return nullptr;
	if (type == CONNECTION_TYPE_STREAM) {
		/* Take a stream slot atomically so two creators cannot both get the 10th. */
		int32_t n = g_stream_count.load();
		// A failed exchange reloads n, so the limit is tested again on each try. If two creators
		// both read 9, one stores 10 and the other then sees 10 and gets nullptr.
		do {
			if (n > CONNECTION_STREAM_MAX - 1)
				return nullptr;
		} while (!g_stream_count.compare_exchange_weak(n, n + 1));
	}
	connection_entry *e;
	while (!(e = new (std::nothrow) connection_entry))
		sleep_ms(10);
	e->type = type;
	e->socket = socket;
	if (ip && ip[0])
		std::snprintf(e->ip, sizeof e->ip, "%s", ip);
	if (account && account[0])
		std::snprintf(e->account, sizeof e->account, "%s", account);
	e->start_time = common_get_monotonic_us();
	e->alive = 1;
	return e;
}

void connection_manager_add(connection_manager *manager, connection_entry *entry)
{
	if (!manager || !entry)
		return;
	std::lock_guard lock(manager->lock);
	manager->entries.push_back(entry);
}

// Frees the entry, so its owner must not touch it, bytes_sent included, after this call.
void connection_manager_remove(connection_manager *manager, int32_t socket)
{
	if (!manager)
		return;
	std::lock_guard lock(manager->lock);
	for (auto it = manager->entries.begin(); it != manager->entries.end();) {
		connection_entry *e = *it;
		if (e->socket != socket) {
			++it;
			continue;
		}
		if (e->type == CONNECTION_TYPE_STREAM) {
			int32_t n = g_stream_count.load();
			// The n > 0 test keeps the count from going negative.
			while (n > 0 && !g_stream_count.compare_exchange_weak(n, n - 1)) {
			}
		}
		e->alive = 0;
		{
			// The inner scope releases queue_lock before delete e destroys that mutex.
			std::lock_guard qlock(e->queue_lock);
			e->notifications.clear();
		}
		it = manager->entries.erase(it);
		delete e;
	}
}

void connection_manager_get_status(connection_manager *manager, char *buffer, int32_t size)
{
	if (!manager || !buffer || size <= 0)
		return;
	std::lock_guard lock(manager->lock);
	int64_t now = common_get_monotonic_us();
	for (const connection_entry *e : manager->entries) {
		float seconds = static_cast<float>(now - e->start_time) / 1000000.0f;
		// Average since the entry was made, not the current rate: 1,000,000 bytes over 4 s give
		// 2,000,000 bits per second. An entry with no elapsed time reports 0 instead of dividing
		// by zero.
		float bps = seconds > 0 ? static_cast<float>(e->bytes_sent.load()) * 8.0f / seconds : 0.0f;
		append_text(buffer, size, "ip:%s,account:%s,bps:%f,type:%d\r\n", e->ip, e->account,
			    static_cast<double>(bps), e->type);
	}
}

void connection_manager_notify(connection_manager *manager,
			       const connection_notification *notification)
{
	if (!manager || !notification)
		return;
	// Held for the whole walk, so no entry can be removed and freed while its queue is being
	// filled.
	std::lock_guard lock(manager->lock);
	for (connection_entry *e : manager->entries) {
		if (e->socket <= 0 || e->alive != 1 || e->type != CONNECTION_TYPE_EVENT_PUSH)
			continue;
		std::lock_guard qlock(e->queue_lock);
		connection_notification copy = *notification;
		// Forces a terminator, because the text is later printed with %s.
		copy.data[sizeof copy.data - 1] = '\0';
		e->notifications.push_back(copy);
	}
}

// Empties the queue even without a buffer; notifications that no longer fit are still counted and
// dropped.
int32_t connection_manager_pop_notifications(connection_manager *manager, int32_t socket,
					     char *buffer, int32_t size)
{
	if (!manager)
		return 0;
	int32_t count = 0;
	std::lock_guard lock(manager->lock);
	for (connection_entry *e : manager->entries) {
		if (e->socket != socket)
			continue;
		std::lock_guard qlock(e->queue_lock);
		for (const connection_notification &n : e->notifications) {
			if (buffer && size > 0)
				append_text(buffer, size, "type:%d,date:%ld,data:%s\r\n", n.type,
					    static_cast<long>(n.date), n.data);
			count++;
		}
		e->notifications.clear();
	}
	return count;
}

int32_t connection_manager_stream_count()
{
	return g_stream_count.load();
}

/* ---- worker holds ---- */

namespace {

// total stays the sum of kind[], as take and give change both under the same lock.
struct hold_table {
	std::mutex lock;
	int32_t kind[CONNECTION_HOLD_KINDS] = {};
	int32_t total = 0;
	std::map<std::string, int32_t> account, address;
};

hold_table &holds()
{
	static hold_table t;
	return t;
}

constexpr int32_t k_hold_kind_max[CONNECTION_HOLD_KINDS] = {
	CONNECTION_HOLD_CHANNEL_MAX,
	CONNECTION_HOLD_FRAMES_MAX,
	CONNECTION_HOLD_WAIT_MAX,
};
// The kind caps add up to 12 + 4 + 8 = 24, above the total of 20.
static_assert(CONNECTION_HOLD_CHANNEL_MAX + CONNECTION_HOLD_FRAMES_MAX + CONNECTION_HOLD_WAIT_MAX >=
		      CONNECTION_HOLD_TOTAL,
	      "the total is the cap that binds when every kind is busy");

// Uses find rather than operator[], so that asking about an unknown key does not insert it.
int32_t count_of(const std::map<std::string, int32_t> &counts, const std::string &key)
{
	auto it = counts.find(key);
	return it == counts.end() ? 0 : it->second;
}

/* Lowers a count of a map, dropping it at 0. */
void lower(std::map<std::string, int32_t> &counts, const std::string &key)
{
	auto it = counts.find(key);
	if (it != counts.end() && --it->second <= 0)
		counts.erase(it);
}

} // namespace

int32_t connection_hold_take(int32_t kind, const char *account, const char *address)
{
	if (kind < 0 || kind >= CONNECTION_HOLD_KINDS)
		return -1;
	const std::string who = account ? account : "", from = address ? address : "";
	hold_table &t = holds();
	// One lock covers the tests and the counting, so two callers cannot both take the last place.
	std::lock_guard guard(t.lock);
	// The first cap reached names the reason: with 12 channels and 8 waits held, a frame stream is
	// refused with "all" although its own kind is at 0.
	const char *full = t.total >= CONNECTION_HOLD_TOTAL			  ? "all"
			   : t.kind[kind] >= k_hold_kind_max[kind]		  ? "kind"
			   : count_of(t.account, who) >= CONNECTION_HOLD_PER_ACCOUNT ? "account"
			   : count_of(t.address, from) >= CONNECTION_HOLD_PER_ADDRESS ? "address"
										      : nullptr;
	if (full) {
		CAMD_LOG(CLOG_WARN, "worker hold of kind %d refused for %s from %s: %s held\n", kind, who.c_str(),
			 from.c_str(), full);
		return 0;
	}
	t.kind[kind]++;
	t.total++;
	t.account[who]++;
	t.address[from]++;
	return 1;
}

void connection_hold_give(int32_t kind, const char *account, const char *address)
{
	if (kind < 0 || kind >= CONNECTION_HOLD_KINDS)
		return;
	hold_table &t = holds();
	std::lock_guard guard(t.lock);
	// An extra give for a kind with no holds changes nothing, the account and address counts
	// included.
	if (t.kind[kind] <= 0)
		return;
	t.kind[kind]--;
	t.total--;
	lower(t.account, account ? account : "");
	lower(t.address, address ? address : "");
}

int32_t connection_hold_count(int32_t kind)
{
	hold_table &t = holds();
	std::lock_guard guard(t.lock);
	if (kind < 0)
		return t.total;
	return kind < CONNECTION_HOLD_KINDS ? t.kind[kind] : 0;
}

// Keeps its own copies of the strings, so the destructor gives back under the same keys even if
// the caller's buffers have changed. An unknown kind also counts as not admitted.
connection_hold::connection_hold(int32_t kind, const char *account, const char *address)
	: kind_(kind), account_(account ? account : ""), address_(address ? address : "")
{
	taken_ = connection_hold_take(kind_, account_.c_str(), address_.c_str()) == 1;
}

connection_hold::~connection_hold()
{
	if (taken_)
		connection_hold_give(kind_, account_.c_str(), address_.c_str());
}
