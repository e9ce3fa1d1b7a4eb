/*
 * smart_event.h - the smart-event system: sets up the trigger registry,
 * the software triggers, the event timers and the rule engine; fans every
 * trigger change out to the subscriber queues; reports the network link;
 * and reads, corrects and writes back the user events and holidays of the
 * configuration store.
 */
#ifndef COMPONENT_SMART_EVENT_H
#define COMPONENT_SMART_EVENT_H

#include <cstdint>
#include <functional>

#include "component/events/event_manager.h"

struct nvram_client;

typedef void (*sevent_default_events_callback)();
typedef void (*sevent_action_callback)(event_fired_record *record);
typedef void (*sevent_trigger_change_callback)(uint16_t trigger_type, uint16_t index);

/* A change as subscribers receive it. */
struct trigger_notify_message {
	uint16_t trigger_type;
	uint16_t index;
	uint8_t reserved[4];
	trigger_status_info info; /* newest state; for timers extra = ms left */
};

/* Key names formatted per user event: name, event, then five per condition. */
#define SEVENT_KEYS_PER_EVENT 27
#define SEVENT_KEY_NAME_MAX 64
/* Capacity of a subscriber queue. */
#define SEVENT_SUBSCRIBER_QUEUE 10
/* Highest subscriber id + 1. */
#define SEVENT_SUBSCRIBER_IDS 9999

/* ---- open / close ---- */

/* Builds the system once: 0 (also when built); -1 without hardware
 * configuration name or when the registry or the rule engine cannot start.
 * Start-up thread only. */
int32_t sevent_init(nvram_client *client, const char *hw_conf, sevent_default_events_callback defaults,
		    sevent_action_callback action, sevent_trigger_change_callback change);
/* Tears it down, subscribers included. Shut-down thread only. */
void sevent_close();
/* Working mode of digital input `index` from its configuration setting:
 * 0 inverts the hardware's active level, 2 and 3 count on the I/O board's
 * counting inputs, anything else is a plain input; stores the mode in force
 * in "alarm.input<index>" (the caller commits). 0; -1 while the system is
 * down or without that input. */
int32_t sevent_set_digital_input_working_mode(int32_t index, int32_t mode);
/* Number of user events; 0 while the system is down. */
int32_t sevent_get_max_event();
/* Duration the rule engine uses for tests without one: 1 ms for digital
 * inputs, the load-default button and the network link, else 0. */
int32_t sevent_default_trigger_duration(uint16_t trigger_type, uint16_t index);

/* ---- the chip's pins (attached by the chip's back ends) ---- */

/* GPIO and PWM through the chip (the contracts of ambac_init, ambac_close,
 * ambac_gpio_get_status, ambac_gpio_set_status, ambac_pwm_set_duty).
 * Without a table init and close do nothing and the pin calls answer -1. */
struct sevent_pin_ops {
	int32_t (*init)(void);
	void (*close)(void);
	int32_t (*gpio_get)(int32_t pin);
	int32_t (*gpio_set)(int32_t pin, int32_t level);
	int32_t (*pwm_set_duty)(int32_t id, int32_t duty, int32_t min_level);
};

/* Attaches the chip's table (nullptr detaches). Before sevent_init. */
void sevent_attach_pins(const sevent_pin_ops *ops);

/* ---- notifications and subscribers ---- */

/* The registry's notify callback: wakes the rules, queues the change to every
 * subscriber (not the 0 that follows an IR code) and calls the trigger hook. */
void sevent_trigger_notify_callback(uint16_t trigger_type, uint16_t index);
/* Broadcasts an output change made outside the registry (kind 2, value). */
void sevent_notify_io_status(int32_t trigger_type, int32_t index, int32_t value);
/* A new subscriber with an empty queue of 10: its id (lowest free number),
 * -1 when the system is down or no id is free. `expiry` in wall-clock
 * seconds, 0 or less never. */
