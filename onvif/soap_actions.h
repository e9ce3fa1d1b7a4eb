/*
 * soap_actions.h - the table of ONVIF actions: one row per (namespace,
 * local name) of an action element, with its handler and the level a
 * caller needs to run it. The entry looks a request's action up here and
 * nowhere else.
 */
#ifndef ONVIF_SOAP_ACTIONS_H
#define ONVIF_SOAP_ACTIONS_H

#include <cstdint>
#include <string_view>

#include "onvif/soap_call.h"

struct soap_action_entry {
	const char *ns;     /* namespace URI of the action element */
	const char *action; /* local name of the action element */
	soap_action_handler handler;
	int32_t min_level;  /* onvif_level */
};
/* The rows and a final row whose action is nullptr. */
extern const soap_action_entry soap_action_table[];

/* The row of exactly this namespace URI and local name, or nullptr (the
 * prefix a request wrote plays no part). */
const soap_action_entry *soap_find_action(std::string_view ns, std::string_view local_name);

#endif
