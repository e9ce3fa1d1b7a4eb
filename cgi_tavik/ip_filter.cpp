/*
 * ip_filter.cpp - IP filter state, rule set and setter.
 */
#include "cgi_tavik/ip_filter.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "cgi_tavik/netsvc_common.h"
#include "common_functions/common_log.h"

namespace {

// Turns allow or deny lists of addresses into netfilter rules, from stored settings at start-up
// and from request keys later. Both paths fill g_state through add_list, then rebuild_locked asks
// ipfilter_rule_commands for the argument vectors, once per IP version, and run_rules starts one
// program per vector. One mode serves the IP and the MAC list together. State and rules change
// under g_lock, which has to be recursive: a rebuild already holds it when ipfilter_rule_commands
// takes it again.
ipfilter_state g_state{};
std::recursive_mutex g_lock; /* the state and the rules */

using rule = std::vector<std::string>;

/* Splits text at commas into the list (entries of entry_size bytes): new
 * pieces go into the first free entry; pieces that are empty, already there
 * (without regard to case), longer than an entry holds, or beyond the last
 * entry are dropped. */
template <size_t N>
void add_list(char (&list)[IPFILTER_MAX_ENTRIES][N], const char *text)
{
	// A null text counts as empty and adds nothing. With MAC entries N is 18, so a piece of 17
	// characters such as "00:11:22:33:44:55" just fits beside its terminating zero, and one of 18
	// is dropped.
	std::string all = text ? text : "";
	size_t start = 0;
	while (start <= all.size()) {
		size_t end = all.find(',', start);
		if (end == std::string::npos)
			end = all.size();
		std::string piece = all.substr(start, end - start);
		start = end + 1;
		if (piece.empty() || piece.size() > N - 1)
			continue;
		// The whole list is scanned even after a free entry turns up, since the same text may sit
		// in a later one. The first free entry is kept, so the pieces stay in the order given.
		bool known = false;
		int free_slot = -1;
		for (int i = 0; i < IPFILTER_MAX_ENTRIES; i++) {
			if (list[i][0] == 0) {
				if (free_slot < 0)
					free_slot = i;
			} else if (strcasecmp(list[i], piece.c_str()) == 0) {
				known = true;
			}
		}
		if (!known && free_slot >= 0)
			snprintf(list[free_slot], N, "%s", piece.c_str());
	}
}

template <size_t N>
void clear_list(char (&list)[IPFILTER_MAX_ENTRIES][N])
{
	memset(list, 0, sizeof list);
}

/* "a.b.*.*" becomes "a.b.0.0/255.255.0.0"; other entries stay as they are. */
std::string source_of(const char *entry)
{
	if (!strchr(entry, '*'))
		return entry;
	std::string addr, mask, text = entry;
	size_t start = 0;
	for (int octet = 0; octet < 4; octet++) {
		size_t end = text.find('.', start);
		std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
		if (octet)
			addr += ".", mask += ".";
		if (part == "*") {
			addr += "0";
			mask += "0";
		} else {
			addr += part;
			mask += "255";
		}
		if (end == std::string::npos)
			break;
		start = end + 1;
	}
	return addr + "/" + mask;
}

void run_rules(const char *program, const std::vector<rule> &rules)
{
	// Each rule is a program run of its own, in list order. The result is not read, so a rule that
	// fails does not hold back the next ones. The argument pointers borrow the strings of r, which
	// outlive the call.
	for (const rule &r : rules) {
		std::vector<const char *> argv{program};
		for (const std::string &a : r)
			argv.push_back(a.c_str());
		argv.push_back(nullptr);
		netsvc_run(argv.data());
	}
}

void rebuild_locked()
{
	run_rules(IPFILTER_IPTABLES, ipfilter_rule_commands(0));
	run_rules(IPFILTER_IP6TABLES, ipfilter_rule_commands(1));
}

// Appends the entry rules behind whatever rules already holds, addresses before MACs. Without a
// mode there are none, even when lists are filled. The address list is IPv4 text and is left out
// for ip6tables; the MAC rules go to both programs.
void entry_rules(std::vector<rule> &rules, int32_t ipv6)
{
	if (!g_state.allow_mode && !g_state.deny_mode)
		return;
	const char *target = g_state.allow_mode ? "ACCEPT" : "DROP";
	if (g_state.ip_enabled && !ipv6)
		for (const auto &entry : g_state.ip_list)
			if (entry[0])
				rules.push_back({"-A", "INPUT", "-s", source_of(entry), "-j", target});
	if (g_state.mac_enabled)
		for (const auto &entry : g_state.mac_list)
			if (entry[0])
				rules.push_back({"-A", "INPUT", "-m", "mac", "--mac-source", entry, "-j", target});
}

} // namespace

