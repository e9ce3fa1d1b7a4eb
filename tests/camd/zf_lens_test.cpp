/* The lens front end over a scripted back end (what it sends, remembers and
 * waits for), the lens type text, and the RS-485 frame. */
#include "camd/zf_lens.h"

#include "camd/tmpm342.h"

#include "common_functions/thread_pool.h"
#include "platform/platform.h"
#include "tests/lib/running_test_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

/* ---- lens type text ---- */

struct type_case {
	const char *text;
	int32_t id, n1, n2;
};

TEST(ZfLensType, NamesAndNumbers)
{
	const type_case cases[] = {
		{"MS41909_QM74835_4MP,0.1", 8, 0, 1},
		{"ms41909_qm74829_8mp, 0 . 1", 6, 0, 1},
		{"ms41909_qm74835_4mp, 0 . 1", 8, 0, 1},
		{"TMPM342_J416_25X,3,1", 10, 3, 1},
		{"TMPM342_KM462_30X,2,7", 12, 2, 7},
		{"MS41909_TEST", 9, -1, -1},
		{"MS41909_QM74853_4MP,1", 4, 1, -1},
		{"MS41909_QM6291_W7K24_IR5362_5M,1.", 2, 1, -1},
		{"\tMS41909_GW581460_4MP ,x.1", 5, -1, -1},
		{"NO_SUCH_LENS,0.1", 0, 0, 1},
		{"MS41909_QM74835_4MPX", 0, -1, -1},
		{"", 0, -1, -1},
	};
	for (const type_case &c : cases) {
		SCOPED_TRACE(c.text);
		const zflens_lens_type t = zflens_lens_type_parse(c.text);
		EXPECT_EQ(t.lens_id, c.id);
		EXPECT_EQ(t.known, c.id > 0);
		EXPECT_EQ(t.number1, c.n1);
		EXPECT_EQ(t.number2, c.n2);
	}
}

/* A lens microcontroller type without a usable port: a back end with its
 * slots, no serial traffic, settings refused (nothing acknowledged them). */
TEST(ZfLensType, MicrocontrollerWithoutPortStillBuildsItsBackEnd)
{
	char text[] = "TMPM342_KM462_30X,2,7";
	zflens_protocol_ops ops{};
	ASSERT_EQ(zflens_create_interface_protocol(text, &ops), 0);
	EXPECT_STREQ(text, "TMPM342_KM462_30X");
	EXPECT_EQ(ops.lens_id, ZFLENS_TMPM342_KM462_30X);
	ASSERT_NE(ops.object, nullptr);
	ASSERT_NE(ops.itf, nullptr);
	EXPECT_EQ(ops.itf->uart, nullptr);
	EXPECT_EQ(ops.itf->number1, 2);
	EXPECT_EQ(ops.itf->number2, 7);
	/* the microcontroller's slots, none of the stepper driver's */
	EXPECT_NE(ops.set_ircut, nullptr);
	EXPECT_NE(ops.send_raw_command, nullptr);
	EXPECT_EQ(ops.set_zoom_relative, nullptr);
	EXPECT_EQ(ops.set_piris_mode, nullptr);
	int32_t v = 1;
	EXPECT_EQ(ops.set_ircut(ops.object, 5, &v, &v), -1);
	zflens_position pos{};
	pos.zoom = 7;
	EXPECT_EQ(ops.get_zoom_focus_pos(ops.object, 6, &pos), 0);
	EXPECT_EQ(pos.zoom, 0);
	const uint8_t raw[] = {0x81, 0x09, 0x00, 0x02, 0xFF};
	uint8_t reply[64];
	EXPECT_EQ(ops.send_raw_command(ops.object, 7, raw, sizeof raw, reply, 1000), 0);
	tmpm342_destroy(static_cast<tmpm342_data *>(ops.object));
	delete ops.itf; /* no front end holds it */
}

/* ---- a scripted back end ---- */

struct call {
	std::string slot;
	uint64_t id;
	int32_t a, b, c, wait;
};

struct backend {
	std::mutex mu;
	std::vector<call> calls;
	int32_t result = 0;
	std::atomic<int32_t> af_queries{0};
	std::atomic<int32_t> pos_queries{0};
	/* Absolute zoom moves complete before the call returns, as when the
	 * back end's receive thread is quicker than the caller. */
	std::atomic<bool> complete_at_once{false};
	std::condition_variable cv;

	void add(const char *slot, uint64_t id, int32_t a, int32_t b, int32_t c, int32_t wait)
	{
		std::lock_guard lk(mu);
		calls.push_back({slot, id, a, b, c, wait});
	}
	std::vector<call> taken()
	{
		std::lock_guard lk(mu);
		return calls;
	}
};

backend *be(void *o)
{
	return static_cast<backend *>(o);
}

