/*
 * Turns the stored image.dn.* settings into eight rules for the event engine and carries out the
 * switch between day and night. A reload reads the settings through the record's client, builds
 * the rules and installs them as one set; a rule names the day or the night action.
 * daynight_set_day_night_mode does the switch itself, for forced modes as well. Two triggers link
 * these halves: one holds the rules back while a mode is forced, the other tells which mode is on.
 * daynight_init must come first, since a reload without the record does nothing.
 */
#include "camd/day_night.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common_functions/common_log.h"
#include "component/events/eventm_digital_io.h"
#include "component/hal-ambarella/amba_video_setting.h"
#include "component/ptzfc/ptzf_center.h"
#include "nvramd/nvram_client.h"

namespace {

enum { TRIGGER_MANUAL = 14, TRIGGER_DAY_NIGHT = 15 };
enum { ACTION_DAY = 16, ACTION_NIGHT = 17 };

struct daynight_record {
	// Held for a whole reload, so two reloads cannot interleave their reads, corrections and
	// installs.
	std::mutex reload_lock;
	int32_t load_flag = 0;
	nvram_client *client = nullptr;
};

/* Created once and kept: switches come from several threads without a
 * lock of their own. */
std::mutex g_create_lock;
daynight_record *g_record = nullptr;

daynight_record *record()
{
	std::lock_guard guard(g_create_lock);
	return g_record;
}

// On failure *out keeps what it held, so callers start from an empty string or a default. The
// buffer has room for 64 characters and the NUL.
bool read_key(nvram_client *c, const char *key, std::string *out)
{
	char value[65] = "";
	if (!c || nvramc_get_data_by_key(c, key, value, sizeof value, nullptr, nullptr) != 0)
		return false;
	value[sizeof value - 1] = 0;
	*out = value;
	return true;
}

// A missing key, an empty text and a text that does not start with a number read as 0.
int32_t read_int(nvram_client *c, const char *key)
{
	std::string text;
	if (!read_key(c, key, &text))
		return 0;
	/* Saturate long digit runs instead of wrapping. */
	const long long v = strtoll(text.c_str(), nullptr, 10);
	return static_cast<int32_t>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
}

/* Reads an integer setting, clamps it into lo..hi and writes a corrected
 * value back. */
int32_t read_bounded(nvram_client *c, const char *key, int32_t lo, int32_t hi)
{
	const int32_t v = read_int(c, key);
	// With bounds 1..30 a stored 45 becomes 30, and a missing key, read as 0, becomes 1 and is
	// stored.
	const int32_t bounded = std::clamp(v, lo, hi);
	if (bounded != v && c) {
		const std::string text = std::to_string(bounded);
		CAMD_LOG(CLOG_INFO, "Day/Night: %s=%d corrected to %d\n", key, v, bounded);
		nvramc_set_data_by_key(c, key, text.c_str(), static_cast<int32_t>(text.size()) + 1, nullptr);
		nvramc_commit(c);
	}
	return bounded;
}

bool lux_sensor(int32_t hw_type)
{
	return hw_type == IO_TYPE_LIGHT_SENSOR_CG5251 || hw_type == IO_TYPE_LIGHT_SENSOR_CM3232 ||
	       hw_type == IO_TYPE_LUX_AMBA;
}

bool input_sensor(int32_t hw_type)
{
	return hw_type == IO_TYPE_GPIO || hw_type == IO_TYPE_UR731T_GPIO || hw_type == IO_TYPE_UR731T_DICOUNT;
}

void on_off_test(event_trigger_condition &t, uint16_t type, int32_t status, int32_t duration)
{
	t.trigger_type = type;
	t.index = 0;
	t.reference = {};
	t.reference.kind = TRIGGER_KIND_ONOFF;
	t.reference.status = status;
	t.comparator = 0;
	t.duration = duration;
}

/* What distinguishes the eight rules; the rest is common to all. */
struct rule_row {
	const char *name;
	int32_t to_day;
	int32_t family; /* 0 lux, 1 light input, 2 fixed, 3 schedule */
	int32_t hold;   /* 0: H of the dwell */
	int32_t delay;
};

constexpr rule_row k_rules[DAYNIGHT_RULES] = {
	{"DayNight-Lux-NightToDay", 1, 0, 0, 1000},	   {"DayNight-Lux-DayToNight", 0, 0, 0, 1000},
	{"DayNight-GPIO-NightToDay", 1, 1, 0, 1000},	   {"DayNight-GPIO-DayToNight", 0, 1, 0, 1000},
	{"DayNight-force-Day", 1, 2, 2000, 0},		   {"DayNight-force-Night", 0, 2, 2000, 0},
	{"DayNight-Schedule-NightToDay", 1, 3, 2000, 1000}, {"DayNight-Schedule-DayToNight", 0, 3, 2000, 1000},
};

} // namespace