std::vector<std::vector<std::string>> ipfilter_rule_commands(int32_t ipv6)
{
	std::lock_guard<std::recursive_mutex> hold(g_lock);
	std::vector<rule> rules;
	// Flushing comes first because later rules are appended with -A; without it each rebuild would
	// stack a second set on the first.
	rules.push_back({"-F", "INPUT"});
	rules.push_back({"-F"});
	if (g_state.allow_mode) {
		// Allow mode drops by policy and accepts by rule, so the loopback and established-traffic
		// rules must be there too, or local clients and running connections would be cut off along
		// with strangers.
		rules.push_back({"-P", "INPUT", "DROP"});
		rules.push_back({"-P", "OUTPUT", "ACCEPT"});
		rules.push_back({"-P", "FORWARD", "ACCEPT"});
		rules.push_back({"-A", "INPUT", "-i", "lo", "-j", "ACCEPT"});
		rules.push_back({"-A", "INPUT", "-m", "state", "--state", "RELATED,ESTABLISHED", "-j", "ACCEPT"});
		if (ipv6) {
			/* Neighbour discovery, without which IPv6 itself stops. */
			rules.push_back({"-A", "INPUT", "-p", "ipv6-icmp", "--icmpv6-type", "neighbour-solicitation", "-j", "ACCEPT"});
			rules.push_back({"-A", "INPUT", "-p", "ipv6-icmp", "--icmpv6-type", "neighbour-advertisement", "-j", "ACCEPT"});
		}
	} else {
		// Serves deny mode and the case of no mode alike: input is open, and only the DROP rules
		// of entry_rules, if there are any, take something away. The policy must be set back here,
		// since a flush does not undo an earlier DROP policy.
		rules.push_back({"-P", "INPUT", "ACCEPT"});
		rules.push_back({"-P", "OUTPUT", "ACCEPT"});
		rules.push_back({"-P", "FORWARD", "ACCEPT"});
	}
	entry_rules(rules, ipv6);
	return rules;
}

void ipfilter_test_load(int32_t ip_enabled, int32_t mac_enabled, int32_t allow, const char *ip_list,
			const char *mac_list)
{
	std::lock_guard<std::recursive_mutex> hold(g_lock);
	g_state = {};
	g_state.ip_enabled = ip_enabled;
	g_state.mac_enabled = mac_enabled;
	g_state.allow_mode = allow ? 1 : 0;
	g_state.deny_mode = allow ? 0 : 1;
	add_list(g_state.ip_list, ip_list);
	add_list(g_state.mac_list, mac_list);
}

ipfilter_state ipfilter_get_state()
{
	std::lock_guard<std::recursive_mutex> hold(g_lock);
	return g_state;
}

void ipfilter_apply_rules()
{
	std::lock_guard<std::recursive_mutex> hold(g_lock);
	rebuild_locked();
}

void ipfilter_apply_entries()
{
	std::lock_guard<std::recursive_mutex> hold(g_lock);
	// Only appends and does not flush, so a second call leaves the entries in the chain twice
	// until the next full rebuild.
	for (int32_t v6 : {0, 1}) {
		std::vector<rule> rules;
		entry_rules(rules, v6);
		run_rules(v6 ? IPFILTER_IP6TABLES : IPFILTER_IPTABLES, rules);
	}
}

void ipfilter_clear_ip_list()
{
	std::lock_guard<std::recursive_mutex> hold(g_lock);
	// The mode stays as it was. In allow mode with both lists empty the policy is still DROP, and
	// new outside connections are refused.
	clear_list(g_state.ip_list);
	rebuild_locked();
}

void ipfilter_clear_mac_list()
{
	std::lock_guard<std::recursive_mutex> hold(g_lock);
	clear_list(g_state.mac_list);
	rebuild_locked();
}

void ipfilter_init()
{
	std::lock_guard<std::recursive_mutex> hold(g_lock);
	// INPUT is emptied before the settings are read; the policies are set only by the rebuild at
	// the end.
	run_rules(IPFILTER_IPTABLES, {{"-F", "INPUT"}});
	run_rules(IPFILTER_IP6TABLES, {{"-F", "INPUT"}});
	g_state = {};
	g_state.ip_enabled = netsvc_get_int("ip.filter.enable") == 1;
	g_state.mac_enabled = netsvc_get_int("mac.filter.enable") == 1;
	// The mode is shared, so the last text that is not empty decides it for both lists: a stored
	// ip.filter.deny followed by a stored mac.filter.allow ends in allow mode. A list whose switch
	// is not 1 is not loaded at all.
	auto load = [](const char *allow_key, const char *deny_key, auto &list) {
		std::string allow = netsvc_get(allow_key), deny = netsvc_get(deny_key);
		if (!allow.empty()) {
			g_state.allow_mode = 1, g_state.deny_mode = 0;
			add_list(list, allow.c_str());
		}
		if (!deny.empty()) {
			g_state.allow_mode = 0, g_state.deny_mode = 1;
			add_list(list, deny.c_str());
		}
	};
	if (g_state.ip_enabled)
		load("ip.filter.allow", "ip.filter.deny", g_state.ip_list);
	if (g_state.mac_enabled)
		load("mac.filter.allow", "mac.filter.deny", g_state.mac_list);
	rebuild_locked();
}

