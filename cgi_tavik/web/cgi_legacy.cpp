/*
 * cgi_legacy.cpp - the legacy CGIs (see the header).
 */
#include "cgi_tavik/web/cgi_legacy.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "camd/zf_lens.h"
#include "cgi_tavik/web/cgi_control_io.h"
#include "cgi_tavik/cgi_service.h"
#include "cgi_tavik/cgi_system.h"
#include "cgi_tavik/cgi_tavik.h"
#include "common_functions/camd_version.h"
#include "common_functions/common_log.h"
#include "component/media/protocol_http.h"
#include "component/ptzfc/ptzf_center.h"
#include "component/core/system_logdb.h"
#include "nvramd/nvram_client.h"
#include "platform/platform.h"

namespace {

// Reads one store key into a string of at most keep characters. The buffer holds one byte more for
// the terminator, so keep 31 asks the store with 32 bytes. A read that fails gives an empty
// string, so callers can't tell a missing key from an empty one.
std::string stored(const char *key, size_t keep = 511)
{
	std::string value(keep + 1, '\0');
	if (cgih_store_get(key, value.data(), static_cast<int32_t>(value.size())) != 0)
		return {};
	// The string still has its full buffer length here. Without this cut its trailing zero bytes
	// would go into the reply bodies and be counted in Content-Length.
	value.resize(strnlen(value.c_str(), keep));
	return value;
}

// A missing, empty or non-numeric value counts as 0, so the "> 0" feature tests below take an
// unset key as off.
int32_t stored_int(const char *key) { return atoi(stored(key, 31).c_str()); }

// Gives an empty string instead of null when there is no connection or no logged-in user, so the
// result can go straight into a log entry.
const char *login_user(connection_data *connection)
{
	const char *u = connection ? http_get_login_user(connection) : nullptr;
	return u ? u : "";
}

void add_log(connection_data *connection, const char *client_ip, const char *text)
{
	cgi_service_add_system_log(SYSDB_TYPE_SYSTEM, client_ip ? client_ip : "", login_user(connection), text, "");
}

/* Replies that repeat request text go out as plain text, so that markup in
 * a parameter never comes back live in a browser. */
constexpr int32_t k_echo = HTTP_CONTENT_PLAIN;

/* The header (text/html unless type says otherwise) and the body;
 * with_length adds Content-Length. */
void reply(connection_data *connection, int32_t keep_alive, const std::string &body, bool with_length,
	   int32_t type = HTTP_CONTENT_HTML)
{
	// Stays empty when no length is wanted. 64 bytes are enough: the label, 20 digits for the
	// largest 64-bit size, the line end and the terminator take 39.
	char extra[64] = "";
	if (with_length)
		snprintf(extra, sizeof extra, "Content-Length: %zu\r\n", body.size());
	char header[1024];
	int32_t n = http_make_response_header(header, sizeof header, 200, keep_alive, type, nullptr, 0, extra, nullptr);
	if (n > 0)
		http_send(connection, header, n);
	if (!body.empty())
		http_send(connection, body.data(), static_cast<int32_t>(body.size()));
}

// The attribute lets the compiler check the arguments against the format. It stands on a separate
// declaration because GCC doesn't accept it in this place on a definition.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...)
{
	// The result ends at 1023 characters and longer text is cut without notice. Callers with
	// longer values must join strings instead, as cgih_getdetectsetting does.
	char text[1024];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(text, sizeof text, fmt, ap);
	va_end(ap);
	return text;
}

/* Configuration files a default removes, in the order they are removed. */
constexpr int32_t k_default_all[] = {4, 5, 2, 3, 6, 7, 13, 8, 9, 10, 16};
// The full list without 4 and 5, used by cgih_factorydefault when default_type is 2.
constexpr int32_t k_default_keep_network[] = {2, 3, 6, 7, 13, 8, 9, 10, 16};
// The full list with 17 added at the end, used by cgih_develop.
constexpr int32_t k_default_develop[] = {4, 5, 2, 3, 6, 7, 13, 8, 9, 10, 16, 17};

// Deletes the listed configuration files through the nvram service, and logs the restore only once
// that has succeeded. It doesn't reboot; that is left to the calling handler.
void restore_defaults(connection_data *connection, const char *client_ip, const int32_t *ids, int32_t count)
{
	unlink("/etc/localtime");
	if (nvramc_delete_file(cgi_service_nvram(), ids, count) != 0) {
		CAMD_LOG(CLOG_ERROR, "nvramc_delete_file failed!\n");
		return;
	}
	add_log(connection, client_ip, "Restore Default Settings");
}

// Accepts text with exactly three numbers and nothing after them. The format must end in %c, which
// catches a leftover character: "12:30:15" converts 3 items and passes, "12:30:15x" converts 4 and
// "12:30" only 2, so both are refused. Null text is refused too.
bool read_three(const char *text, const char *fmt, int32_t *a, int32_t *b, int32_t *c)
{
	char tail = 0;
	return text && sscanf(text, fmt, a, b, c, &tail) == 3;
}

} // namespace

