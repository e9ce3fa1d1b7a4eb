/*
 * lan_search.cpp - the LAN device-search protocol.
 *
 * Sections: outside calls; values; items; request.
 */
#include "search/lan_search.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "camd/http_user_login_ctrl_info.h"
#include "camd/ipcam_service.h"
#include "camd/netcfg.h"
#include "common_functions/common_function.h"
#include "common_functions/common_log.h"
#include "component/core/system_logdb.h"
#include "component/media/udp_server.h"
#include "nvramd/nvram_client.h"
#include "search/search.h"

/* ================================ outside calls ================================ */

namespace {

// Answers LAN search datagrams. search_lan_callback checks the header and the MAC a datagram is
// addressed to, then search_kv274_command walks its type, length, value items: a zero MAC makes a
// query, this device's own MAC a set request. The walk object carries authorisation, log notes and
// pending work from item to item; the closing commit, the log rows and a reboot follow once the
// answer is sent. Settings, network changes and the reboot go through the table in g_ops.
// search_lan_reset must supply the MAC before a set request can match.
nvram_client *store() { return service_get_context()->nvram; }

int32_t nv_get(const char *key, char *buffer, int32_t size)
{
	return nvramc_get_data_by_key(store(), key, buffer, size, nullptr, nullptr);
}
int32_t nv_set(const char *key, const char *value)
{
	// The stored length counts the closing zero, so an empty value is stored as one byte.
	return nvramc_set_data_by_key(store(), key, value, static_cast<int32_t>(strlen(value) + 1), nullptr);
}
int32_t nv_commit() { return nvramc_commit(store()); }
int32_t nv_delete(const int32_t *ids, int32_t count) { return nvramc_delete_file(store(), ids, count); }

void send_udp(uint32_t address, int32_t port, const void *data, int32_t length)
{
	udpserver_send_data_int_ip(address, port, data, length);
}

// The password is checked first, but the login gate has the last word: 0 from it refuses the login
// whatever the check said. A wrong password that passes the gate is also reported to the reject
// callback. The result is 0 only when both agree.
int32_t admin_login(const char *user, const char *password, uint32_t sender)
{
	char ip[INET_ADDRSTRLEN] = {};
	in_addr a{};
	a.s_addr = sender;
	inet_ntop(AF_INET, &a, ip, sizeof ip);
	bool right = service_verify_admin_account(user, password) == 0;
	char message[128] = {};
	/* The same gate as a web login: a locked account is refused even with
	 * its right password, and every wrong one counts. */
	if (service_http_user_login_ctrl_callback(user, ip, right ? 1 : 0, message, sizeof message, "search",
						  nullptr) == 0)
		return -1;
	if (!right) {
		service_http_user_reject_callback(user, ip);
		return -1;
	}
	return 0;
}

int32_t set_ip(const char *address) { return netcfg_set_ip_address(address, 1, 0); }
int32_t set_netmask(const char *netmask) { return netcfg_set_netmask(netmask, 1); }
int32_t set_gateway(const char *gateway) { return netcfg_set_gateway(gateway, 1, 0); }

// what is the item type less 17: 0 for the address, 1 for the netmask, anything else for the
// gateway. out needs 64 bytes, the size promised to search_get_default_gateway.
int32_t interface_value(const char *name, int32_t what, char *out)
{
	if (what == 0)
		return get_ip_by_interface(name, out) == 0 ? 0 : -1;
	if (what == 1)
		return get_mask_by_interface(name, out);
	/* The gateway: of the interface's own default route for ppp0, of the
	 * system's default route for eth0. */
	return strcmp(name, "ppp0") == 0 ? search_get_gateway_by_route(name, out)
					 : search_get_default_gateway(out, 64);
}

void run_command(const char *command)
{
	int r = system(command);
	CAMD_LOG(CLOG_INFO, "search: %s: %d\n", command, r);
}

void add_log(const char *ip, const char *user, const char *text)
{
	service_add_system_log(SYSDB_TYPE_SYSTEM, ip, user, text, "");
}

void reboot_device()
{
	main_reboot("search_kv274_command", 1016, "Reboot by System reboot function of search");
}

const search_lan_ops k_default_ops = {nv_get,	    nv_set,	      nv_commit,   nv_delete,
				      send_udp,	    admin_login,      netcfg_set_mac_address,
				      set_ip,	    set_netmask,      set_gateway, interface_value,
				      run_command, reboot_device, add_log};
// Loaded once per request, so a request keeps one table to its end even if another is set
// meanwhile. A replaced table must therefore outlive the requests still using it.
std::atomic<const search_lan_ops *> g_ops{&k_default_ops};

// The MAC that set requests are matched against and that item 16 reports. Setting a new MAC does
// not change this copy; only search_lan_reset does.
unsigned char g_mac[6];
// While set, search_lan_callback drops every datagram; search_lan_reset clears it.
std::atomic<bool> g_reboot_pending{false};

} // namespace

