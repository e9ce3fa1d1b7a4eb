// The image functions of the light outputs over a real digital-I/O engine
// (fake pins), the keys each function is set from, the re-apply orders,
// the shutter list as JSON (read back by jq), and the day/night rules.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "camd/day_night.h"
#include "camd/ipcam_image_quality.h"
#include "camd/irled.h"
#include "common_functions/common_log.h"
#include "component/events/daynight_notify.h"
#include "component/events/event_manager.h"
#include "component/events/eventm_digital_io.h"
#include "component/hal-ambarella/amba_video_setting.h"
#include "component/img_function_registry/img_function_registry.h"
#include "platform/platform.h"
#include "tests/lib/running_test_clock.h"

namespace {

/* ------------------------------ fake pins ------------------------------ */

struct pin_write {
	int32_t trigger_type;
	int32_t index;
	int32_t status;
	int32_t value;
};

// Guards g_pins. The engine calls record_write while it runs, so the helpers below take this lock
// for each access to the list.
std::mutex g_pins_lock;
std::vector<pin_write> g_pins;

// Serves as the set_status_call of both hardware rows in start(). It keeps status and value side
// by side, because a switched pin shows its change in status and a dimmed one in value, and the
// tests tell the two apart by that.
int32_t record_write(emdio_io_param *p, void *)
{
	std::lock_guard lk(g_pins_lock);
	g_pins.push_back({p->trigger_type, p->index, p->reading.status, p->reading.value});
	return 0;
}

// Needed twice: SetUp drops what an earlier test left in the global list, and start() drops what
// the engine wrote while coming up, so a test sees just the writes it caused.
void forget_writes()
{
	std::lock_guard lk(g_pins_lock);
	g_pins.clear();
}

// Returns a copy in the order of writing, so back() is the latest write and the caller can look at
// it without the lock. The copy is empty when the output was not written, so check that before
// calling back().
std::vector<pin_write> writes_to(int32_t type, int32_t index)
{
	std::lock_guard lk(g_pins_lock);
	std::vector<pin_write> out;
	for (const pin_write &w : g_pins)
		if (w.trigger_type == type && w.index == index)
			out.push_back(w);
	return out;
}

// Builds one catalogue row from a zeroed entry, so the fields not set here are 0. The name has to
// match a key of the model_100 section that start() writes, as that is what ties the row to its
// pin.
emdio_catalogue_entry output(const char *name, uint16_t type, uint16_t index)
{
	emdio_catalogue_entry e{};
	e.direction = EMDIO_OUTPUT;
	snprintf(e.name, sizeof e.name, "%s", name);
	e.trigger_type = type;
	e.index = index;
	e.working_mode = 1;
	return e;
}

/* model 100's light outputs, with the IR LED on PWM or on a GPIO */
class LightOutputs : public ::testing::Test {
protected:
	// mkdtemp replaces the X characters in place, so this must be a writable array. Each test gets
	// a new fixture object and with it a fresh template.
	char dir[64] = "/tmp/img_quality_test.XXXXXX";
	std::string path;

