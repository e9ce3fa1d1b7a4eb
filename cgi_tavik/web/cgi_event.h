/*
 * cgi_event.h - the "event" CGI: reads (get=) and edits the user-defined
 * event rules, each with its name, enable flag and five conditions (time,
 * trigger, schedule, action), and has the rule engine reload every rule it
 * touched.
 *
 * Stateless; runs on HTTP workers holding the event lock group.
 */
#ifndef CGI_TAVIK_CGI_EVENT_H
#define CGI_TAVIK_CGI_EVENT_H

#include <cstdint>
#include <string>

#include "cgi_tavik/cgi_tavik.h"

/* Conditions per rule. */
#define CGI_EVENT_CONDITIONS 5

/* The handler (attached to the registry's "event" row). */
int32_t cgih_event(CGI_HANDLER_ARGS);

/* ---- value checks (pure; exposed for the tests and the fuzz target) ---- */

/* A condition time: empty, or "a,b,c,d,e" with a 0 or 1 and b..e >= 0. */
bool cgi_event_time_valid(const char *value);
/* A trigger list: up to three items keyword/N1/N2/N3/N4/text; on success
 * the text to store (each item followed by ",", the text of an N4 = 3 item
 * URL-encoded) in *stored. */
bool cgi_event_trigger_valid(const char *value, std::string *stored);
/* A schedule list: up to thirteen items; every item after the first with a
 * day >= 0 must read day/start/end with day <= 7 and start, end 0..86400. */
bool cgi_event_schedule_valid(const char *value);

#endif
