// Tests of the configuration-store client against the daemon's own request
// handler and store, served in this process on the real channel (fixed keys:
// runs inside a board, after stopping the board's confd). The store works on
// temporary folders with a small defaults file of its own.
#include "nvramd/nvram_client.h"

#include "board/confd/confd_request.h"
#include "board/confd/confd_store.h"
#include "board/confd/ipcs_server.h"
#include "common_functions/ipc_share_mem.h"
#include "tests/board/confd_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include <sys/stat.h>

using namespace confd_test;

namespace {

std::atomic<int> g_requests{0};
std::mutex g_seen_lock;
std::string g_last_set_data; /* data area of the last set request */

int32_t counting_handler(ipc_slot *slot, void *user)
{
	g_requests++;
	if (slot->code == NVRAM_REQ_SET) {
		std::lock_guard g(g_seen_lock);
		g_last_set_data.assign(slot->data, sizeof slot->data);
	}
	return confd_handle_request(static_cast<confd_store *>(user), slot);
}

void write_file(const std::string &path, const std::string &text)
{
	std::ofstream(path) << text;
}

std::string read_file(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

class client : public testing::Test {
protected:
	static void SetUpTestSuite() { stop_running_confd(); }

	void SetUp() override
	{
		char tmpl[] = "/tmp/nvram_client_test.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		root_ = tmpl;
		paths_.defaults_dir = root_ + "/defaults";
		paths_.nvram_dir = root_ + "/nvram";
		paths_.tmp_dir = root_;
		mkdir(paths_.defaults_dir.c_str(), 0755);
		write_file(paths_.defaults_dir + "/nvram.system",
			   "num.text=abc\nnum.int=42\nnum.big=12345678901\nnum.float=2.5\n"
			   "grow.me=ab\nempty.key=\ndevice.name=IPCAM\nFEATURE_SYS_PTZ=0\n");
		write_file(paths_.defaults_dir + "/nvram.system_pw", "user.password0=\n");
		write_file(paths_.defaults_dir + "/nvram.network", "http.port=80\n");
		ASSERT_GT(store_.load(paths_), 0);
		ipcs_tuning t;
		t.stuck_seconds = 3600;
		server_ = ipcs_open(NVRAM_SERVICE_NAME, 4, 0660, counting_handler, &store_, t);
		ASSERT_NE(server_, nullptr);
		c_ = nvramc_open();
		ASSERT_NE(c_, nullptr);
		g_requests = 0;
	}

	void TearDown() override
	{
		nvramc_close(c_);
		ipcs_close(server_);
		std::string cmd = "rm -rf " + root_;
		ASSERT_EQ(std::system(cmd.c_str()), 0);
	}

	std::string get(const char *key)
	{
		static char buf[NVRAM_VALUE_MAX + 1];
		buf[0] = '\0';
		int32_t r = nvramc_get_data_by_key(c_, key, buf, sizeof buf, nullptr, nullptr);
		return r == 0 ? std::string(buf) : "<" + std::to_string(r) + ">";
	}

	std::string root_;
	confd_paths paths_;
	confd_store store_;
	ipc_server *server_ = nullptr;
	nvram_client *c_ = nullptr;
};

} // namespace

TEST_F(client, typed_getters_parse_decimal_and_fail_with_minus_one)
{
	/* A text that is no number is an error, not 0. */
	EXPECT_EQ(nvramc_get_int_by_key(c_, "num.text"), -1);
	EXPECT_EQ(nvramc_get_int_by_key(c_, "num.int"), 42);
	EXPECT_EQ(nvramc_get_int64_by_key(c_, "num.big"), 12345678901LL);
	EXPECT_FLOAT_EQ(nvramc_get_float_by_key(c_, "num.float"), 2.5f);
	EXPECT_EQ(nvramc_get_int_by_key(c_, "no.such.key"), -1);
	EXPECT_EQ(nvramc_get_int64_by_key(c_, "no.such.key"), -1);
	EXPECT_FLOAT_EQ(nvramc_get_float_by_key(c_, "no.such.key"), -1.0f);
	EXPECT_EQ(nvramc_get_int_by_key(nullptr, "num.int"), -1);
	EXPECT_EQ(nvramc_get_int_by_key(c_, nullptr), -1);
}

// A stored value the int cannot hold, or that is no whole number, is an
// error (-1), never a truncated or partly read number.
TEST_F(client, int_getter_refuses_what_an_int_cannot_hold)
{
	struct row {
		const char *stored;
		int32_t expected;
	} rows[] = {
		{"2147483647", INT32_MAX},
		{"-2147483648", INT32_MIN},
		{"0", 0},
		{"007", 7},
		{"2147483648", -1},
		{"-2147483649", -1},
		{"4294967297", -1}, // 1 after a 32-bit cut
		{"12345678901", -1},
		{"99999999999999999999", -1},
		{"5abc", -1},
		{"1.5", -1},
		{" 5", -1},
		{"0x10", -1},
		{"", -1},
	};
	for (const row &r : rows) {
		ASSERT_EQ(nvramc_set_data_by_key(c_, "num.int", r.stored, static_cast<int32_t>(strlen(r.stored) + 1), nullptr), 0)
			<< r.stored;
		EXPECT_EQ(nvramc_get_int_by_key(c_, "num.int"), r.expected) << '"' << r.stored << '"';
	}
	/* The 64-bit getter still reads the big value whole. */
	EXPECT_EQ(nvramc_get_int64_by_key(c_, "num.big"), 12345678901LL);
	EXPECT_EQ(nvramc_get_int_by_key(c_, "num.big"), -1);
}

TEST_F(client, typed_setters_send_a_zeroed_32_byte_field)
{
	ASSERT_EQ(nvramc_set_int_by_key(c_, "num.int", -5), 0);
	{
		std::lock_guard g(g_seen_lock);
		std::string expect("-5");
		expect.resize(IPC_DATA_AREA_SIZE, '\0');
		EXPECT_EQ(g_last_set_data, expect);
	}
	EXPECT_EQ(nvramc_get_int_by_key(c_, "num.int"), -5);
	ASSERT_EQ(nvramc_set_int64_by_key(c_, "num.big", -9000000000LL), 0);
	EXPECT_EQ(nvramc_get_int64_by_key(c_, "num.big"), -9000000000LL);
	ASSERT_EQ(nvramc_set_float_by_key(c_, "num.float", 0.25f), 0);
	EXPECT_EQ(get("num.float"), "0.250000");
	// A float whose text outgrows the field is stored whole, not cut.
	ASSERT_EQ(nvramc_set_float_by_key(c_, "num.float", 1e30f), 0);
	EXPECT_FLOAT_EQ(nvramc_get_float_by_key(c_, "num.float"), 1e30f);
}

TEST_F(client, revision_protocol_and_cut_buffers)
{
	char buf[64] = "";
	int64_t rev = -1;
	int32_t len = -1;
	ASSERT_EQ(nvramc_get_data_by_key(c_, "device.name", buf, sizeof buf, &rev, &len), 0);
	EXPECT_STREQ(buf, "IPCAM");
	EXPECT_EQ(len, 5);
	EXPECT_NE(rev, -1);

	// Same revision: "unchanged", the buffer is left as it is.
	std::strcpy(buf, "untouched");
	int64_t same = rev;
	EXPECT_GT(nvramc_get_data_by_key(c_, "device.name", buf, sizeof buf, &same, nullptr), 0);
	EXPECT_STREQ(buf, "untouched");
	EXPECT_EQ(same, rev);

	int64_t set_rev = -1;
	ASSERT_EQ(nvramc_set_data_by_key(c_, "device.name", "camera-one", 11, &set_rev), 0);
	EXPECT_NE(set_rev, rev);
	int64_t now = rev;
	ASSERT_EQ(nvramc_get_data_by_key(c_, "device.name", buf, 4, &now, nullptr), 0);
	EXPECT_STREQ(buf, "cam"); // cut to the buffer, terminated
	EXPECT_EQ(now, set_rev);

	// Setting the same value again keeps the revision.
	int64_t again = -1;
	ASSERT_EQ(nvramc_set_data_by_key(c_, "device.name", "camera-one", 11, &again), 0);
	EXPECT_EQ(again, set_rev);
}

TEST_F(client, refusals_are_clear_and_never_cut_a_value)
{
	char buf[32];
	int32_t id = -1;
	EXPECT_EQ(nvramc_get_data_by_key(c_, "no.such", buf, sizeof buf, nullptr, nullptr), NVRAM_ERR_UNKNOWN_KEY);
	EXPECT_EQ(nvramc_set_data_by_key(c_, "no.such", "1", 2, nullptr), NVRAM_ERR_UNKNOWN_KEY);
	EXPECT_EQ(nvramc_get_default_by_key(c_, "no.such", buf, sizeof buf), NVRAM_ERR_UNKNOWN_KEY);
	EXPECT_EQ(nvramc_reset_data_by_key(c_, "no.such", buf, sizeof buf, nullptr), NVRAM_ERR_UNKNOWN_KEY);
	EXPECT_EQ(nvramc_get_file_id_by_key(c_, "no.such", &id), NVRAM_ERR_UNKNOWN_KEY);

	// The longest value fits and reads back whole.
	std::string longest(NVRAM_VALUE_MAX, 'x');
	ASSERT_EQ(nvramc_set_data_by_key(c_, "device.name", longest.c_str(), NVRAM_VALUE_MAX + 1, nullptr), 0);
	EXPECT_EQ(get("device.name"), longest);

	// One byte more is refused in the client, without a request.
	int before = g_requests;
	std::string too_long(NVRAM_VALUE_MAX + 1, 'y');
	EXPECT_EQ(nvramc_set_data_by_key(c_, "device.name", too_long.c_str(), NVRAM_VALUE_MAX + 2, nullptr),
		  NVRAM_ERR_BAD_ARGUMENT);
	std::string huge(30000, 'z');
	EXPECT_EQ(nvramc_set_data_by_key(c_, "device.name", huge.c_str(), 30000, nullptr), NVRAM_ERR_BAD_ARGUMENT);
	std::string long_key(2000, 'k');
	EXPECT_EQ(nvramc_get_int_by_key(c_, long_key.c_str()), -1);
	EXPECT_EQ(g_requests, before);
	EXPECT_EQ(get("device.name"), longest);

	// A line break would corrupt the stored file: refused by the daemon.
	EXPECT_EQ(nvramc_set_data_by_key(c_, "device.name", "a\nb=c", 6, nullptr), NVRAM_ERR_BAD_ARGUMENT);
	EXPECT_EQ(nvramc_set_data_by_key(c_, "device.name", "a\rb", 4, nullptr), NVRAM_ERR_BAD_ARGUMENT);
	EXPECT_EQ(get("device.name"), longest);
}

TEST_F(client, requests_without_payload_and_empty_texts)
{
	EXPECT_EQ(nvramc_send_empty_request(c_), 0);
	EXPECT_EQ(nvramc_send_path_request(c_, "/tmp/anything"), 0);
	int before = g_requests;
	EXPECT_EQ(nvramc_import_file(c_, ""), -1);
	EXPECT_EQ(nvramc_send_path_request(c_, ""), -1);
	EXPECT_EQ(nvramc_import_file(c_, nullptr), -1);
	EXPECT_EQ(g_requests, before);
}

TEST_F(client, files_default_reset_copy_delete_import)
{
	char buf[256];
	int32_t id = -1;
	ASSERT_EQ(nvramc_get_file_id_by_key(c_, "http.port", &id), 0);
	EXPECT_EQ(id, 4);
	ASSERT_EQ(nvramc_get_file_id_by_key(c_, "FEATURE_SYS_PTZ", &id), 0);
	EXPECT_EQ(id, 2);

	ASSERT_EQ(nvramc_set_int_by_key(c_, "http.port", 8080), 0);
	ASSERT_EQ(nvramc_get_default_by_key(c_, "http.port", buf, sizeof buf), 0);
	EXPECT_STREQ(buf, "80");
	EXPECT_EQ(nvramc_get_int_by_key(c_, "http.port"), 8080);
	int64_t rev = -1;
	ASSERT_EQ(nvramc_reset_data_by_key(c_, "http.port", buf, sizeof buf, &rev), 0);
	EXPECT_STREQ(buf, "80");
	EXPECT_NE(rev, -1);
	EXPECT_EQ(nvramc_get_int_by_key(c_, "http.port"), 80);

	// Copy: key=value lines in a new file of the tmp folder.
	ASSERT_EQ(nvramc_set_int_by_key(c_, "http.port", 8081), 0);
	ASSERT_EQ(nvramc_copy_file(c_, 4, buf, sizeof buf), 0);
	EXPECT_EQ(std::string(buf).rfind(root_ + "/nvram.network.", 0), 0u) << buf;
	EXPECT_EQ(read_file(buf), "http.port=8081\n");
	std::string exported = root_ + "/nvram.network";
	ASSERT_EQ(rename(buf, exported.c_str()), 0);

	// Delete resets the file's keys at once.
	int32_t ids[] = {4};
	ASSERT_EQ(nvramc_delete_file(c_, ids, 1), 0);
	EXPECT_EQ(nvramc_get_int_by_key(c_, "http.port"), 80);
	int32_t bad[] = {4, 99};
	EXPECT_EQ(nvramc_delete_file(c_, bad, 2), NVRAM_ERR_BAD_ARGUMENT);

	// Import brings the exported value back.
	ASSERT_EQ(nvramc_import_file(c_, exported.c_str()), 0);
	EXPECT_EQ(nvramc_get_int_by_key(c_, "http.port"), 8081);
	EXPECT_EQ(nvramc_commit(c_), 0);
	EXPECT_EQ(read_file(paths_.nvram_dir + "/nvram.network"), "http.port=8081\n");
}

TEST_F(client, node_cache_of_an_empty_value_gets_a_full_buffer)
{
	nvram_node_cache *n = nvramc_get_node_cache(c_, "empty.key");
	ASSERT_NE(n, nullptr);
	EXPECT_EQ(n->value_size, IPC_DATA_AREA_SIZE);
	EXPECT_EQ(n->last_revision, -1);
	EXPECT_STREQ(nvramc_get_node_data(n), "");
	nvramc_free_node_cache(n);
	EXPECT_EQ(nvramc_get_node_cache(c_, "no.such"), nullptr);
	std::string long_key(80, 'k');
	EXPECT_EQ(nvramc_get_node_cache(c_, long_key.c_str()), nullptr);
}

// A value set longer than when the cache was made reads back whole.
TEST_F(client, node_cache_follows_a_value_that_grew)
{
	nvram_node_cache *n = nvramc_get_node_cache(c_, "grow.me");
	ASSERT_NE(n, nullptr);
	ASSERT_STREQ(nvramc_get_node_data(n), "ab");
	std::string longer(300, 'p');
	ASSERT_EQ(nvramc_set_data_by_key(c_, "grow.me", longer.c_str(), 301, nullptr), 0);
	EXPECT_EQ(std::string(nvramc_get_node_data(n)), longer);
	std::string longest(NVRAM_VALUE_MAX, 'q');
	ASSERT_EQ(nvramc_set_node_data(n, longest.c_str()), 0);
	EXPECT_EQ(std::string(n->value), longest);
	EXPECT_EQ(get("grow.me"), longest);
	// Unchanged since the set: the cached text is current.
	EXPECT_EQ(std::string(nvramc_get_node_data(n)), longest);
	nvramc_free_node_cache(n);
}

TEST_F(client, node_numbers_are_parsed_only_when_the_revision_changes)
{
	nvram_node_cache *n = nvramc_get_node_cache(c_, "num.int");
	ASSERT_NE(n, nullptr);
	EXPECT_EQ(nvramc_get_node_int64(n), 42);
	int64_t rev = n->int64_revision;
	EXPECT_NE(rev, -1);
	// A parse would see this; an unchanged value must not be parsed again.
	std::strcpy(n->value, "999");
	EXPECT_EQ(nvramc_get_node_int64(n), 42);
	EXPECT_EQ(n->int64_revision, rev);

	ASSERT_EQ(nvramc_set_data_by_key(c_, "num.int", "7", 2, nullptr), 0);
	EXPECT_EQ(nvramc_get_node_int64(n), 7);
	ASSERT_EQ(nvramc_set_node_int64(n, 123456789012LL), 0);
	EXPECT_EQ(nvramc_get_node_int64(n), 123456789012LL);
	EXPECT_EQ(nvramc_get_int64_by_key(c_, "num.int"), 123456789012LL);
	EXPECT_EQ(nvramc_refresh_node_revision(n), n->last_revision);

	nvram_node_cache *f = nvramc_get_node_cache(c_, "num.float");
	ASSERT_NE(f, nullptr);
	EXPECT_FLOAT_EQ(nvramc_get_node_float(f), 2.5f);
	ASSERT_EQ(nvramc_set_node_float(f, 1.5f), 0);
	EXPECT_FLOAT_EQ(nvramc_get_node_float(f), 1.5f);
	EXPECT_EQ(get("num.float"), "1.500000");
	nvramc_free_node_cache(n);
	nvramc_free_node_cache(f);
}

TEST_F(client, node_list_survives_any_free_order)
{
	const char *keys[] = {"num.int", "num.text", "num.big", "num.float"};
	nvram_node_cache *n[4];
	for (int i = 0; i < 4; i++)
		ASSERT_NE(n[i] = nvramc_get_node_cache(c_, keys[i]), nullptr);
	nvramc_free_node_cache(n[1]);
	nvramc_free_node_cache(n[3]);
	nvramc_free_node_cache(n[0]);
	// The one left still works, and the client frees it if its owner does not.
	EXPECT_EQ(nvramc_get_node_int64(n[2]), 12345678901LL);
	nvram_node_cache *again = nvramc_get_node_cache(c_, "num.text");
	ASSERT_NE(again, nullptr);
	EXPECT_STREQ(nvramc_get_node_data(again), "abc");
}
