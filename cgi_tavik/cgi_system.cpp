/*
 * cgi_system.cpp - the "system" CGI.
 *
 * Sections: small helpers; checks and time parsing; device summary; system
 * log actions and query; setters (login notices, device, time, holidays,
 * OSD, users); the handler.
 */
#include "cgi_tavik/cgi_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <cctype>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cgi_tavik/cgi_service.h"
#include "cgi_tavik/cgi_neighbours.h"
#include "common_functions/camd_version.h"
#include "common_functions/common_function.h"
#include "common_functions/common_log.h"
#include "component/core/accounts.h"
#include "component/image/hal_osd.h"
#include "component/media/protocol_http.h"
#include "component/core/system_logdb.h"
#include "platform/platform.h"

namespace {

/* ================================ helpers ================================ */

std::string g_zoneinfo_dir = SYSTEM_ZONEINFO_DIR;
// These path variables start at the built-in defaults and are read afresh at each use, so a change
// by system_test_set_paths takes effect with the next call.
std::string g_zone_table = SYSTEM_ZONE_TABLE;
std::string g_localtime = SYSTEM_LOCALTIME;
std::string g_tz_file = SYSTEM_TZ_FILE;

// A null connection and a connection without a login both give "", so the result can go straight
// into a log record as a C string.
const char *login_user(connection_data *connection)
{
	const char *u = connection ? http_get_login_user(connection) : nullptr;
	return u ? u : "";
}

// The result of queueing is dropped on purpose of the signature: a record that cannot be queued
// does not change the answer to the request.
void add_log(connection_data *connection, const char *client_ip, const std::string &text)
{
	cgi_service_add_system_log(SYSDB_TYPE_SYSTEM, client_ip ? client_ip : "", login_user(connection), text.c_str(), "");
}

// A failed read and an empty stored value both come back as "", so callers cannot tell a missing
// key from an empty one.
std::string stored(const char *key, int32_t size = 512)
{
	std::string v(static_cast<size_t>(size), '\0');
	if (cgih_store_get(key, v.data(), size) != 0)
		return "";
	// The buffer was filled with zeros up to size. Without this cut the string would keep its full
	// length and compare unequal to the same text from a request.
	v.resize(strlen(v.c_str()));
	return v;
}

/* A request value as an int32 switch or count: 0 unless the whole text is a
 * number of that range (never a partial or wrapped reading). */
int32_t to_int(const char *text)
{
	// Text that does not parse counts as 0: "1" gives 1, while "12x" or a number beyond 32 bits
	// gives 0. Callers that must refuse bad text use common_parse_int directly.
	int64_t v = 0;
	return common_parse_int(text, INT32_MIN, INT32_MAX, &v) == 0 ? static_cast<int32_t>(v) : 0;
}

// The time parsers call this before sscanf, because %2d by itself would also take a blank or a
// sign. The length must match exactly, so shorter or longer text fails too.
bool all_digits(const char *text, size_t length)
{
	if (strlen(text) != length)
		return false;
	for (size_t i = 0; i < length; i++)
		if (text[i] < '0' || text[i] > '9')
			return false;
	return true;
}

/* Local calendar time to seconds (daylight saving decided by the library). */
bool local_seconds(int year, int month, int day, int hour, int minute, int second, int64_t *out)
{
	// struct tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
	struct tm t {};
	t.tm_year = year - 1900;
	t.tm_mon = month - 1;
	t.tm_mday = day;
	t.tm_hour = hour;
	t.tm_min = minute;
	t.tm_sec = second;
	// With 0 here a summer date would be read as standard time and come out an hour off in zones
	// with daylight saving.
	t.tm_isdst = -1;
	time_t s = mktime(&t);
	// mktime reports failure as -1, which is also the value of the second before the epoch; that
	// one instant is therefore refused as well.
	if (s == static_cast<time_t>(-1))
		return false;
	*out = s;
	return true;
}

/* A quoted JSON string of text; bytes that are no UTF-8 become U+FFFD. */
std::string json_text(const char *text)
{
	// The default error handler of dump throws on bytes that are not UTF-8, and a single such log
	// record would then spoil the whole reply. Valid non-ASCII text is passed through unescaped.
	try {
		return nlohmann::json(std::string(text ? text : ""))
			.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
	} catch (...) {
		// An exception, such as one for lack of memory, gives an empty JSON string, so the array
		// being built around it stays well formed.
		return "\"\"";
	}
}

/* Writes text to path through a new file renamed into place (a planted link
 * at path is replaced, never followed). */
bool write_file_atomic(const std::string &path, const std::string &text)
{
	// The temporary file sits beside path, so the rename stays within one directory and replaces
	// the old file in a single step. A reader sees the old text or the new text, not half of it.
	std::string tmp = path + ".tmp";
	// O_EXCL below fails on an existing name, so a file left over from an interrupted run has to
	// go first.
	unlink(tmp.c_str());
	int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
	if (fd < 0)
		return false;
	// A short write, for example on a full file system, counts as a failure; the old file at path
	// then stays in place.
	bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
	// close comes first in the expression so that the descriptor is released even after a failed
	// write. Its own result counts too, since a write error may show up only at that point.
	ok = close(fd) == 0 && ok;
	if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
		unlink(tmp.c_str());
		return false;
	}
	return true;
}

/* Points link at target through a new link renamed into place. */
bool replace_symlink(const std::string &target, const std::string &link)
{
	// symlink cannot overwrite an existing name. Building the new link under another name and
	// renaming it means link does not go missing in between, and it keeps its old target if a step
	// fails.
	std::string tmp = link + ".tmp";
	unlink(tmp.c_str());
	if (symlink(target.c_str(), tmp.c_str()) != 0)
		return false;
	if (rename(tmp.c_str(), link.c_str()) != 0) {
		// system_apply_time logs errno after a failure, and the unlink could overwrite it, so the
		// cause of the failed rename is kept across the clean-up.
		int e = errno;
		unlink(tmp.c_str());
		errno = e;
		return false;
	}
	return true;
}

/* The caller may clear, flood, download or query the system log: operator
 * or administrator. */
bool log_action_allowed(int32_t level) { return level == 1 || level == 2; }

/* The accounts as this face reaches the configuration store. */
const accounts_store k_accounts = {
	.get = cgih_store_get,
	.set = cgih_store_set,
	.commit = cgih_store_commit,
	.reload = cgi_service_post_reload_accounts,
};

/* A device value as it is stored: the switches and the OSD position and
 * size indexes as numbers within their range, the camera name (drawn on the
 * video too) without control characters, the rest as given. false when
 * refused. */
bool device_value(const char *key, const char *value, std::string *store)
{
	// The keys listed here take a number within their range; a key outside the table skips the
	// loop and is handled as text. system_set_device calls this function twice per key, first to
	// check and then to get the form to store.
	static const struct {
		const char *key;
		int64_t minimum, maximum;
	} numbers[] = {
		{"device.nameosd", 0, 1},   {"device.timeosd", 0, 1},	{"device.osdposition", 0, 3},
		{"CAM_OSD_SIZE_1", 0, 3},   {"CAM_OSD_SIZE_2", 0, 3},	{"CAM_OSD_SIZE_3", 0, 3},
		{"CAM_OSD_SIZE_4", 0, 3},
	};
	for (const auto &r : numbers) {
		if (strcmp(key, r.key) != 0)
			continue;
		int64_t n = 0;
		// A refusal leaves *store untouched. On success the number is written out again from its
		// value, so the store holds plain decimal digits whatever spelling the request used.
		if (common_parse_int(value, r.minimum, r.maximum, &n) != 0)
			return false;
		*store = std::to_string(n);
		return true;
	}
	if (strcmp(key, "device.name") == 0 && common_has_control_char(value, nullptr))
		return false;
	*store = value;
	return true;
}

} // namespace

