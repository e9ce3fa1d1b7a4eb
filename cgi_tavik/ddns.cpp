/*
 * ddns.cpp - DDNS client, its setter, and the web pages' feature file.
 *
 * Sections: module record; helpers; the two update paths; update and tick;
 * setter; feature file.
 */
#include "cgi_tavik/ddns.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>

#include "cgi_tavik/netsvc_common.h"
#include "common_functions/common_function.h"
#include "common_functions/common_log.h"
#include "nvramd/nvram_client.h"

namespace {

/* ---- module record ---- */

struct ddns_state {
	std::mutex lock; /* serialises updates and the node caches */
	// Atomic because ddns_check_update reads it without the lock; ddns_init and ddns_update refill
	// it from the stored "ddns" value.
	std::atomic<int32_t> enable{0};
	nvram_node_cache *server = nullptr;
	nvram_node_cache *account = nullptr;
	nvram_node_cache *password = nullptr;
	nvram_node_cache *hostname = nullptr;
	nvram_node_cache *wanip = nullptr;
	// Monotonic seconds, so setting the wall clock neither delays nor hastens the next periodic
	// update.
	std::atomic<int64_t> next_update{0};
};
ddns_state g_ddns;

/* ---- helpers ---- */

/* The value of a cache (up to 255 characters), else read directly. */
std::string cached(nvram_node_cache *node, const char *key)
{
	// Without a cache, or when the cache yields no value, the key is read from the store, so
	// updates also work before ddns_init and after ddns_close.
	const char *v = node ? nvramc_get_node_data(node) : nullptr;
	std::string s = v ? std::string(v) : netsvc_get(key);
	if (s.size() > 255)
		s.resize(255);
	return s;
}

std::string local_time_text()
{
	char text[128] = "";
	time_t now = time(nullptr);
	tm t{};
	localtime_r(&now, &t);
	strftime(text, sizeof text, "%c", &t);
	return text;
}

bool has_control(const std::string &s)
{
	// The bytes are taken as unsigned: as a signed char, 0xC3 would be -61, fall below 0x20 and
	// get UTF-8 text refused.
	for (unsigned char c : s)
		if (c < 0x20 || c == 0x7f)
			return true;
	return false;
}

/* Query value, URL-encoded by libcurl. */
std::string escaped(CURL *curl, const std::string &value)
{
	// libcurl allocates the result, so it is copied and then released with curl_free; a failed
	// escape becomes an empty value.
	char *e = curl_easy_escape(curl, value.c_str(), static_cast<int>(value.size()));
	std::string s = e ? e : "";
	curl_free(e);
	return s;
}

struct reply_buffer {
	char data[DDNS_REPLY_SIZE];
	size_t used;
};

size_t collect_reply(char *ptr, size_t size, size_t count, void *user)
{
	auto *r = static_cast<reply_buffer *>(user);
	size_t n = size * count;
	// One byte stays reserved for the terminator. With used at sizeof data - 1, room is 0 and
	// nothing more is copied, yet the text stays terminated.
	size_t room = sizeof r->data - 1 - r->used;
	size_t take = n < room ? n : room;
	memcpy(r->data + r->used, ptr, take);
	r->used += take;
	r->data[r->used] = 0;
	// Returning fewer bytes than were offered would make libcurl abort the transfer with a write
	// error.
	return n; /* the rest is dropped, not an error */
}

/* One HTTPS GET with the credentials offered for Basic or Digest (the
 * server's choice): 0 with the body in reply, or -1 with the error text. */
int32_t https_get(const std::string &url, const std::string &user, const std::string &password,
		  reply_buffer *reply)
{
	// Cleared on entry because update_maker passes the same buffer again for its repeat; the
	// buffer carries either the body or the error text, and the result tells which.
	reply->used = 0;
	reply->data[0] = 0;
	CURL *curl = curl_easy_init();
	if (!curl) {
		snprintf(reply->data, sizeof reply->data, "cannot create the HTTP client");
		return -1;
	}
	char error[CURL_ERROR_SIZE] = "";
	curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
	curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
	// Keeps libcurl from using signals for its timeouts, which would disturb a process with
	// several threads.
	curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
	curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
	curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
	curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
	curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
	// Without a readable bundle libcurl keeps its default CA location; the peer and host checks
	// stay on either way.
	if (access(DDNS_CA_BUNDLE, R_OK) == 0)
		curl_easy_setopt(curl, CURLOPT_CAINFO, DDNS_CA_BUNDLE);
	if (!user.empty()) {
		curl_easy_setopt(curl, CURLOPT_USERNAME, user.c_str());
		curl_easy_setopt(curl, CURLOPT_PASSWORD, password.c_str());
		curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
	}
	// libcurl keeps only the pointer, so the array has to outlive the handle; it is still readable
	// after the cleanup below.
	curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
	curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_reply);
	curl_easy_setopt(curl, CURLOPT_WRITEDATA, reply);
	CURLcode rc = curl_easy_perform(curl);
	curl_easy_cleanup(curl);
	if (rc != CURLE_OK) {
		snprintf(reply->data, sizeof reply->data, "%s", error[0] ? error : curl_easy_strerror(rc));
		return -1;
	}
	return 0;
}

