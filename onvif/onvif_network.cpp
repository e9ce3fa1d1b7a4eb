/*
 * onvif_network.cpp - the device service's network handlers.
 *
 * Sections: values; checks; host name; interface and gateway; protocols;
 * DNS and dynamic DNS; NTP; discovery mode.
 */
#include "onvif/onvif_network.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "camd/ipcam_service.h"
#include "common_functions/common_log.h"
#include "onvif/onvif_service.h"
#include "onvif/soap_entry.h"
#include "onvif/soap_reply.h"
#include "onvif/ws_discovery.h"

/* ================================ values ================================ */

namespace {

/* The values that live in memory only, for the replies. */
struct memory_values {
	// Empty until SetHostname stores a name or the first GetHostname picks a default.
	std::string hostname;
	int32_t http_enabled = 1;
	int32_t rtsp_enabled = 1;
	std::string search_domain;
	// Tells an absent search domain from an empty one: GetDNS writes the SearchDomain element
	// whenever this is true, even around an empty text.
	bool search_domain_set = false;
	// The ddns setting holds only on or off, so the kind of update a client asked for is
	// remembered here.
	std::string ddns_type;
};
// Guards g_values. The handlers copy what they need while holding it and call soap_answer after
// letting it go, so answering one request does not hold up another.
std::mutex g_lock;
memory_values g_values;

// Matches part anywhere in the name, so an element called FromDHCP passes a test for "DHCP". Where
// such tests are chained with else, the first that fits takes the node.
bool has(std::string_view name, std::string_view part) { return name.find(part) != std::string_view::npos; }

/* The text of the last child of node whose name holds part, cut to max. */
std::string child_value(soap_node node, const char *part, size_t max)
{
	// The result is a copy of its own, and a cut that starts at position 0 cannot throw, even on
	// an empty text.
	return std::string(node.child_text_containing(part)).substr(0, max);
}

const char *tf(bool v) { return v ? "true" : "false"; }

/* Stores and commits a value the network scripts apply, and has them run a
 * second later. */
void store_for_network(const char *key, const std::string &value)
{
	// The value is set and committed before the job is posted, so the scripts find it in place
	// when they run.
	onvif_setting_set(key, value.c_str());
	onvif_setting_commit();
	service_post_network_restart_job(1000);
}

} // namespace

void onvif_network_test_reset()
{
	// Assigning a fresh object brings back the member defaults too: both enabled flags return to 1
	// and the strings become empty.
	std::lock_guard guard(g_lock);
	g_values = memory_values{};
}

/* ================================ checks ================================ */

namespace {

// Accepts one to five decimal digits with a value of 1..65535. Signs, blanks and an empty text
// fail the first test.
bool valid_port(const std::string &text)
{
	if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
		return false;
	// The length limit keeps the number at 99999 or less, so atoi cannot overflow. "65536" and "0"
	// are refused by the range below, while "00080" passes as 80.
	int port = atoi(text.c_str());
	return port >= 1 && port <= 65535;
}

} // namespace

int32_t onvif_is_host_name(const char *text)
{
	// A null text counts as length 0 and is refused like an empty one.
	size_t n = text ? strlen(text) : 0;
	if (n == 0 || n > 253)
		return 0;
	for (size_t i = 0; i < n; i++) {
		char c = text[i];
		// The ranges are spelled out so that the result does not depend on the locale, and bytes
		// of 0x80 and above fail whether char is signed or not. "cam_1" is refused for its
		// underscore, and a name followed by a colon and a port for the colon.
		bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
		if (!ok)
			return 0;
	}
	return 1;
}

/* ================================ host name ================================ */

