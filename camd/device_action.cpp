/*
 * Sends a notification for an event by FTP, e-mail or HTTP. Settings sit in one context under a
 * lock, loaded by device_action_init and again by the reload functions. An action checks its
 * once-a-second limit under that lock, copies its settings, then builds a job with its own strings
 * outside it and hands the job to a thread pool. There a worker tries the transfer up to three
 * times and, when an event caused it, records a failure in the system log. Closing stops new jobs
 * and lets the queued ones finish before the context goes.
 */
#include "camd/device_action.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "camd/ipcam_service.h"
#include "common_functions/common_function.h"
#include "common_functions/common_log.h"
#include "component/media/av_stream_center.h"
#include "component/events/event_manager.h"
#include "component/hal-ambarella/amba_video_setting.h"
#include "component/events/net_curl.h"
#include "component/core/system_logdb.h"
#include "nvramd/nvram_client.h"

namespace {

/* Settings buffers: each key is read into its capacity, so it keeps one
 * character less. */
struct ftp_slot {
	char server[48];
	char port[16];
	char account[48];
	char password[48];
	char directory[48];
	char file_prefix[16];
	char file_postfix[16];
	// Monotonic second in which this slot last fired, for one_per_second.
	int64_t last_run;
};

struct smtp_setting {
	char receiver[5][65];
	char address[65];
	char server[65];
	char auth_mode[24];
	char port[24];
	char auth[24];
	char account[65];
	char password[40];
	int64_t last_run;
};

struct post_slot {
	char mac[24];
	char server[48];
	int32_t port;
	char account[48];
	char password[48];
	char url[136];
	char content[136];
	int64_t last_run;
};

struct device_action_context {
	// Null from the start of device_action_close on, which makes device_action_queue refuse
	// further jobs.
	thread_pool *pool = nullptr;
	ftp_slot ftp[DEVICE_ACTION_FTP_SLOTS] = {};
	smtp_setting smtp = {};
	post_slot post[DEVICE_ACTION_POST_SLOTS] = {};
};

/* Who fired the action; all -1 without an event. */
struct event_ref {
	int32_t type = -1;
	int32_t index = -1;
	int32_t condition = -1;
};

// Owns copies of what the transfer needs, so a reload after queueing does not change the job and
// the worker needs no lock.
struct ftp_job {
	std::string data;
	std::string url;
	std::string directory;
	std::string account;
	std::string password;
	int32_t slot;
	event_ref ref;
};

struct smtp_job {
	std::string text;
	std::string receiver[5];
	std::string from, server, auth_mode, port, auth, account, password, subject, ca_file;
	std::string extension, attachment_name, attachment;
	event_ref ref;
};

struct post_job {
	std::string body; /* with its terminating NUL, or empty: no body */
	bool get;
	std::string url;
	std::string account;
	std::string password;
	int32_t slot;
	event_ref ref;
};

/* The context pointer, and the settings inside it: reloads and actions
 * take this lock so an action never copies a half-written slot. */
std::mutex g_mu;
device_action_context *g_ctx = nullptr;

constexpr int32_t k_tries = 3;
constexpr useconds_t k_retry_pause_us = 500 * 1000;
/* Snapshot wait: after this the action goes on without a picture. */
constexpr int64_t k_snapshot_wait_us = 3 * 1000 * 1000;

nvram_client *nvram() { return service_get_context()->nvram; }

void read_key(const char *key, char *out, size_t size)
{
	// Emptied before the call and again if it fails, so a missing key gives an empty string and no
	// partial value is left.
	out[0] = '\0';
	if (nvramc_get_data_by_key(nvram(), key, out, static_cast<int32_t>(size), nullptr, nullptr) != 0)
		out[0] = '\0';
}

// N comes from the array itself, so the capacity passed on cannot disagree with the field. The
// format needs exactly one %d: "ftp.server%d" with 2 reads ftp.server2.
template <size_t N> void read_slot_key(const char *format, int32_t n, char (&out)[N])
{
	char key[64];
	snprintf(key, sizeof key, format, n);
	read_key(key, out, N);
}

// A CR or LF ends a line in FTP commands and in mail or HTTP headers, so a value that holds one
// would spill into the next line.
bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

/* Keeps unreserved characters, escapes every other byte. */
std::string escape_segment(std::string_view s)
{
	static const char hex[] = "0123456789ABCDEF";
	std::string out;
	// unsigned char keeps isalnum defined and the shift non-negative for bytes above 127. A space
	// gives %20.
	for (unsigned char c : s) {
		if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
			out += static_cast<char>(c);
		} else {
			out += '%';
			out += hex[c >> 4];
			out += hex[c & 15];
		}
	}
	return out;
}

