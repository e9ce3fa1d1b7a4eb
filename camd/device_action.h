/* device_action.h - notification actions: FTP, e-mail, HTTP, push (not built
 * yet: the entry points the service core uses). */
#ifndef CAMD_DEVICE_ACTION_H
#define CAMD_DEVICE_ACTION_H

#include <cstdint>

struct event_setting;

/* A notification message: text and its length including the terminator. */
struct device_action_message {
	const char *text;
	int32_t length;
};

/* Push refresh period before the action context exists. */
#define DEVICE_PUSH_DEFAULT_PERIOD 28800

void device_action_init();
void device_action_close();
void device_action_ftp(int32_t index, const device_action_message *message, const event_setting *event);
void device_action_smtp(int32_t index, const device_action_message *message, const event_setting *event);
void device_action_post(int32_t index, const device_action_message *message, const event_setting *event);
void device_action_push(int32_t index, const device_action_message *message, const event_setting *event,
			int64_t now);
/* The push refresh period in seconds. */
int32_t device_push_get_period();
void device_push_refresh();

#endif