/* ================================ checks ================================ */

int32_t system_is_valid_timezone(const char *name)
{
	// The limit of 63 characters matches the cut system_set_time makes on its values. A leading
	// slash is refused because the name is appended to the zone directory.
	if (!name || !*name || name[0] == '/' || strlen(name) > 63)
		return 0;
	/* Zone names are letters, digits and "_+-/"; no "." at all keeps any
	 * ".." component out. */
	for (const char *p = name; *p; p++) {
		// isalnum is undefined for negative values, which a plain char can hold for bytes above
		// 127, hence the unsigned copy.
		unsigned char c = static_cast<unsigned char>(*p);
		if (!isalnum(c) && c != '_' && c != '+' && c != '-' && c != '/')
			return 0;
	}
	std::ifstream table(g_zone_table);
	// Without a readable zone table no name can be confirmed, so each one is refused.
	if (!table)
		return 0;
	bool listed = false;
	std::string line;
	while (!listed && std::getline(table, line)) {
		/* "Z <zone> ..." and "L <target> <link>" lines name the zones. */
		if (line.size() < 3 || line[1] != ' ' || (line[0] != 'Z' && line[0] != 'L'))
			continue;
		size_t a = 2;
		// For "L Europe/London GB" the first space after the target is at index 15, so the link
		// name compared below is "GB". For a line such as "Z Europe/Paris 0:9:21 ..." the text
		// before that space is the zone itself.
		size_t b = line.find(' ', a);
		std::string first = line.substr(a, b == std::string::npos ? std::string::npos : b - a);
		if (line[0] == 'Z') {
			listed = first == name;
		} else if (b != std::string::npos) {
			size_t c = line.find(' ', b + 1);
			// On a link line just the link's own name is compared; the target does not count as
			// listed by this line.
			listed = line.substr(b + 1, c == std::string::npos ? std::string::npos : c - b - 1) == name;
		}
	}
	if (!listed)
		return 0;
	std::string path = g_zoneinfo_dir + "/" + name;
	// The table may name zones whose data file is not installed. The name becomes the target of
	// the local time link, so the file has to be readable as well.
	return access(path.c_str(), R_OK) == 0 ? 1 : 0;
}

// Returns 0 with the local time as seconds, or -1. Two forms are taken: 14 digits with a full
// year, or 12 digits with a two-digit year; *seconds is left alone on failure.
int32_t system_parse_log_time(const char *text, int64_t *seconds)
{
	if (!text || !seconds)
		return -1;
	int year, month, day, hour, minute, second;
	if (all_digits(text, 14)) {
		if (sscanf(text, "%4d%2d%2d%2d%2d%2d", &year, &month, &day, &hour, &minute, &second) != 6)
			return -1;
	} else if (all_digits(text, 12)) {
		if (sscanf(text, "%2d%2d%2d%2d%2d%2d", &year, &month, &day, &hour, &minute, &second) != 6)
			return -1;
		// Two-digit years belong to 2000-2099: "240229120000" is 29 February 2024, 12:00:00.
		year += 2000;
	} else {
		return -1;
	}
	// Hours, minutes and seconds need no lower bound, because the text was checked to be digits
	// and cannot give a negative number.
	if (year < 1970 || year > 3000 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
	    minute > 59 || second > 59)
		return -1;
	return local_seconds(year, month, day, hour, minute, second, seconds) ? 0 : -1;
}

// Stricter than system_parse_log_time: just the 14-digit form is taken, and a refusal is logged
// here, so the caller returns without a message of its own.
int32_t system_parse_manual_time(const char *text, int64_t *seconds)
{
	if (!text || !seconds)
		return -1;
	int f[6];
	if (!all_digits(text, 14) || sscanf(text, "%4d%2d%2d%2d%2d%2d", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]) != 6) {
		CAMD_LOG(CLOG_ERROR, "system_set_time, time.manual=%s failed!\n", text);
		return -1;
	}
	if (f[0] < 1970 || f[0] > 3000 || f[1] < 1 || f[1] > 12 || f[2] < 1 || f[2] > 31 || f[3] > 23 || f[4] > 59 ||
	    f[5] > 59) {
		CAMD_LOG(CLOG_ERROR, "system_set_time, time.manual=%s out of range!\n", text);
		return -1;
	}
	struct tm t {};
	// The format has no separators, which not each strptime can split. If it fails, the six
	// numbers already read are laid out with separators and parsed again: 20240305070809 becomes
	// "2024/03/05 07:08:09".
	if (!strptime(text, "%Y%m%d%H%M%S", &t)) {
		char ptime[64];
		snprintf(ptime, sizeof ptime, "%04d/%02d/%02d %02d:%02d:%02d", f[0], f[1], f[2], f[3], f[4], f[5]);
		printf("ptime=%s , manual_value=%s\n", ptime, text);
		// The failed attempt may have filled some fields, so the structure is cleared before the
		// second one.
		t = {};
		if (!strptime(ptime, "%Y/%m/%d %H:%M:%S", &t)) {
			CAMD_LOG(CLOG_ERROR, "system_set_time, time.manual=%s parse failed!\n", text);
			return -1;
		}
	}
	// The text does not say whether daylight saving applies, so mktime decides it from the zone
	// rules.
	t.tm_isdst = -1;
	time_t s = mktime(&t);
	if (s == static_cast<time_t>(-1)) {
		CAMD_LOG(CLOG_ERROR, "system_set_time, time.manual=%s parse failed!\n", text);
		return -1;
	}
	*seconds = s;
	return 0;
}

// A null argument restores the default of that path, so a call with four nulls undoes an earlier
// test set-up.
void system_test_set_paths(const char *zoneinfo_dir, const char *zone_table, const char *localtime,
			   const char *tz_file)
{
	g_zoneinfo_dir = zoneinfo_dir ? zoneinfo_dir : SYSTEM_ZONEINFO_DIR;
	g_zone_table = zone_table ? zone_table : SYSTEM_ZONE_TABLE;
	g_localtime = localtime ? localtime : SYSTEM_LOCALTIME;
	g_tz_file = tz_file ? tz_file : SYSTEM_TZ_FILE;
}

