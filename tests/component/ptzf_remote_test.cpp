// Remote control: the keyboard receivers (Pelco-P, Pelco-D, ZTP2) and the
// I/O-board link fed frames as the receive thread feeds them, against a
// recording callback; then the centre's side of the remote-control commands
// on a centre with a fixture store and a recording manual mode.
#include "component/ptzfc/ptzf_center.h"
#include "component/ptzfc/ptzf_protocol_pelco_d.h"
#include "component/ptzfc/ptzf_protocol_pelco_p.h"
#include "component/ptzfc/ptzf_protocol_tavik_transfer.h"
#include "component/ptzfc/ptzf_protocol_tavik_ztp2.h"
#include "tests/component/ptzf_test_store.h"
#include "tests/lib/running_test_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common_functions/job_queue.h"

namespace {

// Checks remote control in two halves. In the first, a fixture offers growing byte prefixes to
// four receivers that share a bare centre, and global recorders turn what comes out into text or
// byte vectors for exact comparison. In the second, a real centre is started on a map-backed
// store, requests go in through the remote-control callback, and a replaced manual-mode handler
// and replaced driver slots record what its queue executes. The recorders are globals, so each
// fixture empties those it uses before a test body runs. Queue work is asynchronous: tests poll
// for something that should happen, and post a waiting job before asserting that nothing did.
bool wait_until(const std::function<bool()> &cond, int seconds = 120)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
	while (std::chrono::steady_clock::now() < end) {
		if (cond())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	// One last look after the deadline, so a condition that came true during the final sleep still
	// counts.
	return cond();
}

// Parses spaced hex pairs. `%2x` takes at most two digits and `%n` stores how far the scan got
// without adding to sscanf's result, so 1 means one byte was read and `text` can advance by `n`.
// The end of the string, or anything that is not hex, ends the loop.
std::vector<uint8_t> hex(const char *text)
{
	std::vector<uint8_t> out;
	unsigned v;
	int n;
	while (sscanf(text, " %2x%n", &v, &n) == 1) {
		out.push_back(static_cast<uint8_t>(v));
		text += n;
	}
	return out;
}

/* ---- what the receivers hand the centre, as text ---- */

std::vector<std::string> g_calls;
std::vector<std::string> g_resets;
// What record_call answers to a receiver; SetUp puts it back to 0.
int32_t g_callback_result = 0;

// An axis whose mode is 0 contributes nothing, so the text of a move names just the axes it
// drives. The unsigned speed is printed as signed: a receiver that gives no speed passes all ones,
// which reads as "@-1", as in " p-1@-1".
std::string axis_text(const char *name, const ptzfc_move_axis &a)
{
	if (!a.mode)
		return "";
	char b[64];
	snprintf(b, sizeof b, " %s%+d@%d", name, a.value, static_cast<int32_t>(a.speed));
	return b;
}

// Stands in for the centre's callback. The meaning of `record` depends on the code: a struct for
// moves, stops and preset setting, a plain integer carried in the pointer itself for speeds and
// positions. The other codes note just whether a record was passed, as in "7 0 rec" against "3 0".
int32_t record_call(int32_t code, int32_t argument, void *record)
{
	char b[160];
	switch (code) {
	case PTZF_REMOTE_MOVE: {
		const auto *m = static_cast<const ptzfc_move_request *>(record);
		snprintf(b, sizeof b, "move%s%s%s%s", axis_text("p", m->pan).c_str(), axis_text("t", m->tilt).c_str(),
			 axis_text("z", m->zoom).c_str(), axis_text("f", m->focus).c_str());
		break;
	}
	case PTZF_REMOTE_STOP: {
		const auto *s = static_cast<const ptzfc_stop_request *>(record);
		snprintf(b, sizeof b, "stop %d%d%d%d w%d", s->pan, s->tilt, s->zoom, s->focus, s->wait);
		break;
	}
	case PTZF_REMOTE_SET_PRESET: {
		const auto *p = static_cast<const ptzfc_remote_preset_record *>(record);
		snprintf(b, sizeof b, "set %d dwell %d speed %d", argument, p->dwell, p->speed);
		break;
	}
	case PTZF_REMOTE_SET_PAN_TILT_SPEED:
	case PTZF_REMOTE_SET_PAN_ABSOLUTE_POSITION:
	case PTZF_REMOTE_SET_PAN_RELATIVE_POSITION:
	case PTZF_REMOTE_SET_TILT_ABSOLUTE_POSITION:
	case PTZF_REMOTE_SET_TILT_RELATIVE_POSITION:
		// The pointer is never dereferenced here; its value is the second number. A Pelco-D frame
		// with speed bytes 08 10 gives "2 1 2": code 2, pan speed 1, tilt speed 2.
		snprintf(b, sizeof b, "%d %d %d", code, argument, static_cast<int32_t>(reinterpret_cast<intptr_t>(record)));
		break;
	default:
		snprintf(b, sizeof b, "%d %d%s", code, argument, record ? " rec" : "");
	}
	g_calls.push_back(b);
	return g_callback_result;
}

// Put in place of the reset hook by the Receivers fixture, so a reboot frame leaves its reason as
// text and no reset sequence runs.
void record_reset(const char *reason) { g_resets.push_back(reason); }
/* The real reset sequence, kept before a test replaces it. */
void (*const g_real_reset)(const char *) = remote_receiver_reset;

std::vector<std::vector<uint8_t>> g_written;
// Copies the bytes, since the sender's buffer need not outlive the call, and reports the full
// length as written.
int32_t record_write(uart_handle *, const void *data, int32_t length)
{
	auto *p = static_cast<const uint8_t *>(data);
	g_written.emplace_back(p, p + length);
	return length;
}

/* A receiver of each kind on a bare centre that holds only the keyboard
 * address and protocol selector (and the PTZ memory ZTP2 reads). */
class Receivers : public testing::Test {
protected:
	/* The frame gap and the pauses after a reply on the test clock: a
	 * frame fed byte by byte is never cut by a loaded machine, and time
	 * moves only while the test's thread waits. */
	running_test_clock clock{0};
	// Filled by hand and never started, so it has no queue behind it; the receivers reach it
	// through the global pointer.
	ptzfc_center centre;
	// The centre keeps a raw pointer into this vector, so it must not be resized while a test
	// runs.
	std::vector<ptzfc_stream_data> memory = std::vector<ptzfc_stream_data>(1);
	// `ops` and `objects` share one index: 0 is ZTP2, 1 Pelco-P, 2 Pelco-D and 3 the I/O-board
	// link. feed and the tests rely on this order.
	ptzfc_protocol_ops ops[4] = {};
	void *objects[4] = {};
	std::mutex lock;
	std::map<std::string, std::string> values = {{"AUTO_MODE_STATUS", "0"}};

