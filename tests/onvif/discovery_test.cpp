// Discovery without a board: the LAN device search (items answered, set
// requests authorised only from a good administrator login on, texts and
// lengths bounded by the datagram, the answer by 1024 bytes) with a store,
// network and sender of the test's own; WS-Discovery Probes (who gets the
// Hello and ProbeMatches, scope matching, silence while not discoverable)
// with a sender of the test's own, every message parsed back.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "component/recording_db/recording_db.h"
#include "onvif/onvif_service.h"
#include "onvif/soap_xml.h"
#include "onvif/ws_discovery.h"
#include "platform/platform.h"
#include "search/lan_search.h"
#include "search/search.h"
#include "tests/onvif/map_store.h"

namespace {

using bytes = std::vector<unsigned char>;

// Both halves of this file, the LAN search and WS-Discovery, use this one map; each fixture's
// SetUp replaces its contents.
auto &g_nv = map_store::values;
// One datagram as handed to the sender. The address is in network byte order, which is why tests
// compare it with htonl values.
struct sent {
	uint32_t address;
	int32_t port;
	bytes data;
};
std::vector<sent> g_sent;
// The calls made on the operations below, in order and as short texts such as "login admin" or
// "run ...", so a test can look for an action that leaves nothing in the store.
std::vector<std::string> g_calls;
// Reboots are counted and not carried out. The LAN search is expected to fall silent by itself
// once it has asked for one.
int g_reboots = 0;

int32_t nv_commit()
{
	g_calls.push_back("commit");
	return map_store::commit();
}
// Records only how many keys were to go. Nothing is removed from g_nv.
int32_t nv_delete(const int32_t *, int32_t count)
{
	g_calls.push_back("delete " + std::to_string(count));
	return 0;
}
// Copies the bytes, because the pointer is only known to be valid during the call.
void lan_send(uint32_t address, int32_t port, const void *data, int32_t length)
{
	const auto *d = static_cast<const unsigned char *>(data);
	g_sent.push_back({address, port, bytes(d, d + length)});
}
// Accepts exactly one account and gives -1 for anything else. The name goes into g_calls, the
// password does not.
int32_t admin_login(const char *user, const char *password, uint32_t)
{
	g_calls.push_back(std::string("login ") + user);
	return std::string(user) == "admin" && std::string(password) == "Adm1n-pw" ? 0 : -1;
}
// Gives 0 for the fixture's own MAC and 1 for any other. The tests that expect a change of MAC
// therefore use one ending in 0b.
int32_t set_mac(const char *mac)
{
	g_calls.push_back(std::string("mac ") + mac);
	return std::string(mac) == "02:00:c0:00:02:0a" ? 0 : 1;
}
// The three setters write to the same keys the static mode reads, so tests can check the outcome
// in g_nv.
int32_t set_ip(const char *text)
{
	g_nv["ip.address"] = text;
	return 0;
}
int32_t set_mask(const char *text)
{
	g_nv["ip.submask"] = text;
	return 0;
}
int32_t set_gateway(const char *text)
{
	g_nv["ip.gateway"] = text;
	return 0;
}
// what picks from the tables: 0 address, 1 mask, 2 gateway. Any name but ppp0 gets the eth0
// values. They differ from the stored ones, so an answer shows whether it came from the store,
// eth0 or ppp0.
int32_t interface_value(const char *name, int32_t what, char *out)
{
	static const char *const eth0[] = {"192.0.2.77", "255.255.0.0", "192.0.2.254"};
	static const char *const ppp0[] = {"10.0.0.1", "255.0.0.0", "10.0.0.254"};
	strcpy(out, (std::string(name) == "ppp0" ? ppp0 : eth0)[what]);
	return 0;
}
// Only records the command, so no network script runs on the test machine.
void run(const char *command) { g_calls.push_back(std::string("run ") + command); }
void reboot() { g_reboots++; }
std::vector<std::string> g_log;
// Gives rows of the form "ip user: text", the form the log test spells out in full.
void add_log(const char *ip, const char *user, const char *text)
{
	g_log.push_back(std::string(ip) + " " + user + ": " + text);
}

// Filled by position: the order must match the members of search_lan_ops, and the three address
// setters share one type, so swapping them would still compile.
const search_lan_ops k_ops = {map_store::get, map_store::set, nv_commit, nv_delete, lan_send, admin_login, set_mac,
			      set_ip, set_mask, set_gateway, interface_value, run, reboot, add_log};
const onvif_store_ops k_store = {map_store::get, map_store::set, nv_commit};

// The same address as "ethaddr" in the store, in bytes. Datagrams carrying it are meant for this
// camera and may change settings.
const bytes k_mac = {0x02, 0x00, 0xc0, 0x00, 0x02, 0x0a};
// Datagrams with this address ask and do not set; the camera answers them with its own MAC.
const bytes k_zero_mac(6, 0);

// An item is a type byte, a length byte and the value. The length must fit one byte, so the value
// may have at most 255 bytes; 256 would be written as 0.
bytes item(int type, const bytes &value)
{
	bytes b = {static_cast<unsigned char>(type), static_cast<unsigned char>(value.size())};
	b.insert(b.end(), value.begin(), value.end());
	return b;
}
// Without a size the text gets one closing zero: text("cam") has 4 bytes. With a size it is padded
// or cut to it: text("cam", 5) ends in two zeros, and text("KV274", 5) has none.
bytes text(const std::string &s, size_t size = 0)
{
	bytes b(s.begin(), s.end());
	b.resize(size ? size : s.size() + 1, 0);
	return b;
}
/* "KV274", the addressing item and items, and the end byte. */
bytes datagram(const bytes &mac, std::initializer_list<bytes> items, bool end = true)
{
	bytes d = {'K', 'V', '2', '7', '4'};
	// The addressing item has to come first, since the MAC in it decides whether the datagram is a
	// query, a set or another camera's.
	bytes first = item(16, mac);
	d.insert(d.end(), first.begin(), first.end());
	for (const bytes &i : items)
		d.insert(d.end(), i.begin(), i.end());
	if (end)
		d.push_back(0);
	return d;
}
/* The value of the answer's item of type (which-th of that type). */
bytes answer_value(const bytes &answer, int type, int which = 0)
{
	// Starts after the five magic bytes and steps over each item by its length plus 2. which is
	// counted down only on items of the right type, because && stops before it on the others. An
	// empty result means that no such item was found.
	for (size_t at = 5; at + 2 <= answer.size(); at += 2 + answer[at + 1])
		if (answer[at] == type && which-- == 0)
			return bytes(answer.begin() + static_cast<long>(at) + 2,
				     answer.begin() + static_cast<long>(at) + 2 + answer[at + 1]);
	return {};
}

// Fixture for the LAN search: exchange() hands one datagram to the callback and collects what it
// sends through k_ops. Stored values, calls, log rows and reboots can be examined afterwards.
// Tests with rows call SetUp again for each of them.
class LanSearch : public ::testing::Test {
protected:
	void SetUp() override
	{
		g_nv = {{"ip.mode", "static"},		{"ip.address", "192.168.1.50"}, {"ip.submask", "255.255.255.0"},
			{"ip.gateway", "192.168.1.1"},	{"http.port", "80"},		{"device.name", "cam"},
			{"device.ipscan_bypass", "0"},	{"MODEL_TYPE", "100"},		{"pppoe.account", "dial"},
			{"pppoe.password", "secret"},	{"ethaddr", "02:00:c0:00:02:0a"}};
		g_sent.clear();
		g_calls.clear();
		g_log.clear();
		g_reboots = 0;
		search_lan_test_set_ops(&k_ops);
		// Also ends a pending reboot left by an earlier row or test, after which the search would
		// otherwise stay silent.
		search_lan_reset(k_mac.data());
	}
	void TearDown() override { search_lan_test_set_ops(nullptr); }

