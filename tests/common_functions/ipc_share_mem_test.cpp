// Tests of the configuration channel (client half, semaphore wrappers) against
// the server half with a controllable job handler. They use the fixed
// semaphore keys, so they run inside a board, after stopping its confd.
// Clients in other processes are this program run again with --child.
#include "board/confd/ipcs_server.h"
#include "common_functions/ipc_share_mem.h"
#include "tests/board/confd_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/sem.h>

using namespace confd_test;

namespace {

constexpr const char *k_name = "ipc_test";
std::string g_self;

/* ---- the job handler the tests steer ---- */

struct handler_state {
	std::mutex m;
	std::condition_variable cv;
	bool hold = false; /* a job waits while this is set */
	int running = 0;
	int calls = 0;
	int delay_ms = 0;
	std::vector<std::string> requests;
	std::vector<std::string> data;
};
handler_state g_h;

int32_t test_handler(ipc_slot *slot, void *)
{
	std::unique_lock g(g_h.m);
	g_h.calls++;
	g_h.requests.emplace_back(slot->request, sizeof slot->request);
	g_h.data.emplace_back(slot->data, sizeof slot->data);
	g_h.running++;
	g_h.cv.notify_all();
	g_h.cv.wait(g, [] { return !g_h.hold; });
	int delay = g_h.delay_ms;
	g.unlock();
	if (delay)
		std::this_thread::sleep_for(std::chrono::milliseconds(delay));
	std::memcpy(slot->data, "reply", 6);
	g.lock();
	g_h.running--;
	g_h.cv.notify_all();
	return slot->code;
}

void set_hold(bool hold)
{
	std::lock_guard g(g_h.m);
	g_h.hold = hold;
	g_h.cv.notify_all();
}

bool wait_running(int n, double seconds = 10)
{
	std::unique_lock g(g_h.m);
	return g_h.cv.wait_for(g, std::chrono::duration<double>(seconds), [n] { return g_h.running >= n; });
}


/* ---- child processes ---- */

int child_main(int argc, char **argv)
{
	std::string what = argc > 0 ? argv[0] : "";
	if (what == "send" && argc == 3) {
		ipc_client *c = ipcc_open(k_name);
		if (!c)
			return 4;
		int32_t r = ipcc_send_requirement(c, std::atoi(argv[1]), "child", 6, nullptr, 0, nullptr, nullptr,
						  static_cast<uint32_t>(std::atoi(argv[2])));
		ipcc_close(c);
		return r == std::atoi(argv[1]) ? 0 : r == IPC_ERR_TIMEOUT ? 1 : r == IPC_ERR_NO_SLOT ? 2 : 3;
	}
	if (what == "hold-mutex") {
		semaphore_p(semaphore_get(IPC_SEM_KEY_MUTEX, 1));
		pause();
	}
	if (what == "take-unit") {
		/* Dies between taking its unit and naming its slot, as a
		 * client killed at the worst moment. */
		semaphore_p(semaphore_get(IPC_SEM_KEY_MUTEX, 1));
		semaphore_try_p_val(semaphore_get(IPC_SEM_KEY_FREE, 1));
		pause();
	}
	if (what == "undo-p" && argc == 2) {
		semaphore_p(semaphore_get(std::atoi(argv[1]), 1));
		return 0; /* exits holding the unit: undo gives it back */
	}
	if (what == "plain-v" && argc == 2) {
		semaphore_v_val(semaphore_get(std::atoi(argv[1]), 1), 1);
		return 0; /* the unit stays */
	}
	return 9;
}

pid_t child(const std::vector<std::string> &args)
{
	std::vector<std::string> all{g_self, "--child"};
	all.insert(all.end(), args.begin(), args.end());
	return spawn(all, "/var/log/board/ipc-test-children.log");
}

/* ---- fixture: a server with the test handler ---- */

class channel : public testing::Test {
protected:
	static void SetUpTestSuite() { stop_running_confd(); }

	void open(int n, int reclaim_seconds = 70)
	{
		ipcs_tuning t;
		t.reclaim_seconds = reclaim_seconds;
		t.stuck_seconds = 3600; /* never reboot the board from a test */
		server_ = ipcs_open(k_name, n, 0660, test_handler, nullptr, t);
		ASSERT_NE(server_, nullptr);
		client_ = ipcc_open(k_name);
		ASSERT_NE(client_, nullptr);
		ASSERT_EQ(client_->slot_count, n);
	}

