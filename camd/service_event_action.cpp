/*
 * Carries out what a fired smart event asks for and installs the two built-in button rules. A
 * fired record arrives with the index of its condition; the code logs it, builds one text message,
 * then walks that condition's action slots and passes each to the module that does the work:
 * notifications, outputs, triggers, recording, lens or day/night. The built-in rules use the same
 * route, since they are ordinary event settings whose single action is load-default or one-push
 * autofocus. Output operations go through one shared function, so a digital output changed by an
 * event is also announced to subscribers.
 */
#include "camd/service_event_action.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "analysis/analysis.h"
#include "camd/day_night.h"
#include "camd/device_action.h"
#include "camd/ipcam_service.h"
#include "camd/irled.h"
#include "camd/recording.h"
#include "camd/zf_lens.h"
#include "common_functions/common_log.h"
#include "component/media/connection_manager.h"
#include "component/events/event_manager.h"
#include "component/events/eventm_digital_io.h"
#include "component/image/hal_osd.h"
#include "component/media/protocol_http.h"
#include "component/events/smart_event.h"
#include "component/core/system_logdb.h"
#include "component/events/timer.h"
#include "nvramd/nvram_client.h"

const int32_t service_load_default_files[15] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 16, 17, 18};

namespace {

/* A built-in button rule: the input held active for `duration` ms fires
 * its one action, then the rule rests for `rest` ms. */
void fill_button_event(event_setting *e, int type, const char *name, const char *cond_name, int hold, int rest,
		       int trigger, int duration, int action)
{
	// Just the first condition, trigger, schedule and action are filled in; the other slots must
	// already have been set by eventm_init_event_setting.
	e->event_type = static_cast<int16_t>(type);
	snprintf(e->name, sizeof e->name, "%s", name);
	e->enable = 1;
	e->always_evaluated = 1;
	event_condition &c = e->conditions[0];
	c.enable = 1;
	c.hold_time = hold;
	c.delay_after_fired = rest;
	snprintf(c.name, sizeof c.name, "%s", cond_name);
	event_trigger_condition &t = c.triggers[0];
	t.trigger_type = static_cast<uint16_t>(trigger);
	t.index = 0;
	t.comparator = 0;
	t.reference.kind = TRIGGER_KIND_ONOFF;
	t.reference.status = 1;
	t.duration = duration;
	c.schedule[0] = {7, 0, 86400};
	event_action &a = c.actions[0];
	a.action_type = action;
	a.index = 0;
	a.duration = 1;
	a.io_op_type = -1;
	a.value = EVENT_VALUE_UNSET;
}

int32_t output_action(const event_action &a, int32_t io_type, int32_t op_type, int32_t value, int32_t wait)
{
	// Takes the flash times, duration and index from the action, while type, value and wait come
	// from the caller because they differ between LEDs, digital outputs and the IR sender.
	emdio_output_operation op{};
	op.io_op_type = op_type;
	op.value = value;
	op.flash_on = a.flash_on;
	op.flash_off = a.flash_off;
	op.duration = a.duration;
	return service_set_io_output_operation(static_cast<uint16_t>(io_type), static_cast<uint16_t>(a.index), &op,
					       wait);
}

/* A day/night switch restarts the streams; it waits while the web pages
 * hold all their WebSocket channels. */
bool websockets_full()
{
	// The local shared_ptr keeps the handler alive during the check even if the service replaces
	// it meanwhile. With no handler or no connection manager the answer is false, so the mode
	// switch goes ahead.
	std::shared_ptr<http_handler> http = service_get_context()->http.get();
	return http && http->connections &&
	       connection_manager_check_limit(http->connections, CONNECTION_TYPE_WEBSOCKET) == 0;
}

void load_default(const event_setting *event)
{
	CAMD_LOG(CLOG_WARN, "SmartEvent: executing Load default function now\n");
	service_context *ctx = service_get_context();
	if (event->event_type == 1 && ctx->pool)
		service_add_system_log(SYSDB_TYPE_SYSTEM_ALARM, "", "", "Restore Default Settings By Load Default Button",
				       "");
	// The time zone link and the configuration files go before the reboot is requested, so the
	// next start finds none of them.
	unlink("/etc/localtime");
	nvramc_delete_file(ctx->nvram, service_load_default_files, 15);
	main_reboot(__func__, __LINE__, "Reboot by Load default button");
}

} // namespace

