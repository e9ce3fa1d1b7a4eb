/*
 * cgi_alarm_push.h - "getalarmmotion": the alarm state pushed as
 * multipart/x-mixed-replace text parts (boundary "--myboundary"): the
 * camera's time and MotionDetect, TemperDetect, AlarmInputDetect,
 * AlarmOutputStatus and AudioDetect, plus a plug-in event's text. A part
 * follows every change of those triggers and at least one every 0.3 s;
 * the push ends when a send fails or the servers stop, and its subscription
 * to the trigger changes goes with it.
 */
#ifndef CGI_TAVIK_CGI_ALARM_PUSH_H
#define CGI_TAVIK_CGI_ALARM_PUSH_H

#include <cstdint>

struct connection_data;
struct parser_data;

int32_t cgih_getalarmmotion(connection_data *connection, parser_data *request, const char *client_ip,
			    const char *path, int32_t keep_alive, int32_t level);

#endif
