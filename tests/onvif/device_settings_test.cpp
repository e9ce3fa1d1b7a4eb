// The device service's accounts and network settings without a board: each
// handler runs on a parsed request against a store of the test's own.
// Accounts: refused requests store nothing (clash, lengths, weak or empty
// passwords, full slots, the fixed slot 0), replies never carry a password.
// Network: every value that reaches the network scripts is checked first,
// the in-memory values read back, the discovery mode switches the flag.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cgi_tavik/cgi_system.h"
#include "cgi_tavik/cgi_tavik.h"
#include "common_functions/ini_parser.h"
#include "component/media/protocol_http.h"
#include "onvif/onvif_network.h"
#include "onvif/onvif_service.h"
#include "onvif/onvif_users.h"
#include "onvif/soap_reply.h"
#include "onvif/soap_xml.h"
#include "onvif/ws_discovery.h"
#include "tests/onvif/map_store.h"
#include "tests/onvif/soap_fixture.h"

namespace {

// The handlers reach this map through k_store, so a value assigned to g_nv is what the next
// handler reads, and what a handler stores shows up here at once.
auto &g_nv = map_store::values;
// Counts commits since SetUp. Tests compare it to tell a value merely set in the store from one
// also committed.
int &g_commits = map_store::commits;
// Filled by position, so the three functions must keep the order get, set, commit.
const onvif_store_ops k_store = {map_store::get, map_store::set, map_store::commit};

using handler = soap_action_handler;

// Fixture for one device: SetUp refills the store and resets what is kept outside it, call()
// parses one action and runs one handler, and the test then looks at the result, reply_, g_nv and
// g_commits. Several tests call SetUp again for each row, so it must bring back the full starting
// state however often it runs.
class DeviceSettings : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Assigning the whole map also drops keys that an earlier test or row added. The values
		// are the ones a refused request is expected to leave behind.
		g_nv = {{"ip.mode", "static"},	       {"ip.address", "192.0.2.10"}, {"ip.submask", "255.255.255.0"},
			{"ip.gateway", "192.0.2.1"},    {"ip.primarydns", "192.0.2.1"}, {"http.port", "80"},
			{"rtsp.port", "554"},	       {"ethaddr", "02:00:c0:00:02:0a"}, {"WEB_LOGO", "1"},
			{"time.ntp_server", "pool.ntp.org"}, {"ddns", "0"},	 {"ddns.hostname", ""},
			{"onvif.DiscoveryMode", "1"},   {"user.password_strength", "0"}};
		// Ten account slots, 0 to 9. An empty account name marks a slot as free, and the free-slot
		// search goes by that.
		for (int i = 0; i < 10; i++) {
			g_nv["user.account" + std::to_string(i)] = "";
			g_nv["user.password" + std::to_string(i)] = "";
			g_nv["user.group" + std::to_string(i)] = "";
		}
		// Slot 0 holds the fixed administrator, which leaves slots 1 to 9 free for the tests.
		g_nv["user.account0"] = "admin";
		g_nv["user.password0"] = "Adm1n-pw";
		g_nv["user.group0"] = "1";
		g_commits = 0;
		// The store has to be in place before the discovery mode is loaded below, because that
		// flag is read from onvif.DiscoveryMode.
		onvif_test_set_store(&k_store);
		// Values such as the hostname live in memory and not in g_nv, so refilling the map alone
		// would let them leak from one test into the next.
		onvif_network_test_reset();
		onvif_discovery_load_mode();
	}
	// Withdraws only the ONVIF store. The map keeps its contents until the next SetUp replaces
	// them.
	void TearDown() override { onvif_test_set_store(nullptr); }

	/* Runs the handler on a device request whose Body holds action: its
	 * result; the reply text in reply_. */
	int32_t call(handler h, const std::string &action)
	{
		// The prefixes tds and tt are declared here for every action. The action is pasted in as
		// it is, so a row must escape its own markup: "bo&#10;b" reaches the handler as a name
		// with a real line break.
		std::string text = "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
				   "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" "
				   "xmlns:tt=\"http://www.onvif.org/ver10/schema\"><s:Body>" +
				   action + "</s:Body></s:Envelope>";
		soap_document doc;
		// EXPECT lets the handler run even after a parse error, since ASSERT cannot be used in a
		// function that returns a value.
		EXPECT_TRUE(doc.parse(text.data(), text.size()));
		auto [r, text_out] = soap_fixture::run_handler(h, doc);
		reply_ = text_out;
		return r;
	}
	// Holds the reply of the latest call only; each call overwrites it.
	std::string reply_;
};

