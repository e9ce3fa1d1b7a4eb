/*
 * Configuration export, import and defaults without a board: a private
 * directory plays "/", the store is a map in memory, tar and sha256sum are
 * the real programs, the container uses the board's test keys. Hostile
 * archives are written with Python's tarfile, which can store any member
 * type under any name.
 */
#include <gtest/gtest.h>

#include "tests/lib/test_paths.h"
#include "tests/lib/test_shell.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "cgi_tavik/maintenance_config.h"
#include "secure_fw/my_crypto.h"
#include "cgi_test_util.h"

namespace fs = std::filesystem;
using cgi_test::captured_connection;
using cgi_test::get_request;
using cgi_test::split_reply;
using cgi_test::test_request;

namespace {

/* ---- the store in memory ---- */

struct store_state {
	// Neither s_set nor s_import adds a key, so whatever a test wants written must be put here
	// first. The map is sorted, which gives copied files a fixed line order.
	std::map<std::string, std::pair<int32_t, std::string>> keys; /* key -> (file id, value) */
	// File ids in the order s_copy was called, which lets a test check the order as well as the
	// selection.
	std::vector<int32_t> copied;
	std::vector<std::string> imports;
	std::vector<std::vector<int32_t>> deletes;
	// Keys that s_get reports as unreadable although they exist; s_set still accepts them.
	std::set<std::string> fail_get;
	int32_t delete_result = 0;
	int32_t import_result = 0;
	int commits = 0;
	std::string tmp; /* where copies go */
};
// Global because the store operations are plain functions without a context argument. SetUp
// replaces it, so nothing carries over between tests of the fixture.
store_state g;

// An unknown key and one made to fail both give -2 and leave the buffer untouched; a value too
// long for the buffer is cut and still terminated.
int32_t s_get(const char *key, char *buffer, int32_t size)
{
	auto it = g.keys.find(key);
	if (it == g.keys.end() || g.fail_get.count(key))
		return -2;
	snprintf(buffer, static_cast<size_t>(size), "%s", it->second.second.c_str());
	return 0;
}

int32_t s_set(const char *key, const char *value)
{
	auto it = g.keys.find(key);
	if (it == g.keys.end())
		return -2;
	it->second.second = value;
	return 0;
}

int32_t s_commit()
{
	g.commits++;
	return 0;
}

// The position is the file id, for example 4 for network and 13 for image. Moving an entry would
// export a group under the wrong name. s_copy indexes without a check, so ids must lie between 0
// and 17.
const char *const k_file_names[] = {"", "", "system", "system_pw", "network", "network_pw", "control",
				    "control_pw", "event", "service", "service_pw", "", "", "image",
				    "", "", "af", "ptz"};

int32_t s_copy(int32_t id, char *buffer, int32_t size)
{
	g.copied.push_back(id);
	std::string path = g.tmp + "/nvram." + k_file_names[id] + ".XXXXXX";
	// mkstemp overwrites the six X in place, so the reported name has a random ending. The export
	// has to pack the file under its plain name, such as tmp/nvram.system.
	int fd = mkstemp(path.data());
	if (fd < 0)
		return -1;
	std::string text;
	for (const auto &[k, fv] : g.keys)
		if (fv.first == id)
			text += k + "=" + fv.second + "\n";
	// EXPECT rather than ASSERT, since a fatal assertion can only be used in a function returning
	// void.
	EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
	close(fd);
	snprintf(buffer, static_cast<size_t>(size), "%s", path.c_str());
	return 0;
}

/* Applies the key=value lines of every listed file, as the daemon does. */
int32_t s_import(const char *paths)
{
	// The argument is kept unparsed so that tests can compare its order, its separators and its
	// trailing blank.
	g.imports.emplace_back(paths);
	std::istringstream list(paths);
	std::string path;
	while (list >> path) {
		std::ifstream in(path);
		std::string line;
		while (std::getline(in, line)) {
			size_t eq = line.find('=');
			// Splits at the first equals sign, so a value may contain more of them. In
			// device.name=cam the sign is at index 11: the key is the 11 characters before it and
			// the value starts at 12. Unknown keys are passed over.
			if (eq != std::string::npos && g.keys.count(line.substr(0, eq)))
				g.keys[line.substr(0, eq)].second = line.substr(eq + 1);
		}
	}
	// The lines have been applied by now, so a result set to fail describes an import that may
	// already have changed keys.
	return g.import_result;
}

// Just records the request; the keys stay in the map, and tests look at the recorded ids instead.
int32_t s_delete(const int32_t *ids, int32_t count)
{
	g.deletes.emplace_back(ids, ids + count);
	return g.delete_result;
}

// Filled by position, so the order must match the members of config_store_ops.
const config_store_ops k_ops = {s_get, s_set, s_commit, s_copy, s_import, s_delete};

struct reboot_call {
	std::string caller, reason;
};
std::vector<reboot_call> g_reboots;
// Takes the place of the real reboot, which would end the test run; the number in the middle is
// not recorded.
void record_reboot(const char *caller, int32_t, const char *reason) { g_reboots.push_back({caller, reason}); }

std::string run(const std::string &command) { return test_shell_stdout(command); }

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// without a separate check.
std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string &path, const std::string &text)
{
	// The stream is a temporary and closes at the end of this statement, so a program started next
	// sees the complete file.
	std::ofstream(path, std::ios::binary) << text;
}

