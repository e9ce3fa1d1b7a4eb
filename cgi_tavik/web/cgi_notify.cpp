/*
 * cgi_notify.cpp - the "service" CGI (see the header).
 *
 * Password values are echoed to the client that sent them (the reply
 * repeats every key it handled) but never written to a log line.
 */
#include "cgi_tavik/web/cgi_notify.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "camd/device_action.h"
#include "camd/recording.h"
#include "cgi_tavik/cgi_service.h"
#include "cgi_tavik/cgi_tavik.h"
#include "common_functions/common_log.h"
#include "component/media/protocol_http.h"
#include "component/core/system_logdb.h"

namespace {

// Size of the buffer store() reads old values into. It is also how much of a must-not-be-cut value
// look_up keeps, so that one longer than the family's limit can still be recognised and refused.
constexpr int32_t k_value_size = 512;
constexpr const char *k_smtp_status_file = "/tmp/smtpstatus.txt";

// Matches anywhere in the key, so slot-numbered keys such as ftp.password3 are caught as well as
// smtp.password and samba.password. A new secret key needs that word in its name to stay out of
// the log.
bool is_password(const std::string &key) { return key.find("password") != std::string::npos; }

/* The value as it may appear in a log line. */
const char *loggable(const std::string &key, const std::string &value)
{
	// The result may point into value, so it is good only while that string lives and is
	// unchanged.
	return is_password(key) ? "******" : value.c_str();
}

const char *login_user(connection_data *connection)
{
	const char *u = connection ? http_get_login_user(connection) : nullptr;
	return u ? u : "";
}

void add_log(connection_data *connection, const char *client_ip, const char *text)
{
	cgi_service_add_system_log(SYSDB_TYPE_SYSTEM, client_ip ? client_ip : "", login_user(connection), text, "");
}

/* Stores key=value; *changed is set when the stored value was different. */
int32_t store(const std::string &key, const std::string &value, bool *changed)
{
	std::string old(k_value_size, '\0');
	// A failed read counts as a change. The flag is raised here but never lowered, so the caller
	// sets it to false once and can pass it through many keys.
	if (cgih_store_get(key.c_str(), old.data(), k_value_size) != 0 || value != old.c_str())
		*changed = true;
	// The value is written even when it equals the old one; *changed only steers the system log
	// entry.
	return cgih_store_set(key.c_str(), value.c_str());
}

/* One key of a setter: what the request gave, cut to the kept length. */
struct found {
	// present keeps "key not sent" apart from "key sent empty": the first leaves the stored value
	// alone, the second clears it or is refused, depending on the key.
	std::string key;
	std::string value;
	bool present = false;
};

found look_up(parser_data *request, const std::string &key, size_t keep)
{
	found f{key, {}, false};
	if (const char *v = cgih_get_param(request, key.c_str())) {
		f.present = true;
		// strnlen stops at keep, so a longer value is silently cut to its first keep bytes.
		f.value.assign(v, strnlen(v, keep));
	}
	return f;
}

/* Stores every value; on a failed write logs "<failure_head>, <key>=<value>"
 * (passwords hidden) and gives -1. *changed tells whether any value was new. */
int32_t store_all(const std::vector<found> &values, const char *failure_head, bool *changed)
{
	// Stops at the first failed write. The setters then return before their commit and reload.
	for (const found &f : values)
		if (store(f.key, f.value, changed) != 0) {
			CAMD_LOG(CLOG_ERROR, "%s, %s=%s\n", failure_head, f.key.c_str(), loggable(f.key, f.value));
			return -1;
		}
	return 0;
}

/* A port in any base is stored in decimal: the actions read it so. */
bool port_ok(std::string *value)
{
	int64_t v = 0;
	// An empty text fails here, so a port key that is sent must carry a number. "0x50" is
	// rewritten to "80" and "010" to "8".
	if (service_parse_number(value->c_str(), 0, 65535, &v) != 0)
		return false;
	*value = std::to_string(v);
	return true;
}

/* A control character (a line break among them) cannot pass through a
 * command line, a protocol line or a mount option as it was given. */
bool has_control(const std::string &value)
{
	// The bytes are read as unsigned so that UTF-8 text, whose bytes are 0x80 and above, is not
	// taken for negative values below 0x20.
	for (unsigned char c : value)
		if (c < 0x20 || c == 0x7F)
			return true;
	return false;
}

bool listed(const std::vector<const char *> &names, const char *name)
{
	for (const char *n : names)
		if (strcmp(n, name) == 0)
			return true;
	return false;
}

/* A numbered slot family (FTP or HTTP POST). */
struct slot_family {
	const char *setter;
	int32_t slots;
	// Longest value in bytes that is stored; a longer one is cut, or refused when its prefix is in
	// whole.
	size_t keep;
	std::vector<const char *> keys;       /* prefixes, the slot number appended */
	std::vector<const char *> not_empty;  /* of those, the ones that must not be empty */
	std::vector<const char *> whole;      /* of those, refused past keep instead of cut */
	bool no_controls;                     /* control characters refused in every key */
	const char *port_key;
	// Used as an snprintf format with the slot number as its one argument, so it must hold exactly
	// one %d and fit 64 bytes when filled in.
	const char *log_format;               /* "Update #%d ..." */
	// With 1, slot 0 is logged as #1; with 0 it is logged as #0.
	int32_t log_offset;                   /* added to the slot number in the log */
	void (*reload)();
};

int32_t set_slot_family(const slot_family &fam, connection_data *connection, parser_data *request,
			const char *client_ip, char *output, int32_t output_size)
{
	// Slots are tried from 0 upwards, and the first one with a key in the request is checked in
	// full before anything is stored. A request with ftp.name2 and ftp.name3 edits slot 2 and
	// never looks at slot 3.
	for (int32_t slot = 0; slot < fam.slots; slot++) {
		std::vector<found> values;
		for (const char *prefix : fam.keys) {
			const bool whole = listed(fam.whole, prefix);
			// Builds the key from prefix and slot, for example "ftp.server_port" and 0 give
			// "ftp.server_port0". Prefixes in whole are read up to 512 bytes so that the length
			// check below can see an overlong value.
			found f = look_up(request, prefix + std::to_string(slot), whole ? k_value_size : fam.keep);
			if (!f.present)
				continue;
			// The echo comes before the checks and before the port is rewritten, so the client
			// sees its own text: a port sent as 0x15 is echoed that way but stored as 21.
			cgih_append_line(output, output_size, f.key.c_str(), f.value.c_str());
			CAMD_LOG(CLOG_DEBUG, "%s, %s=%s\n", fam.setter, f.key.c_str(), loggable(f.key, f.value));
			/* A server cut short would name another host: refused instead. */
			if ((whole && f.value.size() > fam.keep) || (fam.no_controls && has_control(f.value))) {
				CAMD_LOG(CLOG_ERROR, "%s, %s=%s refused!\n", fam.setter, f.key.c_str(),
					 loggable(f.key, f.value));
				return -1;
			}
			if (std::string(prefix) == fam.port_key && !port_ok(&f.value)) {
				CAMD_LOG(CLOG_ERROR, "%s, %s=%s failed!\n", fam.setter, f.key.c_str(), f.value.c_str());
				return -1;
			}
			// Applies just to keys that were sent: leaving out ftp.name0 is fine, sending it empty
			// fails the request with nothing stored.
			for (const char *ne : fam.not_empty)
				if (std::string(prefix) == ne && f.value.empty()) {
					CAMD_LOG(CLOG_ERROR, "%s, %s=value[%d] strlen is 0 failed!\n", fam.setter,
						 f.key.c_str(), slot);
					return -1;
				}
			values.push_back(std::move(f));
		}
		if (values.empty())
			continue;
		/* The first slot the request names is the one it edits. */
		bool changed = false;
		if (store_all(values, (std::string(fam.setter) + ", nvram set failed").c_str(), &changed) != 0)
			return -1;
		// An unchanged resubmission leaves no system log entry, yet it is still committed and
		// reloaded below.
		if (changed) {
			char text[64];
			snprintf(text, sizeof text, fam.log_format, slot + fam.log_offset);
			add_log(connection, client_ip, text);
		}
		cgih_store_commit();
		fam.reload();
		return 0;
	}
	// No slot was named. That is a success, because a request meant for another setter of the
	// table ends up here too.
	return 0;
}

void smtp_test_mail()
{
	time_t now = time(nullptr);
	struct tm local {};
	localtime_r(&now, &local);
	char text[128];
	strftime(text, sizeof text, "Testing mail, %x %X", &local);
	// The length counts the terminating zero. The text lives on this stack frame and is passed by
	// pointer.
	device_action_message message{text, static_cast<int32_t>(strlen(text) + 1)};
	device_action_smtp(0, &message, nullptr, 0);
}

std::string smtp_status_text()
{
	char text[256] = "";
	// A missing file gives an empty status, not an error.
	if (FILE *f = fopen(k_smtp_status_file, "r")) {
		// Reads at most 255 bytes, which leaves room for the terminator. A 20-byte file ends at
		// text[20]; one of 255 bytes or more yields an empty text.
		size_t n = fread(text, 1, sizeof text - 1, f);
		fclose(f);
		/* A file that fills the buffer is not a status line. */
		text[n < sizeof text - 1 ? n : 0] = 0;
	}
	return text;
}

/* A recording target's settings (SD card or share). */
struct record_target {
	const char *setter;
	int32_t target; /* for record_reload_setting_from_nvram */
	const char *prefix;
	// Chooses the mount and status calls in record_action and adds the server and login keys in
	// set_record_target.
	bool share;
};

// Picks the check in record_value_ok. A key of kind action is run and never stored.
enum class rkind { flag, digits, text, account, action };

struct record_key {
	const char *name;
	rkind kind;
};

bool record_value_ok(rkind kind, const std::string &value)
{
	switch (kind) {
	case rkind::flag:
		return value == "0" || value == "1";
	case rkind::digits:
		// Digits alone, without sign or base prefix: "007" passes, while "", "-1" and "0x10" are
		// refused.
		return !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
	case rkind::account:
		/* The mount options are separated by commas. */
		return value.find(',') == std::string::npos && !has_control(value);
	case rkind::text:
		return !has_control(value);
	// Action words are not checked here; record_action matches them by name, and an unknown one
	// does nothing and gives 0.
	default:
		return true;
	}
}

/* Runs a storage action: 0, or -1 after logging its failure. */
int32_t record_action(const record_target &t, const std::string &action, char *output, int32_t output_size)
{
	if (action == "status") {
		char status[256] = "";
		if (t.share)
			samba_get_status_string(status, sizeof status);
		else
			sd_get_status_string(status, sizeof status);
		// Replaces the reply built so far, the echo of the action key included. For a share, the
		// server and login keys are handled later and append their lines after this text.
		snprintf(output, static_cast<size_t>(output_size), "%s", status);
		return 0;
	}
	if (t.share) {
		if (action == "mount")
			record_connect_to_samba_server();
		else if (action == "unmount")
			do_samba_umount();
		return 0;
	}
	struct sd_action {
		const char *name;
		int32_t (*run)();
		const char *failure;
	};
	static const sd_action k_sd_actions[] = {
		{"mount", do_sd_mount, "service_set_sdcard_param mount failed"},
		{"unmount", do_sd_umount, "service_set_sdcard_param umount failed"},
		{"format", record_format_sd_card, "service_set_sdcard_param format failed"},
	};
	// A row's function runs only when its name matches, because && stops before the call
	// otherwise.
	for (const sd_action &a : k_sd_actions)
		if (action == a.name && a.run() != 0) {
			CAMD_LOG(CLOG_ERROR, "%s\n", a.failure);
			return -1;
		}
	return 0;
}

int32_t set_record_target(const record_target &t, parser_data *request, char *output, int32_t output_size)
{
	static const record_key k_sd_keys[] = {
		{"record", rkind::flag}, {"osd", rkind::flag},     {"continuous", rkind::flag},
		{"profile", rkind::digits}, {"prerecode", rkind::digits}, {"action", rkind::action},
	};
	static const record_key k_share_extra[] = {
		{"server", rkind::text}, {"account", rkind::account}, {"password", rkind::text}, {"directory", rkind::text},
	};
	// The share's extra keys go at the end, so its action is handled before server, account,
	// password and directory are looked at.
	std::vector<record_key> keys(std::begin(k_sd_keys), std::end(k_sd_keys));
	if (t.share)
		keys.insert(keys.end(), std::begin(k_share_extra), std::end(k_share_extra));

	std::vector<found> values;
	for (const record_key &k : keys) {
		// One byte less than store()'s buffer, so that the stored text and its terminator can be
		// read back whole for the comparison.
		found f = look_up(request, std::string(t.prefix) + k.name, k_value_size - 1);
		if (!f.present)
			continue;
		cgih_append_line(output, output_size, f.key.c_str(), f.value.c_str());
		if (!record_value_ok(k.kind, f.value)) {
			CAMD_LOG(CLOG_ERROR, "%s failed, Invalid number %s=%s\n", t.setter, f.key.c_str(),
				 loggable(f.key, f.value));
			return -1;
		}
		// An action runs at once, before any setting of this request is stored. If it fails, the
		// values collected so far are dropped.
		if (k.kind == rkind::action) {
			if (record_action(t, f.value, output, output_size) != 0)
				return -1;
			continue;
		}
		values.push_back(std::move(f));
	}
	bool changed = false;
	if (store_all(values, "nvramc_set_data_by_key failed", &changed) != 0)
		return -1;
	// A request that carries just an action has nothing to store, so it causes neither a commit
	// nor a reload.
	if (!values.empty()) {
		cgih_store_commit();
		record_reload_setting_from_nvram(t.target);
	}
	return 0;
}

// The table is handed over without a row count, so the zeroed last row marks its end and new
// setters go before it.
const cgih_setter_entry k_table[] = {
	{.enabled = 1, .setter = service_set_ftp, .max_level = CGIH_LEVEL_OPERATOR},
	{.enabled = 1, .setter = service_set_smtp, .max_level = CGIH_LEVEL_OPERATOR},
	{.enabled = 1, .setter = service_set_http_post, .max_level = CGIH_LEVEL_OPERATOR},
	{.enabled = 1, .setter = service_set_sdcard_param, .max_level = CGIH_LEVEL_OPERATOR},
	{.enabled = 1, .setter = service_set_samba_param, .max_level = CGIH_LEVEL_OPERATOR},
	{},
};

} // namespace

