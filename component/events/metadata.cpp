/*
 * Feeds text triggers from outside HTTP servers. matadata_init reads the settings and gives each
 * enabled source a task on the thread pool, where stream_loop or poll_loop fetches text,
 * matadata_match cuts the values out and report_text passes them to TriggerH. The atomic state is
 * the handshake between the two sides: start_locked sets it running, stop_locked asks for the end
 * and waits, and the worker itself sets it back to stopped. Settings and patterns change while the
 * worker is stopped, so it reads them without a lock. Where both mutexes are needed, g_meta_life
 * is taken before the module's mu.
 */
#include "component/events/metadata.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>

#include "common_functions/common_log.h"
#include "common_functions/thread_pool.h"
#include "component/events/event_manager.h"
#include "component/events/net_curl.h"
#include "nvramd/nvram_client.h"

namespace {

constexpr std::string_view k_split = "%Split%";
// The closing percent sign is left out because one or two digits come before it.
constexpr std::string_view k_placeholder = "%Trigger";
/* A refused streaming source waits this long at most before reconnecting. */
constexpr int32_t k_max_backoff_ms = 5000;

// start_locked moves a source from stopped to running, stop_locked from running to stop requested.
// Going back to stopped is the worker's last act and tells stop_locked that the worker no longer
// touches the source.
enum { STATE_STOPPED = 0, STATE_RUNNING = 1, STATE_STOP_REQUESTED = 2 };

struct meta_source {
	std::atomic<int32_t> state{STATE_STOPPED};
	int32_t number = 0;
	int32_t enable = 0;
	char name[216] = "";
	int32_t type = 0;
	char server[511] = "";
	int32_t port = 0;
	char account[63] = "";
	char password[63] = "";
	char url[511] = "";
	char parser[1023] = "";
	/* Written while the source is stopped, read by its worker. */
	std::vector<matadata_pattern> patterns;
};

// Workers hold pointers into sources, so the array must stay in place until they have all stopped.
struct meta_module {
	nvram_client *client = nullptr;
	std::mutex mu;
	int32_t count = 0;
	thread_pool *pool = nullptr;
	std::unique_ptr<meta_source[]> sources;
};

meta_module *g_meta = nullptr;
std::mutex g_meta_life;

void replace_all(std::string &s, std::string_view from, std::string_view to)
{
	// The search resumes behind the inserted text, so a replacement is not scanned again.
	for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
		s.replace(p, from.size(), to);
}

std::string unescape(std::string_view raw)
{
	std::string s(raw);
	replace_all(s, "%CR%", "\r");
	replace_all(s, "%LF%", "\n");
	replace_all(s, "%CRLF%", "\r\n");
	return s;
}

/* The registry keeps a terminated copy of up to 63 characters. */
void report_text(int32_t index, std::string_view text)
{
	const std::string copy(text.substr(0, 63));
	TriggerH(7, index, TRIGGER_KIND_TEXT, 0, 0, 0, copy.c_str(), static_cast<int32_t>(copy.size()), 0, 0);
}

void report_all(const meta_source &s, std::string_view text)
{
	for (const matadata_pattern &p : s.patterns)
		report_text(p.trigger_index, text);
}

void read_text(nvram_client *client, const char *format, int32_t n, char *out, size_t size)
{
	char key[64];
	snprintf(key, sizeof key, format, n);
	// Emptied before the call and again after a failure, so a key that can't be read gives an
	// empty text and no remains of an older value.
	out[0] = '\0';
	if (nvramc_get_data_by_key(client, key, out, static_cast<int32_t>(size), nullptr, nullptr) != 0)
		out[0] = '\0';
}

int32_t read_int(nvram_client *client, const char *format, int32_t n)
{
	char key[64];
	snprintf(key, sizeof key, format, n);
	return nvramc_get_int_by_key(client, key);
}

// Overwrites the fields in place, so the source's worker must be stopped.
void load_source(nvram_client *client, meta_source &s)
{
	const int32_t n = s.number;
	s.enable = read_int(client, "meta.meta%d", n);
	read_text(client, "meta.name%d", n, s.name, sizeof s.name);
	s.type = read_int(client, "meta.type%d", n);
	read_text(client, "meta.server%d", n, s.server, sizeof s.server);
	s.port = read_int(client, "meta.server_port%d", n);
	read_text(client, "meta.account%d", n, s.account, sizeof s.account);
	read_text(client, "meta.password%d", n, s.password, sizeof s.password);
	read_text(client, "meta.url%d", n, s.url, sizeof s.url);
	read_text(client, "meta.parser%d", n, s.parser, sizeof s.parser);
}

std::string source_url(const meta_source &s)
{
	// The format supplies the slash, so one leading slash is dropped: "/data" and "data" give the
	// same address.
	const char *path = s.url[0] == '/' ? s.url + 1 : s.url;
	char url[1100];
	snprintf(url, sizeof url, "http://%s:%d/%s", s.server, s.port, path);
	return url;
}

/* Sleeps ms in short steps, returning early once the source is told to stop. */
void pause_while_running(const meta_source &s, int32_t ms)
{
	for (int32_t waited = 0; waited < ms && s.state.load() == STATE_RUNNING; waited += 10)
		usleep(10 * 1000);
}

// received turns true with the first chunk that arrives while the source runs; stream_loop takes
// it as the sign that the server answered.
struct stream_context {
	meta_source *source;
	bool received;
};

int32_t stream_keep_going(void *user) { return static_cast<stream_context *>(user)->source->state.load() == STATE_RUNNING; }

// Returning 0 for a chunk that holds data makes libcurl end the transfer, which is how a stop
// takes effect here.
size_t stream_chunk(char *data, size_t size, size_t count, void *user)
{
	auto *ctx = static_cast<stream_context *>(user);
	if (ctx->source->state.load() != STATE_RUNNING)
		return 0;
	ctx->received = true;
	matadata_match(ctx->source->patterns, std::string_view(data, size * count), report_text);
	return size * count;
}

void stream_loop(meta_source &s)
{
	const std::string url = source_url(s);
	const int32_t login = s.account[0] != '\0';
	// The source number goes into the seed so that sources started in the same second draw
	// different pauses.
	std::minstd_rand rng(static_cast<uint32_t>(time(nullptr)) ^ static_cast<uint32_t>(s.number));
	// backoff is 0 after a connection that delivered data. Without data it starts at 10 to 50 ms
	// and doubles up to the limit: 30, 60, 120 and so on to 3840, then 5000 instead of 7680.
	int32_t tries = 0, backoff = 0;
	while (s.state.load() == STATE_RUNNING) {
		stream_context ctx{&s, false};
		int32_t ret = net_curl_http_get_stream(url.c_str(), login, s.account, s.password, stream_chunk, &ctx,
						       stream_keep_going);
		// Checked before ret, because a requested stop also ends the transfer with an error and
		// should not be logged as a failure.
		if (s.state.load() != STATE_RUNNING)
			break;
		if (ret != 0) {
			CAMD_LOG(CLOG_DEBUG, "Get meta fail, reset Meta data , URL:%s, try count:%d, ret:%d\n", url.c_str(),
				 tries, ret);
			// Empties the source's triggers, so that text from a lost connection does not stay in
			// force.
			report_all(s, "");
			tries++;
		}
		/* A server that answered starts over with a short pause; one that
		 * keeps refusing is asked less and less often. */
		backoff = ctx.received ? 0 : std::min(backoff == 0 ? 10 * static_cast<int32_t>(rng() % 5 + 1) : backoff * 2,
						      k_max_backoff_ms);
		pause_while_running(s, backoff == 0 ? 10 * static_cast<int32_t>(rng() % 5 + 1) : backoff);
	}
}

void poll_loop(meta_source &s)
{
	const std::string url = source_url(s);
	const int32_t login = s.account[0] != '\0';
	while (s.state.load() == STATE_RUNNING) {
		// A longer reply is cut to 511 characters before matching.
		char reply[512] = "";
		long status = 0;
		int32_t ret = net_curl_http_get(url.c_str(), login, s.account, s.password, reply, sizeof reply, 5, &status);
		/* Only a success's text: an error page (a refused login) must not
		 * show through the triggers. */
		if (ret == 0 && status >= 200 && status <= 299 && reply[0] && s.state.load() == STATE_RUNNING)
			matadata_match(s.patterns, std::string_view(reply, strlen(reply)), report_text);
		pause_while_running(s, 1000);
	}
}

void matadata_pool_callback(void *arg)
{
	auto *s = static_cast<meta_source *>(arg);
	if (s->state.load() == STATE_RUNNING && s->enable) {
		if (s->type == 0)
			stream_loop(*s);
		else if (s->type == 1)
			poll_loop(*s);
	}
	// Logged before the state changes: once it reads stopped, another thread may reload the name
	// or free the source.
	CAMD_LOG(CLOG_INFO, "STOP matadata_pool_callback %s\n", s->name);
	s->state.store(STATE_STOPPED);
}

// Needs the module's mu. A source that is running or still stopping is left alone and counts as
// success.
int32_t start_locked(meta_module *m, int32_t n)
{
	meta_source &s = m->sources[n];
	if (s.state.load() != STATE_STOPPED)
		return 0;
	s.patterns.clear();
	matadata_compile(s.parser, &s.patterns);
	// Set before the task is queued, since the worker checks the state first and would otherwise
	// leave at once. A failed add takes it back, or stop_locked would wait for a worker that does
	// not exist.
	s.state.store(STATE_RUNNING);
	int32_t r = tpool_add_task(m->pool, matadata_pool_callback, &s, 1);
	if (r != 0) {
		s.state.store(STATE_STOPPED);
		if (r == -2)
			CAMD_LOG(CLOG_ERROR,
				 "matadata_start %d When the threadpool is overloaded and blocking is set to 0 "
				 "(non-blocking).\n",
				 n);
		else
			CAMD_LOG(CLOG_ERROR, "matadata_start %d An error had occurred while adding a task.\n", n);
		usleep(10 * 1000);
		return -1;
	}
	return 0;
}

void stop_locked(meta_module *m, int32_t n)
{
	meta_source &s = m->sources[n];
	int32_t expected = STATE_RUNNING;
	// The exchange fails for a source that is already stopped, also when its worker ended by
	// itself, and then there is nothing to wait for.
	if (s.state.compare_exchange_strong(expected, STATE_STOP_REQUESTED)) {
		// A polled source may be inside a request with a limit of 5 s, and the caller holds its
		// locks for that long.
		while (s.state.load() != STATE_STOPPED)
			usleep(1000);
	}
	// Must come before the patterns are cleared, as they name the triggers to blank.
	report_all(s, " ");
	s.patterns.clear();
}

// The inner block releases mu before delete destroys it, and the workers have left their sources
// before the pool and the array go.
void close_module(meta_module *m)
{
	{
		std::lock_guard<std::mutex> lock(m->mu);
		for (int32_t i = 0; i < m->count; i++)
			stop_locked(m, i);
	}
	tpool_destroy(m->pool, 1);
	delete m;
}

} // namespace