// Takes the slot's turn as a side effect, so call it once per action and with g_mu held. Whole
// seconds are compared: calls at 10.1 and 10.9 give one action, calls at 10.9 and 11.1 give two.
bool one_per_second(int64_t &last_run)
{
	int64_t now = common_get_monotonic_sec();
	if (now == last_run)
		return false;
	last_run = now;
	return true;
}

void local_now(tm *t, int32_t *ms)
{
	time_t now = time(nullptr);
	localtime_r(&now, t);
	if (ms) {
		timespec ts{};
		clock_gettime(CLOCK_MONOTONIC, &ts);
		*ms = static_cast<int32_t>(ts.tv_nsec / 1000000);
	}
}

// Without an event the index stays -1, and add_failure_record then writes nothing.
event_ref make_ref(const event_setting *event, int32_t condition)
{
	if (!event)
		return {};
	return {event->event_type, event->index, condition};
}

void add_failure_record(const event_ref &ref, const char *text)
{
	if (ref.index >= 0)
		service_add_system_log(SYSDB_TYPE_CONNECTION_ERROR, "", "", text, "");
}

/* Runs a transfer up to three times, 500 ms apart: true on success. */
template <typename F> bool with_retries(const char *what, F transfer)
{
	// The transfer returns 0 for success. The pause blocks the worker and also follows the third
	// failure, so a transfer that fails for good adds 1.5 s of waiting.
	for (int32_t tries = 1;; tries++) {
		if (transfer() == 0)
			return true;
		CAMD_LOG(CLOG_DEBUG, "Action: Send %s fail, try count:%d\n", what, tries);
		usleep(k_retry_pause_us);
		if (tries >= k_tries)
			return false;
	}
}

// Takes over the job that device_action_ftp released and frees it on both ways out. The request
// just points into the job's strings, so the job must live until the last try.
void ftp_pool_callback(void *arg)
{
	std::unique_ptr<ftp_job> job(static_cast<ftp_job *>(arg));
	net_curl_ftp_request req{reinterpret_cast<const uint8_t *>(job->data.data()), job->data.size(), job->url.c_str(),
				 job->directory.c_str(), job->account.c_str(), job->password.c_str()};
	if (with_retries("FTP", [&] { return net_curl_ftp_one_file(&req); }))
		return;
	CAMD_LOG(CLOG_INFO, "Action: Send FTP fail, URL:%s, try count:%d\n", job->url.c_str(), k_tries);
	char text[128];
	snprintf(text, sizeof text, "#%d FTP Fail By #%d Event %d Condition", job->slot, job->ref.index,
		 job->ref.condition);
	add_failure_record(job->ref, text);
}