// Gives each test its own root folder, a freshly filled store and an empty reboot record, and
// routes the configuration code to them through the config_test_set hooks.
class ConfigTest : public ::testing::Test {
protected:
	// tmp lies inside root. Tests keep their own helper files in root, because tmp is listed to
	// prove that no work file was left behind.
	std::string root, tmp;

	void SetUp() override
	{
		// Must be a writable array, since mkdtemp puts the final name into it.
		char dir[] = "/tmp/config_test.XXXXXX";
		ASSERT_NE(mkdtemp(dir), nullptr);
		root = dir;
		tmp = root + "/tmp";
		fs::create_directories(tmp);
		fs::create_directories(root + "/etc");
		// The defaults handler has to remove this file when it succeeds and leave it when it
		// refuses.
		write_file(root + "/etc/localtime", "zone");
		g = store_state{};
		g.tmp = tmp;
		g.keys["MODEL_TYPE"] = {12, "100"};
		// Gives each exported file id at least one key, so the copied files have known content. Id
		// 3 holds the accounts that an import must preserve.
		for (const auto &[id, key, value] : std::vector<std::tuple<int32_t, std::string, std::string>>{
			     {2, "device.name", "cam"}, {3, "user.account0", "admin"},
			     {3, "user.password0", "Adm1n-pw"}, {3, "user.group0", "1"},
			     {4, "http.port", "80"}, {5, "pppoe.password", "ppp-secret"},
			     {6, "control.x", "1"}, {7, "control.pw", "c"}, {8, "alarm.motion", "0"},
			     {9, "sd.record", "0"}, {10, "smtp.password", "s"}, {13, "image.mirror", "0"},
			     {16, "af.mode", "0"}, {17, "ptz.gyro", "0"}})
			g.keys[key] = {id, value};
		// Completes the ten accounts, 0 to 9. The unused ones have to exist too, because s_set
		// refuses a key that is not in the map.
		for (int i = 1; i < 10; i++)
			for (const char *f : {"user.account%d", "user.password%d", "user.group%d"}) {
				char k[32];
				snprintf(k, sizeof k, f, i);
				g.keys[k] = {3, ""};
			}
		g_reboots.clear();
		config_test_set_store(&k_ops);
		config_test_set_root(root.c_str(), test_key_dir);
		config_test_set_reboot(record_reboot);
	}
	void TearDown() override
	{
		// The hooks are cleared before the folder is deleted, so code run later does not keep
		// using a root that is gone.
		config_test_set_store(nullptr);
		config_test_set_root(nullptr, nullptr);
		config_test_set_reboot(nullptr);
		fs::remove_all(root);
	}

	/* The reply of an export request. */
	cgi_test::http_reply do_export(const char *key, const char *value)
	{
		captured_connection c;
		// A null value sends an unrelated key instead, which produces a request without the
		// selector.
		test_request r = value ? get_request({{key, value}}) : get_request({{"other", "1"}});
		// Both handlers return -1 even when the export succeeds, so tests must judge by the status
		// in the reply.
		if (std::string(key) == "configure.ssl.export")
			EXPECT_EQ(maintenance_config_ssl_export(&c.conn, r.get(), "192.0.2.1", "/maintenance", 0, 1), -1);
		else
			EXPECT_EQ(maintenance_config_export(&c.conn, r.get(), "192.0.2.1", "/maintenance", 0, 1), -1);
		return split_reply(c.reply());
	}