// Builds the SysFeature number that cgih_server reports. Bit 31 is set in every case, stored
// feature keys above 0 add their bits from the table, and the lens decides the rest. With no
// feature key set and no lens the word is 0x80151000: bits 31, 20, 18, 16 and 12.
uint32_t cgi_legacy_sys_feature(int32_t lens_fitted)
{
	struct feature_bit {
		const char *key;
		int bit;
	};
	static const feature_bit k_bits[] = {
		{"FEATURE_MAX_DIGITAL_INPUT", 0}, {"FEATURE_MAX_DIGITAL_OUTPUT", 1}, {"FEATURE_SYS_IR_REV", 2},
		{"FEATURE_SYS_TV_OUT", 4},        {"FEATURE_SYS_SD_CARD", 6},        {"FEATURE_AUDIO_IN", 8},
		{"FEATURE_AUDIO_MIC_IN", 9},      {"FEATURE_AUDIO_LINE_IN", 10},     {"FEATURE_AUDIO_OUT", 11},
		{"FEATURE_SYS_IRLED", 22},
	};
	uint32_t word = 1u << 31;
	for (const feature_bit &f : k_bits)
		if (stored_int(f.key) > 0)
			word |= 1u << f.bit;
	if (lens_fitted) {
		word |= 1u << 7 | 1u << 5 | 1u << 12 | 1u << 16 | 1u << 18;
		// With a lens exactly one of bits 26 and 21 is set, by the PTZ feature key. Without a lens
		// neither is set and bit 20 is set instead.
		word |= stored_int("FEATURE_SYS_PTZ") > 0 ? 1u << 26 : 1u << 21;
	} else {
		word |= 1u << 12 | 1u << 16 | 1u << 18 | 1u << 20;
	}
	return word;
}

// Like the other handlers here it sends its own reply and then returns -1, on success as well, so
// -1 is no sign of an error.
int32_t cgih_server(connection_data *connection, parser_data *, const char *, const char *, int32_t keep_alive,
		       int32_t)
{
	std::string mac = stored("ethaddr", 63);
	for (char &c : mac)
		if (c == ':')
			c = '-';
	// The lengths given to stored() keep the text within format()'s 1023 characters: the five
	// stored strings take at most 216 + 63 + 127 + 63 + 127 = 596. Check this sum before adding a
	// field or raising a length.
	std::string body = format("device name=%s\nMAC address=%s\nlogoEnable=%s\nSoftware Version=%s\nTVSYSTEM=0\n"
				  "Model=%s\nModel Name=%s\nSysFeature=%u\nSVN_VERSION=%s\nRecordExtension=mp4\n"
				  "pns=2.0\npa=%d\nss=2\napi=3.01\nVPKG=%d",
				  stored("device.name", 216).c_str(), mac.c_str(), stored("WEB_LOGO", 127).c_str(),
				  CAMD_VERSION, stored("MODEL_TYPE", 63).c_str(), stored("model.name", 127).c_str(),
				  cgi_legacy_sys_feature(zflens_get_lens_id(0) > 0), "4420", cgi_is_full_mode(),
				  stored_int("FEATURE_SYS_VPKG") > 0 ? 1 : 0);
	reply(connection, keep_alive, body, true);
	return -1;
}

