/*
 * Keeps the camera registered with a push server and sends it a message for a fired event.
 * device_action_push copies what a message needs into a job; on the pool, push_pool_callback first
 * runs refresh, which asks the server for the task value and, when that is 1, for the list of
 * apps, and then posts the message. Requests are built by build_request and replies read by
 * push_parse_reply, both using the key that push_key derives from the seed. The shared push_state
 * must exist first: before device_push_init and after device_push_close the entry points do
 * nothing or return a default. Events are dropped until a refresh has stored a nonzero task.
 */
#include "camd/device_push.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <vector>

#include "camd/device_action.h"
#include "camd/http_user_login_ctrl_info.h"
#include "camd/ipcam_service.h"
#include "cgi_tavik/cgi_network.h"
#include "common_functions/base64.h"
#include "common_functions/common_function.h"
#include "common_functions/common_log.h"
#include "common_functions/md5.h"
#include "component/events/event_manager.h"
#include "component/events/net_curl.h"
#include "nvramd/nvram_client.h"

namespace {

// Plain arrays and integers, so the whole set can be copied out under the lock and then used for
// slow network calls without it.
struct push_settings {
	char mac[24] = "";
	char name[216] = "";
	int32_t enable = 0;
	int32_t period = DEVICE_PUSH_DEFAULT_PERIOD;
	char server[256] = "";
	char seed[64] = "";
	uint8_t aes_key[32] = {};
	uint8_t aes_iv[16] = {};
};

// Held by shared_ptr: a job that is still running keeps its state alive after device_push_close
// has dropped the global reference.
struct push_state {
	std::mutex mu; /* guards settings and last_run */
	push_settings settings;
	// Last task value the server reported; 0 blocks sending. Atomic because events test it without
	// taking mu.
	std::atomic<int32_t> task{0};
	// Monotonic second of the last accepted event, compared in device_action_push to let one event
	// through per second.
	int64_t last_run = 0;
};

// Guards the g_push pointer, not what it points to. It is never held together with push_state::mu,
// so the two locks need no order.
std::mutex g_life;
std::shared_ptr<push_state> g_push;

// Returns a counted reference, so the caller can go on using the state even if it is closed
// meanwhile; null when there is none.
std::shared_ptr<push_state> current()
{
	std::lock_guard<std::mutex> lock(g_life);
	return g_push;
}

// Everything one message needs, copied at event time. The seed is missing on purpose of freshness:
// the callback reads it after its refresh.
struct push_job {
	std::string server;
	int64_t event_time = 0;
	int32_t event_code = 7;
	int32_t trigger_index = 0;
	std::string name;
	std::string mac;
};

nvram_client *nvram() { return service_get_context()->nvram; }

// Leaves an empty string when the key cannot be read, so callers need no error check. The size
// must be at least 1.
void read_key(const char *key, char *out, size_t size)
{
	out[0] = '\0';
	if (nvramc_get_data_by_key(nvram(), key, out, static_cast<int32_t>(size), nullptr, nullptr) != 0)
		out[0] = '\0';
}

/* Hex text into out: true when it held exactly size bytes. */
bool read_hex_key(const char *key, uint8_t *out, size_t size)
{
	char text[160];
	read_key(key, text, sizeof text);
	// Two digits per byte: a 32-byte key needs exactly 64 characters, a 16-byte vector 32.
	// Checking this first keeps the loop below inside the text.
	if (strlen(text) != size * 2)
		return false;
	for (size_t i = 0; i < size; i++) {
		unsigned v = 0;
		if (sscanf(text + 2 * i, "%2x", &v) != 1)
			return false;
		out[i] = static_cast<uint8_t>(v);
	}
	return true;
}

void load_identity(push_settings &s)
{
	read_key("ethaddr", s.mac, sizeof s.mac);
	read_key("device.name", s.name, sizeof s.name);
}

std::string time_text()
{
	time_t now = time(nullptr);
	tm t{};
	localtime_r(&now, &t);
	char buf[64];
	strftime(buf, sizeof buf, "%c", &t);
	return buf;
}

// Replaces the whole file; when it cannot be opened the text is dropped without an error.
void write_file(const char *path, const std::string &text)
{
	if (FILE *f = fopen(path, "w")) {
		fwrite(text.data(), 1, text.size(), f);
		fclose(f);
	}
}

// Storing task 0 is what stops events: device_action_push and the pool callback both test it. The
// list file goes too, so no old app list stays behind.
void set_disabled(push_state &st)
{
	write_file(DEVICE_PUSH_STATUS_FILE, "PUSH Function is disabled." + time_text());
	st.task.store(0);
	unlink(DEVICE_PUSH_LIST_FILE);
}

// Reads everything into a local copy and swaps it in under the lock, so other threads see either
// the old or the new set and never wait for nvram. The task value is kept unless push is disabled;
// after enabling, a refresh has to fetch it.
void load_settings(push_state &st)
{
	push_settings s;
	load_identity(s);
	s.enable = nvramc_get_int_by_key(nvram(), "push");
	int32_t minutes = nvramc_get_int_by_key(nvram(), "push.time");
	/* A value written before the settings page checked its range counts as
	 * missing rather than overflowing into the period. */
	s.period = minutes < 0 || minutes > NETWORK_PUSH_TIME_MAX ? DEVICE_PUSH_DEFAULT_PERIOD : minutes * 60;
	read_key("push.server", s.server, sizeof s.server);
	read_key("push.seed", s.seed, sizeof s.seed);
	if (!read_hex_key("push.aes_key", s.aes_key, sizeof s.aes_key) ||
	    !read_hex_key("push.aes_iv", s.aes_iv, sizeof s.aes_iv))
		CAMD_LOG(CLOG_WARN, "PUSH: push.aes_key or push.aes_iv is not hexadecimal of the right length\n");
	CAMD_LOG(CLOG_INFO, "PUSH mac=%s enable=%d server=%s push_time=%d\n", s.mac, s.enable, s.server, s.period);
	{
		std::lock_guard<std::mutex> lock(st.mu);
		st.settings = s;
	}
	if (s.enable == 0)
		set_disabled(st);
}

// Returns the value as a quoted JSON string. Base64 text holds no quotes or backslashes, so it
// needs no escaping.
std::string scrambled(std::string_view text, const std::string &key)
{
	// Base64 makes 4 characters of every 3 bytes begun, plus the terminator; the extra 8 covers
	// the rounding. For 1 byte this gives 9, and 5 are needed.
	std::vector<char> out(text.size() * 4 / 3 + 8);
	push_encrypt(reinterpret_cast<const uint8_t *>(text.data()), static_cast<int32_t>(text.size()), out.data(),
		     static_cast<int32_t>(out.size()), key.c_str());
	return std::string("\"") + out.data() + "\"";
}

std::string mac_without_colons(const std::string &mac)
{
	std::string out;
	for (char c : mac)
		if (c != ':')
			out += c;
	return out;
}

// The order must match the acts table in build_request, which is indexed with these values.
enum request_kind { REQ_CHECK, REQ_LIST, REQ_REMOVE, REQ_SEND };

struct request_args {
	std::string mac;
	std::string email, id;      /* remove */
	int32_t event_code = 0;     /* send */
	std::string name;           /* send */
	int64_t event_time = 0;     /* send */
};

/* The request body "data={...}", members in the server's order. */
std::string build_request(request_kind kind, const request_args &a, const std::string &key, int32_t *cno)
{
	static const char *const acts[] = {"check", "list", "remove", "send"};
	std::mt19937 rng(static_cast<uint32_t>(time(nullptr)) ^ static_cast<uint32_t>(std::random_device{}()));
	// A number from 1 to 9999, handed back through cno so the caller can log it.
	const int32_t n = static_cast<int32_t>(rng() % 9999) + 1;
	if (cno)
		*cno = n;
	const std::string mac = mac_without_colons(a.mac);
	const bool listing = kind == REQ_LIST || kind == REQ_REMOVE;
	std::string b = "data={";
	b += "\"cat\":" + scrambled("pns", key);
	b += ",\"act\":" + scrambled(acts[kind], key);
	if (listing) {
		b += ",\"vend\":" + scrambled("0", key);
		b += ",\"ver\":" + scrambled("2.1", key);
	}
	b += ",\"prd\":" + (kind == REQ_CHECK ? std::string("\"\"") : scrambled("prd", key));
	b += ",\"cno\":" + scrambled(std::to_string(n), key);
	b += ",\"dt\":" + scrambled("0", key);
	// The same two members change meaning with the request: email and app id for remove, event
	// code and "0" for send, empty for check and list.
	if (kind == REQ_REMOVE) {
		b += ",\"et\":" + scrambled(a.email, key);
		b += ",\"eid\":" + scrambled(a.id, key);
	} else if (kind == REQ_SEND) {
		b += ",\"et\":" + scrambled(std::to_string(a.event_code), key);
		b += ",\"eid\":" + scrambled("0", key);
	} else {
		b += ",\"et\":\"\",\"eid\":\"\"";
	}
	b += ",\"mac\":" + scrambled(mac, key);
	if (kind == REQ_SEND) {
		char name[129] = "";
		std::string first(a.name.substr(0, 128));
		common_url_encode(first.c_str(), name, 127);
		// The message carries the time of the event in local time, not the time of sending, which
		// may be later when the job had to wait.
		time_t t = static_cast<time_t>(a.event_time);
		tm local{};
		localtime_r(&t, &local);
		char date[16], clock[16];
		strftime(date, sizeof date, "%Y-%m-%d", &local);
		strftime(clock, sizeof clock, "%H:%M:%S", &local);
		b += ",\"msg\": [{";
		b += "\"dn\":" + scrambled(name, key);
		b += ",\"tp\":" + scrambled(std::to_string(a.event_code), key);
		b += ",\"dt\":" + scrambled(date, key);
		b += ",\"tm\":" + scrambled(clock, key);
		b += ",\"cu\":\"\",\"cp\":\"\",\"vu\":\"\"";
		b += ",\"ch\":" + scrambled("0", key);
		b += ",\"de\":" + scrambled("0", key);
		b += ",\"mc\":" + scrambled(mac, key);
		b += ",\"ds\":\"\"}]";
	}
	b += "}";
	if (b.size() > DEVICE_PUSH_REPLY_MAX - 1)
		b.resize(DEVICE_PUSH_REPLY_MAX - 1);
	return b;
}

/* Posts a request: 0 with the reply text, -1 transfer failed, -2 too long. */
int32_t post(const std::string &url, const std::string &body, std::string *reply)
{
	// Zero-filled, and the reply length is searched only within the buffer, so a reply without a
	// terminator cannot be read past its end. On failure *reply stays untouched.
	std::vector<char> buffer(DEVICE_PUSH_REPLY_MAX, '\0');
	int32_t r = net_curl_https_post_push_info(url.c_str(), body.c_str(), buffer.data(),
						  static_cast<int32_t>(body.size()), DEVICE_PUSH_REPLY_MAX);
	if (r == 0)
		reply->assign(buffer.data(), strnlen(buffer.data(), buffer.size()));
	return r;
}

void log_members(const std::map<std::string, std::string> &m)
{
	for (const auto &[name, value] : m)
		CAMD_LOG(CLOG_DEBUG, "       %s = %s\n", name.c_str(), value.c_str());
}

// A missing or non-numeric member counts as 0, so a reply without "err" is taken as success. Where
// absence matters, as with "task", the caller checks for the member itself.
int32_t member_int(const std::map<std::string, std::string> &m, const char *name)
{
	auto it = m.find(name);
	return it == m.end() ? 0 : atoi(it->second.c_str());
}

// The outcome is only logged. An app the server keeps listing is checked again at the next list
// refresh.
void send_remove(const push_settings &s, const std::string &key, const std::string &id, const std::string &email)
{
	request_args a;
	a.mac = s.mac;
	a.id = id;
	a.email = email;
	std::string reply;
	int32_t r = post(s.server, build_request(REQ_REMOVE, a, key, nullptr), &reply);
	std::map<std::string, std::string> m;
	if (r != 0 || push_parse_reply(reply, key, &m) != 0)
		CAMD_LOG(CLOG_DEBUG, "PUSH remove request of app %s failed (%d)\n", id.c_str(), r);
	else
		log_members(m);
}

/* Checks one app's stored login against the camera's accounts and asks the
 * server to drop the app when it no longer matches. */
void verify_list_account(const push_settings &s, const std::string &key, const std::string &auth,
			 const std::string &id, const std::string &email)
{
	std::string account, password;
	// A login that cannot be decoded proves nothing about the account, so the app is left
	// registered.
	if (push_read_app_login(auth.c_str(), s.aes_key, s.aes_iv, &account, &password) != 0)
		return;
	char stored[128] = "";
	int32_t group = 0;
	if (service_get_account_info(account.c_str(), &group, stored, sizeof stored) != 0) {
		CAMD_LOG(CLOG_INFO, "remove (account fail) app id %s account %s\n", id.c_str(), account.c_str());
		send_remove(s, key, id, email);
		return;
	}
	// CRYPTO_memcmp compares a fixed number of bytes, so the lengths must be equal first; its
	// running time does not depend on where the passwords differ.
	if (strlen(stored) != password.size() || CRYPTO_memcmp(stored, password.data(), password.size()) != 0) {
		CAMD_LOG(CLOG_INFO, "remove (password fail) app id %s account %s\n", id.c_str(), account.c_str());
		send_remove(s, key, id, email);
	}
}

// Writes the app list file in each outcome: an error text, an empty file for an unreadable reply,
// or the entries. The accounts are verified afterwards, so an app dropped in this run still
// appears in the file until the next refresh.
void refresh_list(push_state &st, const push_settings &s, const std::string &key)
{
	std::string reply;
	int32_t cno = 0;
	request_args a;
	a.mac = s.mac;
	int32_t r = post(s.server, build_request(REQ_LIST, a, key, &cno), &reply);
	if (r == -1) {
		write_file(DEVICE_PUSH_LIST_FILE, "PUSH Server connection failed.\n" + time_text() + "\n");
		return;
	}
	if (r == -2) {
		write_file(DEVICE_PUSH_LIST_FILE, "PUSH Server response over size." + time_text());
		return;
	}
	std::map<std::string, std::string> m;
	if (push_parse_reply(reply, key, &m) != 0) {
		write_file(DEVICE_PUSH_LIST_FILE, "");
		CAMD_LOG(CLOG_DEBUG, "[%s] invalid json format\n", "PUSH_Get_List");
		return;
	}
	log_members(m);
	std::string list;
	struct app {
		std::string id, email, auth;
		bool has_auth;
	};
	std::vector<app> apps;
	auto msg = m.find("msg");
	if (member_int(m, "err") == 0 && msg != m.end()) {
		// The decoded "msg" member is itself JSON text and needs a second parse. With exceptions
		// off, bad text gives a value that is not an array and the list stays empty.
		nlohmann::json arr = nlohmann::json::parse(msg->second, nullptr, false);
		if (arr.is_array()) {
			for (const auto &e : arr) {
				if (!e.is_object())
					continue;
				// Gives an empty string for a member that is missing or not a string, where a
				// plain get would throw.
				auto text = [&](const char *name) {
					auto it = e.find(name);
					return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
				};
				app a{text("id"), text("email"), text("auth"), e.contains("auth")};
				// Entries end with a semicolon and a comma precedes the email: id 12 with a@b
				// gives "12,a@b;", the id alone "12;", the email alone ",a@b;".
				if (!a.id.empty() && !a.email.empty())
					list += a.id + "," + a.email + ";";
				else if (!a.id.empty())
					list += a.id + ";";
				else if (!a.email.empty())
					list += "," + a.email + ";";
				CAMD_LOG(CLOG_DEBUG, "PUSH app id %s mac %s os %s\n", a.id.c_str(), text("mac").c_str(),
					 text("os").c_str());
				apps.push_back(std::move(a));
			}
		}
	}
	write_file(DEVICE_PUSH_LIST_FILE, list);
	// Runs after the file is written because each removal is another request to the server and
	// would delay the list.
	for (const app &a : apps)
		if (a.has_auth)
			verify_list_account(s, key, a.auth, a.id, a.email);
	(void)st;
}

// Brings the task value, the status file and the list file up to date. It blocks on the network
// and therefore works on a copy of the settings. A failed transfer or unreadable reply leaves the
// former task value in force, so a brief outage does not stop events.
void refresh(push_state &st)
{
	push_settings s;
	{
		std::lock_guard<std::mutex> lock(st.mu);
		s = st.settings;
	}
	if (s.enable == 0) {
		set_disabled(st);
		return;
	}
	const std::string key = push_key(s.seed);
	unlink(DEVICE_PUSH_STATUS_FILE);
	std::string reply;
	request_args a;
	a.mac = s.mac;
	int32_t r = post(s.server, build_request(REQ_CHECK, a, key, nullptr), &reply);
	std::map<std::string, std::string> m;
	if (r == -1) {
		write_file(DEVICE_PUSH_STATUS_FILE, "PUSH Server connection failed." + time_text());
	} else if (r == -2) {
		write_file(DEVICE_PUSH_STATUS_FILE, "PUSH Server response over size." + time_text());
	} else if (push_parse_reply(reply, key, &m) != 0) {
		write_file(DEVICE_PUSH_STATUS_FILE, "");
		CAMD_LOG(CLOG_DEBUG, "[%s] invalid json format\n", "PUSH_Get_Info");
	} else {
		log_members(m);
		const int32_t err = member_int(m, "err");
		char line[400];
		// The task changes only when the reply carries it without an error. An "err" of 1 reports
		// the server's message; any other reply is reported with the task value already held.
		if (m.count("task") && err == 0) {
			st.task.store(member_int(m, "task"));
			snprintf(line, sizeof line, "PUSH get info success. (task:%d)", st.task.load());
		} else if (err == 1) {
			snprintf(line, sizeof line, "Get PUSH info err msg (%.300s)", m.count("msg") ? m["msg"].c_str() : "");
		} else {
			snprintf(line, sizeof line, "PUSH get info success. (task:%d)", st.task.load());
		}
		write_file(DEVICE_PUSH_STATUS_FILE, line + time_text());
	}
	// The old list is removed before the task is tested, so the file exists afterwards only if
	// refresh_list has written it anew.
	unlink(DEVICE_PUSH_LIST_FILE);
	if (st.task.load() == 1)
		refresh_list(st, s, key);
}

void push_pool_callback(void *arg)
{
	// Takes ownership of the job, so it is freed on every return below.
	std::unique_ptr<push_job> job(static_cast<push_job *>(arg));
	std::shared_ptr<push_state> st = current();
	if (!st)
		return;
	// Refreshing before each send lets the server withdraw the task, or a changed setting disable
	// push, while the job was waiting.
	refresh(*st);
	if (st->task.load() == 0) {
		CAMD_LOG(CLOG_WARN, "PUSH task stat is 0\n");
		return;
	}
	std::string seed;
	{
		std::lock_guard<std::mutex> lock(st->mu);
		seed = st->settings.seed;
	}
	// The key comes from the seed as it is now, whereas server, name and MAC are those copied when
	// the event fired.
	const std::string key = push_key(seed);
	request_args a;
	a.mac = job->mac;
	a.event_code = job->event_code;
	a.name = job->name;
	a.event_time = job->event_time;
	int32_t cno = 0;
	const std::string body = build_request(REQ_SEND, a, key, &cno);
	CAMD_LOG(CLOG_DEBUG, "[%s] send data cno:%d [%s]\n", "device_action_push_pool_callback", cno, body.c_str());
	std::string reply;
	std::map<std::string, std::string> m;
	if (post(job->server, body, &reply) == 0) {
		if (push_parse_reply(reply, key, &m) == 0)
			log_members(m);
		else
			CAMD_LOG(CLOG_DEBUG, "[%s] invalid json format\n", "device_action_push_pool_callback");
	}
}

// Accepts letters, digits, + and / followed by at most two = signs. Padding may be missing, and
// empty text passes, so callers must cope with zero decoded bytes.
bool is_base64_text(std::string_view s)
{
	size_t end = s.size();
	while (end > 0 && s[end - 1] == '=')
		end--;
	if (s.size() - end > 2)
		return false;
	for (size_t i = 0; i < end; i++) {
		char c = s[i];
		if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/')
			return false;
	}
	// One character left over after groups of four carries 6 bits, less than a byte. "QUI=" has 3
	// characters before the padding and passes; "QUJDR" has 5 and fails.
	return (end % 4) != 1;
}

} // namespace

