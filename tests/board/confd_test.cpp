// End-to-end tests of the board's configuration daemon: the real confd
// program, the client camd uses, and the command line. Runs inside a board;
// it replaces the confd that board init started by one of its own, so it can
// stop, crash and restart it. Client processes are this program run again
// with --child.
#include "board/confd/confd_store.h"
#include "common_functions/ipc_share_mem.h"
#include "nvramd/nvram_client.h"
#include "tests/board/confd_test_util.h"
#include "tests/lib/test_paths.h"
#include "tests/lib/test_shell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/sem.h>
#include <sys/stat.h>

using namespace confd_test;

namespace {

std::string g_self;
constexpr int k_slots = 4;


/* Runs a shell command; its standard output and exit status. */
std::string shell(const std::string &cmd, int *status = nullptr) { return test_shell_stdout(cmd, status); }

std::string ctl(const std::string &args, int *status = nullptr)
{
	return shell(std::string(test_source_dir) + "/board/ctl nvram " + args + " 2>&1", status);
}

/* ---- child processes ---- */

/* count requests (0: until killed), alternating reads and writes of keys
 * whose values are known. Exit 0 when every one succeeded.
 *
 * Sixteen busy clients on a loaded two-core machine can leave one of them
 * without a slot for the whole 3 s wait; a client meets that with a retry,
 * so a request counts as failed only when it still fails after a few. A
 * fault in the channel (the old semaphore-undo overflow, a wrong value)
 * fails every try. */
int hammer(long count)
{
	nvram_client *c = nvramc_open();
	if (!c)
		return 3;
	long failed = 0, busy = 0;
	int32_t last = 0;
	char buf[64];
	auto one = [&](long i) -> int32_t {
		if (i % 10 == 9)
			return nvramc_set_data_by_key(c, "boot_time", "x", 2, nullptr);
		if (i % 2) {
			int32_t v = nvramc_get_int_by_key(c, "rtsp.multicast.ttl0");
			return v == 5 ? 0 : v == IPC_ERR_NO_SLOT ? v : -1000 - v;
		}
		int32_t r = nvramc_get_data_by_key(c, "rtsp.url1", buf, sizeof buf, nullptr, nullptr);
		if (r == 0 && std::strcmp(buf, "stream1") != 0)
			r = -1;
		return r;
	};
	for (long i = 0; count == 0 || i < count; i++) {
		int32_t r = one(i);
		for (int retry = 0; r == IPC_ERR_NO_SLOT && retry < 5; retry++) {
			busy++;
			r = one(i);
		}
		if (r != 0) {
			failed++;
			last = r;
		}
	}
	nvramc_close(c);
	if (failed || busy)
		std::fprintf(stderr, "hammer %d: %ld of %ld requests failed (last %d), %ld retries after no slot\n",
			     static_cast<int>(getpid()), failed, count, last, busy);
	return failed ? 1 : 0;
}

int child_main(int argc, char **argv)
{
	if (argc == 2 && std::strcmp(argv[0], "hammer") == 0)
		return hammer(std::atol(argv[1]));
	return 9;
}

pid_t child(const std::vector<std::string> &args)
{
	std::vector<std::string> all{g_self, "--child"};
	all.insert(all.end(), args.begin(), args.end());
	return spawn(all, "/var/log/board/confd-test-children.log");
}

/* ---- fixture: our own confd ---- */

class confd : public testing::Test {
protected:
	static void SetUpTestSuite() { stop_running_confd(); }

	void SetUp() override { restart(); }

	void TearDown() override
	{
		nvramc_close(c_);
		c_ = nullptr;
		stop_confd(pid_);
		pid_ = -1;
	}

	/* (Re)starts confd, by a clean stop or a crash of the running one. */
	void restart(const std::vector<std::string> &options = {}, int sig = SIGTERM)
	{
		nvramc_close(c_);
		c_ = nullptr;
		stop_confd(pid_, sig);
		pid_ = start_confd(options);
		ASSERT_GT(pid_, 0) << "confd did not come up";
		c_ = nvramc_open();
		ASSERT_NE(c_, nullptr);
	}

	std::string get(const char *key)
	{
		static char buf[NVRAM_VALUE_MAX + 1];
		int32_t r = nvramc_get_data_by_key(c_, key, buf, sizeof buf, nullptr, nullptr);
		return r == 0 ? std::string(buf) : "<" + std::to_string(r) + ">";
	}

	int32_t set(const char *key, const std::string &value)
	{
		return nvramc_set_data_by_key(c_, key, value.c_str(), static_cast<int32_t>(value.size() + 1), nullptr);
	}