// Builds one User element. All three children are written even for an empty string, so "" tests an
// empty element and not an absent one. Nothing is escaped.
std::string user(const std::string &name, const std::string &password, const std::string &level)
{
	return "<tds:User><tt:Username>" + name + "</tt:Username><tt:Password>" + password +
	       "</tt:Password><tt:UserLevel>" + level + "</tt:UserLevel></tds:User>";
}
// Joins the users in the order given, which is also the order in which they are expected to take
// slots.
std::string create(std::initializer_list<std::string> users)
{
	std::string s = "<tds:CreateUsers>";
	for (const std::string &u : users)
		s += u;
	return s + "</tds:CreateUsers>";
}

/* ---- accounts ---- */

TEST_F(DeviceSettings, CreateUsersRefusesWithoutStoringAnything)
{
	// One character past each limit, and one password right at it: passwords may have 30
	// characters and names 34.
	const std::string name35(35, 'n'), pw31(31, 'p'), pw30(30, 'p');
	struct row {
		const char *name;
		std::string request;
		// The handler's own return value, where 0 means success.
		int32_t fault;
		// Stored as user.password_strength before the call. With "1" the eight letters "abcdefgh"
		// are refused as weak with 49, the same result an empty password gets with "0".
		const char *strength;
	} rows[] = {
		{"name of slot 0", create({user("admin", "Other-pw1", "User")}), 46, "0"},
		{"one name twice", create({user("bob", "Bob-pw1", "User"), user("bob", "Bob-pw2", "User")}), 46, "0"},
		{"31-character password", create({user("bob", pw31, "User")}), 47, "0"},
		{"35-character name", create({user(name35, "Bob-pw1", "User")}), 48, "0"},
		{"line break in the name", create({user("bo&#10;b", "Bob-pw1", "User")}), 48, "0"},
		{"empty password", create({user("bob", "", "User")}), 49, "0"},
		{"weak password with strength on", create({user("bob", "abcdefgh", "User")}), 49, "1"},
		{"second user bad", create({user("bob", "Bob-pw1", "User"), user("eve", pw31, "User")}), 47, "0"},
		{"no user", "<tds:CreateUsers/>", 50, "0"},
	};
	// In the row "second user bad" bob is valid and eve is not. The unchanged store shows that one
	// bad user refuses the whole list, including the good users before it.
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		// gtest runs SetUp once per test, not once per row, so the starting state is restored by
		// hand.
		SetUp();
		g_nv["user.password_strength"] = r.strength;
		// Taken after the strength is set, so that this change is not counted as the handler's.
		// Comparing whole maps also catches a key that was newly added.
		auto before = g_nv;
		EXPECT_EQ(call(Onvif_CreateUsers, r.request), r.fault);
		EXPECT_EQ(g_nv, before);
		EXPECT_EQ(g_commits, 0);
	}
	/* A 30-character password and a 34-character name are whole accounts. */
	SetUp();
	// Both values sit exactly on their limits. The SetUp above put the strength back to "0", so
	// only the lengths are judged here.
	EXPECT_EQ(call(Onvif_CreateUsers, create({user(std::string(34, 'n'), pw30, "User")})), 0);
	// Slot 0 is taken by admin, so the lowest free slot is 1.
	EXPECT_EQ(g_nv["user.password1"], pw30);
}

// Slots 0 and 1 are occupied, so the four users go to 2, 3, 4 and 5 in request order. Operator is
// stored as group 2, Administrator as 1, and both User and Anonymous as 3.
TEST_F(DeviceSettings, CreateUsersFillsTheLowestFreeSlotsByLevel)
{
	// Only the name is set; the password and group stay empty. The name alone makes the slot count
	// as taken.
	g_nv["user.account1"] = "taken";
	EXPECT_EQ(call(Onvif_CreateUsers, create({user("ops", "0per-pw1", "Operator"), user("adm", "Adm-pw12", "Administrator"),
						  user("view", "View-pw1", "User"), user("anon", "An0n-pw1", "Anonymous")})),
		  0);
	EXPECT_EQ(g_nv["user.account2"], "ops");
	EXPECT_EQ(g_nv["user.group2"], "2");
	EXPECT_EQ(g_nv["user.account3"], "adm");
	EXPECT_EQ(g_nv["user.group3"], "1");
	EXPECT_EQ(g_nv["user.group4"], "3");
	EXPECT_EQ(g_nv["user.group5"], "3");
	// Four users in one request share a single commit.
	EXPECT_EQ(g_commits, 1);
	// Each of the four passwords contains "pw" and none of the names does, so one search covers
	// them all.
	EXPECT_EQ(reply_.find("pw"), std::string::npos);
	/* Four free slots left: five new users are too many, and none is made. */
	auto before = g_nv;
	// Slots 6 to 9 are left, so the fifth user has no place. The result is 50, the same as for a
	// request without users, and a to d must not be created either.
	EXPECT_EQ(call(Onvif_CreateUsers, create({user("a", "Aa-pw123", "User"), user("b", "Bb-pw123", "User"),
						  user("c", "Cc-pw123", "User"), user("d", "Dd-pw123", "User"),
						  user("e", "Ee-pw123", "User")})),
		  50);
	EXPECT_EQ(g_nv, before);
}