// The MD5 digest of the seed as 32 lowercase hex digits. The digits themselves are the key bytes,
// which meets push_encrypt's minimum of 32 characters even for an empty seed.
std::string push_key(std::string_view seed)
{
	uint8_t digest[16];
	md5_digest(seed.data(), static_cast<uint32_t>(seed.size()), digest);
	char hex[33];
	// Each call writes two digits and a terminator that the next call overwrites; the last
	// terminator lands in hex[32].
	for (int i = 0; i < 16; i++)
		snprintf(hex + 2 * i, 3, "%02x", digest[i]);
	return hex;
}

// Adds the key's first 32 characters, repeated, to the input bytes and encodes the sums as base64.
// Returns the text length, or -1 for bad arguments or a failed encoding. A null input is allowed
// when length is 0.
int32_t push_encrypt(const uint8_t *input, int32_t length, char *output, int32_t capacity, const char *key)
{
	if (!output || capacity < 1 || length < 0 || (length > 0 && !input) || !key || strlen(key) < 32)
		return -1;
	std::vector<uint8_t> mixed(static_cast<size_t>(length));
	// The sum wraps at 256 and push_decrypt undoes it the same way: 0xe9 plus 'f' (0x66) gives
	// 0x4f, and 0x4f minus 0x66 gives 0xe9 again.
	for (int32_t i = 0; i < length; i++)
		mixed[i] = static_cast<uint8_t>(input[i] + static_cast<uint8_t>(key[i % 32]));
	if (base64_encode(mixed.data(), static_cast<uint32_t>(length), output, capacity) != 0)
		return -1;
	CAMD_LOG(CLOG_DEBUG, "Encrypt data (din:%.*s) (dout:%s len:%d)\n", static_cast<int>(length),
		 reinterpret_cast<const char *>(input), output, static_cast<int>(strlen(output)));
	return static_cast<int32_t>(strlen(output));
}

