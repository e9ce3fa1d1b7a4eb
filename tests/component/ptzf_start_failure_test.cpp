/*
 * ptzf_start_failure_test.cpp - the PTZ centre's start on the head and zoom
 * models (in this process, in test time), with the first device call of each kind the start makes failing
 * once: the centre always comes up, a module whose port failed is missing
 * while the others work, the stop leaves nothing behind and the next start
 * is whole again.
 */
#include "platform/platform.h"
#include "tests/camd/start_failure_points.h"
#include "tests/component/ptzf_test_models.h"

#include <malloc.h>

#include <cerrno>

namespace {

using start_failure_points::back_to;
using start_failure_points::footprint;

/* The models in this process on in-memory lines, on the test clock: the
 * lines stand behind the device seam, so the faults count the device calls
 * the start makes on the ports, and its pauses pass in test time. */
class PtzStart : public ptzf_test::models_test {
protected:
	/* The test's thread joins the centre's threads: time moves while
	 * they end. */
	void close()
	{
		clock->set_test_thread_takes_part(false);
		ptzfc_close();
		clock->set_test_thread_takes_part(true);
	}
	/* The centre's modules: head (pan and tilt) and zoom module. */
	int modules()
	{
		ptzfc_center *centre = g_ptzf_global_data.load();
		if (!centre)
			return -1;
		return (centre->pan_handler && centre->tilt_handler ? 1 : 0) + (centre->zoom_handler ? 1 : 0);
	}
};

TEST_F(PtzStart, EveryFailurePointLeavesTheCentreRunning)
{
	/* One heap for every thread: the threads of later starts would
	 * otherwise map arenas of their own that outlive them. */
	mallopt(M_ARENA_MAX, 1);
	start({{"AUTO_MODE_STATUS", "0"}});
	ASSERT_EQ(modules(), 2);
	close();
	int32_t clean = -1;
	const std::vector<unsigned> points =
		start_failure_points::first_calls_of_each_kind([&] { clean = ptzfc_init(); }, [&] { close(); });
	ASSERT_EQ(clean, 0);
	ASSERT_GE(points.size(), 4u); /* open, settings, flush, the receive threads' waits */
	const footprint before = footprint::now();
	int lost = 0;
	size_t missed = 0;
	for (unsigned n : points) {
		SCOPED_TRACE("fault at device call " + std::to_string(n));
		plat_test_fail_nth(n, EIO);
		const int32_t r = ptzfc_init();
		const bool fired = plat_test_fault_fired();
		plat_test_fail_nth(0, 0);
		/* The receive threads make device calls of their own while the
		 * start runs: on a loaded machine the start may be over before the
		 * nth call, and that run is a clean one. */
		if (!fired)
			missed++;
		/* The centre is up with what it could open, and runs jobs. */
		EXPECT_EQ(r, 0);
		const int have = modules();
		EXPECT_GE(have, 1);
		if (have < 2)
			lost++;
		EXPECT_EQ(ptzfc_post(1, 3, 1, nullptr, 1, 0), 0);
		close();
		EXPECT_TRUE(back_to(before)) << "after the stop";
	}
	printf("%zu kinds of device call in the start, %d of them lost a module, %zu missed\n", points.size(), lost,
	       missed);
	EXPECT_LT(missed * 2, points.size()) << "most faults must land in the start";
	/* Opening a port or setting it up loses that module. */
	EXPECT_GE(lost, 1);
	ASSERT_EQ(ptzfc_init(), 0);
	EXPECT_EQ(modules(), 2);
	/* Both modules answer again: the service reads their versions. */
	ptzfc_start_service();
	EXPECT_NE(value("PTVERSION"), "");
	EXPECT_NE(value("CCDVERSION"), "");
}

} // namespace