	/* Every slot free and the free-slot count right. */
	bool all_slots_usable()
	{
		ipc_client *ch = nvramc_get_channel(c_);
		for (int i = 0; i < ch->slot_count; i++)
			if (ch->slots[i].status != IPC_JOB_FREE || ch->slots[i].abandoned != 0)
				return false;
		return sem_value(IPC_SEM_KEY_FREE) == ch->slot_count;
	}

	/* n requests at once from n threads; how many succeeded. */
	int parallel_gets(int n)
	{
		std::atomic<int> ok{0};
		std::vector<std::thread> t;
		for (int i = 0; i < n; i++)
			t.emplace_back([this, &ok] {
				if (nvramc_get_int_by_key(c_, "http.port") == 80)
					ok++;
			});
		for (auto &x : t)
			x.join();
		return ok;
	}

	/* SIGSTOP confd while no thread of it holds the channel mutex. */
	void stop_daemon()
	{
		for (int i = 0; i < 100; i++) {
			kill(pid_, SIGSTOP);
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
			if (sem_value(IPC_SEM_KEY_MUTEX) == 1)
				return;
			kill(pid_, SIGCONT);
		}
		FAIL() << "confd always held the mutex";
	}

	pid_t pid_ = -1;
	nvram_client *c_ = nullptr;
};

} // namespace

TEST_F(confd, channel_objects_on_the_board)
{
	std::string sems = shell("ipcs -s");
	for (const char *key : {"0x00001358", "0x00001359", "0x0000135a", "0x0000135b"}) {
		size_t at = sems.find(key);
		ASSERT_NE(at, std::string::npos) << key << " in\n" << sems;
		std::istringstream line(sems.substr(at, sems.find('\n', at) - at));
		std::string k, id, owner, perms;
		line >> k >> id >> owner >> perms;
		EXPECT_EQ(perms, "660") << key;
	}
	struct stat st;
	ASSERT_EQ(stat("/dev/shm/nvram_service", &st), 0);
	EXPECT_EQ(st.st_size, 4 + k_slots * 22044);
	EXPECT_EQ(st.st_mode & 0777, 0660u);
	EXPECT_TRUE(mutex_comes_free());
	EXPECT_EQ(sem_value(IPC_SEM_KEY_FREE), k_slots);
	EXPECT_TRUE(exists(k_ready_file));
	EXPECT_EQ(read_pid(k_pid_file), pid_);

	// Clean stop: the objects go with the daemon.
	nvramc_close(c_);
	c_ = nullptr;
	stop_confd(pid_);
	pid_ = -1;
	EXPECT_FALSE(exists("/dev/shm/nvram_service"));
	EXPECT_FALSE(exists(k_ready_file));
	EXPECT_EQ(sem_value(IPC_SEM_KEY_MUTEX), -1);
	restart();
}

TEST_F(confd, the_factory_defaults)
{
	EXPECT_EQ(get("http.port"), "80");
	EXPECT_EQ(get("rtsp.port"), "554");
	EXPECT_EQ(get("rtsp.url3"), "stream3");
	EXPECT_EQ(get("rtsp.multicast.ip2"), "239.0.0.2");
	EXPECT_EQ(get("rtsp.multicast.video1"), "1234");
	EXPECT_EQ(get("rtsp.multicast.audio1"), "1236");
	EXPECT_EQ(get("rtsp.multicast.ttl0"), "5");
	EXPECT_EQ(get("MODEL_TYPE"), "100");
	EXPECT_EQ(get("FEATURE_SYS_MOTION"), "1"); // the model's value
	EXPECT_EQ(get("FEATURE_AUDIO_IN"), "1");
	// No account and no password at the factory.
	for (int i = 0; i < 10; i++) {
		EXPECT_EQ(get(("user.account" + std::to_string(i)).c_str()), "");
		EXPECT_EQ(get(("user.password" + std::to_string(i)).c_str()), "");
	}
	for (const char *k : {"snmp.v12.ro.community", "snmp.v12.rw.community", "pppoe.password", "ddns.password"})
		EXPECT_EQ(get(k), "") << k;
	// Secrets live in the _pw files only.
	int32_t id = -1;
	for (const char *k : {"user.password3", "snmp.v3.password", "pppoe.password"}) {
		ASSERT_EQ(nvramc_get_file_id_by_key(c_, k, &id), 0);
		EXPECT_TRUE(confd_files[id].secret) << k;
	}
}