/* ---- the two update paths ---- */

/* No-IP over plain HTTP by wget. The credentials go through a private wgetrc
 * file, never the command line; the outcome is not looked at. */
void update_noip(const std::string &account, const std::string &password, const std::string &hostname,
		 const std::string &wanip)
{
	// The wgetrc file is read line by line, so a line break inside a credential would end its line
	// and start another setting.
	if (has_control(account) || has_control(password)) {
		CAMD_LOG(CLOG_WARN, "DDNS: No-IP credentials hold control characters, not sent\n");
		return;
	}
	// This handle serves only for URL escaping; the transfer itself is made by wget.
	CURL *curl = curl_easy_init();
	if (!curl)
		return;
	std::string url = std::string("http://") + DDNS_NOIP_UPDATE_HOST + "/nic/update?hostname=" +
			  escaped(curl, hostname);
	if (!wanip.empty())
		url += "&myip=" + escaped(curl, wanip);
	curl_easy_cleanup(curl);

	char rc_path[] = "/tmp/ddns_wgetrc.XXXXXX";
	// mkostemp replaces the X's in rc_path, so from here on the array holds the real file name,
	// used for WGETRC and for the unlink.
	int fd = mkostemp(rc_path, O_CLOEXEC); /* mode 0600 */
	if (fd < 0)
		return;
	std::string rc = "http_user = " + account + "\nhttp_password = " + password + "\n";
	// A short write counts as failure, and wget is then not started with half a credential file.
	bool ok = write(fd, rc.data(), rc.size()) == static_cast<ssize_t>(rc.size());
	close(fd);
	if (ok) {
		std::string env = std::string("WGETRC=") + rc_path;
		const char *const extra_env[] = {env.c_str(), nullptr};
		const char *const argv[] = {"/usr/bin/wget", "-q", "-O", "/dev/null", "-T", "30", "-t", "1",
					    "--auth-no-challenge", url.c_str(), nullptr};
		netsvc_run(argv, extra_env);
	}
	// Comes after netsvc_run, since wget has to find the file, and also runs when the write
	// failed, so no credentials stay in /tmp.
	unlink(rc_path);
}

/* The maker's service over HTTPS; writes the status file's text. */
std::string update_maker(const std::string &host, const std::string &account, const std::string &password,
			 const std::string &hostname, const std::string &wanip)
{
	CURL *curl = curl_easy_init();
	if (!curl)
		return "cannot create the HTTP client\nDDNS server connection failed.\n" + local_time_text() + "\n";
	std::string url = "https://" + host + "/nic/update?hostname=" + escaped(curl, hostname);
	if (!wanip.empty())
		url += "&extip=" + escaped(curl, wanip);
	url += "&videoLossCount=0";
	curl_easy_cleanup(curl);

	static reply_buffer reply; /* under the module lock */
	int32_t r = https_get(url, account, password, &reply);
	// The repeat is made once at most; it overwrites the first reply, so the status text shows
	// only the second outcome.
	if (r == 0 && ddns_reply_wants_repeat(reply.data))
		r = https_get(url, account, password, &reply);
	if (r != 0)
		return std::string(reply.data) + "\nDDNS server connection failed.\n" + local_time_text() + "\n";
	std::string text = std::string(reply.data) + "\n" + local_time_text() + "\n";
	if (!wanip.empty())
		text += "(DDNS)IP update success. (IP:" + wanip + ").\n";
	else
		text += "(DDNS)IP update success. \n";
	return text;
}

void free_caches()
{
	// Walks the addresses of the members so that each can be reset to nullptr, which sends
	// cached() to the store and lets a later ddns_init fetch the caches anew.
	for (nvram_node_cache **n : {&g_ddns.server, &g_ddns.account, &g_ddns.password, &g_ddns.hostname, &g_ddns.wanip}) {
		nvramc_free_node_cache(*n);
		*n = nullptr;
	}
}

} // namespace

/* ================================ helpers ================================ */

