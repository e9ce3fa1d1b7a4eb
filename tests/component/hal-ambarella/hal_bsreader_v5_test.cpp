/*
 * hal_bsreader_v5_test.cpp - the bitstream reader against a /dev/iav test
 * double: continuity and start checks, stream ends, the corruption count-down
 * and the recovery, the thread's delivery and MJPEG newest-frame pacing,
 * open and close.
 */
#include "component/hal-ambarella/hal_bsreader_v5.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common_functions/common_function.h"
#include "platform/platform.h"
#include "tests/component/hal-ambarella/fake_iav.h"
#include "tests/lib/running_test_clock.h"

namespace {

std::mutex g_commands_lock;
std::vector<std::string> g_commands;

int record_command(const char *command)
{
	std::lock_guard g(g_commands_lock);
	g_commands.emplace_back(command);
	return 0;
}

const std::vector<uint8_t> H264_FRAME = {0, 0, 0, 1, 9, 0x10, 0, 0, 0, 1, 0x65, 0x88};
const std::vector<uint8_t> JPEG_FRAME = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10};

class BsreaderTest : public testing::Test {
protected:
	void SetUp() override
	{
		hal_bsreader_test_reset();
		hal_bsreader_test_set_system(record_command);
		hal_bsreader_test_set_rt_priority(0);
		{
			std::lock_guard g(g_commands_lock);
			g_commands.clear();
		}
		iav.install();
		hal_bsreader_config config{fake_iav::FD, 4};
		ASSERT_EQ(hal_bsreader_init(&config), 0);
	}
	void TearDown() override
	{
		hal_bsreader_close();
		hal_bsreader_test_reset();
		iav.uninstall();
		hal_bsreader_test_set_system(nullptr);
	}
	/* Opens with a callback that ignores frames (fetch_one_frame is then
	 * driven by the test only when the thread is not running). */
	void open_driver_side_only()
	{
		/* The driver side is set up by open; stop the thread at once so
		 * that the test drives the fetches itself. */
		ASSERT_EQ(hal_bsreader_open(nullptr, nullptr), 0);
		ASSERT_EQ(hal_bsreader_close(), 0);
	}
	std::string fetch_output(int32_t *result, bsreader_frame *frame)
	{
		testing::internal::CaptureStdout();
		*result = fetch_one_frame(frame);
		fflush(stdout);
		return testing::internal::GetCapturedStdout();
	}
	fake_iav iav;
};

TEST_F(BsreaderTest, NothingEncodingGivesMinus2WithoutAskingForADescriptor)
{
	open_driver_side_only();
	iav.add_frame(0, BSREADER_TYPE_H264, 1, H264_FRAME);
	bsreader_frame frame{};
	EXPECT_EQ(fetch_one_frame(&frame), -2);
	EXPECT_EQ(iav.descs.size(), 1u); /* the descriptor is still waiting */
}

TEST_F(BsreaderTest, DeliversFramesInPlaceAndReportsGapsAndStreamEnds)
{
	open_driver_side_only();
	iav.stream_state[0] = IAV_STREAM_STATE_ENCODING;
	iav.add_frame(0, BSREADER_TYPE_H264, 1, H264_FRAME);
	iav.add_frame(0, BSREADER_TYPE_H264, 3, H264_FRAME); /* frame 2 lost */
	iav.add_frame(0, BSREADER_TYPE_H264, 0, {}, true);
	iav.add_frame(0, BSREADER_TYPE_H264, 1, H264_FRAME); /* restarted: no gap */

	bsreader_frame f{};
	int32_t r = 0;
	std::string out = fetch_output(&r, &f);
	EXPECT_EQ(r, 0);
	EXPECT_EQ(f.stream_id, 0);
	EXPECT_EQ(f.stream_end, 0);
	EXPECT_EQ(f.size, static_cast<int32_t>(H264_FRAME.size()));
	EXPECT_EQ(f.data, iav.partition.data()); /* no copy */
	EXPECT_EQ(out.find("BSB overflow"), std::string::npos) << out;

	out = fetch_output(&r, &f);
	EXPECT_EQ(r, 0);
	EXPECT_NE(out.find(" H.264(0) [3] - [1] BSB overflow!"), std::string::npos) << out;

	out = fetch_output(&r, &f);
	EXPECT_EQ(r, 0);
	EXPECT_EQ(f.stream_end, 1);
	EXPECT_EQ(f.data, nullptr);
	EXPECT_NE(out.find("fetch_one_frame, 0 stream_end!"), std::string::npos) << out;

	out = fetch_output(&r, &f);
	EXPECT_EQ(r, 0);
	EXPECT_EQ(out.find("BSB overflow"), std::string::npos) << out;
}