namespace {

/* ================================ device summary ================================ */

void reply_server_summary(connection_data *connection, int32_t keep_alive)
{
	// A row without a key must have its own branch by name in the loop below, ahead of the store
	// lookup, since that lookup and the boot_time test both use the key.
	static const struct {
		const char *name;
		const char *key; /* none: computed */
	} rows[] = {
		{"mac", "ethaddr"},
		{"time", nullptr},
		{"model", "MODEL_TYPE"},
		{"logo", "WEB_LOGO"},
		{"software_version", nullptr},
		{"ccd_version", "CCDVERSION"},
		{"pt_version", "PTVERSION"},
		{"io_version", "IOVERSION"},
		{"pan_version", "PanVERSION"},
		{"tilt_version", "TiltVERSION"},
		{"boot_time", "boot_time"},
	};
	char text[4096] = "";
	int32_t result = 0;
	for (const auto &r : rows) {
		char value[512] = "";
		if (strcmp(r.name, "time") == 0) {
			time_t now = time(nullptr);
			struct tm t {};
			localtime_r(&now, &t);
			strftime(value, sizeof value, "%Y/%m/%d %H:%M:%S %a %Z", &t);
		} else if (strcmp(r.name, "software_version") == 0) {
			snprintf(value, sizeof value, "%s", CAMD_VERSION);
		} else if (cgih_store_get(r.key, value, sizeof value) != 0) {
			// boot_time is optional and its row is just left out. Any other missing key ends the
			// list with "?" as its value and result -1: without WEB_LOGO the reply holds mac,
			// time, model and logo, and nothing after.
			if (strcmp(r.key, "boot_time") == 0)
				continue;
			cgih_append_line(text, sizeof text, r.name, "?");
			result = -1;
			break;
		}
		cgih_append_line(text, sizeof text, r.name, value);
	}
	cgih_reply_status(connection, keep_alive, result, text);
}

/* ================================ system log ================================ */

void log_download(connection_data *connection, const char *client_ip, int32_t keep_alive)
{
	// The name is taken from the monotonic clock in microseconds and tried again until no such
	// file exists, so two downloads do not share one copy.
	char path[64];
	do
		snprintf(path, sizeof path, "/tmp/tmp_db_%lld", static_cast<long long>(common_get_monotonic_us()));
	while (common_is_file_exist(path));
	/* A copy that failed must not be answered as a download. */
	if (sysdb_copy_db_file(path) != 0) {
		// A failed copy may have left part of a file behind.
		unlink(path);
		cgih_reply_status(connection, keep_alive, -1, nullptr);
		return;
	}
	char header[1024];
	int32_t n = http_make_response_header(header, sizeof header, 200, keep_alive, 0, "LogDB", 1, "", nullptr);
	if (n > 0)
		http_send(connection, header, n);
	http_send_file(connection, path, 0, 0);
	unlink(path);
	// This record is added after the copy was taken, so the downloaded database does not contain
	// its own download.
	add_log(connection, client_ip, "Download LogDB");
}

void log_testing(connection_data *connection, int32_t keep_alive, const char *count_text)
{
	/* Each test record pushes a real one out of the bounded log. */
	int64_t count = 0;
	// A count out of range is refused as a whole, not cut down to the limit, so the log is left as
	// it was.
	if (common_parse_int(count_text, 0, SYSTEM_LOG_TESTING_MAX, &count) != 0) {
		CAMD_LOG(CLOG_WARN, "SystemCGI: log.testing=%s refused\n", count_text);
		cgih_reply_status(connection, keep_alive, -1, nullptr);
		return;
	}
	int32_t n = static_cast<int32_t>(count);
	// The numbers are just filler that makes the test records differ, so a small generator seeded
	// from the clock is enough.
	std::minstd_rand rng(static_cast<uint32_t>(common_get_monotonic_us()));
	int64_t start = common_get_monotonic_us();
	for (int32_t i = 0; i < n; i++) {
		char text[32];
		snprintf(text, sizeof text, "Rand:%d", static_cast<int>(rng() & 0x7fffffff));
		// The records go straight to the database, not through add_log and its queue, so the
		// measured time is that of the inserts themselves.
		sysdb_insert_log_with_time(time(nullptr), SYSDB_TYPE_SYSTEM, "", "", text, "");
	}
	long long used = static_cast<long long>(common_get_monotonic_us() - start);
	char text[160];
	// The average is in whole milliseconds: 50 records in 120000 us give 120000 / 50 / 1000 = 2. A
	// count of 0 is allowed and must not reach the division.
	snprintf(text, sizeof text, "count=%d\r\nuse_time=%lld us\r\nAVR time=%lld ms\r\n", n, used,
		 n ? used / n / 1000 : 0LL);
	cgih_reply_status(connection, keep_alive, 0, text);
}

// Sends the matching records as JSON piece by piece, so the length of the reply is not bound by a
// buffer. Each exit after the header has to leave a complete JSON object behind.
void log_query(connection_data *connection, parser_data *request, int32_t keep_alive)
{
	int32_t type = to_int(cgih_get_param(request, "log.type"));
	int64_t from = 0, to = 0;
	bool bounds_ok = true;
	// A missing or empty bound stays 0. Both bounds are parsed even if the first is bad, so each
	// bad one is logged.
	for (auto [key, out] : {std::pair{"log.time_start", &from}, std::pair{"log.time_end", &to}}) {
		const char *v = cgih_get_param(request, key);
		if (v && *v && system_parse_log_time(v, out) != 0) {
			CAMD_LOG(CLOG_ERROR, "SystemCGI: bad %s=%s\n", key, v);
			bounds_ok = false;
		}
	}
	int32_t max = SYSTEM_LOG_QUERY_DEFAULT;
	if (const char *v = cgih_get_param(request, "log.max_record")) {
		int64_t m = 0;
		if (common_parse_int(v, INT64_MIN, INT64_MAX, &m) != 0)
			m = 0;
		// The negative test comes first, so -1 asks for the largest number of records, not the
		// smallest. Text that is no number was turned into 0 above and gets the minimum; a missing
		// parameter keeps the default.
		max = m < 0 || m > SYSTEM_LOG_QUERY_MAX ? SYSTEM_LOG_QUERY_MAX
			: m < SYSTEM_LOG_QUERY_MIN	   ? SYSTEM_LOG_QUERY_MIN
							   : static_cast<int32_t>(m);
	}
	int32_t offset = to_int(cgih_get_param(request, "log.offset"));
	if (offset < 0)
		offset = 0;

	char header[2048];
	// The header goes out before the query runs, so a failed query can no longer change the HTTP
	// status; it is reported as "result":-1 in the body.
	int32_t n = http_make_response_header(header, sizeof header, 200, keep_alive, HTTP_CONTENT_JSON, nullptr, 0, "",
					      nullptr);
	if (n > 0)
		http_send(connection, header, n);

	// Bad bounds skip the query and share the failure reply with a query that could not run.
	sysdb_query_result *res = bounds_ok ? sysdb_query_log_by_condition(type, from, to, max, offset) : nullptr;
	char text[512];
	if (!res) {
		CAMD_LOG(CLOG_ERROR, "SystemCGI: Get Log data failed!\n");
		snprintf(text, sizeof text,
			 "{\r\n  \"result\":-1,\r\n  \"recordsTotal\": 0,\r\n  \"log_type\": %d,\r\n  \"max_records\": %u,\r\n"
			 "  \"offset\": %u,\r\n  \"data\": [\r\n    ]\r\n}",
			 type, static_cast<unsigned>(max), static_cast<unsigned>(offset));
		http_send(connection, text, static_cast<int32_t>(strlen(text)));
		return;
	}
	snprintf(text, sizeof text,
		 "{\r\n  \"result\":0,\r\n  \"recordsTotal\": %d,\r\n  \"log_type\": %d,\r\n  \"max_records\": %u,\r\n"
		 "  \"offset\": %u,\r\n  \"data\": [\r\n",
		 sysdb_get_query_total_count(res), type, static_cast<unsigned>(max), static_cast<unsigned>(offset));
	http_send(connection, text, static_cast<int32_t>(strlen(text)));
	bool first = true;
	// first_step is the outcome of moving to the first record. When it is 0 a record is ready to
	// read, which is why the loop reads before it steps on.
	if (res->first_step == 0) {
		do {
			sysdb_log_record rec{};
			// A record that cannot be read ends the list early; the closing brackets are still
			// sent, so the client gets valid JSON.
			if (sysdb_get_record(res, &rec) != 0)
				break;
			char date[32] = "";
			time_t when = static_cast<time_t>(rec.date);
			struct tm t {};
			localtime_r(&when, &t);
			strftime(date, sizeof date, "%Y/%m/%d %H:%M:%S", &t);
			// The comma goes in front of each element but the first, so no trailing comma is left
			// however the loop ends. Text columns pass through json_text because they may hold
			// quotes or broken UTF-8; the numbers are plain digits and are quoted by hand.
			std::string element = std::string(first ? "" : ",\r\n") + "    [\r\n      \"" +
					      std::to_string(rec.number) + "\",\r\n      " + json_text(date) +
					      ",\r\n      \"" + std::to_string(rec.type) + "\",\r\n      " +
					      json_text(rec.type_name) + ",\r\n      " + json_text(rec.ip) + ",\r\n      " +
					      json_text(rec.user) + ",\r\n      " + json_text(rec.text) + ",\r\n      " +
					      json_text(rec.link) + " \r\n    ]";
			first = false;
			http_send(connection, element.data(), static_cast<int32_t>(element.size()));
		} while (sysdb_query_next_record(res) == 0);
	}
	static const char tail[] = "\r\n  ]\r\n}\r\n";
	http_send(connection, tail, sizeof tail - 1);
	sysdb_free_query_result(res);
}

/* ================================ setters: shared ================================ */

const char *const k_user_keys[] = {
	"user.account0",  "user.account1",  "user.account2",  "user.account3",  "user.account4",
	"user.account5",  "user.account6",  "user.account7",  "user.account8",  "user.account9",
	"user.password0", "user.password1", "user.password2", "user.password3", "user.password4",
	"user.password5", "user.password6", "user.password7", "user.password8", "user.password9",
	"user.group0",    "user.group1",    "user.group2",    "user.group3",    "user.group4",
	"user.group5",    "user.group6",    "user.group7",    "user.group8",    "user.group9",
	"user.password_strength", "user.login_strength", "user.try_times", "user.block_time",
	"user.try_within_time",
};

/* Whether plain and raw firmware may be installed is the administrator's
 * choice alone. */
int32_t system_device_needs_admin(parser_data *request)
{
	return cgih_has_param_prefix(request, SYSTEM_PLAIN_UPGRADE_KEY, 1);
}

/* Accounts and the login policy (lock-out switch and limits) are the
 * administrator's: an operator could otherwise mint an administrator or
 * switch the lock-out off. */
int32_t system_user_needs_admin(parser_data *request)
{
	// Presence alone counts, whatever the value. system_set_user walks the same list, so a key
	// added to k_user_keys is accepted there and reserved for the administrator here in one step.
	for (const char *key : k_user_keys)
		if (cgih_get_param(request, key))
			return 1;
	return 0;
}

// The empty last entry ends the table, as it is passed on without a count. Rows for operators may
// carry an admin_check, which looks at the request and marks the ones that need an administrator
// after all.
const cgih_setter_entry g_system_table[] = {
	{.enabled = 1, .setter = system_user_check, .max_level = CGIH_LEVEL_VIEWER},
	{.enabled = 1, .setter = system_set_device, .max_level = CGIH_LEVEL_OPERATOR,
	 .admin_check = system_device_needs_admin},
	{.enabled = 1, .setter = system_set_time, .max_level = CGIH_LEVEL_OPERATOR},
	{.enabled = 1, .setter = system_set_time_holiday, .max_level = CGIH_LEVEL_OPERATOR},
	{.enabled = 1, .setter = system_set_osd, .max_level = CGIH_LEVEL_OPERATOR},
	{.enabled = 1, .setter = system_set_user, .max_level = CGIH_LEVEL_OPERATOR,
	 .admin_check = system_user_needs_admin},
	{},
};

/* Until the first account exists, the web may create that account (an
 * administrator with a password) and nothing else. */
const cgih_setter_entry g_first_use_table[] = {
	{.enabled = 1, .setter = system_set_first_account, .max_level = CGIH_LEVEL_ADMIN},
	{},
};

} // namespace