	void SetUp() override
	{
		ptzfc_store s;
		ptzf_test_store_on_map(&s, &values, &lock);
		ptzfc_set_store(std::move(s));
		// Address 1 is what Pelco-D carries on the wire, while Pelco-P and ZTP2 send it as 0. That
		// is why the frames of the three protocols differ in their address byte for the same
		// camera.
		centre.camera_address = 1;
		centre.data = memory.data();
		g_ptzf_global_data = &centre;
		objects[0] = tavikztp2_create(nullptr, record_write, record_call, 1, 0);
		tavikztp2_fill_ops(static_cast<tavikztp2_data *>(objects[0]), &ops[0]);
		objects[1] = tavikPELCOP_create(nullptr, record_write, record_call, 1, -1);
		tavikPELCOP_fill_ops(static_cast<tavikpelcop_data *>(objects[1]), &ops[1]);
		objects[2] = tavikPELCOD_create(nullptr, record_write, record_call, 1, -1);
		tavikPELCOD_fill_ops(static_cast<tavikpelcod_data *>(objects[2]), &ops[2]);
		objects[3] = tavikTRANSFER_create(nullptr, record_write, record_call, 1, -1);
		tavikTRANSFER_fill_ops(static_cast<taviktransfer_data *>(objects[3]), &ops[3]);
		remote_receiver_reset = record_reset;
		g_calls.clear();
		g_resets.clear();
		g_written.clear();
		g_callback_result = 0;
	}

	void TearDown() override
	{
		// The hook is a global, so the real sequence has to come back:
		// KeyboardResetInitialisesCorrectsAndReboots calls it through the same variable.
		remote_receiver_reset = g_real_reset;
		// The centre is a member of this fixture and dies with it. Clearing the pointer keeps
		// later tests from reaching a dead object, and RemoteWithoutCentre asserts that it is
		// null.
		g_ptzf_global_data = nullptr;
		tavikztp2_free(static_cast<tavikztp2_data *>(objects[0]));
		tavikPELCOP_free(static_cast<tavikpelcop_data *>(objects[1]));
		tavikPELCOD_free(static_cast<tavikpelcod_data *>(objects[2]));
		tavikTRANSFER_free(static_cast<taviktransfer_data *>(objects[3]));
	}