void service_add_default_smart_events()
{
	// Tries again each millisecond until the memory is there, so the code below needs no null
	// check.
	event_setting *events;
	while (!(events = new (std::nothrow) event_setting[8]))
		usleep(1000);
	for (int i = 0; i < 8; i++)
		eventm_init_event_setting(&events[i]);
	// n counts the filled slots and keeps them packed at the front: with just the autofocus
	// trigger present, that rule lands in slot 0 and n is 1.
	int n = 0;
	if (emtrigger_is_exist(4, 0))
		fill_button_event(&events[n++], EVENT_TYPE_LOAD_DEFAULT, "Load default button", "Load default", 20000, 500, 4, 5000,
				  ACTION_TYPE_LOAD_DEFAULT);
	if (emtrigger_is_exist(17, 0))
		fill_button_event(&events[n++], EVENT_TYPE_AUTO_FOCUS, "Auto Focus button", "Auto Focus", 1000, 1000, 17, 200,
				  ACTION_TYPE_ONE_PUSH_AF);
	if (n > 0)
		eventm_set_event_settings(events, n);
	delete[] events;
}

void service_trigger_change_callback(uint16_t trigger_type, uint16_t)
{
	if (trigger_type == 1 || (trigger_type >= 10 && trigger_type <= 13) || trigger_type == 16 || trigger_type == 17)
		hal_osd_refresh_osd_item(2, 0);
}

int32_t service_set_io_output_operation(uint16_t io_type, uint16_t index, const emdio_output_operation *op,
					int32_t wait)
{
	if (!op)
		return -1;
	// The result returned is the engine's; the notification below does not alter it. Subscribers
	// get state 1 for operation type 1 and 0 for the other types.
	int32_t r = emdio_set_io_output_operation_info(io_type, index, *op, wait);
	if (io_type == EMDIO_DO)
		sevent_notify_io_status(EMDIO_DO, index, op->io_op_type == 1 ? 1 : 0);
	return r;
}