// Reverses push_encrypt. The key repeats over its full length here, so both directions agree for
// keys of exactly 32 characters, as push_key makes them. The output gets no terminator.
int32_t push_decrypt(const char *input, int32_t length, uint8_t *output, int32_t capacity, const char *key)
{
	if (!input || length < 0 || !output || capacity < 0 || !key)
		return -1;
	const size_t key_len = strlen(key);
	std::string_view text(input, static_cast<size_t>(length));
	if (key_len == 0 || !is_base64_text(text)) {
		CAMD_LOG(CLOG_WARN, "faield to decode data (data:%.64s size:%d)\n", std::string(text).c_str(), length);
		return -1;
	}
	std::vector<uint8_t> decoded(text.size() * 3 / 4 + 3);
	int32_t n = base64_decode(std::string(text).c_str(), decoded.data(), static_cast<int32_t>(decoded.size()));
	// Output that does not fit is cut to capacity, and the return value counts the bytes kept.
	n = std::min(n, capacity);
	for (int32_t i = 0; i < n; i++)
		output[i] = static_cast<uint8_t>(decoded[i] - static_cast<uint8_t>(key[i % key_len]));
	return n;
}

// Decodes the known string members into *out and returns -1 when the reply is no JSON object.
// Members that are absent, not strings or not decodable are skipped and still give 0, so callers
// must test for those they need. Existing entries of *out are not cleared.
int32_t push_parse_reply(std::string_view reply, const std::string &key, std::map<std::string, std::string> *out)
{
	nlohmann::json j = nlohmann::json::parse(reply, nullptr, false);
	if (!j.is_object() || !out)
		return -1;
	static const char *const known[] = {"err", "ut",  "cat", "mac",  "prd", "cno", "dt",
					    "et",  "eid", "task", "msg", "vend", "act"};
	std::vector<uint8_t> buffer(DEVICE_PUSH_REPLY_MAX);
	for (const char *name : known) {
		auto it = j.find(name);
		if (it == j.end() || !it->is_string())
			continue;
		const std::string &v = it->get_ref<const std::string &>();
		int32_t n = push_decrypt(v.c_str(), static_cast<int32_t>(v.size()), buffer.data(),
					 static_cast<int32_t>(buffer.size()), key.c_str());
		if (n >= 0)
			(*out)[name] = std::string(reinterpret_cast<char *>(buffer.data()), static_cast<size_t>(n));
	}
	return 0;
}