	/* Sends d from 192.0.2.1 and returns the answer (empty for none). */
	bytes exchange(const bytes &d)
	{
		// Without this an answer to an earlier datagram would be taken for the answer to this one.
		g_sent.clear();
		sockaddr_in from{};
		from.sin_addr.s_addr = htonl(0xC0000201);
		// The socket is -1, as the answer goes out through lan_send and no real socket is needed.
		search_lan_callback(reinterpret_cast<const char *>(d.data()), static_cast<int32_t>(d.size()), &from, -1);
		if (g_sent.empty())
			return {};
		// Each answer goes out twice, first to the multicast group and then to the asker, with
		// equal bytes. Both go to port 8864; the source port of the request, 0 here, is not used.
		EXPECT_EQ(g_sent.size(), 2u);
		EXPECT_EQ(g_sent[0].address, htonl(0xE0000001)); /* 224.0.0.1 */
		EXPECT_EQ(g_sent[1].address, htonl(0xC0000201));
		for (const sent &s : g_sent) {
			EXPECT_EQ(s.port, 8864);
			EXPECT_EQ(s.data, g_sent[0].data);
		}
		return g_sent[0].data;
	}
};

// Static values come from the store, DHCP ones from eth0 and PPPoE ones from ppp0. The kind bytes
// tell the mode: all 255 for static, 255 255 1 1 for dhcp and 1 1 255 255 for pppoe.
TEST_F(LanSearch, QueryAnswersEachItemByTheAddressMode)
{
	struct row {
		const char *mode;
		bytes address, mask, gateway, kind;
	} rows[] = {
		{"static", {192, 168, 1, 50}, {255, 255, 255, 0}, {192, 168, 1, 1}, {255, 255, 255, 255}},
		{"dhcp", {192, 0, 2, 77}, {255, 255, 0, 0}, {192, 0, 2, 254}, {255, 255, 1, 1}},
		{"pppoe", {10, 0, 0, 1}, {255, 0, 0, 0}, {10, 0, 0, 254}, {1, 1, 255, 255}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.mode);
		g_nv["ip.mode"] = r.mode;
		// In a query the values are only room for the answer: each item's length decides how many
		// bytes come back for it.
		bytes a = exchange(datagram(k_zero_mac, {item(17, bytes(4)), item(18, bytes(4)), item(19, bytes(4)),
							 item(20, bytes(4)), item(31, bytes(4)), item(33, bytes(16)),
							 item(35, bytes(4)), item(36, bytes(1)), item(37, bytes(4)),
							 item(38, bytes(3)), item(39, bytes(3)), item(99, bytes(2))}));
		ASSERT_FALSE(a.empty());
		EXPECT_EQ(bytes(a.begin(), a.begin() + 5), text("KV274", 5));
		EXPECT_EQ(answer_value(a, 16), k_mac);
		EXPECT_EQ(answer_value(a, 17), r.address);
		EXPECT_EQ(answer_value(a, 18), r.mask);
		EXPECT_EQ(answer_value(a, 19), r.gateway);
		// Port 80 is 0x50, sent with the low byte first.
		EXPECT_EQ(answer_value(a, 20), (bytes{0x50, 0, 0, 0}));
		EXPECT_EQ(answer_value(a, 31), r.kind);
		EXPECT_EQ(answer_value(a, 33), text("12.1.001.4420", 16));
		// The stored password is "secret", yet the answer holds only a "z" and zeros.
		EXPECT_EQ(answer_value(a, 35), text("z", 4)) << "the PPPoE password never leaves";
		EXPECT_EQ(answer_value(a, 36), text("0", 1));
		EXPECT_EQ(answer_value(a, 37), text("100", 4));
		// The login name and password items come back as zeros as well.
		EXPECT_EQ(answer_value(a, 38), bytes(3));
		EXPECT_EQ(answer_value(a, 39), bytes(3));
		// A type the camera does not know is still answered, with zeros of the same length, so the
		// items of the answer match those asked for.
		EXPECT_EQ(answer_value(a, 99), bytes(2));
		/* No end byte: the answer is the magic and 13 items. */
		EXPECT_EQ(a.size(), 5u + 13 * 2 + 6 + 4 * 5 + 16 + 4 + 1 + 4 + 3 + 3 + 2);
	}
}

TEST_F(LanSearch, DeviceNameCarriesAMarkWhenItIsNotPlainText)
{
	// C3 A9 is one letter in UTF-8 and lies outside ASCII, which is what calls for the mark EF BB
	// BF.
	const std::string name = "cam\xC3\xA9 with a very long name that goes on and on";
	g_nv["device.name"] = name;
	bytes a = exchange(datagram(k_zero_mac, {item(32, bytes(40)), item(32, bytes(2))}));
	/* The mark and the name, at most 36 bytes, then zeros to the item's length. */
	EXPECT_EQ(answer_value(a, 32), text(("\xEF\xBB\xBF" + name).substr(0, 36), 40));
	// An item of two bytes has room only for the start of the mark. The answer is cut there and
	// does not run on.
	EXPECT_EQ(answer_value(a, 32, 1), (bytes{0xEF, 0xBB}));
	g_nv["device.name"] = "cam";
	// A plain ASCII name is sent without a mark.
	EXPECT_EQ(answer_value(exchange(datagram(k_zero_mac, {item(32, bytes(5))})), 32), text("cam", 5));
}

// Items are worked through in order, so a login covers only what follows it. The login items after
// the address therefore change nothing, and a password without a name before it is no login.
TEST_F(LanSearch, SetsTakeEffectOnlyAfterAGoodAdministratorLogin)
{
	bytes login = item(38, text("admin")), good = item(39, text("Adm1n-pw")), wrong = item(39, text("guess"));
	bytes address = item(17, {192, 0, 2, 20}), mode = item(31, {255, 255, 255, 255});
	struct row {
		const char *name;
		std::vector<bytes> items;
		bool changed;
	} rows[] = {
		{"no login", {address, mode}, false},
		{"wrong password", {login, wrong, address, mode}, false},
		{"password without name", {good, address, mode}, false},
		{"login after the items", {address, mode, login, good}, false},
		{"login before the items", {login, good, address, mode}, true},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		SetUp();
		// The items are known only at run time and datagram() takes a fixed list, so the end byte
		// is removed, the items are appended and a new end byte is added.
		bytes d = datagram(k_mac, {});
		d.pop_back();
		for (const bytes &i : r.items)
			d.insert(d.end(), i.begin(), i.end());
		d.push_back(0);
		bytes a = exchange(d);
		// Even a set request without a login is answered, so the answer does not tell whether the
		// change was made.
		ASSERT_FALSE(a.empty());
		EXPECT_EQ(answer_value(a, 17), bytes(4)) << "a set request answers zeros";
		EXPECT_EQ(g_nv["ip.address"], r.changed ? "192.0.2.20" : "192.168.1.50");
		// A new address takes effect by starting the network script, without a reboot. Looking for
		// the command shows that the script does not run for refused sets either.
		bool script = std::find(g_calls.begin(), g_calls.end(), "run /etc/init.d/S46ipcam_network start") !=
			      g_calls.end();
		EXPECT_EQ(script, r.changed);
		EXPECT_EQ(g_reboots, 0);
	}
	/* With the bypass on, no login is needed. */
	SetUp();
	g_nv["device.ipscan_bypass"] = "1";
	// k_mac makes this a set request; with the zero MAC the same item would only be a query.
	exchange(datagram(k_mac, {address}));
	EXPECT_EQ(g_nv["ip.address"], "192.0.2.20");
}

// Each row sends one item with the bypass on, so only the check of the value can refuse it. A mark
// in front of a name is accepted but not stored, and blanks in a model number are dropped: " 10 2"
// is stored as 102.
TEST_F(LanSearch, SetValuesAreCheckedBeforeTheyAreStored)
{
	g_nv["device.ipscan_bypass"] = "1";
	struct row {
		const char *name;
		bytes item;
		const char *key;
		const char *stored;
		// Changing the port or the model reboots the camera once; a refused value and a new name
		// do not.
		int reboots;
	} rows[] = {
		{"apostrophe", item(32, text("it's")), "device.name", "cam", 0},
		{"back-tick", item(32, text("a`b")), "device.name", "cam", 0},
		{"line break after the mark", item(32, text("\xEF\xBB\xBF" "a\nb")), "device.name", "cam", 0},
		{"UTF-8 after the mark", item(32, text("\xEF\xBB\xBF" "cam\xC3\xA9")), "device.name", "cam\xC3\xA9", 0},
		{"plain name", item(32, text("front door")), "device.name", "front door", 0},
		{"name ends at its item", item(32, {'a', 'b'}), "device.name", "ab", 0},
		{"port 8080", item(20, text("8080")), "http.port", "8080", 1},
		{"port 70000", item(20, text("70000")), "http.port", "80", 0},
		{"port 0", item(20, text("0")), "http.port", "80", 0},
		{"port with letters", item(20, text("80;reboot")), "http.port", "80", 0},
		{"model with letters", item(37, text("1a0")), "MODEL_TYPE", "100", 0},
		{"model 102 with blanks", item(37, text(" 10 2")), "MODEL_TYPE", "102", 1},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		SetUp();
		// SetUp has just put the bypass back to "0", so it has to be switched on again in each
		// row.
		g_nv["device.ipscan_bypass"] = "1";
		exchange(datagram(k_mac, {r.item}));
		EXPECT_EQ(g_nv[r.key], r.stored);
		EXPECT_EQ(g_reboots, r.reboots);
	}
}

/* Each change leaves a row naming the datagram's source and who was let
 * in; queries, refused values and unauthorised sets leave none. */
TEST_F(LanSearch, EveryChangeIsLoggedWithItsSource)
{
	bytes login = item(38, text("admin")), good = item(39, text("Adm1n-pw"));
	// Ends in a blank because add_log puts one between the address and the user.
	const std::string from = "192.0.2.1 ";
	struct row {
		const char *name;
		bool bypass;
		std::vector<bytes> items;
		std::vector<std::string> rows;
	} rows[] = {
		{"query", false, {item(17, bytes(4)), item(32, bytes(36))}, {}},
		{"no login", false, {item(17, {192, 0, 2, 20})}, {}},
		{"address and mode after a login",
		 false,
		 {login, good, item(17, {192, 0, 2, 20}), item(31, {1, 1, 255, 255})},
		 {from + "admin: LAN search changed IP address 192.0.2.20 (from UDP 192.0.2.1)",
		  from + "admin: LAN search changed address mode pppoe (from UDP 192.0.2.1)"}},
		{"unchanged values", false, {login, good, item(17, {192, 168, 1, 50}), item(32, text("cam"))}, {}},
		{"refused name", true, {item(32, text("a`b"))}, {}},
		{"by the bypass",
		 true,
		 {item(32, text("door")), item(20, text("8080")), item(35, text("new"))},
		 {from + "ipscan_bypass: LAN search changed device name (from UDP 192.0.2.1)",
		  from + "ipscan_bypass: LAN search changed HTTP port 8080 (from UDP 192.0.2.1)",
		  from + "ipscan_bypass: LAN search changed PPPoE password (from UDP 192.0.2.1)"}},
		{"MAC", true, {item(16, {0x02, 0x00, 0xc0, 0x00, 0x02, 0x0b})},
		 {from + "ipscan_bypass: LAN search changed MAC address 02:00:c0:00:02:0b (from UDP 192.0.2.1)"}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		SetUp();
		g_nv["device.ipscan_bypass"] = r.bypass ? "1" : "0";
		// Only the row "query" uses the zero MAC. The others address the camera itself, which
		// makes their items set requests.
		bytes d = datagram(std::string(r.name) == "query" ? k_zero_mac : k_mac, {});
		d.pop_back();
		for (const bytes &i : r.items)
			d.insert(d.end(), i.begin(), i.end());
		d.push_back(0);
		exchange(d);
		// Compares the whole list, so an additional row, such as one for a value that was already
		// set, fails the test.
		EXPECT_EQ(g_log, r.rows);
	}
}

// After a change that needs a reboot the search must stay silent, even for queries, until
// search_lan_reset is called.
TEST_F(LanSearch, ARebootEndsTheConversationUntilTheNextStart)
{
	g_nv["device.ipscan_bypass"] = "1";
	// Two items of type 16: the first, from datagram(), addresses the camera by its present MAC,
	// and the second carries the new one.
	exchange(datagram(k_mac, {item(16, {0x02, 0x00, 0xc0, 0x00, 0x02, 0x0b})}));
	EXPECT_EQ(g_reboots, 1);
	// The last three bytes of the new MAC, 00 02 0b, in hex.
	EXPECT_EQ(g_nv["factory.ddns.hostname"], "00020b");
	EXPECT_TRUE(exchange(datagram(k_zero_mac, {item(33, bytes(16))})).empty()) << "reboot pending";
	search_lan_reset(k_mac.data());
	EXPECT_FALSE(exchange(datagram(k_zero_mac, {item(33, bytes(16))})).empty());
	// A MAC that is neither the camera's nor all zeros gets no answer at all.
	EXPECT_TRUE(exchange(datagram({1, 2, 3, 4, 5, 6}, {item(33, bytes(16))})).empty()) << "another camera's";
	bytes wrong_magic = datagram(k_zero_mac, {});
	wrong_magic[0] = 'X';
	EXPECT_TRUE(exchange(wrong_magic).empty());
}

TEST_F(LanSearch, ItemsAreBoundedByTheDatagramAndTheAnswerBy1024Bytes)
{
	/* A length past the end: the walk stops before it. */
	bytes d = datagram(k_zero_mac, {item(33, bytes(16))}, false);
	// Announces 200 bytes of value where only two follow. The item is left out, and the good one
	// before it is still answered.
	d.insert(d.end(), {17, 200, 1, 2});
	bytes a = exchange(d);
	// 5 bytes of magic, 2 + 6 for the MAC and 2 + 16 for the version: 31 bytes.
	EXPECT_EQ(a.size(), 5u + 8 + 18);
	/* No end byte and a lone type byte at the end. */
	d = datagram(k_zero_mac, {item(36, bytes(1))}, false);
	// A type byte with no length byte after it is not an item, so only the one of type 36 is
	// answered, with 2 + 1 bytes.
	d.push_back(33);
	EXPECT_EQ(exchange(d).size(), 5u + 8 + 3);
	/* Five items of 250 bytes: the answer holds the four whole ones that fit. */
	std::initializer_list<bytes> big = {item(33, bytes(250)), item(33, bytes(250)), item(33, bytes(250)),
					    item(33, bytes(250)), item(33, bytes(250))};
	a = exchange(datagram(k_zero_mac, big));
	// 5 + 8 + 4 * 252 = 1021 bytes. A fifth item would make 1273, so it is dropped whole and not
	// cut to fit.
	EXPECT_EQ(a.size(), 5u + 8 + 4 * 252);
	EXPECT_EQ(answer_value(a, 33, 2), text("12.1.001.4420", 250));
}

/* ---- WS-Discovery ---- */

struct wsd_message {
	// True for a message sent to the asker alone, false for one sent to the multicast group.
	bool to_prober;
	std::string text;
};
// The messages in the order they were sent. Both senders add to this one list, so tests can check
// the order between group and prober.
std::vector<wsd_message> g_wsd;
void wsd_group(const char *data, int32_t length) { g_wsd.push_back({false, std::string(data, static_cast<size_t>(length))}); }
// Ignores the socket and the destination, so the numbers passed in for them by the tests do not
// matter.
void wsd_prober(int32_t, const void *, const char *data, int32_t length)
{
	g_wsd.push_back({true, std::string(data, static_cast<size_t>(length))});
}
const onvif_discovery_sender k_wsd = {wsd_group, wsd_prober};

// inner, action and id are pasted in unescaped, so a caller must escape markup itself. The
// defaults give a well-formed Probe with one fixed MessageID.
std::string probe(const std::string &inner, const char *action = "http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe",
		  const char *id = "uuid:1234")
{
	return std::string("<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
			   "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
			   "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><s:Header><a:MessageID>") +
	       id + "</a:MessageID><a:Action>" + action + "</a:Action></s:Header><s:Body><d:Probe>" + inner +
	       "</d:Probe></s:Body></s:Envelope>";
}

// Fixture for WS-Discovery: answer() hands a datagram to the callback and turns the messages sent
// into short words. The texts themselves stay in g_wsd until the next call.
class WsDiscovery : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The MAC mixes upper and lower case and the model name contains a blank and an ampersand,
		// so tests can see how each is carried into a message.
		g_nv = {{"ip.mode", "static"},	       {"ip.address", "192.0.2.10"}, {"http.port", "80"},
			{"ethaddr", "02:00:C0:00:02:0a"}, {"model.name", "IPCAM 1&2"}, {"onvif.DiscoveryMode", "1"}};
		onvif_test_set_store(&k_store);
		onvif_discovery_test_set_sender(&k_wsd);
		// Scopes are kept outside the store, so they are cleared here and again in TearDown to
		// keep one test's scopes out of another's messages.
		onvif_clear_scope_slots();
		onvif_discovery_load_mode();
		g_wsd.clear();
		// With a clock of its own the test decides when a second passes. On real time a flood
		// could fall into two seconds and be answered twice as often.
		plat_test_clock_install(1000000000000LL, 1700000000000000LL);
	}
	void TearDown() override
	{
		plat_test_clock_remove();
		onvif_discovery_test_set_sender(nullptr);
		onvif_test_set_store(nullptr);
		onvif_clear_scope_slots();
	}
	/* The kinds of message sent ("hello>group", "matches>prober", ...). */
	/* Each in a second of its own, unless same_second. */
	std::vector<std::string> answer(const std::string &datagram, uint32_t source = 0x0a000002,
					bool same_second = false)
	{
		// Answers are rationed by the second, so a test that is not about the ration gets a fresh
		// one for each Probe.
		if (!same_second)
			plat_test_clock_advance_us(1000000);
		g_wsd.clear();
		sockaddr_in from{};
		from.sin_family = AF_INET;
		from.sin_addr.s_addr = htonl(source);
		// The 3 is just a number for the socket; wsd_prober does not use it.
		search_callback_function_onvif(datagram.data(), static_cast<int32_t>(datagram.size()), &from, 3);
		std::vector<std::string> kinds;
		for (const wsd_message &m : g_wsd) {
			soap_document doc;
			// Every message sent must parse as XML, whichever test caused it.
			EXPECT_TRUE(doc.parse(m.text.data(), m.text.size())) << m.text;
			std::string kind = m.text.find("<d:ProbeMatches>") != std::string::npos ? "matches" : "hello";
			kinds.push_back(kind + (m.to_prober ? ">prober" : ">group"));
		}
		return kinds;
	}
};

