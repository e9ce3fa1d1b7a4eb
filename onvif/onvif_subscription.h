/*
 * onvif_subscription.h - the event subscriptions: pull points, push
 * subscriptions (one worker each on the "onvif_event" pool, POSTing
 * wsnt:Notify to the consumer) and the metadata stream's pull point. Each
 * owns a subscriber queue of the smart-event system and a copy of the
 * topic table.
 *
 * A subscription's address carries its number and a random key
 * ("?type=pullpoint3.<32 hex digits>": the key rides in the one parameter,
 * since clients copy the address unescaped into their XML headers);
 * requests to it act only when type, number and key all match, so no
 * client can pull, renew or end another's subscription by guessing a small
 * number.
 *
 * One mutex guards the list, its records and their topic copies.
 */
#ifndef ONVIF_ONVIF_SUBSCRIPTION_H
#define ONVIF_ONVIF_SUBSCRIPTION_H

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "onvif/onvif_event_topic.h"
#include "onvif/soap_call.h"

struct connection_data;
struct parser_data;
class soap_document;

/* Push subscriptions, and the clients' pull points apart from them (the
 * metadata stream's own is not counted): more are refused. */
#define ONVIF_MAX_SUBSCRIBE 10
#define ONVIF_MAX_PULLPOINTS 10
/* Seconds a subscription lives at most from its creation or renewal,
 * whatever time it asks for. */
#define ONVIF_MAX_TERMINATION 3600
/* Seconds a PullMessages call waits for messages at most. */
#define ONVIF_MAX_PULL_TIMEOUT 60
/* Deliveries in a row that a push consumer may fail before its
 * subscription ends. */
#define ONVIF_PUSH_FAILURES 3
#define ONVIF_SUBSCRIPTION_KEY_DIGITS 32

enum subscribe_type : int32_t {
	SUBSCRIBE_PULLPOINT = 0, /* also the metadata stream */
	SUBSCRIBE_PUSH = 1,
};

/* ---- life cycle ---- */

/* Creates the list and the pool once. */
void subscribe_init();
/* Ends every subscription and the pool (its workers are joined). */
void subscribe_close();

/* ---- list operations ---- */

/* Deletes every ended subscription (a negative index) or the one with
 * that queue index. */
void subscribe_check_timeout_and_delete(int32_t queue_index);
/* The number of subscriptions in the list. */
int32_t subscribe_count();
/* The seconds a subscription asked for with text (an xsd duration or an
 * absolute time after now, as onvif_search_parse_time reads it), fallback
 * for neither or for a time not after now; at most ONVIF_MAX_TERMINATION. */
int64_t onvif_subscription_seconds(const std::string &text, int64_t now, int64_t fallback);
/* Runs visit on the topic copy of the subscription with that queue index
 * under the list mutex: false when there is none. */
bool subscribe_visit_topics(int32_t queue_index, const std::function<void(onvif_topic_set &)> &visit);

/* ---- texts of outside input ---- */

/* An xsd duration "PT#H#M#S" turned into whole seconds (decimal text in
 * *out). Returns 0, with "0", for a text without any hour, minute or
 * second part; else 1. Each part's number is cut to 7 digits. */
int32_t onvif_event_parse_duration(std::string *out, std::string_view text);
/* The same number, for a relay's DelayTime (seconds, 0 for none). */
int64_t onvif_relay_parse_duration(std::string_view text);

/* A push consumer's address, split. */
struct onvif_consumer_address {
	std::string host; /* dotted IPv4 */
	int32_t port = 80;
	std::string path; /* "" or starting with "/" */
};
/* Accepts "scheme://A.B.C.D[:port][/path]" only: a dotted IPv4 host that
 * is no address of the camera, loopback, broadcast or multicast
 * (common_is_forbidden_peer), a port of 1..65535 and a path without blanks
 * or control characters. */
bool onvif_parse_consumer_address(std::string_view url, onvif_consumer_address *out);

/* The URL parameter "type" that names a subscription: pullpointN or
 * subscribeN, then "." and its key. type -999 when it names neither. */
struct onvif_subscription_ref {
	int32_t type = -999;
	int32_t index = 0;
	std::string key;
};
onvif_subscription_ref onvif_subscription_ref_parse(const char *type_param);
/* 1 when a subscription of that type, number and key exists. */
int32_t subscribe_ref_exists(const onvif_subscription_ref &ref);

/* ---- the metadata stream's pull point ---- */

/* A pull point that receives every topic for 240 s: its queue index, -1
 * when no subscriber queue is free. */
int32_t create_metadata_pullpoint();
int32_t delete_metadata_pullpoint(int32_t queue_index);

/* ---- actions (soap_action_handler) ---- */


int32_t Onvif_Subscribe(soap_call &call);
int32_t Onvif_Unsubscribe(soap_call &call);
int32_t Onvif_Renew(soap_call &call);
int32_t Onvif_CreatePullPointSubscription(soap_call &call);
int32_t Onvif_Subscription(soap_call &call);
int32_t Onvif_SetSynchronizationPoint(soap_call &call);
int32_t Onvif_PullMessages(soap_call &call);

#endif
