/*
 * amba_common_test.cpp - pins and PWM on the board: pins through boardd's
 * /dev/ambad (seen by board/ctl gpio, amba_debug and the journal), PWM in the
 * board's /sys/class/backlight tree.
 */
#include "component/hal-ambarella/common/amba_common.h"
#include "tests/common_functions/bus_test_util.h"
#include "tests/lib/test_paths.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace {


// A file that cannot be opened yields an empty string rather than an error. Nothing is trimmed, so
// a comparison with "127" also requires that no newline was written.
std::string slurp(const std::string &path)
{
	std::ifstream f(path);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

// Replaces the whole file. The temporary stream is destroyed at the end of the statement, so the
// text is flushed and closed before the next call can read it.
void put(const std::string &path, const std::string &text)
{
	std::ofstream(path) << text;
}

template <typename F> std::string captured(F f)
{
	testing::internal::CaptureStdout();
	f();
	// Pushes what f left in stdio's buffer into the capture before it is collected.
	fflush(stdout);
	return testing::internal::GetCapturedStdout();
}

size_t count(const std::string &text, const std::string &what)
{
	// The search resumes one character after each match, so overlapping matches count too: "aa"
	// occurs twice in "aaa".
	size_t n = 0;
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
		n++;
	return n;
}

const std::string ctl = std::string(test_source_dir) + "/board/ctl";
const std::string pwm0 = "/sys/class/backlight/pwm-backlight.0/";

// Without an init the getters and setters return -1 and print nothing, and a close with nothing
// open is equally quiet.
TEST(amba_common, calls_before_init_fail_silently)
{
	std::string out = captured([] {
		EXPECT_EQ(ambac_gpio_get_status(1), -1);
		EXPECT_EQ(ambac_gpio_set_status(1, 1), -1);
		EXPECT_EQ(ambac_pwm_set_duty(0, 50, 0), -1);
		ambac_close();
	});
	EXPECT_EQ(out, "");
}

TEST(amba_common, pin_set_high_shows_in_ctl_journal_and_amba_debug)
{
	ASSERT_EQ(ambac_init(), 0);
	// A repeated init succeeds without opening the device again, which the single journal entry
	// below confirms. The count covers the entire journal, so an earlier recorded open would upset
	// it.
	ASSERT_EQ(ambac_init(), 0);
	EXPECT_EQ(count(run(ctl + " journal"), "open /dev/ambad"), 1u);

	EXPECT_EQ(ambac_gpio_get_status(44), 0);
	ASSERT_EQ(ambac_gpio_set_status(44, 1), 0);
	EXPECT_EQ(ambac_gpio_get_status(44), 1);
	EXPECT_EQ(run(ctl + " gpio 44"), "gpio 44 high\n");
	EXPECT_NE(run(ctl + " journal").find("boardd gpio 44 set 1"), std::string::npos);
	EXPECT_EQ(run("amba_debug -g 44"), "gpio 44: 1\n");
	EXPECT_NE(run(ctl + " journal").find("tool amba_debug -g 44"), std::string::npos);

	/* Driven from outside, read by the module; non-zero levels mean high. */
	run(ctl + " gpio 45 1");
	EXPECT_EQ(ambac_gpio_get_status(45), 1);
	ASSERT_EQ(ambac_gpio_set_status(44, 0), 0);
	EXPECT_EQ(run(ctl + " gpio 44"), "gpio 44 low\n");
	ASSERT_EQ(ambac_gpio_set_status(46, 7), 0);
	EXPECT_EQ(ambac_gpio_get_status(46), 1);

	std::string out = captured([] { EXPECT_EQ(ambac_gpio_get_status(500), -1); });
	// The bracketed text is copied from the output itself, so its value is left open while
	// everything around it must match exactly.
	EXPECT_EQ(out, "\n../hal-ambarella/amba_common.c-ambac_gpio_get_status[" + out.substr(out.find('[') + 1, out.find(']') - out.find('[') - 1) +
			       "], AmbaC: get gpio #500 fail\n\n");
	// The message prints the pin as unsigned 32-bit, so -1 appears as 4294967295.
	out = captured([] { EXPECT_EQ(ambac_gpio_set_status(-1, 1), -1); });
	EXPECT_NE(out.find("], AmbaC: set gpio #4294967295 fail, value=1\n\n"), std::string::npos) << out;
	ambac_close();
	EXPECT_EQ(ambac_gpio_get_status(44), -1);
}

// The level is floor + (max - floor) * duty / 100, rounded down: 20 + 80 * 50 / 100 = 60. Duty
// above 100 counts as 100, and a floor at or above the maximum is dropped, so 255, 300, 1 gives 2.
// A non-zero duty yields at least 1: 1% of 50 is 0.5 but gives 1.
TEST(amba_common, pwm_levels)
{
	const struct {
		uint32_t max, floor;
		int32_t duty;
		uint32_t level;
	} cases[] = {
		{255, 0, 50, 127}, {255, 0, 100, 255}, {255, 0, 150, 255}, {255, 0, 0, 0},
		{100, 20, 1, 20},  {100, 20, 50, 60},  {255, 300, 1, 2},   {50, 0, 1, 1},
		{100, 100, 50, 50}, /* a floor equal to the maximum is ignored */
	};
	for (const auto &c : cases)
		EXPECT_EQ(ambac_pwm_level(c.max, c.floor, c.duty), c.level)
			<< c.max << " " << c.floor << " " << c.duty;
}

TEST(amba_common, pwm_duty_writes_brightness_and_caches_the_maximum)
{
	ASSERT_EQ(ambac_init(), 0);
	std::string out = captured([] { EXPECT_EQ(ambac_pwm_set_duty(0, 50, 0), 0); });
	EXPECT_EQ(slurp(pwm0 + "brightness"), "127");
	EXPECT_EQ(run(ctl + " pwm 0"), "pwm 0 127/255\n");
	EXPECT_NE(out.find("  ../hal-ambarella/amba_common.c-ambac_pwm_set_duty["), std::string::npos) << out;
	EXPECT_NE(out.find("], AmbaC: @@@@@ set pwm0  127\n"), std::string::npos) << out;

	/* Cached for ids 0..15: a changed maximum is not read again. */
	put(pwm0 + "max_brightness", "100\n");
	EXPECT_EQ(ambac_pwm_set_duty(0, 100, 0), 0);
	// Full duty gives 255 here; a fresh read of the file would have given 100.
	EXPECT_EQ(slurp(pwm0 + "brightness"), "255");
	EXPECT_EQ(ambac_pwm_set_duty(0, 0, 0), 0);
	EXPECT_EQ(slurp(pwm0 + "brightness"), "0");

	/* Id 20 lives at the second path form and is read every time. */
	const std::string d20 = "/sys/class/backlight/20.pwm_bl/";
	mkdir(d20.c_str(), 0755);
	put(d20 + "max_brightness", "0x64\n");
	put(d20 + "brightness", "0\n");
	// The maximum 0x64 is parsed as hexadecimal 100, and the third argument is the floor: 20 + 80
	// * 50 / 100 = 60.
	EXPECT_EQ(ambac_pwm_set_duty(20, 50, 20), 0);
	EXPECT_EQ(slurp(d20 + "brightness"), "60");
	put(d20 + "max_brightness", "50\n");
	EXPECT_EQ(ambac_pwm_set_duty(20, 1, 0), 0);
	EXPECT_EQ(slurp(d20 + "brightness"), "1");

	/* A maximum of 0 fails. */
	put(d20 + "max_brightness", "0\n");
	// This fails only because id 20 is read afresh; a remembered maximum of 50 would have let the
	// call succeed.
	out = captured([] { EXPECT_EQ(ambac_pwm_set_duty(20, 50, 0), -1); });
	EXPECT_NE(out.find("], AmbaC: Can't read max duty, pwm id:20\n\n"), std::string::npos) << out;

	/* No such output: the last path tried, the id, the maximum. */
	out = captured([] { EXPECT_EQ(ambac_pwm_set_duty(9, 50, 0), -1); });
	size_t a = out.find("AmbaC: Can't open PWM file, /sys/class/backlight/bogus_bus:pwm_bl@9/max_brightness\n\n");
	size_t b = out.find("AmbaC: Can't open PWM file, ID=9\n\n");
	size_t c = out.find("AmbaC: Can't read max duty, pwm id:9\n\n");
	// The npos checks matter because npos is the largest size_t, so a missing later message would
	// still pass the order comparison.
	EXPECT_TRUE(a != std::string::npos && b != std::string::npos && c != std::string::npos && a < b && b < c)
		<< out;

	/* A maximum but no brightness file that opens (a directory in its place). */
	const std::string d7 = "/sys/class/backlight/pwm-backlight.7/";
	mkdir(d7.c_str(), 0755);
	put(d7 + "max_brightness", "255\n");
	// A directory cannot be opened for writing even by root, whom permission bits would not stop.
	// The maximum is readable, so the failure comes at the brightness step.
	mkdir((d7 + "brightness").c_str(), 0755);
	out = captured([] { EXPECT_EQ(ambac_pwm_set_duty(7, 50, 0), -1); });
	EXPECT_NE(out.find("AmbaC: Can't open PWM file, /sys/class/backlight/bogus_bus:pwm_bl@7/brightness\n\n"),
		  std::string::npos) << out;
	EXPECT_NE(out.find("AmbaC: Can't open pwm, pwd id:7\n\n"), std::string::npos) << out;
	ambac_close();
}

} // namespace
