/*
 * http_user_login_ctrl_info.cpp - accounts, login rules and lock-out (see
 * http_user_login_ctrl_info.h).
 *
 * Sections: accounts; stand-in CGI set; login rules; lock-out table; policy;
 * reject hooks; password strength.
 */
#include "camd/http_user_login_ctrl_info.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "camd/ipcam_service.h"
#include "common_functions/common_function.h"
#include "common_functions/common_log.h"
#include "component/media/protocol_http.h"
#include "component/core/system_logdb.h"
#include "nvramd/nvram_client.h"

namespace {

/* ---- accounts ---- */

/* The node caches move their text when it grows: one reader at a time. */
std::mutex g_account_lock;

using account_lookup = int32_t (*)(const char *, int32_t *, char *, int32_t);
// While set, this function answers service_get_account_info in place of the node caches.
// any_account does not ask it.
std::atomic<account_lookup> g_test_lookup{nullptr};

/* Copies field j (0 name, 1 password, 2 group) of slot i; false when unreadable. */
bool account_field(int i, int j, std::string *out)
{
	service_context *ctx = service_get_context();
	// The caller holds g_account_lock until the text is copied, because the cache may move it. The
	// slot i runs from 0 to 9.
	nvram_node_cache *node = ctx ? ctx->accounts[i][j] : nullptr;
	const char *text = node ? nvramc_get_node_data(node) : nullptr;
	if (!text)
		return false;
	*out = text;
	return true;
}

// True as soon as one of the ten slots has a readable, non-empty name. Takes g_account_lock
// itself, so it must not be called with that lock held.
bool any_account()
{
	std::lock_guard guard(g_account_lock);
	std::string name;
	for (int i = 0; i < 10; i++)
		if (account_field(i, 0, &name) && !name.empty())
			return true;
	return false;
}

/* ---- stand-in CGI set ---- */

/* Until the CGI name lists are linked in, a few rows with the real names
 * and levels answer a plain success, so that logins, levels and lock groups
 * work end to end. */
int32_t standin_cgi(connection_data *connection, parser_data *, const char *, const char *,
		    int32_t keep_alive, int32_t)
{
	static const char body[] = "status=success\r\n";
	char header[1024];
	int32_t n = http_make_response_header(header, sizeof header, 200, keep_alive,
					      HTTP_CONTENT_PLAIN, nullptr, 0, "", nullptr);
	// The body follows only when the header was built and sent.
	if (n > 0 && http_send(connection, header, n) == 0)
		http_send(connection, body, sizeof body - 1);
	return 0;
}

void standin_register_full()
{
	http_cgi_disable_all();
	http_cgi_register("system", standin_cgi, standin_cgi, 3, 2, 0, 0, 1);
	http_cgi_register("server", standin_cgi, standin_cgi, 0, 2, 0, 0, 1);
	http_cgi_register("maintenance", standin_cgi, standin_cgi, 1, 6, 1, 0, 0);
}

void standin_register_limited()
{
	http_cgi_register("system", standin_cgi, standin_cgi, 1, 2, 0, 0, 1);
	http_cgi_register("server", standin_cgi, standin_cgi, 0, 2, 0, 0, 1);
}

const service_cgi_sets k_standin_sets = {
	.register_full = standin_register_full,
	.register_limited = standin_register_limited,
	.unregister_all = http_cgi_registry_free,
};

// Read by service_load_http_user_settings, so a new set takes effect at its next run. The struct
// is used by pointer and has to stay alive.
std::atomic<const service_cgi_sets *> g_cgi_sets{&k_standin_sets};

/* ---- aggregated login failures ---- */

/* One address's failures of one kind in the current interval. */
struct reject_window {
	int64_t start = 0; /* monotonic µs */
	int32_t more = 0;  /* failures after the logged first one */
	std::string user;  /* the last user name tried */
};

// The lock guards the windows, the thread handle and the stop flag. The thread starts with the
// first recorded failure and must be joined by http_user_login_ctrl_info_destroy before the
// program ends, since destroying a joinable std::thread terminates the process.
struct reject_log {
	std::mutex lock;
	std::map<std::pair<std::string, std::string>, reject_window> windows; /* (kind, ip) */
	std::condition_variable wake;
	std::thread flusher;
	bool stop = false;
};

reject_log &rejects()
{
	static reject_log log;
	return log;
}

/* The rows of windows that ended before `now` (every one when all), then
 * forgets them; lock held. */
void flush_locked(reject_log &log, int64_t now, bool all)
{
	const int64_t interval = static_cast<int64_t>(LOGIN_REJECT_INTERVAL) * 1000000;
	for (auto it = log.windows.begin(); it != log.windows.end();) {
		if (!all && now - it->second.start < interval) {
			++it;
			continue;
		}
		// A window without further failures goes silently, because record_reject has already
		// logged its first one. Five HTTP failures in one interval thus give two rows: the first
		// at once and later one with "4 more". The rows are written with the lock held, so the
		// logging call must not lead back into record_reject.
		if (it->second.more > 0) {
			char text[128];
			std::snprintf(text, sizeof text, "%s User Reject: %d more in %d s", it->first.first.c_str(),
				      it->second.more, LOGIN_REJECT_INTERVAL);
			service_add_system_log(SYSDB_TYPE_SYSTEM_ERROR, it->first.second.c_str(),
					       it->second.user.c_str(), text, "");
		}
		it = log.windows.erase(it);
	}
}

void flusher_loop()
{
	reject_log &log = rejects();
	std::unique_lock guard(log.lock);
	while (!log.stop) {
		// The wait gives up the lock while it sleeps. The stop flag is set under the same lock and
		// tested before each wait, so a shutdown cannot slip in unnoticed between the test and the
		// wait.
		log.wake.wait_for(guard, std::chrono::seconds(1));
		flush_locked(log, common_get_monotonic_us(), false);
	}
}

// Logs the first failure of an address at once and only counts the following ones until the window
// ends. Failures without a user name or address are not recorded.
void record_reject(const char *kind, const char *user, const char *ip)
{
	if (!user || !ip || !user[0] || !ip[0])
		return;
	reject_log &log = rejects();
	std::lock_guard guard(log.lock);
	int64_t now = common_get_monotonic_us();
	// Ended windows go first, so that a failure arriving after its address's window expired opens
	// a new one and is logged at once instead of being added to the old count.
	flush_locked(log, now, false);
	// The stop flag keeps a new thread from starting while http_user_login_ctrl_info_destroy is
	// waiting for the old one.
	if (!log.flusher.joinable() && !log.stop) {
		try {
			log.flusher = std::thread(flusher_loop);
		} catch (...) {
			/* Without the thread the rows come with the next failure. */
		}
	}
	std::pair<std::string, std::string> key{kind, ip};
	auto it = log.windows.find(key);
	// A known address keeps its own window even when the table is full; only new ones go to the
	// shared row. The table therefore outgrows the limit by at most one shared row per kind.
	if (it == log.windows.end() && log.windows.size() >= LOGIN_REJECT_ADDRESSES) {
		/* Many addresses at once share one row. */
		key.second = "(several addresses)";
		it = log.windows.find(key);
	}
	if (it != log.windows.end()) {
		it->second.more++;
		// The summary row names the user tried last, not the one in the first row.
		it->second.user = user;
		return;
	}
	log.windows[key] = reject_window{.start = now, .more = 0, .user = user};
	char text[64];
	std::snprintf(text, sizeof text, "%s User Reject", kind);
	service_add_system_log(SYSDB_TYPE_SYSTEM_ERROR, key.second.c_str(), user, text, "");
}

/* ---- lock-out table ---- */

struct login_table {
	std::mutex lock;
	// References to elements of an unordered_map survive insertions and rehashing, which is what
	// allows http_user_login_ctrl_info_find to hand out a pointer. Erasing the record ends it.
	std::unordered_map<std::string, http_user_login_ctrl_info> records;
};

// Null before ht_user_login_ctrl_info_init and after the destroy call; the functions below then
// find nothing and change nothing.
std::atomic<login_table *> g_table{nullptr};

/* Takes the table's mutex when asked. */
struct maybe_lock {
	// Stays empty when no lock was asked for. A caller that already holds the mutex has to pass 0,
	// because locking a std::mutex twice in one thread is not allowed.
	std::unique_lock<std::mutex> guard;
	maybe_lock(login_table *t, int32_t lock)
	{
		if (t && lock)
			guard = std::unique_lock(t->lock);
	}
};

// Starts the count afresh but keeps the user, address and last credential, and takes now as the
// time of the last request.
void reset_record(http_user_login_ctrl_info *r, int64_t now)
{
	r->fail_count = 0;
	r->last_request = now;
	r->lock_until = 0;
	r->lock_status = 0;
}

/* The web page's background polls. They are not logins: a right password
 * on one leaves the failure count as it is (a page left open must not wipe
 * out a guesser's count). Their failures count and a lock refuses them
 * like every other request. */
bool is_polling_request(const char *request)
{
	// The whole text has to match, so the same query with another argument added is an ordinary
	// request.
	return request && (std::strcmp(request, "/control?getcurpos=1") == 0 ||
			   std::strcmp(request, "/image?get=image.dn.luminosity") == 0);
}

} // namespace

