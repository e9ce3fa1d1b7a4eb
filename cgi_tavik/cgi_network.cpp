/*
 * cgi_network.cpp - the "network" CGI.
 *
 * Sections: hooks of the network-service controllers; helpers and checks;
 * setters (IPv4, IPv6, RTSP, push, plug-in WAN data, password security);
 * rights and the setter table; push status; the handler.
 */
#include "cgi_tavik/cgi_network.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cgi_tavik/cgi_service.h"
#include "cgi_tavik/cgi_neighbours.h"
#include "common_functions/common_function.h"
#include "common_functions/common_log.h"
#include "component/media/protocol_http.h"
#include "component/media/protocol_rtsp.h"
#include "component/media/rtsp_transport.h"
#include "component/core/system_logdb.h"

/* Setters and the status query of the network-service controllers (their
 * own modules define them). */
int32_t network_set_ddns(connection_data *, parser_data *, const char *, const char *, int32_t, char *, int32_t);
int32_t network_set_http(connection_data *, parser_data *, const char *, const char *, int32_t, char *, int32_t);
int32_t network_set_https(connection_data *, parser_data *, const char *, const char *, int32_t, char *, int32_t);
int32_t network_set_ipfilter(connection_data *, parser_data *, const char *, const char *, int32_t, char *, int32_t);
int32_t network_set_upnp(connection_data *, parser_data *, const char *, const char *, int32_t, char *, int32_t);
int32_t network_set_bonjour(connection_data *, parser_data *, const char *, const char *, int32_t, char *, int32_t);
int32_t network_set_snmp(connection_data *, parser_data *, const char *, const char *, int32_t, char *, int32_t);
int32_t cgih_is_get_ddns_status(connection_data *connection, parser_data *request, const char *client_ip,
				const char *path, int32_t keep_alive);