int32_t b_zoom_cont(void *o, uint64_t id, int32_t dir, int32_t speed, int32_t wait)
{
	be(o)->add("zoom_cont", id, dir, speed, 0, wait);
	return be(o)->result;
}
int32_t b_zoom_abs(void *o, uint64_t id, int32_t pos, int32_t speed, int32_t mag, int32_t wait)
{
	be(o)->add("zoom_abs", id, pos, speed, mag, wait);
	if (be(o)->complete_at_once)
		zflens_protocol_cmd_completed(id, nullptr);
	return be(o)->result;
}
int32_t b_focus_abs(void *o, uint64_t id, int32_t pos, int32_t speed, int32_t flag, int32_t wait)
{
	be(o)->add("focus_abs", id, pos, speed, flag, wait);
	return be(o)->result;
}
int32_t b_stop_zoom(void *o, uint64_t id, int32_t wait)
{
	be(o)->add("stop_zoom", id, 0, 0, 0, wait);
	return 0;
}
int32_t b_af(void *o, uint64_t id, int32_t wait)
{
	be(o)->add("af", id, 0, 0, 0, wait);
	return 0;
}
int32_t b_af_running(void *o, uint64_t, int32_t *out)
{
	be(o)->af_queries++;
	*out = 0;
	return 0;
}
int32_t b_zoom_moving(void *, uint64_t, int32_t *out)
{
	*out = 0;
	return 0;
}
int32_t b_pos(void *o, uint64_t, zflens_position *pos)
{
	be(o)->pos_queries++;
	pos->zoom = 1;
	pos->magnification = 100;
	pos->focus = 2;
	plat_notify_all(be(o)->cv);
	return 0;
}

zflens_protocol_ops ops_for(backend &b)
{
	zflens_protocol_ops ops{};
	ops.lens_id = ZFLENS_TMPM342_KM462_30X; /* any lens the front end frees nothing for */
	ops.object = &b;
	ops.set_zoom_continue = b_zoom_cont;
	ops.set_zoom_absolute = b_zoom_abs;
	ops.set_focus_absolute = b_focus_abs;
	ops.stop_zoom = b_stop_zoom;
	ops.focus_one_push_af = b_af;
	ops.get_af_running_status = b_af_running;
	ops.get_zoom_moving_status = b_zoom_moving;
	ops.get_zoom_focus_pos = b_pos;
	return ops;
}

/* The front end's waits and its pool's threads run on the test clock,
 * counted as they live, with the test's own waits. */
class ZfLensFront : public ::testing::Test {
protected:
	void SetUp() override
	{
		clock.emplace(running_test_clock::live_threads);
		pool = tpool_create(2, 8, "zflens_test");
		ASSERT_NE(pool, nullptr);
		ASSERT_EQ(zflens_init_with_backend(nullptr, pool, ops_for(b)), 0);
		zflens_set_wait_bounds_ms(300, 300);
	}
	void TearDown() override
	{
		/* The test's thread joins the pool's: time moves while they end. */
		clock->set_test_thread_takes_part(false);
		zflens_deinit();
		zflens_set_wait_bounds_ms(0, 0);
		tpool_destroy(pool, 1);
		clock.reset();
	}
	std::optional<running_test_clock> clock;
	backend b;
	thread_pool *pool = nullptr;
};

TEST_F(ZfLensFront, RefusedWithoutEnableOrForOtherSensorsOrMissingSlots)
{
	EXPECT_EQ(zflens_set_zoom_absolute(0, 10, 1, 0, 0), -1); /* not enabled yet */
	ASSERT_EQ(zflens_enable(-1), 0);
	EXPECT_EQ(zflens_enable(1), -1);
	EXPECT_EQ(zflens_set_zoom_absolute(1, 10, 1, 0, 0), -1);
	EXPECT_EQ(zflens_set_zoom_relative(0, 10, 1, 0, 0), -1); /* slot not offered */
	EXPECT_EQ(zflens_set_piris_mode(0, 1), -1);
	EXPECT_EQ(zflens_get_zoom_focus_pos(0, nullptr), -1);
	EXPECT_TRUE(b.taken().empty());
	EXPECT_EQ(zflens_get_lens_id(0), ZFLENS_TMPM342_KM462_30X);
	EXPECT_EQ(zflens_get_lens_id(1), 0);
	ASSERT_EQ(zflens_disable(0), 0);
	EXPECT_EQ(zflens_set_zoom_absolute(0, 10, 1, 0, 0), -1);
	EXPECT_TRUE(b.taken().empty());
}