/* ---- accounts ---- */

int32_t service_get_account_info(const char *user, int32_t *group, char *password, int32_t size)
{
	if (!user || !user[0] || !group || !password || size <= 0)
		return -1;
	if (account_lookup test = g_test_lookup.load())
		return test(user, group, password, size);
	std::lock_guard guard(g_account_lock);
	for (int i = 0; i < 10; i++) {
		std::string name, pw, grp;
		// Names are compared exactly, with case. A matching slot whose password or group is
		// unreadable is passed over and the search goes on.
		if (!account_field(i, 0, &name) || name != user)
			continue;
		if (!account_field(i, 1, &pw) || !account_field(i, 2, &grp))
			continue;
		std::snprintf(password, static_cast<size_t>(size), "%s", pw.c_str());
		/* A group that is not exactly 1, 2 or 3 is the least privileged
		 * (atoi would read "4294967297" as 1). */
		int64_t g = 3;
		if (common_parse_int(grp.c_str(), 1, 3, &g) != 0)
			g = 3;
		*group = static_cast<int32_t>(g);
		return 0;
	}
	return -1;
}

// Gives 0 only for an account of group 1 with exactly this password. An unknown user, another
// group and a wrong password all give the same -1.
int32_t service_verify_admin_account(const char *user, const char *password)
{
	if (!user || !user[0] || !password)
		return -1;
	int32_t group = 0;
	char stored[256];
	if (service_get_account_info(user, &group, stored, sizeof stored) != 0)
		return -1;
	return group == 1 && std::strcmp(stored, password) == 0 ? 0 : -1;
}