void search_lan_test_set_ops(const search_lan_ops *ops) { g_ops = ops ? ops : &k_default_ops; }

// A null mac keeps the stored MAC and only clears the pending reboot.
void search_lan_reset(const unsigned char *mac)
{
	if (mac)
		memcpy(g_mac, mac, sizeof g_mac);
	g_reboot_pending = false;
}

/* ================================ values ================================ */

namespace {

const char *const k_network_script = "/etc/init.d/S46ipcam_network start";

// A failed read gives an empty string, so callers cannot tell a missing key from an empty value.
// Longer values are cut to max; the 15 used for addresses is the length of 255.255.255.255.
std::string setting(const search_lan_ops &ops, const char *key, size_t max)
{
	char buffer[256] = {};
	if (ops.get(key, buffer, sizeof buffer) != 0)
		return "";
	return std::string(buffer, strnlen(buffer, std::min(max, sizeof buffer - 1)));
}

/* The request's text of an item: up to its length or its first zero. */
std::string item_text(const unsigned char *value, int32_t length, size_t max)
{
	size_t n = strnlen(reinterpret_cast<const char *>(value), static_cast<size_t>(length));
	return std::string(reinterpret_cast<const char *>(value), std::min(n, max));
}

std::string dotted(const unsigned char *b)
{
	char text[20];
	snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
	return text;
}

/* A device name: printable ASCII without quote, backslash or back-tick;
 * with marked set, bytes from 0x80 (UTF-8) pass as well. */
bool acceptable_name(const std::string &name, bool marked)
{
	// Unsigned, so that UTF-8 bytes compare as 0x80 and above instead of as negative numbers.
	for (unsigned char c : name) {
		if (c >= 0x80 && marked)
			continue;
		if (c < 32 || c > 126 || c == '\'' || c == '\\' || c == '`')
			return false;
	}
	return !name.empty();
}

bool all_digits(const std::string &text)
{
	return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

} // namespace

/* ================================ items ================================ */

namespace {

/* One request's walk. */
struct walk {
	walk(const search_lan_ops &o, bool s, bool a) : ops(o), set(s), authorised(a) {}
	const search_lan_ops &ops;
	bool set;
	// True from the start when the bypass setting is 1, otherwise only after a good item 39. Items
	// are handled in order, so those ahead of the login stay without effect.
	bool authorised;
	// Asks for one commit at the end of the request.
	bool touched = false;
	bool reboot = false;
	// This and pppoe_changed let a later item 31 rerun the network script although the mode stays
	// the same.
	bool address_changed = false;
	bool pppoe_changed = false;
	std::string admin_name;
	bool admin_named = false;
	bool logged_in = false;
	/* What the request changed, for the system log. */
	std::vector<std::string> changes;
};

void note(walk &w, std::string what) { w.changes.push_back(std::move(what)); }

// Copies the shorter of the two sizes. A longer item keeps the zeros its buffer started with; a
// shorter one gets only the first bytes of the value.
void put(unsigned char *out, int32_t length, const void *value, size_t size)
{
	memcpy(out, value, std::min(static_cast<size_t>(length), size));
}

void put_text(unsigned char *out, int32_t length, const std::string &text) { put(out, length, text.data(), text.size()); }

/* Items 17, 18, 19 of a query by the address mode. */
void query_address(const search_lan_ops &ops, int32_t type, unsigned char *out, int32_t length)
{
	static const char *const keys[] = {"ip.address", "ip.submask", "ip.gateway"};
	int32_t what = type - 17;
	std::string mode = setting(ops, "ip.mode", 15);
	std::string text;
	char value[64] = {};
	if (mode == "dhcp" && ops.interface_value("eth0", what, value) == 0)
		text = value;
	else if (mode == "pppoe" && ops.interface_value("ppp0", what, value) == 0 && strlen(value) > 6)
		text = value;
	else
		text = setting(ops, keys[what], 15);
	in_addr a{};
	// Text that is no address, such as an empty setting, is answered as 0.0.0.0.
	if (inet_aton(text.c_str(), &a) == 0)
		a.s_addr = 0;
	put(out, length, &a.s_addr, 4);
}

void query_value(const search_lan_ops &ops, int32_t type, unsigned char *out, int32_t length)
{
	switch (type) {
	case 16:
		put(out, length, g_mac, 6);
		break;
	case 17:
	case 18:
	case 19:
		query_address(ops, type, out, length);
		break;
	case 20: {
		// Sent low byte first: 8080 is 0x1F90 and goes out as 90 1F 00 00. A missing setting gives
		// port 0.
		uint32_t port = static_cast<uint32_t>(atoi(setting(ops, "http.port", 15).c_str()));
		unsigned char le[4] = {static_cast<unsigned char>(port), static_cast<unsigned char>(port >> 8),
				       static_cast<unsigned char>(port >> 16), static_cast<unsigned char>(port >> 24)};
		put(out, length, le, 4);
		break;
	}
	case 31: {
		std::string mode = setting(ops, "ip.mode", 15);
		// 1 means on and 255 off, PPPoE in the first two bytes and DHCP in the last two. With dhcp
		// the answer is 255 255 1 1; with static all four are 255.
		unsigned char p = mode == "pppoe" ? 1 : 255, d = mode == "dhcp" ? 1 : 255;
		unsigned char v[4] = {p, p, d, d};
		put(out, length, v, 4);
		break;
	}
	case 32: {
		std::string name = setting(ops, "device.name", 127);
		bool plain = true;
		for (unsigned char c : name)
			plain = plain && c >= 32 && c <= 126 && c != '\\';
		// A name that is not plain printable ASCII gets the UTF-8 mark in front. The mark counts
		// towards the 36 bytes, which leaves 33 for the name.
		std::string text = (plain ? "" : "\xEF\xBB\xBF") + name;
		put_text(out, length, text.substr(0, 36));
		break;
	}
	case 33:
		put_text(out, length, SEARCH_LAN_VERSION);
		break;
	case 34:
		put_text(out, length, setting(ops, "pppoe.account", 127));
		break;
	case 35:
		// The stored PPPoE password is not sent; a fixed letter stands in its place.
		put_text(out, length, "z");
		break;
	case 36:
		put_text(out, length, "0");
		break;
	case 37:
		put_text(out, length, setting(ops, "MODEL_TYPE", 15));
		break;
	default:
		break;
	}
}

/* Stores key = value when it differs from the stored value: true when it
 * was stored. */
bool store_changed(walk &w, const char *key, const std::string &value, size_t max)
{
	// max must not be below the longest value allowed, or the cut text would differ each time and
	// be stored again.
	if (setting(w.ops, key, max) == value)
		return false;
	w.ops.set(key, value.c_str());
	w.touched = true;
	return true;
}

void set_mac_item(walk &w, const unsigned char *v, int32_t length)
{
	if (length != 6)
		return;
	char mac[20];
	snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", v[0], v[1], v[2], v[3], v[4], v[5]);
	// Only a result of 1 counts as a change, with its log row, new DDNS names and reboot.
	if (w.ops.set_mac(mac) == 1) {
		note(w, std::string("MAC address ") + mac);
		/* The DDNS names follow the MAC's last three bytes. */
		char tail[8];
		// 00:11:22:aa:bb:cc gives aabbcc.
		snprintf(tail, sizeof tail, "%02x%02x%02x", v[3], v[4], v[5]);
		for (const char *key : {"ddns.account", "ddns.hostname", "factory.ddns.account", "factory.ddns.hostname"})
			w.ops.set(key, tail);
		w.reboot = true;
	}
	w.ops.commit();
}

void set_address_item(walk &w, int32_t type, const unsigned char *v, int32_t length)
{
	static const char *const keys[] = {"ip.address", "ip.submask", "ip.gateway"};
	if (length < 4)
		return;
	std::string text = dotted(v);
	// An address equal to the stored one is left alone, so it neither runs the setter nor marks
	// the address as changed.
	if (setting(w.ops, keys[type - 17], 15) == text)
		return;
	int32_t (*apply)(const char *) = type == 17 ? w.ops.set_ip : type == 18 ? w.ops.set_netmask : w.ops.set_gateway;
	apply(text.c_str());
	static const char *const names[] = {"IP address ", "netmask ", "gateway "};
	note(w, names[type - 17] + text);
	w.touched = true;
	w.address_changed = true;
}

void set_mode_item(walk &w, const unsigned char *v, int32_t length)
{
	if (length < 3)
		return;
	std::string mode = setting(w.ops, "ip.mode", 15);
	// PPPoE wins when both bytes are 1, and any value other than 1 counts as off, so 255 in both
	// gives static.
	const char *want = v[0] == 1 ? "pppoe" : v[2] == 1 ? "dhcp" : "static";
	// An unchanged mode is applied again only if its own data changed earlier in this request.
	// Items 34 and 35 must thus come before item 31 for PPPoE, and items 17 to 19 before it for
	// static.
	bool again = (v[0] == 1 && w.pppoe_changed) || (v[0] != 1 && v[2] != 1 && w.address_changed);
	if (mode == want && !again)
		return;
	w.ops.set("ip.mode", want);
	note(w, std::string("address mode ") + want);
	// Committed before the script runs, not left to the commit at the end of the request.
	w.ops.commit();
	w.touched = true;
	w.ops.run(k_network_script);
}

void set_name_item(walk &w, const unsigned char *v, int32_t length)
{
	// Reads more than the 127 bytes allowed, so that an overlong name is refused below and not
	// silently cut.
	std::string text = item_text(v, length, 255);
	bool marked = text.compare(0, 3, "\xEF\xBB\xBF") == 0;
	if (marked)
		text.erase(0, 3);
	if (text.size() > 127 || !acceptable_name(text, marked)) {
		CAMD_LOG(CLOG_WARN, "search: device name refused\n");
		return;
	}
	// Stored without the mark; query_value puts it back when the name needs it.
	if (store_changed(w, "device.name", text, 127))
		note(w, "device name");
}

// Deletes the stored files but carries the network settings, HTTP port and MAC across, so the
// device can still be reached as before. The order matters: the values are read before the first
// delete and written back after the second.
void change_model(walk &w, const std::string &model)
{
	static const char *const kept[] = {"ip.mode", "ip.address", "ip.gateway", "ip.submask", "http.port", "ethaddr"};
	std::string values[6];
	for (size_t i = 0; i < 6; i++)
		values[i] = setting(w.ops, kept[i], i == 5 ? 63 : 15);
	int32_t all[19];
	for (int32_t i = 0; i < 19; i++)
		all[i] = i;
	w.ops.delete_files(all, 19);
	w.ops.set("MODEL_TYPE", model.c_str());
	w.ops.commit();
	printf("Clear PT EEPROM.....\n");
	w.ops.run("/usr/local/bin/uart_utl -u 1 -b 19200 --code E12000000020");
	std::this_thread::sleep_for(std::chrono::milliseconds(30));
	w.ops.run("/usr/local/bin/uart_utl -u 2 -b 19200 --code E12000000020");
	const int32_t again[] = {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
	w.ops.delete_files(again, 18);
	for (size_t i = 0; i < 6; i++)
		w.ops.set(kept[i], values[i].c_str());
	std::string mac = values[5];
	mac.erase(std::remove(mac.begin(), mac.end(), ':'), mac.end());
	// The last six hex digits, the same form set_mac_item writes: 00:11:22:aa:bb:cc becomes
	// aabbcc. A shorter text is used whole.
	std::string tail = mac.size() >= 6 ? mac.substr(mac.size() - 6) : mac;
	for (const char *key : {"ddns.account", "ddns.hostname", "factory.ddns.account", "factory.ddns.hostname"})
		w.ops.set(key, tail.c_str());
	w.ops.commit();
	const int32_t system_file[] = {2};
	w.ops.delete_files(system_file, 1);
	w.reboot = true;
}

void set_model_item(walk &w, const unsigned char *v, int32_t length)
{
	std::string text = item_text(v, length, 255);
	// Spaces go before the digit check, so "2 7 4" is taken as 274.
	text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
	if (text.size() > 31 || !all_digits(text)) {
		CAMD_LOG(CLOG_WARN, "search: model type refused\n");
		return;
	}
	// The same model must do nothing here, because change_model deletes the stored settings.
	if (setting(w.ops, "MODEL_TYPE", 31) != text) {
		note(w, "model type " + text);
		change_model(w, text);
	}
}

void set_port_item(walk &w, const unsigned char *v, int32_t length)
{
	std::string text = item_text(v, length, 15);
	// The length is tested before atoi, so at most five digits are converted and the int cannot
	// overflow; 99999 is then refused by the range.
	if (!all_digits(text) || text.size() > 5 || atoi(text.c_str()) < 1 || atoi(text.c_str()) > 65535) {
		CAMD_LOG(CLOG_WARN, "search: HTTP port refused\n");
		return;
	}
	// Drops leading zeros: 00080 becomes 80, which equals a stored 80 and so causes no reboot.
	text = std::to_string(atoi(text.c_str()));
	if (store_changed(w, "http.port", text, 15)) {
		note(w, "HTTP port " + text);
		w.reboot = true;
	}
}

/* An item of a set request other than 39; the answer's value stays zeros
 * unless written. */
void set_item(walk &w, int32_t type, const unsigned char *v, int32_t length, unsigned char *out)
{
	// Taken before the authorisation check, because the login in item 39 needs this name first.
	if (type == 38) {
		w.admin_name = item_text(v, length, 63);
		w.admin_named = true;
		return;
	}
	if (type == 33 || type == 36 || (!w.authorised && (type == 34 || type == 35))) {
		query_value(w.ops, type, out, length);
		return;
	}
	// Without authorisation the item is still answered, but its value stays zeros and nothing is
	// changed.
	if (!w.authorised)
		return;
	switch (type) {
	case 16:
		set_mac_item(w, v, length);
		break;
	case 17:
	case 18:
	case 19:
		set_address_item(w, type, v, length);
		break;
	case 20:
		set_port_item(w, v, length);
		break;
	case 31:
		set_mode_item(w, v, length);
		break;
	case 32:
		set_name_item(w, v, length);
		break;
	case 34:
		if (store_changed(w, "pppoe.account", item_text(v, length, 127), 127)) {
			w.pppoe_changed = true;
			note(w, "PPPoE account");
		}
		break;
	case 35:
		if (store_changed(w, "pppoe.password", item_text(v, length, 127), 127)) {
			w.pppoe_changed = true;
			note(w, "PPPoE password");
		}
		break;
	case 37:
		set_model_item(w, v, length);
		break;
	default:
		break;
	}
}

} // namespace

/* ================================ request ================================ */

namespace {

/* One system-log row a change, under the datagram's source address (as the
 * datagram states it: UDP proves no sender) and the administrator who
 * logged in, or "ipscan_bypass" when none had to. */
void log_changes(const walk &w, uint32_t sender)
{
	// A table may leave add_log null, and then no rows are written.
	if (w.changes.empty() || !w.ops.add_log)
		return;
	char ip[INET_ADDRSTRLEN] = {};
	in_addr a{};
	a.s_addr = sender;
	inet_ntop(AF_INET, &a, ip, sizeof ip);
	const std::string user = w.logged_in ? w.admin_name : "ipscan_bypass";
	for (const std::string &what : w.changes) {
		std::string text = "LAN search changed " + what + " (from UDP " + ip + ")";
		w.ops.add_log(ip, user.c_str(), text.c_str());
	}
}

} // namespace

int32_t search_kv274_command(const unsigned char *items, int32_t length, int32_t mode, uint32_t sender)
{
	const search_lan_ops &ops = *g_ops.load();
	unsigned char answer[SEARCH_LAN_ANSWER_SIZE] = {};
	memcpy(answer, SEARCH_LAN_MAGIC, 5);
	int32_t size = 5;
	walk w{ops, mode == 1, false};
	// A query is never authorised. A missing bypass setting reads as 0, which means a login is
	// needed.
	w.authorised = w.set && atoi(setting(ops, "device.ipscan_bypass", 15).c_str()) == 1;
	bool answer_full = false;
	// The list ends at a zero type or when fewer than two bytes are left for type and length.
	for (int32_t at = 0; items && at + 2 <= length && items[at] != 0;) {
		int32_t type = items[at], item_length = items[at + 1];
		const unsigned char *value = items + at + 2;
		/* A length past the datagram's end ends the list. */
		if (item_length > length - at - 2)
			break;
		// Zeroed anew for each item, and large enough for any length, since one byte holds at most
		// 255.
		unsigned char out[256] = {};
		if (!w.set)
			query_value(ops, type, out, item_length);
		else if (type == 39 && !w.authorised) {
			// Without an earlier item 38 the login fails and admin_login is not called.
			w.logged_in = w.admin_named && ops.admin_login(w.admin_name.c_str(),
								       item_text(value, item_length, 63).c_str(), sender) == 0;
			w.authorised = w.logged_in;
		}
		else
			set_item(w, type, value, item_length, out);
		// Once one item does not fit, no later one is added, even a shorter one, so the answer
		// covers an unbroken run from the start of the request. The remaining items are still
		// carried out.
		answer_full = answer_full || size + 2 + item_length > SEARCH_LAN_ANSWER_SIZE;
		if (!answer_full) {
			answer[size] = static_cast<unsigned char>(type);
			answer[size + 1] = static_cast<unsigned char>(item_length);
			memcpy(answer + size + 2, out, static_cast<size_t>(item_length));
			size += 2 + item_length;
		}
		at += 2 + item_length;
	}
	in_addr group{};
	inet_pton(AF_INET, SEARCH_LAN_ANSWER_GROUP, &group);
	// Sent to the group and to the sender before the commit and reboot, so the answer does not
	// wait for either.
	ops.send(group.s_addr, SEARCH_LAN_ANSWER_PORT, answer, size);
	ops.send(sender, SEARCH_LAN_ANSWER_PORT, answer, size);
	if (w.touched)
		ops.commit();
	log_changes(w, sender);
	if (w.reboot) {
		// Set before the reboot call, so datagrams arriving while the device goes down are
		// dropped.
		g_reboot_pending = true;
		ops.reboot();
	}
	return size;
}

int32_t search_lan_callback(const char *data, int32_t length, const void *sender, int32_t)
{
	const auto *d = reinterpret_cast<const unsigned char *>(data);
	/* The addressing item (type 16, length 6) comes first. */
	if (!data || length < 13 || memcmp(data, SEARCH_LAN_MAGIC, 5) != 0 || d[5] != 16 || d[6] != 6 ||
	    g_reboot_pending.load())
		return 0;
	static const unsigned char zeros[6] = {};
	int32_t mode;
	// Tested first, so while g_mac is still all zeros a zero address is a query and not a set
	// request.
	if (memcmp(d + 7, zeros, 6) == 0)
		mode = 0;
	else if (memcmp(d + 7, g_mac, 6) == 0)
		mode = 1;
	else
		return 0;
	uint32_t from = sender ? static_cast<const sockaddr_in *>(sender)->sin_addr.s_addr : 0;
	// Starts at the addressing item itself, so the answer to a query opens with this device's MAC
	// as item 16.
	search_kv274_command(d + 5, length - 5, mode, from);
	return 0;
}