// The slots are filled here as 3 before 2, while the reply must list 0, 2, 3. Free slots leave no
// trace in it.
TEST_F(DeviceSettings, GetUsersListsSlotsInOrderWithoutPasswords)
{
	// A name with markup in it, which must come back escaped as x&lt;y for the reply to stay well
	// formed.
	g_nv["user.account3"] = "x<y";
	g_nv["user.password3"] = "Secret-3";
	// Group 7 matches no level. The account is still listed, with an empty UserLevel.
	g_nv["user.group3"] = "7";
	g_nv["user.account2"] = "oper";
	g_nv["user.password2"] = "Secret-2";
	g_nv["user.group2"] = "2";
	EXPECT_EQ(call(Onvif_GetUsers, "<tds:GetUsers/>"), 0);
	// The whole reply is compared, so any additional element, such as a Password, fails the test.
	EXPECT_EQ(reply_, "<tds:GetUsersResponse>"
			  "<tds:User><tt:Username>admin</tt:Username><tt:UserLevel>Administrator</tt:UserLevel></tds:User>"
			  "<tds:User><tt:Username>oper</tt:Username><tt:UserLevel>Operator</tt:UserLevel></tds:User>"
			  "<tds:User><tt:Username>x&lt;y</tt:Username><tt:UserLevel></tt:UserLevel></tds:User>"
			  "</tds:GetUsersResponse>");
}

// Results in the table: 52 for the account in slot 0, 51 for a name that no account has, 49 for an
// empty password and 47 for one that is too long. The accepted change and deletion come last
// because they alter the store.
TEST_F(DeviceSettings, SetUserAndDeleteUsersKeepSlotZero)
{
	g_nv["user.account2"] = "oper";
	g_nv["user.password2"] = "0per-pw1";
	g_nv["user.group2"] = "2";
	// One snapshot serves all rows, as no row may change anything. If one did, the rows after it
	// would fail too.
	auto before = g_nv;
	struct row {
		handler h;
		std::string request;
		int32_t fault;
	} rows[] = {
		{Onvif_SetUser, "<tds:SetUser>" + user("admin", "New-pw12", "User") + "</tds:SetUser>", 52},
		{Onvif_SetUser, "<tds:SetUser>" + user("nobody", "New-pw12", "User") + "</tds:SetUser>", 51},
		{Onvif_SetUser, "<tds:SetUser>" + user("", "New-pw12", "User") + "</tds:SetUser>", 51},
		{Onvif_SetUser, "<tds:SetUser>" + user("oper", "", "User") + "</tds:SetUser>", 49},
		{Onvif_SetUser, "<tds:SetUser>" + user("oper", std::string(31, 'p'), "User") + "</tds:SetUser>", 47},
		{Onvif_DeleteUsers, "<tds:DeleteUsers><tds:Username>admin</tds:Username></tds:DeleteUsers>", 52},
		{Onvif_DeleteUsers, "<tds:DeleteUsers><tds:Username>oper</tds:Username><tds:Username>nobody</tds:Username></tds:DeleteUsers>", 51},
	};
	// The last row deletes oper together with an unknown name. oper has to survive, so the names
	// must all be known before any account is removed.
	for (const row &r : rows) {
		SCOPED_TRACE(r.request);
		EXPECT_EQ(call(r.h, r.request), r.fault);
		EXPECT_EQ(g_nv, before);
	}
	// Changes the password and leaves the level empty, which counts as "no change" and not as an
	// unknown level.
	EXPECT_EQ(call(Onvif_SetUser, "<tds:SetUser>" + user("oper", "Changed-1", "") + "</tds:SetUser>"), 0);
	EXPECT_EQ(g_nv["user.password2"], "Changed-1");
	EXPECT_EQ(g_nv["user.group2"], "2") << "an empty level keeps the group";
	EXPECT_EQ(call(Onvif_DeleteUsers, "<tds:DeleteUsers><tds:Username>oper</tds:Username></tds:DeleteUsers>"), 0);
	// An empty name frees the slot for the next CreateUsers. The password is wiped too, so it does
	// not stay behind in a free slot.
	EXPECT_EQ(g_nv["user.account2"], "");
	EXPECT_EQ(g_nv["user.password2"], "");
}

/* ---- network ---- */

