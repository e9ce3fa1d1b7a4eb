// The sysfs GPIO and PWM modules against stand-in trees in a temporary
// folder: what they export and write, the levels they read, and the
// refusals (no monitor or registry, a pin used both ways, missing files).
#include "component/devices/linux_gpio.h"
#include "component/devices/linux_pwm.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Returns the content unaltered, trailing newline included, so comparisons show whether the module
// wrote "1" or "1\n". A file that cannot be opened reads as an empty string.
std::string slurp(const fs::path &p)
{
	std::ifstream f(p);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

// Replaces the old content or creates the file. The temporary stream closes at the end of the
// statement, so the text is on disk before the next call.
void put(const fs::path &p, const std::string &text) { std::ofstream(p) << text; }

// Gives each test its own empty folder, removed afterwards, so files written by one test are not
// seen by another.
class temp_tree : public ::testing::Test {
protected:
	fs::path root;
	void SetUp() override
	{
		// A writable array, because mkdtemp replaces the X characters in place with the name it
		// created.
		char tmpl[] = "/tmp/sysfs_stand_in_XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		root = tmpl;
	}
	void TearDown() override { fs::remove_all(root); }
};

/* ---------------------------- GPIO ---------------------------- */

class LinuxGpio : public temp_tree {
protected:
	void SetUp() override
	{
		temp_tree::SetUp();
		put(root / "export", "");
		// Set before the module starts, so it works on the temporary tree and not on the machine's
		// real pins.
		lgpio_set_class_dir(root.c_str());
		ASSERT_EQ(lgpio_init(nullptr), 0);
	}
	void TearDown() override
	{
		// The module is closed while its files still exist; the folder is dropped as class
		// directory next and deleted last.
		lgpio_close();
		lgpio_set_class_dir(nullptr);
		temp_tree::TearDown();
	}
	/* A pin folder as the kernel shows it once exported. */
	fs::path pin_dir(int pin, const char *value = "0\n", bool with_edge = true)
	{
		// Regular files do not react to an export, so a test has to create the pin folder itself
		// before the first call on that pin.
		fs::path d = root / ("gpio" + std::to_string(pin));
		fs::create_directory(d);
		put(d / "direction", "in\n");
		// Starts at 1, the opposite of what set-up has to leave, so a missing write shows up as a
		// failed check.
		put(d / "active_low", "1\n");
		if (with_edge)
			put(d / "edge", "none\n");
		put(d / "value", value);
		return d;
	}
};

// Runs outside the fixture, so no lgpio_init comes before these calls.
TEST(LinuxGpioDown, WithoutMonitorEveryCallFails)
{
	EXPECT_EQ(lgpio_get_input_value(3), -1);
	EXPECT_EQ(lgpio_set_output_value(3, 1), -1);
}

TEST_F(LinuxGpio, FirstReadExportsAnInputWatchingBothEdges)
{
	fs::path d = pin_dir(7, "1\n");
	EXPECT_EQ(lgpio_get_input_value(7), 1);
	// Only the pin number, with no newline, goes into the export file.
	EXPECT_EQ(slurp(root / "export"), "7");
	EXPECT_EQ(slurp(d / "direction"), "in");
	EXPECT_EQ(slurp(d / "active_low"), "0");
	EXPECT_EQ(slurp(d / "edge"), "both");
	EXPECT_EQ(lgpio_init(nullptr), 0) << "a second init keeps the monitor";
}

TEST_F(LinuxGpio, InputWithoutEdgeSupportIsReadAtEveryCall)
{
	/* No edge file: the set-up is incomplete, so the pin is read directly. */
	fs::path d = pin_dir(8, "0\n", false);
	EXPECT_EQ(lgpio_get_input_value(8), 0);
	// Changes the level behind the module's back; a remembered first reading would still give 0.
	put(d / "value", "1\n");
	EXPECT_EQ(lgpio_get_input_value(8), 1);
	/* The first character decides: anything above '0' is high. */
	put(d / "value", "7");
	EXPECT_EQ(lgpio_get_input_value(8), 1);
	put(d / "value", "0");
	EXPECT_EQ(lgpio_get_input_value(8), 0);
}

TEST_F(LinuxGpio, OutputsExportAndWriteLevels)
{
	fs::path d = pin_dir(40);
	struct {
		int level;
		const char *file;
	} const cases[] = {{1, "1\n"}, {0, "0\n"}, {5, "1\n"}, {-1, "1\n"}};
	// Any level other than 0 counts as high, negative ones included: 5 and -1 both end up as
	// "1\n".
	for (const auto &c : cases) {
		EXPECT_EQ(lgpio_set_output_value(40, c.level), 0) << c.level;
		EXPECT_EQ(slurp(d / "value"), c.file) << c.level;
	}
	EXPECT_EQ(slurp(d / "direction"), "out");
	EXPECT_EQ(slurp(d / "active_low"), "0");
	EXPECT_EQ(slurp(d / "edge"), "none\n") << "outputs leave the edge alone";
}

TEST_F(LinuxGpio, APinKeepsItsFirstDirection)
{
	pin_dir(10);
	pin_dir(11);
	// The first successful use fixes the direction: pin 10 becomes an output and refuses reads,
	// pin 11 an input and refuses writes.
	ASSERT_EQ(lgpio_set_output_value(10, 1), 0);
	EXPECT_EQ(lgpio_get_input_value(10), -1);
	ASSERT_EQ(lgpio_get_input_value(11), 0);
	EXPECT_EQ(lgpio_set_output_value(11, 1), -1);
}

TEST_F(LinuxGpio, PinWithoutValueFileIsNotRegistered)
{
	EXPECT_EQ(lgpio_set_output_value(12, 1), -1);
	EXPECT_EQ(lgpio_get_input_value(12), -1);
	/* Once the pin appears it can be used either way: nothing was kept. */
	pin_dir(12);
	// Read as an input although the first failed attempt was as an output, so that attempt left no
	// direction behind.
	EXPECT_EQ(lgpio_get_input_value(12), 0);
}

TEST_F(LinuxGpio, PinsAddedFromManyThreadsWhileTheMonitorWaits)
{
	/* Adding a pin needs the monitor to leave its wait; every caller gets
	 * through and each pin ends at its level. */
	constexpr int threads = 6, pins_each = 5;
	for (int i = 0; i < threads * pins_each; i++)
		pin_dir(50 + i);
	pin_dir(49);
	ASSERT_EQ(lgpio_get_input_value(49), 0); /* one watched input */
	std::vector<std::thread> workers;
	// One slot per thread, so the workers need no lock; the slots are read after the joins.
	std::vector<int> failures(threads);
	for (int t = 0; t < threads; t++)
		workers.emplace_back([t, &failures] {
			for (int k = 0; k < pins_each; k++) {
				// Each thread owns five pins of its own: thread 0 has 50 to 54, thread 2 has 60 to
				// 64.
				const int pin = 50 + t * pins_each + k;
				// The first call adds the pin and the second flips its level, so pin 50 gets 0 and
				// then 1, and the final file must show the flipped one.
				failures[t] += lgpio_set_output_value(pin, pin % 2) != 0;
				failures[t] += lgpio_set_output_value(pin, (pin + 1) % 2) != 0;
			}
		});
	for (auto &w : workers)
		w.join();
	for (int t = 0; t < threads; t++)
		EXPECT_EQ(failures[t], 0) << "thread " << t;
	for (int i = 0; i < threads * pins_each; i++)
		EXPECT_EQ(slurp(root / ("gpio" + std::to_string(50 + i)) / "value").substr(0, 1),
			  std::to_string((50 + i + 1) % 2))
			<< "pin " << 50 + i;
}

/* ---------------------------- PWM ---------------------------- */

class LinuxPwm : public temp_tree {
protected:
	fs::path chip;
	void SetUp() override
	{
		temp_tree::SetUp();
		chip = root / "pwmchip1";
		// The chip folder and its export file must be there before a test registers a channel.
		fs::create_directory(chip);
		put(chip / "export", "");
		ASSERT_EQ(lpwm_init(), 0);
	}
	void TearDown() override
	{
		lpwm_close();
		temp_tree::TearDown();
	}
	// Each file starts as "77", a value none of the tests expect to read back, so a file the
	// module did not write stands out.
	fs::path channel_dir(int channel)
	{
		fs::path d = chip / ("pwm" + std::to_string(channel));
		fs::create_directory(d);
		for (const char *f : {"duty_cycle", "period", "enable"})
			put(d / f, "77");
		return d;
	}
};

TEST(LinuxPwmDown, WithoutRegistryEveryCallFails)
{
	EXPECT_EQ(lpwm_register_channel(nullptr, 0, 1000, 0, 1000), -1);
	EXPECT_EQ(lpwm_set_pwm_duty(0, 50), -1);
}

TEST_F(LinuxPwm, RegisteringExportsSetsThePeriodAndEnablesAtDutyZero)
{
	fs::path d = channel_dir(3);
	ASSERT_EQ(lpwm_register_channel(chip.c_str(), 3, 1000000, 100, 900), 0);
	EXPECT_EQ(slurp(chip / "export"), "3");
	EXPECT_EQ(slurp(d / "period"), "1000000");
	EXPECT_EQ(slurp(d / "enable"), "1");
	EXPECT_EQ(slurp(d / "duty_cycle").substr(0, 1), "0");
	/* Again, with other numbers: nothing changes. */
	put(chip / "export", "");
	// Accepted with 0 but without effect: the export file stays empty and the period is still the
	// first one.
	EXPECT_EQ(lpwm_register_channel(chip.c_str(), 3, 5, 1, 2), 0);
	EXPECT_EQ(slurp(chip / "export"), "");
	EXPECT_EQ(slurp(d / "period"), "1000000");
	EXPECT_EQ(lpwm_init(), 0) << "a second init keeps the channels";
	ASSERT_EQ(lpwm_set_pwm_duty(3, 50), 0);
	// 50 percent of the range 100 to 900 is 100 + 800 * 50 / 100 = 500; the 1 to 2 range of the
	// second registration was not taken over.
	EXPECT_EQ(slurp(d / "duty_cycle"), "500");
}

TEST_F(LinuxPwm, DutyPercentMapsOntoTheChannelRange)
{
	fs::path d = channel_dir(0);
	ASSERT_EQ(lpwm_register_channel(chip.c_str(), 0, 1000, 100, 900), 0);
	// The level is low + (high - low) * percent / 100: 1 gives 100 + 8 = 108 and 25 gives 300.
	// Zero is the exception and writes 0, not the lower bound of 100.
	struct {
		int percent;
		const char *written;
	} const cases[] = {{50, "500"}, {0, "0"}, {100, "900"}, {1, "108"}, {99, "892"}, {25, "300"}};
	for (const auto &c : cases) {
		ASSERT_EQ(lpwm_set_pwm_duty(0, c.percent), 0) << c.percent;
		EXPECT_EQ(slurp(d / "duty_cycle"), c.written) << c.percent;
	}
	EXPECT_EQ(lpwm_set_pwm_duty(1, 50), -1) << "channel never registered";
}

TEST_F(LinuxPwm, ReloadFileIsPokedWhenTheChipHasOne)
{
	fs::path d = channel_dir(2);
	// Present before registration and starting at 0, so the 1 found later was written by the
	// module.
	put(d / "reload", "0");
	ASSERT_EQ(lpwm_register_channel(chip.c_str(), 2, 1000, 0, 1000), 0);
	ASSERT_EQ(lpwm_set_pwm_duty(2, 10), 0);
	// The range here is 0 to 1000, so 10 percent is 100.
	EXPECT_EQ(slurp(d / "duty_cycle"), "100");
	EXPECT_EQ(slurp(d / "reload"), "1");
}

TEST_F(LinuxPwm, RefusedRegistrations)
{
	// Only channel 4 has a folder: its first refusal comes from the period of 0, while channel 5
	// fails for lack of files.
	channel_dir(4);
	EXPECT_EQ(lpwm_register_channel(chip.c_str(), 4, 0, 0, 100), -1) << "period 0";
	EXPECT_EQ(lpwm_register_channel(chip.c_str(), 5, 1000, 0, 100), -1) << "no duty file";
	EXPECT_EQ(lpwm_set_pwm_duty(5, 10), -1);
	EXPECT_EQ(lpwm_register_channel(chip.c_str(), 4, 1000, 0, 100), 0) << "a refusal kept nothing";
}

} // namespace