TEST_F(BsreaderTest, FrameStartChecks)
{
	struct Case {
		const char *name;
		int32_t type;
		std::vector<uint8_t> bytes;
		bool bad;
	} cases[] = {
		{"h264 start code", BSREADER_TYPE_H264, {0, 0, 0, 1, 9, 0}, false},
		{"h264 leading zero", BSREADER_TYPE_H264, {0, 7, 7, 7, 7, 7}, false},
		{"h264 01 00 00 02", BSREADER_TYPE_H264, {1, 0, 0, 2, 9, 0}, true},
		{"h264 fourth byte 1", BSREADER_TYPE_H264, {5, 5, 5, 1, 9, 0}, false},
		{"h265 start code", BSREADER_TYPE_H265, {0, 0, 0, 1, 0x40, 1}, false},
		{"h265 garbage", BSREADER_TYPE_H265, {0x47, 0, 0, 0, 0x40, 1}, true},
		{"jpeg soi", BSREADER_TYPE_MJPEG, {0xFF, 0xD8, 0xFF, 0xE0, 0}, false},
		{"jpeg garbage", BSREADER_TYPE_MJPEG, {0x00, 0xD8, 0xFF, 0xE0, 0}, true},
	};
	open_driver_side_only();
	iav.stream_state[1] = IAV_STREAM_STATE_ENCODING;
	uint64_t num = 1;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		hal_bsreader_test_reset();
		open_driver_side_only();
		iav.add_frame(1, c.type, num, c.bytes);
		bsreader_frame f{};
		int32_t r = 0;
		std::string out = fetch_output(&r, &f);
		EXPECT_EQ(r, c.bad ? -3 : 0) << out;
		EXPECT_EQ(out.find("DATA ERROR") != std::string::npos, c.bad) << out;
		num = 1;
	}
}

TEST_F(BsreaderTest, H265FrameSharingANumberIsCountedOnce)
{
	open_driver_side_only();
	iav.stream_state[2] = IAV_STREAM_STATE_ENCODING;
	const std::vector<uint8_t> good = {0, 0, 0, 1, 0x26, 1};
	iav.add_frame(2, BSREADER_TYPE_H265, 1, good);
	iav.add_frame(2, BSREADER_TYPE_H265, 1, good); /* second slice of picture 1 */
	iav.add_frame(2, BSREADER_TYPE_H265, 2, {0x47, 0, 0, 0, 0x26, 1});
	bsreader_frame f{};
	int32_t r = 0;
	fetch_output(&r, &f);
	std::string out = fetch_output(&r, &f);
	EXPECT_NE(out.find(" H.265 [1] - [1] BSB overflow!"), std::string::npos) << out;
	out = fetch_output(&r, &f);
	/* count 1 before this frame: the repeated number was not counted again */
	EXPECT_NE(out.find("[2] !H265 num=1:2, "), std::string::npos) << out;
}

TEST_F(BsreaderTest, CorruptStartDropsFourFetchesThenRecovers)
{
	open_driver_side_only();
	iav.stream_state[0] = IAV_STREAM_STATE_ENCODING;
	iav.add_frame(0, BSREADER_TYPE_H264, 1, H264_FRAME);
	iav.add_frame(0, BSREADER_TYPE_H264, 2, {1, 0, 0, 2, 9, 0});
	for (uint64_t n = 3; n <= 7; ++n)
		iav.add_frame(0, BSREADER_TYPE_H264, n, H264_FRAME);

	bsreader_frame f{};
	EXPECT_EQ(fetch_one_frame(&f), 0);
	std::vector<int32_t> results;
	for (int i = 0; i < 5; ++i)
		results.push_back(fetch_one_frame(&f));
	EXPECT_EQ(results, (std::vector<int32_t>{-3, -3, -3, -3, 0}));
	EXPECT_EQ(f.size, static_cast<int32_t>(H264_FRAME.size())); /* the fifth is delivered */
	EXPECT_EQ(iav.take_requests(), (std::vector<std::string>{"stop 0x1", "start 0x1"}));
	{
		std::lock_guard g(g_commands_lock);
		EXPECT_EQ(g_commands, (std::vector<std::string>{"/usr/local/bin/test_encode --idle",
								"echo ==== Restart message ==== >> /www/monitor.html"}));
	}
	/* Healthy again. */
	EXPECT_EQ(fetch_one_frame(&f), 0);
}

