// The pan/tilt head driver against a scripted head: frames written, replies
// fed back byte by byte as the receive thread does, the query slots, status
// reports, move completions and the bounded waits.
#include "component/ptzfc/ptzf_protocol_tavik_pt.h"
#include "platform/platform.h"
#include "tests/lib/running_test_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

/* The centre's words the driver reads and writes; the centre itself is not
 * linked into this test. */
std::atomic<ptzfc_center *> g_ptzf_global_data{nullptr};
// SetUp leaves this word alone, so a test that checks it must first store its own starting value.
std::atomic<int32_t> ptzfc_idle_flag{0};

namespace {

using bytes = std::vector<uint8_t>;

// Builds a head reply: the lead byte E2, the body, then the body's sum modulo 256 with the lead
// byte left out. The body 03 03 E8 FF CE adds up to 0x2BB, so the frame is E2 03 03 E8 FF CE BB. A
// body of five bytes gives the seven-byte length the parser accepts.
bytes e2(std::initializer_list<uint8_t> body)
{
	bytes f(1, 0xE2);
	uint8_t s = 0;
	for (uint8_t v : body) {
		f.push_back(v);
		s += v;
	}
	f.push_back(s);
	return f;
}

std::string hex(const bytes &b)
{
	std::string s;
	// Room for a space, two digits and the terminating zero.
	char t[4];
	for (uint8_t v : b) {
		snprintf(t, sizeof t, "%s%02X", s.empty() ? "" : " ", v);
		s += t;
	}
	return s;
}

/* A scripted head: answers each written frame from a reply function on its
 * own thread, feeding the reply one byte more at a time. */
struct fake_head {
	// Guards inbox, written, answer and quit once the worker runs; the driver's callers, the
	// worker and the test thread share them.
	std::mutex m;
	std::condition_variable cv;
	std::deque<bytes> inbox;
	std::vector<bytes> written;
	// An empty reply means silence: the feeding loop then runs zero times and the driver hears
	// nothing.
	std::function<bytes(const bytes &)> answer = [](const bytes &) { return bytes{}; };
	// While set, a write returns -1 before the frame is recorded, so a failed frame shows up
	// neither in written nor in inbox.
	bool write_fails = false;
	bool quit = false;
	// The driver object that gets the replies, not owned. A test that needs another object's
	// queries answered points this at that object, and back at the fixture's before freeing it;
	// otherwise the replies go to the fixture's driver.
	tavikpt_data *data = nullptr;
	std::thread worker;

	// Stands in for the port's write. The handle is really a fake_head cast to uart_handle, so it
	// is only ever cast back here. The bytes are copied, since the buffer belongs to the driver,
	// and recorded and queued under one lock, so the order in written is the order in which the
	// head answers.
	static int32_t write_fn(uart_handle *h, const void *p, int32_t n)
	{
		auto *self = reinterpret_cast<fake_head *>(h);
		std::lock_guard l(self->m);
		if (self->write_fails)
			return -1;
		bytes f(static_cast<const uint8_t *>(p), static_cast<const uint8_t *>(p) + n);
		self->written.push_back(f);
		self->inbox.push_back(f);
		plat_notify_all(self->cv);
		return 0;
	}

	void start()
	{
		worker = std::thread([this] {
			// The parser refuses a null reply with -1, so it needs somewhere to decode into; the
			// worker does not read the result.
			tavikpt_reply scratch{};
			std::unique_lock l(m);
			for (;;) {
				/* On the test clock: the driver's reply deadlines
				 * pass only while this head waits for a frame. */
				plat_wait_until(cv, l, plat_mono_us() + 3600000000LL,
						[&] { return quit || !inbox.empty(); });
				// Checked before the inbox, so a stop drops the frames still queued instead of
				// answering them.
				if (quit)
					return;
				bytes f = inbox.front();
				inbox.pop_front();
				// Copied under the lock, so set_answer can replace the function while this reply
				// is being worked out.
				auto reply_for = answer;
				// The lock is released while answering: a reply function may block, as the gate in
				// QueriesKeepACellForCommands does, and meanwhile write_fn and frames() must still
				// get the lock.
				l.unlock();
				bytes reply = reply_for(f);
				// Each call passes the whole reply so far from its first byte, not just the new
				// byte. A seven-byte reply gives seven calls with lengths 1 to 7, and the parser
				// can complete the frame only at the last one.
				for (size_t n = 1; n <= reply.size(); n++)
					tavikpt_parse_received_data(data, reply.data(), int32_t(n), &scratch);
				l.lock();
			}
		});
	}

	// Raises quit under the lock so the worker's wait cannot miss it, then joins. The joinable
	// check makes a second call, or a call without start, harmless.
	void stop()
	{
		{
			std::lock_guard l(m);
			quit = true;
			plat_notify_all(cv);
		}
		if (worker.joinable())
			worker.join();
	}

	// A snapshot in hex of the frames written since the fixture was built. Tests take its size
	// before a command to tell that command's frames from earlier ones.
	std::vector<std::string> frames()
	{
		std::lock_guard l(m);
		std::vector<std::string> out;
		for (const bytes &b : written)
			out.push_back(hex(b));
		return out;
	}

	// Takes effect from the next frame the worker picks up; a reply already being made still comes
	// from the old function.
	void set_answer(std::function<bytes(const bytes &)> f)
	{
		std::lock_guard l(m);
		answer = std::move(f);
	}
};

// One move's end as the driver announced it. In these tests result is 0 for a move the head
// finished, -2 for one replaced by a newer move and -1 for one given up at the wait bound.
struct completion {
	uint64_t cmd;
	uint32_t kind;
	int32_t result;
};

// Guards both lists below: replies are parsed on the head's thread, so a callback can run there
// while the test thread reads.
std::mutex g_events_mutex;
std::vector<completion> g_completions;
// The report kind, then the words: the first argument at index 0 and, when the report carried
// data, its 22 words at indices 1 to 22. That is why the checks write their offsets as 1 + n.
std::vector<std::pair<int32_t, std::vector<int32_t>>> g_reports;

// The value arrives unsigned and is turned back into a signed result: 0xFFFFFFFE becomes -2.
void on_completed(uint64_t cmd, int32_t, uint32_t kind, uint32_t value, void *)
{
	std::lock_guard l(g_events_mutex);
	g_completions.push_back({cmd, kind, static_cast<int32_t>(value)});
}

// The kind is not an argument; it is read from the centre during the call, so g_ptzf_global_data
// must point at a centre whenever a report can come. Non-null data must hold at least 22 words (88
// bytes), which are copied out because the pointer is not kept after the return.
int32_t on_report(void *, int64_t first, void *data)
{
	std::vector<int32_t> words{static_cast<int32_t>(first)};
	if (data) {
		int32_t w[22];
		memcpy(w, data, sizeof w);
		words.insert(words.end(), w, w + 22);
	}
	std::lock_guard l(g_events_mutex);
	g_reports.push_back({g_ptzf_global_data.load()->report_kind.load(), words});
	return 0;
}

/* A head at rest: position 1000/-50, firmware 1.2.3.4, idle. */
bytes idle_head(const bytes &f)
{
	// Pan and tilt are big-endian words: 0x03E8 is 1000 and 0xFFCE is -50 as a signed 16-bit
	// value.
	if (f[1] == 0x5E)
		return e2({0x03, 0x03, 0xE8, 0xFF, 0xCE});
	if (f[1] == 0x5C)
		return e2({0x01, 0x01, 0x02, 0x03, 0x04});
	// The moving-status query that ends moves: 01 01 01 means at rest, while tests that keep the
	// head moving answer 00 00 00.
	if (f[1] == 0x5D && f[3] == 0x14)
		return e2({0x5D, 0x14, 0x01, 0x01, 0x01});
	// The third byte tells the zoom-ratio frame (78 00), which waits for a reply, from the
	// lens-info frame (78 05 30 in the test), which gets none.
	if (f[1] == 0x78 && f[2] == 0x00)
		return e2({0x5D, 0x00, 0x00, 0x00, 0x00});
	if (f[1] == 0x5D && f[3] == 0x19)
		return e2({0x5D, 0x19, 0x01, 0x01, 0x00});
	// 0xFF9C is 65436, which the driver hands out as -100.
	if (f[1] == 0xB5 && f[2] == 0x12) /* pitch 65436 */
		return e2({0xB5, 0x12, 0x52, 0xFF, 0x9C});
	if (f[1] == 0xB5 && f[2] == 0x13) /* yaw 18001 */
		return e2({0xB5, 0x13, 0x52, 0x46, 0x51});
	// Silence for the rest, so a command that began to wait for a reply here would run into its
	// deadline.
	return {};
}

/* The driver and the scripted head on the test clock: the 50 ms reply
 * deadline is met or missed by what the head does, not by how loaded the
 * machine is. */
class TavikPt : public ::testing::Test {
protected:
	// Optional, so that SetUp can install the test clock after the driver is created and TearDown
	// can remove it before the driver is freed.
	std::optional<running_test_clock> clock; /* its one engine thread: the head's */
	ptzfc_center centre;
	fake_head head;
	tavikpt_data *d = nullptr;