	void SetUp() override
	{
		g_log_threshold = 0;
		forget_writes();
		ASSERT_TRUE(mkdtemp(dir));
		path = std::string(dir) + "/hw.conf";
		ASSERT_EQ(emtrigger_init(nullptr), 0);
	}
	// Closes in the reverse order of setting up: image functions, digital I/O, then the triggers.
	// The file goes before its directory, as rmdir removes only an empty one.
	void TearDown() override
	{
		img_quality_close();
		emdio_close();
		emtrigger_close();
		unlink(path.c_str());
		rmdir(dir);
	}
	// Called by each test rather than by SetUp, because the text for ir_led_1 decides the kind of
	// pin: "pwm-0,1,0" gives a dimmable LED, "gpio-35,1,0" a switched one. The IR-cut and the
	// white LED stay on GPIO in both cases.
	void start(const char *ir_led)
	{
		// The stream is a temporary, so the file is flushed and closed at the end of this
		// statement, before emdio_init reads it.
		std::ofstream(path) << "[model_100]\nir_cut_filter_out = gpio-33,1,0\nwhite_led = gpio-34,1,0\n"
				    << "ir_led_1 = " << ir_led << "\n";
		const emdio_catalogue_entry catalogue[] = {output("ir_led_1", EMDIO_IR_LED, 0),
							   output("ir_cut_filter_out", EMDIO_IR_CUT, 0),
							   output("white_led", EMDIO_WHITE_LED, 1)};
		ASSERT_EQ(emdio_init(path.c_str(), "model_100", catalogue, 3, 32, 0, nullptr), 0);
		// One row for each hardware type that hw.conf can name here, GPIO and PWM. Both lead to
		// record_write, so no real pin is touched whichever way the LED is wired.
		emdio_hw_default rows[2];
		for (int32_t i = 0; i < 2; i++)
			rows[i] = {.hw_type = i == 0 ? IO_TYPE_GPIO : IO_TYPE_PWM, .debounce = 3, .poll_ms = 20,
				   .get_status_call = nullptr, .set_status_call = record_write, .set_mode_call = nullptr,
				   .user = nullptr, .io_final_action_call = nullptr};
		ASSERT_EQ(emdio_set_hw_default(rows, 2), 0);
		ASSERT_EQ(emdio_run(), 0);
		ASSERT_EQ(img_quality_init(nullptr), 0);
		forget_writes();
	}
};

TEST_F(LightOutputs, PwmLedGetsTheValueAndIrCutTheState)
{
	start("pwm-0,1,0");
	// Both start at 0, so the -1 expected before the first set can only come from the getter.
	uint32_t p1 = 0;
	int32_t p2 = 0;
	ASSERT_EQ(img_function_get(0, IMG_FUNCTION_IRLED, &p1, &p2), 0);
	EXPECT_EQ(p2, -1) << "before any set";
	ASSERT_EQ(img_function_get(0, IMG_FUNCTION_WHITE_LED, &p1, &p2), 0);
	EXPECT_EQ(p2, -1) << "before any set";
	ASSERT_EQ(img_function_get(0, IMG_FUNCTION_IRCUT, &p1, &p2), 0);
	EXPECT_EQ(p2, -1) << "before any set";

	ASSERT_EQ(img_function_set(0, IMG_FUNCTION_IRLED, 0, 40, 1), 0);
	std::vector<pin_write> w = writes_to(EMDIO_IR_LED, 0);
	ASSERT_FALSE(w.empty());
	EXPECT_EQ(w.back().value, 40) << "set value 40";
	EXPECT_EQ(w.back().status, EMDIO_NO_CHANGE) << "a dimmable LED is not switched";
	EXPECT_EQ(irled_get_hw_type(0), IO_TYPE_PWM);
	ASSERT_EQ(img_function_get(0, IMG_FUNCTION_IRLED, &p1, &p2), 0);
	EXPECT_EQ(p1, 1u);
	EXPECT_EQ(p2, 40);

	// The IR-cut goes to 1 first so that the following 0 is a real change. That is why at least
	// two writes are expected, with the last one inactive.
	ASSERT_EQ(img_function_set(0, IMG_FUNCTION_IRCUT, 0, 1, 1), 0);
	ASSERT_EQ(img_function_set(0, IMG_FUNCTION_IRCUT, 0, 0, 1), 0);
	w = writes_to(EMDIO_IR_CUT, 0);
	ASSERT_GE(w.size(), 2u);
	EXPECT_EQ(w.back().status, 0) << "IRCUT 0: inactive";
	ASSERT_EQ(img_function_get(0, IMG_FUNCTION_IRCUT, &p1, &p2), 0);
	EXPECT_EQ(p1, 1u);
	EXPECT_EQ(p2, 0);

	/* Model 100's white LED is output (210, 1). */
	ASSERT_EQ(img_function_set(0, IMG_FUNCTION_WHITE_LED, 0, 1, 1), 0);
	w = writes_to(EMDIO_WHITE_LED, 1);
	ASSERT_FALSE(w.empty());
	EXPECT_EQ(w.back().status, 1);

	/* The far and near groups and the second key set have no output here. */
	for (uint32_t type : {IMG_FUNCTION_IRLEDFAR, IMG_FUNCTION_IRLEDNEAR, IMG_FUNCTION_IRLED2, IMG_FUNCTION_BRIGHTNESS})
		EXPECT_EQ(img_function_set(0, type, 0, 1, 1), -1) << img_function_name(type);
}

// The same set value of 40 as on PWM, but here the pin only goes active while the level is
// remembered beside it: the write carries status 1 and irled_get_status still answers 40.
TEST_F(LightOutputs, GpioLedIsSwitchedAndEventActionsAreTimed)
{
	start("gpio-35,1,0");
	ASSERT_EQ(img_function_set(0, IMG_FUNCTION_IRLED, 0, 40, 1), 0);
	std::vector<pin_write> w = writes_to(EMDIO_IR_LED, 0);
	ASSERT_FALSE(w.empty());
	EXPECT_EQ(w.back().status, 1) << "active (a switched pin carries no level)";
	int32_t value = 0;
	ASSERT_EQ(irled_get_status(0, &value), 0);
	EXPECT_EQ(value, 40);
	ASSERT_EQ(img_function_set(0, IMG_FUNCTION_IRLED, 0, 0, 1), 0);
	// back() needs no emptiness check here: the list already held a write above and nothing has
	// cleared it since.
	EXPECT_EQ(writes_to(EMDIO_IR_LED, 0).back().status, 0);
	// The first argument is the LED number. The catalogue has just ir_led_1, which is number 0, so
	// 1 has no output behind it and 2 is refused as a number.
	EXPECT_EQ(irled_set_status_by_time(1, 1, 100, 500), -1) << "no second IR LED";
	EXPECT_EQ(irled_set_status_by_time(2, 1, 100, 500), -1) << "bad number";
	EXPECT_EQ(irled_set_status_by_time(0, 1, 100, 1000), 0) << "handed over without waiting";
}

/* ------------------------------ keys of a function ------------------------------ */

std::map<std::string, std::string> g_keys;

// A key that is not in the map answers -1 and leaves the buffer alone, which is how the "missing
// key" cases are made. A value that is too long is cut to the buffer and still terminated.
int32_t read_from_map(const char *key, char *buffer, int32_t size)
{
	auto it = g_keys.find(key);
	if (it == g_keys.end())
		return -1;
	snprintf(buffer, static_cast<size_t>(size), "%s", it->second.c_str());
	return 0;
}

// day picks the key ending, "day" for 1 and "night" for 0. hdr 1 picks the HDR keys where a
// function has them, while 0 and 2 use the plain ones. p1 is signed here so that a case can say
// -1, as WDR off does, although the reader returns it unsigned.
struct pair_case {
	const char *name;
	uint32_t type;
	int32_t day;
	int32_t hdr;
	std::map<std::string, std::string> keys;
	int32_t set; /* 0: set with p1/p2, -1: nothing set */
	int32_t p1;
	int32_t p2;
};

TEST(ImageQualityKeys, EachFunctionReadsItsKeys)
{
	// Contrast and defog share their two keys and each carries the other's value in p1: with
	// contrast 7 and defog 2, contrast is set with (2, 7) and defog with (7, 2).
	const pair_case cases[] = {
		/* typical */
		{"brightness by day", IMG_FUNCTION_BRIGHTNESS, 1, 0, {{"image.brightnessday", "60"}, {"image.brightnessnight", "40"}}, 0, 1, 60},
		{"brightness by night", IMG_FUNCTION_BRIGHTNESS, 0, 0, {{"image.brightnessday", "60"}, {"image.brightnessnight", "40"}}, 0, 1, 40},
		{"IR LED by night", IMG_FUNCTION_IRLED, 0, 0, {{"image.irlednight", "80"}}, 0, 0, 80},
		{"IR-cut by day", IMG_FUNCTION_IRCUT, 1, 0, {{"image.ircutday", "1"}}, 0, 0, 1},
		{"white LED by night", IMG_FUNCTION_WHITE_LED, 0, 0, {{"image.white.lednight", "30"}}, 0, 0, 30},
		{"colour mode night", IMG_FUNCTION_COLORMODE, 0, 0, {{"image.color.modenight", "night"}}, 0, 1, 0},
		{"colour mode other text", IMG_FUNCTION_COLORMODE, 1, 0, {{"image.color.modeday", "color"}}, 0, 0, 0},
		{"mirror and flip", IMG_FUNCTION_FLIP, 1, 0, {{"image.mirror", "1"}, {"image.flip", "0"}}, 0, 1, 0},
		{"contrast: defog first", IMG_FUNCTION_CONSTRAST, 1, 0, {{"image.contrastday", "7"}, {"image.defogday", "2"}}, 0, 2, 7},
		{"defog: contrast first", IMG_FUNCTION_DEFOG, 1, 0, {{"image.contrastday", "7"}, {"image.defogday", "2"}}, 0, 7, 2},
		{"shutter min and max", IMG_FUNCTION_SHUTTER, 0, 0, {{"image.shutter.minnight", "30"}, {"image.shutter.maxnight", "8000"}}, 0, 30, 8000},
		{"load IQ by day without setting", IMG_FUNCTION_LOADIQ, 1, 0, {}, 0, 1, 1},
		/* the odd rules */
		{"WDR off", IMG_FUNCTION_WDR, 1, 0, {{"image.wdrday", "off"}}, 0, -1, 0},
		{"WDR auto", IMG_FUNCTION_WDR, 1, 0, {{"image.wdrday", "auto"}}, 0, 0, 0},
		{"WDR level", IMG_FUNCTION_WDR, 1, 0, {{"image.wdrday", "3"}}, 0, 1, 3},
		{"sense-up off", IMG_FUNCTION_SENSEUP, 0, 0, {{"image.senseupnight", "off"}}, 0, 1, -1},
		{"AWB auto carries the IR-cut", IMG_FUNCTION_AWB_MODE, 1, 0, {{"image.awb.modeday", "auto"}, {"image.ircutday", "1"}}, 0, 0, 1},
		{"AWB manual", IMG_FUNCTION_AWB_MODE, 1, 0, {{"image.awb.modeday", "manual"}}, 0, 1, 0},
		{"red gain not set in auto", IMG_FUNCTION_AWB_RGAIN, 1, 0, {{"image.awb.modeday", "auto"}, {"image.awb.rgainday", "9"}}, -1, 0, 0},
		{"blue gain in manual", IMG_FUNCTION_AWB_BGAIN, 1, 0, {{"image.awb.modeday", "manual"}, {"image.awb.bgainday", "9"}}, 0, 1, 9},
		{"contrast auto strength 0", IMG_FUNCTION_CONSTRAST_AUTO, 1, 0, {{"image.contrastautostrength", "0"}, {"image.contrastday", "6"}}, 0, 0, 6},
		{"contrast auto strength", IMG_FUNCTION_CONSTRAST_AUTO, 1, 0, {{"image.contrastautostrength", "4"}}, 0, 1, 4},
		/* HDR mode 1 */
		{"HDR contrast keys", IMG_FUNCTION_CONSTRAST, 1, 1, {{"image.contrastday", "7"}, {"image.hdr.contrastday", "9"}, {"image.hdr.defogday", "1"}}, 0, 1, 9},
		{"HDR long shutter", IMG_FUNCTION_SHUTTER, 1, 1, {{"image.long.shutter.minday", "25"}, {"image.long.shutter.maxday", "100"}}, 0, 25, 100},
		{"HDR P-iris", IMG_FUNCTION_PIRIS_MAX, 1, 1, {{"image.piris.minday", "3"}, {"image.piris.maxday", "8"}}, 0, 0, 0},
		{"HDR mode 2 keeps plain keys", IMG_FUNCTION_BRIGHTNESS, 1, 2, {{"image.brightnessday", "60"}, {"image.hdr.brightnessday", "10"}}, 0, 1, 60},
		/* missing and bad */
		{"missing key reads 0", IMG_FUNCTION_IRLED, 1, 0, {}, 0, 0, 0},
		{"not a number reads 0", IMG_FUNCTION_EV, 1, 0, {{"image.evday", "ab"}}, 0, 0, 0},
		{"one-push is never set", IMG_FUNCTION_AWB_ONEPUSH, 1, 0, {}, -1, 0, 0},
		{"EIS is never set", IMG_FUNCTION_EIS, 1, 0, {}, -1, 0, 0},
		{"type 38", IMG_FUNCTION_MAX, 1, 0, {}, -1, 0, 0},
	};
	img_quality_set_key_reader(read_from_map);
	for (const pair_case &c : cases) {
		// Replaces the whole map, so no key of the previous case can answer for this one.
		g_keys = c.keys;
		// No case expects 12345, so an output that the reader forgets to fill fails the comparison
		// below. When nothing is to be set the two outputs are not looked at.
		uint32_t p1 = 12345;
		int32_t p2 = 12345;
		ASSERT_EQ(img_quality_read_function(c.type, c.day, c.hdr, -1, &p1, &p2, nullptr), c.set) << c.name;
		if (c.set == 0) {
			EXPECT_EQ(static_cast<int32_t>(p1), c.p1) << c.name;
			EXPECT_EQ(p2, c.p2) << c.name;
		}
	}
	// Takes the map reader out again so that it does not stay installed for later tests.
	img_quality_set_key_reader(nullptr);
}

/* ------------------------------ re-apply orders ------------------------------ */

std::vector<std::pair<uint32_t, uint32_t>> g_applied;

// Stands in as the setter of every function and notes type and p1 in the order of the calls.
// Returning 0 reports the set as done.
int32_t record_apply(int32_t, uint32_t type, uint32_t *p1, int32_t *)
{
	g_applied.emplace_back(type, *p1);
	return 0;
}

// The mode is read from trigger 15, where 0 is night and 1 is day. The test changes that trigger
// and compares which functions the callback applies and in what order.
TEST(ImageQualityOrders, NightStartsWithMonochromeAndEveryHandlerIsReachedEachTime)
{
	g_log_threshold = 0;
	ASSERT_EQ(emtrigger_init(nullptr), 0);
	ASSERT_EQ(img_quality_init(nullptr), 0);
	// Registered after img_quality_init, so the recorder is the last handler put in for each type
	// from 1 to IMG_FUNCTION_MAX - 1.
	for (uint32_t type = 1; type < IMG_FUNCTION_MAX; type++)
		ASSERT_EQ(img_function_register(0, type, nullptr, record_apply), 0);
	ASSERT_EQ(emtrigger_register(15, 0, 0), 0);
	ASSERT_EQ(TriggerH(15, 0, TRIGGER_KIND_ONOFF, 0, 0, 0, nullptr, 0, 0, 0), 0);
	g_keys = {{"image.color.modenight", "night"}, {"image.awb.modenight", "manual"}};
	img_quality_set_key_reader(read_from_map);
	// The same object is passed as both settings, so there is no difference between them to react
	// to, and the sets have to come all the same.
	video_setting setting{};
	setting.sensor_count = 1;
	img_quality_update_service_callback(&setting, &setting, 0, nullptr);
	EXPECT_TRUE(g_applied.empty()) << "phase 0 does nothing";
	img_quality_update_service_callback(&setting, &setting, 1, nullptr);
	// 30 sets, fewer than the types registered above, since some functions are not set from keys
	// at all, such as one-push and EIS in the key cases.
	ASSERT_EQ(g_applied.size(), 30u);
	EXPECT_EQ(g_applied[0].first, IMG_FUNCTION_COLORMODE);
	EXPECT_EQ(g_applied[0].second, 1u) << "monochrome";
	EXPECT_EQ(g_applied[25].first, IMG_FUNCTION_IRCUT) << "the IR-cut late by night";
	/* The values did not change, but every set is forced. */
	img_quality_update_service_callback(&setting, &setting, 1, nullptr);
	EXPECT_EQ(g_applied.size(), 60u);

	// Cleared so that the positions checked below count from the start of the day pass. Only
	// trigger 15 changes in between; the keys stay as they were.
	g_applied.clear();
	ASSERT_EQ(TriggerH(15, 0, TRIGGER_KIND_ONOFF, 1, 0, 0, nullptr, 0, 0, 0), 0);
	img_quality_update_service_callback(&setting, &setting, 1, nullptr);
	ASSERT_EQ(g_applied.size(), 30u);
	// Position matters as well as membership: these six types must be the first six sets, in this
	// order.
	const std::array<uint32_t, 6> lights_first = {12, 13, 14, 15, 16, 17};
	for (size_t i = 0; i < lights_first.size(); i++)
		EXPECT_EQ(g_applied[i].first, lights_first[i]) << "by day the light outputs and IR-cut first";
	img_quality_set_key_reader(nullptr);
	img_quality_close();
	emtrigger_close();
}

/* ------------------------------ shutter list ------------------------------ */

std::string jq(const std::string &json, const char *filter)
{
	// The document goes to jq through a file, so its quotes and odd bytes never meet the shell.
	// Only the filter does, inside single quotes, so a filter must not contain a single quote
	// itself.
	char path[] = "/tmp/shutter_json_XXXXXX";
	int fd = mkstemp(path);
	EXPECT_GE(fd, 0);
	EXPECT_EQ(write(fd, json.data(), json.size()), static_cast<ssize_t>(json.size()));
	close(fd);
	std::string cmd = std::string("jq -r '") + filter + "' " + path + " 2>&1";
	FILE *p = popen(cmd.c_str(), "r");
	std::string out;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, p)) > 0)
		out.append(buf, n);
	// jq exits with an error on text that is not JSON, so each call also checks that the whole
	// document parses. Its message is in the output because stderr is joined to it.
	EXPECT_EQ(pclose(p), 0) << out;
	unlink(path);
	// jq ends its output with a newline, which would spoil the comparisons. A value that itself
	// ends in newlines would lose them here too.
	while (!out.empty() && out.back() == '\n')
		out.pop_back();
	return out;
}