int32_t matadata_compile(std::string_view text, std::vector<matadata_pattern> *out)
{
	if (!out)
		return -1;
	out->clear();
	size_t pos = 0;
	// The last piece sets pos to size + 1, which ends the loop. Pieces without a usable
	// placeholder are skipped and do not spoil the others.
	while (pos <= text.size()) {
		size_t end = text.find(k_split, pos);
		std::string_view pattern = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
		pos = end == std::string_view::npos ? text.size() + 1 : end + k_split.size();
		size_t at = pattern.find(k_placeholder);
		if (at == std::string_view::npos)
			continue;
		std::string_view rest = pattern.substr(at + k_placeholder.size());
		int32_t index = -1;
		size_t digits = 0;
		auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
		// One or two digits directly before a percent sign are accepted, and the number is turned
		// into a zero-based index: "7%" and "07%" give 6, "12%" gives 11. "0%" gives -1 and is
		// dropped below.
		if (rest.size() >= 2 && is_digit(rest[0]) && rest[1] == '%') {
			index = rest[0] - '0' - 1;
			digits = 1;
		} else if (rest.size() >= 3 && is_digit(rest[0]) && is_digit(rest[1]) && rest[2] == '%') {
			index = (rest[0] - '0') * 10 + (rest[1] - '0') - 1;
			digits = 2;
		}
		if (index < 0)
			continue;
		out->push_back({.trigger_type = 7,
				.trigger_index = index,
				.prefix = unescape(pattern.substr(0, at)),
				.suffix = unescape(rest.substr(digits + 1))});
	}
	return out->empty() ? -1 : 0;
}