TEST_F(ZfLensFront, RepeatedMoveIsSentOnceUntilStoppedOrReplaced)
{
	ASSERT_EQ(zflens_enable(0), 0);
	EXPECT_EQ(zflens_set_zoom_absolute(0, 100, 2, 0, 0), 0);
	EXPECT_EQ(zflens_set_zoom_absolute(0, 100, 2, 0, 0), 0); /* remembered: not sent */
	EXPECT_EQ(zflens_set_zoom_absolute(0, 100, 2, 1, 0), 0); /* third argument differs */
	EXPECT_EQ(zflens_stop_zoom(0, 0), 0);
	EXPECT_EQ(zflens_set_zoom_absolute(0, 100, 2, 1, 0), 0); /* after a stop it goes */
	EXPECT_EQ(zflens_set_focus_absolute(0, 100, 2, 1, 0), 0); /* another kind replaces it */
	EXPECT_EQ(zflens_set_zoom_absolute(0, 100, 2, 1, 0), 0);
	/* Continuous moves compare two arguments. */
	EXPECT_EQ(zflens_set_zoom_continue(0, 1, 3, 0), 0);
	EXPECT_EQ(zflens_set_zoom_continue(0, 1, 3, 0), 0);
	EXPECT_EQ(zflens_set_zoom_continue(0, -1, 3, 0), 0);
	const std::vector<call> calls = b.taken();
	const std::vector<std::string> want = {"zoom_abs", "zoom_abs",  "stop_zoom", "zoom_abs",
					       "focus_abs", "zoom_abs", "zoom_cont", "zoom_cont"};
	ASSERT_EQ(calls.size(), want.size());
	for (size_t i = 0; i < want.size(); ++i) {
		EXPECT_EQ(calls[i].slot, want[i]) << i;
		EXPECT_EQ(calls[i].wait, 0) << i; /* moves always go out without the back end's wait */
	}
	/* Ids count up from 5, one per call into the back end. */
	for (size_t i = 0; i < calls.size(); ++i)
		EXPECT_EQ(calls[i].id, 5 + i);
}

TEST_F(ZfLensFront, SlotErrorIsReturnedAndForgetsTheMove)
{
	ASSERT_EQ(zflens_enable(0), 0);
	b.result = -11;
	EXPECT_EQ(zflens_set_zoom_absolute(0, 5, 1, 0, 0), -11);
	b.result = 0;
	EXPECT_EQ(zflens_set_zoom_absolute(0, 5, 1, 0, 0), 0);
	EXPECT_EQ(zflens_set_zoom_absolute(0, 5, 1, 0, 0), 0);
	EXPECT_EQ(b.taken().size(), 2u);
}

TEST_F(ZfLensFront, WaitEndsWithTheCompletionOrFailsAfterItsBound)
{
	ASSERT_EQ(zflens_enable(0), 0);
	/* Nobody completes: the bound runs out and the wait reports failure. */
	const int64_t t0 = plat_mono_us();
	EXPECT_EQ(zflens_set_zoom_continue(0, 1, 1, 1), -1);
	EXPECT_GE(plat_mono_us() - t0, 300000);

	/* The back end completes the command from its own thread. */
	zflens_set_wait_bounds_ms(60000, 60000);
	std::thread finisher([&] {
		for (;;) {
			const std::vector<call> calls = b.taken();
			if (calls.size() == 2) {
				zflens_protocol_cmd_completed(calls[1].id, nullptr);
				return;
			}
			plat_sleep_us(5000);
		}
	});
	EXPECT_EQ(zflens_set_zoom_absolute(0, 7, 1, 0, 1), 0);
	finisher.join();
	/* The completion forgot the move: the same request goes out again. */
	EXPECT_EQ(zflens_set_zoom_absolute(0, 7, 1, 0, 0), 0);
	EXPECT_EQ(b.taken().size(), 3u);
}

/* A completion that beats the sender still forgets the move. */
TEST_F(ZfLensFront, CompletionBeforeTheCallReturnsForgetsTheMove)
{
	ASSERT_EQ(zflens_enable(0), 0);
	b.complete_at_once = true;
	EXPECT_EQ(zflens_set_zoom_absolute(0, 7, 1, 0, 1), 0);
	EXPECT_EQ(zflens_set_zoom_absolute(0, 7, 1, 0, 1), 0);
	EXPECT_EQ(b.taken().size(), 2u);
}