namespace {

/* DDNS status query: -1 no request or no "get", 1 not a DDNS query (go on),
 * 0 answered. */
typedef int32_t (*network_status_query)(connection_data *connection, parser_data *request, const char *client_ip,
					const char *path, int32_t keep_alive);

/* A controller row that is not connected: takes nothing. cgih_network
 * answers 501 before the table runs when the request carries its keys. */
[[maybe_unused]] int32_t network_service_unbuilt(connection_data *, parser_data *, const char *, const char *, int32_t, char *, int32_t)
{
	return 0;
}

/* The DDNS status query while the DDNS client is not connected: 501. */
[[maybe_unused]] int32_t network_ddns_status_unbuilt(connection_data *connection, parser_data *request, const char *, const char *,
				    int32_t keep_alive)
{
	const char *get = cgih_get_param(request, "get");
	if (!get)
		return -1;
	if (strcmp(get, "ddns.status") != 0)
		return 1;
	char header[1024];
	int32_t n = http_make_response_header(header, sizeof header, 501, keep_alive, HTTP_CONTENT_PLAIN, nullptr, 0, "",
					      nullptr);
	if (n > 0)
		http_send(connection, header, n);
	return 0;
}

/* ======================= hooks of the network-service controllers =======================
 * One line each. To connect a controller, replace network_service_unbuilt
 * (network_ddns_status_unbuilt) by the function named in its comment. */
constexpr cgih_setter network_hook_ddns = network_set_ddns; /* network_set_ddns */
constexpr cgih_setter network_hook_http = network_set_http; /* network_set_http */
constexpr cgih_setter network_hook_https = network_set_https; /* network_set_https */
constexpr cgih_setter network_hook_ipfilter = network_set_ipfilter; /* network_set_ipfilter */
constexpr cgih_setter network_hook_upnp = network_set_upnp; /* network_set_upnp */
constexpr cgih_setter network_hook_bonjour = network_set_bonjour; /* network_set_bonjour */
constexpr cgih_setter network_hook_snmp = network_set_snmp; /* network_set_snmp */
constexpr network_status_query network_hook_ddns_status = cgih_is_get_ddns_status; /* cgih_is_get_ddns_status */

/* Keys of each controller (prefixes ending in '.', or whole keys). */
struct controller_keys {
	// Compared with network_service_unbuilt in cgih_network to tell whether the controller is
	// connected.
	cgih_setter hook;
	const char *name;
	// Filled from the front: carries() stops at the first null, so a key placed behind one would
	// be missed.
	const char *keys[3];
};
// Must name the same hooks as g_network_table; a controller missing here would get no 501 while
// its hook is the unbuilt one.
const controller_keys k_controllers[] = {
	{network_hook_ddns, "DDNS", {"ddns", "ddns.", nullptr}},
	{network_hook_http, "HTTP", {"http.", nullptr, nullptr}},
	{network_hook_https, "HTTPS", {"https.", nullptr, nullptr}},
	{network_hook_ipfilter, "IP filter", {"ip.filter.", "mac.filter.", nullptr}},
	{network_hook_upnp, "UPnP", {"upnp.", nullptr, nullptr}},
	{network_hook_bonjour, "Bonjour", {"bonjour.", nullptr, nullptr}},
	{network_hook_snmp, "SNMP", {"snmp.", nullptr, nullptr}},
};

/* 1 when the request carries a key of the list: a prefix when it ends in
 * '.', else the whole key. */
bool carries(parser_data *request, const char *const *keys, size_t count)
{
	// The last character decides how a key is matched, so an entry must not be an empty string.
	// "ddns" matches just that key, "ddns." whatever begins with it, which is why the DDNS row
	// lists both.
	for (size_t i = 0; i < count && keys[i]; i++) {
		size_t n = strlen(keys[i]);
		if (cgih_has_param_prefix(request, keys[i], keys[i][n - 1] == '.' ? 0 : 1))
			return true;
	}
	return false;
}

/* ================================ helpers ================================ */

const char *login_user(connection_data *connection)
{
	// Gives an empty string in place of null, so the result can go straight into the log and
	// multicast calls.
	const char *u = connection ? http_get_login_user(connection) : nullptr;
	return u ? u : "";
}

void add_log(connection_data *connection, const char *client_ip, const char *text)
{
	cgi_service_add_system_log(SYSDB_TYPE_SYSTEM, client_ip ? client_ip : "", login_user(connection), text, "");
}

std::string stored(const char *key)
{
	// A key that cannot be read yields "", so callers comparing old and new values see a missing
	// key and an empty one as the same.
	char v[1024] = "";
	return cgih_store_get(key, v, sizeof v) == 0 ? v : "";
}

// Exact text, so "01", "true" and an empty value are refused. The pointer must not be null.
bool is_bool_text(const char *v) { return strcmp(v, "0") == 0 || strcmp(v, "1") == 0; }

bool is_digits(const char *v)
{
	// Without this test an empty value would pass the loop and count as a number.
	if (!*v)
		return false;
	for (; *v; v++)
		if (*v < '0' || *v > '9')
			return false;
	return true;
}

int32_t to_int(const char *text)
{
	// Never fails: null, empty or non-numeric text gives 0, trailing text is ignored ("12ab" is
	// 12), and large values are clamped, so "3000000000" becomes 2147483647. Use it where a wrong
	// value may fall back to 0, not to check input.
	long long v = strtoll(text ? text : "", nullptr, 10);
	return static_cast<int32_t>(v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : v);
}

/* A value of digits only, at most 63 (leading zeros allowed). */
bool is_qos(const char *v)
{
	if (!is_digits(v))
		return false;
	// Drops leading zeros but keeps the last digit, so "000" becomes "0" and "0063" becomes "63".
	// The length test then refuses "100" before atoi sees it, which also keeps long digit strings
	// from overflowing; "64" fails on the value.
	while (*v == '0' && v[1])
		v++;
	return strlen(v) <= 2 && atoi(v) <= 63;
}

// Holds copies of a checked value, so a setter can collect its whole request first and write
// afterwards.
struct key_value {
	std::string key;
	std::string value;
};

/* Writes all pairs and reports how many of them held a new value, so the
 * caller can skip the log row or commit when nothing changed; -1 as soon
 * as a write fails (logged as "<who> nvram set failed"). */
int32_t store_all(const std::vector<key_value> &pairs, const char *who, const char *secret_key)
{
	int32_t changes = 0;
	for (const auto &kv : pairs) {
		// The value of this one key is left out of the log lines below; pass null when the request
		// has no such key.
		bool secret = secret_key && kv.key == secret_key;
		CAMD_LOG(CLOG_DEBUG, "%s, nvram set: %s=%s\n", who, kv.key.c_str(), secret ? "" : kv.value.c_str());
		// Compared before the write, as afterwards old and new would be equal. With "dhcp" stored,
		// sending "dhcp" adds nothing and "static" adds one; the pair is written in both cases.
		if (stored(kv.key.c_str()) != kv.value)
			changes++;
		if (cgih_store_set(kv.key.c_str(), kv.value.c_str()) != 0) {
			CAMD_LOG(CLOG_ERROR, "%s nvram set failed, %s=%s\n", who, kv.key.c_str(), secret ? "" : kv.value.c_str());
			return -1;
		}
	}
	return changes;
}

} // namespace

/* ================================ checks ================================ */

