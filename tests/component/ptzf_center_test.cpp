// The PTZ centre: the module setting reader, loading the PTZ memory from a
// fixture store, the job dispatcher and regular check with fake handlers and
// modes, move completions, and the receive thread on a pseudo-terminal.
#include "component/ptzfc/ptzf_center.h"
#include "tests/component/ptzf_test_store.h"
#include "tests/lib/running_test_clock.h"
#include "tests/lib/test_serial_line.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common_functions/common_function.h"
#include "common_functions/job_queue.h"
#include "common_functions/uart_functions.h"

namespace {

bool wait_until(const std::function<bool()> &cond, int seconds = 20)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
	while (std::chrono::steady_clock::now() < end) {
		if (cond())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return cond();
}

/* ---- the setting reader ---- */

struct setting_case {
	const char *text;
	int32_t result, protocol = 0, kind = 0, port = 0, gpio = 0, high = 0;
};

TEST(PtzModuleSetting, Table)
{
	const setting_case cases[] = {
		{"Tavik_PT_VHN1857,RS485-1,gpio-23,high", 0, 1, 2, 1, 23, 1},
		{"tavik_pt_vhn1857,rs485-1,gpio-23,high", 0, 1, 2, 1, 23, 1},
		{" Tavik_PT_VHN1857 , RS485 - 1 , gpio - 23 , HIGH ", 0, 1, 2, 1, 23, 1},
		{"Tavik_R8146_30X_2M,Uart-2", 0, 13, 1, 2, -1, 0},
		{"Wonwoo_MM308,Uart-4,gpio-7,low", 0, 12, 1, 4, 7, 0},
		{"Amba,RS485-3", 0, 0, 2, 3, -1, 0},
		{"Tavik_PT_VHN1857", 0, 1, 0, 0, -1, 0},
		{"", 0, 0, 0, -1, -1, 0},
		{"Tavik_PT_VHN1857,Uart-1,pin-5,high", 0, 1, 1, 1, -1, 1},
		{"Tavik_PT_VHN1857,Dummy", -1},
		{"Tavik_PT_VHN1857,Serial-1", -1},
		{"Tavik_PT_VHN1857,Uart--1", -1},
		{"Tavik_PT_VHN1857,Uart-x", -1},
		{"Tavik_Unknown,Uart-1", -1},
		{"Tavik_PT_VHN185,Uart-1", -1},
	};
	for (const setting_case &c : cases) {
		SCOPED_TRACE(c.text);
		ptzfc_module_info info;
		ASSERT_EQ(ptzfc_parse_module_setting(c.text, &info), c.result);
		if (c.result != 0)
			continue;
		EXPECT_EQ(info.protocol_type, c.protocol);
		EXPECT_EQ(info.interface_type, c.kind);
		EXPECT_EQ(info.interface_id, c.port);
		EXPECT_EQ(info.gpio, c.gpio);
		EXPECT_EQ(info.gpio_active_high, c.high);
	}
}

TEST(PtzPatrolText, FieldOrderAndEnd)
{
	std::vector<ptzfc_patrol_node> n(PTZF_PATROL_NODES);
	/* Node 3 has integers 3..6 at 0: it and node 4 (with data) end the path. */
	ptzfc_load_patrol_text("1,10,20,30,40,2,7,8,9,11|2,5,0,0,0,3,1,1,1,1|3,0,0,0,0,4,1,1,1,1|4,9,9,9,9,5,1,1,1,1",
			       n.data());
	EXPECT_EQ((std::vector<int32_t>(n[0].v, n[0].v + 10)), (std::vector<int32_t>{1, 2, 10, 20, 30, 40, 7, 8, 9, 11}));
	EXPECT_EQ(n[1].v[2], 5);
	for (int i : {2, 3, 299})
		for (int k = 2; k <= 5; k++)
			EXPECT_EQ(n[i].v[k], 0) << "node " << i;
	EXPECT_EQ(n[3].v[0], 4); /* the rest of a later node stays */
	EXPECT_EQ(n[10].v[0], -1);

	ptzfc_load_patrol_text("x|1,2", n.data());
	EXPECT_EQ(n[0].v[0], -1);
	EXPECT_EQ(n[1].v[2], 0);
}

/* ---- a centre on a fixture store ---- */

struct fixture_store {
	std::mutex lock;
	std::map<std::string, std::string> values, defaults;
	int commits = 0;
	int reboots = 0;
	std::string port_prefix = "/nonexistent/ttyS";
};

/* Files of one run of this program: the sanitizer builds may run it at the
 * same time as the plain build, all sharing the temporary directory. */
std::string scratch(const char *name) { return testing::TempDir() + name + "." + std::to_string(getpid()); }

class PtzCentre : public testing::Test {
protected:
	fixture_store fx;
	/* For a test that runs the centre on the test clock: made before
	 * start(), let go after TearDown has closed the centre. */
	std::optional<running_test_clock> clock;