// Reads the digits as one number and splits it by 100: "630" gives 6 and 30, so 23400, and "7" is
// seven minutes past midnight, 420.
int32_t daynight_parse_hhmm(const char *text)
{
	if (!text)
		return -1;
	const size_t n = strlen(text);
	if (n < 1 || n > 4 || !std::all_of(text, text + n, [](char c) { return isdigit(static_cast<unsigned char>(c)); }))
		return -1;
	const int32_t v = static_cast<int32_t>(strtol(text, nullptr, 10));
	const int32_t hh = v / 100, mm = v % 100;
	// 2400 passes as the end of the day, 86400; 2430 has a valid hour and minute and is caught by
	// the last test.
	if (hh > 24 || mm > 59 || v > 2400)
		return -1;
	return hh * 3600 + mm * 60;
}

void daynight_build_rules(const daynight_settings *s, int32_t load_flag, int32_t sensor_hw_type,
			  event_setting rules[DAYNIGHT_RULES])
{
	// In ms: a dwell of 5 gives t 5000 and h 6000, so the hold outlasts the test duration by a
	// second, at start-up too (500 and 1500).
	const int32_t t = load_flag ? 500 : s->dwell * 1000;
	const int32_t h = load_flag ? 1500 : t + 1000;
	/* Day runs from the day time to the night time; the engine wraps a
	 * window whose start is later than its end over midnight. */
	const bool schedule_ok = s->day_start >= 0 && s->night_start >= 0;
	// Disabled rules are filled as well, so a reload hands over the whole set and a rule of the
	// former mode goes in switched off.
	for (int32_t i = 0; i < DAYNIGHT_RULES; i++) {
		const rule_row &row = k_rules[i];
		event_setting &e = rules[i];
		eventm_init_event_setting(&e);
		e.event_type = EVENT_TYPE_DAY_NIGHT;
		e.index = static_cast<int16_t>(i);
		snprintf(e.name, sizeof e.name, "%s", row.name);
		e.always_evaluated = 1;
		switch (row.family) {
		case 0: e.enable = s->switch_mode == 0 && lux_sensor(sensor_hw_type); break;
		case 1: e.enable = s->switch_mode == 0 && input_sensor(sensor_hw_type); break;
		case 2: e.enable = s->switch_mode == (row.to_day ? 1 : 2); break;
		// With a malformed schedule in mode 3 none of the eight rules is enabled, and the current
		// mode stays until something else switches it.
		default: e.enable = s->switch_mode == 3 && schedule_ok; break;
		}
		event_condition &c = e.conditions[0];
		c.enable = 1;
		c.repeat = 0;
		c.hold_time = row.hold ? row.hold : h;
		c.delay_after_fired = row.delay;
		c.recheck_interval = 1000;
		c.holiday = 0;
		const int32_t d = row.family < 2 ? t : 100;
		int slot = 0;
		if (row.family == 0) {
			event_trigger_condition &lux = c.triggers[slot++];
			lux.trigger_type = EMDIO_LIGHT_SENSOR;
			lux.index = 0;
			lux.reference = {};
			lux.reference.kind = TRIGGER_KIND_VALUE;
			lux.reference.value = row.to_day ? s->lux_ntd : s->lux_dtn;
			// Two thresholds leave a band between them: with lux_ntd 40 and lux_dtn 10, a level of
			// 20 fires neither rule.
			lux.comparator = row.to_day ? 3 : 5;
			lux.duration = d;
		} else if (row.family == 1) {
			on_off_test(c.triggers[slot++], EMDIO_LIGHT_SENSOR, row.to_day ? 1 : 0, d);
		}
		on_off_test(c.triggers[slot++], TRIGGER_MANUAL, 0, d);
		// Asking for the opposite mode keeps a rule from firing again once its switch is done.
		on_off_test(c.triggers[slot++], TRIGGER_DAY_NIGHT, row.to_day ? 0 : 1, d);
		c.schedule[0] = {7, 0, 86400};
		// Day 0630 and night 1800 give the day rule 23400..64800 and the night rule 64800..23400.
		if (row.family == 3 && schedule_ok)
			c.schedule[0] = {7, row.to_day ? s->day_start : s->night_start,
					 row.to_day ? s->night_start : s->day_start};
		event_action &a = c.actions[0];
		a.action_type = row.to_day ? ACTION_DAY : ACTION_NIGHT;
		a.index = 0;
		a.duration = 1;
		a.parameter[0] = 0;
		a.io_op_type = -1;
		a.value = EVENT_VALUE_UNSET;
		a.flash_on = a.flash_off = 0;
	}
}

