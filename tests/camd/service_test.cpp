// The service core without a board: handler slots keep a handler alive for
// its users across a rebuild, the self-posting periodic jobs keep running on
// a busy job queue, and posters answer -1 without the queue.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "camd/handler_slot.h"
#include "camd/ipcam_service.h"
#include "common_functions/job_queue.h"
#include "platform/platform.h"
#include "tests/lib/running_test_clock.h"

namespace {

struct fake_handler {
	std::atomic<int> *freed;
	int generation;
};

TEST(HandlerSlot, RebuildNeverFreesAHandlerInUse)
{
	handler_slot<fake_handler> slot;
	std::atomic<int> freed{0};
	std::atomic<bool> stop{false};
	std::atomic<int> bad{0};
	auto make = [&freed](int g) {
		return std::shared_ptr<fake_handler>(new fake_handler{&freed, g}, [](fake_handler *h) {
			h->generation = -1; // a reader holding it would see this
			h->freed->fetch_add(1);
			delete h;
		});
	};
	slot.set(make(0));
	std::vector<std::thread> readers;
	for (int i = 0; i < 4; i++)
		readers.emplace_back([&] {
			while (!stop) {
				if (auto h = slot.get()) {
					int g = h->generation;
					std::this_thread::yield();
					if (h->generation != g || g < 0)
						bad++;
				}
			}
		});
	for (int g = 1; g <= 2000; g++) {
		if (g % 2)
			slot.take(); // close
		slot.set(make(g)); // init
	}
	stop = true;
	for (auto &t : readers)
		t.join();
	EXPECT_EQ(bad.load(), 0);
	EXPECT_EQ(freed.load(), 2000);
	slot.take();
	EXPECT_EQ(freed.load(), 2001);
}

TEST(ServiceJobs, PostersWithoutQueueFail)
{
	EXPECT_EQ(service_post_restart_http_now(0), -1);
	EXPECT_EQ(service_post_pause_services_job(1), -1);
	EXPECT_EQ(service_post_discovery_hello_job(10), -1);
}

// Jobs 3, 4 and 8 re-post themselves; a flood of other jobs on the 5-job
// queue must not drop them. On the test clock (the queue's thread, the
// pool's workers and this thread): the 7 s of flood are 7 s to the jobs
// however loaded the machine, and take a fraction of that.
TEST(ServiceJobs, PeriodicJobsKeepRunningUnderLoad)
{
	running_test_clock clock(SERVICE_POOL_WORKERS + 1);
	ASSERT_EQ(service_test_start_jobs(), 0);
	job_queue *q = service_get_context()->jobq.load();
	for (int type : {SERVICE_JOB_DDNS_TICK, SERVICE_JOB_LINK_CHECK, SERVICE_JOB_HANDLER_WATCHDOG})
		ASSERT_EQ(jobq_add_job(q, 3, type, 0, 0, 0, 0), 0);
	EXPECT_EQ(service_post_pause_services_job(1), -9999);
	int64_t start3 = service_job_run_count(3), start8 = service_job_run_count(8);
	const int64_t end = plat_mono_us() + 7 * 1000000LL;
	while (plat_mono_us() < end) {
		service_post_discovery_hello_job(0);
		service_post_reload_accounts_job();
		plat_sleep_us(20 * 1000);
	}
	EXPECT_GE(service_job_run_count(3) - start3, 4);
	EXPECT_GE(service_job_run_count(4), 5);
	EXPECT_GE(service_job_run_count(8) - start8, 1);
	/* The periodic job keeps coming back (waited for, not timed). */
	int64_t c3 = service_job_run_count(3);
	const int64_t until = plat_mono_us() + 30 * 1000000LL;
	while (service_job_run_count(3) == c3 && plat_mono_us() < until)
		plat_sleep_us(50 * 1000);
	EXPECT_GT(service_job_run_count(3), c3);
	service_test_stop_jobs();
	EXPECT_EQ(service_post_restart_http_now(0), -1);
}

} // namespace
