/*
 * cgi_factory.cpp - the factory-values CGI (see the header).
 */
#include "cgi_tavik/web/cgi_factory.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "camd/ipcam_service.h"
#include "camd/netcfg.h"
#include "cgi_tavik/web/cgi_control_io.h"
#include "cgi_tavik/cgi_tavik.h"
#include "cgi_tavik/ddns.h"
#include "common_functions/common_log.h"
#include "component/media/protocol_http.h"
#include "platform/platform.h"

namespace {

// Longest value that is kept, in characters; factory_set_param cuts longer ones here. Buffers that
// read a value back need one more for the NUL.
constexpr size_t k_value_max = 216;

// The kind of a row selects its test in accepted(). A row marked refused is a known name whose
// presence fails the whole request.
enum class check { any, ip_mode, address, netmask, switch01, mac, digits_or_empty, refused };

// param is the name in the request and key the name in the store. They differ for three rows only:
// mac is ethaddr, model is MODEL_TYPE and logo is WEB_LOGO.
struct factory_row {
	std::string param, key;
	check kind;
	// The value is left blank in the reply and in the log lines of factory_set_param.
	bool secret = false;
};

std::vector<factory_row> make_rows()
{
	std::vector<factory_row> rows = {
		{"factory.ip.mode", "factory.ip.mode", check::ip_mode},
		{"factory.ip.address", "factory.ip.address", check::address},
		{"factory.ip.submask", "factory.ip.submask", check::netmask},
		{"factory.ip.gateway", "factory.ip.gateway", check::address},
		{"factory.ip.primarydns", "factory.ip.primarydns", check::address},
		{"factory.ip.secondarydns", "factory.ip.secondarydns", check::address},
		{"factory.http.forcehttps", "factory.http.forcehttps", check::switch01},
		{"factory.https.enable", "factory.https.enable", check::switch01},
		{"factory.device.name", "factory.device.name", check::any},
		{"factory.model.name", "factory.model.name", check::any},
		{"factory.time.ntp_timezone", "factory.time.ntp_timezone", check::any},
		{"factory.user.password_strength", "factory.user.password_strength", check::switch01},
		{"factory.user.login_strength", "factory.user.login_strength", check::switch01},
		{"mac", "ethaddr", check::mac},
		{"model", "MODEL_TYPE", check::digits_or_empty},
		{"logo", "WEB_LOGO", check::digits_or_empty},
	};
	// Makes 30 rows, three names for each of ten accounts. "factory.user." is 13 characters long,
	// so format[13] is the first letter after it, and 'p' marks the password rows as secret.
	for (const char *format : {"factory.user.account%d", "factory.user.password%d", "factory.user.group%d"})
		for (int i = 0; i < 10; i++) {
			char name[48];
			snprintf(name, sizeof name, format, i);
			rows.push_back({name, name, check::any, format[13] == 'p'});
		}
	for (const char *name : {"lens.calibration.zoom", "lens.calibration.widefocus", "lens.calibration.focus",
				 "lens.step.zoom.min", "factory.ddns.account", "factory.ddns.hostname",
				 "factory.device.password.security", "factory.rtsp.enable", "factory.ptz.eis"})
		rows.push_back({name, name, std::strcmp(name, "lens.calibration.widefocus") == 0 ? check::refused : check::any});
	return rows;
}

// Built on the first call and unchanged after it; C++ makes sure that two threads calling first
// don't both build it.
const std::vector<factory_row> &rows()
{
	static const std::vector<factory_row> k_rows = make_rows();
	return k_rows;
}

// Logs the reason for a refusal itself, so the caller only has to return. The index is used for
// the log alone. An empty value passes for the kinds any and digits_or_empty.
bool accepted(const factory_row &row, size_t index, const std::string &value)
{
	const char *p = row.param.c_str(), *v = value.c_str();
	switch (row.kind) {
	case check::any:
		return true;
	case check::ip_mode:
		if (value == "static" || value == "dhcp" || value == "pppoe")
			return true;
		CAMD_LOG(CLOG_ERROR, "factory update failed, %s=%s\n", p, v);
		return false;
	case check::address:
		if (factory_is_ipv4_address(v))
			return true;
		CAMD_LOG(CLOG_ERROR, "factory update in not valid ipv4 addr failed, %s=%s\n", p, v);
		return false;
	case check::netmask:
		if (factory_is_netmask(v))
			return true;
		CAMD_LOG(CLOG_ERROR, "factory updaet in not valid netmask failed, %s=%s\n", p, v);
		return false;
	case check::switch01:
		// Both tests refuse; they are apart only to log different reasons. "x" fails here, "12"
		// fails at the next one.
		if (!control_is_digits(v)) {
			CAMD_LOG(CLOG_ERROR, "factory updaet in not valid value failed, %s=%s\n", p, v);
			return false;
		}
		if (value == "0" || value == "1")
			return true;
		CAMD_LOG(CLOG_ERROR, "factory updaet in not valid open/clase failed, %s=%s\n", p, v);
		return false;
	case check::mac:
		if (factory_is_mac(v))
			return true;
		CAMD_LOG(CLOG_ERROR, "factory updaet in not valid mac format failed, %s=%s\n", p, v);
		return false;
	case check::digits_or_empty:
		if (value.empty() || control_is_digits(v))
			return true;
		CAMD_LOG(CLOG_ERROR, "factory updaet in not valid number value failed, %s=%s\n", p, v);
		return false;
	case check::refused:
		CAMD_LOG(CLOG_ERROR, "factory update, pszKey[index: %zu]=%s index out of range error!\n", index, p);
		return false;
	}
	return false;
}

// No row count is passed along with the table, so the empty last row marks its end.
const cgih_setter_entry k_table[] = {
	{.enabled = 1, .setter = factory_set_param, .max_level = CGIH_LEVEL_ADMIN},
	{},
};

} // namespace