// A second call returns before the triggers are touched, so a mode forced meanwhile is not
// released.
void daynight_init(nvram_client *client)
{
	{
		std::lock_guard guard(g_create_lock);
		if (g_record)
			return;
		g_record = new daynight_record;
		g_record->client = client;
	}
	emtrigger_register(TRIGGER_MANUAL, 0, 0);
	TriggerH(TRIGGER_MANUAL, 0, TRIGGER_KIND_ONOFF, 0, 0, 0, nullptr, 0, 0, 0);
	emtrigger_register(TRIGGER_DAY_NIGHT, 0, 0);
}

void daynight_close()
{
	std::lock_guard guard(g_create_lock);
	delete g_record;
	g_record = nullptr;
}

void daynight_reload_day_night_setting(int32_t load_flag)
{
	daynight_record *r = record();
	if (!r)
		return;
	auto rules = std::make_unique<event_setting[]>(DAYNIGHT_RULES);
	std::lock_guard guard(r->reload_lock);
	nvram_client *c = r->client;
	daynight_settings s{};
	s.switch_mode = read_bounded(c, "image.dn.switch", 0, 3);
	// The start-up load leaves the dwell unread and uncorrected, as the rules then use fixed
	// timings.
	s.dwell = load_flag ? 1 : read_bounded(c, "image.dn.switch.dwell", 1, 30);
	s.lux_ntd = read_int(c, "image.dn.luminosity.ntd");
	s.lux_dtn = read_int(c, "image.dn.luminosity.dtn");
	std::string day, night;
	read_key(c, "image.dn.schedule.day", &day);
	read_key(c, "image.dn.schedule.night", &night);
	s.day_start = daynight_parse_hhmm(day.c_str());
	s.night_start = daynight_parse_hhmm(night.c_str());
	if (s.switch_mode == 3 && (s.day_start < 0 || s.night_start < 0))
		CAMD_LOG(CLOG_WARN, "Day/Night: schedule day \"%s\" / night \"%s\" is not HHMM, schedule left out\n",
			 day.c_str(), night.c_str());

	const int32_t hw = emtrigger_is_exist(EMDIO_LIGHT_SENSOR, 0) ? emtrigger_get_hw_type(EMDIO_LIGHT_SENSOR, 0) : -1;
	printf("[%s %s %d] l_lux_sensor:%d\n", "day_night", "daynight_reload_day_night_setting", 184,
	       lux_sensor(hw) ? 1 : 0);
	fflush(stdout);
	if (input_sensor(hw))
		emdio_set_io_enable(EMDIO_INPUT, EMDIO_LIGHT_SENSOR, 0, s.switch_mode == 0);
	daynight_build_rules(&s, load_flag, hw, rules.get());
	// Stored before the rules go in, so a switch they cause already sees the new flag.
	r->load_flag = load_flag;
	eventm_set_event_settings(rules.get(), DAYNIGHT_RULES);
}