class ShutterList : public ::testing::Test {
protected:
	char path[64] = "/tmp/shutter_conf_XXXXXX";
	// mkstemp is used for a unique name and an existing empty file. The descriptor is closed at
	// once, as write() opens the path again by name.
	void SetUp() override
	{
		int fd = mkstemp(path);
		ASSERT_GE(fd, 0);
		close(fd);
	}
	void TearDown() override { unlink(path); }
	// Replaces the whole content, and the temporary stream closes the file before the call
	// returns, so the list can be built straight after it.
	void write(const std::string &text) { std::ofstream(path) << text; }
};

TEST_F(ShutterList, ExactTextOfTwoEntriesAndTheEmptyList)
{
	write("[shutter_range_info]\n"
	      "hdr_shutter_pal_1 = auto, 25~1000/1000~8000, Auto\n"
	      "hdr_shutter_pal_2 = fixed, 25~25/2000~2000,\n"
	      "hdr_shutter_ntsc_1 = auto, 30~1000/1000~8000, NTSC\n");
	// TV system 1 takes the pal lines and leaves the ntsc one out. In "25~1000/1000~8000" the pair
	// before the slash is the long shutter, max 25 and min 1000, and the pair after it the short
	// one, max 1000 and min 8000. The second line has an empty label, so its mode "fixed" becomes
	// the description.
	EXPECT_EQ(img_quality_build_shutter_list(path, 1),
		  "{\r\n  \"list\":\r\n\t[\r\n"
		  "\t\t{\r\n\t\t \"describe\" : \"Auto\",\r\n \t   \"mode\" : \"auto\",\r\n\t\t \"long_shutter_max\" : 25,\r\n"
		  " \t   \"long_shutter_min\" : 1000,\r\n\t\t \"short_shutter_max\" : 1000,\r\n\t\t\"short_shutter_min\" : 8000\r\n\t\t},\r\n"
		  "\t\t{\r\n\t\t \"describe\" : \"fixed\",\r\n \t   \"mode\" : \"fixed\",\r\n\t\t \"long_shutter_max\" : 25,\r\n"
		  " \t   \"long_shutter_min\" : 25,\r\n\t\t \"short_shutter_max\" : 2000,\r\n\t\t\"short_shutter_min\" : 2000\r\n\t\t}"
		  "\r\n    ]\r\n}\r\n");
	// An unknown TV system and a file that cannot be opened both give this text, so a reader of
	// the list gets valid JSON with no entries rather than an empty reply.
	const std::string empty = "{\r\n  \"list\":\r\n\t[\r\n\r\n    ]\r\n}\r\n";
	for (int32_t tv : {2, -1})
		EXPECT_EQ(img_quality_build_shutter_list(path, tv), empty) << "TV system " << tv;
	EXPECT_EQ(img_quality_build_shutter_list("/nonexistent/common.conf", 0), empty);
	EXPECT_EQ(jq(empty, ".list | length"), "0");
}