using kinds = std::vector<std::string>;

TEST_F(WsDiscovery, ProbesAreAnsweredByTypesAndScopes)
{
	onvif_add_scope("onvif://www.onvif.org/location/city/home");
	// A Probe naming one of the device's own types brings a Hello before the ProbeMatches. In all
	// other answered cases only the ProbeMatches go out, to the prober and to the group.
	const kinds typed = {"hello>group", "matches>prober", "matches>group"}, matches = {"matches>prober", "matches>group"};
	struct row {
		const char *name;
		std::string datagram;
		kinds sent;
	} rows[] = {
		{"video transmitter", probe("<d:Types>dn:NetworkVideoTransmitter</d:Types>"), typed},
		{"device", probe("<d:Types>tds:Device</d:Types>"), typed},
		{"nothing asked", probe(""), matches},
		{"other types, no scopes", probe("<d:Types>x:Printer</d:Types>"), matches},
		{"a known scope", probe("<d:Types>x:P</d:Types><d:Scopes>onvif://www.onvif.org/type/x</d:Scopes>"), matches},
		{"an added scope", probe("<d:Scopes>onvif://www.onvif.org/location/city/home</d:Scopes>"), matches},
		{"an unknown scope", probe("<d:Types>x:P</d:Types><d:Scopes>onvif://www.onvif.org/location/city/x</d:Scopes>"), {}},
		{"a Hello", probe("", "http://schemas.xmlsoap.org/ws/2005/04/discovery/Hello"), {}},
		{"ProbeMatches", probe("", "http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches"), {}},
		{"no Header", "<s:Envelope xmlns:s=\"x\"><s:Body><d:Probe xmlns:d=\"y\"/></s:Body></s:Envelope>", {}},
		{"no Body", "<s:Envelope xmlns:s=\"x\"><s:Header/></s:Envelope>", {}},
		{"truncated", probe("").substr(0, 200), {}},
	};
	// Six of the rows are answered and all come from one source, more than its ration of 4 a
	// second. It works because answer() moves the clock on by a second each time.
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		EXPECT_EQ(answer(r.datagram), r.sent);
	}
}