int32_t sevent_subscribe(int64_t expiry);
void sevent_unsubscribe(int32_t id);
void sevent_subscribe_renew(int32_t id, int64_t expiry);
/* Moves the oldest queued message into `buffer` at once: its byte count.
 * A buffer shorter than a message gets 0 and loses that message; -1 for an
 * unknown id, nothing queued, or a system that is down. */
int32_t sevent_subscriber_pop(int32_t id, void *buffer, int32_t length);

/* ---- network link ---- */

/* Reports trigger (5, 0): 1 while eth0 is up and running. 0. */
int32_t sevent_update_network_status();
/* Light level 0..100 of the light-sensor point (9, 0); -1 without one, for
 * a point that gives no level, or when the sensor cannot be read. */
int32_t sevent_get_light_level();
/* 99 when the light-sensor point reads a level (cg5251, cm3232, amba_lux),
 * else -1. */
int32_t sevent_get_light_level_max();
/* 0 when eth0 is up and running, else -1. */
int32_t sevent_is_link_up();

/* ---- user events and holidays ---- */

/* Loads user event `index` (-1: all) from the configuration store into the
 * rule engine, writing corrected events back. */
void sevent_load_custom_event_from_nvramd(int32_t index);
/* Writes a user event (type 5) back; the caller commits. Rows and tests that
 * cannot be stored are cleared in `setting` too. 0; -1 for another type or
 * index, or without the system. */
int32_t sevent_save_custom_event_to_nvramd(event_setting *setting);
/* Reads the 12 holidays into the rule engine (when the system is up). */
void sevent_reload_holiday();
/* Writes up to 12 holidays; the caller commits. 0, -1 without the system. */
int32_t sevent_save_holidays(const event_holiday *holidays, int32_t count);

/* Keyword conversions: -1 or "" when not in the tables. */
int32_t sevent_get_trigger_type(const char *keyword);
const char *sevent_get_trigger_type_keyword(int32_t type);
int32_t sevent_get_action_type(const char *keyword);
const char *sevent_get_action_type_keyword(int32_t type);
int32_t sevent_get_io_op_type(const char *keyword);
const char *sevent_get_io_op_type_keyword(int32_t type);

/* The key names of all user events (27 per event) and their number. */
const char (*sevent_get_event_key_names())[SEVENT_KEY_NAME_MAX];
int32_t sevent_get_event_key_name_count();

/* ---- test hooks ---- */

/* One read of the IR receiver: the code of a text of 5 bytes or more (up to
 * two trailing CR/LF dropped; 0x hexadecimal, leading 0 octal, else
 * decimal) into *code: 0; -1 for a read that is too short. */
int32_t sevent_parse_ir_text(const char *data, int32_t length, int32_t *code);

/* The digital inputs offered to the user ("FEATURE_MAX_DIGITAL_INPUT") on a
 * model with that many input points. */
int32_t sevent_count_digital_inputs(int32_t model_type, int32_t input_points);
/* The working mode a point of hardware type `hw_type` takes when `requested`
 * is asked while it is in `current`; -1 when the hardware refuses modes. */
int32_t sevent_board_working_mode(int32_t hw_type, int32_t requested, int32_t current);
/* The light level 0..100 judged from the exposure: the mean AE luma, the
 * sensor gain in dB and the shutter (1/s, 0 or less: not counted). */
int32_t sevent_exposure_light_level(int32_t luma, int32_t agc_db, int32_t shutter);

/* One event's keys without the configuration store: */

/* Reads a key's text, none when absent. */
using sevent_key_reader = std::function<const char *(const char *key)>;
using sevent_key_writer = std::function<void(const char *key, const char *value)>;
/* Fills `out` with user event `index` as the loader does (hold times with
 * their scheduling margin); `configured` (optional) gets the same rule with
 * the hold times as stored. 1 when something had to be corrected, else 0. */
int32_t sevent_parse_custom_event(int32_t index, const sevent_key_reader &read, event_setting *out,
				  event_setting *configured);
/* Formats the event's keys as the write-back does (clearing what cannot be
 * stored in `setting`). */
void sevent_format_custom_event(event_setting *setting, const sevent_key_writer &write);

#endif