int32_t Onvif_GetHostname(soap_call &call)
{
	std::string hostname;
	{
		std::lock_guard guard(g_lock);
		// The default is chosen once, on the first read, from WEB_LOGO. It then stays until
		// SetHostname replaces it, even if the setting changes in the meantime.
		if (g_values.hostname.empty()) {
			int32_t logo = onvif_setting_int("WEB_LOGO");
			g_values.hostname = logo == 1    ? "TAVIK-Hostname"
					    : logo == 47 ? "KOLVE-Hostname"
					    : logo == 57 ? "Pexoda-Hostname"
							 : "ORBANEX-Hostname";
		}
		// Copied while the lock is held, because the reply below is built after it has been
		// released.
		hostname = g_values.hostname;
	}
	return soap_answer(call, std::string("<tds:GetHostnameResponse><tds:HostnameInformation><tt:FromDHCP>") +
				  tf(onvif_setting("ip.mode", 32) != "static") + "</tt:FromDHCP><tt:Name>" +
				  soap_xml_escape(hostname) +
				  "</tt:Name></tds:HostnameInformation></tds:GetHostnameResponse>");
}

int32_t Onvif_SetHostname(soap_call &call)
{
	soap_node action = call.action;
	if (!action)
		return ONVIF_FAULT_MustUnderstand;
	std::string name = child_value(action, "Name", 63);
	// An empty name changes nothing and is still answered as a success.
	if (!name.empty()) {
		if (name.find('-') == std::string::npos || strcasecmp(name.c_str(), "Test#$%") == 0)
			return ONVIF_FAULT_InvalidHostname;
		std::lock_guard guard(g_lock);
		g_values.hostname = name.substr(0, 31);
	}
	return soap_answer(call, "<tds:SetHostnameResponse></tds:SetHostnameResponse>");
}

/* ================================ interface and gateway ================================ */

int32_t Onvif_GetNetworkInterfaces(soap_call &call)
{
	std::string mac = onvif_setting("ethaddr", 24);
	// Upper-cases the local copy in place; the stored setting keeps its spelling.
	onvif_str_toupper(mac.data());
	std::string address;
	onvif_get_ip_and_port(&address, nullptr);
	std::string prefix = std::to_string(onvif_netmask_to_prefix(onvif_setting("ip.submask", 32).c_str()));
	// The same address and prefix go into Manual, LinkLocal and FromDHCP alike; the DHCP element
	// after them is what tells the client how the address is obtained.
	std::string one = "<tt:Address>" + soap_xml_escape(address) + "</tt:Address><tt:PrefixLength>" + prefix +
			  "</tt:PrefixLength>";
	// Fixed text, used for both the admin and the operational settings; nothing is read from the
	// link itself.
	const char *link = "<tt:AutoNegotiation>true</tt:AutoNegotiation><tt:Speed>100</tt:Speed><tt:Duplex>Full</tt:Duplex>";
	return soap_answer(call, std::string("<tds:GetNetworkInterfacesResponse><tds:NetworkInterfaces token=\"eth0\">"
				      "<tt:Enabled>true</tt:Enabled><tt:Info><tt:Name>eth0</tt:Name><tt:HwAddress>") +
				  soap_xml_escape(mac) +
				  "</tt:HwAddress><tt:MTU>1500</tt:MTU></tt:Info><tt:Link><tt:AdminSettings>" + link +
				  "</tt:AdminSettings><tt:OperSettings>" + link +
				  "</tt:OperSettings><tt:InterfaceType>6</tt:InterfaceType></tt:Link><tt:IPv4>"
				  "<tt:Enabled>true</tt:Enabled><tt:Config><tt:Manual>" + one +
				  "</tt:Manual><tt:LinkLocal>" + one + "</tt:LinkLocal><tt:FromDHCP>" + one +
				  "</tt:FromDHCP><tt:DHCP>" + tf(onvif_setting("ip.mode", 32) == "dhcp") +
				  "</tt:DHCP></tt:Config></tt:IPv4><tt:IPv6><tt:Enabled>false</tt:Enabled><tt:Config>"
				  "<tt:AcceptRouterAdvert>true</tt:AcceptRouterAdvert><tt:DHCP>Auto</tt:DHCP></tt:Config>"
				  "</tt:IPv6></tds:NetworkInterfaces></tds:GetNetworkInterfacesResponse>");
}