int32_t service_parse_number(const char *text, int64_t minimum, int64_t maximum, int64_t *value)
{
	if (!text || !*text || !value)
		return -1;
	// strtoll reports overflow through errno and never clears it, so a leftover error from an
	// earlier call would reject a good number.
	errno = 0;
	char *end = nullptr;
	// Base 0 picks the base from the prefix: "25" is 25, "0x19" is 25 and "031" is 25. Trailing
	// characters are refused through *end, and *value is left untouched on failure.
	long long v = strtoll(text, &end, 0);
	if (errno != 0 || end == text || *end != 0 || v < minimum || v > maximum)
		return -1;
	/* "0x", "-0", " 0" and the like read as 0 without saying so. */
	if (v == 0 && strcmp(text, "0") != 0)
		return -1;
	*value = v;
	return 0;
}

int32_t service_set_ftp(connection_data *connection, parser_data *request, const char *client_ip, const char *,
			int32_t, char *output, int32_t output_size)
{
	// A 41-byte ftp.server is refused because it is in whole, while a 41-byte ftp.name is cut to
	// 40. Entries of not_empty, whole and port_key must be spelled exactly as in keys, since they
	// are matched by text.
	static const slot_family k_ftp = {
		.setter = "service_set_ftp",
		.slots = DEVICE_ACTION_FTP_SLOTS,
		.keep = 40,
		.keys = {"ftp.name", "ftp.server", "ftp.server_port", "ftp.account", "ftp.password", "ftp.directory",
			 "ftp.file_prefix", "ftp.file_postfix"},
		.not_empty = {"ftp.name", "ftp.server", "ftp.directory"},
		.whole = {"ftp.server"},
		.no_controls = true,
		.port_key = "ftp.server_port",
		.log_format = "Update #%d FTP Settings",
		.log_offset = 1,
		.reload = device_action_ftp_reload_nvram,
	};
	return set_slot_family(k_ftp, connection, request, client_ip, output, output_size);
}

