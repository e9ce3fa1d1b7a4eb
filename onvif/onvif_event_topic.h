/*
 * onvif_event_topic.h - the fixed set of event topics the camera reports:
 * one table of named rows (topic path, the trigger type that feeds it, its
 * Source and Data items; one topic for all digital inputs and one for all
 * relays), GetEventProperties that publishes it, and the
 * two filters (topic expression, message content) that mark which topics a
 * subscription receives in its own copy of the table.
 *
 * The global table is rebuilt with the profile model and read under a lock
 * of its own; a subscription's copy belongs to the subscription list.
 */
#ifndef ONVIF_ONVIF_EVENT_TOPIC_H
#define ONVIF_ONVIF_EVENT_TOPIC_H

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "onvif/soap_call.h"

#define ONVIF_TOPIC_ENTRIES 30
/* Entries the table builder clears and fills; the rest stay empty. */
#define ONVIF_TOPIC_BUILT 20
/* Alternatives of a topic expression that are considered. */
#define ONVIF_TOPIC_ALTERNATIVES 10

/* Trigger types of subsystem 4 the topics follow. */
enum onvif_topic_trigger : int32_t {
	ONVIF_TRIGGER_DIGITAL_INPUT = 1,
	ONVIF_TRIGGER_MOTION = 16,
	ONVIF_TRIGGER_PROFILE_CHANGED = 18,
	ONVIF_TRIGGER_CONFIG_CHANGED = 19,
	ONVIF_TRIGGER_TAMPERING = 21,
	ONVIF_TRIGGER_JOB_STATE = 23,
	ONVIF_TRIGGER_RECORDING_CONFIG = 25,
	ONVIF_TRIGGER_TRACK_CONFIG = 26,
	ONVIF_TRIGGER_JOB_CONFIG = 28,
	ONVIF_TRIGGER_RECORDING_STATE = 29,
	ONVIF_TRIGGER_TRACK_STATE = 30,
	ONVIF_TRIGGER_RELAY = 200,
};

struct onvif_topic_item {
	std::string name; /* empty: no item */
	std::string value;
	std::string current_value;
	std::string type;
	int32_t is_element = 0;
};

struct onvif_topic_entry {
	int32_t enabled = 0;
	int32_t initial_sent = 0;
	uint32_t points_sent = 0; /* inputs' and relays' topics: bit k, point k announced */
	int32_t selected = 0;
	int32_t trigger_type = 0;
	std::string root; /* empty: the table ends here */
	std::string name;
	std::array<onvif_topic_item, 2> source;
	std::array<onvif_topic_item, 2> data;
	std::string path;
	std::string is_property;
};

using onvif_topic_set = std::array<onvif_topic_entry, ONVIF_TOPIC_ENTRIES>;

/* Rebuilds the global table (the profile model's rebuild calls it). */
void onvif_event_topic_table_init();
/* A copy of the global table, for a new subscription. */
onvif_topic_set onvif_topic_table_copy();
/* Marks the first DigitalInput entry enabled (the subscription list's
 * start, when the model has inputs). */
void onvif_topic_enable_digital_input();

/* The TopicSet description of one entry. */
std::string onvif_event_topic_description(const onvif_topic_entry &entry);

/* soap_action_handler of GetEventProperties. */
int32_t Onvif_GetEventProperties(soap_call &call);

/* Applies a topic expression to a subscription's copy: an enabled entry is
 * selected when its path holds one of the first ten "|" alternatives (each
 * cut before "//."). 0. */
int32_t AddFilter(std::string_view expression, onvif_topic_set &topics);
/* Reads the quoted item name and item value a content filter compares:
 * 1 with both, else 0 and two empty texts. */
int32_t FindMessageContent(std::string *name, std::string *value, std::string_view filter);
/* The content rule: every enabled entry is selected exactly when its first
 * Source item has that name and value. The inputs' and relays' topics name
 * no token of their own: selected when the item's name is theirs and a
 * value is given, they keep that value and deliver only its messages. */
void onvif_topic_apply_content(onvif_topic_set &topics, const std::string &name, const std::string &value);
/* True for the inputs' and the relays' topics, whose messages each name
 * the input or relay they are about (its first Source item's value, empty:
 * any). */
bool onvif_topic_is_per_point(const onvif_topic_entry &entry);

#endif