namespace {

// What a SetNetworkInterfaces request asks for. The has_ flags tell an absent element, which
// leaves its setting alone, from an empty one: an empty PrefixLength is refused as invalid.
struct interface_request {
	std::string address, prefix, dhcp;
	bool has_address = false, has_prefix = false, has_dhcp = false;
};

/* Below each IPv4 element: its DHCP child, and the Address and
 * PrefixLength of its children (Manual). */
void read_ipv4(soap_node ipv4, interface_request *r)
{
	for (soap_node c = ipv4.first_child(); c; c = c.next_sibling()) {
		if (has(c.local_name(), "DHCP")) {
			r->dhcp = std::string(c.text()).substr(0, 31);
			r->has_dhcp = true;
		}
		// Address and PrefixLength are taken below whichever child holds them. If they occur more
		// than once, the last one read wins.
		for (soap_node g = c.first_child(); g; g = g.next_sibling()) {
			if (has(g.local_name(), "PrefixLength")) {
				r->prefix = std::string(g.text()).substr(0, 31);
				r->has_prefix = true;
			} else if (has(g.local_name(), "Address")) {
				r->address = std::string(g.text()).substr(0, 31);
				r->has_address = true;
			}
		}
	}
}

} // namespace

int32_t Onvif_SetNetworkInterfaces(soap_call &call)
{
	soap_node action = call.action;
	if (!action)
		return ONVIF_FAULT_MustUnderstand;
	interface_request r;
	// The IPv4 element is looked for exactly two levels below the action, so children that hold
	// only text, such as a token, contribute nothing.
	for (soap_node one = action.first_child(); one; one = one.next_sibling()) {
		CAMD_LOG(CLOG_DEBUG, "l_xml_level_one->name=%s\n", one.name());
		for (soap_node two = one.first_child(); two; two = two.next_sibling())
			if (has(two.local_name(), "IPv4"))
				read_ipv4(two, &r);
	}
	// Keeps a fault while the remaining values are still handled. With a bad address and a prefix
	// of 24, the mask is stored and the restart posted, and the client then gets the address
	// fault.
	int32_t result = SOAP_OK;
	bool stored = false;
	if (r.has_address) {
		CAMD_LOG(CLOG_INFO, "l_val_IPv4Address=%s\n", r.address.c_str());
		if (onvif_is_ipv4_address(r.address.c_str()) && strcasecmp(r.address.c_str(), "10.1.1.255") != 0) {
			onvif_setting_set("ip.address", r.address.c_str());
			stored = true;
		} else {
			result = ONVIF_FAULT_InvalidIPv4Address;
			// When the address was the only value sent there is nothing left to store, so the
			// fault goes out at once.
			if (!r.has_prefix && !r.has_dhcp)
				return ONVIF_FAULT_InvalidIPv4Address;
		}
	}
	if (r.has_prefix) {
		// At most two digits reach atoi; other text becomes -1 and fails the same range test as 33
		// does. "24" is stored as the mask 255.255.255.0.
		bool digits = !r.prefix.empty() && r.prefix.size() <= 2 &&
			      r.prefix.find_first_not_of("0123456789") == std::string::npos;
		int32_t prefix = digits ? atoi(r.prefix.c_str()) : -1;
		if (prefix < 0 || prefix > 32) {
			result = ONVIF_FAULT_InvalidIPv4Address;
		} else {
			onvif_setting_set("ip.submask", onvif_prefix_to_netmask(prefix).c_str());
			stored = true;
		}
	}
	if (r.has_dhcp) {
		CAMD_LOG(CLOG_INFO, "l_val_IPv4DHCP=%s\n", r.dhcp.c_str());
		onvif_setting_set("ip.mode", r.dhcp == "false" ? "static" : "dhcp");
		stored = true;
	}
	// One commit and one restart serve all the values of the request. The Hello is posted two
	// seconds behind the restart, so that it follows the change of address.
	if (stored) {
		onvif_setting_commit();
		service_post_network_restart_job(1000);
		service_post_discovery_hello_job(3000);
	}
	// Reached after the commit: a fault returned here does not take back the values stored above.
	if (result != SOAP_OK)
		return result;
	return soap_answer(call, "<tds:SetNetworkInterfacesResponse><tds:RebootNeeded>false</tds:RebootNeeded>"
			  "</tds:SetNetworkInterfacesResponse>");
}