	std::vector<std::string> tmp_entries()
	{
		std::vector<std::string> out;
		for (const auto &e : fs::directory_iterator(tmp))
			out.push_back(e.path().filename());
		// Directory iteration has no defined order; sorting makes the list comparable.
		std::sort(out.begin(), out.end());
		return out;
	}
};

/* ---- export ---- */

TEST_F(ConfigTest, ExportOfAllGroupsListsAsTheFileFormatSays)
{
	// 255 sets eight bits, one for each group; four of the groups consist of a plain file and a
	// _pw file, which makes twelve files.
	cgi_test::http_reply r = do_export("configure.export", "255");
	ASSERT_EQ(r.status, 200) << r.header << r.body;
	EXPECT_NE(r.header.find("Content-Disposition: attachment; filename=exportnvram.bin\r\n"), std::string::npos);
	EXPECT_NE(r.header.find("application/octet-stream"), std::string::npos) << r.header;
	write_file(root + "/export.bin", r.body);
	// The result is an archive within an archive: the configuration files sit in updateam.bin,
	// beside its checksum and the model text.
	EXPECT_EQ(run("tar -tjf " + root + "/export.bin"), "tmp/updateam.bin\ntmp/fsize.t\ntmp/model_type.t\n");
	std::string out = root + "/out";
	fs::create_directories(out);
	ASSERT_EQ(system(("tar -xjf " + root + "/export.bin -C " + out).c_str()), 0);
	EXPECT_EQ(run("tar -tjf " + out + "/tmp/updateam.bin"),
		  "tmp/nvram.network\ntmp/nvram.network_pw\ntmp/nvram.system\ntmp/nvram.system_pw\n"
		  "tmp/nvram.control\ntmp/nvram.control_pw\ntmp/nvram.image\ntmp/nvram.event\n"
		  "tmp/nvram.service\ntmp/nvram.service_pw\ntmp/nvram.af\ntmp/nvram.ptz\n");
	// The checksum line names /tmp/updateam.bin with a leading slash, although the member is
	// stored without one. Taking 64 characters keeps the digest and drops the path that sha256sum
	// printed for the folder used here.
	EXPECT_EQ(read_file(out + "/tmp/fsize.t"),
		  run("sha256sum " + out + "/tmp/updateam.bin").substr(0, 64) + "  /tmp/updateam.bin\n");
	EXPECT_EQ(read_file(out + "/tmp/model_type.t"), "MODEL_TYPE=100");
	// The order of copying is fixed and does not follow the ids: network (4, 5) comes before
	// system (2, 3), and image (13) before event (8).
	EXPECT_EQ(g.copied, (std::vector<int32_t>{4, 5, 2, 3, 6, 7, 13, 8, 9, 10, 16, 17}));
	/* Nothing of the work stays in /tmp. */
	EXPECT_TRUE(tmp_entries().empty()) << testing::PrintToString(tmp_entries());
}

TEST_F(ConfigTest, ExportSelectsGroupsByBit)
{
	// 0x21 sets bits 0 and 5, which together select network and service. It also shows that
	// hexadecimal text is accepted.
	cgi_test::http_reply r = do_export("configure.export", "0x21");
	ASSERT_EQ(r.status, 200);
	write_file(root + "/export.bin", r.body);
	std::string out = root + "/out";
	fs::create_directories(out);
	ASSERT_EQ(system(("tar -xjf " + root + "/export.bin -C " + out).c_str()), 0);
	EXPECT_EQ(run("tar -tjf " + out + "/tmp/updateam.bin"),
		  "tmp/nvram.network\ntmp/nvram.network_pw\ntmp/nvram.service\ntmp/nvram.service_pw\n");
	/* The plain export of groups without their _pw file holds no password. */
	r = do_export("configure.export", "0x10");
	ASSERT_EQ(r.status, 200);
	write_file(root + "/export2.bin", r.body);
	// The first tar writes the inner archive to its output and the second unpacks that to its own,
	// so the string holds the contents of the exported files joined together.
	std::string all = run("tar -xjOf " + root + "/export2.bin tmp/updateam.bin | tar -xjOf -");
	EXPECT_EQ(all, "alarm.motion=0\n");
}