TEST_F(WsDiscovery, ProbeMatchesNameTheDeviceAndRelateToTheProbe)
{
	onvif_add_scope("onvif://www.onvif.org/location/<hall>");
	// The id needs escaping in both directions. RelatesTo must repeat it in escaped form, or the
	// reply would not be well-formed XML.
	answer(probe("", "http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe", "uuid:&lt;&amp;&gt;"));
	// The Probe names no types, so there is no Hello and the first message is already the
	// ProbeMatches for the prober.
	ASSERT_EQ(g_wsd.size(), 2u);
	const std::string &m = g_wsd[0].text;
	EXPECT_NE(m.find("<wsa:RelatesTo>uuid:&lt;&amp;&gt;</wsa:RelatesTo>"), std::string::npos) << m;
	// The last group is the stored MAC without its colons, upper and lower case kept as stored.
	EXPECT_NE(m.find("<wsa:Address>urn:uuid:00000000-0000-0000-0000-0200C000020a</wsa:Address>"), std::string::npos);
	EXPECT_NE(m.find("<d:Types>dn:NetworkVideoTransmitter tds:Device</d:Types>"), std::string::npos);
	EXPECT_NE(m.find("<d:XAddrs>http://192.0.2.10:80/onvif/device_service</d:XAddrs>"), std::string::npos);
	// In a scope the blank becomes a plus sign and the ampersand %26, so "IPCAM 1&2" is carried as
	// IPCAM+1%262. The blank after it ends the scope in the list.
	EXPECT_NE(m.find("onvif://www.onvif.org/name/IPCAM+1%262 "), std::string::npos) << m;
	EXPECT_NE(m.find("onvif://www.onvif.org/location/&lt;hall&gt; </d:Scopes>"), std::string::npos) << m;
	/* The prober and the group get the same message. */
	EXPECT_EQ(g_wsd[1].text, m);
}