void service_test_set_account_lookup(account_lookup lookup)
{
	// A null pointer brings the lookup in the node caches back.
	g_test_lookup.store(lookup);
}

/* ---- login rules ---- */

void service_set_cgi_sets(const service_cgi_sets *sets)
{
	g_cgi_sets.store(sets ? sets : &k_standin_sets);
}

// Chooses between two states of the web server. With an account, a settings client, a handler and
// a nonzero factory.allow.ie, the login rules come from the settings and the full CGI set is
// registered. Otherwise the limited set is registered and the lock-out values are zeroed, which
// also switches off the counting in service_http_user_login_ctrl_callback.
void service_load_http_user_settings()
{
	bool accounts = any_account();
	service_context *ctx = service_get_context();
	std::shared_ptr<http_handler> handler = ctx ? ctx->http.get() : nullptr;
	nvram_client *nv = ctx ? ctx->nvram : nullptr;
	// Loaded once, so that the register and unregister functions stored in the handler belong to
	// the same set even if another is installed meanwhile.
	const service_cgi_sets *sets = g_cgi_sets.load();

	http_cgi_set_updating(1);
	if (accounts && nv && handler && nvramc_get_int_by_key(nv, "factory.allow.ie") != 0) {
		handler->create_page = 0;
		handler->bypass_login = nvramc_get_int_by_key(nv, "http.bypass_login");
		handler->login_control = nvramc_get_int_by_key(nv, "user.login_strength");
		handler->try_times = nvramc_get_int_by_key(nv, "user.try_times");
		handler->block_time = nvramc_get_int_by_key(nv, "user.block_time");
		handler->try_within_time = nvramc_get_int_by_key(nv, "user.try_within_time");
		// The hook still belongs to the previous set here; it has to run before it is overwritten
		// and before the new names are registered.
		if (handler->close_hook)
			handler->close_hook();
		handler->register_hook = sets->register_full;
		handler->close_hook = sets->unregister_all;
		sets->register_full();
	} else if (handler) {
		// Without any account the login is bypassed; with one it is required even in this limited
		// state.
		handler->bypass_login = accounts ? 0 : 1;
		handler->create_page = 1;
		handler->login_control = 0;
		handler->try_times = 0;
		handler->block_time = 0;
		handler->try_within_time = 0;
		if (handler->close_hook)
			handler->close_hook();
		handler->register_hook = sets->register_limited;
		handler->close_hook = sets->unregister_all;
		sets->register_limited();
	}
	http_cgi_set_updating(0);
}