TEST_F(ConfigTest, ExportRefusesBadSelectors)
{
	// 65536 is the first number that needs a seventeenth bit.
	for (const char *v : {"0", "65536", "abc", "-1", ""}) {
		cgi_test::http_reply r = do_export("configure.export", v);
		EXPECT_EQ(r.status, 400) << v;
		EXPECT_EQ(r.body, std::string("status=fail\r\nconfigure.export=") + v + "\r\n");
	}
	cgi_test::http_reply r = do_export("configure.export", nullptr);
	EXPECT_EQ(r.status, 400);
	// A missing selector is answered with the word NULL in place of a value.
	EXPECT_EQ(r.body, "status=fail\r\nconfigure.export=NULL\r\n");
	r = do_export("configure.ssl.export", "0");
	EXPECT_EQ(r.body, "status=fail\r\nconfigure.ssl.export=0\r\n");
	// Refusal has to come before the store is asked for a copy.
	EXPECT_TRUE(g.copied.empty());
	/* A model that cannot be read fails the export and leaves nothing. */
	g.fail_get.insert("MODEL_TYPE");
	r = do_export("configure.export", "1");
	EXPECT_EQ(r.status, 400);
	EXPECT_TRUE(tmp_entries().empty()) << testing::PrintToString(tmp_entries());
}

TEST_F(ConfigTest, SealedExportOpensWithTheKeysAndImports)
{
	cgi_test::http_reply r = do_export("configure.ssl.export", "255");
	ASSERT_EQ(r.status, 200);
	// Checked first because substr and the unsealing below need a body of some length.
	ASSERT_GE(r.body.size(), 48u);
	// The explicit length 4 is needed, since the third byte is zero and would otherwise end the
	// string.
	EXPECT_EQ(r.body.substr(0, 4), std::string("\x46\x57\x00\x01", 4));
	write_file(root + "/sealed.bin", r.body);
	MyCryptoHeader zero{};
	MyCryptoProp *prop = MyCryptoCreate(&zero);
	ASSERT_NE(prop, nullptr);
	// Unseals into tmp under the name that the import step then reads, so the sealed and the plain
	// export are shown to carry the same kind of archive.
	EXPECT_EQ(MyCryptoFWUnSecureFile(prop, test_key_dir, test_key_dir, (root + "/sealed.bin").c_str(),
					 (tmp + "/upload.bin").c_str()),
		  0);
	MyCryptoDestroy(prop);
	EXPECT_EQ(run("tar -tjf " + tmp + "/upload.bin"), "tmp/updateam.bin\ntmp/fsize.t\ntmp/model_type.t\n");
	EXPECT_TRUE(tmp_entries() == std::vector<std::string>{"upload.bin"}) << testing::PrintToString(tmp_entries());
	char listing[CONFIG_LISTING_SIZE];
	EXPECT_EQ(import_nvram_begin((tmp + "/upload.bin").c_str(), listing, sizeof listing), 0);
}

/* ---- import ---- */