	// The order matters: the centre is published before a driver exists that could report to it,
	// and the driver, the reply function and the clock are all in place before the worker starts,
	// because the worker reads data without a lock and its first wait must already be on the test
	// clock.
	void SetUp() override
	{
		g_ptzf_global_data = &centre;
		{
			// The lists are globals and outlive the fixture, so each test has to empty them to
			// count from zero.
			std::lock_guard l(g_events_mutex);
			g_completions.clear();
			g_reports.clear();
		}
		// These two words are globals as well; a value left by one test would reach the next.
		tavikpt_zoom_report_pending = 0;
		ptzfc_manual_move_marker = 0;
		// The zeros after the completion callback mean no pan range, so pan targets go out
		// unclamped. Then come the tilt limits 9000 and -1000 and head type 1.
		d = tavikpt_create(reinterpret_cast<uart_handle *>(&head), fake_head::write_fn, on_completed, 0, 0, 9000,
				   -1000, 1, on_report);
		// Bounds a waited move on a head that never rests to 400 ms of test time, which
		// WaitedMovesEndOrHitTheBound relies on.
		tavikpt_set_wait_bound_ms(d, 400);
		head.data = d;
		head.answer = idle_head;
		clock.emplace(1);
		head.start();
	}

	// The worker is joined first because it feeds replies into the driver; only then may the clock
	// go and the driver be freed. The centre is withdrawn last, so the driver has it until its
	// end.
	void TearDown() override
	{
		head.stop();
		clock.reset();
		tavikpt_free(d);
		g_ptzf_global_data = nullptr;
	}

	std::vector<completion> completions()
	{
		std::lock_guard l(g_events_mutex);
		return g_completions;
	}
};

// All rows run on one driver object and its state carries over from row to row, so their order is
// part of the test: a pan frame repeats the tilt speed set before it, and a relative tilt starts
// from the position the head reported.
TEST_F(TavikPt, FramesOfCommands)
{
	// A result of 1 is a move started and not waited for, 0 a command finished at once. The frame
	// is the last one the call wrote.
	struct frame_case {
		const char *what;
		std::function<int32_t(tavikpt_data *)> run;
		int32_t result;
		const char *frame;
	};
	// The two values go out as the bytes 05 30 of the lens-info frame.
	const int32_t lens[2] = {5, 0x30};
	// The last byte is the sum of those after E1: 44 + 20 = 64. In continuous moves the fourth
	// byte holds the pan speed in its low half and the tilt speed in its high half. Tilt 2 gives
	// 20, pan 5 then makes it 25, tilt 9 is held to 7 and gives 75, and pan 3 leaves 73.
	const frame_case cases[] = {
		{"stop", [](tavikpt_data *o) { return tavikpt_stop_pan_tilt(o, 1, 0, 0); }, 0, "E1 10 FF 00 00 0F"},
		{"tilt up speed 2", [](tavikpt_data *o) { return tavikpt_set_tilt_continue(o, 2, 0, 1, 2, 0); }, 1,
		 "E1 00 44 20 00 64"},
		{"pan right speed 5 keeps tilt 2", [](tavikpt_data *o) { return tavikpt_set_pan_continue(o, 3, 0, 1, 5, 0); }, 1,
		 "E1 00 41 25 00 66"},
		{"tilt dir 0 speed 9 clamps to 7", [](tavikpt_data *o) { return tavikpt_set_tilt_continue(o, 4, 0, 0, 9, 0); },
		 1, "E1 00 44 75 00 B9"},
		{"pan dir 0 goes left", [](tavikpt_data *o) { return tavikpt_set_pan_continue(o, 5, 0, 0, 3, 0); }, 1,
		 "E1 00 42 73 00 B5"},
		{"absolute pan 40000 without limits",
		 [](tavikpt_data *o) { return tavikpt_set_pan_absolute(o, 6, 0, 40000, 20, 0); }, 1, "E1 84 9C 40 14 74"},
		{"absolute tilt -100", [](tavikpt_data *o) { return tavikpt_set_tilt_absolute(o, 7, 0, -100, 10, 0); }, 1,
		 "E1 85 FF 9C 0A 2A"},
		{"relative pan -25 speed -1", [](tavikpt_data *o) { return tavikpt_set_pan_relative(o, 8, 0, -25, -1, 0); }, 1,
		 "E1 81 FF FE 01 7F"},
		{"relative pan speed 300", [](tavikpt_data *o) { return tavikpt_set_pan_relative(o, 9, 0, 100, 300, 0); }, 1,
		 "E1 81 00 0A FF 8A"},
		{"relative tilt +150 from -50", [](tavikpt_data *o) { return tavikpt_set_tilt_relative(o, 10, 0, 150, 4, 0); },
		 1, "E1 85 00 64 04 ED"},
		{"tilt limit", [](tavikpt_data *o) { return tavikpt_set_tilt_limit(o, 11, 9000); }, 0, "E1 88 23 28 00 D3"},
		{"lens info", [&](tavikpt_data *o) { return tavikpt_set_lens_info(o, 12, 0, lens); }, 0, "E1 78 05 30 00 AD"},
		{"zoom ratio 2550", [](tavikpt_data *o) { return tavikpt_set_lens_zoom_ratio_info(o, 13, 2550); }, 0,
		 "E1 78 00 00 19 91"},
		{"zoom ratio 6000 is code 32", [](tavikpt_data *o) { return tavikpt_set_lens_zoom_ratio_info(o, 14, 6000); }, 0,
		 "E1 78 00 00 20 98"},
	};
	// These rows run before the moves. The flip angle is held to 90 to 180, so 45 goes as 5A and
	// 200 as B4. The calibration value 300 goes as 01 2C, and its E9 frame ends in the same kind
	// of sum: 08 + FF + 02 + 01 + 2C = 0x136, sent as 36.
	const frame_case settings[] = {
		{"flip angle 45 goes as 90", [](tavikpt_data *o) { return tavikpt_set_flip_angle(o, 20, 45); }, 0,
		 "E1 16 5A 00 00 70"},
		{"flip angle 200 goes as 180", [](tavikpt_data *o) { return tavikpt_set_flip_angle(o, 21, 200); }, 0,
		 "E1 16 B4 00 00 CA"},
		{"calibration", [](tavikpt_data *o) { return tavikpt_set_calibration(o, 22, 1, 2, 300); }, 0,
		 "E9 08 FF 02 01 2C 36"},
		{"autoscan start", [](tavikpt_data *o) { return tavikpt_set_autoscan_point(o, 23, 3, 1); }, 0,
		 "E1 15 52 01 00 68"},
		{"autoscan end", [](tavikpt_data *o) { return tavikpt_set_autoscan_point(o, 24, 3, 0); }, 0,
		 "E1 15 52 02 00 69"},
		{"autoscan dwell and speed", [](tavikpt_data *o) { return tavikpt_set_autoscan(o, 25, 3, 10, 5); }, 0,
		 "E1 15 96 0A 05 BA"},
		{"turbo on", [](tavikpt_data *o) { return tavikpt_set_turbo_speed(o, 26, 1); }, 0, "E1 1F 00 01 00 20"},
		{"mount mode 1", [](tavikpt_data *o) { return tavikpt_set_ptz_mount_mode(o, 27, 1); }, 0, "E1 B4 00 00 02 B6"},
		{"initialisation is 7 bytes", [](tavikpt_data *o) { return tavikpt_initialize_pan_tilt(o, 28, 0); }, 0,
		 "E1 20 E2 FF FF 00 00"},
		{"stabilisation off", [](tavikpt_data *o) { return tavikpt_set_stabilization_calibration(o, 29, 0); }, 0,
		 "E1 B5 0A 57 57 6D"},
		{"flip mode 2 then its status", [](tavikpt_data *o) { return tavikpt_set_mechanical_flip_mode(o, 30, 2); }, 0,
		 "E1 5D E2 19 01 59"},
		{"correction is a combined move", [](tavikpt_data *o) { return tavikpt_pan_tilt_correction(o, 31, 0); }, 1,
		 "E1 20 E2 01 FF 02"},
	};
	for (const frame_case &c : settings) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(c.run(d), c.result);
		EXPECT_EQ(head.frames().back(), c.frame);
	}
	/* The idle head ends the pending correction when the stop polls it. */
	EXPECT_EQ(tavikpt_stop_pan_tilt(d, 32, 0, 1), 0);
	const auto all = head.frames();
	// Counted from the end, so this also depends on how many frames the stop and its polls add; a
	// change there moves the index.
	EXPECT_EQ(all[all.size() - 5], "E1 19 01 01 02 1D");
	int32_t pitch = 0, yaw = 0;
	EXPECT_EQ(tavikpt_read_pitch_angle(d, 40, &pitch), 0);
	EXPECT_EQ(pitch, -100);
	EXPECT_EQ(tavikpt_read_yaw_angle(d, 41, &yaw), 0);
	// The yaw word 0x4651 is 18001, and the value expected is 65536 less, -47535. The subtraction
	// therefore applies to yaw well below 0x8000.
	EXPECT_EQ(yaw, 18001 - 65536);