int32_t is_valid_ip_address_num(const char *text)
{
	if (!text) {
		CAMD_LOG(CLOG_ERROR, "is_valid_ip_address_num return false! pszIP is NULL.\n");
		return -1;
	}
	// AI_NUMERICHOST makes getaddrinfo parse the text without a name lookup, so a host name fails
	// at once instead of waiting for DNS. AF_UNSPEC lets both families through; the result is 1
	// for IPv4, 2 for IPv6, 0 for neither and -1 for null.
	addrinfo hints{};
	hints.ai_family = AF_UNSPEC;
	hints.ai_flags = AI_NUMERICHOST;
	addrinfo *res = nullptr;
	int rc = getaddrinfo(text, nullptr, &hints, &res);
	if (rc != 0) {
		CAMD_LOG(CLOG_ERROR, "is_valid_ip_address_num, getaddrinfo failed! Address: %s is invalid --> %s(%d)\n", text,
			 gai_strerror(rc), rc);
		return 0;
	}
	if (!res) {
		CAMD_LOG(CLOG_ERROR, "is_valid_ip_address_num, getaddrinfo return null! Invalid address=%s!\n", text);
		return 0;
	}
	// Copied out first, because res is gone after freeaddrinfo.
	int family = res->ai_family;
	freeaddrinfo(res);
	if (family == AF_INET) {
		CAMD_LOG(CLOG_DEBUG, "is_valid_ip_address_num, %s is an ipv4 address\n", text);
		return 1;
	}
	if (family == AF_INET6) {
		CAMD_LOG(CLOG_DEBUG, "is_valid_ip_address_num, %s is an ipv6 address\n", text);
		return 2;
	}
	CAMD_LOG(CLOG_ERROR, "is_valid_ip_address_num, %s is unknown address format %d!\n", text, family);
	return 0;
}

/* ================================ setters ================================ */

int32_t network_set_ip(connection_data *connection, parser_data *request, const char *client_ip, const char *,
		       int32_t, char *output, int32_t output_size)
{
	// The output buffer is required because the keys taken from the request are echoed into it as
	// reply lines.
	if (!request || !output || output_size <= 0) {
		CAMD_LOG(CLOG_ERROR, "network_set_ip failed! parser_data or pout_buf or buf_len is 0.\n");
		return -1;
	}
	// The kind of check a key's value must pass in the switch below. A new key needs just a row in
	// the table, unless its values follow a new rule.
	enum kind { MODE, ADDR, MASK, BOOL, QOS, TEXT };
	static const struct {
		const char *key;
		kind check;
	} keys[] = {
		{"ip.mode", MODE},
		{"ip.address", ADDR},
		{"ip.submask", MASK},
		{"ip.gateway", ADDR},
		{"ip.dns", BOOL},
		{"ip.primarydns", ADDR},
		{"ip.secondarydns", ADDR},
		{"ip.qos", QOS},
		{"ip.secondary1", BOOL},
		{"ip.secondary1.address", ADDR},
		{"ip.secondary1.submask", MASK},
		{"ip.secondary2", BOOL},
		{"ip.secondary2.address", ADDR},
		{"ip.secondary2.submask", MASK},
		{"pppoe.account", TEXT},
		{"pppoe.password", TEXT},
	};
	// Values are collected here and written after the loop, so one refused value returns -1 with
	// the store untouched, even when the keys before it were good.
	std::vector<key_value> accepted;
	for (const auto &k : keys) {
		const char *v = cgih_get_param(request, k.key);
		if (!v)
			continue;
		bool secret = strcmp(k.key, "pppoe.password") == 0;
		cgih_append_line(output, output_size, k.key, v);
		CAMD_LOG(CLOG_DEBUG, "network_set_ip, key:%s, val:%s\n", k.key, secret ? "" : v);
		// The address, mask and QoS cases return by themselves with their own log lines; the other
		// cases leave their verdict in ok for the common exit below the switch.
		bool ok = true;
		int32_t err = 0;
		switch (k.check) {
		case MODE:
			ok = strcmp(v, "static") == 0 || strcmp(v, "dhcp") == 0 || strcmp(v, "pppoe") == 0;
			break;
		case ADDR:
			if ((err = network_check_ipv4(v)) != 0) {
				CAMD_LOG(CLOG_ERROR, "is_valid_ipv4_address return false! Address: %s, error: %d\n", v, err);
				CAMD_LOG(CLOG_ERROR, "network_set_ip in not valid ipv4 addr failed, %s=%s\n", k.key, v);
				return -1;
			}
			break;
		case MASK:
			if ((err = network_check_ipv4(v)) != 0) {
				CAMD_LOG(CLOG_ERROR, "is_valid_netmask return false! Mask: %s, error: %d\n", v, err);
				CAMD_LOG(CLOG_ERROR, "network_set_ip in not valid netmask failed, %s=%s\n", k.key, v);
				return -1;
			}
			break;
		case BOOL:
			ok = is_bool_text(v);
			break;
		case QOS:
			if (!is_qos(v)) {
				CAMD_LOG(CLOG_ERROR, "network_set_ip in not valid qos failed, %s=%s\n", k.key, v);
				return -1;
			}
			break;
		case TEXT:
			/* Refused rather than cut: a cut password fails every dial-up. */
			ok = strlen(v) <= 32;
			break;
		}
		if (!ok) {
			CAMD_LOG(CLOG_ERROR, "network_set_ip failed, %s=%s\n", k.key, secret ? "" : v);
			return -1;
		}
		accepted.push_back({k.key, v});
	}
	// None of this setter's keys was sent, which is no error: the request may be meant for another
	// row of the table. Returning here also spares the network a needless restart.
	if (accepted.empty())
		return 0;
	int32_t changes = store_all(accepted, "network_set_ip", "pppoe.password");
	if (changes < 0)
		return -1;
	// The log row depends on a real change, but the commit, the QoS update and the restart below
	// follow even when the same values were sent again.
	if (changes)
		add_log(connection, client_ip, "Update Network Settings");
	cgih_store_commit();
	// Read back from the store rather than from the request, so a request without "ip.qos" applies
	// the value stored earlier; with none stored, 0 is applied.
	rtsp_set_qos(to_int(stored("ip.qos").c_str()));
	cgi_service_post_network_restart(1000);
	cgih_append_line(output, output_size, "time", "3");
	return 0;
}