void service_exec_event_action_callback(event_fired_record *record)
{
	// Condition indexes are zero-based, 0 to 4; the system log and the message show them plus one,
	// so index 0 reads as condition 1.
	if (!record || record->condition < 0 || record->condition > 4)
		return;
	const event_setting *event = &record->setting;
	const int32_t ci = record->condition;
	const event_condition &cond = event->conditions[ci];
	CAMD_LOG(CLOG_DEBUG, "SmartEvent: Execute Event action, event type/index:%d / %d - \"%s\", #%d condition\n",
		 event->event_type, event->index, event->name, ci);
	int64_t now = time(nullptr);
	if (event->event_type == 5 && service_get_context()->pool) {
		char text[512];
		snprintf(text, sizeof text, "#%d event(%s),#%d condition triggered", event->index, event->name, ci + 1);
		service_add_system_log(SYSDB_TYPE_EVENT_TRIGGERED, "", "", text, "");
	}
	char message[1410];
	snprintf(message, sizeof message, "Event:%s\r\nCondition index:%d\r\nCondition name:%s\r\n", event->name, ci + 1,
		 cond.name);
	// The length includes the terminating zero. The message lives on this stack frame, as does the
	// text it points to.
	device_action_message msg{message, static_cast<int32_t>(strlen(message) + 1)};
	for (const event_action &a : cond.actions) {
		// An unusable slot is skipped rather than ending the loop, so actions in later slots still
		// run.
		if (a.index < 0 || a.action_type < 1 || a.action_type > 19)
			continue;
		switch (a.action_type) {
		case ACTION_TYPE_FTP: device_action_ftp(a.index, &msg, event, ci); break;
		case ACTION_TYPE_SMTP: device_action_smtp(a.index, &msg, event, ci); break;
		case ACTION_TYPE_POST: device_action_post(a.index, &msg, event, ci); break;
		case ACTION_TYPE_PUSH: device_action_push(a.index, &msg, event, ci, now); break;
		case ACTION_TYPE_POWER_LED:
		case ACTION_TYPE_STATUS_LED:
		case ACTION_TYPE_DO:
			if (a.io_op_type >= 0 && a.io_op_type <= 2) {
				int32_t io = a.action_type == ACTION_TYPE_DO ? EMDIO_DO
					     : a.action_type == ACTION_TYPE_POWER_LED ? EMDIO_POWER_LED : EMDIO_STATUS_LED;
				output_action(a, io, a.io_op_type, 0, 0);
			}
			break;
		case ACTION_TYPE_DI: {
			int32_t mode = emdio_get_working_mode(1, 1, a.index);
			if (mode == 2 || mode == 3)
				emdio_set_io_input_operation_info(1, a.index, a.value, 0);
			break;
		}
		case ACTION_TYPE_IR:
			if (a.io_op_type == 3) {
				int32_t ret = output_action(a, EMDIO_IR_SENDER, 3, a.value, 1);
				CAMD_LOG(CLOG_DEBUG, "SmartEvent: send IR data, inx:%d, value:0x%08X, ret:%d\n", a.index,
					 static_cast<unsigned>(a.value), ret);
			}
			break;
		case ACTION_TYPE_VIRTUAL_COUNTER:
			if (a.io_op_type == 3) {
				CAMD_LOG(CLOG_DEBUG, "SmartEvent: Execute Event action, ACTION_TYPE_VIRTUAL_COUNTER "
						     "io_op_type=IO_ACTION_SET_VALUE\n");
				// Set and add differ only in which argument carries the value: the fifth sets the
				// counter, the sixth adds to it, and the other one stays 0.
				TriggerH(3, a.index, 2, 0, a.value, 0, nullptr, 0, 0, 0);
			} else if (a.io_op_type == 4) {
				CAMD_LOG(CLOG_DEBUG, "SmartEvent: Execute Event action, ACTION_TYPE_VIRTUAL_COUNTER "
						     "io_op_type=IO_ACTION_ADD_VALUE\n");
				TriggerH(3, a.index, 2, 0, 0, a.value, nullptr, 0, 0, 0);
			}
			break;
		case ACTION_TYPE_VIRTUAL_IN:
			// Types 0 and 1 are themselves the new input state. Type 3 takes the state from the
			// value, where anything but 0 counts as 1, so 5 gives 1.
			if (a.io_op_type == 0 || a.io_op_type == 1)
				TriggerH(2, a.index, 1, a.io_op_type, 0, 0, nullptr, 0, 0, 0);
			else if (a.io_op_type == 3)
				TriggerH(2, a.index, 1, a.value != 0 ? 1 : 0, 0, 0, nullptr, 0, 0, 0);
			break;
		case ACTION_TYPE_TIMER:
			if (a.io_op_type == 3)
				timer_set_countdown(a.index, a.value);
			break;
		case ACTION_TYPE_SD:
		case ACTION_TYPE_SAMBA:
			// The recorder gets whole seconds: 2500 becomes 2. Anything below 1000 would become 0,
			// so it starts no recording.
			if (a.duration >= 1000)
				record_trigger_recording(a.action_type == ACTION_TYPE_SD ? 0 : 1, a.duration / 1000);
			break;
		case ACTION_TYPE_LOAD_DEFAULT: load_default(event); break;
		case ACTION_TYPE_DAY_MODE:
		case ACTION_TYPE_NIGHT_MODE:
			// The break leaves the switch, not the loop: the mode change is skipped for this
			// firing and later actions still run.
			if (websockets_full())
				break;
			daynight_set_day_night_mode(a.action_type == ACTION_TYPE_DAY_MODE ? 1 : 0, 0);
			break;
		case ACTION_TYPE_ONE_PUSH_AF: {
			// Starts at 0, so the lens counts as idle if the call leaves it unwritten. The focus
			// run needs a lens id above 0 and no run in progress.
			int32_t running = 0;
			zflens_get_af_running_status(0, &running);
			if (zflens_get_lens_id(0) > 0 && !running)
				zflens_focus_one_push_af(0, 0);
			break;
		}
		case ACTION_TYPE_IR_LED:
			if (a.io_op_type >= 0 && a.io_op_type <= 2) {
				// The smart IR service is stopped first, so that it is not still steering the LED
				// when the event's own state and duration are applied.
				analysis_smart_ir_service_stop();
				irled_set_status_by_time(a.index, a.io_op_type, 100, a.duration);
			}
			break;
		default: break;
		}
	}
}