// Uses the first prefix in the piece and the first suffix after it. With prefix "T=" and suffix
// ";", the piece "T=21;H=40" gives start 2 and end 4, so "21" is reported. An empty prefix starts
// at the beginning, an empty suffix runs to the end, and an empty value is not reported.
void matadata_match(const std::vector<matadata_pattern> &patterns, std::string_view piece,
		    const std::function<void(int32_t, std::string_view)> &report)
{
	for (const matadata_pattern &p : patterns) {
		size_t start = 0, end = piece.size();
		if (!p.prefix.empty()) {
			size_t at = piece.find(p.prefix);
			if (at == std::string_view::npos)
				continue;
			start = at + p.prefix.size();
		}
		if (!p.suffix.empty()) {
			size_t at = piece.find(p.suffix, start);
			if (at == std::string_view::npos)
				continue;
			end = at;
		}
		if (end > start)
			report(p.trigger_index, piece.substr(start, end - start));
	}
}

void matadata_init(nvram_client *client)
{
	std::lock_guard<std::mutex> life(g_meta_life);
	if (g_meta || !client)
		return;
	char text[32] = "";
	nvramc_get_data_by_key(client, "FEATURE_MAX_META", text, sizeof text, nullptr, nullptr);
	// With no number in the text the count is 0: the module then exists without a pool, and every
	// source number is out of range.
	int32_t count = std::clamp(atoi(text), 0, 99);
	auto *m = new meta_module;
	m->client = client;
	m->count = count;
	m->sources = std::make_unique<meta_source[]>(static_cast<size_t>(count));
	if (count > 0 && !(m->pool = tpool_create(count, count, "metadata"))) {
		CAMD_LOG(CLOG_ERROR, "matadata_init: no pool\n");
		delete m;
		return;
	}
	std::lock_guard<std::mutex> lock(m->mu);
	for (int32_t i = 0; i < count; i++) {
		m->sources[i].number = i;
		load_source(client, m->sources[i]);
		if (m->sources[i].enable > 0)
			start_locked(m, i);
	}
	g_meta = m;
}