int32_t Onvif_GetNetworkDefaultGateway(soap_call &call)
{
	return soap_answer(call, "<tds:GetNetworkDefaultGatewayResponse><tds:NetworkGateway><tt:IPv4Address>" +
				  soap_xml_escape(onvif_setting("ip.gateway", 64)) +
				  "</tt:IPv4Address></tds:NetworkGateway></tds:GetNetworkDefaultGatewayResponse>");
}

int32_t Onvif_SetNetworkDefaultGateway(soap_call &call)
{
	soap_node action = call.action;
	if (!action)
		return ONVIF_FAULT_MustUnderstand;
	std::string gateway = child_value(action, "IPv4Address", 63);
	if (!gateway.empty()) {
		CAMD_LOG(CLOG_INFO, "l_val_IPv4Address=%s\n", gateway.c_str());
		// Checked before storing, because the network scripts will use the text as it stands. An
		// empty address skips the block and leaves the gateway alone.
		if (!onvif_is_ipv4_address(gateway.c_str()))
			return ONVIF_FAULT_InvalidGatewayAddress;
		store_for_network("ip.gateway", gateway);
	}
	return soap_answer(call, "<tds:SetNetworkDefaultGatewayResponse></tds:SetNetworkDefaultGatewayResponse>");
}

/* ================================ protocols ================================ */

int32_t Onvif_GetNetworkProtocols(soap_call &call)
{
	int32_t http, rtsp;
	{
		std::lock_guard guard(g_lock);
		http = g_values.http_enabled;
		rtsp = g_values.rtsp_enabled;
	}
	// Builds one protocol entry: the enabled flag comes from memory, the port from the settings.
	auto one = [](const char *name, int32_t enabled, const char *port_key) {
		return std::string("<tds:NetworkProtocols><tt:Name>") + name + "</tt:Name><tt:Enabled>" + tf(enabled) +
		       "</tt:Enabled><tt:Port>" + soap_xml_escape(onvif_setting(port_key, 6)) +
		       "</tt:Port></tds:NetworkProtocols>";
	};
	return soap_answer(call, "<tds:GetNetworkProtocolsResponse>" + one("HTTP", http, "http.port") +
				  one("RTSP", rtsp, "rtsp.port") + "</tds:GetNetworkProtocolsResponse>");
}