int32_t cgih_check_home_position(connection_data *connection, parser_data *, const char *, const char *,
				    int32_t keep_alive, int32_t)
{
	reply(connection, keep_alive, format("Check Home Position = %d\n", ptzfc_is_at_home_position()), true);
	return -1;
}

int32_t cgih_check_preset_position(connection_data *connection, parser_data *, const char *, const char *,
				      int32_t keep_alive, int32_t)
{
	reply(connection, keep_alive, format("Preset Position = %d\n", ptzfc_get_current_preset_number()), true);
	return -1;
}

int32_t cgih_getdetectsetting(connection_data *connection, parser_data *, const char *, const char *,
				 int32_t keep_alive, int32_t)
{
	std::string body;
	const int32_t inputs = stored_int("FEATURE_MAX_DIGITAL_INPUT");
	// Store keys count from 0 but reply names count from 1, and the first input has no number:
	// alarm.input0 gives ALARM_FLAG_NO, alarm.input1 gives ALARM_FLAG_NO_2. With no inputs
	// configured only the three motion lines are sent.
	for (int32_t i = 0; i < inputs; i++) {
		char key[32];
		snprintf(key, sizeof key, "alarm.input%d", i);
		if (i == 0)
			body += format("ALARM_FLAG=%s\nALARM_FLAG_NO=%d\n", "1", stored_int(key));
		else
			body += format("ALARM_FLAG_%d=%s\nALARM_FLAG_NO_%d=%d\n", i + 1, "1", i + 1, stored_int(key));
	}
	// Joined with + because each value may have 1199 characters, more than format() can hold.
	body += "mdEv=" + stored("alarm.motion", 1199) + "\n";
	body += "mdSen=" + stored("alarm.motion_sensitivity", 1199) + "\n";
	body += "mdBlock=" + stored("alarm.motion.block", 1199) + "\n";
	reply(connection, keep_alive, body, true);
	return -1;
}

int32_t cgih_setclock(connection_data *connection, parser_data *request, const char *client_ip, const char *,
			 int32_t keep_alive, int32_t)
{
	// Either parameter may be missing. Each one present is repeated in the reply even if its value
	// is refused, and one bad value is enough to leave the clock alone.
	const char *time_text = cgih_get_param(request, "Time");
	const char *date_text = cgih_get_param(request, "Date");
	std::string body;
	int32_t h = 0, mi = 0, s = 0, y = 0, mo = 0, d = 0;
	bool ok = true;
	if (time_text) {
		body += format("Time=%s\r\n", time_text);
		ok = ok && read_three(time_text, "%d:%d:%d%c", &h, &mi, &s) && h >= 0 && h <= 23 && mi >= 0 &&
		     mi <= 59 && s >= 0 && s <= 59;
	}
	if (date_text) {
		body += format("Date=%s\r\n", date_text);
		ok = ok && read_three(date_text, "%d/%d/%d%c", &y, &mo, &d) && y >= 2000 && y <= 2099 && mo >= 1 &&
		     mo <= 12 && d >= 1 && d <= 31;
	}
	/* A clock needs both halves: one alone would set the other to zero. */
	if (ok && time_text && date_text) {
		// Time synchronisation is switched off in the store here, and the NTP client is stopped
		// further down; a client left running could replace the time set by hand.
		cgih_store_set("time.ntp_sync", "0");
		cgih_store_commit();
		char text[96];
		snprintf(text, sizeof text, "Manual Time Settings, %d%d%d%d%d%d", y, mo, d, h, mi, s);
		add_log(connection, client_ip, text);
		/* The system CGI's time reader turns the local time into seconds
		 * (a day past the month's end rolls over). */
		char stamp[32];
		// The zero padding gives 14 digits in a fixed order: 2024/3/5 with 7:08:09 becomes
		// 20240305070809. The range checks above keep each part within its width.
		snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", y, mo, d, h, mi, s);
		int64_t seconds = 0;
		// The time is applied only if the stamp was parsed, so seconds is never used unset.
		if (system_parse_log_time(stamp, &seconds) != 0 || system_apply_time(nullptr, &seconds, stamp) != 0)
			CAMD_LOG(CLOG_ERROR, "cgih_setclock failed! errno: %d, %s\n", errno, strerror(errno));
		cgih_run_fixed_command("/etc/init.d/S47ntpclient stop");
	}
	reply(connection, keep_alive, body, false, k_echo);
	return -1;
}