TEST_F(ZfLensFront, CompletionOfThePendingCommandQueuesOneTask)
{
	ASSERT_EQ(zflens_enable(0), 0);
	/* Stale ids and id 0 with nothing pending change nothing, queue nothing. */
	zflens_protocol_cmd_completed(0, nullptr);
	zflens_protocol_cmd_completed(12345, nullptr);
	EXPECT_EQ(zflens_focus_one_push_af(0, 0), 0);
	const uint64_t id = b.taken().back().id;
	zflens_protocol_cmd_completed(id + 1, nullptr);
	EXPECT_EQ(zflens_focus_one_push_af(0, 0), 0); /* still remembered */
	EXPECT_EQ(b.taken().size(), 1u);
	EXPECT_EQ(b.pos_queries.load(), 0);

	zflens_protocol_cmd_completed(id, nullptr);
	/* The moving-complete task asks the AF and zoom state, then the position. */
	{
		std::unique_lock lk(b.mu);
		ASSERT_TRUE(plat_wait_until(b.cv, lk, plat_mono_us() + 60000000, [&] { return b.pos_queries.load() > 0; }));
	}
	EXPECT_GE(b.af_queries.load(), 1);
	EXPECT_EQ(zflens_focus_one_push_af(0, 0), 0); /* forgotten: sent again */
	EXPECT_EQ(b.taken().size(), 2u);
}

TEST(ZfLensFixed, UnknownOrNoLensAnswersMinusOne)
{
	ASSERT_EQ(zflens_init(nullptr, nullptr), 0); /* no model defaults: no lens type */
	ASSERT_EQ(zflens_enable(-1), 0);
	EXPECT_EQ(zflens_get_lens_id(0), 0);
	int32_t v = 7;
	EXPECT_EQ(zflens_set_zoom_absolute(0, 1, 1, 0, 0), -1);
	EXPECT_EQ(zflens_focus_one_push_af(0, 0), -1);
	EXPECT_EQ(zflens_get_af_running_status(0, &v), -1);
	char text[] = "NOT_A_LENS,0.1";
	zflens_protocol_ops ops{};
	ops.lens_id = 3;
	EXPECT_EQ(zflens_parse_lens_type(text, &ops), 0);
	EXPECT_EQ(ops.lens_id, 0);
	EXPECT_STREQ(text, "NOT_A_LENS");
	char blank[] = " \t ";
	EXPECT_EQ(zflens_parse_lens_type(blank, &ops), 0);
	EXPECT_EQ(zflens_parse_lens_type(nullptr, &ops), -1);
	zflens_deinit();
	EXPECT_EQ(zflens_get_lens_id(0), 0);
	EXPECT_EQ(zflens_enable(0), -1);
}

/* ---- RS-485 frame ---- */

struct frame_case {
	const char *what;
	int32_t address, two_way, move3, move2, move1, speed2, speed1, speed3, stop;
	uint8_t bytes[7];
	int32_t result;
};

TEST(Rs485Frame, Layout)
{
	const frame_case cases[] = {
		{"first move up, speed 5", 1, 0, 0, 0, 1, 0, 5, 0, 0, {0xE0, 0x00, 0x00, 0x41, 0x05, 0x00, 0x46}, 0},
		{"third move down, speed 0x20", 1, 0, -1, 0, 0, 0, 0, 0x20, 0, {0xE0, 0x00, 0x00, 0x90, 0x00, 0x20, 0xB0}, 0},
		{"stop form, address 3", 3, 0, 0, 0, 0, 0, 0, 0, 1, {0xE0, 0x02, 0x00, 0x00, 0x00, 0xFF, 0x01}, 0},
		{"nothing to send", 2, 0, 0, 0, 0, 0, 0, 0, 0, {0xE0, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01}, -1},
		{"two-way with a third move is not encoded", 1, 1, 1, 0, 0, 0, 0, 3, 0,
		 {0xE0, 0x00, 0x00, 0xA0, 0x00, 0x03, 0xA3}, 0},
		{"two-way alone, negative", 1, -4, 0, 0, 0, 0, 0, 0, 0, {0xE0, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01}, 0},
		{"both moves with speeds", 1, 0, 0, -1, -1, 2, 3, 0, 0, {0xE0, 0x00, 0x00, 0x4A, 0x23, 0x00, 0x6D}, 0},
	};
	for (const frame_case &c : cases) {
		SCOPED_TRACE(c.what);
		uint8_t out[7];
		int32_t len = 0;
		EXPECT_EQ(rs485_lens_frame_build(c.address, c.two_way, c.move3, c.move2, c.move1, c.speed2, c.speed1,
						 c.speed3, c.stop, &len, out),
			  c.result);
		EXPECT_EQ(len, 7);
		EXPECT_EQ(std::memcmp(out, c.bytes, 7), 0);
	}
	const uint8_t b[] = {0xFF, 0x02, 0x10};
	EXPECT_EQ(byte_sum8(b, 3), 0x11);
	EXPECT_EQ(byte_sum8(b, 0), 0);
	EXPECT_EQ(byte_sum8(b, -1), 0);
}

TEST(Rs485Frame, ClosedPortRefusesToSend)
{
	rs485_port_open(nullptr); /* no I/O engine: no "rs485" point */
	EXPECT_EQ(rs485_lens_frame_send(1, 0, 0, 0, 0, 1, 0, 5, 0, 0), -1);
	rs485_port_close();
}

} // namespace
