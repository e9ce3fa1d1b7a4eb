#include "camd/device_action.h"

#include "component/not_built.h"

void device_action_init() { NOT_BUILT_ONCE("Device action"); }
void device_action_close() {}
void device_action_ftp(int32_t, const device_action_message *, const event_setting *) { NOT_BUILT_ONCE("Device action"); }
void device_action_smtp(int32_t, const device_action_message *, const event_setting *) { NOT_BUILT_ONCE("Device action"); }
void device_action_post(int32_t, const device_action_message *, const event_setting *) { NOT_BUILT_ONCE("Device action"); }
void device_action_push(int32_t, const device_action_message *, const event_setting *, int64_t)
{
	NOT_BUILT_ONCE("Device action");
}
int32_t device_push_get_period() { return DEVICE_PUSH_DEFAULT_PERIOD; }
void device_push_refresh() { NOT_BUILT_ONCE("Push service"); }