/* ---- lock-out table ---- */

void ht_user_login_ctrl_info_init()
{
	if (g_table.load())
		return;
	auto *t = new (std::nothrow) login_table;
	if (!t) {
		std::perror("ht_user_login_ctrl_info_init");
		return;
	}
	// When two threads get here together, only one table is installed and the loser frees its own.
	login_table *none = nullptr;
	if (!g_table.compare_exchange_strong(none, t))
		delete t;
}

http_user_login_ctrl_info *http_user_login_ctrl_info_find(const char *key, int32_t lock)
{
	login_table *t = g_table.load();
	if (!t || !key)
		return nullptr;
	// The mutex is released on return, so it does not cover later use of the pointer. To read or
	// change the record, hold the mutex across the call and pass 0, as http_user_login_ctrl_check
	// does.
	maybe_lock guard(t, lock);
	auto it = t->records.find(key);
	return it == t->records.end() ? nullptr : &it->second;
}

int32_t http_user_login_ctrl_info_add(const char *key, const http_user_login_ctrl_info *record,
				      int32_t lock)
{
	login_table *t = g_table.load();
	if (!t || !key || !record)
		return -1;
	maybe_lock guard(t, lock);
	// Creates the record or overwrites an existing one. The key is written after the copy, which
	// would otherwise replace it with the caller's; it may be cut to fit the field, while the map
	// keeps it whole.
	http_user_login_ctrl_info &r = t->records[key];
	r = *record;
	std::snprintf(r.key, sizeof r.key, "%s", key);
	return 0;
}

// Leaves the record in the table with its count, times, lock, user and address cleared, whereas
// http_user_login_ctrl_info_delete removes it. An unknown key is ignored.
void http_user_login_ctrl_info_reset(const char *key, int32_t lock)
{
	login_table *t = g_table.load();
	if (!t || !key)
		return;
	maybe_lock guard(t, lock);
	auto it = t->records.find(key);
	if (it == t->records.end())
		return;
	http_user_login_ctrl_info &r = it->second;
	r.fail_count = 0;
	r.last_request = 0;
	r.lock_until = 0;
	r.lock_status = 0;
	r.user[0] = '\0';
	r.ip[0] = '\0';
}

void http_user_login_ctrl_info_delete(const char *key, int32_t lock)
{
	login_table *t = g_table.load();
	if (!t || !key)
		return;
	maybe_lock guard(t, lock);
	t->records.erase(key);
}

void http_user_login_ctrl_info_print()
{
	login_table *t = g_table.load();
	if (!t)
		return;
	std::lock_guard guard(t->lock);
	for (const auto &[key, r] : t->records)
		CAMD_LOG(CLOG_DEBUG, "(user_id:%s), %d/%d/%lld/%lld \n", key.c_str(), r.lock_status,
			 r.fail_count, static_cast<long long>(r.last_request),
			 static_cast<long long>(r.lock_until));
}

