// The light sensors on a board without camd: the CM3232 model on
// /dev/i2c-1 and the ADC's channel files, read through the drivers and
// through the smart-event system's light level (its own hardware
// configuration file names a CM3232 as the light sensor).
#include "component/devices/cm3232e.h"
#include "component/events/event_manager.h"
#include "component/devices/lightsensor_adc.h"
#include "component/events/smart_event.h"
#include "nvramd/nvram_client.h"
#include "tests/common_functions/bus_test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

/* board/ctl i2c 1 ... (the sensor's bus). */
void i2c(const std::string &args) { ctl("i2c 1 " + args); }

std::string byte(int v)
{
	char t[8];
	snprintf(t, sizeof t, "0x%02x", v & 0xFF);
	return t;
}

/* The count every reading gives from now on. */
void set_count(int count) { i2c("0x10 set 0x50 " + byte(count) + " " + byte(count >> 8)); }

/* Counts for the next readings, one each. */
void queue_counts(const std::vector<int> &counts)
{
	for (int c : counts)
		i2c("0x10 set 0x52 " + byte(c) + " " + byte(c >> 8));
}

/* Polls `ok` until it holds or a generous time has passed. */
bool eventually(const std::function<bool()> &ok)
{
	for (int i = 0; i < 300; i++) {
		if (ok())
			return true;
		std::this_thread::sleep_for(100ms);
	}
	return ok();
}

int32_t light_trigger() { return emtrigger_get_value(9, 0); }

TEST(Cm3232, ReadingsAgreeInPairs)
{
	ASSERT_EQ(cm3232_init(1, 3), 0);
	struct {
		const char *what;
		std::vector<int> counts;
		int32_t expected;
	} const cases[] = {
		{"second pair agrees", {1000, 1012, 1005, 1009}, 1009},
		{"first pair agrees", {400, 409}, 409},
		{"ten readings, no pair within 9", {100, 200, 100, 200, 100, 200, 100, 200, 100, 200}, -1},
		{"agreement in the last pair", {1, 50, 1, 50, 1, 50, 1, 50, 7, 7}, 7},
	};
	for (const auto &c : cases) {
		queue_counts(c.counts);
		EXPECT_EQ(cm3232_read_als(), c.expected) << c.what;
	}
	/* The queue is used up: readings come from the set count again. */
	set_count(321);
	EXPECT_EQ(cm3232_read_als(), 321);
	i2c("fail 1000");
	EXPECT_EQ(cm3232_read_als(), -1) << "a failed first reading";
	i2c("fail 0");
	EXPECT_EQ(cm3232_read_als(), 321);
	cm3232_free();
}

TEST(Cm3232, TypeAboveFiveFailsAfterShutdownAndReset)
{
	const size_t mark = journal_mark();
	EXPECT_EQ(cm3232_init(1, 6), -1);
	const std::string j = journal_since(mark);
	/* Shut down (0x01) and reset (0x41) were written, no integration code. */
	EXPECT_NE(j.find("0x10 flags 0x0000 write 00 01"), std::string::npos) << j;
	EXPECT_NE(j.find("0x10 flags 0x0000 write 00 41"), std::string::npos) << j;
	EXPECT_EQ(cm3232_init(1, 3), 0) << "a failed set-up is tried again";
	cm3232_free();
}

TEST(Adc, ChannelFiles)
{
	EXPECT_EQ(adc_register_adc(0), -1) << "no registry yet";
	ASSERT_EQ(adc_init(), 0);
	EXPECT_EQ(adc_get_value(2), 0) << "never registered";
	ctl("adc 2 1234");
	ASSERT_EQ(adc_register_adc(2), 0);
	EXPECT_EQ(adc_register_adc(2), 0) << "twice";
	EXPECT_EQ(adc_get_value(2), 1234);
	ctl("adc 2 7");
	EXPECT_EQ(adc_get_value(2), 7) << "each read from the start of the file";
	EXPECT_EQ(adc_register_adc(9), -1) << "no such channel";
	adc_close();
	EXPECT_EQ(adc_get_value(2), -1) << "after close";
}

TEST(SmartEventLight, Cm3232LevelsAndAFailedRead)
{
	{
		std::ofstream f("/etc/ipcam/default_nvram/hw_light_test.conf");
		f << "[common]\nlight_sensor_detect = cm3232-1\n";
	}
	set_count(750);
	nvram_client *client = nvramc_open();
	ASSERT_NE(client, nullptr);
	ASSERT_EQ(sevent_init(client, "hw_light_test.conf", nullptr, nullptr, nullptr), 0);
	EXPECT_EQ(sevent_get_light_level_max(), 99);
	struct {
		int count;
		int32_t level;
	} const cases[] = {{750, 50}, {1600, 100}, {0, 0}, {1499, 99}, {1500, 100}, {14, 0}, {15, 1}};
	for (const auto &c : cases) {
		set_count(c.count);
		EXPECT_EQ(sevent_get_light_level(), c.level) << c.count;
		EXPECT_TRUE(eventually([&] { return light_trigger() == c.level; }))
			<< "count " << c.count << ": trigger (9, 0) stays at " << light_trigger();
	}
	/* A sensor that cannot be read: full daylight for the trigger, -1 for
	 * the image pages' query. */
	set_count(750);
	ASSERT_TRUE(eventually([] { return light_trigger() == 50; }));
	i2c("fail 1000");
	EXPECT_EQ(sevent_get_light_level(), -1);
	EXPECT_TRUE(eventually([] { return light_trigger() == 100; })) << light_trigger();
	i2c("fail 0");
	EXPECT_TRUE(eventually([] { return light_trigger() == 50; })) << light_trigger();
	EXPECT_EQ(sevent_get_light_level(), 50);
	sevent_close();
	EXPECT_EQ(sevent_get_light_level(), -1) << "system down";
	nvramc_close(client);
}

} // namespace