TEST_F(BsreaderTest, ForcedRecoveryRunsAtTheNextFetchAndRestartsOnlyActiveStreams)
{
	open_driver_side_only();
	iav.stream_state[0] = IAV_STREAM_STATE_ENCODING;
	iav.stream_state[1] = IAV_STREAM_STATE_ENCODING;
	iav.add_frame(1, BSREADER_TYPE_MJPEG, 1, JPEG_FRAME);
	bsreader_frame f{};
	hal_bsreader_set_force_recovery(BSREADER_FORCE_RECOVERY);
	EXPECT_EQ(fetch_one_frame(&f), 0);
	/* Stream 0 delivered nothing since the start, so only stream 1 restarts. */
	EXPECT_EQ(iav.take_requests(), (std::vector<std::string>{"stop 0x2", "start 0x2"}));
	iav.add_frame(1, BSREADER_TYPE_MJPEG, 2, JPEG_FRAME);
	EXPECT_EQ(fetch_one_frame(&f), 0);
	EXPECT_TRUE(iav.take_requests().empty()); /* the request was cleared */
}

TEST_F(BsreaderTest, DescriptorOutsideThePartitionIsNotDelivered)
{
	open_driver_side_only();
	iav.stream_state[0] = IAV_STREAM_STATE_ENCODING;
	iav.add_frame(0, BSREADER_TYPE_H264, 1, H264_FRAME);
	iav.descs.back().data_offset = fake_iav::BS_LENGTH * 2 - 4;
	bsreader_frame f{};
	EXPECT_EQ(fetch_one_frame(&f), -1);
}

std::atomic<int> g_frames{0};
std::atomic<int> g_newest{0};
std::atomic<int> g_newest_h264{0};
/* H.264 frames handed on that do not open with the slice after the delimiter. */
std::atomic<int> g_h264_not_cut{0};

void count_callback(int32_t sensor, int32_t stream, const uint8_t *data, int32_t size, int64_t, int32_t newest)
{
	if (sensor != 0 || !data || size <= 0)
		return;
	if (newest) {
		g_newest++;
		if (stream == 0)
			g_newest_h264++;
	} else {
		g_frames++;
		if (stream == 0 && !(size == 6 && std::memcmp(data, H264_FRAME.data() + 6, 6) == 0))
			g_h264_not_cut++;
	}
}

TEST_F(BsreaderTest, ThreadDeliversAndPacesMjpegNewestFrames)
{
	iav.stream_state[0] = IAV_STREAM_STATE_ENCODING;
	iav.stream_state[1] = IAV_STREAM_STATE_ENCODING;
	g_frames = g_newest = g_newest_h264 = g_h264_not_cut = 0;
	ASSERT_EQ(hal_bsreader_open(count_callback, nullptr), 0);
	EXPECT_EQ(hal_bsreader_open(count_callback, nullptr), -1); /* already opened */
	const int64_t start = common_get_monotonic_us();
	uint64_t n = 1;
	while (common_get_monotonic_us() - start < 1000000) {
		iav.add_frame(0, BSREADER_TYPE_H264, n, H264_FRAME);
		iav.add_frame(1, BSREADER_TYPE_MJPEG, n, JPEG_FRAME);
		++n;
		usleep(33 * 1000);
	}
	const int64_t elapsed = common_get_monotonic_us() - start;
	for (int i = 0; i < 200 && iav.pending() > 0; ++i)
		usleep(10 * 1000);
	EXPECT_EQ(hal_bsreader_close(), 0);
	EXPECT_EQ(g_frames.load(), static_cast<int>(2 * (n - 1)));
	EXPECT_EQ(g_newest_h264.load(), 0);
	/* The reader cuts the chip's access unit delimiter off every H.264 frame. */
	EXPECT_EQ(g_h264_not_cut.load(), 0);
	/* At most one newest frame per 200 ms, the first only after 200 ms. */
	EXPECT_LE(g_newest.load(), static_cast<int>(elapsed / 200000) + 1);
	EXPECT_GE(g_newest.load(), 2);
	/* The descriptor stays taken over: a second open fails in the driver side. */
	EXPECT_EQ(hal_bsreader_open(count_callback, nullptr), -3);
	EXPECT_EQ(hal_bsreader_close(), -1);
}