/* The recording profile is claimed, in the Hello and ProbeMatches alike,
 * only while a card to record on is mounted. */
TEST_F(WsDiscovery, ProfileGIsClaimedOnlyWithACardMounted)
{
	g_nv["FEATURE_SYS_SD_CARD"] = "1";
	// Mounted, then removed again: the last round shows that the claim is withdrawn and not just
	// absent at first. It also leaves the mount point empty for later tests.
	for (const char *mount : {"", "/media/mmcblk1p1", ""}) {
		SCOPED_TRACE(mount);
		recdb_set_mount_point(mount);
		answer(probe("<d:Types>dn:NetworkVideoTransmitter</d:Types>"));
		ASSERT_EQ(g_wsd.size(), 3u);
		// answer() has left three messages in g_wsd, and this Hello becomes the fourth, so the
		// loop checks both kinds.
		onvif_send_hello();
		ASSERT_EQ(g_wsd.size(), 4u);
		for (const wsd_message &m : g_wsd) {
			EXPECT_EQ(m.text.find("onvif://www.onvif.org/Profile/G ") != std::string::npos, *mount != '\0')
				<< m.text;
			// No location scope was added, so an empty one must not be sent. The blank in the
			// pattern stands for the end of the scope.
			EXPECT_EQ(m.text.find("onvif://www.onvif.org/location/ "), std::string::npos) << m.text;
		}
	}
}