	void TearDown() override
	{
		set_hold(false);
		for (auto &t : threads_)
			t.join();
		ipcc_close(client_);
		ipcs_close(server_);
		std::lock_guard g(g_h.m);
		g_h.running = g_h.calls = g_h.delay_ms = 0;
		g_h.requests.clear();
		g_h.data.clear();
	}

	int32_t send(int32_t code, uint32_t timeout_ms = 10000)
	{
		return ipcc_send_requirement(client_, code, "req", 4, nullptr, 0, nullptr, nullptr, timeout_ms);
	}

	/* Sends from a thread; the result lands in *out. */
	void send_async(int32_t code, std::atomic<int32_t> *out, uint32_t timeout_ms = 20000)
	{
		threads_.emplace_back([this, code, out, timeout_ms] { *out = send(code, timeout_ms); });
	}

	ipc_slot &slot(int i) { return client_->slots[i]; }

	ipc_server *server_ = nullptr;
	ipc_client *client_ = nullptr;
	std::vector<std::thread> threads_;
};

} // namespace

/* ---- semaphore wrappers ---- */

TEST(semaphores, wrappers_undo_and_timeouts)
{
	constexpr int key = 0x7e570001;
	int id = semaphore_get(key, 0);
	ASSERT_GE(id, 0);
	ASSERT_EQ(semaphore_set_value(id, 0), 0);

	// A time-out is 1, not -1, and waits the time asked.
	auto t0 = std::chrono::steady_clock::now();
	EXPECT_EQ(semaphore_timed_p(id, 200), 1);
	EXPECT_GE(seconds_since(t0), 0.19);
	EXPECT_EQ(semaphore_timed_p_val(id, 50, 1), 1);

	EXPECT_EQ(semaphore_v_val(id, 3), 0);
	EXPECT_EQ(semaphore_get_value(id), 3);
	EXPECT_EQ(semaphore_p_val(id, 2), 0);
	EXPECT_EQ(semaphore_timed_p_val(id, 50, 1), 0);
	EXPECT_EQ(semaphore_get_value(id), 0);
	EXPECT_EQ(semaphore_get_waiters(id), 0);
	EXPECT_EQ(semaphore_try_p_val(id), 1);

	// One-unit operations undo at exit; counted ones do not.
	ASSERT_EQ(semaphore_set_value(id, 1), 0);
	EXPECT_EQ(wait_child(child({"undo-p", std::to_string(key)})), 0);
	EXPECT_EQ(semaphore_get_value(id), 1);
	EXPECT_EQ(wait_child(child({"plain-v", std::to_string(key)})), 0);
	EXPECT_EQ(semaphore_get_value(id), 2);

	semaphore_remove(id);
	EXPECT_EQ(semget(key, 1, 0), -1);
	EXPECT_EQ(semaphore_get(key, 1), -1);
}

/* ---- channel ---- */

TEST_F(channel, objects_are_created_as_the_layout_says)
{
	open(4);
	struct stat st;
	ASSERT_EQ(stat("/dev/shm/ipc_test", &st), 0);
	EXPECT_EQ(st.st_size, 4 + 4 * 22044);
	EXPECT_EQ(st.st_mode & 0777, 0660u);
	EXPECT_TRUE(mutex_comes_free());
	EXPECT_EQ(sem_value(IPC_SEM_KEY_POSTED), 0);
	EXPECT_EQ(sem_value(IPC_SEM_KEY_FREE), 4);
	EXPECT_EQ(sem_value(IPC_SEM_KEY_COMPLETION), 0);
	for (int i = 0; i < 4; i++) {
		EXPECT_EQ(slot(i).status, IPC_JOB_FREE);
		EXPECT_EQ(slot(i).result, IPC_RESULT_PENDING);
	}
}

// With undo on the counting semaphores one process's 32,768th request
// failed with ERANGE.
TEST_F(channel, one_process_sends_40000_requests)
{
	open(4);
	int failed = 0;
	for (int i = 0; i < 40000; i++)
		if (send(5) != 5)
			failed++;
	EXPECT_EQ(failed, 0);
	EXPECT_EQ(sem_value(IPC_SEM_KEY_FREE), 4);
	EXPECT_TRUE(mutex_comes_free());
}