TEST_F(ShutterList, HundredEntriesWithAwkwardLabelsStayJson)
{
	std::string text = "[shutter_range_info]\n";
	std::vector<std::string> labels;
	for (int n = 1; n <= 100; n++) {
		// About 400 characters for each of 97 labels makes a document of well over 38000 bytes.
		// The first three labels are replaced below by a quote and backslash, control and
		// non-UTF-8 bytes, and valid UTF-8.
		std::string label(400, 'x');
		label += " #" + std::to_string(n);
		if (n == 1)
			label = "say \"cheese\" \\ back";
		if (n == 2)
			label = "tab\there \x01 bell\x07 and bytes \xff\xfe end";
		if (n == 3)
			label = "caf\xc3\xa9 \xe2\x82\xac";
		labels.push_back(label);
		text += "hdr_shutter_ntsc_" + std::to_string(n) + " = auto, 30~8000/100~1000, " + label + "\n";
	}
	write(text);
	// TV system 0 selects the ntsc lines. jq counts from 0, so entry n of the file is list[n - 1]
	// and labels[99] is the hundredth.
	const std::string json = img_quality_build_shutter_list(path, 0);
	EXPECT_GT(json.size(), 4096u) << "longer than the old fixed buffer";
	EXPECT_EQ(jq(json, ".list | length"), "100");
	EXPECT_EQ(jq(json, ".list[0].describe"), "say \"cheese\" \\ back");
	EXPECT_EQ(jq(json, ".list[2].describe"), "caf\xc3\xa9 \xe2\x82\xac") << "UTF-8 passes unchanged";
	EXPECT_EQ(jq(json, ".list[1].describe | test(\"\\u0001\")"), "true") << "control characters escaped";
	EXPECT_EQ(jq(json, ".list[99].describe"), labels[99]);
	EXPECT_EQ(jq(json, ".list[99].short_shutter_min"), "1000");
}