int32_t factory_is_ipv4_address(const char *text)
{
	in_addr a{};
	if (!text || inet_pton(AF_INET, text, &a) != 1)
		return 0;
	return a.s_addr != 0 && a.s_addr != 0xFFFFFFFFu ? 1 : 0;
}

int32_t factory_is_netmask(const char *text)
{
	if (!factory_is_ipv4_address(text))
		return 0;
	in_addr a{};
	inet_pton(AF_INET, text, &a);
	const uint32_t m = ntohl(a.s_addr);
	/* Ones then zeros only. */
	return (~m & (~m + 1)) == 0 ? 1 : 0;
}

// Six pairs of hex digits in either case with colons between, 12 + 5 = 17 characters; the colons
// are at positions 2, 5, 8, 11 and 14.
int32_t factory_is_mac(const char *text)
{
	if (!text || std::strlen(text) != 17)
		return 0;
	for (int i = 0; i < 17; i++) {
		const bool colon = i % 3 == 2;
		if (colon ? text[i] != ':' : !isxdigit(static_cast<unsigned char>(text[i])))
			return 0;
	}
	return 1;
}

// Works in two passes over the table: the first echoes and checks the given values, the second
// stores them. A refusal in the first pass returns before anything is written.
int32_t factory_set_param(connection_data *connection, parser_data *request, const char *, const char *, int32_t,
			  char *output, int32_t size)
{
	if (!output || size <= 0)
		return -1;
	const std::vector<factory_row> &table = rows();
	std::vector<std::string> values(table.size());
	std::vector<bool> given(table.size(), false);
	bool any = false;
	for (size_t i = 0; i < table.size(); i++) {
		const char *value = cgih_get_param(request, table[i].param.c_str());
		if (!value)
			continue;
		/* A password is taken, never shown back. */
		cgih_append_line(output, size, table[i].param.c_str(), table[i].secret ? "" : value);
		// The cut comes before the check, so the text that is checked is the same text that is
		// stored.
		values[i].assign(value, strnlen(value, k_value_max));
		CAMD_LOG(CLOG_DEBUG, "factory update, key:%s, val:%s\n", table[i].key.c_str(),
			 table[i].secret ? "" : values[i].c_str());
		if (!accepted(table[i], i, values[i]))
			return -1;
		given[i] = any = true;
	}
	if (!any)
		return 0;
	bool changed = false;
	const char *mac = nullptr;
	for (size_t i = 0; i < table.size(); i++) {
		// An empty value may pass its check, but it is skipped here and the stored one stays.
		if (!given[i] || values[i].empty())
			continue;
		const factory_row &row = table[i];
		// Held back until the other values are committed. The pointer stays good because values
		// isn't altered after the first pass.
		if (row.kind == check::mac) {
			mac = values[i].c_str();
			continue;
		}
		CAMD_LOG(CLOG_DEBUG, "factory update, nvram set: %s=%s\n", row.key.c_str(),
			 row.secret ? "" : values[i].c_str());
		// Starts empty, and its size holds the longest value kept, 216 characters, and the NUL.
		char old[k_value_max + 1] = "";
		cgih_store_get(row.key.c_str(), old, sizeof old);
		if (cgih_store_set(row.key.c_str(), values[i].c_str()) != 0) {
			CAMD_LOG(CLOG_ERROR, "factory update nvram set failed, %s=%s\n", row.key.c_str(),
				 row.secret ? "" : values[i].c_str());
			return -1;
		}
		changed = changed || values[i] != old;
		if (row.key == "WEB_LOGO")
			system_info_file_write();
		// Sends the same command with -u 1 and then with -u 2, 30 ms apart. This follows each
		// stored model value, even one equal to the old.
		if (row.key == "MODEL_TYPE") {
			printf("Clear PT EEPROM.....\n");
			cgih_run_fixed_command("/usr/local/bin/uart_utl -u 1 -b 19200 --code E12000000020");
			plat_sleep_us(30000);
			cgih_run_fixed_command("/usr/local/bin/uart_utl -u 2 -b 19200 --code E12000000020");
		}
	}
	if (changed)
		service_add_system_log(1, http_get_client_ip(connection), http_get_login_user(connection),
				       "Update Factory Settings", "");
	// Committed before the MAC address is set, so when that fails and -1 is returned, the other
	// values are already kept.
	cgih_store_commit();
	if (mac && netcfg_set_mac_address(mac) < 0)
		return -1;
	return 0;
}

int32_t cgih_factory(connection_data *connection, parser_data *request, const char *client_ip, const char *path,
		     int32_t keep_alive, int32_t level)
{
	if (!connection) {
		CAMD_LOG(CLOG_ERROR, "cgih_factory failed! connection_data is NULL!\n");
		return -1;
	}
	// Reads are answered here; only a request that isn't one goes on to the setter table.
	if (cgih_is_get_nvram_data(connection, request, client_ip, path, keep_alive, CGIH_FILE_FACTORY, 1) == 0)
		return -1;
	return cgih_run_setter_table(k_table, connection, request, client_ip, path, keep_alive, level);
}
