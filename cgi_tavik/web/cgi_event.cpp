/*
 * cgi_event.cpp - the "event" CGI (see the header).
 *
 * A set is checked one rule at a time: every value the request carries for
 * the rule is echoed and checked first, and the rule is stored and reloaded
 * only when all of them passed, so a refused request never leaves half a
 * rule running in the engine.
 */
#include "cgi_tavik/web/cgi_event.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cgi_tavik/cgi_service.h"
#include "cgi_tavik/cgi_tavik.h"
#include "common_functions/common_function.h"
#include "common_functions/common_log.h"
#include "component/media/protocol_http.h"
#include "component/events/smart_event.h"
#include "component/core/system_logdb.h"

namespace {

constexpr int32_t k_value_size = 1024;

// Splits at each separator and keeps empty pieces, so "a,,b" gives three parts, "a," gives two and
// "" gives one empty part. Callers can therefore read parts[0] without a size check. The parts are
// views into the caller's text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char sep)
{
	std::vector<std::string_view> parts;
	size_t pos = 0;
	for (;;) {
		size_t next = text.find(sep, pos);
		parts.push_back(text.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
		if (next == std::string_view::npos)
			return parts;
		pos = next + 1;
	}
}

// Copies the view first, because common_parse_int takes a C string and a piece cut from a longer
// text has no NUL at its end. *value is written only when the number was accepted.
bool number_in(std::string_view text, int64_t minimum, int64_t maximum, int64_t *value = nullptr)
{
	int64_t v = 0;
	if (common_parse_int(std::string(text).c_str(), minimum, maximum, &v) != 0)
		return false;
	if (value)
		*value = v;
	return true;
}

/* One value of a rule as the request gave it. */
struct rule_value {
	std::string key;
	std::string value;
	std::string stored; /* what is written */
};

enum class field { name, enable, c_name, c_time, c_trigger, c_schedule, c_action };

// *stored starts as the received text; only the trigger check replaces it, with its own encoded
// form.
bool check(field f, const char *value, std::string *stored)
{
	*stored = value;
	switch (f) {
	case field::enable:
		return number_in(value, 0, 1);
	case field::c_time:
		return cgi_event_time_valid(value);
	case field::c_trigger:
		return cgi_event_trigger_valid(value, stored);
	case field::c_schedule:
		return cgi_event_schedule_valid(value);
	default:
		return true;
	}
}

void send_text(connection_data *connection, const std::string &text)
{
	if (!text.empty())
		http_send(connection, text.data(), static_cast<int32_t>(text.size()));
}

// Turns a missing connection or a missing login into "", so the system log call gets a real
// string.
const char *login_user(connection_data *connection)
{
	const char *u = connection ? http_get_login_user(connection) : nullptr;
	return u ? u : "";
}

/* Echoes, checks and (when all passed) stores the values of rule i.
 * -1 when one was refused, else 0. */
int32_t set_rule(connection_data *connection, const char *client_ip, parser_data *request, int32_t i)
{
	struct lookup {
		std::string key;
		field f;
	};
	std::vector<lookup> keys;
	char key[64];
	// Keys carry the rule number in four digits: rule 3 has event.name0003 and event.event0003.
	snprintf(key, sizeof key, "event.name%04d", i);
	keys.push_back({key, field::name});
	snprintf(key, sizeof key, "event.event%04d", i);
	keys.push_back({key, field::enable});
	static const std::pair<const char *, field> k_condition_keys[] = {
		{"c_name", field::c_name},         {"c_time", field::c_time},     {"c_trigger", field::c_trigger},
		{"c_schedule", field::c_schedule}, {"c_action", field::c_action},
	};
	for (int32_t j = 0; j < CGI_EVENT_CONDITIONS; j++)
		for (const auto &[name, f] : k_condition_keys) {
			// A condition key has the rule number and then the condition number, so c_time of rule
			// 3, condition 1 is event.c_time00030001. With five conditions of five keys each, a
			// rule has 2 + 25 = 27 keys.
			snprintf(key, sizeof key, "event.%s%04d%04d", name, i, j);
			keys.push_back({key, f});
		}

	std::vector<rule_value> values;
	bool refused = false;
	// The loop goes on after a refused value, so the reply echoes each value given for the rule;
	// only the first refusal is logged as a warning.
	for (const lookup &l : keys) {
		const char *value = cgih_get_param(request, l.key.c_str());
		if (!value)
			continue;
		send_text(connection, l.key + "=" + value + "\r\n");
		CAMD_LOG(CLOG_DEBUG, "CGI-Event: %s=%s\n", l.key.c_str(), value);
		rule_value v{l.key, value, {}};
		if (!check(l.f, value, &v.stored)) {
			if (!refused)
				CAMD_LOG(CLOG_WARN, "CGI-Event: input parameter invalid, %s=%s\n", l.key.c_str(), value);
			refused = true;
		}
		values.push_back(std::move(v));
	}
	if (refused)
		return -1;
	// The request names nothing of this rule, so the rule is neither stored nor reloaded.
	if (values.empty())
		return 0;

	bool changed = false;
	bool stored_any = false;
	for (const rule_value &v : values) {
		std::string old(k_value_size, '\0');
		// A key that can't be read counts as changed. The comparison uses c_str() so that it stops
		// at the first NUL; the string itself is always 1024 characters long and would not equal a
		// shorter value.
		if (cgih_store_get(v.key.c_str(), old.data(), k_value_size) != 0 || v.stored != old.c_str())
			changed = true;
		if (cgih_store_set(v.key.c_str(), v.stored.c_str()) != 0) {
			CAMD_LOG(CLOG_ERROR, "CGI-Event: nvram set failed, %s\n", v.key.c_str());
			refused = true;
			break;
		}
		stored_any = true;
	}
	// The reload follows whenever a value was written, also after a write that failed midway, so
	// the engine works from what the store now holds. The system log entry needs a real
	// difference: sending the same values again reloads the rule but logs nothing.
	if (stored_any) {
		if (changed) {
			char text[64];
			snprintf(text, sizeof text, "Update #%d event Setting", i);
			cgi_service_add_system_log(SYSDB_TYPE_SYSTEM, client_ip ? client_ip : "", login_user(connection),
						   text, "");
		}
		sevent_load_custom_event_from_nvramd(i);
	}
	return refused ? -1 : 0;
}

} // namespace

bool cgi_event_time_valid(const char *value)
{
	if (!value)
		return false;
	std::string_view text(value);
	// Empty means the condition has no time set, and it passes.
	if (text.empty())
		return true;
	std::vector<std::string_view> parts = split(text, ',');
	if (parts.size() != 5 || !number_in(parts[0], 0, 1))
		return false;
	for (size_t k = 1; k < parts.size(); k++)
		if (!number_in(parts[k], 0, INT32_MAX))
			return false;
	return true;
}

// *stored is written only at the very end, so a refused list leaves it as the caller had it. Items
// that pass are collected in out, each closed with a comma.
bool cgi_event_trigger_valid(const char *value, std::string *stored)
{
	if (!value || !stored)
		return false;
	std::string out;
	int32_t items = 0;
	for (std::string_view item : split(value, ',')) {
		if (item.empty())
			continue; /* the stored form ends with a comma */
		// Counted after the empty pieces are skipped, so the comma that ends a stored list doesn't
		// use up one of the three places.
		if (++items > 3)
			return false;
		std::vector<std::string_view> parts = split(item, '/');
		if (parts.size() < 5)
			return false;
		/* The text is the rest after the fourth number, slashes and all. */
		size_t text_at = 0;
		// Adds up the first five parts and their slashes. In "K/1/2/0/3/a&b" that is five times 1
		// + 1, so the text starts at offset 10 and is "a&b".
		for (int k = 0; k < 5; k++)
			text_at += parts[static_cast<size_t>(k)].size() + 1;
		// An item without a text, such as "K/1/2/0/3", is 9 long while text_at is 10. substr
		// throws for a start past the end, so this case gets an empty view instead.
		std::string_view text = text_at <= item.size() ? item.substr(text_at) : std::string_view{};
		std::string keyword(parts[0]);
		int64_t n4 = 0;
		if (keyword.empty() || keyword.size() > 127 || text.size() > 63 ||
		    text.find_first_of(" \t\r\n\v\f") != std::string_view::npos)
			return false;
		int32_t type = sevent_get_trigger_type(keyword.c_str());
		if (type < 1 || type > 215 || !number_in(parts[1], 0, INT32_MAX) || !number_in(parts[2], 0, INT32_MAX) ||
		    !number_in(parts[3], 0, 9) || !number_in(parts[4], 1, 3, &n4))
			return false;
		if (n4 != 3) {
			out.append(item).append(",");
			continue;
		}
		// URL-encoding makes at most three characters of one byte, so a text of 3 bytes gets room
		// for 9 and a NUL.
		std::string encoded(3 * text.size() + 1, '\0');
		if (common_url_encode(std::string(text).c_str(), encoded.data(), static_cast<int32_t>(encoded.size() - 1)) != 0)
			return false;
		out.append(item.substr(0, text_at)).append(encoded.c_str()).append(",");
	}
	*stored = out;
	return true;
}

bool cgi_event_schedule_valid(const char *value)
{
	if (!value)
		return false;
	std::vector<std::string_view> items = split(value, ',');
	// Empty pieces count here, so a comma at the end of the list adds one item.
	if (items.size() > 13)
		return false;
	for (size_t k = 1; k < items.size(); k++) {
		std::vector<std::string_view> parts = split(items[k], '/');
		int64_t day = -1;
		/* A day that is missing or negative leaves the item to the engine. */
		if (!number_in(parts[0], INT32_MIN, INT32_MAX, &day) || day < 0)
			continue;
		// 86400 is the number of seconds in a day, so 1/0/86400 covers the whole of day 1, while
		// 8/0/86400 is refused for its day.
		if (day > 7 || parts.size() != 3 || !number_in(parts[1], 0, 86400) || !number_in(parts[2], 0, 86400))
			return false;
	}
	return true;
}

// Returns -1 on every path, success included; the outcome is told by the reply's last line,
// status=success or status=fail.
int32_t cgih_event(connection_data *connection, parser_data *request, const char *client_ip, const char *path,
		      int32_t keep_alive, int32_t level)
{
	if (!connection) {
		CAMD_LOG(CLOG_ERROR, "cgih_event failed! connection_data is NULL!\n");
		return -1;
	}
	// A result of 0 means the request was dealt with as a read, so the level check below applies
	// to changes only.
	if (cgih_is_get_nvram_data(connection, request, client_ip, path, keep_alive, CGIH_FILE_EVENT, 0) == 0)
		return -1;
	/* Rules hold actions (mail, uploads, outputs): an operator's to change. */
	if (level < CGIH_LEVEL_ADMIN || level > CGIH_LEVEL_OPERATOR) {
		cgih_reply_status(connection, keep_alive, -1, nullptr);
		return -1;
	}
	// The header goes out before the first rule because set_rule sends its echo lines straight to
	// the connection. The status is thus 200 even when a rule is refused later.
	char header[1024];
	int32_t n = http_make_response_header(header, sizeof header, 200, keep_alive, HTTP_CONTENT_PLAIN, nullptr, 0, "",
					      nullptr);
	if (n > 0)
		http_send(connection, header, n);
	int32_t result = 0;
	const int32_t max = sevent_get_max_event();
	// Stops at the first rule that fails. The commit is made once, after the last rule, and only
	// when none failed.
	for (int32_t i = 0; i < max && result == 0; i++)
		result = set_rule(connection, client_ip, request, i);
	if (result == 0)
		cgih_store_commit();
	send_text(connection, result == 0 ? "status=success\r\n" : "status=fail\r\n");
	return -1;
}