void smtp_pool_callback(void *arg)
{
	std::unique_ptr<smtp_job> job(static_cast<smtp_job *>(arg));
	net_curl_mail_request req{};
	req.text = job->text.data();
	req.length = job->text.size();
	for (int i = 0; i < 5; i++)
		req.receiver[i] = job->receiver[i].c_str();
	req.from = job->from.c_str();
	req.server = job->server.c_str();
	req.auth_mode = job->auth_mode.c_str();
	req.port = job->port.c_str();
	req.auth = job->auth.c_str();
	req.account = job->account.c_str();
	req.password = job->password.c_str();
	req.subject = job->subject.c_str();
	req.ca_file = job->ca_file.c_str();
	req.extension = job->extension.c_str();
	req.attachment_name = job->attachment_name.c_str();
	req.attachment = reinterpret_cast<const uint8_t *>(job->attachment.data());
	req.attachment_size = static_cast<int32_t>(job->attachment.size());
	if (with_retries("E-Mail", [&] { return send_mail(&req); }))
		return;
	CAMD_LOG(CLOG_INFO, "Action: Send E-Mail fail, Send:%s, receiver:%s, try count:%d\n", job->from.c_str(),
		 job->receiver[0].c_str(), k_tries);
	char text[128];
	snprintf(text, sizeof text, "SMTP Fail By #%d Event %d Condition", job->ref.index, job->ref.condition);
	add_failure_record(job->ref, text);
}

int32_t post_get(const post_job &job)
{
	char reply[1024];
	long status = 0;
	int32_t r = net_curl_http_get(job.url.c_str(), !job.account.empty(), job.account.c_str(), job.password.c_str(),
				      reply, sizeof reply, 2, &status);
	// A reply with status 400 or above counts as a failure and is retried; a status such as 302
	// counts as sent. The reply text is not used.
	return r == 0 && status < 400 ? 0 : -1;
}

void post_pool_callback(void *arg)
{
	std::unique_ptr<post_job> job(static_cast<post_job *>(arg));
	// body.size() includes the NUL appended in device_action_post: "a=1" is passed as 4 bytes.
	net_curl_post_request req{reinterpret_cast<const uint8_t *>(job->body.data()), job->body.size(), job->url.c_str(),
				  job->account.c_str(), job->password.c_str()};
	if (with_retries("HTTP post", [&] { return job->get ? post_get(*job) : net_curl_http_post_data(&req); }))
		return;
	CAMD_LOG(CLOG_INFO, "Action: Send HTTP post fail, URL:%s, try count:%d\n", job->url.c_str(), k_tries);
	char text[128];
	snprintf(text, sizeof text, "#%d HTTP Post Fail By #%d Event %d Condition", job->slot, job->ref.index,
		 job->ref.condition);
	add_failure_record(job->ref, text);
}

// Passes ownership on: an accepted job is freed by its pool callback, a refused one here, where
// its real type is still known.
template <typename Job> void queue_job(tpool_routine routine, Job *job)
{
	if (device_action_queue(routine, job) != 0)
		delete job;
}

// The load functions expect the caller to hold g_mu.
void load_ftp(device_action_context *c)
{
	for (int32_t i = 0; i < DEVICE_ACTION_FTP_SLOTS; i++) {
		ftp_slot &s = c->ftp[i];
		s = {};
		read_slot_key("ftp.server%d", i, s.server);
		read_slot_key("ftp.server_port%d", i, s.port);
		read_slot_key("ftp.account%d", i, s.account);
		read_slot_key("ftp.password%d", i, s.password);
		read_slot_key("ftp.directory%d", i, s.directory);
		read_slot_key("ftp.file_prefix%d", i, s.file_prefix);
		read_slot_key("ftp.file_postfix%d", i, s.file_postfix);
		CAMD_LOG(CLOG_INFO, "FTP %d server:%s port:%s directory:%s account:%s prefix:%s postfix:%s\n", i,
			 s.server, s.port, s.directory, s.account, s.file_prefix, s.file_postfix);
	}
}