// Engineering actions, several of which may come in one request. Once clean, memtester or bpc has
// set the engineering flag, the reply is followed by the last command and there is no reboot.
// Otherwise the request ends in a reboot, even if it had no parameters.
int32_t cgih_develop(connection_data *connection, parser_data *request, const char *client_ip, const char *,
			int32_t keep_alive, int32_t)
{
	std::string body;
	std::string last_command;
	bool engineering = false;
	// Each run overwrites last_command, so for bpc the reply shows the script and not the chmod
	// before it.
	auto run = [&](const std::string &command) {
		printf("%s\n", command.c_str());
		cgih_run_fixed_command(command.c_str());
		last_command = command;
	};
	const char *clean = cgih_get_param(request, "clean");
	if (clean && strcmp(clean, "1") == 0) {
		run("rm -rf /usr/local/bin/memtest_log");
		engineering = true;
	}
	if (cgih_get_param(request, "memtester")) {
		const char *size = cgih_get_param(request, "size");
		const char *loop = cgih_get_param(request, "loop");
		if (!size)
			printf("memtester: received without size parameter\n");
		else if (!loop)
			printf("memtester: received without loop parameter\n");
		else {
			/* Only numbers reach the command line. */
			int32_t sz = atoi(size), lp = atoi(loop);
			// A size of 100 or more becomes 0, and a loop count of 0 or above 100 becomes 101. So
			// size=64 with loop=500 runs the script with "64 101".
			sz = sz != 0 && sz < 100 ? sz : 0;
			lp = lp != 0 && lp <= 100 ? lp : 101;
			run(format("%s %d %d &", "/usr/local/bin/ck_memtester.sh", sz, lp));
			engineering = true;
		}
	}
	// Only the presence of the parameter counts; its value is just repeated in the reply.
	if (const char *def = cgih_get_param(request, "default")) {
		body += format("default=%s\r\nUpdate OK Waiting For System Reboot\r\n", def);
		restore_defaults(connection, client_ip, k_default_develop,
				 static_cast<int32_t>(sizeof k_default_develop / sizeof k_default_develop[0]));
	}
	if (const char *bpc = cgih_get_param(request, "bpc")) {
		body += format("bpc=%s\r\n", bpc);
		// The value becomes part of a script path, so only these three exact strings get that far.
		// Other values run nothing but are still repeated and logged.
		if (strcmp(bpc, "1") == 0 || strcmp(bpc, "2") == 0 || strcmp(bpc, "3") == 0) {
			std::string script = format("/usr/local/bin/bpc_sdk30_%s.sh", bpc);
			run("chmod a+x " + script);
			run(script);
		}
		add_log(connection, client_ip, "Bad Pixel");
		engineering = true;
	}
	reply(connection, keep_alive, body, false, k_echo);
	if (!engineering) {
		cgi_service_reboot("cgih_develop", __LINE__, "SERVICE_JOB_REBOOT");
		return -1;
	}
	// Sending more after the reply works because that reply announced no Content-Length.
	if (!last_command.empty())
		http_send(connection, last_command.data(), static_cast<int32_t>(last_command.size()));
	return -1;
}