// Decodes base64, decrypts with AES-256-CBC and splits the result at white space into account and
// password. Both outputs are written only on success.
int32_t push_read_app_login(const char *auth, const uint8_t aes_key[32], const uint8_t aes_iv[16],
			    std::string *account, std::string *password)
{
	if (!auth || !account || !password || !is_base64_text(auth))
		return -1;
	uint8_t blob[255];
	int32_t n = base64_decode(auth, blob, sizeof blob);
	// CBC works on whole 16-byte blocks, so a remainder is dropped: 37 bytes become 32. Less than
	// one block is refused.
	n -= n % 16;
	if (n <= 0)
		return -1;
	std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
	// Zero-filled and larger than the longest input, so the text is terminated wherever decryption
	// ends.
	uint8_t clear[272] = {};
	int out1 = 0, out2 = 0;
	if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, aes_key, aes_iv) != 1 ||
	    EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
	    EVP_DecryptUpdate(ctx.get(), clear, &out1, blob, n) != 1 ||
	    EVP_DecryptFinal_ex(ctx.get(), clear + out1, &out2) != 1)
		return -1;
	// With padding switched off OpenSSL strips nothing from the last block, so the text is ended
	// here at the first zero byte, and below at the first 0x02 byte if there is one.
	std::string text(reinterpret_cast<char *>(clear), strnlen(reinterpret_cast<char *>(clear), 255));
	if (size_t cut = text.find('\x02'); cut != std::string::npos)
		text.resize(cut);
	char user[128] = "", pass[128] = "";
	// The widths leave room for the terminators. One field is enough; the password is then empty.
	if (sscanf(text.c_str(), "%127s %127s", user, pass) < 1)
		return -1;
	*account = user;
	*password = pass;
	return 0;
}