TEST_F(channel, fifth_request_waits_3_s_for_a_slot_then_gets_minus_999)
{
	open(4);
	set_hold(true);
	std::atomic<int32_t> r[4];
	for (auto &x : r)
		send_async(1, &x);
	ASSERT_TRUE(wait_running(4));
	auto t0 = std::chrono::steady_clock::now();
	EXPECT_EQ(send(2), IPC_ERR_NO_SLOT);
	EXPECT_GE(seconds_since(t0), 2.9);
	EXPECT_LT(seconds_since(t0), 8.0);
	set_hold(false);
	for (auto &t : threads_)
		t.join();
	threads_.clear();
	for (auto &x : r)
		EXPECT_EQ(x.load(), 1);
	EXPECT_EQ(send(3), 3);
}

TEST_F(channel, areas_are_cut_to_their_size_and_zero_filled)
{
	open(1);
	std::string big(30000, 'd');
	for (size_t i = 0; i < big.size(); i++)
		big[i] = static_cast<char>('a' + i % 26);
	std::string req(2000, 'r');
	ASSERT_EQ(ipcc_send_requirement(client_, 1, req.data(), 2000, big.data(), 30000, nullptr, nullptr, 0), 1);
	ASSERT_EQ(ipcc_send_requirement(client_, 1, "k", 2, "v", 2, nullptr, nullptr, 0), 1);
	std::lock_guard g(g_h.m);
	ASSERT_EQ(g_h.data.size(), 2u);
	EXPECT_EQ(g_h.data[0], big.substr(0, IPC_DATA_AREA_SIZE));
	EXPECT_EQ(g_h.requests[0], req.substr(0, IPC_REQUEST_AREA_SIZE));
	std::string small_data("v\0", 2);
	small_data.resize(IPC_DATA_AREA_SIZE, '\0');
	EXPECT_EQ(g_h.data[1], small_data);
}

TEST_F(channel, reply_callback_sees_the_slot_and_gives_the_result)
{
	open(2);
	auto cb = [](int32_t result, int32_t code, char *, int32_t rs, char *data, int32_t ds, void *user) {
		*static_cast<std::string *>(user) = data;
		return result * 100 + code + (rs == IPC_REQUEST_AREA_SIZE && ds == IPC_DATA_AREA_SIZE ? 1 : 0);
	};
	std::string seen;
	EXPECT_EQ(ipcc_send_requirement(client_, 7, "x", 2, nullptr, 0, cb, &seen, 0), 7 * 100 + 7 + 1);
	EXPECT_EQ(seen, "reply");
}

// A slot given up by its client is not handed to a new request until the
// server is done with it, and then it is free again.
TEST_F(channel, abandoned_slot_waits_for_the_server)
{
	open(1);
	set_hold(true);
	auto t0 = std::chrono::steady_clock::now();
	EXPECT_EQ(send(1, 500), IPC_ERR_TIMEOUT);
	EXPECT_GE(seconds_since(t0), 0.45);
	EXPECT_EQ(slot(0).status, IPC_JOB_FREE);
	EXPECT_EQ(slot(0).abandoned, IPC_JOB_ABANDONED);
	EXPECT_EQ(sem_value(IPC_SEM_KEY_FREE), 0);

	t0 = std::chrono::steady_clock::now();
	EXPECT_EQ(send(2), IPC_ERR_NO_SLOT);
	EXPECT_GE(seconds_since(t0), 2.9);
	EXPECT_EQ(g_h.calls, 1);
	EXPECT_EQ(sem_value(IPC_SEM_KEY_FREE), 0); // the waiter gave nothing away

	set_hold(false);
	ASSERT_TRUE(wait_until([this] { return slot(0).abandoned == 0 && sem_value(IPC_SEM_KEY_FREE) == 1; }, 10));
	EXPECT_EQ(send(3), 3);
	EXPECT_EQ(g_h.calls, 2);
}

// A waiting client is woken by the slot its neighbour frees.
TEST_F(channel, waiting_client_gets_the_next_free_slot)
{
	open(1);
	set_hold(true);
	std::atomic<int32_t> first{0};
	send_async(1, &first);
	ASSERT_TRUE(wait_running(1));
	std::thread release([] {
		std::this_thread::sleep_for(std::chrono::milliseconds(800));
		set_hold(false);
	});
	auto t0 = std::chrono::steady_clock::now();
	EXPECT_EQ(send(2), 2);
	EXPECT_LT(seconds_since(t0), 2.5);
	release.join();
}