void load_smtp(device_action_context *c)
{
	smtp_setting &s = c->smtp;
	// Kept across the reset so a reload does not reopen the limit within the same second.
	int64_t last = s.last_run;
	s = {};
	s.last_run = last;
	for (int32_t i = 0; i < 5; i++) {
		read_slot_key("smtp.receiver%d", i, s.receiver[i]);
		CAMD_LOG(CLOG_INFO, "%d reciver [%s]\n", i, s.receiver[i]);
	}
	read_key("smtp.address", s.address, sizeof s.address);
	read_key("smtp.server", s.server, sizeof s.server);
	read_key("smtp.auth_mode", s.auth_mode, sizeof s.auth_mode);
	read_key("smtp.port", s.port, sizeof s.port);
	read_key("smtp.auth", s.auth, sizeof s.auth);
	read_key("smtp.account", s.account, sizeof s.account);
	read_key("smtp.password", s.password, sizeof s.password);
	CAMD_LOG(CLOG_INFO, "smtp address:%s server:%s auth_mode:%s port:%s auth:%s account:%s\n", s.address, s.server,
		 s.auth_mode, s.port, s.auth, s.account);
}

void load_post(device_action_context *c)
{
	char mac[24];
	for (int32_t i = 0; i < DEVICE_ACTION_POST_SLOTS; i++) {
		post_slot &s = c->post[i];
		int64_t last = s.last_run;
		s = {};
		s.last_run = last;
		read_key("ethaddr", mac, sizeof mac);
		snprintf(s.mac, sizeof s.mac, "%s", mac);
		read_slot_key("post.server%d", i, s.server);
		char key[64];
		snprintf(key, sizeof key, "post.server_port%d", i);
		s.port = nvramc_get_int_by_key(nvram(), key);
		read_slot_key("post.account%d", i, s.account);
		read_slot_key("post.password%d", i, s.password);
		read_slot_key("post.url%d", i, s.url);
		read_slot_key("post.content%d", i, s.content);
		CAMD_LOG(CLOG_INFO, "HTTP %d mac:%s server:%s port:%d account:%s url:%s content:%s\n", i, s.mac, s.server,
			 s.port, s.account, s.url, s.content);
	}
}

// Start-up counts as a run, so no action goes out in the second in which the context is set up.
void set_last_run(device_action_context *c, int64_t now)
{
	for (ftp_slot &s : c->ftp)
		s.last_run = now;
	c->smtp.last_run = now;
	for (post_slot &s : c->post)
		s.last_run = now;
}

} // namespace

std::string device_action_fill_placeholders(std::string_view text, const tm &local, std::string_view mac)
{
	char v[6][16];
	snprintf(v[0], sizeof v[0], "%04d", local.tm_year + 1900);
	snprintf(v[1], sizeof v[1], "%02d", local.tm_mon + 1);
	snprintf(v[2], sizeof v[2], "%02d", local.tm_mday);
	snprintf(v[3], sizeof v[3], "%02d", local.tm_hour);
	snprintf(v[4], sizeof v[4], "%02d", local.tm_min);
	snprintf(v[5], sizeof v[5], "%02d", local.tm_sec);
	const std::pair<std::string_view, std::string_view> table[] = {
		{"%YYYY%", v[0]}, {"%MM%", v[1]}, {"%DD%", v[2]}, {"%hh%", v[3]},
		{"%mm%", v[4]},   {"%ss%", v[5]}, {"%mac_addr%", mac},
	};
	std::string s(text);
	// The search resumes behind the inserted value, so a value that contains its own name cannot
	// loop. A placeholder needs both of its percent signs: "%hh%mm%" at 14:05 gives "14mm%", while
	// "%hh%%mm%" gives "1405".
	for (const auto &[name, value] : table)
		for (size_t p = s.find(name); p != std::string::npos; p = s.find(name, p + value.size()))
			s.replace(p, name.size(), value);
	return s;
}