/* Each message is new to a client that drops repeated ones: a MessageID of
 * its own (never the device's address) and the next MessageNumber of one
 * instance, whatever the kind and whoever asked. */
TEST_F(WsDiscovery, EveryMessageHasItsOwnIdAndTheNextNumber)
{
	// Returns the first bracketed part of the pattern, or "?" when nothing matches. For the
	// message number a "?" makes stol throw, which fails the test.
	auto header = [](const std::string &text, const char *pattern) {
		std::smatch m;
		return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : std::string("?");
	};
	std::vector<std::string> texts;
	for (int round = 0; round < 3; round++) {
		answer(probe("<d:Types>dn:NetworkVideoTransmitter</d:Types>"));
		ASSERT_EQ(g_wsd.size(), 3u);
		// The texts must be collected in the order of sending, because the loop below expects each
		// number to be one above the last.
		texts.push_back(g_wsd[0].text); /* the Hello */
		texts.push_back(g_wsd[1].text); /* ProbeMatches (the group's copy is the same) */
		g_wsd.clear();
		onvif_send_hello();
		onvif_send_bye();
		ASSERT_EQ(g_wsd.size(), 2u);
		texts.push_back(g_wsd[0].text);
		texts.push_back(g_wsd[1].text);
	}
	std::set<std::string> ids;
	long last = -1;
	const std::string instance = header(texts[0], "InstanceId=\"([0-9]+)\"");
	EXPECT_NE(instance, "?");
	// Twelve messages: three rounds of a Hello, a ProbeMatches, a Hello sent unasked and a Bye.
	for (const std::string &t : texts) {
		SCOPED_TRACE(t);
		const std::string id = header(t, "MessageID>uuid:([^<]+)<");
		// The form of a random UUID, version 4: the third group starts with 4 and the fourth with
		// 8, 9, a or b.
		EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
		// insert reports false in second when the id is already in the set.
		EXPECT_TRUE(ids.insert(id).second) << "repeated id " << id;
		EXPECT_EQ(t.find("MessageID>uuid:00000000-0000-0000-0000-"), std::string::npos);
		EXPECT_NE(t.find("Address>urn:uuid:00000000-0000-0000-0000-0200C000020a<"), std::string::npos);
		EXPECT_EQ(header(t, "InstanceId=\"([0-9]+)\""), instance);
		const long number = std::stol(header(t, "MessageNumber=\"([0-9]+)\""));
		// The first message has nothing to be compared with, so the number the count starts from
		// is left open.
		if (last >= 0) {
			EXPECT_EQ(number, last + 1);
		}
		last = number;
	}
}