int32_t service_set_http_post(connection_data *connection, parser_data *request, const char *client_ip,
			      const char *, int32_t, char *output, int32_t output_size)
{
	// With no_controls false, a multi-line post.content is kept as given, up to 130 bytes.
	static const slot_family k_post = {
		.setter = "service_set_http_post",
		.slots = DEVICE_ACTION_POST_SLOTS,
		.keep = 130,
		.keys = {"post.name", "post.server", "post.server_port", "post.account", "post.password", "post.url",
			 "post.content"},
		.not_empty = {"post.name", "post.server"},
		.whole = {},
		.no_controls = false,
		.port_key = "post.server_port",
		.log_format = "Update #%d HTTP POST Settings",
		.log_offset = 0,
		.reload = device_action_post_reload,
	};
	return set_slot_family(k_post, connection, request, client_ip, output, output_size);
}

int32_t service_set_smtp(connection_data *connection, parser_data *request, const char *client_ip, const char *,
			 int32_t, char *output, int32_t output_size)
{
	struct smtp_key {
		const char *key;
		int64_t minimum, maximum; /* a number's range; minimum > maximum: text */
		bool not_empty;
	};
	// Order matters at the end: smtp.status stays last because the loop breaks on it, and a key
	// placed after it would be skipped whenever the status is asked for.
	static const smtp_key k_keys[] = {
		{"smtp.address", 1, 0, true},     {"smtp.server", 1, 0, true},      {"smtp.auth_mode", 0, 2, false},
		{"smtp.port", 0, 65535, false},   {"smtp.auth", 0, 1, false},       {"smtp.account", 1, 0, false},
		{"smtp.password", 1, 0, false},   {"smtp.action", 1, 0, false},     {"smtp.receiver0", 1, 0, true},
		{"smtp.receiver1", 1, 0, false},  {"smtp.receiver2", 1, 0, false},  {"smtp.receiver3", 1, 0, false},
		{"smtp.receiver4", 1, 0, false},  {"smtp.status", 1, 0, false},
	};
	std::vector<found> values;
	std::string action;
	bool status = false;
	for (const smtp_key &k : k_keys) {
		found f = look_up(request, k.key, 64);
		if (!f.present)
			continue;
		int64_t n = 0;
		if (k.minimum <= k.maximum) {
			if (service_parse_number(f.value.c_str(), k.minimum, k.maximum, &n) != 0) {
				CAMD_LOG(CLOG_ERROR, "service_set_smtp, %s=%s failed!\n", k.key, f.value.c_str());
				return -1;
			}
			// Replaced before the echo below, so here the client sees the stored form:
			// smtp.port=0x19 is answered as 25.
			f.value = std::to_string(n);
		}
		if (k.not_empty && f.value.empty()) {
			CAMD_LOG(CLOG_ERROR, "service_set_smtp, %s=value[%d] strlen is 0 failed!\n", k.key, 0);
			return -1;
		}
		cgih_append_line(output, output_size, f.key.c_str(), f.value.c_str());
		if (f.key == "smtp.action") {
			action = f.value;
			continue;
		}
		if (f.key == "smtp.status") {
			if (f.value == "get") {
				status = true;
				break;
			}
			continue;
		}
		values.push_back(std::move(f));
	}
	bool changed = false;
	if (store_all(values, "service_set_smtp, nvram set failed", &changed) != 0)
		return -1;
	// The action waits until the values are in the store. Any non-empty action, even an unknown
	// word, takes precedence over a status request in the same call.
	if (!action.empty()) {
		if (action == "send")
			smtp_test_mail();
	} else if (status) {
		// Adds a second smtp.status line with the text of the last mail; the first one is the echo
		// of "get".
		cgih_append_line(output, output_size, "smtp.status", smtp_status_text().c_str());
	}
	// Pure action or status requests skip the log entry, the commit and the reload.
	if (!values.empty()) {
		if (changed)
			add_log(connection, client_ip, "Update SMTP Settings");
		cgih_store_commit();
		device_action_smtp_reload();
	}
	return 0;
}

int32_t service_set_sdcard_param(connection_data *, parser_data *request, const char *, const char *, int32_t,
				 char *output, int32_t output_size)
{
	static const record_target k_sd = {"service_set_sdcard_param", 0, "sd.", false};
	return set_record_target(k_sd, request, output, output_size);
}

int32_t service_set_samba_param(connection_data *, parser_data *request, const char *, const char *, int32_t,
				char *output, int32_t output_size)
{
	static const record_target k_share = {"service_set_samba_param", 1, "samba.", true};
	return set_record_target(k_share, request, output, output_size);
}

int32_t cgih_service(connection_data *connection, parser_data *request, const char *client_ip, const char *path,
			int32_t keep_alive, int32_t level)
{
	if (!connection) {
		CAMD_LOG(CLOG_ERROR, "cgih_service failed! connection_data is NULL!\n");
		return -1;
	}
	// A 0 means the request was dealt with as a read, so the setter table must not run on it as
	// well.
	if (cgih_is_get_nvram_data(connection, request, client_ip, path, keep_alive, CGIH_FILE_SERVICE, 0) == 0)
		return -1;
	return cgih_run_setter_table(k_table, connection, request, client_ip, path, keep_alive, level);
}