std::string device_action_ftp_url(std::string_view server, std::string_view port, std::string_view directory,
				  std::string_view prefix, std::string_view postfix, const tm &local, int32_t ms,
				  std::string_view extension, std::string *mkd_dir)
{
	// An empty result tells the caller to refuse; mkd_dir is left untouched then.
	for (std::string_view part : {server, port, directory, prefix, postfix})
		if (has_line_break(part))
			return {};
	// Cut to 47 characters and ended with a slash, so an empty directory becomes "/". mkd_dir
	// receives this plain form, the URL the escaped one.
	std::string dir(directory.substr(0, 47));
	if (dir.empty() || dir.back() != '/')
		dir += '/';
	if (mkd_dir)
		*mkd_dir = dir;
	std::string escaped;
	size_t start = 0;
	// Segments are escaped one by one so the slashes survive: "/cam 1/" becomes "/cam%201/". The
	// closing slash ensured above makes the loop take the last segment too.
	for (size_t slash = dir.find('/'); slash != std::string::npos; slash = dir.find('/', start)) {
		escaped += escape_segment(std::string_view(dir).substr(start, slash - start));
		escaped += '/';
		start = slash + 1;
	}
	char stamp[32];
	strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
	char msec[8];
	snprintf(msec, sizeof msec, "_%04d", ms);
	return "ftp://" + std::string(server) + ":" + std::string(port) + escaped + escape_segment(prefix) + stamp +
	       msec + escape_segment(postfix) + "." + std::string(extension);
}

std::string device_action_post_url(std::string_view server, int32_t port, std::string_view filled_path)
{
	// Expects the path with its placeholders already filled, so this test covers inserted text as
	// well.
	if (has_line_break(server) || has_line_break(filled_path))
		return {};
	// Removes one slash, so "/a" and "a" both end in "/a"; the path is otherwise taken as it is,
	// without escaping.
	if (!filled_path.empty() && filled_path.front() == '/')
		filled_path.remove_prefix(1);
	return "http://" + std::string(server) + ":" + std::to_string(port) + "/" + std::string(filled_path);
}

std::string device_action_snapshot()
{
	int32_t stream = -1;
	// Prefers stream 3, then tries 2, 1 and 0. Encode type 1 is the one whose frames the callers
	// send as .jpg.
	if (avsetting_is_stream_enabled(0, 3) && avsetting_get_encode_type(0, 3) == 1) {
		stream = 3;
	} else {
		for (int32_t s = 2; s >= 0 && stream < 0; s--)
			if (avsetting_is_stream_enabled(0, s) && avsetting_get_encode_type(0, s) == 1)
				stream = s;
	}
	if (stream < 0)
		return {};
	const int64_t deadline = common_get_monotonic_us() + k_snapshot_wait_us;
	// Polls every 20 ms in the calling thread, not in the pool, so an action can spend about 3 s
	// here. The loop body runs at least once.
	do {
		uint8_t *buffer = nullptr;
		int32_t size = avcenter_get_latest_frame(0, stream, &buffer, nullptr);
		if (size > 0 && buffer) {
			// The frame buffer belongs to this function after the call, so it is copied and freed;
			// the free further down covers a failed read, where the pointer may be null.
			std::string picture(reinterpret_cast<char *>(buffer), static_cast<size_t>(size));
			free(buffer);
			return picture;
		}
		free(buffer);
		usleep(20 * 1000);
	} while (common_get_monotonic_us() < deadline);
	CAMD_LOG(CLOG_WARN, "Action: no picture of stream %d, sending without one\n", stream);
	return {};
}

int32_t device_action_queue(tpool_routine routine, void *arg)
{
	// On -1 the routine has not been queued and arg still belongs to the caller. g_mu is held just
	// to read the pool, not while the task is added.
	thread_pool *pool = nullptr;
	{
		std::lock_guard<std::mutex> lock(g_mu);
		pool = g_ctx ? g_ctx->pool : nullptr;
	}
	int32_t r = pool ? tpool_add_task(pool, routine, arg, 0) : -1;
	if (r == 0)
		return 0;
	printf("%s\n", r == -2 ? "When the threadpool is overloaded and blocking is set to 0 (non-blocking)."
			       : "An error had occurred while adding a task.");
	usleep(10 * 1000);
	return -1;
}