int32_t network_set_ipv6(connection_data *, parser_data *request, const char *, const char *, int32_t,
			 char *output, int32_t output_size)
{
	if (!request || !output || output_size <= 0) {
		CAMD_LOG(CLOG_ERROR, "network_set_ipv6 failed! parser_data or pout_buf or buf_len is 0.\n");
		return -1;
	}
	static const char *const keys[] = {"ipv6.enable", "ipv6.address", "ipv6.perfixlen", "ipv6.gateway",
					   "ipv6.primarydns"};
	// As in network_set_ip, nothing is written until the whole request has been checked.
	std::vector<key_value> accepted;
	for (const char *key : keys) {
		const char *v = cgih_get_param(request, key);
		if (!v)
			continue;
		cgih_append_line(output, output_size, key, v);
		CAMD_LOG(CLOG_DEBUG, "network_set_ipv6, key:%s, val:%s\n", key, v);
		if (strcmp(key, "ipv6.enable") == 0 || strcmp(key, "ipv6.perfixlen") == 0) {
			bool ok;
			// Index 5 is the first character after "ipv6.": 'e' for enable, 'p' for perfixlen.
			// Another key let into this branch must keep the two apart.
			if (key[5] == 'e') {
				ok = is_bool_text(v);
			} else {
				// strtol sets errno on overflow but does not clear it, so an old error would
				// refuse a good value. Base 0 also reads hexadecimal and octal: "0x40" passes as
				// 64, and the text is stored as sent.
				errno = 0;
				char *end = nullptr;
				long n = strtol(v, &end, 0);
				ok = *v && !errno && !*end && n >= 0 && n <= 128;
			}
			if (!ok) {
				CAMD_LOG(CLOG_ERROR, "network_set_ipv6 failed, %s=%s\n", key, v);
				return -1;
			}
		} else if (*v) {
			// Reached for non-empty text only, so an empty address passes and clears the setting.
			// Both families are accepted here, not just IPv6.
			int32_t t = is_valid_ip_address_num(v);
			if (t != 1 && t != 2) {
				CAMD_LOG(CLOG_ERROR, "network_set_ipv6 is not valid ip addr failed, %s=%s\n", key, v);
				return -1;
			}
		}
		accepted.push_back({key, v});
	}
	// Must come before the loop below, which would otherwise add empty values for a request that
	// has no IPv6 key at all.
	if (accepted.empty())
		return 0;
	// A gateway or DNS server left out of the request is emptied: sending just "ipv6.enable=1"
	// clears both. The address and prefix length keep their stored values when left out.
	for (const char *key : {"ipv6.gateway", "ipv6.primarydns"})
		if (!cgih_get_param(request, key))
			accepted.push_back({key, ""});
	int32_t changes = store_all(accepted, "network_set_ipv6", nullptr);
	if (changes < 0)
		return -1;
	cgi_service_post_network_restart(1000);
	// The restart is posted for unchanged values too, but the commit is skipped when store_all
	// counted no new value.
	if (changes)
		cgih_store_commit();
	return 0;
}