TEST_F(ConfigTest, ExportImportsBackKeepingTheAccounts)
{
	cgi_test::http_reply r = do_export("configure.export", "255");
	ASSERT_EQ(r.status, 200);
	write_file(tmp + "/upload.bin", r.body);
	/* The device changes after the export; its accounts must survive. */
	g.keys["device.name"].second = "changed";
	g.keys["user.password0"].second = "new-pw";
	g.keys["user.account1"].second = "oper";
	char listing[CONFIG_LISTING_SIZE];
	// Importing takes two calls: this one checks and unpacks the upload and fills listing, and
	// import_nvram then consumes that listing.
	ASSERT_EQ(import_nvram_begin((tmp + "/upload.bin").c_str(), listing, sizeof listing), 0);
	EXPECT_STREQ(listing, "tmp/nvram.network\ntmp/nvram.network_pw\ntmp/nvram.system\ntmp/nvram.system_pw\n"
			      "tmp/nvram.control\ntmp/nvram.control_pw\ntmp/nvram.image\ntmp/nvram.event\n"
			      "tmp/nvram.service\ntmp/nvram.service_pw\ntmp/nvram.af\ntmp/nvram.ptz\n");
	EXPECT_EQ(read_file(tmp + "/nvram.system"), "device.name=cam\n");
	EXPECT_EQ(import_nvram(listing), 0);
	ASSERT_EQ(g.imports.size(), 1u);
	// Each listed name is turned into a path below the root, followed by a blank, including the
	// last one.
	std::string expected;
	for (const char *f : {"network", "network_pw", "system", "system_pw", "control", "control_pw", "image", "event",
			      "service", "service_pw", "af", "ptz"})
		expected += tmp + "/nvram." + f + " ";
	EXPECT_EQ(g.imports[0], expected);
	EXPECT_EQ(g.keys["device.name"].second, "cam");
	// The archive still holds the old password Adm1n-pw and s_import writes it into the store. The
	// new one survives only if import_nvram reads the accounts beforehand and writes them back
	// afterwards.
	EXPECT_EQ(g.keys["user.password0"].second, "new-pw");
	EXPECT_EQ(g.keys["user.account1"].second, "oper");
	EXPECT_EQ(g.commits, 1);
	EXPECT_TRUE(tmp_entries().empty()) << testing::PrintToString(tmp_entries());
}

TEST_F(ConfigTest, ImportRefusesForeignAlteredAndHostileArchives)
{
	std::string dir = root + "/archives";
	fs::create_directories(dir);
	ASSERT_EQ(system(("python3 " + std::string(test_source_dir) + "/tests/cgi_tavik/maintenance_config_archives.py " + dir).c_str()), 0);
	int refused = 0;
	for (const auto &e : fs::directory_iterator(dir)) {
		std::string name = e.path().filename();
		if (!name.starts_with("refuse_"))
			continue;
		refused++;
		// copy_file throws when the target exists, so an upload left by the previous round would
		// also be noticed here.
		fs::copy_file(e.path(), tmp + "/upload.bin");
		// Starts as non-empty text so that the check below proves the refusal cleared it.
		char listing[CONFIG_LISTING_SIZE] = "x";
		EXPECT_EQ(import_nvram_begin((tmp + "/upload.bin").c_str(), listing, sizeof listing), -1) << name;
		EXPECT_STREQ(listing, "") << name;
		/* Nothing stays: no upload, no work file, no member. */
		EXPECT_TRUE(tmp_entries().empty()) << name << ": " << testing::PrintToString(tmp_entries());
		EXPECT_FALSE(fs::exists(root + "/etc/x")) << name;
	}
	// Without this count the loop would pass even if the script had written no archives. It must
	// be changed together with the number of refuse_ files the script makes.
	EXPECT_EQ(refused, 14);

	/* Only plain files directly below tmp/ are taken; others are passed over. */
	fs::copy_file(dir + "/accept_only_tmp_files.bin", tmp + "/upload.bin");
	char listing[CONFIG_LISTING_SIZE];
	ASSERT_EQ(import_nvram_begin((tmp + "/upload.bin").c_str(), listing, sizeof listing), 0);
	EXPECT_STREQ(listing, "tmp/nvram.system\n");
	EXPECT_TRUE(tmp_entries() == std::vector<std::string>{"nvram.system"}) << testing::PrintToString(tmp_entries());
	EXPECT_EQ(read_file(tmp + "/nvram.system"), "device.name=evil\n");
	EXPECT_FALSE(fs::exists(root + "/etc/nvram.other"));
}

TEST_F(ConfigTest, ImportListingRules)
{
	EXPECT_EQ(import_nvram(""), 0);
	EXPECT_TRUE(g.imports.empty());
	// One blank line in the middle refuses the whole list, and the store is not called for the
	// names that were good.
	EXPECT_EQ(import_nvram("tmp/nvram.system\n\ntmp/nvram.event\n"), -1);
	EXPECT_TRUE(g.imports.empty());
	// A carriage return before the newline and a missing final newline are both tolerated.
	EXPECT_EQ(import_nvram("tmp/nvram.system\r\ntmp/nvram.event"), 0);
	ASSERT_EQ(g.imports.size(), 1u);
	EXPECT_EQ(g.imports[0], tmp + "/nvram.system " + tmp + "/nvram.event ");
	/* A refused import still writes the accounts back. An account that could
	 * not be read is left alone, not emptied. */
	g.import_result = -3;
	g.fail_get.insert("user.password0");
	g.keys["user.password0"].second = "Adm1n-pw";
	// The store's own result is passed on, not replaced by -1.
	EXPECT_EQ(import_nvram("tmp/nvram.system_pw"), -3);
	EXPECT_EQ(g.keys["user.password0"].second, "Adm1n-pw");
}