int32_t cgih_reboot(connection_data *connection, parser_data *, const char *, const char *, int32_t keep_alive,
		       int32_t)
{
	// The reply has to go out before the reboot is requested, or the client might never receive
	// it.
	reply(connection, keep_alive, "reboot\r\nUpdate OK Waiting For System Reboot\r\n", false);
	cgi_service_reboot("cgih_reboot", __LINE__, "SERVICE_JOB_REBOOT");
	return -1;
}

// Hands the request to the setter that the action names. A missing or unknown action returns
// without sending anything.
int32_t cgih_apply(connection_data *connection, parser_data *request, const char *client_ip, const char *path,
		      int32_t keep_alive, int32_t)
{
	const char *action = cgih_get_param(request, "action");
	if (!action)
		return -1;
	cgih_setter setter = nullptr;
	if (strcmp(action, "orbanex_apply") == 0)
		setter = system_set_osd;
	else if (strcmp(action, "ad_apply") == 0)
		setter = control_set_alarm_audio;
	else if (strcmp(action, "td_apply") == 0)
		setter = control_set_alarm_tampering;
	else
		return -1;
	// Starts empty so that a setter that wrote no text can be recognised. The status reply is sent
	// only if there is text and the result is at most 1.
	char output[1024] = "";
	int32_t r = setter(connection, request, client_ip, path, keep_alive, output, sizeof output);
	if (r <= 1 && output[0])
		cgih_reply_status(connection, keep_alive, r, output);
	return -1;
}

int32_t cgih_clearlog(connection_data *connection, parser_data *, const char *, const char *, int32_t keep_alive,
			 int32_t)
{
	reply(connection, keep_alive, "clearlog\r\n", false);
	sysdb_clear_all_log();
	return -1;
}

int32_t cgih_factorydefault(connection_data *connection, parser_data *request, const char *client_ip,
			       const char *, int32_t keep_alive, int32_t)
{
	std::string body;
	// "2" keeps files 4 and 5, and any other value removes the full list. Without the parameter
	// nothing is removed, but the reboot below still follows.
	if (const char *type = cgih_get_param(request, "default_type")) {
		body = format("default_type=%s\r\nUpdate OK Waiting For System Reboot\r\n", type);
		if (strcmp(type, "2") == 0)
			restore_defaults(connection, client_ip, k_default_keep_network,
					 static_cast<int32_t>(sizeof k_default_keep_network / sizeof(int32_t)));
		else
			restore_defaults(connection, client_ip, k_default_all,
					 static_cast<int32_t>(sizeof k_default_all / sizeof(int32_t)));
	}
	reply(connection, keep_alive, body, false, k_echo);
	cgi_service_reboot("cgih_factorydefault", __LINE__, "SERVICE_JOB_REBOOT");
	return -1;
}

int32_t cgih_ieconfig(connection_data *connection, parser_data *request, const char *, const char *,
			 int32_t keep_alive, int32_t)
{
	std::string body;
	if (const char *type = cgih_get_param(request, "type")) {
		body = format("type=%s\r\n", type);
		struct permission {
			const char *type;
			const char *key;
			const char *value;
		};
		// The type must match a row exactly, including case. The names differ, so at most one row
		// is stored and committed; an unknown type is only repeated in the reply.
		static const permission k_permissions[] = {
			{"IeAllow", "factory.allow.ie", "1"},
			{"RtspAllow", "factory.allow.rtsp", "1"},
			{"IeProhibit", "factory.allow.ie", "0"},
			{"RtspProhibit", "factory.allow.rtsp", "0"},
		};
		for (const permission &p : k_permissions)
			if (strcmp(type, p.type) == 0) {
				cgih_store_set(p.key, p.value);
				cgih_store_commit();
			}
	}
	reply(connection, keep_alive, body, false, k_echo);
	return -1;
}