/* ================================ setters ================================ */

int32_t system_user_check(connection_data *connection, parser_data *request, const char *client_ip, const char *,
			  int32_t, char *output, int32_t output_size)
{
	// The setters share this guard and their results: -1 for refused or failed, 0 when none of
	// their keys came, 1 when something was done. system_set_user differs in that it answers 0
	// after a change too.
	if (!request || !output || output_size <= 0) {
		CAMD_LOG(CLOG_ERROR, "system_user_check failed! parser_data or pout_buf or buf_len is 0.\n");
		return -1;
	}
	static const char *const keys[] = {"user.check", "user.logout", "user.timeout"};
	static const char *const texts[] = {"User Login", "User Logout", "Timeout"};
	const char *text = nullptr;
	// Values other than "0" and "1" are passed over without an error. If several keys come
	// together each is echoed, but the first one names the log record: user.check with user.logout
	// is logged as "User Login".
	for (int i = 0; i < 3; i++) {
		const char *v = cgih_get_param(request, keys[i]);
		if (v && (strcmp(v, "0") == 0 || strcmp(v, "1") == 0)) {
			cgih_append_line(output, output_size, keys[i], v);
			if (!text)
				text = texts[i];
		}
	}
	if (!text)
		return 0;
	add_log(connection, client_ip, text);
	return 1;
}