TEST_F(confd, committed_values_survive_restart_and_crash_uncommitted_do_not)
{
	ASSERT_EQ(set("device.name", "persisted"), 0);
	ASSERT_EQ(set("user.password0", "s3cret-pass"), 0);
	ASSERT_EQ(nvramc_commit(c_), 0);
	ASSERT_EQ(set("rtsp.port", "8554"), 0); // never committed
	restart({}, SIGKILL);                   // crash: the objects stay behind and are taken over
	EXPECT_EQ(get("device.name"), "persisted");
	EXPECT_EQ(get("user.password0"), "s3cret-pass");
	EXPECT_EQ(get("rtsp.port"), "554");
	struct stat st;
	ASSERT_EQ(stat("/etc/ipcam/nvram/nvram.system_pw", &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);

	ASSERT_EQ(set("http.port", "8080"), 0);
	ASSERT_EQ(nvramc_commit(c_), 0);
	restart();
	EXPECT_EQ(get("http.port"), "8080");

	// Reset to default and delete files bring the defaults back, for good.
	char buf[64];
	ASSERT_EQ(nvramc_reset_data_by_key(c_, "http.port", buf, sizeof buf, nullptr), 0);
	EXPECT_STREQ(buf, "80");
	ASSERT_EQ(nvramc_commit(c_), 0);
	int32_t ids[] = {2, 3};
	ASSERT_EQ(nvramc_delete_file(c_, ids, 2), 0);
	EXPECT_EQ(get("device.name"), "IPCAM");
	EXPECT_FALSE(exists("/etc/ipcam/nvram/nvram.system"));
	restart();
	EXPECT_EQ(get("http.port"), "80");
	EXPECT_EQ(get("device.name"), "IPCAM");
	EXPECT_EQ(get("user.password0"), "");
}

TEST_F(confd, command_line_copy_import_and_refusals)
{
	int st = -1;
	EXPECT_EQ(ctl("get http.port", &st), "80\n");
	EXPECT_EQ(st, 0);
	ctl("set http.port 8088", &st);
	EXPECT_EQ(st, 0);
	ctl("commit", &st);
	EXPECT_EQ(st, 0);

	// Copy: key=value lines, no section header, in /tmp, private.
	std::string path = ctl("copy 4", &st);
	ASSERT_EQ(st, 0);
	path.pop_back();
	EXPECT_EQ(path.rfind("/tmp/nvram.network.", 0), 0u) << path;
	std::string text = shell("cat " + path);
	EXPECT_NE(text.find("http.port=8088\n"), std::string::npos);
	EXPECT_NE(text.find("rtsp.url0=stream0\n"), std::string::npos);
	EXPECT_EQ(text.find('['), std::string::npos);
	struct stat sb;
	ASSERT_EQ(stat(path.c_str(), &sb), 0);
	EXPECT_EQ(sb.st_mode & 0777, 0600u);
	ASSERT_EQ(rename(path.c_str(), "/tmp/nvram.network"), 0);

	ctl("reset --file 4", &st);
	EXPECT_EQ(st, 0);
	EXPECT_EQ(ctl("get http.port"), "80\n");
	ctl("import /tmp/nvram.network", &st);
	EXPECT_EQ(st, 0);
	EXPECT_EQ(ctl("get http.port"), "8088\n");
	ctl("reset http.port rtsp.port", &st);
	EXPECT_EQ(st, 0);
	EXPECT_EQ(ctl("get http.port"), "80\n");
	EXPECT_EQ(ctl("default rtsp.port"), "554\n");
	EXPECT_EQ(ctl("fileid user.password1"), "3\n");

	std::string dump = ctl("dump", &st);
	EXPECT_EQ(st, 0);
	EXPECT_NE(dump.find("[network]\n"), std::string::npos);
	EXPECT_NE(dump.find("\nMODEL_TYPE=100\n"), std::string::npos);
	EXPECT_EQ(dump.find("system_pw"), std::string::npos);
	EXPECT_EQ(dump.find("user.password0="), std::string::npos);

	std::string out = ctl("get no.such.key", &st);
	EXPECT_EQ(st, 1);
	EXPECT_NE(out.find("unknown key"), std::string::npos) << out;
	out = ctl("set no.such.key 1", &st);
	EXPECT_EQ(st, 1);
	EXPECT_NE(out.find("unknown key"), std::string::npos) << out;
	out = ctl("set device.name " + std::string(NVRAM_VALUE_MAX + 1, 'x'), &st);
	EXPECT_EQ(st, 1);
	EXPECT_NE(out.find("too long"), std::string::npos) << out;
	ctl("set device.name " + std::string(NVRAM_VALUE_MAX, 'x'), &st);
	EXPECT_EQ(st, 0);
	EXPECT_EQ(get("device.name"), std::string(NVRAM_VALUE_MAX, 'x'));
	ctl("bogus", &st);
	EXPECT_EQ(st, 2);
}

// One process's 32,768th request failed while the counting semaphores used
// undo; 16 processes at once must all get through. The undo count is kept
// per process, so the limit is proved by a client that goes just past that
// request; two do, side by side, while fourteen more keep the four slots
// contended. Together they send over three times 32,768 requests, past the
// limit also for the daemon's own count. Every request costs most of a
// millisecond of CPU in wake-ups on a virtual machine: sixteen clients past
// the limit each cost five times as much and proved nothing more.
TEST_F(confd, sixteen_processes_at_once_two_past_the_32768th_request)
{
	std::vector<pid_t> kids;
	for (int i = 0; i < 16; i++)
		kids.push_back(child({"hammer", i < 2 ? "33000" : "3000"}));
	int failed = 0;
	for (pid_t k : kids)
		if (wait_child(k) != 0)
			failed++;
	EXPECT_EQ(failed, 0) << shell("cat /var/log/board/confd-test-children.log");
	EXPECT_TRUE(all_slots_usable());
	EXPECT_TRUE(mutex_comes_free());
}

TEST_F(confd, stopped_daemon_times_out_and_serves_again_when_continued)
{
	stop_daemon();
	// One more request than slots: each slot times out after 10 s, the last
	// request finds no slot within 3 s.
	std::atomic<int32_t> r[k_slots + 1];
	std::atomic<double> took[k_slots + 1];
	std::vector<std::thread> t;
	for (int i = 0; i <= k_slots; i++)
		t.emplace_back([this, &r, &took, i] {
			char buf[16];
			auto t0 = std::chrono::steady_clock::now();
			r[i] = nvramc_get_data_by_key(c_, "http.port", buf, sizeof buf, nullptr, nullptr);
			took[i] = seconds_since(t0);
		});
	for (auto &x : t)
		x.join();
	kill(pid_, SIGCONT);
	int timed_out = 0, no_slot = 0;
	for (int i = 0; i <= k_slots; i++) {
		if (r[i] == -9999) {
			timed_out++;
			EXPECT_GE(took[i], 9.5);
			EXPECT_LT(took[i], 15.0);
		} else if (r[i] == -999) {
			no_slot++;
			EXPECT_GE(took[i], 2.9);
			EXPECT_LT(took[i], 8.0);
		}
	}
	EXPECT_EQ(timed_out, k_slots);
	EXPECT_EQ(no_slot, 1);

	// Continued: every slot serves again.
	ASSERT_TRUE(wait_until([this] { return all_slots_usable(); }, 120));
	EXPECT_EQ(parallel_gets(k_slots), k_slots);
	EXPECT_EQ(get("http.port"), "80");
}

TEST_F(confd, stopped_daemon_first_request_gets_minus_9999)
{
	stop_daemon();
	char buf[16];
	auto t0 = std::chrono::steady_clock::now();
	int32_t res = nvramc_get_data_by_key(c_, "http.port", buf, sizeof buf, nullptr, nullptr);
	double took = seconds_since(t0);
	kill(pid_, SIGCONT);
	EXPECT_EQ(res, -9999);
	EXPECT_GE(took, 9.5);
	EXPECT_LT(took, 15.0);
	ASSERT_TRUE(wait_until([this] { return all_slots_usable(); }, 120));
	EXPECT_EQ(parallel_gets(k_slots), k_slots);
}

TEST_F(confd, hundred_clients_killed_mid_request_leave_every_slot_usable)
{
	restart({"--reclaim-seconds", "3"});
	std::mt19937 rng(12345);
	std::vector<pid_t> kids;
	for (int i = 0; i < 100; i++)
		kids.push_back(child({"hammer", "0"}));
	std::this_thread::sleep_for(std::chrono::milliseconds(500));
	for (pid_t k : kids) {
		std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
		kill(k, SIGKILL);
	}
	for (pid_t k : kids)
		wait_child(k);
	ASSERT_TRUE(wait_until([this] { return all_slots_usable(); }, 120))
		<< "free units " << sem_value(IPC_SEM_KEY_FREE);
	EXPECT_TRUE(mutex_comes_free());
	EXPECT_EQ(parallel_gets(k_slots * 2), k_slots * 2);
	EXPECT_EQ(wait_child(child({"hammer", "2000"})), 0);
}

int main(int argc, char **argv)
{
	if (argc >= 2 && std::strcmp(argv[1], "--child") == 0)
		return child_main(argc - 2, argv + 2);
	char self[4096];
	ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
	g_self = n > 0 ? std::string(self, static_cast<size_t>(n)) : argv[0];
	testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