	/* The receive thread's loop over all four receivers, one byte more per
	 * call; the results of the call that ended the frame (per receiver). */
	std::vector<int32_t> feed(const std::vector<uint8_t> &bytes)
	{
		std::vector<uint8_t> frame;
		// A receiver that is not asked keeps its earlier result: once one takes the frame, the
		// entries after it still hold what they returned for the previous byte.
		std::vector<int32_t> last(4, -1);
		for (uint8_t b : bytes) {
			frame.push_back(b);
			bool taken = false, collecting = false;
			for (int i = 0; i < 4; i++) {
				// Each receiver sees the whole prefix collected so far, not just the new byte. 1
				// means it took the frame, 0 that it wants more bytes, and a negative result that
				// the bytes are not for it.
				int32_t r = ops[i].parse_received_data(objects[i], frame.data(),
								       static_cast<int32_t>(frame.size()), nullptr);
				last[i] = r;
				if (r == 1) {
					taken = true;
					break;
				}
				collecting = collecting || r == 0;
			}
			// The prefix lives on while at least one receiver is still collecting. When all of
			// them refuse it, it is dropped and the next byte starts a new frame.
			if (taken || !collecting)
				frame.clear();
		}
		return last;
	}
};

// One row of the table: the protocol selector, the frame, and the exact calls and reset reasons it
// must cause. Empty lists mean the frame is ignored.
struct frame_case {
	int32_t protocol;
	const char *frame;
	std::vector<std::string> calls;
	std::vector<std::string> resets = {};
};

TEST_F(Receivers, FramesBecomeCommands)
{
	// Check bytes must be right unless a row is about a wrong one. Pelco-D and ZTP2 add the bytes
	// between the first and the last modulo 256: 01+00+04+20+00 = 25. Pelco-P puts its check byte
	// after the end byte and XORs everything before it: A0^04^20^AF = 2B. Preset numbers start at
	// 1 in the Pelco frames and at 0 in ZTP2, so 07 00 01 in Pelco-D and 04 00 00 in ZTP2 mean the
	// same preset.
	const std::vector<frame_case> cases = {
		/* Pelco-D (selector 2, address 1). */
		{2, "FF 01 00 00 00 00 01", {"stop 1111 w0"}},
		{2, "FF 01 00 00 05 00 06", {}},
		{2, "FF 01 00 04 20 00 25", {"2 4 0", "move p-1@-1"}},
		{2, "FF 01 00 0A 08 10 23", {"2 1 2", "move p+1@-1 t+1@-1"}},
		{2, "FF 01 00 30 00 00 31", {"2 0 0", "move t-1@-1 z-1@-1"}},
		{2, "FF 01 00 40 00 00 41", {"move z+1@-1"}},
		{2, "FF 01 01 80 00 00 82", {"move f-1@-1"}},
		{2, "FF 01 00 80 00 00 81", {"move f+1@-1"}},
		{2, "FF 01 00 07 00 01 09", {"7 0 rec"}},
		{2, "FF 01 00 07 00 21 29", {"3 0"}},
		{2, "FF 01 00 07 00 60 68", {"4 -1 rec"}},
		{2, "FF 01 00 07 00 5E 66", {"7 93 rec"}},
		{2, "FF 01 00 03 00 05 09", {"set 4 dwell 5 speed 255"}},
		{2, "FF 01 00 05 00 02 08", {"9 1"}},
		{2, "FF 01 00 0F 12 34 56", {}, {"Reboot CGI"}},
		{2, "FF 01 00 2B 00 00 2C", {"5 0"}},
		{2, "FF 01 00 4B 12 34 92", {"14 4660 0"}},
		{2, "FF 01 00 4D 01 02 51", {"16 258 0"}},
		{2, "FF 01 90 00 00 00 91", {"4 -1"}},
		{2, "FF 01 10 00 00 00 11", {"4 0"}},
		{2, "FF 01 12 00 00 00 13", {}},
		{2, "FF 01 00 09 00 00 0A", {}},
		{2, "FF 01 00 00 00 00 02", {}},  /* checksum */
		{2, "FF 02 00 00 00 00 02", {}},  /* another camera */
		{1, "FF 01 00 00 00 00 01", {}},  /* Pelco-P selected */
		/* Pelco-P (selector 1, address 0). */
		{1, "A0 00 00 00 00 00 AF 0F", {"stop 1111 w0"}},
		{1, "A0 00 00 00 00 00 AF 0E", {}}, /* check byte verified */
		{1, "A0 00 00 00 00 00 AE 0E", {}}, /* end byte */
		{1, "A0 01 00 00 00 00 AF 0E", {}}, /* another camera */
		{2, "A0 00 00 00 00 00 AF 0F", {}}, /* Pelco-D selected */
		{1, "A0 00 00 04 20 00 AF 2B", {"2 4 0", "move p-1@-1"}},
		{1, "A0 00 01 40 00 00 AF 4E", {"move z+1@-1 f+1@-1"}},
		{1, "A0 00 02 20 00 00 AF 2D", {"move z-1@-1 f-1@-1"}},
		{1, "A0 00 03 00 00 00 AF 0C", {}},
		{1, "A0 00 04 00 00 00 AF 0B", {}},
		{1, "A0 00 00 07 00 00 AF 08", {"7 -1 rec"}},
		{1, "A0 00 00 07 00 21 AF 29", {"3 0"}},
		{1, "A0 00 00 07 00 63 AF 6B", {"4 -1 rec"}},
		{1, "A0 00 00 07 00 5E AF 56", {}, {"Reboot CGI"}},
		{1, "A0 00 00 0F 00 00 AF 00", {}, {"Reboot CGI"}},
		{1, "A0 00 00 0F 00 01 AF 01", {}},
		{1, "A0 00 00 03 00 08 AF 04", {"set 7 dwell 5 speed 255"}},
		/* ZTP2 (selector 0, address 0). */
		{0, "E0 00 00 00 00 FF FF", {"stop 1111 w0"}},
		{1, "E0 00 00 00 00 FF FF", {}},
		{0, "E0 00 00 00 00 FF FE", {}},
		{0, "E0 01 00 00 00 FF 00", {}},
		{0, "EC 00 00 00 00 FF FF", {"stop 1111 w0"}},
		{0, "EC 00 00 45 21 00 66", {"2 1 2"}},
		{0, "E0 00 00 45 21 00 66", {"2 1 2", "move p+1@-1 t+1@-1"}},
		{0, "E0 00 01 45 21 00 67", {"2 1 2", "move p+1@-1 t+1@-1 f-1@-1"}},
		{0, "E0 00 00 90 00 05 95", {"move z-1@5"}},
		{0, "E0 00 00 80 00 05 85", {"move z+0@0"}},
		{0, "E0 00 00 C6 21 07 EE", {"2 1 2", "move p-1@-1 t+1@-1 z+0@0"}},
		{0, "E0 00 00 04 00 03 07", {"7 3 rec"}},
		{0, "E0 00 80 07 00 00 87", {"set 7 dwell 5 speed 255"}},
		{0, "E0 00 80 07 0A 20 B1", {"set 7 dwell 10 speed 32"}},
		{0, "E0 00 42 10 01 00 53", {"14 256 16"}},
		{0, "E0 00 45 02 FF F6 3C", {"17 65526 2"}},
		{0, "E0 00 41 32 12 34 B9", {"16 4660 0"}},
		{0, "E0 00 41 33 12 34 BA", {}},
		{0, "E0 00 01 00 00 00 01", {"move f-1@-1"}},
		{0, "E0 00 03 00 00 00 03", {"move"}},
		{0, "E0 00 00 02 00 09 0B", {"9 9"}},
		{0, "E0 00 00 03 FF F5 F7", {"9 -1"}},
		{0, "E0 00 00 06 00 00 06", {"4 -1 rec"}},
		{0, "E0 00 00 07 00 00 07", {"4 0"}},
		{0, "E0 00 00 09 00 00 09", {"3 0"}},
		{0, "E0 00 00 0F 00 00 0F", {}, {"Reboot CGI"}},
		{0, "E0 00 00 14 00 00 14", {"5 0"}},
		{0, "E0 00 00 18 00 00 18", {"12 0"}},
		{0, "E0 00 00 23 00 00 23", {}},
		{0, "E0 00 77 00 00 00 77", {}},
	};
	for (const frame_case &fc : cases) {
		SCOPED_TRACE(std::string(fc.frame) + " under protocol " + std::to_string(fc.protocol));
		// The selector is read while parsing, so changing it between rows is enough; the receivers
		// are not created again.
		centre.keyboard_protocol = fc.protocol;
		g_calls.clear();
		g_resets.clear();
		feed(hex(fc.frame));
		EXPECT_EQ(g_calls, fc.calls);
		EXPECT_EQ(g_resets, fc.resets);
	}
}

TEST_F(Receivers, FramerResults)
{
	centre.keyboard_protocol = 1;
	std::vector<uint8_t> p = hex("A0 00 00 00 00 00 AF 0F");
	// The three results feed depends on: seven of eight bytes ask for more, the full frame is
	// taken, and the same frame with a wrong check byte is refused.
	EXPECT_EQ(ops[1].parse_received_data(objects[1], p.data(), 7, nullptr), 0);
	EXPECT_EQ(ops[1].parse_received_data(objects[1], p.data(), 8, nullptr), 1);
	p[7] = 0x0E;
	EXPECT_EQ(ops[1].parse_received_data(objects[1], p.data(), 8, nullptr), -1);
	EXPECT_EQ(ops[1].parse_received_data(objects[1], p.data(), 0, nullptr), -1);
	EXPECT_EQ(ops[1].parse_received_data(nullptr, p.data(), 8, nullptr), -1);
	/* A ZTP2 frame on a ZTP2 port that another protocol is selected for. */
	std::vector<uint8_t> z = hex("E0 00 00 00 00 FF FF");
	EXPECT_EQ(ops[0].parse_received_data(objects[0], z.data(), 7, nullptr), -1);
	centre.keyboard_protocol = 0;
	EXPECT_EQ(ops[0].parse_received_data(objects[0], z.data(), 7, nullptr), 1);
	/* Without a callback nothing is obeyed. */
	tavikpelcod_data *bare = tavikPELCOD_create(nullptr, nullptr, nullptr, 1, -1);
	ptzfc_protocol_ops o{};
	tavikPELCOD_fill_ops(bare, &o);
	centre.keyboard_protocol = 2;
	std::vector<uint8_t> d = hex("FF 01 00 00 00 00 01");
	EXPECT_EQ(o.parse_received_data(bare, d.data(), 7, nullptr), -1);
	// A null object gives -3 from these operations, unlike the -1 that parsing returns for one.
	EXPECT_EQ(o.reset(nullptr, 0), -3);
	EXPECT_EQ(o.set_camera_address(nullptr, 1), -3);
	tavikPELCOD_free(bare);
}

/* Bytes of one frame offered with pauses: a pause of 50 ms or more drops
 * the frame, so its tail is no frame at all. */
TEST_F(Receivers, GapDropsThePendingFrame)
{
	centre.keyboard_protocol = 2;
	const std::vector<uint8_t> move = hex("FF 01 00 04 20 00 25");
	// Offers the first `length` bytes of the frame, always from its start, as the receive thread's
	// growing buffer does.
	auto offer = [&](int32_t length) {
		return ops[2].parse_received_data(objects[2], move.data(), length, nullptr);
	};
	EXPECT_EQ(offer(4), 0);
	// 60 ms on the test clock, past the 50 ms limit. The next offer is refused although it holds
	// all seven bytes, because the frame begun by the first four has expired.
	plat_sleep_us(60000);
	EXPECT_EQ(offer(7), -1);
	EXPECT_TRUE(g_calls.empty());
	/* A fresh frame after the drop is obeyed. */
	EXPECT_EQ(offer(4), 0);
	EXPECT_EQ(offer(7), 1);
	EXPECT_EQ(g_calls, (std::vector<std::string>{"2 4 0", "move p-1@-1"}));
}

TEST_F(Receivers, ZtpRepliesAndAlarmPoll)
{
	centre.keyboard_protocol = 0;
	centre.data[0].preset[3].dwell = 9;
	// Too large for one byte on purpose. The reply carries 20 as the speed, and its third byte is
	// 81, where the reply for speed 255 has 80.
	centre.data[0].preset[3].speed = 0x120;
	feed(hex("E0 00 00 04 00 03 07"));
	feed(hex("E0 00 80 07 00 00 87"));
	feed(hex("E0 00 00 02 00 09 0B"));
	feed(hex("E0 00 00 15 00 00 15"));
	const std::vector<std::vector<uint8_t>> replies = {
		hex("E0 00 81 03 09 20 AD"), hex("E0 00 80 07 05 FF 8B"), hex("E0 00 00 02 00 07 09"),
		hex("E0 00 00 00 00 C4 C4")};
	// Must stop the test on a mismatch, since the loop below indexes `g_written` by the number of
	// expected replies.
	ASSERT_EQ(g_written.size(), replies.size());
	for (size_t i = 0; i < replies.size(); i++)
		EXPECT_EQ(g_written[i], replies[i]) << i;

	/* The poll: each activation reported once, one input per poll. */
	g_written.clear();
	// Static so that the lambda can use it without a capture; a lambda with captures would not
	// convert to the plain function pointer the receiver takes.
	static int32_t inputs[6];
	auto alarm_callback = [](int32_t code, int32_t, void *record) {
		if (code == PTZF_REMOTE_GET_ALARM_INPUTS)
			memcpy(record, inputs, sizeof inputs);
		return 0;
	};
	// A receiver of its own, because the fixture's one was created with record_call, which fills
	// in no alarm inputs.
	tavikztp2_data *z = tavikztp2_create(nullptr, record_write, alarm_callback, 1, 0);
	auto poll = [&] {
		std::vector<uint8_t> f = hex("CA 00 00 00 00 00 00");
		return tavikztp2_analysis_received_data(z, f.data());
	};
	memset(inputs, 0, sizeof inputs);
	EXPECT_EQ(poll(), 0);
	EXPECT_TRUE(g_written.empty());
	// Two inputs go active at once. The first poll reports input 1 as 02, the second input 4 as
	// 05, and the third has nothing left to say, so replies number inputs from 1.
	inputs[1] = inputs[4] = 1;
	poll();
	poll();
	poll();
	// The poll with input 1 released re-arms it, so its next activation is reported again as 02.
	// Without a poll in between, the receiver could not have seen the release.
	inputs[1] = 0;
	poll();
	inputs[1] = 1;
	poll();
	const std::vector<std::vector<uint8_t>> alarms = {hex("CA 00 00 00 00 02 02"), hex("CA 00 00 00 00 05 05"),
							  hex("CA 00 00 00 00 02 02")};
	EXPECT_EQ(g_written, alarms);
	tavikztp2_free(z);
}

TEST_F(Receivers, PelcoSenders)
{
	tavikpelcod_data *d = tavikPELCOD_create(nullptr, record_write, record_call, 1, 0);
	tavikpelcop_data *p = tavikPELCOP_create(nullptr, record_write, record_call, 1, 0);
	ptzfc_protocol_ops od{}, op{};
	tavikPELCOD_fill_ops(d, &od);
	tavikPELCOP_fill_ops(p, &op);
	ptzfc_move_request m{};
	// Pan -1, tilt +1 and focus +1 are the bits 04, 08 and 80 in Pelco-D, which share one byte:
	// 8C. Pelco-P keeps focus in the byte before, so the same move goes out as 01 0C.
	m.pan = {1, 3, -1, 0};
	m.tilt = {1, 1, 1, 0};
	m.focus = {1, 0, 1, 0};
	int32_t one = 1;
	od.send_move_command(d, &m);
	op.send_move_command(p, &m);
	od.send_stop_command(d, nullptr);
	op.send_special_command(p, &one);
	const std::vector<std::vector<uint8_t>> frames = {hex("FF 01 00 8C 20 10 BD"), hex("A0 00 01 0C 20 10 AF 32"),
							  hex("FF 01 00 00 00 00 01"), hex("A0 00 00 2B 00 00 AF 24")};
	EXPECT_EQ(g_written, frames);
	tavikPELCOD_free(d);
	tavikPELCOP_free(p);
}

/* ---- the I/O extension board ---- */

using IoBoard = Receivers;

// A new input value has to survive three frames before it becomes the stable one. Any frame from
// the board advances the count, even one without inputs, but a different value starts it over, so
// 1, 2, 3, 4 in turn never settles. The value spans two bytes: 01 05 is 0x105.
TEST_F(IoBoard, InputsBecomeStableOnTheThirdFrame)
{
	struct debounce_case {
		const char *name;
		std::vector<const char *> frames;
		int32_t stable;
	};
	const std::vector<debounce_case> cases = {
		{"three reports", {"ED 01 01 00 00 05 00", "ED 01 01 00 00 05 00", "ED 01 01 00 00 05 00"}, 5},
		{"two reports", {"ED 01 01 00 00 05 00", "ED 01 01 00 00 05 00"}, 0},
		{"version counts", {"ED 01 01 00 00 05 00", "ED 00 00 01 02 03 00", "ED 01 01 00 00 05 00"}, 5},
		{"unknown frame counts", {"ED 01 01 00 01 05 00", "ED 07 07 00 00 00 00", "ED 05 05 00 00 00 00"}, 0x105},
		{"changing value",
		 {"ED 01 01 00 00 01 00", "ED 01 01 00 00 02 00", "ED 01 01 00 00 03 00", "ED 01 01 00 00 04 00"},
		 0},
	};
	for (const debounce_case &dc : cases) {
		SCOPED_TRACE(dc.name);
		// The debounce state lives in the centre, not in the receiver, so it is cleared here;
		// otherwise a case would inherit the count and value of the one before.
		centre.extio_stable = 0;
		centre.extio_raw = centre.extio_candidate = centre.extio_count = 0;
		for (const char *f : dc.frames)
			EXPECT_EQ(feed(hex(f))[3], 1);
		EXPECT_EQ(centre.extio_stable.load(), dc.stable);
	}
	EXPECT_EQ(values["IOVERSION"], "1.2.3");
}

TEST_F(IoBoard, HeadReplyLeavesPendingFrame)
{
	const std::vector<uint8_t> f = hex("ED 00 00 02 00 07 09");
	const std::vector<uint8_t> head = hex("E2 00 00 00 00 00");
	// The link keeps its half-received frame across calls. The six-byte head reply is refused
	// without disturbing that state, and the full board frame is then still accepted.
	EXPECT_EQ(ops[3].parse_received_data(objects[3], f.data(), 3, nullptr), 0);
	EXPECT_EQ(ops[3].parse_received_data(objects[3], head.data(), 6, nullptr), -1);
	EXPECT_EQ(ops[3].parse_received_data(objects[3], f.data(), 7, nullptr), 1);
	EXPECT_EQ(values["IOVERSION"], "2.0.7");
}

TEST_F(IoBoard, SendersWriteBoardFrames)
{
	// Board frames end in the sum of the bytes after the first, as in 01+02+03 = 06 for the
	// outputs. The I/O query is the exception in length: six bytes, 5D+92 = EF.
	ops[3].get_fw_version(objects[3], 1, nullptr, 0);
	ops[3].request_input_status(objects[3], 1, nullptr);
	ops[3].set_digit_output_status(objects[3], 1, 3);
	ops[3].set_ext485_baud(objects[3], 2, 2);
	ops[3].send_io_query(objects[3], 1, nullptr, 4);
	const std::vector<std::vector<uint8_t>> frames = {
		hex("EC 80 00 00 00 00 80"), hex("EC 80 01 01 00 00 82"), hex("EC 01 02 00 00 03 06"),
		hex("EC 02 03 00 00 02 07"), hex("E1 5D 92 00 00 EF")};
	EXPECT_EQ(g_written, frames);
}

/* ---- the centre's side ---- */

struct job_seen {
	int32_t job;
	ptzfc_move_request move;
	ptzfc_stop_request stop;
};
// The recorder runs on the centre's queue while the test thread reads, so `g_jobs` is touched
// under this lock.
std::mutex g_jobs_lock;
std::vector<job_seen> g_jobs;

// Takes the place of manual mode and copies each request, because the caller's stop request or the
// centre's shared move request may change once the job is done.
int32_t recording_manual(ptzfc_stream_state *, int32_t job, int32_t, void *param2)
{
	ptzfc_center *c = g_ptzf_global_data.load();
	job_seen seen{job, {}, {}};
	if (job == PTZF_JOB_PAN_TILT_ZOOM_FOCUS_MOVING && param2) {
		/* As the executor does: read and clear the remote request under
		 * its mutex. */
		std::lock_guard l(c->remote_mutex);
		// Clearing the modes tells the centre that the request was consumed. MoveSpeedsAndStops
		// depends on it: its later move with no active axis must post nothing.
		auto *m = static_cast<ptzfc_move_request *>(param2);
		seen.move = *m;
		m->pan.mode = m->tilt.mode = m->zoom.mode = m->focus.mode = 0;
	}
	if (job == PTZF_JOB_STOP_PTZF_MOVING && param2)
		seen.stop = *static_cast<ptzfc_stop_request *>(param2);
	std::lock_guard l(g_jobs_lock);
	g_jobs.push_back(seen);
	return 0;
}

std::mutex g_slot_lock;
std::vector<std::string> g_slots;
// Driver slots record their arguments as text in call order. The last number is the wait flag, so
// "rel 0 0 -10 4 1" is a relative move by -10 at speed 4 that waits.
int32_t slot_relative(void *, uint64_t cmd, int32_t stream, int32_t delta, int32_t speed, int32_t wait)
{
	std::lock_guard l(g_slot_lock);
	g_slots.push_back("rel " + std::to_string(cmd) + " " + std::to_string(stream) + " " + std::to_string(delta) +
			  " " + std::to_string(speed) + " " + std::to_string(wait));
	return 0;
}
int32_t slot_baud(void *, int32_t a, int32_t b)
{
	std::lock_guard l(g_slot_lock);
	g_slots.push_back("baud " + std::to_string(a) + " " + std::to_string(b));
	return 0;
}

class RemoteCommands : public testing::Test {
protected:
	std::mutex lock;
	std::map<std::string, std::string> values, defaults = {{"PTZF_PAN_MODULE", "Tavik_PT_VHN1857"},
								{"PTZF_TILT_MODULE", "Tavik_PT_VHN1857"},
								{"PTZF_ZOOM_MODULE", "Tavik_R8146_30X_2M"}};
	ptzfc_center *c = nullptr;
	/* For a test that runs the centre on the test clock: it closes the
	 * centre, makes the clock and starts the centre again; the clock goes
	 * after TearDown has closed the centre. */
	std::optional<running_test_clock> clock;