// Loads the settings before taking g_life, so nvram and file access never hold up current(). The
// task starts at 0, so events wait for the first refresh. A second call keeps the state already in
// place.
void device_push_init()
{
	auto st = std::make_shared<push_state>();
	load_settings(*st);
	st->task.store(0);
	st->last_run = common_get_monotonic_sec();
	std::lock_guard<std::mutex> lock(g_life);
	if (!g_push)
		g_push = st;
}

void device_push_close()
{
	std::lock_guard<std::mutex> lock(g_life);
	g_push.reset();
}

void device_push_reload()
{
	if (std::shared_ptr<push_state> st = current())
		load_settings(*st);
}

// Replaces only the MAC and name under the lock; server, seed, keys and period stay as they are.
void device_push_reload_identity()
{
	if (std::shared_ptr<push_state> st = current()) {
		push_settings s;
		load_identity(s);
		std::lock_guard<std::mutex> lock(st->mu);
		memcpy(st->settings.mac, s.mac, sizeof s.mac);
		memcpy(st->settings.name, s.name, sizeof s.name);
	}
}

void device_push_refresh()
{
	if (std::shared_ptr<push_state> st = current())
		refresh(*st);
}

// The period in seconds, as computed by load_settings.
int32_t device_push_get_period()
{
	std::shared_ptr<push_state> st = current();
	if (!st)
		return DEVICE_PUSH_DEFAULT_PERIOD;
	std::lock_guard<std::mutex> lock(st->mu);
	return st->settings.period;
}