void device_action_init()
{
	{
		std::lock_guard<std::mutex> lock(g_mu);
		if (g_ctx)
			return;
		auto *c = new device_action_context;
		c->pool = tpool_create(10, 10, "device_action");
		load_ftp(c);
		load_smtp(c);
		load_post(c);
		set_last_run(c, common_get_monotonic_sec());
		// Published last, once the slots are filled.
		g_ctx = c;
	}
	device_push_init();
	CAMD_LOG(CLOG_INFO, "Action: notification actions ready\n");
}

void device_action_close()
{
	thread_pool *pool;
	{
		std::lock_guard<std::mutex> lock(g_mu);
		if (!g_ctx)
			return;
		/* No new jobs from here on; the queued ones still run. */
		pool = g_ctx->pool;
		// Actions that arrive during the drain still find the context, but their jobs are refused
		// and freed by queue_job.
		g_ctx->pool = nullptr;
	}
	// Done without g_mu: actions and reloads would otherwise wait for the queued transfers,
	// retries included.
	tpool_destroy(pool, 1);
	{
		std::lock_guard<std::mutex> lock(g_mu);
		delete g_ctx;
		g_ctx = nullptr;
	}
	device_push_close();
}

void device_action_restart()
{
	device_action_close();
	device_action_init();
}

void device_action_ftp_reload_nvram()
{
	std::lock_guard<std::mutex> lock(g_mu);
	if (g_ctx)
		load_ftp(g_ctx);
}

void device_action_smtp_reload()
{
	std::lock_guard<std::mutex> lock(g_mu);
	if (g_ctx)
		load_smtp(g_ctx);
}

void device_action_post_reload()
{
	std::lock_guard<std::mutex> lock(g_mu);
	if (g_ctx)
		load_post(g_ctx);
}

void device_action_ftp(int32_t index, const device_action_message *message, const event_setting *event,
		       int32_t condition)
{
	// A copy, so the lock is free during the snapshot wait and a reload can proceed.
	ftp_slot slot;
	{
		std::lock_guard<std::mutex> lock(g_mu);
		if (!g_ctx)
			return;
		if (index < 0 || index >= DEVICE_ACTION_FTP_SLOTS) {
			CAMD_LOG(CLOG_ERROR, "Action: FTP index invalid, %d\n", index);
			return;
		}
		// The turn is used up even if the action is refused further on.
		if (!one_per_second(g_ctx->ftp[index].last_run))
			return;
		slot = g_ctx->ftp[index];
	}
	tm local{};
	int32_t ms = 0;
	local_now(&local, &ms);
	auto job = std::make_unique<ftp_job>();
	job->data = device_action_snapshot();
	const char *extension = "jpg";
	// Without a picture the message text is uploaded as .txt; with neither, the upload is an empty
	// file.
	if (job->data.empty()) {
		extension = "txt";
		if (message && message->text && message->length > 0)
			job->data.assign(message->text, static_cast<size_t>(message->length));
	}
	job->url = device_action_ftp_url(slot.server, slot.port, slot.directory, slot.file_prefix, slot.file_postfix,
					 local, ms, extension, &job->directory);
	if (job->url.empty() || has_line_break(slot.account) || has_line_break(slot.password)) {
		CAMD_LOG(CLOG_ERROR, "Action: FTP %d settings hold a line break, not sent\n", index);
		return;
	}
	job->account = std::string(slot.account).substr(0, 46);
	job->password = std::string(slot.password).substr(0, 46);
	job->slot = index;
	job->ref = make_ref(event, condition);
	queue_job(ftp_pool_callback, job.release());
}