void http_user_login_ctrl_info_destroy()
{
	{
		/* The aggregated failures are written before the table goes. */
		reject_log &log = rejects();
		std::thread flusher;
		{
			std::lock_guard guard(log.lock);
			flush_locked(log, common_get_monotonic_us(), true);
			log.stop = true;
			// The handle is moved out under the lock, but the join comes after releasing it,
			// because the thread needs the lock to wake up and leave its loop.
			flusher = std::move(log.flusher);
		}
		log.wake.notify_all();
		if (flusher.joinable())
			flusher.join();
		std::lock_guard guard(log.lock);
		// Allows a later failure to start the thread again.
		log.stop = false;
	}
	login_table *t = g_table.exchange(nullptr);
	if (!t)
		return;
	{
		// The inner block ends before the delete, since a mutex must not be destroyed while it is
		// locked.
		std::lock_guard guard(t->lock);
		t->records.clear();
	}
	delete t;
}

/* ---- policy ---- */

int32_t http_user_login_ctrl_check(const http_login_policy &policy, const char *user,
				   const char *ip, int32_t succeeded, char *reply, int32_t size,
				   const char *request, int64_t now, const char *credential)
{
	if (!credential)
		credential = "";
	/* Loopback counts as any address: the camera's own requests (text
	 * sources, actions) can be aimed at it, and the TLS proxy names its
	 * clients in a PROXY header rather than arriving as 127.0.0.1. */
	if (!user || !ip || !user[0])
		return -1;
	const bool poll = is_polling_request(request);
	{
		// Only names of existing accounts get a record, so made-up names cannot fill the table.
		int32_t group = 0;
		char password[256];
		if (service_get_account_info(user, &group, password, sizeof password) != 0)
			return -1;
	}
	login_table *t = g_table.load();
	if (!t)
		return -1;
	// Held to the end, so that finding, judging and changing the record are one step; the calls
	// below pass 0 for that reason.
	std::lock_guard guard(t->lock);
	http_user_login_ctrl_info *r = http_user_login_ctrl_info_find(user, 0);
	auto remain = [&] { return static_cast<int>((r->lock_until - now) / 1000000); };

	if (!r) {
		// A poll with the right password opens no record, while a failed one does.
		if (succeeded && poll)
			return -1;
		http_user_login_ctrl_info fresh{};
		std::snprintf(fresh.user, sizeof fresh.user, "%.31s", user);
		std::snprintf(fresh.ip, sizeof fresh.ip, "%.19s", ip);
		fresh.fail_count = succeeded ? 0 : 1;
		fresh.last_request = now;
		if (!succeeded)
			std::snprintf(fresh.credential, sizeof fresh.credential, "%.64s", credential);
		http_user_login_ctrl_info_add(user, &fresh, 0);
		r = http_user_login_ctrl_info_find(user, 0);
		if (!r)
			return -1;
	} else if (succeeded) {
		// The right password does not lift a running lock: nothing changes and the result is still
		// 0. Once the time is over any success clears the record, even a poll; without a lock only
		// a real login does.
		if (r->lock_status == 1 && now < r->lock_until) {
			CAMD_LOG(CLOG_DEBUG, "%s/%s is locked out, remain:%dsec [%lld,%lld]\n", user, ip,
				 remain(), static_cast<long long>(now),
				 static_cast<long long>(r->lock_until));
		} else if (r->lock_status == 1 || !poll) {
			if (r->lock_status == 1)
				CAMD_LOG(CLOG_DEBUG, "%s/%s is unlocked .......\n", user, ip);
			reset_record(r, now);
		}
	} else {
		CAMD_LOG(CLOG_DEBUG, "%s/%s lock_status:%d\n", user, ip, r->lock_status);
		if (r->lock_status == 1) {
			if (now < r->lock_until) {
				// Failures during a lock are counted but do not prolong it, as lock_until stays.
				r->fail_count++;
				r->last_request = now;
				CAMD_LOG(CLOG_DEBUG, "%s/%s is locked out, remain:%dsec [%lld,%lld]\n", user,
					 ip, remain(), static_cast<long long>(now),
					 static_cast<long long>(r->lock_until));
			} else {
				CAMD_LOG(CLOG_DEBUG, "%s/%s is unlocked .......\n", user, ip);
				// The first failure after the lock has run out only clears the record, so the
				// count is 0 afterwards.
				reset_record(r, now);
			}
		} else {
			// Microseconds to milliseconds, measured from the last counted failure. Without a
			// credential two failures are never taken as the same.
			int64_t elapsed = (now - r->last_request) / 1000;
			CAMD_LOG(CLOG_DEBUG, "%s/%s request time %d (%lld, %lld).......\n", user, ip,
				 static_cast<int>(elapsed), static_cast<long long>(common_get_monotonic_us()),
				 static_cast<long long>(r->last_request));
			bool same = credential[0] && std::strcmp(credential, r->credential) == 0;
			if (elapsed <= 249 && same) {
				/* A browser's parallel requests with one wrong password count
				 * once; a different guess always counts. */
				CAMD_LOG(CLOG_DEBUG, "%s/%s request time %d < 250 ms .......\n", user, ip,
					 static_cast<int>(elapsed));
			} else if (r->fail_count < policy.try_times) {
				r->fail_count++;
				r->last_request = now;
			} else if (elapsed < static_cast<int64_t>(policy.try_within_time) * 60000) {
				r->fail_count++;
				r->lock_status = 1;
				r->last_request = now;
				r->lock_until = now + static_cast<int64_t>(policy.block_time) * 60000000;
			} else {
				CAMD_LOG(CLOG_DEBUG, "%s_%s login fail elapsed_time >= %d, (%lld, %lld) \n",
					 user, ip, policy.try_within_time, static_cast<long long>(now),
					 static_cast<long long>(r->last_request));
				r->last_request = now;
				r->fail_count = 1;
			}
		}
	}

	// A last_request equal to now marks a failure handled just now, whose credential is kept for
	// the next comparison. A skipped repeat leaves the old time.
	if (!succeeded && r->last_request == now)
		std::snprintf(r->credential, sizeof r->credential, "%.64s", credential);
	// With try_times 3, counts of 1, 2, 3 and 4 give 3, 2, 1 and 0 tries left. The limits catch a
	// cleared count, which would give 4, and failures during a lock, which would go below 0.
	int32_t left = policy.try_times - r->fail_count + 1;
	if (left > policy.try_times)
		left = policy.try_times;
	if (left < 0)
		left = 0;
	if (reply && size > 0) {
		std::snprintf(reply, static_cast<size_t>(size), "Login_Fail:%d/%d/%d", r->lock_status,
			      left, policy.block_time);
		CAMD_LOG(CLOG_DEBUG, "%s/%s, %s\n", user, ip, reply);
	}
	// 0 means that the user is locked out, whether or not the password was right; -1 means no
	// lock.
	return r->lock_status == 1 ? 0 : -1;
}