TEST_F(ShutterList, BadLinesAreSkipped)
{
	write("[shutter_range_info]\n"
	      "hdr_shutter_pal_1 = auto, 25 1000/1000~8000, no tilde\n"
	      "hdr_shutter_pal_2 = auto, 1000~25/1000~8000, a above b\n"
	      "hdr_shutter_pal_3 = auto, 25~1000/1000~8000, " +
	      std::string(10240, 'L') +
	      "\n"
	      "hdr_shutter_pal_4 = flickerless, 50~1000/1000~8000, kept\n");
	// The first line lacks a tilde and the second has 1000 above 25, so both must go. The line
	// with a label of 10240 characters may be kept or dropped, which is why one or two entries are
	// accepted.
	const std::string json = img_quality_build_shutter_list(path, 1);
	const std::string n = jq(json, ".list | length");
	EXPECT_TRUE(n == "1" || n == "2") << n;
	// The last entry must be the good line after the bad ones, which shows that a bad line does
	// not end the reading.
	EXPECT_EQ(jq(json, ".list[-1].describe"), "kept");
	EXPECT_EQ(jq(json, "[.list[].describe | select(test(\"no tilde|a above b\"))] | length"), "0");
}

/* ------------------------------ day/night rules ------------------------------ */

TEST(DayNightRules, ScheduleTimes)
{
	// The result is seconds since midnight, with the last two digits as minutes: "0630" is 6 *
	// 3600 + 30 * 60 = 23400 and "5" is five minutes, 300. "2400" is accepted as the end of the
	// day, while 2460 fails on its minutes. Signs, leading spaces, an empty text and five digits
	// give -1.
	const std::pair<const char *, int32_t> cases[] = {
		{"0630", 23400}, {"630", 23400}, {"1800", 64800}, {"0000", 0},	 {"2400", 86400}, {"5", 300},
		{"2500", -1},	 {"2460", -1},	 {"0061", -1},	  {"ab", -1},	 {"", -1},	  {"12345", -1},
		{"-100", -1},	 {" 630", -1},
	};
	for (const auto &[text, want] : cases)
		EXPECT_EQ(daynight_parse_hhmm(text), want) << "\"" << text << "\"";
}

