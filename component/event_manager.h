/*
 * event_manager.h - event rules and the trigger registry (not built yet: the
 * records and entry points the service core uses).
 */
#ifndef COMPONENT_EVENT_MANAGER_H
#define COMPONENT_EVENT_MANAGER_H

#include <cstdint>

#define EVENT_NAME_MAX 192
#define EVENT_CONDITIONS 5
#define EVENT_ACTIONS 16
#define EVENT_TRIGGER_SLOTS 3
#define EVENT_SCHEDULE_ROWS 8
/* Unset trigger value. */
#define EVENT_VALUE_UNSET (-99999)
/* Status of a trigger without history. */
#define TRIGGER_STATUS_NONE (-999999)

struct event_action {
	int32_t action_type;
	int32_t index;
	int32_t duration;
	char param[1024];
	int32_t io_op_type;
	int32_t value;
	int32_t value1;
	int32_t value2;
};

struct event_trigger_slot {
	uint16_t trigger_type;
	uint16_t index;
	int32_t comparator;
	int32_t ref_status;
	int32_t ref_value;
	char ref_text[64];
	int32_t ref_value1;
	int32_t ref_value2;
};

struct event_schedule {
	int32_t weekday;
	int32_t start;
	int32_t end;
};

struct event_condition {
	int32_t enable;
	int32_t hold_time;
	int32_t timing2;
	int32_t reserved1;
	int32_t reserved2;
	char name[EVENT_NAME_MAX + 1];
	event_trigger_slot triggers[EVENT_TRIGGER_SLOTS];
	event_schedule schedule[EVENT_SCHEDULE_ROWS];
	event_action actions[EVENT_ACTIONS];
};

struct event_setting {
	uint16_t event_type;
	uint16_t event_index;
	char name[EVENT_NAME_MAX + 1];
	int32_t enable;
	int32_t always_checked;
	event_condition conditions[EVENT_CONDITIONS];
	uint32_t fired_condition;
};

/* Defaults: type and index -1, empty name and trigger slots, no actions. */
void eventm_init_event_setting(event_setting *setting);
/* Installs the events. */
void eventm_set_event_settings(event_setting *settings, int32_t count);
/* While 1 only always-checked events are evaluated. */
void eventm_set_hold(int32_t flag);
/* The trigger's latest status, TRIGGER_STATUS_NONE without one. */
int32_t emtrigger_get_status(int32_t trigger_type, int32_t index);
/* 1 when the trigger is registered, else 0. */
int32_t emtrigger_is_exist(int32_t trigger_type, int32_t index);
/* Records a new trigger status: 0 or -1. */
int32_t TriggerH(int32_t trigger_type, int32_t index, int32_t kind, int32_t status, int32_t value,
		 int32_t add_value, const char *text, int32_t text_length, int32_t text_mode, int32_t force);

#endif