	void SetUp() override { start_centre(); }
	// The store has to be installed before ptzfc_init, and the recording mode registered after it.
	// It is separate from SetUp so that a test can close the centre and start it again under a
	// test clock.
	void start_centre()
	{
		ptzfc_store s;
		ptzf_test_store_on_map(&s, &values, &lock);
		s.commit = [] { return 0; };
		// Answers for keys from the model's defaults; `values` starts empty, so the module names
		// come from here.
		s.model_default = [this](const char *key) -> std::optional<std::string> {
			auto it = defaults.find(key);
			return it == defaults.end() ? std::nullopt : std::optional<std::string>(it->second);
		};
		// No such device exists, so no serial port is opened and the tests see only what the
		// replaced slots and handlers record.
		s.port_prefix = "/nonexistent/ttyS";
		s.reboot = [](const char *, int32_t, const char *reason) {
			std::lock_guard l(g_slot_lock);
			g_slots.push_back(std::string("reboot ") + reason);
		};
		ptzfc_set_store(std::move(s));
		ASSERT_EQ(ptzfc_init(), 0);
		c = g_ptzf_global_data.load();
		ptzfc_register_mode(0, {.job = recording_manual, .completed = nullptr, .regular_check = nullptr});
		std::lock_guard l(g_jobs_lock);
		g_jobs.clear();
		g_slots.clear();
	}
	void TearDown() override
	{
		// The centre is closed first, so no job can still be running in the handler that the next
		// line removes.
		ptzfc_close();
		ptzfc_register_mode(0, {});
	}