TEST_F(channel, zero_time_out_waits_60_s)
{
	open(1);
	{
		std::lock_guard g(g_h.m);
		g_h.delay_ms = 12000;
	}
	auto t0 = std::chrono::steady_clock::now();
	EXPECT_EQ(send(4, 0), 4);
	EXPECT_GE(seconds_since(t0), 11.9);
}

// A completed slot whose client died is reclaimed after the period.
TEST_F(channel, completed_slot_of_a_dead_client_is_reclaimed)
{
	open(2, 2);
	set_hold(true);
	pid_t c = child({"send", "1", "30000"});
	ASSERT_TRUE(wait_running(1));
	kill(c, SIGKILL);
	wait_child(c);
	set_hold(false);
	ASSERT_TRUE(wait_until([this] { return slot(0).status == IPC_JOB_COMPLETED; }, 10));
	auto t0 = std::chrono::steady_clock::now();
	ASSERT_TRUE(wait_until([this] { return slot(0).status == IPC_JOB_FREE; }, 15));
	EXPECT_GE(seconds_since(t0), 0.9);
	EXPECT_TRUE(wait_until([] { return sem_value(IPC_SEM_KEY_FREE) == 2; }, 5));
	set_hold(true);
	std::atomic<int32_t> r1{0}, r2{0};
	send_async(1, &r1);
	send_async(2, &r2);
	EXPECT_TRUE(wait_running(2));
	set_hold(false);
}

// The old owner of a reclaimed slot must not touch it once it is reused.
TEST_F(channel, reclaimed_slot_is_left_alone_by_its_old_owner)
{
	open(1, 2);
	set_hold(true);
	pid_t a = child({"send", "1", "30000"});
	ASSERT_TRUE(wait_running(1));
	// Stop A while it waits without the mutex.
	for (int i = 0; i < 50; i++) {
		kill(a, SIGSTOP);
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		if (sem_value(IPC_SEM_KEY_MUTEX) == 1)
			break;
		kill(a, SIGCONT);
	}
	set_hold(false);
	ASSERT_TRUE(wait_until([this] { return slot(0).status == IPC_JOB_COMPLETED; }, 10));
	ASSERT_TRUE(wait_until([this] { return slot(0).status == IPC_JOB_FREE; }, 15));

	set_hold(true);
	std::atomic<int32_t> b{0};
	send_async(2, &b);
	ASSERT_TRUE(wait_running(1));
	kill(a, SIGCONT);
	EXPECT_EQ(wait_child(a), 1); // -9999: its reply is gone
	EXPECT_EQ(slot(0).status, IPC_JOB_RUNNING);
	EXPECT_EQ(slot(0).abandoned, 0);
	set_hold(false);
	threads_[0].join();
	threads_.clear();
	EXPECT_EQ(b.load(), 2);
}

TEST_F(channel, mutex_of_a_killed_holder_comes_back)
{
	open(2);
	pid_t h = child({"hold-mutex"});
	ASSERT_TRUE(wait_until([] { return sem_value(IPC_SEM_KEY_MUTEX) == 0; }, 10));
	// While it is held, a request gives up after 3 s instead of hanging.
	auto t0 = std::chrono::steady_clock::now();
	EXPECT_EQ(send(1), IPC_ERR_NO_SLOT);
	EXPECT_GE(seconds_since(t0), 2.9);
	kill(h, SIGKILL);
	wait_child(h);
	EXPECT_TRUE(mutex_comes_free());
	EXPECT_EQ(send(2), 2);
}

// A client that died between taking a free-slot unit and naming its slot
// leaves a count lower than the free slots; the server repairs it.
TEST_F(channel, lost_free_slot_unit_is_repaired)
{
	open(3);
	pid_t t = child({"take-unit"});
	ASSERT_TRUE(wait_until([] { return sem_value(IPC_SEM_KEY_FREE) == 2 && sem_value(IPC_SEM_KEY_MUTEX) == 0; }, 10));
	kill(t, SIGKILL);
	wait_child(t);
	EXPECT_TRUE(wait_until([] { return sem_value(IPC_SEM_KEY_FREE) == 3; }, 10));
	set_hold(true);
	std::atomic<int32_t> r[3];
	for (auto &x : r)
		send_async(1, &x);
	EXPECT_TRUE(wait_running(3));
	set_hold(false);
	for (auto &th : threads_)
		th.join();
	threads_.clear();
	for (auto &x : r)
		EXPECT_EQ(x.load(), 1);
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
