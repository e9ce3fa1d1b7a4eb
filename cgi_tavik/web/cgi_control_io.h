/*
 * cgi_control_io.h - what the control CGI changes on the event side: the
 * soft counters and soft inputs, pulse counters of inputs, the outputs
 * (also addressed as relays from 1), how each input works, the HTTP text
 * sources, the four countdowns, the IR transmitter, motion, tamper, sound
 * and link alarms; plus a read of one GPIO pin.
 *
 * Each setter has the cgih_setter shape (cgi_tavik.h): it takes only its own
 * parameters, echoes each one it finds as "name=value\r\n" (before checking
 * it, so a refused value shows too), and answers 0 when it took all it
 * found, -1 at the first refused value or failed store, 1 where it answers
 * the request itself (the GPIO read). The alarm setters check every value
 * before storing any; the metadata and input-mode setters store as they go.
 */
#ifndef CGI_TAVIK_CGI_CONTROL_IO_H
#define CGI_TAVIK_CGI_CONTROL_IO_H

#include <cstdint>

struct connection_data;
struct parser_data;

#define CONTROL_SETTER_ARGS                                                                        \
	connection_data *connection, parser_data *request, const char *client_ip, const char *path, \
		int32_t keep_alive, char *output, int32_t output_size

int32_t control_set_counter(CONTROL_SETTER_ARGS);
int32_t control_set_io_param(CONTROL_SETTER_ARGS);
int32_t control_set_meta_data(CONTROL_SETTER_ARGS);
int32_t control_set_timer(CONTROL_SETTER_ARGS);
int32_t control_set_ir_sender(CONTROL_SETTER_ARGS);
int32_t control_set_alarm_motion(CONTROL_SETTER_ARGS);
/* With path "/apply.cgi" the older names TD_FLAG, TD_TIMER, TD_DWELL. */
int32_t control_set_alarm_tampering(CONTROL_SETTER_ARGS);
int32_t control_set_alarm_network(CONTROL_SETTER_ARGS);
int32_t control_set_montion_state(CONTROL_SETTER_ARGS);
/* With path "/apply.cgi" the older names AD_FLAG, AD_THRE, AD_SEN. */
int32_t control_set_alarm_audio(CONTROL_SETTER_ARGS);
int32_t control_get_alarm_gpio(CONTROL_SETTER_ARGS);

/* ---- value checks (pure) ---- */

/* 1 when text is non-empty and only the digits 0-9. */
int32_t control_is_digits(const char *text);
/* The leading number of text (strtoll), 0 for none. */
int64_t control_to_int(const char *text);
/* 1 and *out set when the whole text is a decimal integer (a sign
 * allowed, nothing after it) that fits 64 bits; 0 otherwise. */
int32_t control_whole_int(const char *text, int64_t *out);
/* 1 when value passes the motion alarm's own check for its configuration
 * key (alarm.motion, alarm.motion_sensitivity, ...), 0 when it does not
 * or the key is none of the motion alarm's. */
int32_t control_motion_value_valid(const char *key, const char *value);

/* The store's value of key as a number, 0 when absent. */
int32_t control_store_int(const char *key);
/* A system-log row (type 1) for the request's client and account. */
void control_log(connection_data *connection, const char *format, ...) __attribute__((format(printf, 2, 3)));

#endif