// The first setting is the mode: 0 follows the light, 1 is fixed day, 2 fixed night and 3 the
// schedule. The last two are the start of day and of night in seconds, where -1 stands for a time
// that did not parse.
struct rule_case {
	const char *name;
	daynight_settings settings;
	int32_t load_flag;
	int32_t sensor;
	std::array<int32_t, DAYNIGHT_RULES> enabled;
};

// The rules come in pairs, the even one switching to day and the odd one to night: 0 and 1 for a
// lux sensor, 2 and 3 for a light input, 4 and 5 for a fixed mode, 6 and 7 for the schedule. All
// eight are built every time, and the settings and the sensor decide which are enabled.
TEST(DayNightRules, EnabledFamiliesTimingsAndWindows)
{
	const rule_case cases[] = {
		{"lux sensor", {0, 2, 3, 1, 23400, 64800}, 0, IO_TYPE_LIGHT_SENSOR_CG5251, {1, 1, 0, 0, 0, 0, 0, 0}},
		{"light input", {0, 2, 3, 1, 23400, 64800}, 0, IO_TYPE_GPIO, {0, 0, 1, 1, 0, 0, 0, 0}},
		{"no sensor", {0, 2, 3, 1, 23400, 64800}, 0, -1, {0, 0, 0, 0, 0, 0, 0, 0}},
		{"fixed day", {1, 2, 3, 1, 23400, 64800}, 0, IO_TYPE_LIGHT_SENSOR_CG5251, {0, 0, 0, 0, 1, 0, 0, 0}},
		{"fixed night", {2, 2, 3, 1, 23400, 64800}, 0, IO_TYPE_LIGHT_SENSOR_CG5251, {0, 0, 0, 0, 0, 1, 0, 0}},
		{"schedule", {3, 2, 3, 1, 23400, 64800}, 1, IO_TYPE_LIGHT_SENSOR_CG5251, {0, 0, 0, 0, 0, 0, 1, 1}},
		{"schedule with a bad time", {3, 2, 3, 1, -1, 64800}, 0, -1, {0, 0, 0, 0, 0, 0, 0, 0}},
	};
	for (const rule_case &c : cases) {
		event_setting rules[DAYNIGHT_RULES];
		daynight_build_rules(&c.settings, c.load_flag, c.sensor, rules);
		for (int32_t i = 0; i < DAYNIGHT_RULES; i++) {
			const event_setting &e = rules[i];
			const event_condition &k = e.conditions[0];
			EXPECT_EQ(e.event_type, EVENT_TYPE_DAY_NIGHT);
			EXPECT_EQ(e.index, i);
			EXPECT_EQ(e.enable, c.enabled[i]) << c.name << " rule " << i;
			EXPECT_EQ(e.always_evaluated, 1);
			EXPECT_EQ(k.actions[0].action_type, i % 2 == 0 ? 16 : 17) << c.name << " rule " << i;
			/* Every rule waits for trigger 14 at 0: a forced mode holds them all. */
			bool manual = false;
			for (const event_trigger_condition &t : k.triggers)
				manual |= t.trigger_type == 14 && t.reference.status == 0 && t.comparator == 0;
			EXPECT_TRUE(manual) << c.name << " rule " << i;
		}
		// In milliseconds. With the load flag the wait is 500 and the hold 1500; without it a
		// dwell of 1 s gives 1000 and 2000. Rules 0 and 1 carry their times and thresholds even in
		// the cases where they are disabled.
		const int32_t t = c.load_flag ? 500 : c.settings.dwell * 1000;
		EXPECT_EQ(rules[1].conditions[0].triggers[0].duration, t) << c.name;
		EXPECT_EQ(rules[1].conditions[0].hold_time, c.load_flag ? 1500 : t + 1000) << c.name;
		EXPECT_EQ(rules[1].conditions[0].triggers[0].reference.value, c.settings.lux_dtn);
		EXPECT_EQ(rules[1].conditions[0].triggers[0].comparator, 5) << "level at or below";
		EXPECT_EQ(rules[0].conditions[0].triggers[0].reference.value, c.settings.lux_ntd);
		EXPECT_EQ(rules[0].conditions[0].triggers[0].comparator, 3) << "level at or above";
	}
	/* Day 06:30, night 18:00: day from 06:30 to 18:00. */
	daynight_settings s{3, 1, 3, 1, 23400, 64800};
	event_setting rules[DAYNIGHT_RULES];
	daynight_build_rules(&s, 0, -1, rules);
	// Only the hour is filled in. Noon is second 43200, between 23400 and 64800, so rule 6
	// applies; 20:00 is second 72000, past the start of night, so rule 7 does.
	struct tm noon{}, evening{};
	noon.tm_hour = 12;
	evening.tm_hour = 20;
	EXPECT_EQ(eventm_in_schedule(&rules[6].conditions[0], &noon, nullptr, 0, 0), 1) << "to day at noon";
	EXPECT_EQ(eventm_in_schedule(&rules[7].conditions[0], &noon, nullptr, 0, 0), 0);
	EXPECT_EQ(eventm_in_schedule(&rules[6].conditions[0], &evening, nullptr, 0, 0), 0);
	EXPECT_EQ(eventm_in_schedule(&rules[7].conditions[0], &evening, nullptr, 0, 0), 1) << "to night at 20:00";
}

