/*
 * device_action.h - notification actions of fired events: FTP upload, mail,
 * HTTP request and push (the push service itself is device_push).
 *
 * Every action is turned into a job that carries copies of all it needs and
 * runs on the pool "device_action" (10 workers, 10 cells; a full pool drops
 * the job), so the event engine never waits for the network. Each slot acts
 * at most once per monotonic second; a transfer is tried three times, 500 ms
 * apart, and a final failure of an event's action is written to the system
 * log as a connection error.
 */
#ifndef CAMD_DEVICE_ACTION_H
#define CAMD_DEVICE_ACTION_H

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "camd/device_push.h"
#include "common_functions/thread_pool.h"

struct event_setting;

/* A notification message: text and its length including the terminator. */
struct device_action_message {
	const char *text;
	int32_t length;
};

#define DEVICE_ACTION_FTP_SLOTS 5
#define DEVICE_ACTION_POST_SLOTS 25

void device_action_init();
void device_action_close();
void device_action_restart();
/* Settings pages call these after saving their keys. */
void device_action_ftp_reload_nvram();
void device_action_smtp_reload();
void device_action_post_reload();

/* The actions of a fired event (condition: the index of the condition that
 * fired); the mail also runs without event (a test mail). */
void device_action_ftp(int32_t index, const device_action_message *message, const event_setting *event,
		       int32_t condition);
void device_action_smtp(int32_t index, const device_action_message *message, const event_setting *event,
			int32_t condition);
void device_action_post(int32_t index, const device_action_message *message, const event_setting *event,
			int32_t condition);

/* Queues routine(arg) on the action pool without blocking: 0; -1 when it
 * was not queued (no pool, or all cells busy: logged, 10 ms pause). */
int32_t device_action_queue(tpool_routine routine, void *arg);
/* The newest JPEG of an MJPEG stream of sensor 0 (stream 3 first, then 2,
 * 1, 0), waited for at most about 3 s; empty without one. */
std::string device_action_snapshot();

/* ---- text helpers (no context needed) ---- */

/* Fills %YYYY% %MM% %DD% %hh% %mm% %ss% and %mac_addr% in that order. */
std::string device_action_fill_placeholders(std::string_view text, const tm &local, std::string_view mac);
/* The upload URL of a file; directory and names are percent-escaped. Empty
 * when a part holds CR or LF. *mkd_dir receives the directory as the
 * server's MKD command takes it (with its trailing slash). */
std::string device_action_ftp_url(std::string_view server, std::string_view port, std::string_view directory,
				  std::string_view prefix, std::string_view postfix, const tm &local, int32_t ms,
				  std::string_view extension, std::string *mkd_dir);
/* The request URL of an HTTP slot; empty when a part holds CR or LF. */
std::string device_action_post_url(std::string_view server, int32_t port, std::string_view filled_path);

#endif
