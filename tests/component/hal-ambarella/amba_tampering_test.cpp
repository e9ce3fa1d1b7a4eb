/* The tamper detector driven with its own clock: learning, a covered lens
 * with and without a change time, the dwell after an alarm, sensitivity,
 * change times beyond 32-bit microseconds and commands without a detector. */
#include "component/hal-ambarella/amba_tampering.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

int32_t cmd(int32_t key, int32_t value)
{
	tamper_command c{.key = key, .value = value};
	return tamper_detector_command(&c);
}

class Tamper : public ::testing::Test {
protected:
	int64_t now = 0;

	void SetUp() override
	{
		/* Commands stamp the detector with the monotonic clock; the
		 * records' clock starts from it. */
		timespec ts{};
		clock_gettime(CLOCK_MONOTONIC, &ts);
		now = static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000 + 1000000;
		amba_tampering_init();
		ASSERT_EQ(cmd(TAMPER_KEY_ENABLE, 1), 0);
		ASSERT_EQ(cmd(TAMPER_KEY_DWELL_TIME, 10), 0);
		ASSERT_EQ(cmd(TAMPER_KEY_SENSITIVITY, 100), 0);
	}
	void TearDown() override { cmd(TAMPER_KEY_CLOSE, 0); }

	/* Records 100 ms apart for `seconds`; the time of the first record
	 * that returned 1 (-1 when none did). */
	int64_t feed(int64_t bright, int64_t dark, double seconds)
	{
		int64_t first = -1;
		for (int i = 0; i < static_cast<int>(seconds * 10); ++i) {
			now += 100000;
			if (tamper_detector_update_at(bright, dark, now) == 1 && first < 0)
				first = now;
		}
		return first;
	}
	/* Starts detection with a change time and learns a steady scene. */
	void learn(int32_t change_s)
	{
		ASSERT_EQ(cmd(TAMPER_KEY_CHANGE_TIME, change_s), 0);
		ASSERT_EQ(cmd(TAMPER_KEY_RUN, 1), 0);
		ASSERT_EQ(feed(1000, 1000, 6), -1);
	}
};

TEST_F(Tamper, CoveredLensAfterChangeTimeThenDwell)
{
	learn(5);
	/* A cover of 3 s never raises it. */
	EXPECT_EQ(feed(50, 1000, 3), -1);
	EXPECT_EQ(feed(1000, 1000, 4), -1);
	const int64_t covered_again = now;
	const int64_t raised = feed(50, 1000, 8);
	ASSERT_GT(raised, 0);
	EXPECT_GT(raised - covered_again, 5000000);
	EXPECT_LE(raised - covered_again, 7000000);
	EXPECT_EQ(tamper_detector_state(), 1);
	/* Held for the dwell time, then back to 0 at the first record after. */
	const int64_t hold_end = raised + 10000000;
	while (now + 100000 < hold_end) {
		now += 100000;
		EXPECT_EQ(tamper_detector_update_at(50, 1000, now), 0);
		EXPECT_EQ(tamper_detector_state(), 1);
	}
	now = hold_end;
	EXPECT_EQ(tamper_detector_update_at(50, 1000, now), 0);
	EXPECT_EQ(tamper_detector_state(), 0);
	/* The covered view is the new reference: no new alarm. */
	EXPECT_EQ(feed(50, 1000, 20), -1);
}

TEST_F(Tamper, SensitivityDecidesWhatDeviates)
{
	struct {
		int32_t sensitivity;
		bool raised;
	} const cases[] = {{100, true}, {0, false}, {50, false}};
	for (const auto &c : cases) {
		ASSERT_EQ(cmd(TAMPER_KEY_SENSITIVITY, c.sensitivity), 0);
		ASSERT_EQ(cmd(TAMPER_KEY_RESET, 0), 0);
		learn(0);
		/* 25 % above the reference; the other channel is steady. */
		EXPECT_EQ(feed(1250, 1000, 3) > 0, c.raised) << "sensitivity " << c.sensitivity;
		ASSERT_EQ(cmd(TAMPER_KEY_RESET, 0), 0);
	}
}

TEST_F(Tamper, ChangeTimesBeyondThirtyTwoBits)
{
	/* 3000 s does not fit 32-bit microseconds; a 100 s deviation is short. */
	learn(3000);
	EXPECT_EQ(feed(50, 1000, 100), -1);
	EXPECT_EQ(tamper_detector_state(), 0);
}

TEST_F(Tamper, InactiveAndClosed)
{
	/* Enabled but not running. */
	EXPECT_EQ(tamper_detector_update_at(1, 1, now), -1);
	EXPECT_EQ(cmd(99, 0), -1);
	ASSERT_EQ(cmd(TAMPER_KEY_CLOSE, 0), 0);
	EXPECT_EQ(tamper_detector_state(), -1);
	EXPECT_EQ(tamper_detector_update_at(1, 1, now), -1);
	for (int32_t key : {0, 1, 2, 3, 4, 5})
		EXPECT_EQ(cmd(key, 1), -1) << "key " << key;
	EXPECT_EQ(cmd(TAMPER_KEY_CLOSE, 0), 0);
	/* Sums of 0 (an all-dark grid) divide nothing by zero. */
	amba_tampering_init();
	ASSERT_EQ(cmd(TAMPER_KEY_ENABLE, 1), 0);
	ASSERT_EQ(cmd(TAMPER_KEY_RUN, 1), 0);
	EXPECT_EQ(feed(0, 0, 6), -1);
	feed(1000, 0, 3);
}

} // namespace