TEST(DayNightSwitch, ForceHoldsAndCancelReloads)
{
	g_log_threshold = 0;
	ASSERT_EQ(emtrigger_init(nullptr), 0);
	ASSERT_EQ(eventm_init(1, [](event_fired_record *) {}, [](uint16_t, uint16_t) { return 0; }), 0);
	daynight_init(nullptr);
	EXPECT_EQ(emtrigger_get_status(14, 0), 0) << "reported off at start";
	EXPECT_EQ(emtrigger_get_status(15, 0), TRIGGER_STATUS_NONE) << "no mode before the first switch";
	// 0 is the answer for night and also for no mode at all; only trigger 15 tells the two apart.
	EXPECT_EQ(daynight_is_day_mode(), 0);
	daynight_reload_day_night_setting(1);
	EXPECT_EQ(eventm_count_events(EVENT_TYPE_DAY_NIGHT), DAYNIGHT_RULES);

	// The -1 reports the missing PTZ centre, yet the mode has changed all the same, as the next
	// check shows. The return value alone does not say whether the switch was made.
	EXPECT_EQ(daynight_set_day_night_mode(1, 0), -1) << "no PTZ centre";
	EXPECT_EQ(daynight_is_day_mode(), 1);
	daynight_force_day_night_mode(0);
	EXPECT_EQ(daynight_get_manual_state(), 1);
	EXPECT_EQ(daynight_is_day_mode(), 0);
	daynight_cancel_force_mode();
	EXPECT_EQ(daynight_get_manual_state(), 0);
	event_setting rule;
	ASSERT_EQ(eventm_get_event_setting(EVENT_TYPE_DAY_NIGHT, 1, &rule), 0);
	// The reload with flag 1 above gave this rule the short wait of 500 ms. Finding 1000 here
	// shows that cancelling the forced mode rebuilt the rules by itself, with the normal timing.
	EXPECT_EQ(rule.conditions[0].triggers[0].duration, 1000) << "a normal reload: the dwell (0 read, at least 1 s)";
	daynight_close();
	eventm_close();
	emtrigger_close();
}

// Atomic because the engine's callback counts it while the test polls it from its own thread.
std::atomic<int32_t> g_day_actions{0};

/* The rule engine acting on the day/night rules as the daemon's action
 * callback does (counting the day actions), over a bright scene on a lux
 * sensor; no settings store: light mode, dwell 1 s. */