	// Relative pan goes out in tenths, cut toward zero: -25 becomes -2 (FF FE) and 100 becomes 00
	// 0A. Its speed is held to 1 to 255, so -1 goes as 01 and 300 as FF. Relative tilt is turned
	// into an absolute target: -50 + 150 = 100, sent as 85 00 64. Zoom ratios are divided by 100,
	// 2550 giving 0x19, with 32 (0x20) as the highest code.
	for (const frame_case &c : cases) {
		SCOPED_TRACE(c.what);
		const size_t before = head.frames().size();
		EXPECT_EQ(c.run(d), c.result);
		const auto frames = head.frames();
		// Without this a command that wrote nothing could pass on the previous row's frame.
		ASSERT_GT(frames.size(), before);
		EXPECT_EQ(frames.back(), c.frame);
	}
	// A negative ratio is refused with -3.
	EXPECT_EQ(tavikpt_set_lens_zoom_ratio_info(d, 15, -1), -3);
}

// Without a flipped picture, direction 1 pans with code 41, as in FramesOfCommands. With
// digital_flip set and no large flip angle it becomes 42, and after an angle of 120 it is 41
// again.
TEST_F(TavikPt, PanReversedOnlyForFlippedPictureAndSmallFlipAngle)
{
	centre.stream[0].digital_flip = 1;
	ASSERT_EQ(tavikpt_set_pan_continue(d, 1, 0, 1, 0, 0), 1);
	EXPECT_EQ(head.frames().back(), "E1 00 42 00 00 42");
	ASSERT_EQ(tavikpt_set_flip_angle(d, 2, 120), 0);
	ASSERT_EQ(tavikpt_set_pan_continue(d, 3, 0, 1, 0, 0), 1);
	EXPECT_EQ(head.frames().back(), "E1 00 41 00 00 41");
	/* Tilt is never turned round here. */
	ASSERT_EQ(tavikpt_set_tilt_continue(d, 4, 0, 1, 0, 0), 1);
	EXPECT_EQ(head.frames().back(), "E1 00 44 00 00 44");
	/* A pan flip on a fresh head sends the angle 180 first. */
	tavikpt_data *fresh = tavikpt_create(reinterpret_cast<uart_handle *>(&head), fake_head::write_fn, nullptr, 0, 0,
					     9000, -1000, 1, nullptr);
	// The head's replies still go to the fixture's driver, not to this one. That is enough here,
	// because the flip is not waited for and returns 1 once its frames are written.
	ASSERT_EQ(tavikpt_pan_mechanical_flip(fresh, 5, 0), 1);
	const auto f = head.frames();
	// Second from the end: the angle has to reach the head before the flip command itself.
	EXPECT_EQ(f[f.size() - 2], "E1 16 B4 00 00 CA");
	EXPECT_EQ(f.back(), "E1 19 00 00 00 19");
	tavikpt_free(fresh);
}

TEST_F(TavikPt, AbsolutePanClampedByLimits)
{
	// The 35999 is the upper end of the pan range. The target 40000 is cut to it and goes out as
	// 8C 9F, where the fixture's driver without a range sends 9C 40.
	tavikpt_data *limited = tavikpt_create(reinterpret_cast<uart_handle *>(&head), fake_head::write_fn, nullptr,
					       35999, 0, 9000, -1000, 1, nullptr);
	EXPECT_EQ(tavikpt_set_pan_absolute(limited, 1, 0, 40000, 0x10, 0), 1);
	EXPECT_EQ(head.frames().back(), "E1 84 8C 9F 10 BF");
	tavikpt_free(limited);
}

TEST_F(TavikPt, PositionAndFirmware)
{
	ptzfc_position pos;
	pos.cmd_no = 77;
	ASSERT_EQ(tavikpt_get_pan_tilt_position(d, 77, &pos), 0);
	EXPECT_EQ(pos.pan, 1000);
	EXPECT_EQ(pos.tilt, -50);
	EXPECT_EQ(pos.pan_status, 0);
	// The query is a single frame: nothing else follows it to the head.
	EXPECT_EQ(head.frames().back(), "E1 5E 34 00 00 92");

	/* An implausible pan keeps the last good one. */
	head.set_answer([](const bytes &f) { return f[1] == 0x5E ? e2({0x03, 0x9C, 0x40, 0x00, 0x10}) : bytes{}; });
	ASSERT_EQ(tavikpt_get_pan_tilt_position(d, 78, &pos), 0);
	// The reply's pan word 0x9C40 is 40000 and is dropped, while the tilt 0x10 from the same frame
	// is taken: the two axes are judged separately.
	EXPECT_EQ(pos.pan, 1000);
	EXPECT_EQ(pos.tilt, 16);

	head.set_answer([](const bytes &f) { return f[1] == 0x5C ? e2({0x01, 0x02, 0x03, 0x04, 0x05}) : bytes{}; });
	// The starting text makes a buffer left unwritten show up in the comparison.
	char text[32] = "x";
	ASSERT_EQ(tavikpt_get_fw_version(d, 79, text, sizeof text), 0);
	// The text comes from the three bytes after the first; the last byte of the reply, 05, does
	// not appear in it.
	EXPECT_STREQ(text, "2.3.4");
	EXPECT_EQ(head.frames().back(), "E1 5C E2 01 00 3F");
	/* Cached: not asked again. */
	const size_t n = head.frames().size();
	// Room for two characters and the terminating zero: the text is cut to fit and still
	// terminated.
	char small[3];
	ASSERT_EQ(tavikpt_get_fw_version(d, 80, small, sizeof small), 0);
	EXPECT_STREQ(small, "2.");
	EXPECT_EQ(head.frames().size(), n);

	/* Silent head: the 50 ms deadline gives -1; a failing port -3. */
	head.set_answer([](const bytes &) { return bytes{}; });
	EXPECT_EQ(tavikpt_get_pan_tilt_position(d, 81, &pos), -1);
	// From here on no frame reaches the head, so queries and moves fail at the write with -3
	// instead of waiting for the deadline.
	head.write_fails = true;
	EXPECT_EQ(tavikpt_get_pan_tilt_position(d, 82, &pos), -3);
	EXPECT_EQ(tavikpt_set_pan_continue(d, 83, 0, 1, 1, 0), -3);
	EXPECT_EQ(tavikpt_set_pan_relative(d, 84, 0, 100, 1, 0), -3);
}