int32_t ipfilter_apply_request(const netsvc_request *request, char *out, int32_t size)
{
	// The index order is also the order of processing. Each enable key stands before its lists, so
	// a list is judged by the switch sent in the same request. The numbers in the switch below
	// depend on these positions.
	static const char *const keys[] = {"ip.filter.enable", "ip.filter.allow", "ip.filter.deny",
					   "mac.filter.enable", "mac.filter.allow", "mac.filter.deny"};
	const char *values[6];
	bool any = false;
	for (int i = 0; i < 6; i++) {
		values[i] = netsvc_param(request, keys[i]);
		any = any || values[i];
	}
	if (!any)
		return 0;

	std::lock_guard<std::recursive_mutex> hold(g_lock);
	char staging[6][IPFILTER_LIST_MAX + 1] = {};
	bool gave_ip = false, gave_mac = false, failed = false;
	// Setting failed is what ends the key loop; the break after each call only leaves the switch.
	auto fail = [&](int i) {
		CAMD_LOG(CLOG_WARN, "network_set_ipfilter failed, %s=%s\n", keys[i], values[i]);
		failed = true;
	};
	auto set_mode = [](bool allow) {
		g_state.allow_mode = allow ? 1 : 0;
		g_state.deny_mode = allow ? 0 : 1;
	};
	for (int i = 0; i < 6 && !failed; i++) {
		const char *v = values[i];
		if (!v)
			continue;
		netsvc_echo(out, size, keys[i], v);
		// A text longer than the list limit is cut here, but the length check below then fails the
		// request, so the cut text is not stored. Keys absent from the request stay staged as
		// empty text.
		snprintf(staging[i], sizeof staging[i], "%s", v);
		switch (i) {
		case 0:
		case 3:
			if (!netsvc_is_bool_text(v)) {
				fail(i);
				break;
			}
			if (i == 0) {
				g_state.ip_enabled = v[0] == '1';
				if (!g_state.ip_enabled) {
					// The mode goes with the IP switch, although MAC entries use it too; a MAC
					// list later in the same request sets it again when MAC filtering is on.
					g_state.allow_mode = g_state.deny_mode = 0;
					clear_list(g_state.ip_list);
				}
			} else {
				g_state.mac_enabled = v[0] == '1';
				if (!g_state.ip_enabled) {
					g_state.allow_mode = g_state.deny_mode = 0;
					clear_list(g_state.mac_list);
				}
			}
			break;
		default:
			if (strlen(v) > IPFILTER_LIST_MAX) {
				fail(i);
				break;
			}
			// An empty list does not count as given, so the clean-up after the loop treats it like
			// an absent key.
			if (!*v)
				break;
			if (i == 1 || i == 2) {
				clear_list(g_state.ip_list);
				if (g_state.ip_enabled)
					set_mode(i == 1);
				add_list(g_state.ip_list, v);
				gave_ip = true;
			} else {
				clear_list(g_state.mac_list);
				if (g_state.mac_enabled)
					set_mode(i == 4);
				add_list(g_state.mac_list, v);
				gave_mac = true;
			}
			break;
		}
	}
	if (!failed) {
		if (g_state.ip_enabled && g_state.mac_enabled && !gave_ip && !gave_mac) {
			g_state.allow_mode = g_state.deny_mode = 0;
		} else if (g_state.allow_mode || g_state.deny_mode) {
			if (!gave_ip)
				clear_list(g_state.ip_list);
			else if (!gave_mac)
				clear_list(g_state.mac_list);
		} else {
			clear_list(g_state.ip_list);
			clear_list(g_state.mac_list);
		}
	}
	// The new rules are live before any key is stored. An error while storing returns -1 but does
	// not take them back.
	rebuild_locked();
	if (failed)
		return -1;

	bool changed = false;
	for (int i = 0; i < 6; i++) {
		CAMD_LOG(CLOG_INFO, "network_set_ipfilter, nvram set: %s=%s\n", keys[i], staging[i]);
		// A negative result is an error and 1 means the stored value differed. All six keys are
		// written, and an error on one returns before the commit. The change is logged once,
		// however many keys differed.
		int32_t r = netsvc_set_if_changed(keys[i], staging[i]);
		if (r < 0) {
			CAMD_LOG(CLOG_ERROR, "network_set_ipfilter nvram set failed, %s=%s\n", keys[i], staging[i]);
			return -1;
		}
		changed = changed || r == 1;
	}
	if (changed)
		netsvc_log_settings_change(request, "Update IP Filter Settings");
	netsvc_commit();
	return 0;
}