void device_action_smtp(int32_t, const device_action_message *message, const event_setting *event,
			int32_t condition)
{
	smtp_setting s;
	{
		std::lock_guard<std::mutex> lock(g_mu);
		if (!g_ctx || !one_per_second(g_ctx->smtp.last_run))
			return;
		s = g_ctx->smtp;
	}
	auto job = std::make_unique<smtp_job>();
	if (message && message->text && message->length > 0)
		job->text.assign(message->text, static_cast<size_t>(message->length));
	// Collected over sender, receivers and subject, then tested once before the snapshot, so a
	// refused mail does not wait for a picture.
	bool refused = has_line_break(s.address);
	for (int i = 0; i < 5; i++) {
		job->receiver[i] = s.receiver[i];
		refused |= has_line_break(s.receiver[i]);
	}
	job->from = std::string(s.address).substr(0, 63);
	job->server = std::string(s.server).substr(0, 63);
	job->auth_mode = std::string(s.auth_mode).substr(0, 6);
	job->port = std::string(s.port).substr(0, 6);
	job->auth = std::string(s.auth).substr(0, 6);
	job->account = std::string(s.account).substr(0, 63);
	job->password = std::string(s.password).substr(0, 38);
	// An event's name wins over the message; with neither, the subject stays empty.
	if (event)
		job->subject = std::string("Event:") + event->name;
	else if (message && message->text)
		job->subject = message->text;
	job->subject = job->subject.substr(0, 126);
	// Tested after the cut, so a line break beyond the first 126 characters does not stop the
	// mail.
	refused |= has_line_break(job->subject);
	if (refused) {
		CAMD_LOG(CLOG_ERROR, "Action: mail subject, sender or receiver holds a line break, not sent\n");
		return;
	}
	job->ca_file = NET_CURL_CA_BUNDLE;
	job->attachment = device_action_snapshot();
	if (!job->attachment.empty()) {
		CAMD_LOG(CLOG_INFO, "ipeg size %d KB\n", static_cast<int>(job->attachment.size() / 1024));
		tm local{};
		local_now(&local, nullptr);
		char name[80];
		snprintf(name, sizeof name, "%04d%02d%02d%02d%02d%02d%s", local.tm_year + 1900, local.tm_mon + 1,
			 local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, ".jpg");
		job->attachment_name = name;
		job->extension = ".jpg";
	}
	job->ref = make_ref(event, condition);
	queue_job(smtp_pool_callback, job.release());
}

void device_action_post(int32_t index, const device_action_message *, const event_setting *event,
			int32_t condition)
{
	// The message parameter has no name because the body comes from the stored content alone.
	post_slot slot;
	{
		std::lock_guard<std::mutex> lock(g_mu);
		if (!g_ctx)
			return;
		if (index < 0 || index >= DEVICE_ACTION_POST_SLOTS) {
			CAMD_LOG(CLOG_ERROR, "Action: HTTP Post index invalid, %d\n", index);
			return;
		}
		if (!one_per_second(g_ctx->post[index].last_run))
			return;
		slot = g_ctx->post[index];
	}
	tm local{};
	local_now(&local, nullptr);
	auto job = std::make_unique<post_job>();
	std::string content(slot.content, strnlen(slot.content, 135));
	// Compared before the placeholders are filled. With the marker text the body is still built
	// below, but a GET sends none of it.
	job->get = content.empty() || content == "tavikstarthttpget";
	if (!content.empty()) {
		job->body = device_action_fill_placeholders(content, local, slot.mac);
		job->body.push_back('\0');
	}
	job->url = device_action_post_url(
		slot.server, slot.port,
		device_action_fill_placeholders(std::string_view(slot.url, strnlen(slot.url, 135)), local, slot.mac));
	if (job->url.empty()) {
		CAMD_LOG(CLOG_ERROR, "Action: HTTP %d URL holds a line break, not sent\n", index);
		return;
	}
	job->account = std::string(slot.account).substr(0, 46);
	job->password = std::string(slot.password).substr(0, 46);
	job->slot = index;
	job->ref = make_ref(event, condition);
	queue_job(post_pool_callback, job.release());
}