// The parser returns 1 for a complete valid frame, 0 while more bytes are needed and -1 for input
// it rejects.
TEST_F(TavikPt, ParserFramesAndCellMatching)
{
	struct parse_case {
		const char *what;
		bytes frame;
		int32_t result;
	};
	bytes bad_sum = e2({0x03, 1, 2, 3, 4});
	// Turns the right sum 0D into 0C, a fault of one bit.
	bad_sum.back() ^= 1;
	// F0 replies are 16 bytes long and close with FF in place of a sum; the two frames differ in
	// that last byte alone.
	bytes f0(16, 0x00);
	f0[0] = 0xF0;
	f0[15] = 0xFE;
	bytes f0_good = f0;
	f0_good[15] = 0xFF;
	// Its first seven bytes are a valid frame, so the rejection comes from the length of eight.
	bytes longer = e2({0x03, 1, 2, 3, 4});
	longer.push_back(0);
	const parse_case cases[] = {
		{"first byte 00", {0x00}, -1},
		{"first byte E1", {0xE1}, -1},
		{"six bytes of E2", {0xE2, 0x03, 1, 2, 3, 4}, 0},
		{"bad checksum", bad_sum, -1},
		{"F0 without FF", f0, -1},
		{"F0 with FF", f0_good, 1},
		{"one byte too many", longer, -1},
		{"unawaited reply", e2({0x03, 1, 2, 3, 4}), 1},
	};
	tavikpt_reply scratch{};
	for (const parse_case &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(tavikpt_parse_received_data(d, c.frame.data(), int32_t(c.frame.size()), &scratch), c.result);
	}
	// Row 2 is the incomplete frame, which gives 0 with valid arguments, so the -1 here can come
	// only from the null pointer. Keep that row at index 2.
	EXPECT_EQ(tavikpt_parse_received_data(nullptr, cases[2].frame.data(), 6, &scratch), -1);
	EXPECT_EQ(tavikpt_parse_received_data(d, cases[2].frame.data(), 6, nullptr), -1);

	/* A bad checksum leaves the pending position query alone; the good
	 * frame that follows serves it. */
	head.set_answer([&](const bytes &f) {
		if (f[1] != 0x5E)
			return bytes{};
		// The reply function feeds the broken frame itself, on the head's thread and while the
		// query waits, then returns the good one for the worker to feed.
		tavikpt_reply s{};
		tavikpt_parse_received_data(d, bad_sum.data(), int32_t(bad_sum.size()), &s);
		return e2({0x03, 0x00, 0x10, 0x00, 0x20});
	});
	ptzfc_position pos;
	ASSERT_EQ(tavikpt_get_pan_tilt_position(d, 1, &pos), 0);
	// 16 and 32 differ from the resting head's 1000 and -50, so an old position would not pass for
	// the new one.
	EXPECT_EQ(pos.pan, 16);
	EXPECT_EQ(pos.tilt, 32);
}

TEST_F(TavikPt, StatusReports)
{
	// Parses on the test's own thread, past the scripted head, so the reports are in the list when
	// the call returns.
	auto feed = [&](bytes f) {
		tavikpt_reply s{};
		return tavikpt_parse_received_data(d, f.data(), int32_t(f.size()), &s);
	};
	// Takes the reports and empties the list, so each check sees those made since the previous
	// one.
	auto reports = [] {
		std::lock_guard l(g_events_mutex);
		auto r = g_reports;
		g_reports.clear();
		return r;
	};
	ASSERT_EQ(feed(e2({0x92, 0x00, 0x41, 0x37, 0x00})), 1);
	auto r = reports();
	ASSERT_EQ(r.size(), 2u);
	EXPECT_EQ(r[0].first, 13);
	// The speed byte 37 arrives as 7 and 3, low half first; the + 1 skips the report's first
	// argument.
	EXPECT_EQ(std::vector<int32_t>(r[0].second.begin() + 1, r[0].second.begin() + 4), (std::vector<int32_t>{7, 3, 0}));
	EXPECT_EQ(r[1].first, 1);
	/* move request: cmd (2 words), 4 option words, then pan {mode, speed, value, result} */
	EXPECT_EQ(r[1].second[1 + 6], 1);
	EXPECT_EQ(r[1].second[1 + 7], -1);
	EXPECT_EQ(r[1].second[1 + 8], 1);

	/* Not reported before the checksum holds. */
	bytes bad = e2({0x92, 0x00, 0x41, 0x37, 0x00});
	bad.back() ^= 0xFF;
	EXPECT_EQ(feed(bad), -1);
	EXPECT_TRUE(reports().empty());

	/* Idle: kind 6; after a zoom report also kind 5, once. */
	ASSERT_EQ(feed(e2({0x92, 0x00, 0x00, 0x00, 0xFF})), 1);
	r = reports();
	ASSERT_EQ(r.size(), 1u);
	EXPECT_EQ(r[0].first, 6);
	ASSERT_EQ(feed(e2({0x92, 0x00, 0x90, 0x00, 0x05})), 1);
	// The zoom report's own reports are thrown away here; the idle frames that follow are what is
	// counted.
	reports();
	ASSERT_EQ(feed(e2({0x92, 0x00, 0x00, 0x00, 0xFF})), 1);
	ASSERT_EQ(feed(e2({0x92, 0x00, 0x00, 0x00, 0xFF})), 1);
	r = reports();
	// The first idle frame gives kinds 6 and 5 and the second only 6, so the pending zoom end is
	// used up once.
	ASSERT_EQ(r.size(), 3u);
	EXPECT_EQ(r[0].first, 6);
	EXPECT_EQ(r[1].first, 5);
	EXPECT_EQ(r[2].first, 6);

	/* Numbered reports. */
	ASSERT_EQ(feed(e2({0x92, 0x81, 0x01, 0x02, 0x03})), 1);
	r = reports();
	ASSERT_EQ(r.size(), 1u);
	EXPECT_EQ(r[0].first, 15);
	// The two bytes after 81 form the report's first argument, high byte first.
	EXPECT_EQ(r[0].second[0], 0x0102);
}

TEST_F(TavikPt, MovesEndByStatusStopOrNewerMove)
{
	/* The head moves until told otherwise. */
	std::atomic<int> moving{1};
	head.set_answer([&](const bytes &f) {
		if (f[1] == 0x5D && f[3] == 0x14)
			return moving ? e2({0x5D, 0x14, 0x00, 0x00, 0x00}) : e2({0x5D, 0x14, 0x01, 0x01, 0x01});
		return idle_head(f);
	});
	ASSERT_EQ(tavikpt_set_pan_continue(d, 10, 0, 1, 3, 0), 1);
	// The newer pan move takes over the axis: command 10 ends at once with -2, while 11 stays
	// pending and adds no completion.
	ASSERT_EQ(tavikpt_set_pan_continue(d, 11, 0, -1, 3, 0), 1);
	auto c = completions();
	ASSERT_EQ(c.size(), 1u);
	EXPECT_EQ(c[0].cmd, 10u);
	EXPECT_EQ(c[0].result, -2);

	ptzfc_axis_status st{};
	// Set by the caller and cleared by the driver, as the check of refresh below shows.
	st.refresh = 1;
	ASSERT_EQ(tavikpt_get_pan_moving_status(d, 0, 0, &st), 0);
	EXPECT_EQ(st.mode, 1);
	EXPECT_EQ(st.value, -1);
	EXPECT_EQ(st.refresh, 0);

	/* Regular check while moving: nothing ends; once idle, the move ends
	 * with 0 and the marker clears into the idle flag. */
	ASSERT_EQ(tavikpt_regular_check(d), 0);
	EXPECT_EQ(completions().size(), 1u);
	// The marker and the idle flag start at the opposite of what is expected, so both changes must
	// come from the regular check.
	ptzfc_manual_move_marker = 1;
	ptzfc_idle_flag = 0;
	moving = 0;
	ASSERT_EQ(tavikpt_regular_check(d), 0);
	c = completions();
	ASSERT_EQ(c.size(), 2u);
	EXPECT_EQ(c[1].cmd, 11u);
	EXPECT_EQ(c[1].kind, 1u);
	EXPECT_EQ(c[1].result, 0);
	EXPECT_EQ(ptzfc_manual_move_marker.load(), 0);
	EXPECT_EQ(ptzfc_idle_flag.load(), 1);
	st.refresh = 0;
	tavikpt_get_pan_moving_status(d, 0, 0, &st);
	EXPECT_EQ(st.mode, 0);
	EXPECT_NE(st.start, 0);

	/* The finished move answers the wait slot from the free list. */
	int32_t result = 5;
	EXPECT_EQ(tavikpt_wait_cmd_complete(d, 11, 0, &result), 0);
	EXPECT_EQ(result, 0);
	// An id the driver does not know also returns 0, so a 0 is no proof that such a move existed.
	EXPECT_EQ(tavikpt_wait_cmd_complete(d, 999, 0, &result), 0);
	EXPECT_EQ(result, 0);
	EXPECT_EQ(tavikpt_wait_cmd_complete(d, 11, 0, nullptr), 0); /* the result is optional */

	/* A stop ends a pending tilt move with -2. */
	moving = 1;
	ASSERT_EQ(tavikpt_set_tilt_absolute(d, 12, 0, 100, 10, 0), 1);
	// The head rests before the stop is sent, so the waited stop can see idle and return.
	moving = 0;
	ASSERT_EQ(tavikpt_stop_pan_tilt(d, 13, 0, 1), 0);
	c = completions();
	ASSERT_GE(c.size(), 3u);
	EXPECT_EQ(c.back().cmd, 12u);
	// Either ending is accepted: the head is already at rest when the stop comes, so the move may
	// count as finished or as stopped.
	EXPECT_TRUE(c.back().result == 0 || c.back().result == -2);
}

