/*
 * event_manager.h - the trigger registry and the event rule engine.
 *
 * Every event source reports its state changes with TriggerH; the registry
 * keeps the last 64 changes of each (trigger type, index) with a sequence
 * number, so the rule engine can follow them one by one even when several
 * arrive between two evaluations. The rule engine holds the installed rules
 * (event_setting) and runs them on three "eventm_check" threads; a rule that
 * fires is copied into an event_fired_record and handed to the action
 * callback on the "event_manager" pool.
 *
 * Map of the source: trigger registry, then rule defaults, then the check
 * threads with the evaluation of one rule, then the public calls.
 */
#ifndef COMPONENT_EVENT_MANAGER_H
#define COMPONENT_EVENT_MANAGER_H

#include <cstdint>

#define EVENT_NAME_MAX 192
#define EVENT_CONDITIONS 5
#define EVENT_ACTIONS 16
#define EVENT_TRIGGER_SLOTS 3
#define EVENT_SCHEDULE_ROWS 12
#define EVENT_HOLIDAYS 12
/* Changes kept per trigger. */
#define TRIGGER_HISTORY 64
/* Filler of unset rule fields (durations, values, comparators). */
#define EVENT_VALUE_UNSET (-99999)
/* Status and value of a trigger without any recorded change. */
#define TRIGGER_STATUS_NONE (-999999)
/* An empty trigger slot of a condition. */
#define TRIGGER_TYPE_NONE 0xFFFF
/* Highest trigger type a rule may test (outputs included). */
#define TRIGGER_TYPE_MAX 215

/* Kinds of a trigger state. */
enum { TRIGGER_KIND_ONOFF = 1, TRIGGER_KIND_VALUE = 2, TRIGGER_KIND_TEXT = 3 };

/* One recorded change (and the reference of a rule's trigger test). */
struct trigger_status_info {
	uint64_t sequence;     /* 1 for a trigger's first change; 0 none */
	int32_t kind;          /* TRIGGER_KIND_*, 0 for an entry never used */
	int32_t status;        /* on/off state, or the status beside a value */
	int32_t value;         /* counter or level */
	char text[64];         /* short text (text mode 0) */
	char *long_text;       /* registry-owned text of text mode 1; always none in copies handed out */
	int64_t long_text_size;/* its size including the terminator */
	int64_t change_time;   /* monotonic microseconds */
	int64_t extra;         /* 0; a timer's remaining ms in subscriber messages */
};

/* One trigger test of a condition. */
struct event_trigger_condition {
	uint16_t trigger_type; /* TRIGGER_TYPE_NONE for an empty slot */
	uint16_t index;
	trigger_status_info reference; /* kind and reference state; sequence = last change processed */
	int32_t comparator;            /* 0..9 */
	int32_t duration;              /* ms the state must hold; negative: ask the duration callback */
};

/* Weekday 0 Sunday .. 6 Saturday, 7 every day, -1 no row; seconds of the day. */
struct event_schedule_row {
	int32_t weekday;
	int32_t start;
	int32_t end;
};

struct event_action {
	int32_t action_type; /* 1..19, anything else is no action */
	int32_t index;       /* negative: no action */
	int32_t duration;    /* ms */
	char parameter[1024];
	int32_t io_op_type;  /* 0 inactive, 1 active, 2 flash, 3 set value, 4 add value */
	int32_t value;
	int32_t flash_on;    /* ms */
	int32_t flash_off;   /* ms */
};

struct event_condition {
	int32_t enable;
	int32_t hold_time;         /* ms; for conditions 1..4 the window after the previous one fired */
	int32_t delay_after_fired; /* ms the rule rests after this condition fired */
	int32_t recheck_interval;  /* ms; outside 1..2999 means 3000 */
	int32_t repeat;            /* 1: act on every firing; 0: once until seen unsatisfied */
	char name[EVENT_NAME_MAX + 1];
	event_trigger_condition triggers[EVENT_TRIGGER_SLOTS];
	event_schedule_row schedule[EVENT_SCHEDULE_ROWS];
	int32_t holiday;           /* also in schedule on holidays */
	event_action actions[EVENT_ACTIONS];
};

/* Event types of a rule. */
enum { EVENT_TYPE_LOAD_DEFAULT = 1, EVENT_TYPE_DAY_NIGHT = 2, EVENT_TYPE_AUTO_FOCUS = 4, EVENT_TYPE_USER = 5 };

struct event_setting {
	int16_t event_type; /* EVENT_TYPE_*, -1 unset */
	int16_t index;      /* user event number */
	char name[EVENT_NAME_MAX + 1];
	int32_t enable;
	int32_t always_evaluated; /* evaluated while the hold flag is set */
	event_condition conditions[EVENT_CONDITIONS];
};

/* What the action callback receives: the rule as it was when it fired. */
struct event_fired_record {
	event_setting setting;
	int32_t condition;                                   /* index of the condition that fired */
	trigger_status_info triggers[EVENT_TRIGGER_SLOTS];   /* the states that made it fire */
	int64_t fired_us; /* monotonic time of the look that fired it (the actions may run later) */
};