int32_t network_set_rtsp(connection_data *connection, parser_data *request, const char *client_ip, const char *,
			 int32_t, char *output, int32_t output_size)
{
	if (!request || !output || output_size <= 0) {
		CAMD_LOG(CLOG_ERROR, "network_set_rtsp failed! parser_data or pout_buf or buf_len is 0.\n");
		return -1;
	}
	std::vector<std::string> keys = {"rtsp.port", "rtsp.bypass_login", "rtsp.url0", "rtsp.url1", "rtsp.url2",
					 "rtsp.url3"};
	// Adds 20 keys, "rtsp.multicast.enable0" to "rtsp.multicast.ttl3". The stream number has to
	// stay the last, single character, because the code below reads it back from there.
	for (int n = 0; n < 4; n++)
		for (const char *item : {"enable", "ip", "video", "audio", "ttl"})
			keys.push_back(std::string("rtsp.multicast.") + item + std::to_string(n));
	keys.push_back("rtsp.rtcp.check");
	keys.push_back("rtsp.enable");

	std::vector<key_value> taken;
	// Set by the port, bypass_login, rtcp.check and enable keys. Stream names and multicast values
	// are handed to the RTSP code directly and do not need it.
	bool restart = false;
	for (const std::string &key : keys) {
		const char *v = cgih_get_param(request, key.c_str());
		if (!v)
			continue;
		cgih_append_line(output, output_size, key.c_str(), v);
		// Meaningful for the multicast keys, where "rtsp.multicast.ttl2" gives 2. For keys such as
		// "rtsp.port" the result is no stream number, and their branches do not use it.
		int32_t stream = key.back() - '0';
		if (key == "rtsp.port") {
			// Cleared first, since strtol leaves errno alone on success and a stale error would
			// refuse a good port.
			errno = 0;
			char *end = nullptr;
			long port = strtol(v, &end, 10);
			if (!*v || errno || *end || port < 1 || port > 65534) {
				CAMD_LOG(CLOG_ERROR, "network_set_rtsp failed, %s=%s\r\n", key.c_str(), v);
				// A bad port is dropped and the other keys are still handled, whereas a bad
				// multicast address, port or ttl ends the request with -1.
				continue;
			}
			// Stored as the parsed number, so "0554" is kept as "554".
			taken.push_back({key, std::to_string(port)});
			restart = true;
		} else if (key == "rtsp.bypass_login" || key == "rtsp.rtcp.check" || key == "rtsp.enable") {
			// A non-zero number becomes "1"; 0 and text that is no number become "0", so "yes"
			// switches the option off.
			taken.push_back({key, to_int(v) ? "1" : "0"});
			restart = true;
		} else if (key.compare(0, 8, "rtsp.url") == 0) {
			// The old name is needed to find the stream being renamed, so it has to be read before
			// the write further down replaces it.
			std::string old = stored(key.c_str());
			rtsp_set_stream_name(old.c_str(), v);
			taken.push_back({key, v});
		} else if (key.compare(0, 21, "rtsp.multicast.enable") == 0) {
			// Just noted here. Multicast is started or stopped after the commit, when the address,
			// ports and ttl sent in the same request are in place.
			taken.push_back({key, to_int(v) ? "1" : "0"});
		} else if (key.compare(0, 17, "rtsp.multicast.ip") == 0) {
			/* The group RTSP SETUP would refuse is refused here too. */
			int32_t err = network_check_ipv4(v);
			if (err == 0 && !rtsp_is_multicast_address(v))
				err = -5;
			if (err != 0) {
				CAMD_LOG(CLOG_ERROR, "is_valid_ipv4_address return false! Address: %s, error: %d\n", v, err);
				CAMD_LOG(CLOG_ERROR, "network_set_rtsp in not valid multicast addr failed, %s=%s\n", key.c_str(), v);
				return -1;
			}
			rtsp_set_multicast_address(stream, v);
			taken.push_back({key, v});
		} else {
			/* video, audio or ttl */
			int32_t which = key.compare(0, 20, "rtsp.multicast.video") == 0   ? 1
					: key.compare(0, 20, "rtsp.multicast.audio") == 0 ? 2
											  : 3;
			// The number in which serves twice: as the parameter code for rtsp_set_multicast_param
			// and as the index into words, so both must keep the order video, audio, ttl.
			int64_t n = 0;
			if (which == 3 ? common_parse_int(v, 1, RTSP_MULTICAST_TTL_MAX, &n) != 0
				       : common_parse_int(v, 0, INT32_MAX, &n) != 0) {
				static const char *const words[] = {"", "video port", "audio port", "ttl"};
				CAMD_LOG(CLOG_ERROR, "network_set_rtsp in not valid %s failed, %s=%s\n", words[which], key.c_str(), v);
				return -1;
			}
			rtsp_set_multicast_param(stream, which, static_cast<int32_t>(n));
			// The parsed number is stored, so the store and the running RTSP code hold the same
			// value whatever way it was written.
			taken.push_back({key, std::to_string(n)});
		}
	}
	// Also reached when the request's one RTSP key was a bad port: the result is 0, with nothing
	// stored and no log row.
	if (taken.empty())
		return 0;
	for (const auto &kv : taken) {
		if (cgih_store_set(kv.key.c_str(), kv.value.c_str()) != 0) {
			CAMD_LOG(CLOG_ERROR, "nvramc_set_data_by_key failed, %s=%s\n", kv.key.c_str(), kv.value.c_str());
			return -1;
		}
	}
	// Unlike network_set_ip, old and new values are not compared, so the row is written for
	// repeated values too.
	add_log(connection, client_ip, "Update Network RTSP  Settings");
	cgih_store_commit();
	if (restart) {
		cgi_service_post_restart_http(3000);
		cgih_append_line(output, output_size, "time", "10");
	}
	// A second pass over the accepted values, placed after the commit so that a stream starts with
	// its new settings. A request without an enable key neither starts nor stops a stream here.
	for (const auto &kv : taken) {
		if (kv.key.compare(0, 21, "rtsp.multicast.enable") != 0)
			continue;
		int32_t stream = kv.key.back() - '0';
		// The value is already "0" or "1" at this point. When a start fails, that is logged but
		// the setter still returns 0, and the stored "1" remains.
		if (to_int(kv.value.c_str()) < 1)
			cgi_service_multicast_stop(stream);
		else if (cgi_service_multicast_play(stream, client_ip ? client_ip : "", login_user(connection)) != 0)
			CAMD_LOG(CLOG_ERROR, "network_set_rtsp failed to start multicast service\n");
	}
	return 0;
}