/* ---- defaults ---- */

TEST_F(ConfigTest, DefaultSelectorsPickTheirGroups)
{
	struct row {
		uint64_t selector;
		std::vector<int32_t> ids;
		int32_t system;
	};
	// 0x1ffff selects files 4 and 5, but clearing its lowest bit (0x1fffe) selects none. 0x3ffff
	// adds bit 17, which brings files 2 and 3 and sets the system flag. 0x80ffff has bit 16 clear
	// and selects just file 17.
	for (const row &r : std::vector<row>{{0xffffff, {4, 5, 2, 3, 6, 7, 13, 8, 9, 10, 16, 17}, 1},
					     {0x3ffff, {4, 5, 2, 3}, 1},
					     {0x1ffff, {4, 5}, 0},
					     {0x1fffe, {}, 0},
					     {0x80ffff, {17}, 0}}) {
		int32_t ids[19];
		// Starts as neither 0 nor 1, so a flag that was left unwritten would show.
		int32_t system = -1;
		int32_t n = config_default_file_ids(r.selector, ids, &system);
		EXPECT_EQ(std::vector<int32_t>(ids, ids + n), r.ids) << std::hex << r.selector;
		EXPECT_EQ(system, r.system) << std::hex << r.selector;
	}
}

TEST_F(ConfigTest, DefaultHandler)
{
	auto call = [&](int32_t method, const char *value) {
		captured_connection c;
		std::vector<std::pair<std::string, std::string>> params;
		if (value)
			params.emplace_back("default", value);
		test_request r(method, params);
		// The handler returns -1 for success as well, so the reply decides.
		EXPECT_EQ(maintenance_default(&c.conn, r.get(), "192.0.2.1", "/maintenance", 0, 1), -1);
		return split_reply(c.reply());
	};
	/* Refused values: 400, nothing deleted, no reboot. */
	for (const char *v : {"0xffff", "abc", "0x100000000", "-1"}) {
		cgi_test::http_reply r = call(HTTP_METHOD_GET, v);
		EXPECT_EQ(r.status, 400) << v;
		EXPECT_EQ(r.body, std::string("status=fail\r\ndefault=") + v + "\r\n");
	}
	/* A POST carries its value in the body, which this CGI does not read. */
	test_request post(HTTP_METHOD_POST, {});
	// The value is placed among the query values while the method stays POST. The reply still says
	// NULL, which shows that the handler does not fall back to the query.
	inip_add_value(post.get()->store, HTTP_SESSION_GET, "default", "0x3ffff", 0);
	captured_connection pc;
	maintenance_default(&pc.conn, post.get(), "", "", 0, 1);
	EXPECT_EQ(split_reply(pc.reply()).body, "status=fail\r\ndefault=NULL\r\n");
	// Checked once after the whole series of refused requests, so a single deletion or reboot
	// among them would fail here.
	EXPECT_TRUE(g.deletes.empty());
	EXPECT_TRUE(g_reboots.empty());
	EXPECT_TRUE(fs::exists(root + "/etc/localtime"));

	cgi_test::http_reply r = call(HTTP_METHOD_GET, "0x3ffff");
	EXPECT_EQ(r.status, 200);
	EXPECT_EQ(r.body, "status=success\r\ndefault=0x3ffff\r\n");
	ASSERT_EQ(g.deletes.size(), 1u);
	EXPECT_EQ(g.deletes[0], (std::vector<int32_t>{4, 5, 2, 3}));
	EXPECT_FALSE(fs::exists(root + "/etc/localtime"));
	ASSERT_EQ(g_reboots.size(), 1u);
	EXPECT_EQ(g_reboots[0].caller, "maintenance_default");
	EXPECT_EQ(g_reboots[0].reason, "load default setting CGI");

	/* The store refuses: 400, and the reboot still comes. */
	g.delete_result = -1;
	r = call(HTTP_METHOD_GET, "0x3fffe");
	EXPECT_EQ(r.status, 400);
	// 0x3fffe has the lowest bit clear and selects no file, yet the store is still called, with an
	// empty list.
	EXPECT_EQ(g.deletes.back(), std::vector<int32_t>{});
	EXPECT_EQ(g_reboots.size(), 2u);
}