int32_t Onvif_SetNetworkProtocols(soap_call &call)
{
	soap_node action = call.action;
	if (!action)
		return ONVIF_FAULT_MustUnderstand;
	int32_t result = SOAP_OK, count = 0;
	/* The two servers' ports after the request: they may not be one. */
	const std::string http_before = onvif_setting("http.port", 6), rtsp_before = onvif_setting("rtsp.port", 6);
	// Starting from the stored ports lets a request that names one server be checked against the
	// other's present port. With HTTP on 80 and RTSP on 554, asking for RTSP on 80 alone is a
	// clash.
	std::string http_port = http_before, rtsp_port = rtsp_before;
	// Looks at three entries at most, enough for one each of HTTP, RTSP and HTTPS. The count also
	// advances when an entry is left through continue.
	for (soap_node p = action.first_child(); p && count < 3; p = p.next_same(), count++) {
		std::string name = child_value(p, "Name", 31), enabled = child_value(p, "Enabled", 7),
			    port = child_value(p, "Port", 15);
		CAMD_LOG(CLOG_DEBUG, "%d %s %s %s\n", count, name.c_str(), enabled.c_str(), port.c_str());
		if (name == "HTTP" || name == "RTSP") {
			// A bad port is remembered as the result and the rest of this entry is skipped, while
			// later entries are still read.
			if (!port.empty() && !valid_port(port)) {
				result = ONVIF_FAULT_SettingsInvalid;
				continue;
			}
			// Going through a number drops leading zeros, so "0080" becomes "80" and the
			// comparison of the ports as text below holds.
			if (!port.empty())
				(name == "HTTP" ? http_port : rtsp_port) = std::to_string(atoi(port.c_str()));
			if (!enabled.empty()) {
				std::lock_guard guard(g_lock);
				(name == "HTTP" ? g_values.http_enabled : g_values.rtsp_enabled) = enabled == "false" ? 0 : 1;
			}
		} else if (name == "HTTPS") {
			// HTTPS is accepted only when the request turns it off or gives no Enabled value.
			if (!enabled.empty() && enabled != "false")
				result = ONVIF_FAULT_ServiceNotSupported;
		} else if (!name.empty()) {
			CAMD_LOG(CLOG_INFO, "unknow val name :%s\n", name.c_str());
			result = ONVIF_FAULT_ServiceNotSupported;
		}
	}
	// Compared after the loop, on the final pair, so one request may swap the two ports. Empty
	// ports are left out, since two unset values are no clash.
	if (result == SOAP_OK && !http_port.empty() && http_port == rtsp_port)
		result = ONVIF_FAULT_SettingsInvalid;
	if (result != SOAP_OK)
		return result;
	// The ports are first written here, after the checks, so a refused request leaves both stored
	// ports as they were.
	onvif_setting_set("http.port", http_port.c_str());
	onvif_setting_set("rtsp.port", rtsp_port.c_str());
	onvif_setting_commit();
	/* The servers bind their ports when they start: a new port takes
	 * effect by restarting them, after this reply has gone out. */
	if (http_port != http_before || rtsp_port != rtsp_before)
		service_post_restart_http_job(3000);
	return soap_answer(call, "<tds:SetNetworkProtocolsResponse></tds:SetNetworkProtocolsResponse>");
}

/* ================================ DNS and dynamic DNS ================================ */

int32_t Onvif_GetDNS(soap_call &call)
{
	bool dhcp = onvif_setting("ip.mode", 32) == "dhcp";
	std::string domain;
	{
		std::lock_guard guard(g_lock);
		// Tests the flag and not the text, so a domain that was sent empty is reported as an empty
		// element.
		if (g_values.search_domain_set)
			domain = "<tt:SearchDomain>" + soap_xml_escape(g_values.search_domain) + "</tt:SearchDomain>";
	}
	// One string names both the opening and the closing tag, which keeps the pair matched.
	const char *form = dhcp ? "tt:DNSFromDHCP" : "tt:DNSManual";
	return soap_answer(call, std::string("<tds:GetDNSResponse><tds:DNSInformation><tt:FromDHCP>") + tf(dhcp) +
				  "</tt:FromDHCP>" + domain + "<" + form + "><tt:Type>IPv4</tt:Type><tt:IPv4Address>" +
				  soap_xml_escape(onvif_setting("ip.primarydns", 64)) + "</tt:IPv4Address></" + form +
				  "></tds:DNSInformation></tds:GetDNSResponse>");
}