// Both faces at once: web pages add accounts into the slots they name while
// ONVIF clients create accounts in the free ones. Whatever either face
// reported as made is still there afterwards, each account in a slot of
// its own: no face's free-slot search ever lands between the other's check
// and write.
TEST_F(DeviceSettings, BothFacesCreatingAtOnceNeverGiveASlotTwice)
{
	// Static because the member functions of a local struct cannot use the test's automatic
	// variables. It guards single map accesses only. The gap between a handler's search for a free
	// slot and its write stays open, so closing that gap is left to the handlers, which is what
	// the test examines.
	static std::mutex store_lock;
	struct shared {
		static int32_t get(const char *key, char *buffer, int32_t size)
		{
			std::lock_guard g(store_lock);
			return map_store::get(key, buffer, size);
		}
		static int32_t set(const char *key, const char *value)
		{
			std::lock_guard g(store_lock);
			return map_store::set(key, value);
		}
		static int32_t commit()
		{
			std::lock_guard g(store_lock);
			return map_store::commit();
		}
		// These callbacks only fill the remaining entries of the web store table. They report
		// failure or do nothing and never touch the map.
		static int32_t none_file(const char *, int32_t *) { return -1; }
		static int32_t none_copy(int32_t, char *, int32_t) { return -1; }
		static int32_t none() { return 0; }
	};
	// Static because the setters' pointers are still in use after this statement, and the ONVIF
	// one stays installed until TearDown, when the locals of the test body are gone.
	static const onvif_store_ops onvif_ops = {shared::get, shared::set, shared::commit};
	static const cgih_store_ops web_ops = {.get = shared::get,
					       .set = shared::set,
					       .commit = shared::commit,
					       .file_of_key = shared::none_file,
					       .copy_file = shared::none_copy,
					       .empty_request = shared::none};
	// Replaces the unlocked k_store from SetUp. Both faces now work on the same map through the
	// same lock.
	onvif_test_set_store(&onvif_ops);
	cgih_test_set_store(&web_ops);

	/* One web page's request adding name into slot: whether it was taken. */
	auto web_add = [](int32_t slot, const std::string &name) {
		parser_data request{};
		request.method = HTTP_METHOD_GET;
		// Each request has a parser store of its own, so the threads share nothing but the account
		// store.
		request.store = inip_init("");
		const std::string n = std::to_string(slot);
		// A page names its slot in the key, for example user.account3, where ONVIF searches for a
		// free one.
		inip_add_value(request.store, HTTP_SESSION_GET, ("user.account" + n).c_str(), name.c_str(), 0);
		inip_add_value(request.store, HTTP_SESSION_GET, ("user.password" + n).c_str(), "Web-pw-1", 0);
		inip_add_value(request.store, HTTP_SESSION_GET, ("user.group" + n).c_str(), "3", 0);
		char output[1024] = {};
		int32_t r = system_set_user(nullptr, &request, "192.0.2.5", "/system", 0, output, sizeof output);
		// The result is already in r, so the store is freed whether the account was taken or
		// refused.
		inip_free(request.store);
		return r == 0;
	};
	/* One ONVIF CreateUsers of name: whether it was taken. */
	auto onvif_add = [](const std::string &name) {
		// The envelope is built here instead of using call(), because call() writes reply_, which
		// the threads would then share.
		std::string text = "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
				   "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" "
				   "xmlns:tt=\"http://www.onvif.org/ver10/schema\"><s:Body>" +
				   create({user(name, "0nvif-pw", "User")}) + "</s:Body></s:Envelope>";
		soap_document doc;
		if (!doc.parse(text.data(), text.size()))
			return false;
		return soap_fixture::run_handler(Onvif_CreateUsers, doc).result == SOAP_OK;
	};

	// Whether the two faces collide depends on how the threads are scheduled, so the race is run
	// 40 times.
	for (int round = 0; round < 40; round++) {
		// Empties slots 1 to 9 and leaves admin in slot 0. No thread is running yet, so the map is
		// used without the lock.
		for (int i = 1; i < 10; i++)
			for (const char *field : {"user.account", "user.password", "user.group"})
				g_nv[field + std::to_string(i)] = "";
		// One list per thread, 0 for the web pages and 1 and 2 for the ONVIF clients, so the lists
		// need no lock.
		std::vector<std::string> made[3];
		std::vector<std::thread> faces;
		/* The pages name slots 1 to 4, the ones ONVIF's search finds first. */
		faces.emplace_back([&, round] {
			for (int32_t slot = 1; slot <= 4; slot++) {
				// Names are unique over all rounds and threads, such as web7_2, so a name found in
				// the store points to exactly one request.
				std::string name = "web" + std::to_string(round) + "_" + std::to_string(slot);
				// A page may be refused when ONVIF already holds its slot. That is a valid
				// outcome, and only accepted names are recorded.
				if (web_add(slot, name))
					made[0].push_back(name);
			}
		});
		for (int t = 1; t <= 2; t++)
			faces.emplace_back([&, round, t] {
				for (int k = 0; k < 2; k++) {
					std::string name = "onvif" + std::to_string(round) + "_" + std::to_string(t) + std::to_string(k);
					if (onvif_add(name))
						made[t].push_back(name);
				}
			});
		// After the joins the main thread is alone again and may read the map and the lists
		// without a lock.
		for (std::thread &f : faces)
			f.join();
		// Of nine free slots the pages can take four at most. At least five remain for the four
		// ONVIF accounts, so none of those may be refused.
		EXPECT_EQ(made[1].size() + made[2].size(), 4u) << "round " << round << ": ONVIF had free slots";
		// Counts how many slots hold each name, with free slots skipped.
		std::map<std::string, int> slots_of;
		for (int i = 0; i < 10; i++)
			if (!g_nv["user.account" + std::to_string(i)].empty())
				slots_of[g_nv["user.account" + std::to_string(i)]]++;
		// A count of 0 means an accepted account was overwritten by the other face, and 2 means it
		// was stored twice.
		for (const auto &list : made)
			for (const std::string &name : list)
				EXPECT_EQ(slots_of[name], 1) << "round " << round << ": " << name;
		// The 1 is admin. With all requests accepted the sum is 1 + 4 + 2 + 2 = 9 names. A larger
		// count in the store would mean that a refused account was written all the same.
		EXPECT_EQ(slots_of.size(), 1 + made[0].size() + made[1].size() + made[2].size()) << "round " << round;
	}
	// TearDown withdraws only the ONVIF store, so the web one has to be withdrawn here.
	cgih_test_set_store(nullptr);
}