TEST_F(TavikPt, WaitedMovesEndOrHitTheBound)
{
	// Counts the status polls until stuck is set; from then on the condition short-circuits and
	// the count stands still.
	std::atomic<int> polls{0};
	std::atomic<bool> stuck{false};
	head.set_answer([&](const bytes &f) {
		if (f[1] == 0x5D && f[3] == 0x14)
			return (stuck || ++polls < 3) ? e2({0x5D, 0x14, 0x00, 0x00, 0x00}) : e2({0x5D, 0x14, 0x01, 0x01, 0x01});
		return idle_head(f);
	});
	// The first two polls say moving and the third says at rest, so the waited move returns 0, not
	// the 1 of a move left running.
	EXPECT_EQ(tavikpt_set_pan_absolute(d, 20, 0, 500, 30, 1), 0);
	EXPECT_GE(polls.load(), 3);

	/* A head that never reports idle: the waited move gives up with -1
	 * and its cell comes back, so further commands still run. */
	stuck = true;
	EXPECT_EQ(tavikpt_set_pan_continue(d, 21, 0, 1, 1, 1), -1);
	EXPECT_EQ(tavikpt_set_tilt_continue(d, 22, 0, 1, 1, 0), 1);
	int32_t result = 0;
	// The return value says only that the waiting is over; how the move ended is in result, here
	// -1.
	EXPECT_EQ(tavikpt_wait_cmd_complete(d, 22, 0, &result), 0);
	EXPECT_EQ(result, -1);
	EXPECT_EQ(tavikpt_set_tilt_limit(d, 23, 100), 0);
	auto c = completions();
	ASSERT_GE(c.size(), 3u);
	EXPECT_EQ(c[c.size() - 2].cmd, 21u);
	EXPECT_EQ(c[c.size() - 2].result, -1);
	EXPECT_EQ(c.back().cmd, 22u);
}