std::atomic<int> g_newest_of[4];

void per_stream_callback(int32_t, int32_t stream, const uint8_t *, int32_t, int64_t, int32_t newest)
{
	if (newest)
		g_newest_of[stream & 3]++;
	else
		g_frames++;
}

/* Two MJPEG streams paced off one sensor: stream 3's frame always comes
 * right after stream 2's. Each still gets a newest frame every 200 ms. */
TEST_F(BsreaderTest, EveryMjpegStreamKeepsItsOwnNewestPace)
{
	held_test_clock clock;
	iav.stream_state[2] = IAV_STREAM_STATE_ENCODING;
	iav.stream_state[3] = IAV_STREAM_STATE_ENCODING;
	g_frames = 0;
	for (std::atomic<int> &n : g_newest_of)
		n = 0;
	ASSERT_EQ(hal_bsreader_open(per_stream_callback, nullptr), 0);
	/* A pair every 100 ms of test time, 1 s in all; each pair is handed on
	 * before the clock moves. */
	for (uint64_t n = 1; n <= 10; ++n) {
		iav.add_frame(2, BSREADER_TYPE_MJPEG, n, JPEG_FRAME);
		iav.add_frame(3, BSREADER_TYPE_MJPEG, n, JPEG_FRAME);
		for (int i = 0; i < 30000 && g_frames.load() < static_cast<int>(2 * n); ++i)
			usleep(1000);
		ASSERT_EQ(g_frames.load(), static_cast<int>(2 * n));
		plat_test_clock_advance_us(100000);
	}
	EXPECT_EQ(hal_bsreader_close(), 0);
	/* The first after 200 ms, then one in three pairs: at 300, 600 and 900 ms. */
	EXPECT_EQ(g_newest_of[2].load(), 3);
	EXPECT_EQ(g_newest_of[3].load(), 3);
}

TEST_F(BsreaderTest, OpenRefusesAnEncodingDriverAndBadConfigurations)
{
	iav.state = IAV_STATE_ENCODING;
	EXPECT_EQ(hal_bsreader_open(count_callback, nullptr), -3);
	hal_bsreader_config bad{fake_iav::FD, 14};
	EXPECT_EQ(hal_bsreader_init(&bad), -1);
	bad.stream_count = 0;
	EXPECT_EQ(hal_bsreader_init(&bad), -1);
	EXPECT_EQ(hal_bsreader_init(nullptr), -1);
}

/* Fails the 1st, 2nd, ... device call of open until an open gets through:
 * each failure is a clean -3 that leaves the reader closed and ready for
 * the next try (a half set-up would refuse every later open). */
TEST_F(BsreaderTest, EveryFailurePointOfOpenLeavesItRetryable)
{
	unsigned n = 1;
	for (;; n++) {
		plat_test_fail_nth(n, EIO);
		int32_t r = hal_bsreader_open(count_callback, nullptr);
		/* The reader's thread makes device calls of its own: disarm before
		 * it can meet the fault. */
		bool fired = plat_test_fault_fired();
		plat_test_fail_nth(0, 0);
		if (r == 0)
			break;
		EXPECT_TRUE(fired) << "open failed without a fault at call " << n;
		EXPECT_EQ(r, -3) << "fault at call " << n;
		EXPECT_EQ(hal_bsreader_close(), -1) << "fault at call " << n << " left the reader open";
		ASSERT_LT(n, 20u) << "open never succeeds again";
	}
	EXPECT_EQ(n, 4u); /* the driver state, the memory block, its mapping */
	EXPECT_EQ(hal_bsreader_close(), 0);
}

} // namespace