// The rows build on each other, with no SetUp between them: a refused name must leave the one set
// by an earlier row. An empty name is accepted with 0 but changes nothing, and a name without a
// hyphen gives 44.
TEST_F(DeviceSettings, HostnameNeedsAHyphenAndLivesInMemory)
{
	EXPECT_EQ(call(Onvif_GetHostname, "<tds:GetHostname/>"), 0);
	EXPECT_NE(reply_.find("<tt:FromDHCP>false</tt:FromDHCP><tt:Name>TAVIK-Hostname</tt:Name>"), std::string::npos) << reply_;
	struct row {
		const char *name;
		int32_t result;
		// The name expected afterwards, in the escaped form the reply carries.
		const char *then;
	} rows[] = {{"camera-1", 0, "camera-1"}, {"camera1", 44, "camera-1"}, {"Test#$%", 44, "camera-1"},
		    {"test#$%", 44, "camera-1"}, {"", 0, "camera-1"}, {"a-&lt;b", 0, "a-&lt;b"}};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		EXPECT_EQ(call(Onvif_SetHostname, std::string("<tds:SetHostname><tds:Name>") + r.name + "</tds:Name></tds:SetHostname>"),
			  r.result);
		call(Onvif_GetHostname, "<tds:GetHostname/>");
		EXPECT_NE(reply_.find(std::string("<tt:Name>") + r.then + "</tt:Name>"), std::string::npos) << reply_;
	}
	// Even the accepted names cause no commit, since the hostname is not kept in the store.
	EXPECT_EQ(g_commits, 0);
}

// Wraps the given IPv4 content for eth0. An empty string gives an empty IPv4 element, a request
// that asks for no change.
std::string interfaces(const std::string &ipv4)
{
	return "<tds:SetNetworkInterfaces><tds:InterfaceToken>eth0</tds:InterfaceToken><tds:NetworkInterface>"
	       "<tt:Enabled>true</tt:Enabled><tt:IPv4>" +
	       ipv4 + "</tt:IPv4></tds:NetworkInterface></tds:SetNetworkInterfaces>";
}
std::string manual(const std::string &address, const std::string &prefix)
{
	return "<tt:Manual><tt:Address>" + address + "</tt:Address><tt:PrefixLength>" + prefix +
	       "</tt:PrefixLength></tt:Manual>";
}

