/*
 * day_night.h - switching between day and night.
 *
 * The mode is trigger (15, 0) of the trigger registry (1 day, 0 night);
 * trigger (14, 0) is 1 while a user forces a mode. The module turns the
 * image.dn.* settings into eight rules of the rule engine (event type 2):
 * by light level or light input, fixed day or night, or by schedule. A
 * switch runs the video centre's day/night callbacks around the change of
 * trigger 15 (the image functions follow) and hands the mode to the PTZ
 * centre's modules.
 */
#ifndef CAMD_DAY_NIGHT_H
#define CAMD_DAY_NIGHT_H

#include <cstdint>

#include "component/events/event_manager.h"

struct nvram_client;

/* The eight rules: event type 2, indexes 0..7. */
#define DAYNIGHT_RULES 8

/* ---- open / close ---- */

/* Once per process: the record, trigger (14, 0) reported off, trigger
 * (15, 0) registered without a status. */
void daynight_init(nvram_client *client);
/* Frees the record. */
void daynight_close();

/* ---- rules ---- */

/* Reads the settings (correcting a switch outside 0..3 and, for load flag
 * 0, a dwell outside 1..30 in the configuration) and installs the eight
 * rules. Load flag 1 is the start-up load: short timings, and switches do
 * not run the video centre's callbacks. Nothing without the record. */
void daynight_reload_day_night_setting(int32_t load_flag);

/* ---- switching ---- */

/* 1 by day (trigger 15 above 0), else 0, also before the first switch. */
int32_t daynight_is_day_mode();
/* Switches to day (any value but 0) or night (0); unforced, an unchanged
 * mode runs no callbacks. The PTZ centre's result (-1 without one). */
int32_t daynight_set_day_night_mode(int32_t day, int32_t force);
/* Holds the rules (trigger 14 on), switches, forced, and sets the IR LEDs
 * to the stored levels of that mode (image.irledfar* / image.irlednear*).
 * The one way the web pages, ONVIF and the WebSocket channel force a mode. */
void daynight_force_day_night_mode(int32_t day);
/* Releases the rules (trigger 14 off) and reloads them. */
void daynight_cancel_force_mode();
/* What a new image.dn.switch value asks: 1 forces day, 2 night, anything
 * else (the light or the schedule) gives the mode back to the rules. The
 * caller stores the value and reloads once it is stored. */
void daynight_apply_switch(int32_t mode);
/* Status of trigger (14, 0). */
int32_t daynight_get_manual_state();

/* ---- test hooks ---- */

/* The settings a reload works with, already bounded. */
struct daynight_settings {
	int32_t switch_mode;  /* 0 light, 1 day, 2 night, 3 schedule */
	int32_t dwell;        /* s, 1..30 */
	int32_t lux_ntd;      /* night ends once the level reaches this */
	int32_t lux_dtn;      /* day ends once the level falls to this */
	int32_t day_start;    /* s of the day the day begins, -1 when invalid */
	int32_t night_start;  /* s of the day the night begins, -1 when invalid */
};
/* Fills the eight rules for the settings, the load flag and the hardware
 * type of the light-sensor trigger (9, 0) (-1 without one). */
void daynight_build_rules(const daynight_settings *settings, int32_t load_flag, int32_t sensor_hw_type,
			  event_setting rules[DAYNIGHT_RULES]);
/* Seconds of the day of an HHMM text ("0630" -> 23400), -1 unless it is 1
 * to 4 digits with HH 0..24, MM 0..59 and at most 2400. */
int32_t daynight_parse_hhmm(const char *text);

#endif