int32_t network_set_push(connection_data *, parser_data *request, const char *, const char *, int32_t, char *output,
			 int32_t output_size)
{
	if (!request || !output || output_size <= 0) {
		CAMD_LOG(CLOG_ERROR, "network_set_push failed! parser_data or pout_buf or buf_len is 0.\n");
		return -1;
	}
	// Filled completely before the first write, so a bad push.time also keeps "push" and
	// "push.server" of the same request out of the store.
	std::vector<key_value> taken;
	for (const char *key : {"push", "push.server", "push.time"}) {
		const char *v = cgih_get_param(request, key);
		if (!v)
			continue;
		cgih_append_line(output, output_size, key, v);
		CAMD_LOG(CLOG_INFO, "key=%s value=%s\n", key, v);
		// The server text is kept as sent; the other two keys replace it with their normalised
		// form.
		std::string value = v;
		int64_t minutes = 0;
		if (strcmp(key, "push") == 0) {
			// Greater than 0 is needed here, so "-1" gives "0", while the RTSP switches take a
			// negative number as "1".
			value = to_int(v) > 0 ? "1" : "0";
		} else if (strcmp(key, "push.time") == 0) {
			if (common_parse_int(v, 0, NETWORK_PUSH_TIME_MAX, &minutes) != 0) {
				CAMD_LOG(CLOG_ERROR, "network_set_push in not valid push time, %s=%s\n", key, v);
				return -1;
			}
			value = std::to_string(minutes);
		}
		taken.push_back({key, value});
	}
	for (const auto &kv : taken) {
		if (cgih_store_set(kv.key.c_str(), kv.value.c_str()) != 0) {
			CAMD_LOG(CLOG_ERROR, "nvramc_set_data_by_key failed, %s=%s\n", kv.key.c_str(), kv.value.c_str());
			return -1;
		}
	}
	if (!taken.empty()) {
		cgih_store_commit();
		// After the writes, so that the service reloads the new values and not the old ones.
		cgi_hook_device_push_reload();
	}
	return 0;
}