	void start(std::map<std::string, std::string> defaults, std::map<std::string, std::string> values = {})
	{
		fx.defaults = std::move(defaults);
		fx.values = std::move(values);
		ptzfc_store s;
		ptzf_test_store_on_map(&s, &fx.values, &fx.lock);
		s.commit = [this] {
			std::lock_guard l(fx.lock);
			fx.commits++;
			return 0;
		};
		s.model_default = [this](const char *key) -> std::optional<std::string> {
			auto it = fx.defaults.find(key);
			return it == fx.defaults.end() ? std::nullopt : std::optional<std::string>(it->second);
		};
		s.reboot = [this](const char *, int32_t, const char *) { fx.reboots++; };
		s.mount_marker = scratch("ptz_mount_marker");
		s.port_prefix = fx.port_prefix;
		ptzfc_set_store(std::move(s));
		ASSERT_EQ(ptzfc_init(), 0);
		c = g_ptzf_global_data.load();
		ASSERT_NE(c, nullptr);
	}

	/* A dome: head and zoom module, both without ports. */
	void start_dome(std::map<std::string, std::string> values = {})
	{
		start({{"PTZF_PAN_MODULE", "Tavik_PT_VHN1857"},
		       {"PTZF_TILT_MODULE", "Tavik_PT_VHN1857"},
		       {"PTZF_ZOOM_MODULE", "Tavik_R8146_30X_2M"},
		       {"PTZF_MIN_TILT_POSITION", "-1000"},
		       {"PTZF_MAX_TILT_POSITION", "18000"}},
		      std::move(values));
	}

	int32_t post(int32_t job, int64_t p1, const void *p2 = nullptr)
	{
		return ptzfc_post(1, job, p1, p2, 1, 0);
	}

	void TearDown() override
	{
		ptzfc_close();
		ptzfc_register_mode(0, {});
	}

