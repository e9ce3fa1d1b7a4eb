/*
 * smart_event.h - the smart-event system (not built yet: the entry points
 * the service core uses).
 */
#ifndef COMPONENT_SMART_EVENT_H
#define COMPONENT_SMART_EVENT_H

#include <cstdint>

#include "component/event_manager.h"

struct nvram_client;

typedef void (*sevent_default_events_callback)();
typedef void (*sevent_action_callback)(event_setting *event);
typedef void (*sevent_trigger_change_callback)(uint16_t trigger_type, uint16_t index);

/* Builds the smart-event system once: 0 (also when built), -1 on failure. */
int32_t sevent_init(nvram_client *client, const char *hw_conf, sevent_default_events_callback defaults,
		    sevent_action_callback action, sevent_trigger_change_callback change);
void sevent_close();
void sevent_load_custom_event_from_nvramd(int32_t index);
void sevent_notify_io_status(int32_t trigger_type, int32_t index, int32_t value);
/* Reports the link state of eth0 as trigger 5 index 0. */
void sevent_update_network_status();

#endif