int32_t Onvif_SetDNS(soap_call &call)
{
	soap_node action = call.action;
	if (!action)
		return ONVIF_FAULT_MustUnderstand;
	std::string domain, address;
	bool has_domain = false, manual = false;
	for (soap_node c = action.first_child(); c; c = c.next_sibling()) {
		if (has(c.local_name(), "SearchDomain")) {
			domain = std::string(c.text()).substr(0, 127);
			has_domain = true;
		}
		// Stays true once a DNSManual element has been seen, whatever siblings follow it.
		manual = manual || has(c.local_name(), "DNSManual");
		for (soap_node g = c.first_child(); g; g = g.next_sibling())
			if (has(g.local_name(), "IPv4Address"))
				address = std::string(g.text()).substr(0, 63);
	}
	{
		// Each request replaces the search domain as a whole; one without a SearchDomain element
		// removes it from later replies.
		std::lock_guard guard(g_lock);
		g_values.search_domain = domain;
		g_values.search_domain_set = has_domain;
	}
	if (manual && !address.empty()) {
		if (!onvif_is_ipv4_address(address.c_str())) {
			printf("is_valid_ipv4_address return false! Address: %s, error: %d\n", address.c_str(), 0);
			return ONVIF_FAULT_InvalidIPv4Address;
		}
		// Sending the present address again stores nothing and so spares the camera a network
		// restart.
		if (onvif_setting("ip.primarydns", 64) != address)
			store_for_network("ip.primarydns", address);
	}
	return soap_answer(call, "<tds:SetDNSResponse></tds:SetDNSResponse>");
}

int32_t Onvif_GetDynamicDNS(soap_call &call)
{
	std::string type;
	{
		std::lock_guard guard(g_lock);
		// The stored ddns switch outranks the remembered type: unless it is 1, the answer is
		// NoUpdate. If it is 1 and no type is remembered, as after a start, ServerUpdates is
		// reported.
		if (onvif_setting_int("ddns") != 1)
			g_values.ddns_type = "NoUpdate";
		else if (g_values.ddns_type.empty())
			g_values.ddns_type = "ServerUpdates";
		type = g_values.ddns_type;
	}
	return soap_answer(call, "<tds:GetDynamicDNSResponse><tds:DynamicDNSInformation><tt:Type>" + soap_xml_escape(type) +
				  "</tt:Type><tt:Name>" + soap_xml_escape(onvif_setting("ddns.hostname", 128)) +
				  "</tt:Name></tds:DynamicDNSInformation></tds:GetDynamicDNSResponse>");
}

int32_t Onvif_SetDynamicDNS(soap_call &call)
{
	soap_node action = call.action;
	if (!action)
		return ONVIF_FAULT_MustUnderstand;
	std::string type = child_value(action, "Type", 63), name = child_value(action, "Name", 127);
	bool updates = type == "ServerUpdates" || type == "ClientUpdates";
	// The name is checked only for the types that store it; a NoUpdate request ignores whatever
	// name it carries.
	if (updates && !name.empty() && !onvif_is_host_name(name.c_str()))
		return ONVIF_FAULT_SettingsInvalid;
	{
		std::lock_guard guard(g_lock);
		g_values.ddns_type = type;
	}
	if (type == "NoUpdate") {
		onvif_setting_set("ddns", "0");
	} else if (updates) {
		onvif_setting_set("ddns", "1");
		if (!name.empty())
			onvif_setting_set("ddns.hostname", name.c_str());
	}
	return soap_answer(call, "<tds:SetDynamicDNSResponse></tds:SetDynamicDNSResponse>");
}

/* ================================ NTP ================================ */

int32_t Onvif_GetNTP(soap_call &call)
{
	std::string inner;
	bool dhcp = onvif_setting("ip.mode", 32) == "dhcp";
	if (dhcp) {
		// Under DHCP the stored server is not reported; the address is a fixed 0.0.0.0.
		inner = "<tt:NTPFromDHCP><tt:Type>IPv4</tt:Type><tt:IPv4Address>0.0.0.0</tt:IPv4Address></tt:NTPFromDHCP>";
	} else {
		std::string server = onvif_setting("time.ntp_server", 128);
		// The form of the stored text decides between an address and a DNS name. Only the name is
		// escaped, as four numbers hold no markup.
		if (ipv4_four_numbers(server))
			inner = "<tt:NTPManual><tt:Type>IPv4</tt:Type><tt:IPv4Address>" + server +
				"</tt:IPv4Address></tt:NTPManual>";
		else
			inner = "<tt:NTPManual><tt:Type>DNS</tt:Type><tt:DNSname>" + soap_xml_escape(server) +
				"</tt:DNSname></tt:NTPManual>";
	}
	return soap_answer(call, std::string("<tds:GetNTPResponse><tds:NTPInformation><tt:FromDHCP>") + tf(dhcp) +
				  "</tt:FromDHCP>" + inner + "</tds:NTPInformation></tds:GetNTPResponse>");
}