void matadata_close()
{
	std::lock_guard<std::mutex> life(g_meta_life);
	if (!g_meta)
		return;
	close_module(g_meta);
	g_meta = nullptr;
}

int32_t matadata_reload(int32_t source)
{
	std::lock_guard<std::mutex> life(g_meta_life);
	meta_module *m = g_meta;
	if (!m || source >= m->count)
		return -1;
	std::lock_guard<std::mutex> lock(m->mu);
	for (int32_t i = 0; i < m->count; i++) {
		// A negative number selects all sources.
		if (source >= 0 && i != source)
			continue;
		stop_locked(m, i);
		load_source(m->client, m->sources[i]);
		if (m->sources[i].enable > 0)
			start_locked(m, i);
	}
	return 0;
}

void matadata_restart()
{
	nvram_client *client = nullptr;
	{
		std::lock_guard<std::mutex> life(g_meta_life);
		if (!g_meta)
			return;
		client = g_meta->client;
		close_module(g_meta);
		// The lock ends with this block because matadata_init takes the same mutex, which is not
		// recursive. Until it has run, other calls find no module.
		g_meta = nullptr;
	}
	matadata_init(client);
}

// Uses the settings as last loaded; matadata_reload is the call that reads them again.
int32_t matadata_start(int32_t source)
{
	std::lock_guard<std::mutex> life(g_meta_life);
	meta_module *m = g_meta;
	if (!m || source < 0 || source >= m->count)
		return -1;
	std::lock_guard<std::mutex> lock(m->mu);
	return start_locked(m, source);
}

int32_t matadata_stop(int32_t source)
{
	std::lock_guard<std::mutex> life(g_meta_life);
	meta_module *m = g_meta;
	if (!m || source < 0 || source >= m->count)
		return -1;
	std::lock_guard<std::mutex> lock(m->mu);
	stop_locked(m, source);
	return 0;
}

int32_t matadata_feed(int32_t source, const char *text, int32_t length)
{
	std::lock_guard<std::mutex> life(g_meta_life);
	meta_module *m = g_meta;
	if (!m || source < 0 || source >= m->count || !text || length < 0)
		return -1;
	// g_meta_life is enough here, since the entry points that change patterns hold it too.
	matadata_match(m->sources[source].patterns, std::string_view(text, static_cast<size_t>(length)), report_text);
	return 0;
}