int32_t daynight_is_day_mode() { return emtrigger_get_status(TRIGGER_DAY_NIGHT, 0) > 0 ? 1 : 0; }

int32_t daynight_get_manual_state() { return emtrigger_get_status(TRIGGER_MANUAL, 0); }

int32_t daynight_set_day_night_mode(int32_t day, int32_t force)
{
	CAMD_LOG(CLOG_DEBUG, "Set Day/Night mode, GPIO:%d, Manual:%d, Ori Day:%d, New Day:%d\n",
		 emtrigger_get_status(EMDIO_LIGHT_SENSOR, 0), emtrigger_get_status(TRIGGER_MANUAL, 0),
		 emtrigger_get_status(TRIGGER_DAY_NIGHT, 0), day);
	if (day == 1)
		ptzfc_set_ircut_status(1, 0);
	daynight_record *r = record();
	// Execute is 1 after a normal load; after the start-up load or without the record it is 0.
	const int32_t execute = r && r->load_flag == 0 ? 1 : 0;
	avsetting_execute_daynight_calllback(day != 0, force, execute);
	int32_t ir_curve = 0;
	if (r) {
		std::string text;
		if (read_key(r->client, "IRCurve", &text))
			ir_curve = static_cast<int32_t>(strtol(text.c_str(), nullptr, 10));
	}
	printf("[%s %s %d] !!! execute ptzfc_set_day_night_mode\n", "day_night", "daynight_set_day_night_mode", 495);
	fflush(stdout);
	/* The modules' day/night job knows day as 1 and night as 2. */
	return ptzfc_set_day_night_mode(day == 0 ? 2 : 1, 0, ir_curve, 0, 1);
}

void daynight_force_day_night_mode(int32_t day)
{
	// Set before the switch: the rules test this trigger for 0, so it holds them back before the
	// forced mode comes in.
	TriggerH(TRIGGER_MANUAL, 0, TRIGGER_KIND_ONOFF, 1, 0, 0, nullptr, 0, 0, 0);
	daynight_set_day_night_mode(day, 1);
	/* A forced mode brings the IR LEDs to that mode's levels at once,
	 * whoever forced it (web page, ONVIF or the WebSocket channel). */
	daynight_record *r = record();
	nvram_client *c = r ? r->client : nullptr;
	ptzfc_set_irled_far_level(read_int(c, day ? "image.irledfarday" : "image.irledfarnight"), 1);
	ptzfc_set_irled_near_level(read_int(c, day ? "image.irlednearday" : "image.irlednearnight"), 1);
}

// Does not switch by itself: the mode stays until a reloaded rule fires.
void daynight_cancel_force_mode()
{
	TriggerH(TRIGGER_MANUAL, 0, TRIGGER_KIND_ONOFF, 0, 0, 0, nullptr, 0, 0, 0);
	daynight_reload_day_night_setting(0);
}

// The else branch takes in modes 0 and 3 as well as values out of range; the reload then reads the
// setting as stored at that moment.
void daynight_apply_switch(int32_t mode)
{
	if (mode == 1 || mode == 2)
		daynight_force_day_night_mode(mode == 1 ? 1 : 0);
	else
		daynight_cancel_force_mode();
}
