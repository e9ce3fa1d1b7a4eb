/*
 * Fills an event rule with its unset defaults. The remaining entry points keep no state and answer
 * with fixed values, and all but emtrigger_is_exist also raise the NOT_BUILT_ONCE notice.
 */
#include "component/event_manager.h"

#include <cstring>

#include "component/not_built.h"

void eventm_init_event_setting(event_setting *s)
{
	if (!s)
		return;
	memset(s, 0, sizeof *s);
	// Must follow the memset, which would wipe these markers; 0xffff is -1 in a 16-bit field.
	s->event_type = 0xffff;
	s->event_index = 0xffff;
	for (auto &c : s->conditions) {
		for (auto &t : c.triggers) {
			t.trigger_type = 0xffff;
			t.index = 0xffff;
			t.ref_value = EVENT_VALUE_UNSET;
		}
		for (auto &a : c.actions) {
			a.index = -1;
			a.value = EVENT_VALUE_UNSET;
		}
	}
}

void eventm_set_event_settings(event_setting *, int32_t) { NOT_BUILT_ONCE("Event manager"); }
void eventm_set_hold(int32_t) { NOT_BUILT_ONCE("Event manager"); }

int32_t emtrigger_get_status(int32_t, int32_t)
{
	NOT_BUILT_ONCE("Trigger registry");
	return TRIGGER_STATUS_NONE;
}

int32_t emtrigger_is_exist(int32_t, int32_t) { return 0; }

int32_t TriggerH(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, const char *, int32_t, int32_t, int32_t)
{
	NOT_BUILT_ONCE("Trigger registry");
	return -1;
}