	ptzfc_center *c = nullptr;
};

TEST_F(PtzCentre, ModelWithoutModulesHasNoCentre)
{
	ptzfc_store s;
	s.model_default = [](const char *) { return std::optional<std::string>(); };
	s.get = [](const char *) { return std::optional<std::string>(); };
	ptzfc_set_store(std::move(s));
	testing::internal::CaptureStdout();
	EXPECT_EQ(ptzfc_init(), -1);
	EXPECT_NE(testing::internal::GetCapturedStdout().find("PTZFC: Model don't support PTZF features"),
		  std::string::npos);
	EXPECT_EQ(g_ptzf_global_data.load(), nullptr);
	EXPECT_EQ(ptzfc_start_service(), -1);
	EXPECT_EQ(ptzfc_execute_tavik_nvram_action(), -1);
}

TEST_F(PtzCentre, HandlersLimitsAndTable)
{
	start_dome();
	ASSERT_NE(c->pan_handler, nullptr);
	EXPECT_EQ(c->pan_handler, c->tilt_handler); /* one head declared twice */
	ASSERT_NE(c->zoom_handler, nullptr);
	EXPECT_NE(c->zoom_handler, c->pan_handler);
	EXPECT_EQ(c->focus_handler, nullptr);
	EXPECT_EQ(c->interfaces.size(), 2u); /* the head's and zoom's, and the missing modules' */
	EXPECT_EQ(c->pan_tilt_present, 1);
	EXPECT_EQ(c->tilt_min, -1000);
	EXPECT_EQ(c->tilt_max, 18000);
	EXPECT_EQ(c->stream[2].pan, PTZF_UNSET_POSITION);
	EXPECT_EQ(c->stream[1].repeat_delay_us, 333000);
	ASSERT_EQ(c->fov_length, 3015);
	EXPECT_FLOAT_EQ(c->fov_table[0].h, 58.1f);
	EXPECT_FLOAT_EQ(c->fov_table[3014].v, 1.2f);
	for (int i = 1; i < c->fov_length; i++)
		ASSERT_LE(c->fov_table[i].h, c->fov_table[i - 1].h);
	EXPECT_EQ(ptzfc_init(), 0); /* a second call changes nothing */
	EXPECT_EQ(g_ptzf_global_data.load(), c);
}

TEST_F(PtzCentre, MemoryLoadRules)
{
	start_dome({{"TOURDWELL_3", "1"},
		    {"TOURDWELL_4", "7"},
		    {"TOURPATH_3_Preset_05", "0"},
		    {"TOURPATH_3_Preset_06", "300"},
		    {"TOURPATH_3_Preset_07", "7"},
		    {"SELF_RT_STATUS", "1"},
		    {"SELF_RT", "2"},
		    {"SELF_RT_SEC", "30"},
		    {"SELF_RM_STATUS", "1"},
		    {"SELF_RM", "52"},
		    {"HOME_STATUS", "1"},
		    {"HOME_POSITION", "300"},
		    {"PresetX_001", "1234"},
		    {"PATROL_POS_INFO_02", "1,1,1,1,1,0,0,0,0,0|2,0,0,0,0,0,0,0,0,0|3,4,4,4,4,0,0,0,0,0"}});
	const ptzfc_stream_data &d = c->data[0];
	EXPECT_EQ(d.tour[2].dwell, 2);
	EXPECT_EQ(d.tour[3].dwell, 7);
	EXPECT_EQ(d.tour[2].preset[4], -1);
	EXPECT_EQ(d.tour[2].preset[5], -1);
	EXPECT_EQ(d.tour[2].preset[6], 6);
	EXPECT_EQ(c->self_return_time, 150);
	EXPECT_EQ(c->self_return_mode, -1);
	EXPECT_EQ(c->home_preset, -1);
	EXPECT_EQ(d.preset[0].pan, 1234);
	EXPECT_EQ(d.preset[255].index, 255);
	/* Only stream 0 is loaded from the store. */
	EXPECT_EQ(c->data[1].preset[0].pan, PTZF_EMPTY);
	EXPECT_EQ(c->data[1].preset[0].speed, 5);
	EXPECT_EQ(c->data[1].tour[0].preset[0], -999);
	EXPECT_EQ(c->data[0].patrol[1][0].v[2], 1);
	EXPECT_EQ(c->data[0].patrol[1][2].v[2], 0);
	EXPECT_EQ(fx.values["GPIOOUTPUT"], "0");
}

/* Two modules on one device file share its interface when they speak at
 * its rate, whatever gpio they name; one needing another rate is refused. */
TEST_F(PtzCentre, OneInterfacePerPort)
{
	int master = posix_openpt(O_RDWR | O_NOCTTY);
	ASSERT_GE(master, 0);
	ASSERT_EQ(grantpt(master), 0);
	ASSERT_EQ(unlockpt(master), 0);
	std::string dir = scratch("ptz_ports");
	mkdir(dir.c_str(), 0700);
	unlink((dir + "/ttyS1").c_str());
	ASSERT_EQ(symlink(ptsname(master), (dir + "/ttyS1").c_str()), 0);
	fx.port_prefix = dir + "/ttyS";
	testing::internal::CaptureStdout();
	start({{"PTZF_PAN_MODULE", "Tavik_PT_VHN1857,Uart-1,gpio-3"},
	       {"PTZF_ZOOM_MODULE", "Tavik_R8146_30X_2M,Uart-1"},
	       {"PTZF_FOCUS_MODULE", "Tavik_ZF_3X,RS485-1,gpio-7"}});
	std::string out = testing::internal::GetCapturedStdout();
	ASSERT_NE(c->pan_handler, nullptr);
	ASSERT_NE(c->focus_handler, nullptr);
	EXPECT_EQ(c->zoom_handler, nullptr);
	EXPECT_EQ(c->focus_handler->interface, c->pan_handler->interface);
	int ports = 0;
	for (ptzfc_interface *i : c->interfaces)
		ports += i->interface_type != PTZF_INTERFACE_DUMMY;
	EXPECT_EQ(ports, 1);
	EXPECT_NE(out.find("PTZFC: create communication interface fail, interface:1/Uart, interface ID:1, "
			   "protocol:13/Tavik_R8146_30X_2M"),
		  std::string::npos);
	ptzfc_close();
	close(master);
	unlink((dir + "/ttyS1").c_str());
	rmdir(dir.c_str());
}

int32_t fake_get_mount(void *, uint64_t, int32_t *out)
{
	*out = 1;
	return 0;
}
int32_t fake_set_mount(void *, uint64_t, int32_t) { return 0; }

/* A head reporting the other mount is re-configured with one reboot; if it
 * still reports it after that reboot, start-up goes on. */
TEST_F(PtzCentre, MountMismatchRebootsOnce)
{
	unlink(scratch("ptz_mount_marker").c_str());
	const std::map<std::string, std::string> values = {{"FEATURE_SYS_TWO_MOUNT", "1"}, {"PTZMOUNT", "1"}};
	/* The start-up's pauses (versions asked again, the wait before the
	 * reboot) pass on the test clock: the centre's two queues and this
	 * thread. */
	clock.emplace(2);
	for (int boot = 0; boot < 2; boot++) {
		start_dome(values);
		c->pan_handler->ops.get_ptz_mount_mode = fake_get_mount;
		c->pan_handler->ops.set_ptz_mount_mode = fake_set_mount;
		ptzfc_start_service();
		EXPECT_EQ(fx.reboots, 1) << "boot " << boot;
		ptzfc_close();
	}
	EXPECT_NE(access(scratch("ptz_mount_marker").c_str(), F_OK), 0);
}

/* Fake operations and modes record what reached them. */
struct calls {
	std::mutex lock;
	std::vector<int32_t> mode_jobs;
	int resets = 0;
	int checks = 0;
} g_calls;

int32_t fake_reset(void *, uint64_t)
{
	std::lock_guard l(g_calls.lock);
	return g_calls.resets++, 0;
}

int32_t fake_check(void *, int32_t)
{
	std::lock_guard l(g_calls.lock);
	return g_calls.checks++, 0;
}

int checks()
{
	std::lock_guard l(g_calls.lock);
	return g_calls.checks;
}

int32_t fake_manual_job(ptzfc_stream_state *, int32_t job, int32_t, void *)
{
	std::lock_guard l(g_calls.lock);
	g_calls.mode_jobs.push_back(job);
	if (job == 0) {
		/* Runs on the queue's thread: no regular check runs meanwhile. */
		ptzfc_center *c = g_ptzf_global_data.load();
		jobq_remove_job(c->main_queue, PTZF_JOB_REGULAR_CHECK, JOBQ_MATCH_ANY, JOBQ_MATCH_ANY);
		c->last_regular_check_us = 0;
	}
	return 777;
}

TEST_F(PtzCentre, DispatcherRoutes)
{
	start_dome();
	EXPECT_EQ(post(0, 0), PTZF_NOT_HANDLED); /* no manual mode registered */
	ptzfc_register_mode(0, {.job = fake_manual_job, .completed = nullptr, .regular_check = nullptr});
	g_calls.mode_jobs.clear();
	EXPECT_EQ(post(0, 0), 777);
	EXPECT_EQ(post(98, 0), 777);
	EXPECT_EQ(post(PTZF_JOB_PAN_TILT_ZOOM_FOCUS_MOVING, 0), 777);
	EXPECT_EQ(post(PTZF_JOB_PAN_TILT_ZOOM_FOCUS_MOVING, 4), PTZF_NOT_HANDLED);
	EXPECT_EQ(post(63, 4), 0);
	c->stream[1].state_machine = 6; /* calibrating: no job handler */
	EXPECT_EQ(post(PTZF_JOB_STOP_PTZF_MOVING, 1), PTZF_NOT_HANDLED);
	EXPECT_EQ(post(62, 1), 0);
	EXPECT_EQ(g_calls.mode_jobs, (std::vector<int32_t>{0, 98, 46}));

	EXPECT_EQ(post(2, 0), PTZF_NOT_HANDLED);
	EXPECT_EQ(post(PTZF_JOB_GET_FW_VERSION, 1), PTZF_NOT_HANDLED); /* no record */
	/* Nothing answers on the head's port here: the head's operations are
	 * taken away so these jobs meet a head that does not offer them. */
	for (ptzfc_protocol_handler *h : {c->pan_handler, c->tilt_handler})
		h->ops.set_turbo_speed = nullptr, h->ops.get_fw_version = nullptr;
	EXPECT_EQ(post(PTZF_JOB_SET_TURBO_SPEED, 1, reinterpret_cast<void *>(3)), 0);
	EXPECT_EQ(fx.values["PTZ_TurboSpeed"], "3");
	EXPECT_EQ(post(PTZF_JOB_SET_AUTO_FOCUS_MODE, 1, reinterpret_cast<void *>(1)), -1); /* no focus module */

	char versions[5][32] = {};
	/* The zoom module asks its module, whose port here takes no write. */
	EXPECT_EQ(post(PTZF_JOB_GET_FW_VERSION, 1, versions), -1);
	EXPECT_STREQ(versions[0], "Unknown");
	EXPECT_STREQ(versions[1], "Unknown");
	EXPECT_STREQ(versions[3], "");

	c->next_cmd_no = PTZF_CMD_NO_WRAP + 0x10;
	post(2, 0);
	EXPECT_LT(c->next_cmd_no.load(), 0x100u);
}

/* Each job row's checks, in their order, and a slot no handler offers. */
TEST_F(PtzCentre, JobRowChecksAndSlotsNobodyOffers)
{
	start_dome();
	for (ptzfc_interface *itf : c->interfaces)
		for (ptzfc_protocol_handler *h : itf->handlers)
			h->ops.set_motor_power_saving = nullptr, h->ops.set_calibration = nullptr;
	ptzfc_setting_record rec{1, 0, 0, 0};
	EXPECT_EQ(post(PTZF_JOB_SET_MOTOR_POWER_SAVING, 1, reinterpret_cast<void *>(1)), -1);
	EXPECT_EQ(fx.values.count("MotoPowerSaving"), 0u);
	EXPECT_EQ(post(PTZF_JOB_SET_CALIBRATION, 1), PTZF_NOT_HANDLED);
	EXPECT_EQ(post(PTZF_JOB_SET_CALIBRATION, 1, &rec), -1);
	EXPECT_EQ(post(PTZF_JOB_SET_AUTOSCAN_SPEED_DWELL, 4, &rec), PTZF_NOT_HANDLED);
	/* A click outside the streams stays a failure the clicker sees. */
	EXPECT_EQ(post(PTZF_JOB_CENTER_ON_POINT, 4), -1);
	struct clear_case {
		int32_t stream;
		intptr_t path;
	} bad_clears[] = {{4, 1}, {-1, 1}, {0, 16}, {0, -1}};
	for (const clear_case &k : bad_clears) {
		SCOPED_TRACE(testing::Message() << "clear patrol " << k.stream << "/" << k.path);
		EXPECT_EQ(post(PTZF_JOB_CLEAR_PATROL, k.stream, reinterpret_cast<void *>(k.path)), PTZF_NOT_HANDLED);
	}

	c->pan_tilt_present = 0;
	EXPECT_EQ(post(PTZF_JOB_SET_CALIBRATION, 1), -1);			    /* no head comes first */
	EXPECT_EQ(post(PTZF_JOB_SET_IR_CORRECTION_MODE, 1), PTZF_NOT_HANDLED); /* no record comes first */
	EXPECT_EQ(post(PTZF_JOB_SET_IR_CORRECTION_MODE, 1, &rec), -1);
}

int32_t fake_turbo(void *obj, uint64_t cmd, int32_t value)
{
	return static_cast<int32_t>(cmd) * 10 + value + (obj ? 100 : 0);
}

TEST(PtzSlots, AnEmptySlotOrNoHandlerIsNotHandled)
{
	ptzfc_protocol_handler h;
	int object = 0;
	h.object = &object;
	EXPECT_EQ(ptzfc_call_slot(nullptr, &ptzfc_protocol_ops::set_turbo_speed, 1, 2), PTZF_NOT_HANDLED);
	EXPECT_EQ(ptzfc_call_slot(&h, &ptzfc_protocol_ops::set_turbo_speed, 1, 2), PTZF_NOT_HANDLED);
	h.ops.set_turbo_speed = fake_turbo;
	EXPECT_EQ(ptzfc_call_slot(&h, &ptzfc_protocol_ops::set_turbo_speed, 3, 4), 134);
}

TEST_F(PtzCentre, ResetOnceAndRegularCheck)
{
	start_dome();
	c->pan_handler->ops.reset = fake_reset;
	c->pan_handler->ops.regular_check = fake_check;
	g_calls.resets = g_calls.checks = 0;
	EXPECT_EQ(post(PTZF_JOB_RESET_PROTOCOL, 1), 0);
	EXPECT_EQ(c->initialised.load(), 1);
	EXPECT_EQ(post(PTZF_JOB_RESET_PROTOCOL, 2), 0);
	EXPECT_EQ(g_calls.resets, 1);

	/* The check re-posts itself. */
	ASSERT_TRUE(wait_until([] { return checks() >= 5; }));
	EXPECT_EQ(ptzfc_regular_check_interval_ms(c), 50);
	{
		std::lock_guard l(c->lock);
		c->stream[2].tilt_moving_cmd_no = 9;
	}
	EXPECT_EQ(ptzfc_regular_check_interval_ms(c), 5);
	{
		std::lock_guard l(c->lock);
		c->stream[2].tilt_moving_cmd_no = 0;
	}

	/* Taken off the queue, it stays away until its last run is more than
	 * 5 s old; then the next job of any kind restarts it. */
	ptzfc_register_mode(0, {.job = fake_manual_job, .completed = nullptr, .regular_check = nullptr});
	post(0, 0);
	const int frozen = checks();
	post(2, 0);
	post(2, 0);
	EXPECT_EQ(checks(), frozen);
	c->last_regular_check_us = common_get_monotonic_us() - 6000000;
	post(2, 0);
	ASSERT_TRUE(wait_until([&] { return checks() > frozen + 2; }));
}

TEST_F(PtzCentre, ClearAllPresets)
{
	start_dome();
	/* Only the clearing's own commits (start-up may commit too). */
	const int commits_before = fx.commits;
	EXPECT_EQ(post(PTZF_JOB_CLEAR_PRESET, 0, reinterpret_cast<void *>(-1)), 0);
	EXPECT_EQ(fx.values["PresetZoom_001"], "-1");
	EXPECT_EQ(fx.values["PresetFocus_001"], "-1");
	EXPECT_EQ(fx.values["PresetZoom_002"], "-9999");
	EXPECT_EQ(fx.values["PresetX_256"], "-9999");
	EXPECT_EQ(fx.values["PresetSpeed_100"], "255");
	EXPECT_EQ(fx.values["PresetTitle_256"], "");
	EXPECT_EQ(fx.commits - commits_before, 256);
	EXPECT_EQ(c->data[0].preset[0].zoom, -1);
	EXPECT_EQ(post(PTZF_JOB_CLEAR_PRESET, 0, reinterpret_cast<void *>(256)), -1);
	EXPECT_EQ(post(PTZF_JOB_CLEAR_PRESET, 4, reinterpret_cast<void *>(1)), PTZF_NOT_HANDLED);
}

TEST_F(PtzCentre, CompletionsAttributedToTheirModule)
{
	start_dome();
	auto marks = [&] {
		std::lock_guard l(c->lock);
		return std::make_pair(c->stream[0].pan_moving_cmd_no, c->stream[0].tilt_moving_cmd_no);
	};
	{
		std::lock_guard l(c->lock);
		c->stream[0].pan_moving_cmd_no = 5;
		c->stream[0].tilt_moving_cmd_no = 6;
	}
	ptzfc_moving_completed_callback(5, 0, 1, 0, c->zoom_handler->object);
	EXPECT_EQ(marks(), std::make_pair(uint64_t{5}, uint64_t{6}));
	ptzfc_moving_completed_callback(5, 0, 7, 0, c->pan_handler->object);
	EXPECT_EQ(marks(), std::make_pair(uint64_t{5}, uint64_t{6}));
	ptzfc_moving_completed_callback(5, 0, 1, 0, c->pan_handler->object);
	EXPECT_EQ(marks(), std::make_pair(uint64_t{0}, uint64_t{6}));
	{
		std::lock_guard l(c->lock);
		c->stream[0].pan_moving_cmd_no = 5;
	}
	ptzfc_moving_completed_callback(5, 0, 6, 0, c->zoom_handler->object);
	EXPECT_EQ(marks(), std::make_pair(uint64_t{0}, uint64_t{0}));
}

/* ---- the receive thread ---- */

struct parsed {
	std::mutex lock;
	std::vector<std::vector<uint8_t>> frames;
	int32_t longest = 0;
} g_parsed;

/* Frames "AA x y"; "BB ..." is collected without end; anything else is not ours. */
int32_t fake_parse(void *, const uint8_t *data, int32_t len, void *)
{
	std::lock_guard l(g_parsed.lock);
	g_parsed.longest = std::max(g_parsed.longest, len);
	if (data[0] == 0xBB)
		return 0;
	if (data[0] != 0xAA)
		return -1;
	if (len < 3)
		return 0;
	g_parsed.frames.emplace_back(data, data + len);
	return 1;
}

std::atomic<int> g_reads{0};
int32_t counting_read(uart_handle *h, void *buf, int32_t size, int32_t timeout)
{
	g_reads++;
	return uart_read_data(h, buf, size, timeout);
}

class PtzReceive : public testing::Test {
protected:
	/* By default on an in-memory line, the receive thread and its
	 * time-outs on the test clock. */
	void SetUp() override
	{
		line.emplace(scratch("ptz_receive_line"));
		clock.emplace(1);
		start(line->path());
	}
	void start(const std::string &path)
	{
		itf.handlers.clear();
		itf.fill = 0;
		itf.uart = uart_open(path.c_str(), 19200, 0, 8, 0, 1000);
		ASSERT_NE(itf.uart, nullptr);
		itf.read = counting_read;
		handler.ops.parse_received_data = fake_parse;
		handler.interface = &itf;
		itf.handlers.push_back(&handler);
		{
			std::lock_guard l(g_parsed.lock);
			g_parsed.frames.clear();
			g_parsed.longest = 0;
		}
		fflush(stdout);
		out_path = scratch("ptz_receive_out");
		saved_stdout = dup(1);
		int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		dup2(out, 1);
		close(out);
		ASSERT_TRUE(ptzfc_start_receive(&itf));
		itf.rx.run();
		ASSERT_TRUE(wait([&] { return itf.rx.running(); }));
	}
	void stop()
	{
		if (!itf.uart)
			return;
		/* The test's thread joins the receive thread, which ends at its
		 * read's time-out: time moves without the test's thread. */
		if (clock)
			clock->set_engine_threads(0);
		ptzfc_stop_receive(&itf);
		fflush(stdout);
		dup2(saved_stdout, 1);
		close(saved_stdout);
		unlink(out_path.c_str());
		uart_close(itf.uart);
		itf.uart = nullptr;
	}
	/* The rest of the test on a pseudo-terminal in real time. */
	void move_to_pty()
	{
		stop();
		clock.reset();
		line.reset();
		master = posix_openpt(O_RDWR | O_NOCTTY);
		ASSERT_GE(master, 0);
		ASSERT_EQ(grantpt(master), 0);
		ASSERT_EQ(unlockpt(master), 0);
		start(ptsname(master));
	}

