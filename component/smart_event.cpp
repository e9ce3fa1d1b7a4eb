/*
 * Ignores all arguments and keeps no state, so the callbacks handed to sevent_init never run.
 */
#include "component/smart_event.h"

#include "component/not_built.h"

int32_t sevent_init(nvram_client *, const char *, sevent_default_events_callback, sevent_action_callback,
		    sevent_trigger_change_callback)
{
	// The 0 is the header's success value: callers cannot tell that nothing was set up.
	NOT_BUILT_ONCE("Smart event");
	return 0;
}

void sevent_close() {}
void sevent_load_custom_event_from_nvramd(int32_t) { NOT_BUILT_ONCE("Smart event"); }
void sevent_notify_io_status(int32_t, int32_t, int32_t) { NOT_BUILT_ONCE("Smart event"); }
void sevent_update_network_status() { NOT_BUILT_ONCE("Smart event"); }
