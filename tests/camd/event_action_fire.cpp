// Fires one event through the event-action callback, as the smart-event
// system does: the load-default button's event with a load-default action
// followed by an SD-recording action. Runs inside a board; the board then
// reboots, so this program does not return normally.
#include <unistd.h>

#include <cstdio>

#include "camd/ipcam_service.h"
#include "camd/service_event_action.h"
#include "component/events/event_manager.h"

int main()
{
	service_main_init_nvram();
	static event_fired_record r;
	event_setting &e = r.setting;
	eventm_init_event_setting(&e);
	e.event_type = 1;
	e.index = 0;
	snprintf(e.name, sizeof e.name, "Load default button");
	r.condition = 0;
	event_condition &c = e.conditions[0];
	snprintf(c.name, sizeof c.name, "Load default");
	c.actions[0] = event_action{ACTION_TYPE_LOAD_DEFAULT, 0, 1, {}, -1, EVENT_VALUE_UNSET, 0, 0};
	c.actions[1] = event_action{ACTION_TYPE_SD, 0, 2500, {}, 0, 0, 0, 0};
	service_exec_event_action_callback(&r);
	printf("event fired\n");
	fflush(stdout);
	sleep(120);
	return 1;
}