/* A flood of Probes, forged sources or not, gets a fixed number of answers
 * a second: 4 per source address, 16 in all. */
TEST_F(WsDiscovery, AnswersAreRationedPerSecondAndPerSource)
{
	const std::string typed = probe("<d:Types>dn:NetworkVideoTransmitter</d:Types>");
	const kinds full = {"hello>group", "matches>prober", "matches>group"};
	struct row {
		const char *name;
		int sources, probes_each;
		int answered;
	} rows[] = {
		{"one source within its ration", 1, 4, 4},
		{"one source flooding", 1, 200, WSD_ANSWERS_PER_SOURCE},
		{"four sources", 4, 4, 16},
		{"many forged sources", 300, 3, WSD_ANSWERS_PER_SECOND},
		{"a few from each of many", 50, 1, WSD_ANSWERS_PER_SECOND},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		// Starts each row in a new second with nothing spent.
		plat_test_clock_advance_us(1000000);
		int answered = 0;
		// The sources take turns, so with 300 of them the 16 answers of the second are used up in
		// the first round.
		for (int n = 0; n < r.probes_each; n++)
			for (int s = 0; s < r.sources; s++) {
				kinds k = answer(typed, 0x0a000100u + static_cast<uint32_t>(s), true);
				// An answer is sent whole or not at all; the ration never cuts off some of its
				// three messages.
				EXPECT_TRUE(k.empty() || k == full);
				answered += !k.empty();
			}
		EXPECT_EQ(answered, r.answered);
		/* The next second answers again. */
		plat_test_clock_advance_us(1000000);
		// The source that flooded is answered in full again, so using up the ration has no effect
		// beyond its second.
		EXPECT_EQ(answer(typed, 0x0a000100u, true), full);
	}
	/* Unanswered Probes (unknown scopes) spend nothing. */
	plat_test_clock_advance_us(1000000);
	// 50 Probes are more than either limit. If they counted, the matching Probe below, in the same
	// second and from the same source, would get no answer.
	for (int n = 0; n < 50; n++)
		EXPECT_EQ(answer(probe("<d:Scopes>onvif://www.onvif.org/location/city/x</d:Scopes>"), 7, true), kinds{});
	EXPECT_EQ(answer(typed, 7, true), full);
}