// Queues one message for an event and returns without network access. The index and message
// arguments are not used; the text sent is built from the event code, name and time.
void device_action_push(int32_t, const device_action_message *, const event_setting *event, int32_t condition,
			int64_t event_time)
{
	std::shared_ptr<push_state> st = current();
	if (!st)
		return;
	if (st->task.load() == 0) {
		CAMD_LOG(CLOG_WARN, "PUSH task stat is 0\n");
		return;
	}
	auto job = std::make_unique<push_job>();
	{
		std::lock_guard<std::mutex> lock(st->mu);
		int64_t now = common_get_monotonic_sec();
		if (now == st->last_run)
			return;
		// Set before queueing, so a job the pool refuses still uses up this second.
		st->last_run = now;
		job->server = st->settings.server;
		job->name = st->settings.name;
		job->mac = st->settings.mac;
	}
	job->event_time = event_time;
	if (event && condition >= 0 && condition < EVENT_CONDITIONS) {
		const event_trigger_condition &t = event->conditions[condition].triggers[0];
		// Trigger type 16 is sent as code 0, type 2 as 4, any other as 7. Without an event or with
		// a condition out of range the job keeps its default, also 7.
		job->event_code = t.trigger_type == 16 ? 0 : t.trigger_type == 2 ? 4 : 7;
		job->trigger_index = t.index;
	}
	// Once queued, the job belongs to the callback. release() merely forgets the pointer, so it
	// does no harm if a worker has already freed the job; when queueing fails, the job is freed
	// here.
	if (device_action_queue(push_pool_callback, job.get()) == 0)
		job.release();
}