	size_t jobs()
	{
		std::lock_guard l(g_jobs_lock);
		return g_jobs.size();
	}
	/* Runs a waiting job behind everything posted so far. */
	void drain() { ptzfc_post(1, 2, 0, nullptr, 1, 0); }

	// Each argument is a direction, and 0 leaves that axis inactive. The speed is all ones,
	// meaning none was given, so the centre has to choose one; the tests check which.
	void move(int32_t pan, int32_t tilt, int32_t zoom, int32_t focus)
	{
		ptzfc_move_request m{};
		auto set = [](ptzfc_move_axis &a, int32_t d) {
			if (d)
				a = {1, static_cast<uint32_t>(-1), d, 0};
		};
		set(m.pan, pan), set(m.tilt, tilt), set(m.zoom, zoom), set(m.focus, focus);
		ptzfc_received_remote_control_cmd_callback(PTZF_REMOTE_MOVE, 0, &m);
	}
	void stop()
	{
		ptzfc_stop_request s{0, 0, 1, 1, 1, 1};
		ptzfc_received_remote_control_cmd_callback(PTZF_REMOTE_STOP, 0, &s);
	}
};

TEST_F(RemoteCommands, MoveSpeedsAndStops)
{
	stop(); /* no remote move before it: nothing posted */
	drain();
	ASSERT_EQ(jobs(), 0u);

	move(1, -1, 1, -1);
	// A move returns before its job has run, hence the polling. A stop waits for its job, so its
	// result can be asserted at once.
	ASSERT_TRUE(wait_until([&] { return jobs() == 1; }));
	{
		std::lock_guard l(g_jobs_lock);
		const ptzfc_move_request &m = g_jobs[0].move;
		EXPECT_EQ(g_jobs[0].job, PTZF_JOB_PAN_TILT_ZOOM_FOCUS_MOVING);
		EXPECT_EQ(m.digital_flip_check, 1);
		for (const ptzfc_move_axis *a : {&m.pan, &m.tilt, &m.zoom, &m.focus})
			EXPECT_EQ(a->speed, 7u);
		EXPECT_EQ(m.pan.value, 1);
		EXPECT_EQ(m.tilt.value, -1);
	}
	// Pan speed 3 is the argument and tilt speed 5 travels in the pointer. Zoom is not covered by
	// this command and stays at 7 in the next move.
	ptzfc_received_remote_control_cmd_callback(PTZF_REMOTE_SET_PAN_TILT_SPEED, 3, reinterpret_cast<void *>(5));
	move(1, 1, 1, 0);
	ASSERT_TRUE(wait_until([&] { return jobs() == 2; }));
	{
		std::lock_guard l(g_jobs_lock);
		const ptzfc_move_request &m = g_jobs[1].move;
		EXPECT_EQ(m.pan.speed, 3u);
		EXPECT_EQ(m.tilt.speed, 5u);
		EXPECT_EQ(m.zoom.speed, 7u);
		EXPECT_EQ(m.focus.mode, 0);
	}
	// Default speeds; the third one is zoom's, which the following move shows as 6.
	int32_t speeds[3] = {2, 4, 6};
	ptzfc_received_remote_control_cmd_callback(PTZF_REMOTE_SET_DEFAULT_SPEEDS, 0, speeds);
	move(0, 0, -1, 0);
	ASSERT_TRUE(wait_until([&] { return jobs() == 3; }));
	{
		std::lock_guard l(g_jobs_lock);
		EXPECT_EQ(g_jobs[2].move.zoom.speed, 6u);
		EXPECT_EQ(g_jobs[2].move.pan.mode, 0);
	}
	/* An inactive request after the executor cleared the last one: nothing. */
	move(0, 0, 0, 0);
	// "Nothing was posted" can be asserted only once the queue has caught up; without this, a job
	// posted by mistake could still be pending.
	drain();
	EXPECT_EQ(jobs(), 3u);

	stop();
	ASSERT_EQ(jobs(), 4u); /* the stop waits for its job */
	{
		std::lock_guard l(g_jobs_lock);
		EXPECT_EQ(g_jobs[3].job, PTZF_JOB_STOP_PTZF_MOVING);
		// The request was sent with command number 0, so the centre must have assigned one before
		// posting it.
		EXPECT_NE(g_jobs[3].stop.cmd_no, 0u);
		EXPECT_EQ(g_jobs[3].stop.pan + g_jobs[3].stop.tilt + g_jobs[3].stop.zoom + g_jobs[3].stop.focus, 4);
	}
	stop();
	drain();
	EXPECT_EQ(jobs(), 4u);
}

TEST_F(RemoteCommands, PresetsOutOfRangeAndIgnoredCodes)
{
	uint8_t record[PTZF_REMOTE_RECORD_SIZE];
	// A non-zero fill, so that the zeros checked below prove the callback wrote them. Index 300 is
	// out of range yet comes back unchanged, with everything else in the preset cleared.
	memset(record, 0xAA, sizeof record);
	ptzfc_received_remote_control_cmd_callback(PTZF_REMOTE_GOTO_PRESET, 300, record);
	ptzfc_preset p;
	memcpy(&p, record, sizeof p);
	EXPECT_EQ(p.index, 300);
	EXPECT_EQ(p.pan | p.tilt | p.zoom | p.focus | p.dwell | p.speed, 0);
	EXPECT_EQ(p.title[0], 0);
	ptzfc_remote_preset_record set{7, 9, ""};
	ptzfc_received_remote_control_cmd_callback(PTZF_REMOTE_SET_PRESET, -1, &set);
	EXPECT_EQ(set.dwell, 0);
	EXPECT_EQ(set.speed, 0);
	/* Records required: none given, nothing happens. */
	ptzfc_received_remote_control_cmd_callback(PTZF_REMOTE_GOTO_PRESET, 1, nullptr);
	ptzfc_received_remote_control_cmd_callback(PTZF_REMOTE_SET_PRESET, 1, nullptr);
	// The centre answers 0 to these codes and posts nothing, although the receivers do produce
	// some of them, such as 9.
	for (int32_t code : {0, 9, 10, 11, 18, -1})
		EXPECT_EQ(ptzfc_received_remote_control_cmd_callback(code, 1, record), 0) << code;
	drain();
	EXPECT_EQ(jobs(), 0u);
}

TEST_F(RemoteCommands, PositionCommandsRunOnTheQueue)
{
	c->pan_handler->ops.set_pan_relative = slot_relative;
	// The position arrives as 16 bits and a relative one is signed: 0xFFF6 becomes -10.
	ptzfc_received_remote_control_cmd_callback(PTZF_REMOTE_SET_PAN_RELATIVE_POSITION, 0xFFF6,
						   reinterpret_cast<void *>(4));
	/* The head shares one interface for pan and tilt: one call. */
	ASSERT_TRUE(wait_until([&] {
		std::lock_guard l(g_slot_lock);
		return !g_slots.empty();
	}));
	// Waits for anything else still queued, so that the comparison would show a second call for
	// tilt. It has to come before the lock, because a slot running on the queue needs that lock to
	// finish.
	drain();
	std::lock_guard l(g_slot_lock);
	EXPECT_EQ(g_slots, (std::vector<std::string>{"rel 0 0 -10 4 1"}));
}

TEST_F(RemoteCommands, SettersAndKeyboardEntry)
{
	EXPECT_EQ(ptzfc_set_camera_id(7), 0);
	EXPECT_EQ(c->camera_address, 7);
	EXPECT_EQ(ptzfc_set_rs485_protocol(2), 0);
	EXPECT_EQ(c->keyboard_protocol, 2);
	c->pan_handler->ops.set_ext485_baud = slot_baud;
	EXPECT_EQ(ptzfc_set_ext485_baud(3), -1);
	EXPECT_EQ(ptzfc_set_ext485_baud(-1), -1);
	// The selector is reversed on its way to the driver: 0 arrives as 2 and 2 as 0, in both
	// arguments. The values 3 and -1 are refused before any slot is called.
	EXPECT_EQ(ptzfc_set_ext485_baud(0), 0);
	EXPECT_EQ(ptzfc_set_ext485_baud(2), 0);
	{
		std::lock_guard l(g_slot_lock);
		EXPECT_EQ(g_slots, (std::vector<std::string>{"baud 2 2", "baud 0 0"}));
	}
	/* Not initialised (no reset job ran): no output is set. */
	EXPECT_EQ(ptzfc_set_extio_digital_output(3), -1);
	c->extio_stable = 5;
	EXPECT_EQ(ptzfc_get_extio_input_status(), 5);

	// Camera id 7 is address 06 in ZTP2, and the check byte is 06+FF = 105, cut to 05.
	const std::vector<uint8_t> frame = hex("E0 06 00 00 00 FF 05");
	EXPECT_EQ(ptzfc_execute_keyboard_command_data(2, frame.data(), 7, 0, 0), -1);
	EXPECT_EQ(ptzfc_execute_keyboard_command_data(3, nullptr, 7, 0, 0), -1);
	EXPECT_EQ(ptzfc_execute_keyboard_command_data(3, frame.data(), 0, 0, 0), -1);
	// Five of seven bytes give 0, more needed, the same results as the framers return.
	EXPECT_EQ(ptzfc_execute_keyboard_command_data(3, frame.data(), 5, 0, 0), 0);
	EXPECT_EQ(ptzfc_execute_keyboard_command_data(3, frame.data(), 7, 0, 0), -1); /* Pelco-D selected */
	ptzfc_set_rs485_protocol(0);
	EXPECT_EQ(ptzfc_execute_keyboard_command_data(3, frame.data(), 7, 0, 0), 1);
}

int32_t slot_initialize(void *, uint64_t, int32_t value)
{
	std::lock_guard l(g_slot_lock);
	g_slots.push_back("initialize " + std::to_string(value));
	return 0;
}
int32_t slot_correct(void *, uint64_t, int32_t value)
{
	std::lock_guard l(g_slot_lock);
	g_slots.push_back("correct " + std::to_string(value));
	return 0;
}

TEST_F(RemoteCommands, KeyboardResetInitialisesCorrectsAndReboots)
{
	/* The reset's pause between the two passes on the test clock: the
	 * centre's two queues and this thread. */
	ptzfc_close();
	// The clock must exist before the centre's threads start, so the centre from SetUp is closed
	// first and started again afterwards.
	clock.emplace(2);
	start_centre();
	c->pan_handler->ops.initialize_pan_tilt = slot_initialize;
	c->pan_handler->ops.pan_tilt_correction = slot_correct;
	// Runs the real sequence on this thread and returns when it is finished, which is why the
	// slots are compared without waiting: initialise, then correct, then reboot with the caller's
	// reason.
	remote_receiver_reset("Reboot CGI");
	std::lock_guard l(g_slot_lock);
	EXPECT_EQ(g_slots, (std::vector<std::string>{"initialize 0", "correct 1", "reboot Reboot CGI"}));
}

TEST(RemoteWithoutCentre, SettersRefuse)
{
	// Holds only if the earlier fixtures took their centre down; the test stops here otherwise.
	ASSERT_EQ(g_ptzf_global_data.load(), nullptr);
	EXPECT_EQ(ptzfc_set_camera_id(1), -1);
	EXPECT_EQ(ptzfc_set_rs485_protocol(1), -1);
	EXPECT_EQ(ptzfc_set_ext485_baud(0), -1);
	EXPECT_EQ(ptzfc_get_extio_input_status(), 0);
	EXPECT_EQ(ptzfc_set_extio_digital_output(1), -1);
	EXPECT_EQ(ptzfc_initialize_pan_tilt(0, 0), -1);
	// The callback answers 0 without a centre, while the setters above report -1.
	EXPECT_EQ(ptzfc_received_remote_control_cmd_callback(PTZF_REMOTE_STOP, 0, nullptr), 0);
}

} // namespace