int32_t service_http_user_login_ctrl_callback(const char *user, const char *ip, int32_t succeeded,
					      char *reply, int32_t size, const char *request,
					      const char *credential)
{
	int64_t now = common_get_monotonic_us();
	http_login_policy policy{};
	service_context *ctx = service_get_context();
	std::shared_ptr<http_handler> handler = ctx ? ctx->http.get() : nullptr;
	/* The web server's login settings hold for every entry. */
	if (!handler || handler->login_control != 1)
		return -1;
	// Read from the handler for each request, so changed settings apply from the next login on.
	policy.try_times = handler->try_times;
	policy.block_time = handler->block_time;
	policy.try_within_time = handler->try_within_time;
	return http_user_login_ctrl_check(policy, user, ip, succeeded, reply, size, request, now,
					  credential);
}

/* ---- reject hooks ---- */

void service_http_user_reject_callback(const char *user, const char *ip)
{
	// The kind is part of the window key, so one address failing over HTTP and RTSP gets separate
	// rows.
	record_reject("HTTP", user, ip);
}

void service_rtsp_user_reject_callback(const char *user, const char *ip)
{
	record_reject("RTSP", user, ip);
}

// Writes the pending counts without waiting for the interval to end. As the windows are forgotten
// too, the next failure of an address is logged at once again.
void service_flush_user_rejects()
{
	reject_log &log = rejects();
	std::lock_guard guard(log.lock);
	flush_locked(log, common_get_monotonic_us(), true);
}

void service_delete_user_login_info(const char *user)
{
	// Without any readable account the records are left as they are; the same holds for the reset
	// below.
	if (any_account())
		http_user_login_ctrl_info_delete(user, 1);
}

void service_reset_user_login_info(const char *user)
{
	if (any_account())
		http_user_login_ctrl_info_reset(user, 1);
}
