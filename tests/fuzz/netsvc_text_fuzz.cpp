// Outside text that the network-service controllers parse: DDNS server
// settings and replies, certificate subjects, addresses and configuration
// tokens, texts written into the UPnP description, and IP-filter lists.
// Checks: nothing reads or writes out of bounds, the host part keeps only
// its allowed characters, a configuration token never holds a blank, '#' or
// control character, the description stays free of raw markup from the
// values, and the filter never holds more than 20 entries per list, each
// within its room and without duplicates.
#include "cgi_tavik/ddns.h"
#include "cgi_tavik/https.h"
#include "cgi_tavik/ip_filter.h"
#include "cgi_tavik/netsvc_common.h"
#include "cgi_tavik/upnp.h"
#include "common_functions/common_log.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

void check_host(const std::string &text)
{
	char host[64];
	if (ddns_server_host(text.c_str(), host, sizeof host) == 0) {
		if (!host[0] || strlen(host) >= sizeof host)
			std::abort();
		for (const char *p = host; *p; p++)
			if (!strchr("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._/-", *p))
				std::abort();
	}
	ddns_reply_wants_repeat(text.c_str());
}

void check_token(const std::string &text)
{
	if (netsvc_is_config_token(text.c_str()))
		for (unsigned char c : text)
			if (c < 0x20 || c == 0x7f || c == ' ' || c == '#')
				std::abort();
	netsvc_is_ipv4(text.c_str());
	netsvc_is_number_in(text.c_str(), 443, 65535);
	valid_cert_subject(text.c_str());
}

void check_description(const std::string &text)
{
	std::string d = upnp_description_text(1, text.c_str(), text.c_str(), text.c_str(), 8080);
	// Exactly the markup of the template: every '<' of the values is escaped.
	size_t tags = 0;
	for (char c : d)
		tags += c == '<';
	static const size_t template_tags =
		[] {
			std::string t = upnp_description_text(1, "", "", "", 8080);
			size_t n = 0;
			for (char c : t)
				n += c == '<';
			return n;
		}();
	if (tags != template_tags && d.size() < 10239)
		std::abort();
}

void check_filter(const std::string &ip, const std::string &mac)
{
	ipfilter_test_load(1, 1, ip.size() & 1, ip.c_str(), mac.c_str());
	ipfilter_state s = ipfilter_get_state();
	for (int i = 0; i < IPFILTER_MAX_ENTRIES; i++) {
		if (strnlen(s.ip_list[i], IPFILTER_IP_ENTRY_SIZE) >= IPFILTER_IP_ENTRY_SIZE ||
		    strnlen(s.mac_list[i], IPFILTER_MAC_ENTRY_SIZE) >= IPFILTER_MAC_ENTRY_SIZE)
			std::abort();
		for (int j = 0; j < i; j++)
			if ((s.ip_list[i][0] && strcasecmp(s.ip_list[i], s.ip_list[j]) == 0) ||
			    (s.mac_list[i][0] && strcasecmp(s.mac_list[i], s.mac_list[j]) == 0))
				std::abort();
	}
	for (int32_t v6 : {0, 1})
		if (ipfilter_rule_commands(v6).size() > 2 * IPFILTER_MAX_ENTRIES + 10)
			std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	g_log_threshold = -2; /* the checks' warnings would only slow the run */
	std::string all(reinterpret_cast<const char *>(data), size);
	std::string text = all.c_str();
	check_host(text);
	check_token(text);
	check_description(text);
	size_t cut = text.find('|');
	check_filter(text.substr(0, cut), cut == std::string::npos ? std::string() : text.substr(cut + 1));
	return 0;
}