int32_t system_set_device(connection_data *connection, parser_data *request, const char *client_ip, const char *,
			  int32_t, char *output, int32_t output_size)
{
	if (!request || !output || output_size <= 0) {
		CAMD_LOG(CLOG_ERROR, "system_set_device failed! parser_data or pout_buf or buf_len is 0.\n");
		return -1;
	}
	static const char *const keys[] = {
		"device.name",	      "device.telnet",	 "device.ipscan",     "device.ipscan_bypass", "device.debug_file",
		"device.debug_level", "device.nameosd",	 "device.timeosd",    "device.osdposition",   "CAM_OSD_SIZE_1",
		"CAM_OSD_SIZE_2",     "CAM_OSD_SIZE_3", "CAM_OSD_SIZE_4",	 SYSTEM_PLAIN_UPGRADE_KEY,
	};
	/* Every value is checked before any is applied, so a refused request
	 * changes nothing. */
	std::string value;
	for (size_t i = 0; i < std::size(keys); i++) {
		const char *v = cgih_get_param(request, keys[i]);
		if (!v || device_value(keys[i], v, &value))
			continue;
		// The reply to a refusal echoes the given parameters up to and including the refused one,
		// in the order of the key list.
		for (size_t j = 0; j <= i; j++)
			if (const char *e = cgih_get_param(request, keys[j]))
				cgih_append_line(output, output_size, keys[j], e);
		CAMD_LOG(CLOG_ERROR, "system_set_device, %s=%s is invalid!\n", keys[i], v);
		return -1;
	}
	bool stored_any = false;
	bool telnet = false;
	for (const char *key : keys) {
		const char *v = cgih_get_param(request, key);
		if (!v)
			continue;
		cgih_append_line(output, output_size, key, v);
		// This second call fetches the form to store. The on/off settings below then replace it
		// with their own "1" or "0".
		device_value(key, v, &value);
		const char *record = nullptr;
		// The two debug settings act on the running process at once and are not stored. A request
		// with nothing else therefore ends with 0 and without a commit.
		if (strcmp(key, "device.debug_file") == 0) {
			common_set_log_to_file(to_int(v));
			continue;
		}
		if (strcmp(key, "device.debug_level") == 0) {
			common_set_log_level(to_int(v));
			continue;
		}
		if (strcmp(key, "device.name") == 0) {
			record = "Update Device Name";
		} else if (strcmp(key, "device.telnet") == 0) {
			// Any non-zero number switches on and text that is no number switches off: "5" is
			// stored as "1", "abc" as "0".
			value = to_int(v) ? "1" : "0";
			record = "Update Telnet Setting";
			telnet = true;
		} else if (strcmp(key, "device.ipscan") == 0) {
			value = to_int(v) ? "1" : "0";
			record = "Update IPScan Setting";
		} else if (strcmp(key, "device.ipscan_bypass") == 0) {
			value = to_int(v) ? "1" : "0";
			record = "Update IPScan Bypass Setting";
		} else if (strcmp(key, SYSTEM_PLAIN_UPGRADE_KEY) == 0) {
			if (strcmp(v, "0") != 0 && strcmp(v, "1") != 0) {
				CAMD_LOG(CLOG_ERROR, "system_set_device, %s=%s is invalid!\n", key, v);
				return -1;
			}
			record = "Update Plain Upgrade Setting";
		}
		if (cgih_store_set(key, value.c_str()) != 0) {
			CAMD_LOG(CLOG_ERROR, "nvramc_set_data_by_key failed, %s=%s\n", key, value.c_str());
			return -1;
		}
		stored_any = true;
		// Keys without a record text, such as the OSD position and sizes, are stored without an
		// entry in the system log.
		if (record)
			add_log(connection, client_ip, record);
	}
	if (!stored_any)
		return 0;
	// One commit covers the whole request. The telnet command follows it and is the same whether
	// the switch was turned on or off.
	cgih_store_commit();
	if (telnet)
		cgih_run_fixed_command("/etc/init.d/S23telnetd start");
	return 1;
}

// Either part may be left out with a null pointer. The zone is joined to a directory and used as a
// link target, so the caller must have passed it through system_is_valid_timezone. manual_text
// serves the error message alone.
int32_t system_apply_time(const char *zone, const int64_t *clock, const char *manual_text)
{
	int32_t result = 0;
	if (zone) {
		std::string zone_path = g_zoneinfo_dir + "/" + zone;
		if (!replace_symlink(zone_path, g_localtime)) {
			CAMD_LOG(CLOG_ERROR, "system_set_time, soft link to: %s failed! Error: %s(%d)\n", zone_path.c_str(),
				 strerror(errno), errno);
			result = -1;
		}
		// The environment variable covers this process and the programs it starts, the file keeps
		// the setting outside the process. A failure of either is logged but leaves the result
		// alone; a failed link or clock gives -1.
		if (setenv("TZ", zone, 1) != 0)
			CAMD_LOG(CLOG_ERROR, "system_set_time, setenv TZ=%s failed!\n", zone);
		// In a TZ value the leading colon marks the rest as an implementation-defined name, which
		// the C library looks up as a zone file: ":Europe/Paris".
		if (!write_file_atomic(g_tz_file, std::string(":") + zone + "\n"))
			CAMD_LOG(CLOG_ERROR, "system_set_time, write %s failed! Error: %s(%d)\n", g_tz_file.c_str(),
				 strerror(errno), errno);
		// Makes the C library take up the new TZ now, so later local times in this process follow
		// the new zone.
		tzset();
	}
	if (clock) {
		struct timespec ts {};
		ts.tv_sec = static_cast<time_t>(*clock);
		if (plat_set_time_of_day(ts) != 0) {
			CAMD_LOG(CLOG_ERROR, "system_set_time, set time.manual=%s failed! Error: %s(%d)\n",
				 manual_text ? manual_text : "", strerror(errno), errno);
			result = -1;
		}
		cgih_run_fixed_command("/etc/init.d/K92setclock stop");
	}
	return result;
}

int32_t system_set_time(connection_data *connection, parser_data *request, const char *client_ip, const char *,
			int32_t, char *output, int32_t output_size)
{
	if (!request || !output || output_size <= 0) {
		CAMD_LOG(CLOG_ERROR, "system_set_time failed! parser_data or pout_buf or buf_len is 0.\n");
		return -1;
	}
	// The enumerators index keys, val and given alike, so their order must match the key list.
	enum { SYNC, SERVER, ZONE, MANUAL, COUNT };
	static const char *const keys[COUNT] = {"time.ntp_sync", "time.ntp_server", "time.ntp_timezone", "time.manual"};
	std::string val[COUNT];
	bool given[COUNT] = {};
	bool any = false;
	for (int i = 0; i < COUNT; i++) {
		const char *v = cgih_get_param(request, keys[i]);
		if (!v)
			continue;
		cgih_append_line(output, output_size, keys[i], v);
		// A key that is present but empty refuses the request; leaving the key out is the way to
		// keep a setting.
		if (!*v) {
			CAMD_LOG(CLOG_ERROR, "system_set_time, %s=value[%d] strlen is 0 failed!\n", keys[i], 0);
			return -1;
		}
		val[i] = std::string(v).substr(0, 63);
		given[i] = any = true;
	}
	if (!any)
		return 0;

	int64_t sync = 0;
	if (given[SYNC]) {
		/* 1 NTP, 0 manual: stored as that digit only. */
		if (common_parse_int(val[SYNC].c_str(), 0, 1, &sync) != 0) {
			CAMD_LOG(CLOG_ERROR, "system_set_time, time.ntp_sync=%s failed!\n", val[SYNC].c_str());
			return -1;
		}
		// Whatever spelling was parsed, the store gets "0" or "1", and the comparison with the old
		// value below works on that form.
		val[SYNC] = std::to_string(sync);
		CAMD_LOG(CLOG_DEBUG, "system_set_time, time.ntp_sync=%ld\n", static_cast<long>(sync));
	}
	if (given[ZONE]) {
		/* Only a zone the zone table names; never a path of the caller's. */
		if (!system_is_valid_timezone(val[ZONE].c_str())) {
			CAMD_LOG(CLOG_ERROR, "system_set_time, access tzfile: %s failed! Error: %s(%d)\n", val[ZONE].c_str(),
				 "not a zone of the zone table", ENOENT);
			return -1;
		}
	}
	int64_t manual = 0;
	// Parsed before anything is stored, so a bad time refuses the request with the settings
	// unchanged. The parser has already logged the reason.
	if (given[MANUAL] && system_parse_manual_time(val[MANUAL].c_str(), &manual) != 0)
		return -1;

	// The old values have to be read before the store is written: they decide whether a change is
	// logged, and old_sync also decides about the NTP client further down.
	std::string old_sync = stored("time.ntp_sync");
	std::string old_server = stored("time.ntp_server");
	if ((given[SYNC] || given[SERVER]) && (val[SYNC] != old_sync || val[SERVER] != old_server))
		add_log(connection, client_ip, "Update NTP Settings");
	if (given[ZONE] && val[ZONE] != stored("time.ntp_timezone"))
		add_log(connection, client_ip, "Update Time Zone Settings, " + val[ZONE]);
	if (given[MANUAL])
		add_log(connection, client_ip, "Manual Time Settings, " + val[MANUAL]);

	for (int i = 0; i < COUNT; i++) {
		if (!given[i])
			continue;
		CAMD_LOG(CLOG_DEBUG, "network_set_time, nvram set: %s=%s\n", keys[i], val[i].c_str());
		if (cgih_store_set(keys[i], val[i].c_str()) != 0) {
			CAMD_LOG(CLOG_ERROR, "system_set_time, nvram set failed, %s=%s\n", keys[i], val[i].c_str());
			return -1;
		}
	}

	int64_t *clock = given[MANUAL] ? &manual : nullptr;
	int32_t result = system_apply_time(given[ZONE] ? val[ZONE].c_str() : nullptr, clock, val[MANUAL].c_str());
	if (given[SYNC] || given[SERVER]) {
		/* A server change alone keeps the stored sync switch. */
		long effective = given[SYNC] ? static_cast<long>(sync) : strtol(old_sync.c_str(), nullptr, 0);
		cgih_run_fixed_command(effective ? "/etc/init.d/S47ntpclient restart" : "/etc/init.d/S47ntpclient stop");
	}
	if (result != 0)
		return -1;
	// Reached only when the zone link and the clock were accepted; the time zone label is
	// refreshed after the new settings are committed.
	cgih_store_commit();
	cgi_hook_onvif_update_timezone_label();
	return 1;
}