/* ---- checks of uploaded text ---- */

TEST(ConfigText, ModelText)
{
	struct row {
		std::string text;
		int32_t result;
	};
	// The model has to match as a whole: 10 and 1000 share a beginning with 100 and are refused.
	// The row of 15 bytes has a zero byte after the 14 visible characters, which a comparison of C
	// strings would miss. A single final newline is allowed.
	for (const row &r : std::vector<row>{{"MODEL_TYPE=100", 0},
					     {"MODEL_TYPE=100\n", 0},
					     {"MODEL_TYPE=101", -1},
					     {"MODEL_TYPE=1000", -1},
					     {"MODEL_TYPE=10", -1},
					     {"MODEL_TYPE=", -1},
					     {"MODEL_TYPE=100 x", -1},
					     {std::string("MODEL_TYPE=100\0", 15), -1},
					     {"model_type=100", -1},
					     {"MODEL_TYPE=123456789", -1},
					     {"", -1}})
		EXPECT_EQ(config_check_model_text(r.text.data(), r.text.size(), "100"), r.result) << r.text;
	// A model of eight characters still has to fit.
	std::string nine = "MODEL_TYPE=12345678";
	EXPECT_EQ(config_check_model_text(nine.data(), nine.size(), "12345678"), 0);
}

TEST(ConfigText, ChecksumLine)
{
	const std::string hex(64, 'a');
	struct row {
		std::string text;
		int32_t result;
	};
	// A blank or a star may stand before the path, as sha256sum prints for text and binary mode.
	// The row ending in g has 64 characters of which one is not hexadecimal, and the next row has
	// 65 digits. One newline may end the text, but not two.
	for (const row &r : std::vector<row>{{hex + "  /tmp/updateam.bin\n", 0},
					     {hex + "  /tmp/updateam.bin", 0},
					     {hex + " */tmp/updateam.bin\n", 0},
					     {std::string(64, 'A') + "  /tmp/updateam.bin\n", 0},
					     {hex + "  /tmp/updateam.bin\n\n", -1},
					     {hex + "  /tmp/other.bin\n", -1},
					     {hex + "  tmp/updateam.bin\n", -1},
					     {hex.substr(1) + "g  /tmp/updateam.bin\n", -1},
					     {hex + "a  /tmp/updateam.bin\n", -1},
					     {hex + "  /tmp/updateam.bin\n" + hex + "  /tmp/x\n", -1},
					     {"", -1}}) {
		// Room for 64 digits and the terminator.
		char digest[65] = {};
		EXPECT_EQ(config_parse_checksum(r.text.data(), r.text.size(), digest), r.result) << r.text;
		if (r.result == 0) {
			// Compared with lower-case digits for the upper-case row too, so the parser must
			// convert the digest.
			EXPECT_EQ(std::string(digest), hex);
		}
	}
}

TEST(ConfigText, PickMembers)
{
	// Two names qualify. Left out are folders, paths outside tmp/, dot names, deeper paths, names
	// with a blank or a backslash, and the second mention of nvram.system.
	std::string listing = "tmp/\ntmp/nvram.system\netc/passwd\ntmp/../x\ntmp/a/b\ntmp/..\ntmp/.\n"
			      "tmp/sp ace\ntmp/nvram.system\ntmp/back\\nslash\ntmp/nvram.ptz";
	char out[256];
	EXPECT_EQ(config_pick_members(listing.data(), listing.size(), out, sizeof out), 2);
	EXPECT_STREQ(out, "tmp/nvram.system\ntmp/nvram.ptz\n");
	// The first entry needs 17 characters with its newline, so 10 bytes cannot hold it. The result
	// is -1 instead of a shortened list.
	EXPECT_EQ(config_pick_members(listing.data(), listing.size(), out, 10), -1);
	EXPECT_EQ(config_pick_members("", 0, out, sizeof out), 0);
	EXPECT_STREQ(out, "");
}

} // namespace