int32_t network_set_vpkg(connection_data *, parser_data *request, const char *, const char *, int32_t, char *output,
			 int32_t output_size)
{
	if (!request || !output || output_size <= 0) {
		CAMD_LOG(CLOG_ERROR, "network_set_vpkg failed! parser_data or pout_buf or buf_len is 0.\n");
		return -1;
	}
	bool any = false;
	for (int i = 0; i < 10; i++) {
		// Builds "vpkg.wan0.info" to "vpkg.wan9.info". Each slot is written as soon as it is
		// found, and one commit after the loop covers them together.
		std::string key = "vpkg.wan" + std::to_string(i) + ".info";
		const char *v = cgih_get_param(request, key.c_str());
		if (!v)
			continue;
		cgih_append_line(output, output_size, key.c_str(), v);
		CAMD_LOG(CLOG_INFO, "key=%s value=%s\n", key.c_str(), v);
		if (cgih_store_set(key.c_str(), v) != 0) {
			CAMD_LOG(CLOG_ERROR, "nvramc_set_data_by_key failed, %s=%s\n", key.c_str(), v);
			return -1;
		}
		any = true;
	}
	if (any)
		cgih_store_commit();
	return 0;
}

int32_t network_set_passwordsecurity(connection_data *connection, parser_data *request, const char *client_ip,
				     const char *, int32_t, char *output, int32_t output_size)
{
	if (!request || !output || output_size <= 0) {
		CAMD_LOG(CLOG_ERROR, "network_set_passwordsecurity failed! parser_data or pout_buf or buf_len is 0.\n");
		return -1;
	}
	static const char key[] = "device.password.security";
	const char *v = cgih_get_param(request, key);
	if (!v)
		return 0;
	cgih_append_line(output, output_size, key, v);
	if (!is_bool_text(v)) {
		CAMD_LOG(CLOG_ERROR, "network_set_passwordsecurity failed, %s=%s\n", key, v);
		return -1;
	}
	CAMD_LOG(CLOG_DEBUG, "network_set_passwordsecurity, nvram set: %s=%s\n", key, v);
	// Taken before the write, as the comparison would find no difference afterwards. It decides
	// about the log row alone; the commit follows in both cases.
	bool changed = stored(key) != v;
	if (cgih_store_set(key, v) != 0) {
		CAMD_LOG(CLOG_ERROR, "network_set_passwordsecurity nvram set failed, %s=%s\n", key, v);
		return -1;
	}
	if (changed)
		add_log(connection, client_ip, "Update Password Security Settings");
	cgih_store_commit();
	cgih_store_send_empty_request();
	return 0;
}