namespace {

// A time field of -1 means not set. given marks a holiday the request touches, and just those are
// written back.
struct holiday {
	int32_t enable = 0;
	std::string name;
	int32_t start[4] = {-1, -1, -1, -1}; /* month, day, hour, minute */
	int32_t end[4] = {-1, -1, -1, -1};
	bool given = false;
};

// The text is month, day, hour and minute, two digits each. Fields that cannot be read keep -1, so
// "0704" gives 7, 4, -1, -1 and holiday_time_valid refuses it.
void parse_holiday_time(const char *text, int32_t f[4])
{
	f[0] = f[1] = f[2] = f[3] = -1;
	if (text)
		sscanf(text, "%2d%2d%2d%2d", &f[0], &f[1], &f[2], &f[3]);
}

// Month and day may be 0, so 00000000 passes. The day is not compared with the length of the
// month.
bool holiday_time_valid(const int32_t f[4])
{
	return f[0] >= 0 && f[0] <= 12 && f[1] >= 0 && f[1] <= 31 && f[2] >= 0 && f[2] <= 23 && f[3] >= 0 && f[3] <= 59;
}

// Gives a number for ordering two times within one year, not a true distance, since each month
// counts as 31 days (44640 minutes). 31 January 23:59 gives 90719 and 1 February 00:00 gives
// 90720, so the order holds.
int32_t holiday_minutes(const int32_t f[4]) { return f[0] * 44640 + f[1] * 1440 + f[2] * 60 + f[3]; }

// The reverse of parse_holiday_time. Unset fields survive the round trip: four times -1 is written
// as "-1-1-1-1", and reading two characters at a time gives -1 again.
std::string holiday_time_text(const int32_t f[4])
{
	char t[32];
	snprintf(t, sizeof t, "%02d%02d%02d%02d", f[0], f[1], f[2], f[3]);
	return t;
}

/* Stores value under key when it differs: 1 changed, 0 equal, -1 failed. */
int32_t store_counted(const std::string &key, const std::string &value)
{
	// An equal value is not written again and does not count, so the caller can tell a real change
	// from a repeated request. A missing key equals an empty value here.
	if (stored(key.c_str(), 256) == value)
		return 0;
	return cgih_store_set(key.c_str(), value.c_str()) == 0 ? 1 : -1;
}

} // namespace

int32_t system_set_time_holiday(connection_data *connection, parser_data *request, const char *client_ip,
				const char *, int32_t, char *output, int32_t output_size)
{
	if (!request || !output || output_size <= 0) {
		CAMD_LOG(CLOG_ERROR, "system_set_time_holiday failed! parser_data or pout_buf or buf_len is 0.\n");
		return -1;
	}
	// The stored holidays are loaded first and the request is laid over them. A request that sends
	// just a new end time is thus checked against the stored start.
	holiday h[12];
	for (int i = 0; i < 12; i++) {
		std::string n = std::to_string(i);
		h[i].enable = to_int(stored(("time.holiday" + n).c_str()).c_str());
		h[i].name = stored(("time.holiday_name" + n).c_str(), 256);
		parse_holiday_time(stored(("time.holiday_start" + n).c_str()).c_str(), h[i].start);
		parse_holiday_time(stored(("time.holiday_end" + n).c_str()).c_str(), h[i].end);
	}
	int32_t result = 0;
	// An error does not leave this loop, so the later parameters are still echoed in the reply.
	// Nothing is stored until the loop has ended without an error.
	for (int i = 0; i < 12; i++) {
		std::string n = std::to_string(i);
		std::string k_enable = "time.holiday" + n, k_name = "time.holiday_name" + n;
		std::string k_start = "time.holiday_start" + n, k_end = "time.holiday_end" + n;
		if (const char *v = cgih_get_param(request, k_enable.c_str())) {
			cgih_append_line(output, output_size, k_enable.c_str(), v);
			h[i].enable = to_int(v) != 0;
			h[i].given = true;
		}
		// In the tuple the arrays become pointers into h[i], so parsing through fields changes the
		// holiday itself although the tuple is a copy.
		for (auto [key, fields, word] : {std::tuple{&k_start, h[i].start, "start"}, std::tuple{&k_end, h[i].end, "end"}}) {
			const char *v = cgih_get_param(request, key->c_str());
			if (!v)
				continue;
			cgih_append_line(output, output_size, key->c_str(), v);
			parse_holiday_time(v, fields);
			if (!holiday_time_valid(fields)) {
				CAMD_LOG(CLOG_ERROR, "Holiday #%d %s parameters is invaild, %02d/%02d %02d:%02d\n", i, word,
					 fields[0], fields[1], fields[2], fields[3]);
				result = -1;
			}
			h[i].given = true;
		}
		// The start must lie before the end; equal times are refused, and so is an enabled holiday
		// with both times unset. A holiday cannot run over the turn of the year. Enabled holidays
		// the request does not mention are checked as well.
		if (result == 0 && h[i].enable && holiday_minutes(h[i].start) >= holiday_minutes(h[i].end)) {
			CAMD_LOG(CLOG_ERROR,
				 "Holiday #%d start and end parameters is invaild, start: %02d/%02d %02d:%02d, end: "
				 "%02d/%02d %02d:%02d\n",
				 i, h[i].start[0], h[i].start[1], h[i].start[2], h[i].start[3], h[i].end[0], h[i].end[1],
				 h[i].end[2], h[i].end[3]);
			result = -1;
		}
		if (const char *v = cgih_get_param(request, k_name.c_str())) {
			cgih_append_line(output, output_size, k_name.c_str(), v);
			if (common_has_control_char(v, nullptr)) {
				CAMD_LOG(CLOG_ERROR, "Holiday #%d name holds a control character\n", i);
				result = -1;
			}
			// The name is cut to 192 bytes, which leaves room in the 256-byte reads used when it
			// is loaded and compared again.
			h[i].name = std::string(v).substr(0, 192);
			h[i].given = true;
		}
	}
	const char *master = cgih_get_param(request, "time.holiday");
	if (result != 0) {
		if (master)
			cgih_append_line(output, output_size, "time.holiday", master);
		return -1;
	}
	int32_t changes = 0;
	bool any = false;
	// A touched holiday is handled as a whole, with its four values, but store_counted writes just
	// those that differ.
	for (int i = 0; i < 12; i++) {
		if (!h[i].given)
			continue;
		any = true;
		std::string n = std::to_string(i);
		const std::pair<std::string, std::string> values[] = {
			{"time.holiday" + n, std::to_string(h[i].enable)},
			{"time.holiday_name" + n, h[i].name},
			{"time.holiday_start" + n, holiday_time_text(h[i].start)},
			{"time.holiday_end" + n, holiday_time_text(h[i].end)},
		};
		for (const auto &[key, value] : values) {
			int32_t r = store_counted(key, value);
			if (r < 0) {
				CAMD_LOG(CLOG_ERROR, "nvramc_set_data_by_key failed, %s=%s\n", key.c_str(), value.c_str());
				return -1;
			}
			changes += r;
		}
	}
	if (master) {
		any = true;
		cgih_append_line(output, output_size, "time.holiday", master);
		if (cgih_store_set("time.holiday", to_int(master) ? "1" : "0") != 0) {
			CAMD_LOG(CLOG_ERROR, "nvramc_set_data_by_key failed, %s=%s\n", "time.holiday", master);
			return -1;
		}
		// The main switch counts as a change even when its value is the same, so sending it always
		// leads to a log record.
		changes++;
	}
	if (!any)
		return 0;
	if (changes)
		add_log(connection, client_ip, "Update Holiday Settings");
	// The reload runs for any accepted holiday parameter, even if the stored values were already
	// equal and no record was made.
	cgi_hook_sevent_reload_holiday();
	return 1;
}