// Address, prefix and DHCP are judged one by one, so a result of 19 does not mean that nothing was
// stored. With prefix 33 the valid address is stored and committed while the mask stays; with a
// bad address and DHCP on, the mode still becomes dhcp.
TEST_F(DeviceSettings, NetworkInterfacesStoreOnlyCheckedValues)
{
	struct row {
		const char *name;
		std::string ipv4;
		int32_t result;
		const char *address, *mask, *mode;
		int commits;
	} rows[] = {
		{"address and prefix", manual("192.168.1.50", "24") + "<tt:DHCP>false</tt:DHCP>", 0, "192.168.1.50", "255.255.255.0", "static", 1},
		{"prefix 16", manual("192.0.2.20", "16"), 0, "192.0.2.20", "255.255.0.0", "static", 1},
		{"broadcast address", "<tt:Manual><tt:Address>10.1.1.255</tt:Address></tt:Manual>", 19, "192.0.2.10", "255.255.255.0", "static", 0},
		{"trailing text", "<tt:Manual><tt:Address>192.0.2.20; reboot</tt:Address></tt:Manual>", 19, "192.0.2.10", "255.255.255.0", "static", 0},
		{"number above 255", "<tt:Manual><tt:Address>192.0.2.300</tt:Address></tt:Manual>", 19, "192.0.2.10", "255.255.255.0", "static", 0},
		{"bad address, DHCP on", "<tt:Manual><tt:Address>x</tt:Address></tt:Manual><tt:DHCP>true</tt:DHCP>", 19, "192.0.2.10", "255.255.255.0", "dhcp", 1},
		{"prefix 33", manual("192.0.2.20", "33"), 19, "192.0.2.20", "255.255.255.0", "static", 1},
		{"prefix -1", manual("192.0.2.20", "-1"), 19, "192.0.2.20", "255.255.255.0", "static", 1},
		{"nothing", "", 0, "192.0.2.10", "255.255.255.0", "static", 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		// Needed for each row, as some rows store an address or a mode even when they return a
		// fault.
		SetUp();
		EXPECT_EQ(call(Onvif_SetNetworkInterfaces, interfaces(r.ipv4)), r.result);
		EXPECT_EQ(g_nv["ip.address"], r.address);
		EXPECT_EQ(g_nv["ip.submask"], r.mask);
		EXPECT_EQ(g_nv["ip.mode"], r.mode);
		EXPECT_EQ(g_commits, r.commits);
		if (r.result == 0) {
			EXPECT_EQ(reply_, "<tds:SetNetworkInterfacesResponse><tds:RebootNeeded>false</tds:RebootNeeded>"
					  "</tds:SetNetworkInterfacesResponse>");
		}
	}
	call(Onvif_GetNetworkInterfaces, "<tds:GetNetworkInterfaces/>");
	EXPECT_NE(reply_.find("<tt:HwAddress>02:00:C0:00:02:0A</tt:HwAddress>"), std::string::npos) << reply_;
	EXPECT_NE(reply_.find("<tt:Manual><tt:Address>192.0.2.10</tt:Address><tt:PrefixLength>24</tt:PrefixLength></tt:Manual>"),
		  std::string::npos);
}

// Each row sends one request and looks at one stored key. For a refused request the expected value
// is the one from SetUp. "NTP from DHCP" is accepted yet leaves the stored server alone, although
// the request also carries a manual name.
TEST_F(DeviceSettings, GatewayDnsNtpAndPortsAreChecked)
{
	struct row {
		const char *name;
		handler h;
		std::string request;
		int32_t result;
		const char *key, *value;
	} rows[] = {
		{"gateway", Onvif_SetNetworkDefaultGateway, "<tds:SetNetworkDefaultGateway><tds:IPv4Address>192.0.2.254</tds:IPv4Address></tds:SetNetworkDefaultGateway>", 0, "ip.gateway", "192.0.2.254"},
		{"bad gateway", Onvif_SetNetworkDefaultGateway, "<tds:SetNetworkDefaultGateway><tds:IPv4Address>1.2.3.4 x</tds:IPv4Address></tds:SetNetworkDefaultGateway>", 14, "ip.gateway", "192.0.2.1"},
		{"DNS", Onvif_SetDNS, "<tds:SetDNS><tds:FromDHCP>false</tds:FromDHCP><tds:DNSManual><tt:Type>IPv4</tt:Type><tt:IPv4Address>192.0.2.53</tt:IPv4Address></tds:DNSManual></tds:SetDNS>", 0, "ip.primarydns", "192.0.2.53"},
		{"bad DNS", Onvif_SetDNS, "<tds:SetDNS><tds:DNSManual><tt:IPv4Address>192.0.2</tt:IPv4Address></tds:DNSManual></tds:SetDNS>", 19, "ip.primarydns", "192.0.2.1"},
		{"NTP from DHCP", Onvif_SetNTP, "<tds:SetNTP><tds:FromDHCP>true</tds:FromDHCP><tds:NTPManual><tt:Type>DNS</tt:Type><tt:DNSname>a.b</tt:DNSname></tds:NTPManual></tds:SetNTP>", 0, "time.ntp_server", "pool.ntp.org"},
		{"NTP name", Onvif_SetNTP, "<tds:SetNTP><tds:FromDHCP>false</tds:FromDHCP><tds:NTPManual><tt:Type>DNS</tt:Type><tt:DNSname>ntp-1.example</tt:DNSname></tds:NTPManual></tds:SetNTP>", 0, "time.ntp_server", "ntp-1.example"},
		{"NTP name with a blank", Onvif_SetNTP, "<tds:SetNTP><tds:FromDHCP>false</tds:FromDHCP><tds:NTPManual><tt:Type>DNS</tt:Type><tt:DNSname>a b</tt:DNSname></tds:NTPManual></tds:SetNTP>", 43, "time.ntp_server", "pool.ntp.org"},
		{"NTP address", Onvif_SetNTP, "<tds:SetNTP><tds:FromDHCP>false</tds:FromDHCP><tds:NTPManual><tt:Type>IPv4</tt:Type><tt:IPv4Address>192.0.2.123</tt:IPv4Address></tds:NTPManual></tds:SetNTP>", 0, "time.ntp_server", "192.0.2.123"},
		{"bad NTP address", Onvif_SetNTP, "<tds:SetNTP><tds:FromDHCP>false</tds:FromDHCP><tds:NTPManual><tt:Type>IPv4</tt:Type><tt:IPv4Address>1.2.3</tt:IPv4Address></tds:NTPManual></tds:SetNTP>", 19, "time.ntp_server", "pool.ntp.org"},
		{"NTP other type", Onvif_SetNTP, "<tds:SetNTP><tds:FromDHCP>false</tds:FromDHCP><tds:NTPManual><tt:Type>IPv6</tt:Type></tds:NTPManual></tds:SetNTP>", 43, "time.ntp_server", "pool.ntp.org"},
		{"DDNS name", Onvif_SetDynamicDNS, "<tds:SetDynamicDNS><tds:Type>ClientUpdates</tds:Type><tds:Name>cam.example</tds:Name></tds:SetDynamicDNS>", 0, "ddns.hostname", "cam.example"},
		{"bad DDNS name", Onvif_SetDynamicDNS, "<tds:SetDynamicDNS><tds:Type>ClientUpdates</tds:Type><tds:Name>a;b</tds:Name></tds:SetDynamicDNS>", 43, "ddns.hostname", ""},
		{"ports", Onvif_SetNetworkProtocols, "<tds:SetNetworkProtocols><tds:NetworkProtocols><tt:Name>HTTP</tt:Name><tt:Enabled>true</tt:Enabled><tt:Port>8080</tt:Port></tds:NetworkProtocols><tds:NetworkProtocols><tt:Name>HTTPS</tt:Name><tt:Enabled>false</tt:Enabled></tds:NetworkProtocols></tds:SetNetworkProtocols>", 0, "http.port", "8080"},
		{"port 0", Onvif_SetNetworkProtocols, "<tds:SetNetworkProtocols><tds:NetworkProtocols><tt:Name>HTTP</tt:Name><tt:Port>0</tt:Port></tds:NetworkProtocols></tds:SetNetworkProtocols>", 43, "http.port", "80"},
		{"port 65536", Onvif_SetNetworkProtocols, "<tds:SetNetworkProtocols><tds:NetworkProtocols><tt:Name>RTSP</tt:Name><tt:Port>65536</tt:Port></tds:NetworkProtocols></tds:SetNetworkProtocols>", 43, "rtsp.port", "554"},
		/* The web server and the RTSP server cannot share a port. */
		{"HTTP on the RTSP port", Onvif_SetNetworkProtocols, "<tds:SetNetworkProtocols><tds:NetworkProtocols><tt:Name>HTTP</tt:Name><tt:Port>554</tt:Port></tds:NetworkProtocols></tds:SetNetworkProtocols>", 43, "http.port", "80"},
		{"RTSP on the HTTP port", Onvif_SetNetworkProtocols, "<tds:SetNetworkProtocols><tds:NetworkProtocols><tt:Name>RTSP</tt:Name><tt:Port>80</tt:Port></tds:NetworkProtocols></tds:SetNetworkProtocols>", 43, "rtsp.port", "554"},
		{"both on one new port", Onvif_SetNetworkProtocols, "<tds:SetNetworkProtocols><tds:NetworkProtocols><tt:Name>HTTP</tt:Name><tt:Port>8000</tt:Port></tds:NetworkProtocols><tds:NetworkProtocols><tt:Name>RTSP</tt:Name><tt:Port>8000</tt:Port></tds:NetworkProtocols></tds:SetNetworkProtocols>", 43, "http.port", "80"},
		{"ports swapped in one request", Onvif_SetNetworkProtocols, "<tds:SetNetworkProtocols><tds:NetworkProtocols><tt:Name>HTTP</tt:Name><tt:Port>554</tt:Port></tds:NetworkProtocols><tds:NetworkProtocols><tt:Name>RTSP</tt:Name><tt:Port>80</tt:Port></tds:NetworkProtocols></tds:SetNetworkProtocols>", 0, "http.port", "554"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		// Without this an accepted port would stay in the store and change the outcome of the
		// later rows on port clashes.
		SetUp();
		EXPECT_EQ(call(r.h, r.request), r.result);
		// In the swap row HTTP takes 554 and RTSP takes 80 in one request. It succeeds only if the
		// clash is judged on the final pair, because after the first entry alone both would be on
		// 554.
		EXPECT_EQ(g_nv[r.key], r.value);
	}
	/* HTTPS on is refused; the HTTP port before it stays uncommitted. */
	SetUp();
	// Enabled is what matters for HTTPS: the row "ports" sends the same entry with false and
	// succeeds.
	EXPECT_EQ(call(Onvif_SetNetworkProtocols,
		       "<tds:SetNetworkProtocols><tds:NetworkProtocols><tt:Name>HTTP</tt:Name><tt:Port>8080</tt:Port></tds:NetworkProtocols>"
		       "<tds:NetworkProtocols><tt:Name>HTTPS</tt:Name><tt:Enabled>true</tt:Enabled></tds:NetworkProtocols></tds:SetNetworkProtocols>"),
		  45);
	EXPECT_EQ(g_commits, 0);
}

// Sets and reads back through the handlers, so the values have to survive from one request to the
// next.
TEST_F(DeviceSettings, InMemoryValuesReadBack)
{
	// Only Enabled is sent, so the RTSP port must stay at 554, and HTTP, which is not named, must
	// keep both its values.
	call(Onvif_SetNetworkProtocols, "<tds:SetNetworkProtocols><tds:NetworkProtocols><tt:Name>RTSP</tt:Name><tt:Enabled>false</tt:Enabled>"
					"</tds:NetworkProtocols></tds:SetNetworkProtocols>");
	call(Onvif_GetNetworkProtocols, "<tds:GetNetworkProtocols/>");
	EXPECT_NE(reply_.find("<tt:Name>HTTP</tt:Name><tt:Enabled>true</tt:Enabled><tt:Port>80</tt:Port>"), std::string::npos);
	EXPECT_NE(reply_.find("<tt:Name>RTSP</tt:Name><tt:Enabled>false</tt:Enabled><tt:Port>554</tt:Port>"), std::string::npos);
	call(Onvif_SetDNS, "<tds:SetDNS><tds:SearchDomain>lan&lt;x</tds:SearchDomain></tds:SetDNS>");
	call(Onvif_GetDNS, "<tds:GetDNS/>");
	EXPECT_NE(reply_.find("<tt:SearchDomain>lan&lt;x</tt:SearchDomain><tt:DNSManual>"), std::string::npos) << reply_;
	// A SetDNS without a SearchDomain clears the one set before, and GetDNS then leaves the
	// element out altogether.
	call(Onvif_SetDNS, "<tds:SetDNS/>");
	call(Onvif_GetDNS, "<tds:GetDNS/>");
	EXPECT_EQ(reply_.find("SearchDomain"), std::string::npos);
	// Written straight into the store, past SetNTP, so GetNTP must read the store. The value is
	// not an IPv4 address and is therefore reported as type DNS.
	g_nv["time.ntp_server"] = "ntp.example";
	call(Onvif_GetNTP, "<tds:GetNTP/>");
	EXPECT_NE(reply_.find("<tt:NTPManual><tt:Type>DNS</tt:Type><tt:DNSname>ntp.example</tt:DNSname></tt:NTPManual>"), std::string::npos);
	// The stored "ddns" of "0" reads back as NoUpdate.
	call(Onvif_GetDynamicDNS, "<tds:GetDynamicDNS/>");
	EXPECT_NE(reply_.find("<tt:Type>NoUpdate</tt:Type>"), std::string::npos);
}

// The handler has to change both the flag in memory and the stored value, since nothing reloads
// the mode between the calls.
TEST_F(DeviceSettings, DiscoveryModeSwitchesTheFlagWithoutCommit)
{
	EXPECT_EQ(call(Onvif_SetDiscoveryMode, "<tds:SetDiscoveryMode><tds:DiscoveryMode>NonDiscoverable</tds:DiscoveryMode></tds:SetDiscoveryMode>"), 0);
	EXPECT_EQ(onvif_discovery_is_discoverable(), 0);
	EXPECT_EQ(g_nv["onvif.DiscoveryMode"], "0");
	call(Onvif_GetDiscoveryMode, "<tds:GetDiscoveryMode/>");
	EXPECT_NE(reply_.find(">NonDiscoverable<"), std::string::npos);
	// An unknown word must leave the mode alone. Starting from NonDiscoverable shows that it does
	// not fall back to discoverable.
	call(Onvif_SetDiscoveryMode, "<tds:SetDiscoveryMode><tds:DiscoveryMode>other</tds:DiscoveryMode></tds:SetDiscoveryMode>");
	EXPECT_EQ(onvif_discovery_is_discoverable(), 0);
	// Spelled with a small d, so the comparison must ignore case.
	call(Onvif_SetDiscoveryMode, "<tds:SetDiscoveryMode><tds:DiscoveryMode>discoverable</tds:DiscoveryMode></tds:SetDiscoveryMode>");
	EXPECT_EQ(onvif_discovery_is_discoverable(), 1);
	EXPECT_EQ(g_commits, 0);
}

} // namespace