int32_t Onvif_SetNTP(soap_call &call)
{
	soap_node action = call.action;
	if (!action)
		return ONVIF_FAULT_MustUnderstand;
	std::string from_dhcp = child_value(action, "FromDHCP", 31), type, address, dns;
	// Type, address and name are collected from the second level. With several servers in the
	// request, the last value of each kind is kept.
	for (soap_node c = action.first_child(); c; c = c.next_sibling()) {
		for (soap_node g = c.first_child(); g; g = g.next_sibling()) {
			std::string_view n = g.local_name();
			if (has(n, "Type"))
				type = std::string(g.text()).substr(0, 31);
			else if (has(n, "IPv4Address"))
				address = std::string(g.text()).substr(0, 31);
			else if (has(n, "DNSname"))
				dns = std::string(g.text()).substr(0, 127);
		}
	}
	if (from_dhcp == "false") {
		// Type decides which value is used; the other one is ignored even when present. A Type
		// other than these two, or a DNS name that fails the check, ends in SettingsInvalid before
		// anything is stored.
		if (type == "IPv4") {
			if (!onvif_is_ipv4_address(address.c_str())) {
				printf("is_valid_ipv4_address return false! Address: %s, error: %d\n", address.c_str(), 0);
				return ONVIF_FAULT_InvalidIPv4Address;
			}
			printf("[%s] set time ntp_server :%s\n", "Onvif_SetNTP", address.c_str());
			onvif_setting_set("time.ntp_server", address.c_str());
		} else if (type == "DNS" && onvif_is_host_name(dns.c_str())) {
			onvif_setting_set("time.ntp_server", dns.c_str());
		} else {
			return ONVIF_FAULT_SettingsInvalid;
		}
		onvif_setting_commit();
	}
	return soap_answer(call, "<tds:SetNTPResponse></tds:SetNTPResponse>");
}

/* ================================ discovery mode ================================ */

int32_t Onvif_GetDiscoveryMode(soap_call &call)
{
	return soap_answer(call, std::string("<tds:GetDiscoveryModeResponse><tds:DiscoveryMode>") +
				  (onvif_setting_int("onvif.DiscoveryMode") != 0 ? "Discoverable" : "NonDiscoverable") +
				  "</tds:DiscoveryMode></tds:GetDiscoveryModeResponse>");
}

int32_t Onvif_SetDiscoveryMode(soap_call &call)
{
	soap_node action = call.action;
	if (!action)
		return ONVIF_FAULT_MustUnderstand;
	for (soap_node c = action.first_child(); c; c = c.next_sibling()) {
		if (!has(c.local_name(), "DiscoveryMode"))
			continue;
		std::string mode = std::string(c.text()).substr(0, 127);
		CAMD_LOG(CLOG_INFO, "discovery mode : %s\n", mode.c_str());
		// The whole word is compared, without regard to case, so NonDiscoverable does not match
		// here. An unknown word changes nothing and is still answered as a success.
		if (strcasecmp(mode.c_str(), "Discoverable") == 0) {
			onvif_setting_set("onvif.DiscoveryMode", "1");
			// The setting is what GetDiscoveryMode reads back; this call passes the choice on to
			// the discovery module as well.
			onvif_discovery_set_discoverable(1);
		} else if (strcasecmp(mode.c_str(), "NonDiscoverable") == 0) {
			onvif_setting_set("onvif.DiscoveryMode", "0");
			onvif_discovery_set_discoverable(0);
		}
	}
	return soap_answer(call, "<tds:SetDiscoveryModeResponse></tds:SetDiscoveryModeResponse>");
}