int32_t ddns_server_host(const char *server, char *host, int32_t size)
{
	if (!server || !host || size <= 0)
		return -1;
	host[0] = 0;
	const char *start = server;
	// "://" counts as a scheme only when its colon is the first one in the setting.
	if (const char *scheme = strstr(server, "://"); scheme && strchr(server, ':') == scheme)
		start = scheme + 3;
	// For "dyn.test:8080" n is 8 and start[8] is ':', so the setting is refused; the same text
	// behind a scheme gives "dyn.test". A host of exactly size characters is refused too, as the
	// terminator would not fit.
	size_t n = strspn(start, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._/-");
	/* With a scheme the host part ends at the first other character (a
	 * port, say); without one the whole setting must be a host part. */
	if (n == 0 || (start == server && start[n] != 0) || n >= static_cast<size_t>(size))
		return -1;
	memcpy(host, start, n);
	host[n] = 0;
	return 0;
}

int32_t ddns_reply_wants_repeat(const char *reply)
{
	return reply && strstr(reply, "Username registrated") ? 1 : 0;
}

/* ================================ update and tick ================================ */

void ddns_init()
{
	{
		// Held only for this block: ddns_update takes the same non-recursive mutex and would
		// deadlock if called inside it.
		std::lock_guard<std::mutex> hold(g_ddns.lock);
		curl_global_init(CURL_GLOBAL_DEFAULT);
		g_ddns.enable = netsvc_get_int("ddns");
		// The test on server keeps a second ddns_init from fetching the caches again over those
		// still held.
		if (nvram_client *c = netsvc_nvram(); c && !g_ddns.server) {
			g_ddns.server = nvramc_get_node_cache(c, "ddns.server");
			g_ddns.account = nvramc_get_node_cache(c, "ddns.account");
			g_ddns.password = nvramc_get_node_cache(c, "ddns.password");
			g_ddns.hostname = nvramc_get_node_cache(c, "ddns.hostname");
			g_ddns.wanip = nvramc_get_node_cache(c, "ddns.wanip");
		}
		g_ddns.next_update = common_get_monotonic_sec() + DDNS_PERIOD_SECONDS;
	}
	ddns_update();
}

void ddns_check_update(int32_t force)
{
	// force skips the waiting time but not this test. A change of the stored switch is seen here
	// only after ddns_update or ddns_init has read it.
	if (g_ddns.enable != 1)
		return;
	int64_t now = common_get_monotonic_sec();
	if (!force && now < g_ddns.next_update)
		return;
	// Moved on before the update, so ticks arriving while a slow transfer runs find the time not
	// yet due and return.
	g_ddns.next_update = now + DDNS_PERIOD_SECONDS;
	ddns_update();
}

void ddns_update()
{
	// Held over the whole transfer, which keeps the static reply buffer and the node caches to one
	// thread; a second update or ddns_close waits until it ends.
	std::lock_guard<std::mutex> hold(g_ddns.lock);
	unlink(DDNS_STATUS_FILE);
	FILE *status = fopen(DDNS_STATUS_FILE, "w");
	if (!status) {
		CAMD_LOG(CLOG_ERROR, "DDNS: cannot create %s\n", DDNS_STATUS_FILE);
		return;
	}
	// Read again on each update, so a switch just stored by ddns_apply_request takes effect in
	// this run.
	g_ddns.enable = netsvc_get_int("ddns");
	std::string server = cached(g_ddns.server, "ddns.server");
	std::string account = cached(g_ddns.account, "ddns.account");
	std::string password = cached(g_ddns.password, "ddns.password");
	std::string hostname = cached(g_ddns.hostname, "ddns.hostname");
	std::string wanip = cached(g_ddns.wanip, "ddns.wanip");
	char host[256];
	bool host_ok = ddns_server_host(server.c_str(), host, sizeof host) == 0;

	if (g_ddns.enable != 1) {
		fprintf(status, "(DDNS)Function is disabled.\n%s\n", local_time_text().c_str());
	} else if (host_ok && strcmp(host, DDNS_NOIP_WEB_HOST) == 0) {
		// Nothing is written to the status file on this path, so it stays empty after a No-IP
		// update.
		update_noip(account, password, hostname, wanip);
	} else if (!host_ok) {
		fprintf(status, "invalid DDNS server\nDDNS server connection failed.\n%s\n", local_time_text().c_str());
	} else {
		std::string text = update_maker(host, account, password, hostname, wanip);
		fputs(text.c_str(), status);
	}
	fclose(status);
}

void ddns_close()
{
	std::lock_guard<std::mutex> hold(g_ddns.lock);
	free_caches();
}

/* ================================ setter ================================ */

int32_t ddns_apply_request(const netsvc_request *request, char *out, int32_t size)
{
	static const char *const keys[] = {"ddns", "ddns.server", "ddns.account", "ddns.password", "ddns.hostname",
					   "ddns.wanip"};
	std::string values[6];
	bool present[6] = {};
	bool any = false;
	// First pass: echo, shorten and check, without storing. A bad address in the last key
	// therefore leaves the other keys unstored as well.
	for (int i = 0; i < 6; i++) {
		const char *v = netsvc_param(request, keys[i]);
		if (!v)
			continue;
		present[i] = any = true;
		// Echoes the value as received, before the cut to 30 characters and before the checks, so
		// a refused value is echoed too.
		netsvc_echo(out, size, keys[i], v);
		values[i] = v;
		if (values[i].size() > 30)
			values[i].resize(30);
		if (i == 0 && !netsvc_is_bool_text(values[i].c_str())) {
			CAMD_LOG(CLOG_WARN, "network_set_ddns failed, %s=%s\n", keys[i], v);
			return -1;
		}
		if (i == 5 && !values[i].empty() &&
		    (!netsvc_is_ipv4(values[i].c_str()) || values[i] == "0.0.0.0" || values[i] == "255.255.255.255")) {
			CAMD_LOG(CLOG_WARN, "network_set_ddns in not valid ipv4 addr failed, %s=%s\n", keys[i], v);
			return -1;
		}
	}
	if (!any)
		return 0;
	bool changed = false;
	for (int i = 0; i < 6; i++) {
		// An empty value leaves the stored one alone, except for "ddns.wanip" (i = 5): emptying it
		// drops the address parameter from the update URL.
		if (!present[i] || (values[i].empty() && i != 5))
			continue;
		const bool secret = i == 3;
		CAMD_LOG(CLOG_INFO, "network_set_ddns, nvram set: %s=%s\n", keys[i], secret ? "" : values[i].c_str());
		int32_t r = netsvc_set_if_changed(keys[i], values[i].c_str());
		if (r < 0) {
			CAMD_LOG(CLOG_ERROR, "network_set_ddns nvram set failed, %s=%s\n", keys[i],
				 secret ? "" : values[i].c_str());
			return -1;
		}
		// A result of 1 means the stored value really changed; only then is the settings change
		// logged below.
		changed = changed || r == 1;
	}
	if (changed)
		netsvc_log_settings_change(request, "Update DDNS Settings");
	netsvc_commit();
	// Runs even when no value changed, so sending the same settings again triggers an update. The
	// caches and the store are read there, hence after the storing.
	ddns_update();
	return 0;
}

/* ================================ feature file ================================ */

FILE *system_info_file_open()
{
	int fd = open(DDNS_SYSTEM_INFO_FILE, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0)
		return nullptr;
	/* A file made before with wider rights gets the same ones. */
	FILE *f = fchmod(fd, 0644) == 0 ? fdopen(fd, "w") : nullptr;
	// Without a stream nothing else owns the descriptor, so it is closed here; after a successful
	// fdopen, fclose does that.
	if (!f)
		close(fd);
	return f;
}

void system_info_file_write()
{
	// Left is the name written to the file, right the key it is read from: the "FEATURE_EIS" line
	// carries the value of "factory.ptz.eis".
	static const char *const rows[][2] = {
		{"http.bypass_login", "http.bypass_login"},
		{"logo", "WEB_LOGO"},
		{"FEATURE_SYS_PTZ", "FEATURE_SYS_PTZ"},
		{"PTZF_MAX_ZOOM_POSITION", "PTZF_MAX_ZOOM_POSITION"},
		{"PTZF_MAX_VERTICAL_LIMIT", "PTZF_MAX_VERTICAL_LIMIT"},
		{"FEATURE_EIS", "factory.ptz.eis"},
		{"HDR_MODE", "sensor0.hdr"},
		{"FEATURE_SYS_GYRO", "FEATURE_SYS_GYRO"},
		{"FEATURE_SYS_TWO_MOUNT", "FEATURE_SYS_TWO_MOUNT"},
	};
	// The text is complete before the file is opened, because opening truncates it and readers
	// would otherwise find it empty during the store reads.
	std::string text;
	for (const auto &row : rows)
		text += std::string(row[0]) + "=" + netsvc_get(row[1], 7) + "\n";
	FILE *f;
	bool told = false;
	// Blocks the caller until the file opens, trying about ten times a second; told limits the log
	// to one line per call.
	while (!(f = system_info_file_open())) {
		if (!told)
			CAMD_LOG(CLOG_ERROR, "DDNS: cannot open %s, retrying\n", DDNS_SYSTEM_INFO_FILE);
		told = true;
		usleep(100 * 1000);
	}
	fputs(text.c_str(), f);
	fclose(f);
}