struct event_holiday {
	char name[EVENT_NAME_MAX + 1];
	int32_t enable;
	int32_t start_month, start_day, start_hour, start_minute;
	int32_t end_month, end_day, end_hour, end_minute;
};

/* Registry notify callback: runs on the reporting thread after each change. */
typedef void (*emtrigger_notify_callback)(uint16_t trigger_type, uint16_t index);
/* Action callback: runs on an "event_manager" pool worker; the record is
 * valid during the call only. */
typedef void (*eventm_action_callback)(event_fired_record *record);
/* Duration callback: ms a test with a negative duration uses. */
typedef int32_t (*eventm_duration_callback)(uint16_t trigger_type, uint16_t index);

/* ---- trigger registry: open / close ---- */

/* Creates the registry once. 0, also when it exists (the callback is then
 * kept); -1 when the map cannot be made. */
int32_t emtrigger_init(emtrigger_notify_callback callback);
/* Drops the registry and every trigger with its history. */
void emtrigger_close();

/* ---- trigger registry: sources ---- */

/* Adds the trigger when absent (an existing one keeps its hardware type).
 * 0; -1 without a registry. */
int32_t emtrigger_register(int32_t trigger_type, int32_t index, int32_t hw_type);
/* Bounds that clamp counter values (used only when upper > lower). 0; -1
 * without registry or trigger. */
int32_t emtrigger_set_value_range(int32_t trigger_type, int32_t index, int32_t lower, int32_t upper);
/* Records a report when it is a change (or forced) and calls the notify
 * callback: 0. -1 when nothing was recorded, the trigger is not registered
 * (logged) or there is no registry. Any thread. */
int32_t TriggerH(int32_t trigger_type, int32_t index, int32_t kind, int32_t status, int32_t value,
		 int32_t add_value, const char *text, int32_t text_length, int32_t text_mode, int32_t force);

/* ---- trigger registry: readers ---- */

/* latest != 0: the newest entry; else the oldest kept entry after `after`.
 * The copy's long_text is always none. `newest` (optional) gets the newest
 * sequence number. 0 on a copy; -1 without out, registry, trigger (out then
 * holds the unset state, newest 0), entry, or a newer entry (out untouched). */
int32_t emtrigger_get_status_info(int32_t trigger_type, int32_t index, trigger_status_info *out, int32_t latest,
				  uint64_t after, uint64_t *newest);
/* Status / value of the newest entry; TRIGGER_STATUS_NONE without one. */
int32_t emtrigger_get_status(int32_t trigger_type, int32_t index);
int32_t emtrigger_get_value(int32_t trigger_type, int32_t index);
/* 1 when registered, else 0. */
int32_t emtrigger_is_exist(int32_t trigger_type, int32_t index);
/* The hardware type given at registration; -1 without trigger or registry. */
int32_t emtrigger_get_hw_type(int32_t trigger_type, int32_t index);

/* ---- rule engine: open / close ---- */

/* Starts the engine once with `threads` check threads (clamped to 1..10),
 * paused and on hold. 0, also when running; -1 without duration callback. */
int32_t eventm_init(int32_t threads, eventm_action_callback action, eventm_duration_callback duration);
/* Stops the threads and the pool and frees every rule. */
void eventm_close();
/* While paused nothing is evaluated; while on hold only rules marked
 * always_evaluated are. */
void eventm_set_pause(int32_t flag);
void eventm_set_hold(int32_t flag);

/* ---- rule engine: rules ---- */

/* Defaults every rule starts from: type and index -1, everything disabled,
 * empty trigger slots, schedule row 0 every day (7/-1/86399), no actions. */
void eventm_init_event_setting(event_setting *setting);
/* Installs new rules and replaces changed ones (matched by type and index);
 * an unchanged rule keeps its run-time state. 0; -1 without engine, array or
 * with count < 1. Any thread except the action callback's. */
int32_t eventm_set_event_settings(const event_setting *settings, int32_t count);
/* Copies the installed rule. 0, -1 when absent. */
int32_t eventm_get_event_setting(int32_t event_type, int32_t index, event_setting *out);
/* Makes matching rules (-1 matches any) due now. 0, -1 when none matched. */
int32_t eventm_wake_event(int32_t event_type, int32_t index);
/* Number of installed rules of the type; -1 without engine. */
int32_t eventm_count_events(int32_t event_type);
/* Makes every rule whose current condition tests the trigger due now. */
void eventm_notify_trigger(uint16_t trigger_type, uint16_t index);

/* ---- rule engine: holidays ---- */

/* Copy at most 12 holidays out / in. 0; -1 without engine, array or count < 1. */
int32_t eventm_get_holidays(event_holiday *out, int32_t count, int32_t *enabled);
int32_t eventm_set_holidays(const event_holiday *holidays, int32_t count, int32_t enabled);

/* ---- test hooks ---- */

/* 1 when the local time `tm_now` lies in the condition's schedule (holidays
 * counted when `holidays_enabled`). */
struct tm;
int32_t eventm_in_schedule(const event_condition *condition, const struct tm *tm_now, const event_holiday *holidays,
			   int32_t count, int32_t holidays_enabled);

#endif