	void TearDown() override
	{
		stop();
		clock.reset();
		line.reset();
		if (master >= 0)
			close(master);
	}

	void send(std::vector<uint8_t> b)
	{
		if (line) {
			line->give(b);
			return;
		}
		ASSERT_EQ(write(master, b.data(), b.size()), (ssize_t)b.size());
	}
	/* On the test clock the test waits on it, so that time moves. */
	bool wait(const std::function<bool()> &cond)
	{
		if (!clock)
			return wait_until(cond);
		const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
		while (!cond() && std::chrono::steady_clock::now() < end)
			plat_sleep_us(10000);
		return cond();
	}

	std::vector<std::vector<uint8_t>> frames()
	{
		std::lock_guard l(g_parsed.lock);
		return g_parsed.frames;
	}

	std::string output()
	{
		FILE *f = fopen(out_path.c_str(), "r");
		std::string s;
		char b[4096];
		size_t n;
		while (f && (n = fread(b, 1, sizeof b, f)) > 0)
			s.append(b, n);
		if (f)
			fclose(f);
		return s;
	}

	std::optional<test_serial_line> line;
	std::optional<running_test_clock> clock;
	int master = -1, saved_stdout = -1;
	std::string out_path;
	ptzfc_interface itf;
	ptzfc_protocol_handler handler;
};

TEST_F(PtzReceive, UnwantedBytesDropAndFramesPass)
{
	send({0x11, 0x22, 0xAA, 0x01, 0x02, 0x33, 0xAA, 0x05});
	send({0x06});
	ASSERT_TRUE(wait([&] { return frames().size() == 2; }));
	EXPECT_EQ(frames()[0], (std::vector<uint8_t>{0xAA, 0x01, 0x02}));
	EXPECT_EQ(frames()[1], (std::vector<uint8_t>{0xAA, 0x05, 0x06}));
}

TEST_F(PtzReceive, PartialFrameTimesOut)
{
	send({0xAA, 0x01});
	const int64_t sent = plat_mono_us();
	ASSERT_TRUE(wait([&] { return output().find("PTZFC: UART timeout , size:2, AA, 01") != std::string::npos; }));
	EXPECT_GE(plat_mono_us() - sent, 4900000);
	send({0xAA, 0x07, 0x08});
	ASSERT_TRUE(wait([&] { return frames().size() == 1; }));
	EXPECT_EQ(frames()[0], (std::vector<uint8_t>{0xAA, 0x07, 0x08}));
}

TEST_F(PtzReceive, EndlessFrameStaysInItsBuffer)
{
	std::vector<uint8_t> flood(1500, 0x00);
	flood[0] = flood[512] = flood[1024] = 0xBB;
	send(flood);
	send({0xAA, 0x09, 0x0A});
	/* The flood wrapped the buffer; the frame after it may share the last
	 * wrap, so only its bytes' arrival and the bound are checked. */
	ASSERT_TRUE(wait([&] {
		std::lock_guard l(g_parsed.lock);
		return g_parsed.longest >= 512;
	}));
	std::lock_guard l(g_parsed.lock);
	EXPECT_EQ(g_parsed.longest, 512);
}

TEST_F(PtzReceive, HungUpPortIsNotSpun)
{
	/* A real pseudo-terminal's master closed: reads fail at once. */
	move_to_pty();
	close(master);
	master = -1;
	const int before = g_reads.load();
	std::this_thread::sleep_for(std::chrono::seconds(2));
	EXPECT_LE(g_reads.load() - before, 4);
}

} // namespace