// The driver has three cells, and queries may fill two of them. The test holds two queries open
// and checks that a plain command still goes through while a third query has to wait.
TEST_F(TavikPt, QueriesKeepACellForCommands)
{
	/* Two queries held by a head that answers only when released. */
	std::mutex gate;
	// Locked before the first query is sent, so that the head's thread is sure to stop at it.
	gate.lock();
	/* The three callers wait on the clock too: time stands while the
	 * head is held at the gate. */
	clock->set_engine_threads(4);
	// The 400 ms of SetUp is raised so that the queries held on purpose, and the one waiting for a
	// cell, do not give up first.
	tavikpt_set_wait_bound_ms(d, 5000);
	head.set_answer([&](const bytes &f) {
		if (f[1] == 0x78 && f[2] == 0x00) { /* the zoom-ratio query waits for the gate */
			std::lock_guard g(gate);
			return e2({0x5D, 0, 0, 0, 0});
		}
		return idle_head(f);
	});
	// The caller blocks until its reply comes, so each query needs a thread of its own.
	std::thread q1([&] { EXPECT_EQ(tavikpt_set_lens_zoom_ratio_info(d, 1, 100), 0); });
	/* The head thread is now held at the gate; the second query is queued. */
	while (head.frames().empty())
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	std::thread q2([&] { EXPECT_EQ(tavikpt_set_lens_zoom_ratio_info(d, 2, 200), 0); });
	// Polls with real sleeps, because the test clock stands still while the head is held.
	while (head.frames().size() < 2)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	/* The third cell still serves plain commands. */
	EXPECT_EQ(tavikpt_set_tilt_limit(d, 3, 10), 0);
	/* A third query must wait for the reserve: it is not written yet. */
	std::atomic<bool> third_done{false};
	std::thread q3([&] {
		ptzfc_position pos;
		EXPECT_EQ(tavikpt_get_pan_tilt_position(d, 4, &pos), 0);
		third_done = true;
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(100)); /* room to misbehave, not a timing assumption */
	EXPECT_FALSE(third_done.load());
	for (const std::string &f : head.frames())
		EXPECT_NE(f, "E1 5E 34 00 00 92");
	// Releases the head's thread; the zoom queries get their replies, their cells come free and
	// the position query can be written.
	gate.unlock();
	q1.join();
	q2.join();
	// All three are joined before gate and third_done, which they or the head's thread use by
	// reference, go out of scope.
	q3.join();
	EXPECT_TRUE(third_done.load());
}

/* Moves of every kind under way hold no query slot: position reads still
 * get their replies, and the head's idle status ends the moves oldest
 * first. A query the head leaves unanswered is remembered under its id. */
TEST_F(TavikPt, MovesUnderWayLeaveQueriesTheirSlots)
{
	// Atomic because the test thread sets them while the head's thread reads them.
	std::atomic<bool> moving{true}, position_silent{false};
	head.set_answer([&](const bytes &f) {
		if (f[1] == 0x5D && f[3] == 0x14)
			return moving ? e2({0x5D, 0x14, 0x00, 0x00, 0x00}) : e2({0x5D, 0x14, 0x01, 0x01, 0x01});
		if (f[1] == 0x5E && position_silent)
			return bytes{};
		return idle_head(f);
	});
	ASSERT_EQ(tavikpt_set_pan_continue(d, 30, 0, 1, 3, 0), 1);
	ASSERT_EQ(tavikpt_set_tilt_continue(d, 31, 0, 1, 3, 0), 1);
	ASSERT_EQ(tavikpt_pan_tilt_correction(d, 32, 0), 1);
	ptzfc_position pos{};
	pos.cmd_no = 33;
	ASSERT_EQ(tavikpt_get_pan_tilt_position(d, 33, &pos), 0);
	EXPECT_EQ(pos.pan, 1000);
	EXPECT_EQ(pos.tilt, -50);
	// The position reply served its own query only; none of the three moves was ended by it.
	EXPECT_TRUE(completions().empty());

	moving = false;
	// One check is enough to end all three moves.
	ASSERT_EQ(tavikpt_regular_check(d), 0);
	const auto c = completions();
	ASSERT_EQ(c.size(), 3u);
	for (size_t i = 0; i < 3; i++) {
		// The ids were given out as 30, 31 and 32, so this checks the order from oldest to newest
		// as well as the number.
		EXPECT_EQ(c[i].cmd, 30u + i);
		EXPECT_EQ(c[i].result, 0);
	}

	position_silent = true;
	pos.cmd_no = 34;
	EXPECT_EQ(tavikpt_get_pan_tilt_position(d, 34, &pos), -1);
	int32_t result = 0;
	// The wait itself succeeds with 0, and the remembered -1 of the failed query comes out in
	// result.
	EXPECT_EQ(tavikpt_wait_cmd_complete(d, 34, 0, &result), 0);
	EXPECT_EQ(result, -1);
}

TEST(TavikPtTables, ZoomRatios)
{
	struct ratio_case {
		int32_t (*table)(int32_t);
		int32_t position, ratio;
	};
	// Ratios are in hundredths, 100 being 1x. Neighbouring positions pin the steps: 1526 gives 24x
	// and 1527 gives 25x. A position beyond the table, 9999, gives the top value, 30x.
	const ratio_case cases[] = {
		{tavikpt_zoom_pos_to_ratio_25x, 1526, 2400}, {tavikpt_zoom_pos_to_ratio_25x, 1527, 2500},
		{tavikpt_zoom_pos_to_ratio_25x, 1400, 1100}, {tavikpt_zoom_pos_to_ratio_25x, 0, 100},
		{tavikpt_zoom_pos_to_ratio_30x, 3011, 2900}, {tavikpt_zoom_pos_to_ratio_30x, 3010, 2800},
		{tavikpt_zoom_pos_to_ratio_30x, 1086, 100},  {tavikpt_zoom_pos_to_ratio_30x, 1087, 200},
		{tavikpt_zoom_pos_to_ratio_30x, 9999, 3000},
	};
	for (const ratio_case &c : cases)
		EXPECT_EQ(c.table(c.position), c.ratio) << c.position;
}

// The codes differ by function: -3 from commands, -1 from the wait and the parser, and 0 from the
// head word, which has no error value of its own.
TEST(TavikPtNull, NullObject)
{
	tavikpt_reply s{};
	int32_t r = 0;
	EXPECT_EQ(tavikpt_regular_check(nullptr), -3);
	EXPECT_EQ(tavikpt_stop_pan_tilt(nullptr, 1, 0, 0), -3);
	EXPECT_EQ(tavikpt_wait_cmd_complete(nullptr, 1, 0, &r), -1);
	EXPECT_EQ(tavikpt_get_head_word(nullptr), 0);
	EXPECT_EQ(tavikpt_parse_received_data(nullptr, nullptr, 0, &s), -1);
}

/* ---- the head's own presets, paths, limits and further commands ---- */

/* F0/F1 replies: type, 14 bytes, FF. */
bytes f_frame(uint8_t type, std::initializer_list<uint8_t> body)
{
	// Unused body bytes stay zero. The body may hold at most 14 bytes, at indices 1 to 14; a
	// fifteenth would be overwritten by the closing FF and a longer one would run past the vector.
	bytes f(16, 0x00);
	f[0] = type;
	std::copy(body.begin(), body.end(), f.begin() + 1);
	f[15] = 0xFF;
	return f;
}

/* A head that keeps preset 7 at 5000/-100, autoscan path 3 (index 4),
 * both pan limits set (500 and 30000), the type-3 value 0x1234, and rests. */
bytes keeping_head(const bytes &f)
{
	// The length check keeps the seven-byte frames out of these branches. The index asked for is
	// echoed in f[4], because the driver refuses an answer for another one. 0x1388 is 5000 and
	// 0xFF9C is -100.
	if (f.size() == 6 && f[1] == 0x5D && f[2] == 0xE2 && f[3] == 0x11)
		return f_frame(0xF0, {f[4], 0x13, 0x88, 0xFF, 0x9C, 0x01, 0x02});
	if (f.size() == 6 && f[1] == 0x5D && f[2] == 0xE2 && f[3] == 0x15)
		return f_frame(0xF1, {f[4], 0x01, 0x00, 0x00, 0x50, 0x20, 0x00, 0x00, 0x60, 0, 0, 0, 0x0A, 0xFB});
	// Item 22 asks for the positive side and 21 for the negative. The byte 70 marks a limit as
	// set, followed by its position: 0x01F4 is 500 and 0x7530 is 30000.
	if (f.size() == 6 && f[1] == 0x5D && f[2] == 0xE2 && f[3] == 0x87)
		return f[4] == 0x22 ? e2({0x5D, 0x87, 0x70, 0x01, 0xF4}) : e2({0x5D, 0x87, 0x70, 0x75, 0x30});
	// The same frame the head sends as an idle report, so the answer to this query also raises
	// one.
	if (f.size() == 6 && f[1] == 0x5D && f[2] == 0x92)
		return e2({0x92, 0x00, 0x00, 0x00, 0xFF});
	if (f.size() == 6 && f[1] == 0x5D && f[2] == 0x90)
		return e2({0x90, 0x01, 0x01, 0x12, 0x34});
	return idle_head(f);
}

/* Every frame an operation writes, in order, and its result. */
TEST_F(TavikPt, FramesOfHeadOperations)
{
	// Unlike the table in FramesOfCommands, this one lists all frames of a call in order. An empty
	// list means the call was refused before anything was written.
	struct frame_case {
		const char *what;
		std::function<int32_t(tavikpt_data *)> run;
		int32_t result;
		std::vector<std::string> frames;
	};
	head.set_answer(keeping_head);
	// These only give the queries somewhere to write; the decoded values are checked in
	// RepliesOfHeadQueries.
	ptzfc_head_preset preset{};
	ptzfc_autoscan_info scan{};
	uint8_t status[4] = {};
	int32_t set = 0, position = 0, value = 0;
	// Positions go high byte first: 35000 is 88 B8. The Pelco-D frames are seven bytes, and their
	// sum covers the bytes after FF: 01 + 03 + 34 = 38. The rows share one driver, so "negative
	// pan limit here" sends the switch as off because the row before it turned the limits off.
	const frame_case cases[] = {
		{"goto preset 5", [](tavikpt_data *o) { return tavikpt_goto_preset_by_index(o, 1, 5, 0, 0); }, 1,
		 {"E1 14 05 00 00 19"}},
		{"goto preset 255 type 7", [](tavikpt_data *o) { return tavikpt_goto_preset_by_index(o, 2, 255, 7, 0); }, 1,
		 {"E1 14 FF 02 03 18"}},
		{"goto preset 52 type 3", [](tavikpt_data *o) { return tavikpt_goto_preset_by_index(o, 3, 52, 3, 0); }, 1,
		 {"E1 14 34 01 02 4B"}},
		{"goto preset 256", [](tavikpt_data *o) { return tavikpt_goto_preset_by_index(o, 4, 256, 0, 0); }, -3, {}},
		{"goto preset -1", [](tavikpt_data *o) { return tavikpt_goto_preset_by_index(o, 5, -1, 0, 0); }, -3, {}},
		{"goto type 8", [](tavikpt_data *o) { return tavikpt_goto_preset_by_index(o, 6, 1, 8, 0); }, -3, {}},
		{"preset information", [&](tavikpt_data *o) { return tavikpt_get_preset_info(o, 7, 7, &preset); }, 0,
		 {"E1 5D E2 11 07 57"}},
		{"autoscan information", [&](tavikpt_data *o) { return tavikpt_get_autoscan_info(o, 8, 3, &scan); }, 0,
		 {"E1 5D E2 15 04 58"}},
		{"status register", [&](tavikpt_data *o) { return tavikpt_get_status_register(o, 9, status); }, 0,
		 {"E1 5D 92 00 00 EF"}},
		{"positive pan limit status",
		 [&](tavikpt_data *o) { return tavikpt_get_pan_limit_status(o, 10, 0, &set, &position); }, 0,
		 {"E1 5D E2 87 22 E8"}},
		{"negative pan limit status",
		 [&](tavikpt_data *o) { return tavikpt_get_pan_limit_status(o, 11, -1, &set, &position); }, 0,
		 {"E1 5D E2 87 21 E7"}},
		{"positive pan limit 1000", [](tavikpt_data *o) { return tavikpt_set_pan_limit(o, 12, 0, 1000); }, 0,
		 {"E1 87 05 03 E8 77"}},
		{"negative pan limit 35000", [](tavikpt_data *o) { return tavikpt_set_pan_limit(o, 13, -1, 35000); }, 0,
		 {"E1 87 04 88 B8 CB"}},
		/* No pan range on this head: only the switch goes. */
		{"pan limits on", [](tavikpt_data *o) { return tavikpt_set_pan_limit_enable(o, 14, 1); }, 0,
		 {"E1 87 01 00 00 88"}},
		{"pan limits off", [](tavikpt_data *o) { return tavikpt_set_pan_limit_enable(o, 15, 0); }, 0,
		 {"E1 87 00 00 00 87"}},
		/* The head reports the side set while the switch is off: it is
		 * sent again. */
		{"negative pan limit here", [](tavikpt_data *o) { return tavikpt_set_pan_limit_here(o, 16, -1); }, 0,
		 {"E1 87 02 01 00 8A", "E1 5D E2 87 21 E7", "E1 87 00 00 00 87"}},
		{"E1 17", [](tavikpt_data *o) { return tavikpt_send_setting_17(o, 17); }, 0, {"E1 17 00 00 00 17"}},
		{"E1 11", [](tavikpt_data *o) { return tavikpt_send_setting_11(o, 18, 1, 2, 3); }, 0, {"E1 11 01 02 03 17"}},
		{"E1 12", [](tavikpt_data *o) { return tavikpt_send_setting_12(o, 19, 9); }, 0, {"E1 12 09 00 00 1B"}},
		{"E1 91 item 1", [](tavikpt_data *o) { return tavikpt_send_setting_91(o, 20, 1, 0x1234); }, 0,
		 {"E1 91 01 12 34 D8"}},
		{"E1 91 item 2", [](tavikpt_data *o) { return tavikpt_send_setting_91(o, 21, 2, 1); }, 0,
		 {"E1 91 02 01 00 94"}},
		{"E1 91 item 4", [](tavikpt_data *o) { return tavikpt_send_setting_91(o, 22, 4, 1); }, -3, {}},
		{"side 0 at 50 %", [](tavikpt_data *o) { return tavikpt_set_side_percentage(o, 23, 0, 50); }, 0,
		 {"E1 8C 32 00 00 BE"}},
		{"side 1 at 100 %", [](tavikpt_data *o) { return tavikpt_set_side_percentage(o, 24, 1, 100); }, 0,
		 {"E1 8D 64 00 00 F1"}},
		{"side 2", [](tavikpt_data *o) { return tavikpt_set_side_percentage(o, 25, 2, 10); }, -3, {}},
		{"101 %", [](tavikpt_data *o) { return tavikpt_set_side_percentage(o, 26, 0, 101); }, -3, {}},
		{"Pelco-D preset 52 set", [](tavikpt_data *o) { return tavikpt_pelcod_preset_52(o, 27, 0); }, 0,
		 {"FF 01 00 03 00 34 38"}},
		{"Pelco-D preset 52 call", [](tavikpt_data *o) { return tavikpt_pelcod_preset_52(o, 28, 1); }, 0,
		 {"FF 01 00 07 00 34 3C"}},
		{"Pelco-D aux 1 on", [](tavikpt_data *o) { return tavikpt_pelcod_aux_1(o, 29, 1); }, 0,
		 {"FF 01 00 09 00 01 0B"}},
		{"Pelco-D aux 1 off", [](tavikpt_data *o) { return tavikpt_pelcod_aux_1(o, 30, 0); }, 0,
		 {"FF 01 00 0B 00 01 0D"}},
		{"Pelco-D flag preset", [](tavikpt_data *o) { return tavikpt_pelcod_flag_preset(o, 31, 1); }, 0,
		 {"FF 01 00 03 00 9F A3"}},
		{"Pelco-D flag preset clear", [](tavikpt_data *o) { return tavikpt_pelcod_flag_preset(o, 32, 0); }, 0,
		 {"FF 01 00 03 00 A0 A4"}},
		/* A type-1 head has no type-3 commands. */
		{"type-3 value on type 1", [&](tavikpt_data *o) { return tavikpt_get_type3_value(o, 33, &value); }, -3, {}},
		{"type-3 setting on type 1", [](tavikpt_data *o) { return tavikpt_set_type3_value(o, 34, 1); }, -3, {}},
	};
	for (const frame_case &c : cases) {
		SCOPED_TRACE(c.what);
		const size_t before = head.frames().size();
		EXPECT_EQ(c.run(d), c.result);
		const auto all = head.frames();
		// Compares just the frames added by this row, so an extra or a missing frame fails too.
		EXPECT_EQ(std::vector<std::string>(all.begin() + long(before), all.end()), c.frames);
	}
}

/* The replies the queries wait for, decoded into their outputs. */
TEST_F(TavikPt, RepliesOfHeadQueries)
{
	head.set_answer(keeping_head);
	ptzfc_head_preset preset{};
	ASSERT_EQ(tavikpt_get_preset_info(d, 1, 7, &preset), 0);
	EXPECT_EQ(preset.pan, 5000);
	// The preset's tilt comes out as the raw word, not as the -100 it stands for in the head.
	EXPECT_EQ(preset.tilt, 0xFF9C);
	EXPECT_EQ(preset.byte6, 1);
	EXPECT_EQ(preset.byte7, 2);

	ptzfc_autoscan_info scan{};
	ASSERT_EQ(tavikpt_get_autoscan_info(d, 2, 3, &scan), 0);
	EXPECT_EQ(scan.start_pan, 0x0100);
	EXPECT_EQ(scan.start_tilt, 0x0050);
	EXPECT_EQ(scan.end_pan, 0x2000);
	EXPECT_EQ(scan.end_tilt, 0x0060);
	EXPECT_EQ(scan.dwell, 10);
	// The speed byte FB is read as signed, unlike the tilt word of the preset.
	EXPECT_EQ(scan.speed, -5);

	/* The status register's bytes; the answer is also an idle report. */
	{
		std::lock_guard l(g_events_mutex);
		g_reports.clear();
	}
	// Filled with 9, so a byte the query does not write would show.
	uint8_t status[4] = {9, 9, 9, 9};
	ASSERT_EQ(tavikpt_get_status_register(d, 3, status), 0);
	EXPECT_EQ(std::vector<uint8_t>(status, status + 4), (std::vector<uint8_t>{0, 0, 0, 0xFF}));
	{
		std::lock_guard l(g_events_mutex);
		ASSERT_EQ(g_reports.size(), 1u);
		EXPECT_EQ(g_reports[0].first, 6);
	}

	int32_t set = 0, position = 0;
	ASSERT_EQ(tavikpt_get_pan_limit_status(d, 4, 0, &set, &position), 0);
	EXPECT_EQ(set, 1);
	EXPECT_EQ(position, 500);
	EXPECT_EQ(tavikpt_get_pan_limit_status(d, 5, 0, nullptr, &position), -3);

	/* Answers for another index than asked are refused; a head that says
	 * nothing fails the query with -1 at its deadline. */
	head.set_answer([](const bytes &f) {
		// Answers for index 8 when 7 was asked, which must give -3 and not another preset's
		// values.
		if (f[1] == 0x5D && f[3] == 0x11)
			return f_frame(0xF0, {uint8_t(f[4] + 1), 0x13, 0x88});
		if (f[1] == 0x5D && f[3] == 0x15)
			return f_frame(0xF1, {uint8_t(f[4] + 1)});
		if (f[1] == 0x5D && f[3] == 0x87)
			return e2({0x5D, 0x87, 0x00, 0x00, 0x00});
		return bytes{};
	});
	EXPECT_EQ(tavikpt_get_preset_info(d, 6, 7, &preset), -3);
	EXPECT_EQ(tavikpt_get_autoscan_info(d, 7, 3, &scan), -3);
	ASSERT_EQ(tavikpt_get_pan_limit_status(d, 8, -1, &set, &position), 0);
	EXPECT_EQ(set, 0);
	EXPECT_EQ(tavikpt_get_status_register(d, 9, status), -1);
	head.write_fails = true;
	// With a failing port this query returns -1, where the status register returns -3.
	EXPECT_EQ(tavikpt_get_preset_info(d, 10, 7, &preset), -1);
	EXPECT_EQ(tavikpt_get_status_register(d, 11, status), -3);
	EXPECT_EQ(tavikpt_pelcod_aux_1(d, 12, 1), -3);
}

/* A goto of the head's own preset is a combined move: waited, it ends
 * when the head rests and the centre hears of it as such. */
TEST_F(TavikPt, GotoHeadPresetEndsAsCombinedMove)
{
	// The head reports moving twice and at rest from the third poll, so the goto really has to
	// wait.
	std::atomic<int> polls{0};
	head.set_answer([&](const bytes &f) {
		if (f[1] == 0x5D && f[3] == 0x14)
			return ++polls < 3 ? e2({0x5D, 0x14, 0x00, 0x00, 0x00}) : e2({0x5D, 0x14, 0x01, 0x01, 0x01});
		return idle_head(f);
	});
	EXPECT_EQ(tavikpt_goto_preset_by_index(d, 40, 9, 1, 1), 0);
	EXPECT_GE(polls.load(), 3);
	const auto c = completions();
	ASSERT_FALSE(c.empty());
	EXPECT_EQ(c.back().cmd, 40u);
	// Kind 6 marks the combined move, where a plain continuous pan ends with kind 1.
	EXPECT_EQ(c.back().kind, 6u);
	EXPECT_EQ(c.back().result, 0);
	ptzfc_axis_status st{};
	tavikpt_get_tilt_moving_status(d, 0, 0, &st);
	EXPECT_NE(st.start, 0);
	EXPECT_EQ(st.mode, 0);
}

/* The start-up sequence and the pan-limit frames on a head with a pan
 * range, and the type-3 commands once the firmware names a type-3 head. */
TEST_F(TavikPt, StartUpSequenceAndPanRange)
{
	head.set_answer(keeping_head);
	auto since = [&](size_t from) {
		const auto all = head.frames();
		return std::vector<std::string>(all.begin() + long(from), all.end());
	};
	tavikpt_data *ranged = tavikpt_create(reinterpret_cast<uart_handle *>(&head), fake_head::write_fn, nullptr,
					      35999, 0, 9000, -1000, 1, nullptr);
	// Needed before the start-up sequence: its firmware query waits for a reply, which would
	// otherwise reach the fixture's driver.
	head.data = ranged;
	size_t from = head.frames().size();
	EXPECT_EQ(tavikpt_startup_sequence(ranged, 1), 0);
	// With a range the limits go out too: positive 0, negative 35999 (8C 9F), the switch on, and
	// the tilt limit -1000 as FC 18.
	EXPECT_EQ(since(from), (std::vector<std::string>{"E1 5C E2 01 00 3F", "E1 17 00 00 00 17", "E1 1F 00 00 00 1F",
							 "E1 B5 02 00 00 B7", "E1 B5 03 00 00 B8", "E1 87 05 00 00 8C",
							 "E1 87 04 8C 9F B6", "E1 87 01 00 00 88", "E1 88 FC 18 00 9C"}));

	/* Limits taken at the head's place are kept: switched on, the head
	 * gets them (500 positive, 30000 negative) instead of the range. */
	ASSERT_EQ(tavikpt_set_pan_limit_here(ranged, 2, 0), 0);
	// Both sides are stored from what the head reports, so the switch-on below sends 500 (01 F4)
	// and 30000 (75 30).
	ASSERT_EQ(tavikpt_set_pan_limit_here(ranged, 3, -1), 0);
	from = head.frames().size();
	EXPECT_EQ(tavikpt_set_pan_limit_enable(ranged, 4, 1), 0);
	EXPECT_EQ(since(from),
		  (std::vector<std::string>{"E1 87 05 01 F4 81", "E1 87 04 75 30 30", "E1 87 01 00 00 88"}));
	// Pointed back before the object is freed, so that no later reply is parsed into freed memory.
	head.data = d;
	tavikpt_free(ranged);

	/* A type-3 head without tilt limit: no limit frames; the type-3
	 * commands open with the firmware answer. */
	tavikpt_data *type3 = tavikpt_create(reinterpret_cast<uart_handle *>(&head), fake_head::write_fn, nullptr, 0, 0,
					     9000, -9999, 3, nullptr);
	head.data = type3;
	int32_t value = 0;
	// Being created as type 3 is not enough: until the firmware answer has come, the command is
	// refused.
	EXPECT_EQ(tavikpt_get_type3_value(type3, 5, &value), -3);
	from = head.frames().size();
	EXPECT_EQ(tavikpt_startup_sequence(type3, 6), 0);
	EXPECT_EQ(since(from), (std::vector<std::string>{"E1 5C E2 01 00 3F", "E1 17 00 00 00 17", "E1 1F 00 00 00 1F",
							 "E1 B5 02 00 00 B7", "E1 B5 03 00 00 B8"}));
	from = head.frames().size();
	EXPECT_EQ(tavikpt_get_type3_value(type3, 7, &value), 0);
	EXPECT_EQ(value, 0x1234);
	EXPECT_EQ(tavikpt_set_type3_value(type3, 8, 0x0102), 0);
	EXPECT_EQ(since(from), (std::vector<std::string>{"E1 5D 90 01 00 EE", "E1 90 02 01 02 95"}));
	head.data = d;
	tavikpt_free(type3);
}

TEST(TavikPtTables, ZoomSpeeds)
{
	struct group_case {
		int32_t position, group;
	};
	// Each pair sits on the two sides of a step, such as 2557 in group 2 and 2556 in group 3: the
	// further the zoom position, the lower the group.
	const group_case groups[] = {{2637, 1}, {2636, 2}, {2557, 2}, {2556, 3}, {2401, 3}, {2400, 4},
				     {2146, 4}, {2145, 5}, {1997, 5}, {1996, 6}, {1786, 6}, {1785, 7},
				     {1435, 7}, {1434, 8}, {700, 8},  {699, 9},  {0, 9}};
	for (const group_case &c : groups)
		EXPECT_EQ(tavikpt_zoom_speed_group(c.position), c.group) << c.position;
	struct cap_case {
		int32_t position, index, cap;
	};
	// The cap depends on both the position and the index asked for: at 2556 index 1 gives 1 and
	// index 4 gives 2. At 1434 an index of 9 gives the same 7 as index 7, and -2 gives 0.
	const cap_case caps[] = {
		{2557, 3, 0}, {2557, 7, 1}, {2556, 1, 1}, {2556, 4, 2}, {2401, 7, 2}, {2400, 2, 2}, {2400, 7, 3},
		{2146, 4, 3}, {2145, 4, 4}, {2145, 7, 4}, {1997, 5, 4}, {1996, 5, 5}, {1786, 7, 5}, {1785, 6, 6},
		{1785, 7, 6}, {1435, 7, 6}, {1434, 7, 7}, {0, 3, 3},	{1434, 9, 7}, {1434, -2, 0},
	};
	for (const cap_case &c : caps)
		EXPECT_EQ(tavikpt_zoom_speed_cap(c.position, c.index), c.cap) << c.position << " " << c.index;
}

TEST(TavikPtNull, HeadOperationsOnNullObject)
{
	ptzfc_head_preset p{};
	ptzfc_autoscan_info a{};
	uint8_t st[4];
	int32_t v = 0, w = 0;
	// Wrapped in lambdas so that calls with different signatures fit one table; a failure names
	// the call by its index here.
	const std::function<int32_t()> calls[] = {
		[] { return tavikpt_startup_sequence(nullptr, 1); },
		[] { return tavikpt_goto_preset_by_index(nullptr, 1, 1, 0, 0); },
		[&] { return tavikpt_get_preset_info(nullptr, 1, 1, &p); },
		[&] { return tavikpt_get_autoscan_info(nullptr, 1, 1, &a); },
		[&] { return tavikpt_get_status_register(nullptr, 1, st); },
		[] { return tavikpt_set_pan_limit(nullptr, 1, 0, 1); },
		[] { return tavikpt_set_pan_limit_enable(nullptr, 1, 1); },
		[] { return tavikpt_set_pan_limit_here(nullptr, 1, 0); },
		[&] { return tavikpt_get_pan_limit_status(nullptr, 1, 0, &v, &w); },
		[&] { return tavikpt_get_type3_value(nullptr, 1, &v); },
		[] { return tavikpt_set_type3_value(nullptr, 1, 1); },
		[] { return tavikpt_send_setting_11(nullptr, 1, 1, 2, 3); },
		[] { return tavikpt_send_setting_12(nullptr, 1, 1); },
		[] { return tavikpt_send_setting_17(nullptr, 1); },
		[] { return tavikpt_send_setting_91(nullptr, 1, 1, 1); },
		[] { return tavikpt_set_side_percentage(nullptr, 1, 0, 1); },
		[] { return tavikpt_pelcod_preset_52(nullptr, 1, 0); },
		[] { return tavikpt_pelcod_aux_1(nullptr, 1, 1); },
		[] { return tavikpt_pelcod_flag_preset(nullptr, 1, 1); },
	};
	for (size_t i = 0; i < std::size(calls); i++)
		EXPECT_EQ(calls[i](), -3) << "call " << i;
}

} // namespace