namespace {

const char *const k_osd_keys[] = {
	"osd.font",	    "osd.font.foreground", "osd.font.background", "osd.font.startx", "osd.font.starty",
	"osd.time",	    "osd.time.foreground", "osd.time.background", "osd.time.type",   "osd.time.startx",
	"osd.time.starty",  "osd.status",	   "osd.status.startx",	  "osd.status.starty", "osd.ptz",
	"osd.ptz.foreground", "osd.ptz.background", "osd.ptz.type",	  "osd.ptz.startx",  "osd.ptz.starty",
};
// The keys accepted when the request comes through /apply.cgi; they switch the same windows as
// osd.font and osd.time.
const char *const k_apply_osd_keys[] = {"CAM_OSD", "TIMER_OSD"};

// Ties the start of a parameter name to a window of hal_osd_win_param and the kind of item shown
// in it. The kind is not the window number: osd.ptz uses window 3 with kind 4.
struct osd_window_prefix {
	const char *prefix;
	int32_t window;
	int32_t kind;
};
const osd_window_prefix k_osd_windows[] = {
	{"osd.time", 0, 0}, {"TIMER_OSD", 0, 0}, {"osd.font", 1, 1}, {"CAM_OSD", 1, 1}, {"osd.status", 2, 2}, {"osd.ptz", 3, 4},
};

// The position in this list is the colour number handed to the OSD, so the order must not change;
// colour_index also relies on there being eight names.
const char *const k_colours[] = {"red", "white", "blue", "green", "yellow", "black", "cyan", "magenta"};

int32_t colour_index(const char *name)
{
	for (int32_t i = 0; i < 8; i++)
		if (strcmp(name, k_colours[i]) == 0)
			return i;
	return -1;
}

} // namespace

// Works in three stages: check the parameters and fill the window structure, write the store while
// keeping the old values, then hand the windows to the OSD. The commit comes last, after the OSD
// has accepted them.
int32_t system_set_osd(connection_data *, parser_data *request, const char *, const char *path, int32_t,
		       char *output, int32_t output_size)
{
	if (!request || !output || output_size <= 0) {
		CAMD_LOG(CLOG_ERROR, "system_set_osd failed! parser_data or pout_buf or buf_len is 0.\n");
		return -1;
	}
	bool apply = path && strcmp(path, "/apply.cgi") == 0;
	const char *const *keys = apply ? k_apply_osd_keys : k_osd_keys;
	size_t key_count = apply ? 2 : sizeof k_osd_keys / sizeof k_osd_keys[0];

	hal_osd_win_param param;
	// With -1 as the starting value, a field the request leaves out can be told from one it sets
	// to 0.
	memset(&param, 0xff, sizeof param); /* every field -1 */
	param.stream = 0;
	for (int32_t w = 0; w < 4; w++) {
		param.windows[w].id = w;
		param.windows[w].valid = 0;
		param.windows[w].apply_all = 0;
	}
	std::vector<std::pair<std::string, std::string>> accepted;
	for (size_t k = 0; k < key_count; k++) {
		const char *key = keys[k];
		const char *v = cgih_get_param(request, key);
		if (!v)
			continue;
		cgih_append_line(output, output_size, key, v);
		if (!*v) {
			CAMD_LOG(CLOG_ERROR, "Image_CGI: %s=value[%d] strlen is 0 failed!\n", key, 0);
			return -1;
		}
		const osd_window_prefix *win = nullptr;
		// No prefix in the table is the start of another, so at most one entry matches a key.
		for (const auto &p : k_osd_windows)
			if (strncmp(key, p.prefix, strlen(p.prefix)) == 0)
				win = &p;
		if (!win)
			continue;
		hal_osd_window_param &wp = param.windows[win->window];
		wp.item_kind = win->kind;
		// What follows the prefix selects the field: "osd.time.startx" leaves ".startx", while
		// "osd.time" or "TIMER_OSD" leaves nothing and is the switch of the window.
		const char *item = key + strlen(win->prefix);
		std::string value = v;
		int64_t n = 0;
		bool ok = true;
		if (!*item) {
			wp.enable = to_int(v) != 0;
			value = wp.enable ? "1" : "0";
		} else if (strcmp(item, ".startx") == 0) {
			ok = common_parse_int(v, 0, 5000, &n) == 0;
			wp.x = static_cast<int32_t>(n);
			value = std::to_string(n);
		} else if (strcmp(item, ".starty") == 0) {
			ok = common_parse_int(v, 0, 9500, &n) == 0;
			wp.y = static_cast<int32_t>(n);
			value = std::to_string(n);
		} else if (strcmp(item, ".foreground") == 0) {
			// The OSD gets the colour's number, but value still holds the text, so the store keeps
			// the name.
			wp.fg_color = colour_index(v);
			ok = wp.fg_color >= 0;
		} else if (strcmp(item, ".background") == 0) {
			wp.bg_color = colour_index(v);
			ok = wp.bg_color >= 0;
		} else if (strcmp(item, ".type") == 0) {
			ok = common_parse_int(v, 0, 3, &n) == 0;
			wp.date_format = static_cast<int32_t>(n);
			value = std::to_string(n);
		}
		// The store is written after this loop, so a refusal here leaves settings and picture as
		// they were, even if earlier parameters were good.
		if (!ok) {
			CAMD_LOG(CLOG_ERROR, "system_set_osd, %s=%s is invalid!\n", key, v);
			return -1;
		}
		wp.valid = 1;
		accepted.emplace_back(key, value);
	}
	if (accepted.empty())
		return 0;
	/* Keep the previous values so that an OSD that refuses the windows
	 * leaves the stored settings as they were. */
	std::vector<std::pair<std::string, std::string>> previous;
	for (const auto &[key, value] : accepted) {
		// The old value is noted before the write, so the roll-back also covers the key whose
		// write failed. A key that did not exist before is put back as an empty value.
		previous.emplace_back(key, stored(key.c_str()));
		if (cgih_store_set(key.c_str(), value.c_str()) != 0) {
			CAMD_LOG(CLOG_ERROR, "nvramc_set_data_by_key failed, %s=%s\n", key.c_str(), value.c_str());
			for (const auto &[pk, pv] : previous)
				cgih_store_set(pk.c_str(), pv.c_str());
			return -1;
		}
	}
	if (hal_osd_set_param(&param) != 0) {
		CAMD_LOG(CLOG_ERROR, "system_set_osd parameters fail!\n");
		for (const auto &[pk, pv] : previous)
			cgih_store_set(pk.c_str(), pv.c_str());
		return -1;
	}
	cgih_store_commit();
	return 1;
}