TEST_F(WsDiscovery, NothingIsSentWhileNotDiscoverable)
{
	// Besides the answers to Probes, the unasked Hello and Bye must be held back too.
	onvif_discovery_set_discoverable(0);
	EXPECT_EQ(answer(probe("<d:Types>dn:NetworkVideoTransmitter</d:Types>")), kinds{});
	onvif_send_hello();
	onvif_send_bye();
	EXPECT_TRUE(g_wsd.empty());
	// load_mode takes the flag from the store, so the stored mode is set to "1" first.
	g_nv["onvif.DiscoveryMode"] = "1";
	onvif_discovery_load_mode();
	onvif_send_hello();
	onvif_send_bye();
	ASSERT_EQ(g_wsd.size(), 2u);
	EXPECT_NE(g_wsd[0].text.find("<d:Hello>"), std::string::npos);
	// The Hello gives the address without a port, whereas the ProbeMatches for the same store
	// writes :80.
	EXPECT_NE(g_wsd[0].text.find("<d:XAddrs>http://192.0.2.10/onvif/device_service</d:XAddrs>"), std::string::npos);
	EXPECT_NE(g_wsd[1].text.find("<d:Bye>"), std::string::npos);
	for (const wsd_message &m : g_wsd) {
		soap_document doc;
		EXPECT_TRUE(doc.parse(m.text.data(), m.text.size())) << m.text;
		// Hello and Bye are not replies, so they go to the group only.
		EXPECT_FALSE(m.to_prober);
	}
}

TEST(SearchHelpers, DefaultGatewayComesFromTheRouteTable)
{
	// A writable array, because mkstemp replaces the six X in place with the name it chose.
	char path[] = "/tmp/route_XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	// The layout of the Linux route table, with addresses in hex and the bytes reversed on a
	// little-endian machine: 010200C0 is 192.0.2.1. The first eth0 row leads to a local network
	// and has no gateway, so the search must go past it to the row with destination 00000000.
	const char table[] =
		"Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
		"eth0\t0002000A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
		"eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
	// One byte less than the array, so that the closing zero does not end up in the file.
	ASSERT_EQ(write(fd, table, sizeof table - 1), static_cast<ssize_t>(sizeof table - 1));
	close(fd);
	search_test_set_route_file(path);
	char out[64] = {};
	EXPECT_EQ(search_get_default_gateway(out, sizeof out), 0);
	EXPECT_STREQ(out, "192.0.2.1");
	char ppp[64] = {};
	// The table has a default route, but for another interface, so this must fail and leave the
	// output empty.
	EXPECT_EQ(search_get_gateway_by_route("ppp0", ppp), -1) << "the default route is eth0's";
	EXPECT_STREQ(ppp, "");
	// Withdraws the path before the file is deleted, so that later tests do not read from it.
	search_test_set_route_file(nullptr);
	unlink(path);
}

} // namespace
