/*
 * service_event_action.h - the callbacks the service gives the smart-event
 * system: built-in button events, trigger changes, and the one place where
 * the actions of a fired event are carried out.
 */
#ifndef CAMD_SERVICE_EVENT_ACTION_H
#define CAMD_SERVICE_EVENT_ACTION_H

#include <cstdint>

struct event_fired_record;
struct emdio_output_operation;

/* Action types of an event_action. */
enum {
	ACTION_TYPE_FTP = 1,
	ACTION_TYPE_SMTP = 2,
	ACTION_TYPE_POST = 3,
	ACTION_TYPE_PUSH = 4,
	ACTION_TYPE_POWER_LED = 5,
	ACTION_TYPE_STATUS_LED = 6,
	ACTION_TYPE_DO = 7,
	ACTION_TYPE_DI = 8,
	ACTION_TYPE_IR = 9,
	ACTION_TYPE_VIRTUAL_COUNTER = 10,
	ACTION_TYPE_VIRTUAL_IN = 11,
	ACTION_TYPE_TIMER = 12,
	ACTION_TYPE_SD = 13,
	ACTION_TYPE_SAMBA = 14,
	ACTION_TYPE_LOAD_DEFAULT = 15,
	ACTION_TYPE_DAY_MODE = 16,
	ACTION_TYPE_NIGHT_MODE = 17,
	ACTION_TYPE_ONE_PUSH_AF = 18,
	ACTION_TYPE_IR_LED = 19,
};

/* Installs the built-in button events whose triggers are registered. Runs
 * once, inside sevent_init. */
void service_add_default_smart_events();
/* Refreshes the on-screen event state for the trigger types that show there. */
void service_trigger_change_callback(uint16_t trigger_type, uint16_t index);
/* Runs the actions of the condition that fired. The record is the caller's
 * copy; it is neither kept nor freed. Any thread. */
void service_exec_event_action_callback(event_fired_record *record);
/* Hands an output operation to the digital-I/O engine and, for digital
 * outputs (200), tells the event subscribers the new state: its result. */
int32_t service_set_io_output_operation(uint16_t io_type, uint16_t index, const emdio_output_operation *op,
					int32_t wait);

/* The configuration files a load-default deletes (all but factory 12 and 15). */
extern const int32_t service_load_default_files[15];

#endif