int32_t system_set_user(connection_data *connection, parser_data *request, const char *client_ip, const char *,
			int32_t, char *output, int32_t output_size)
{
	if (!request || !output || output_size <= 0) {
		CAMD_LOG(CLOG_ERROR, "system_set_user failed! parser_data or pout_buf or buf_len is 0.\n");
		return -1;
	}
	// The values are collected first and handed over together, so one bad value refuses the
	// request before accounts_web_apply has seen any of it.
	std::vector<std::pair<std::string, std::string>> given;
	for (const char *key : k_user_keys) {
		const char *v = cgih_get_param(request, key);
		if (!v)
			continue;
		cgih_append_line(output, output_size, key, v);
		std::string value;
		if (accounts_web_value(key, v, &value) != 0)
			return -1;
		given.emplace_back(key, value);
	}
	std::string record;
	if (accounts_web_apply(k_accounts, given, &record) != 0)
		return -1;
	// An empty record text means there is nothing to log, and no entry is made.
	if (!record.empty())
		add_log(connection, client_ip, record);
	return 0;
}

int32_t system_set_first_account(connection_data *connection, parser_data *request, const char *client_ip,
				 const char *path, int32_t keep_alive, char *output, int32_t output_size)
{
	if (!request || !output || output_size <= 0)
		return -1;
	bool admin = false;
	for (const char *key : k_user_keys) {
		const char *v = cgih_get_param(request, key);
		if (!v)
			continue;
		int32_t slot = accounts_slot_of(key, "user.group");
		// accounts_slot_of is negative when the key is not of the given kind. Name, password and
		// group keys pass; the other user keys, such as user.try_times, refuse the request at this
		// stage.
		if (accounts_slot_of(key, "user.account") < 0 && accounts_slot_of(key, "user.password") < 0 && slot < 0) {
			CAMD_LOG(CLOG_WARN, "system: %s refused before the first account\n", key);
			return -1;
		}
		if (slot < 0)
			continue;
		// The group and the name must belong to the same slot: user.group0=1 needs a non-empty
		// user.account0. Any group other than "1" refuses the whole request, also for a second
		// account sent along.
		std::string n = std::to_string(slot);
		const char *account = cgih_get_param(request, ("user.account" + n).c_str());
		/* The first account is the administrator who owns the camera. */
		if (strcmp(v, "1") != 0 || !account || !*account) {
			CAMD_LOG(CLOG_WARN, "system: the first account must be an administrator\n");
			return -1;
		}
		admin = true;
	}
	// A name and password without a group create nothing; the answer is then the same as for a
	// request without account keys.
	if (!admin)
		return 0;
	return system_set_user(connection, request, client_ip, path, keep_alive, output, output_size);
}

/* ================================ handler ================================ */

int32_t cgih_system(connection_data *connection, parser_data *request, const char *client_ip, const char *path,
		    int32_t keep_alive, int32_t level)
{
	if (!connection) {
		CAMD_LOG(CLOG_ERROR, "cgih_system failed! connection_data is NULL!\n");
		return -1;
	}
	// Handled before the check for accounts, so the summary can be read while the camera has none.
	// The branches answered in this function return -1 even when they succeed, so -1 from here
	// does not mean failure.
	const char *get = cgih_get_param(request, "get");
	if (get && strcmp(get, "server") == 0) {
		reply_server_summary(connection, keep_alive);
		return -1;
	}
	/* Without any account the caller is anonymous: it may read the summary
	 * the set-up page shows and create the first account, nothing more. */
	if (!cgih_any_account())
		return cgih_run_setter_table(g_first_use_table, connection, request, client_ip, path, keep_alive,
					     CGIH_LEVEL_ADMIN);
	// The presence of the parameter is what counts, not its value: log.clean=0 clears the log too.
	bool clean = cgih_get_param(request, "log.clean") != nullptr;
	bool download = cgih_get_param(request, "log.download") != nullptr;
	const char *testing = cgih_get_param(request, "log.testing");
	bool query = false;
	for (const char *key : {"log.type", "log.time_start", "log.time_end", "log.max_record", "log.offset"})
		query = query || cgih_get_param(request, key);
	// One check stands before the four log actions, so a new action belongs in this condition as
	// well. If several are sent together, the first of clean, download, testing and query is
	// carried out and the others are dropped.
	if ((clean || download || testing || query) && !log_action_allowed(level)) {
		CAMD_LOG(CLOG_WARN, "SystemCGI: log action refused for level %d\n", level);
		cgih_reply_status(connection, keep_alive, -1, nullptr);
		return -1;
	}
	if (clean) {
		cgih_reply_status(connection, keep_alive, sysdb_clear_all_log() == 0 ? 0 : -1, nullptr);
		return -1;
	}
	if (download) {
		log_download(connection, client_ip, keep_alive);
		return -1;
	}
	if (testing) {
		log_testing(connection, keep_alive, testing);
		return -1;
	}
	if (query) {
		log_query(connection, request, keep_alive);
		return -1;
	}
	// A result of 0 means the request was a read of stored settings and has been dealt with, so
	// the setters must not run for it.
	if (cgih_is_get_nvram_data(connection, request, client_ip, path, keep_alive, CGIH_FILE_SYSTEM, 1) == 0)
		return -1;
	// The setters get the caller's own level here, unlike the first-use table above, which runs
	// with administrator level because nobody can log in yet.
	return cgih_run_setter_table(g_system_table, connection, request, client_ip, path, keep_alive, level);
}