namespace {

/* ================================ rights and table ================================ */

/* Opening RTSP or HTTP to anonymous clients, and the HTTPS, IP-filter,
 * SNMP and DDNS settings, are the administrator's (the DDNS server is sent
 * the stored DDNS password). */
int32_t rtsp_needs_admin(parser_data *request) { return cgih_has_param_prefix(request, "rtsp.bypass_login", 1); }
int32_t http_needs_admin(parser_data *request) { return cgih_has_param_prefix(request, "http.bypass_login", 1); }
int32_t https_needs_admin(parser_data *request) { return cgih_has_param_prefix(request, "https.", 0); }
// One controller owns both prefixes, so MAC filter keys need the administrator just as IP filter
// keys do. These prefixes must match the "IP filter" row in k_controllers.
int32_t ipfilter_needs_admin(parser_data *request)
{
	return cgih_has_param_prefix(request, "ip.filter.", 0) || cgih_has_param_prefix(request, "mac.filter.", 0);
}
int32_t snmp_needs_admin(parser_data *request) { return cgih_has_param_prefix(request, "snmp.", 0); }
// Two tests because the bare "ddns" key lacks the dot and would slip past the prefix test.
int32_t ddns_needs_admin(parser_data *request)
{
	return cgih_has_param_prefix(request, "ddns", 1) || cgih_has_param_prefix(request, "ddns.", 0);
}

// No length is handed to cgih_run_setter_table, so the empty last row marks the end and new
// setters belong above it. A setter with keys reserved for the administrator needs an admin_check,
// since max_level alone admits operators.
const cgih_setter_entry g_network_table[] = {
	{.enabled = 1, .setter = network_set_ip, .max_level = CGIH_LEVEL_OPERATOR},
	{.enabled = 1, .setter = network_set_ipv6, .max_level = CGIH_LEVEL_OPERATOR},
	{.enabled = 1, .setter = network_hook_ddns, .max_level = CGIH_LEVEL_OPERATOR, .admin_check = ddns_needs_admin},
	{.enabled = 1, .setter = network_hook_http, .max_level = CGIH_LEVEL_OPERATOR, .admin_check = http_needs_admin},
	{.enabled = 1, .setter = network_hook_https, .max_level = CGIH_LEVEL_OPERATOR, .admin_check = https_needs_admin},
	{.enabled = 1, .setter = network_set_rtsp, .max_level = CGIH_LEVEL_OPERATOR, .admin_check = rtsp_needs_admin},
	{.enabled = 1, .setter = network_hook_ipfilter, .max_level = CGIH_LEVEL_OPERATOR,
	 .admin_check = ipfilter_needs_admin},
	{.enabled = 1, .setter = network_hook_upnp, .max_level = CGIH_LEVEL_OPERATOR},
	{.enabled = 1, .setter = network_hook_bonjour, .max_level = CGIH_LEVEL_OPERATOR},
	{.enabled = 1, .setter = network_hook_snmp, .max_level = CGIH_LEVEL_OPERATOR, .admin_check = snmp_needs_admin},
	{.enabled = 1, .setter = network_set_push, .max_level = CGIH_LEVEL_OPERATOR},
	{.enabled = 1, .setter = network_set_vpkg, .max_level = CGIH_LEVEL_OPERATOR},
	{.enabled = 1, .setter = network_set_passwordsecurity, .max_level = CGIH_LEVEL_OPERATOR},
	{},
};

/* ================================ push status ================================ */

std::string read_text_file(const char *path)
{
	// A file that cannot be opened gives an empty string, the same as an empty file.
	std::ifstream f(path, std::ios::binary);
	std::string text;
	if (f) {
		char buf[4096];
		// The last, short block sets the stream's fail state but still counts through gcount, so
		// it is appended; the next read then gets 0 bytes and ends the loop. The size test stops
		// reading at 1 MiB, which is 256 full blocks.
		while (text.size() < (1u << 20) && f.read(buf, sizeof buf).gcount() > 0)
			text.append(buf, static_cast<size_t>(f.gcount()));
	}
	return text;
}

std::string json_text(const std::string &text)
{
	try {
		// The result includes the surrounding quotes. With the replace handler, bytes that are not
		// valid UTF-8 become the replacement character; the default handler would throw on them.
		return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
	} catch (...) {
		// An empty JSON string, so the object built around it stays well formed.
		return "\"\"";
	}
}

/* push.status=refresh|get: the status and list files as one JSON object
 * (their texts escaped). 0 when answered, 1 go on. */
int32_t push_status(connection_data *connection, parser_data *request, int32_t keep_alive)
{
	const char *v = cgih_get_param(request, "push.status");
	if (!v)
		return 1;
	// "refresh" asks the push service first and then sends the same reply as "get". Another word
	// returns 1, so cgih_network goes on with the request.
	if (strcmp(v, "refresh") == 0) {
		cgi_service_push_refresh();
	} else if (strcmp(v, "get") != 0) {
		return 1;
	}
	char header[1024];
	int32_t n = http_make_response_header(header, sizeof header, 200, keep_alive, HTTP_CONTENT_PLAIN, nullptr, 0, "",
					      nullptr);
	if (n > 0)
		http_send(connection, header, n);
	// Both files go in as JSON strings, even if they hold JSON themselves, so the client has to
	// parse them a second time. Missing files give {"status":"","list":""}.
	std::string pieces[3] = {"{\"status\":" + json_text(read_text_file(NETWORK_PUSH_STATUS_FILE)),
				 ",\"list\":" + json_text(read_text_file(NETWORK_PUSH_LIST_FILE)), "}"};
	for (const auto &p : pieces)
		http_send(connection, p.data(), static_cast<int32_t>(p.size()));
	return 0;
}

} // namespace

/* ================================ handler ================================ */

int32_t cgih_network(connection_data *connection, parser_data *request, const char *client_ip, const char *path,
		     int32_t keep_alive, int32_t level)
{
	if (!connection) {
		CAMD_LOG(CLOG_ERROR, "cgih_network failed! connection_data is NULL!\n");
		return -1;
	}
	// The queries come first, because a request answered by one of them must not reach the
	// setters. 0 means answered, and -1 tells the caller that no further reply is due; another
	// result, including the DDNS query's own -1, lets the request go on.
	if (network_hook_ddns_status(connection, request, client_ip, path, keep_alive) == 0)
		return -1;
	if (push_status(connection, request, keep_alive) == 0)
		return -1;
	if (cgih_is_get_nvram_data(connection, request, client_ip, path, keep_alive, CGIH_FILE_NETWORK, 0) == 0)
		return -1;
	/* A request for a controller that is not connected changes nothing. */
	for (const auto &c : k_controllers) {
		// Tested before the table runs, so a request mixing such keys with, say, "ip.address" is
		// refused as a whole instead of being half stored.
		if (c.hook == network_service_unbuilt && carries(request, c.keys, 3)) {
			CAMD_LOG(CLOG_WARN, "cgih_network: %s settings are not built yet\n", c.name);
			return 501;
		}
	}
	// From here on the request is a change of settings; the user's level goes along to be held
	// against each row's max_level and admin_check.
	return cgih_run_setter_table(g_network_table, connection, request, client_ip, path, keep_alive, level);
}