void start_lit_scene()
{
	g_log_threshold = 0;
	ASSERT_EQ(emtrigger_init(nullptr), 0);
	ASSERT_EQ(eventm_init(
			  1,
			  [](event_fired_record *r) {
				  // A fired record holds the whole rule, so its condition index has to pick the
				  // action that belongs to what fired. The day action is counted before the switch
				  // is tried, which lets a test see a request even when the switch itself is held
				  // back.
				  const int32_t type = r->setting.conditions[r->condition].actions[0].action_type;
				  if (type == 16)
					  g_day_actions++;
				  if (type == 16 || type == 17)
					  daynight_set_day_night_mode(type == 16 ? 1 : 0, 0);
			  },
			  [](uint16_t, uint16_t) { return 0; }),
		  0);
	eventm_set_pause(0);
	daynight_init(nullptr);
	// The trigger is registered before its level is reported. The level of 500 is sent once and
	// not again, so after a forced mode the rules must act on a standing state and not on a new
	// change.
	ASSERT_EQ(emtrigger_register(EMDIO_LIGHT_SENSOR, 0, IO_TYPE_LUX_AMBA), 0);
	TriggerH(EMDIO_LIGHT_SENSOR, 0, TRIGGER_KIND_VALUE, 0, 500, 0, nullptr, 0, 0, 0);
	daynight_reload_day_night_setting(0);
}

/* After a forced mode is cancelled (as the WebSocket channel does, the
 * stored switch unchanged) the light level decides again within the
 * dwell, on the test clock: the engine's rules act on the trigger states
 * as the daemon's action callback does. */
TEST(DayNightSwitch, LightDecidesAgainAfterAForcedModeEnds)
{
	// Created before the scene starts its engine and, as a local, destroyed after everything has
	// been closed at the end of the test.
	running_test_clock clock(running_test_clock::live_threads);
	start_lit_scene();
	daynight_set_day_night_mode(0, 1); /* night at start */
	// Polls every 50 ms up to the limit and reads the mode once more at the end, so a switch in
	// the last interval still counts.
	auto day_within = [](int64_t us) {
		const int64_t until = plat_mono_us() + us;
		while (daynight_is_day_mode() != 1 && plat_mono_us() < until)
			plat_sleep_us(50000);
		return daynight_is_day_mode() == 1;
	};
	ASSERT_TRUE(day_within(5000000)) << "the light decides at first";
	// The second round shows that a cancelled forced mode leaves nothing behind that would stop
	// the next one from holding or from ending.
	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE(round);
		daynight_force_day_night_mode(0);
		// A reload rebuilds the rules, and the forced night must survive that too. The 3 s that
		// follow are longer than the dwell of 1 s, so a rule that was not held would have switched
		// to day by then.
		daynight_reload_day_night_setting(0);
		plat_sleep_us(3000000);
		EXPECT_EQ(daynight_is_day_mode(), 0) << "forced night holds";
		daynight_cancel_force_mode();
		EXPECT_TRUE(day_within(3000000)) << "the light decides again within the dwell";
	}
	eventm_close();
	daynight_close();
	emtrigger_close();
}

/* A switch the rules ask for while a video-setting update runs is made once
 * the update ends, not dropped: the rule that asked would not ask again
 * while the light stays, and the mode would stay where a cancelled forced
 * mode left it. The settings store is a stand-in whose update the test
 * holds. */
std::atomic<int32_t> g_store_updating{0};

int32_t store_open() { return 1; }
int32_t store_updating() { return g_store_updating.load(); }
void store_lock_applied(video_setting *) {}
void store_unlock() {}
// A store that is open but holds no settings: locking leaves the caller's setting as it was passed
// in and unlocking does nothing. Only the updating flag has an effect, and the test sets it.
const daynight_store_ops k_updating_store = {.is_open = store_open,
					     .is_updating = store_updating,
					     .lock_applied = store_lock_applied,
					     .unlock_listeners = store_unlock};

TEST(DayNightSwitch, ASwitchDuringAnUpdateIsMadeWhenTheUpdateEnds)
{
	running_test_clock clock(running_test_clock::live_threads);
	// Attached before start_lit_scene, so the day/night code has the store from its initialisation
	// on, and detached only after daynight_close.
	daynight_attach_store(&k_updating_store);
	start_lit_scene();
	auto within = [](int64_t us, auto done) {
		const int64_t until = plat_mono_us() + us;
		while (!done() && plat_mono_us() < until)
			plat_sleep_us(50000);
		return done();
	};
	auto is_day = [] { return daynight_is_day_mode() == 1; };
	daynight_force_day_night_mode(0);
	ASSERT_EQ(daynight_is_day_mode(), 0) << "forced night";
	// Raised only after the forced night is in place, since a switch asked for during an update is
	// held back and the starting point would not be reached.
	g_store_updating = 1;
	// Taken before the cancel, so that day actions counted while the scene started are not
	// mistaken for the new request.
	const int32_t before = g_day_actions.load();
	daynight_cancel_force_mode();
	ASSERT_TRUE(within(5000000, [before] { return g_day_actions.load() > before; }))
		<< "the light asks for day within the dwell";
	// The request has been seen by now, so these 3 s give a switch time to slip through while the
	// flag is still up. Without the wait the check below could pass merely by being early.
	plat_sleep_us(3000000);
	EXPECT_EQ(daynight_is_day_mode(), 0) << "no switch while the update runs";
	g_store_updating = 0;
	EXPECT_TRUE(within(1000000, is_day)) << "day once the update has ended";
	eventm_close();
	daynight_close();
	daynight_attach_store(nullptr);
	emtrigger_close();
}

} // namespace
