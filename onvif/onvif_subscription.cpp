/*
 * onvif_subscription.cpp - the subscription list, its actions and the push
 * workers.
 *
 * Sections: the list; texts of outside input; times; actions; push.
 */
#include "onvif/onvif_subscription.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>

#include "cgi_tavik/cgi_tavik.h"
#include "common_functions/common_function.h"
#include "common_functions/common_log.h"
#include "common_functions/thread_pool.h"
#include "component/media/connection_manager.h"
#include "component/media/protocol_http.h"
#include "component/media/tcp_server.h"
#include "component/events/smart_event.h"
#include "onvif/onvif_event_message.h"
#include "onvif/onvif_profile.h"
#include "onvif/onvif_search.h"
#include "onvif/onvif_service.h"
#include "onvif/soap_entry.h"
#include "onvif/soap_reply.h"
#include "platform/platform.h"

namespace {

/* ================================ the list ================================ */

struct subscribe_record {
	// Together with queue_index and key this forms the reference in the subscription's address,
	// and all three must match when a client comes back with it.
	int32_t type = SUBSCRIBE_PULLPOINT;
	// The number sevent_subscribe gave, which identifies the record throughout; -1 means that no
	// subscription was created.
	int32_t queue_index = -1;
	// Wall-clock seconds of the last creation, renewal or unsubscription of a push subscription.
	int64_t current_time = 0;
	int64_t termination_time = 0; /* 0: ended */
	// The consumer address as the client wrote it, parsed again for each delivery; empty for the
	// metadata stream.
	std::string send_url;
	std::string key;
	// This record's own copy of the topic table, so its filters and sent marks do not touch other
	// subscriptions.
	onvif_topic_set topics;
	bool metadata = false; /* the metadata stream's own pull point */
};

std::mutex g_lock; /* the list, its records and their topic copies */
std::list<subscribe_record> g_list;
// Null before subscribe_init and after subscribe_close, so users take g_lock and test it first.
thread_pool *g_pool = nullptr;
bool g_started = false;
/* Set while the list closes: push workers leave at once. */
bool g_stopping = false;
// Used with g_lock; notified when a push subscription is cancelled or the list closes, not when an
// event arrives.
std::condition_variable g_wake;

// The terms, defaults and grace here are in seconds; the three subscription defaults apply when a
// request names no usable time.
#define PULLPOINT_DEFAULT 480
#define PUSH_DEFAULT 10
#define RENEW_DEFAULT 10
// The event queue outlasts its record's term by this much, so the record ends first and no live
// record is left without a queue.
#define QUEUE_GRACE 10
#define METADATA_TERM 240
#define PULL_TIMEOUT_DEFAULT 10
/* One pull's messages: room for the whole initial state (a message for
 * each input, relay and track among them) in the first pull. */
#define MESSAGE_ROOM 32768

// Needs g_lock held. The queue is given back first because its number is read from the record that
// the erase destroys.
void delete_locked(std::list<subscribe_record>::iterator it)
{
	sevent_unsubscribe(it->queue_index);
	g_list.erase(it);
}

/* A subscription is gone once unsubscribed or past its term, before the
 * sweep takes it off the list. */
bool live(const subscribe_record &r, int64_t now) { return r.termination_time != 0 && r.termination_time >= now; }

// Needs g_lock held. It also finds records that have ended but are not yet swept, so callers that
// care must test live() too.
std::list<subscribe_record>::iterator find_locked(int32_t queue_index)
{
	for (auto it = g_list.begin(); it != g_list.end(); ++it)
		if (it->queue_index == queue_index)
			return it;
	return g_list.end();
}

// Needs g_lock held. A negative queue_index removes each record that has ended; any other value
// removes that one record, whatever its term. With a term of 1000 a record is kept at time 1000
// and swept at 1001, matching live().
void sweep_locked(int32_t queue_index, int64_t now)
{
	for (auto it = g_list.begin(); it != g_list.end();) {
		// Taken before the deletion, which invalidates it.
		auto next = std::next(it);
		if (queue_index < 0 ? (it->termination_time == 0 || it->termination_time < now)
				    : it->queue_index == queue_index)
			delete_locked(it);
		it = next;
	}
	for (const subscribe_record &r : g_list)
		CAMD_LOG(CLOG_DEBUG, "subscription type %d queue %d ends %lld\n", r.type, r.queue_index,
			 static_cast<long long>(r.termination_time));
}

std::string random_key() { return onvif_random_hex(ONVIF_SUBSCRIPTION_KEY_DIGITS); }

// Gives for example "onvif/subscription?type=pullpoint3." followed by the key. Both type words are
// nine letters long, and onvif_subscription_ref_parse counts on that to find the number.
std::string address_of(const subscribe_record &r)
{
	char path[160];
	snprintf(path, sizeof path, "onvif/subscription?type=%s%d.%s",
		 r.type == SUBSCRIBE_PUSH ? "subscribe" : "pullpoint", r.queue_index, r.key.c_str());
	return onvif_make_http_url(path);
}

} // namespace

void subscribe_init()
{
	std::lock_guard guard(g_lock);
	if (g_started)
		return;
	// Retries every 100 ms until the pool exists, with g_lock held, so other users of the list
	// wait until push workers can be started.
	while (!(g_pool = tpool_create(10, 10, "onvif_event")))
		plat_sleep_us(100000);
	g_started = true;
	g_stopping = false;
	if (onvif_setting_int("FEATURE_MAX_DIGITAL_INPUT") > 0)
		onvif_topic_enable_digital_input();
}

void subscribe_close()
{
	thread_pool *pool = nullptr;
	{
		std::lock_guard guard(g_lock);
		if (!g_started)
			return;
		// Deleting the records here also gives back their event queues, so none outlives the list.
		while (!g_list.empty())
			delete_locked(g_list.begin());
		// Set under the lock before the wake-up, so a worker that wakes, or is about to wait, sees
		// it on its next pass.
		g_stopping = true;
		pool = g_pool;
		g_pool = nullptr;
		g_started = false;
	}
	plat_notify_all(g_wake);
	/* Joined outside the lock: the workers take it on their way out. */
	tpool_destroy(pool, 1);
	std::lock_guard guard(g_lock);
	// Cleared only after the join; earlier, a worker still busy with a delivery could miss it and
	// go on running.
	g_stopping = false;
}

// The locking entry to sweep_locked, with the same meaning of a negative index. The caller must
// not hold g_lock, which is not recursive.
void subscribe_check_timeout_and_delete(int32_t queue_index)
{
	std::lock_guard guard(g_lock);
	sweep_locked(queue_index, plat_wall_time());
}

// Counts what is on the list, including the metadata stream's pull point and ended records not yet
// swept.
int32_t subscribe_count()
{
	std::lock_guard guard(g_lock);
	return static_cast<int32_t>(g_list.size());
}

// The visitor runs with g_lock held, so it must not call functions here that take the lock, nor
// keep the reference after it returns.
bool subscribe_visit_topics(int32_t queue_index, const std::function<void(onvif_topic_set &)> &visit)
{
	std::lock_guard guard(g_lock);
	auto it = find_locked(queue_index);
	if (it == g_list.end())
		return false;
	visit(it->topics);
	return true;
}

// Index, type and key must all match and the term must still run; a reference without a key never
// matches. The answer holds only for the moment, since the lock is released on return, so callers
// that change the record look it up again.
int32_t subscribe_ref_exists(const onvif_subscription_ref &ref)
{
	std::lock_guard guard(g_lock);
	auto it = find_locked(ref.index);
	return it != g_list.end() && it->type == ref.type && !ref.key.empty() && it->key == ref.key &&
			       live(*it, plat_wall_time())
		       ? 1
		       : 0;
}

/* ================================ texts of outside input ================================ */

int32_t onvif_event_parse_duration(std::string *out, std::string_view text)
{
	*out = "0";
	// Too short for "PT" and a value: the result stays "0" and the return value says that no
	// duration was found.
	if (text.size() < 3)
		return 0;
	// Drops the leading "PT". "PT1H30M" then sets hours to 1 and minutes to 30, giving "5400".
	text.remove_prefix(2);
	long long part[3] = {0, 0, 0}; /* hours, minutes, seconds */
	int32_t seen = 0;
	std::string number;
	for (char c : text) {
		int slot = c == 'H' ? 0 : c == 'M' ? 1 : c == 'S' ? 2 : -1;
		if (slot < 0) {
			// The cap keeps a long text without unit letters from growing the buffer.
			if (number.size() < 127)
				number += c;
			continue;
		}
		// At most seven characters are converted, so even 9999999 hours, about 3.6e10 seconds,
		// fits in the sum. A unit given twice keeps its last value.
		part[slot] = strtoll(number.substr(0, 7).c_str(), nullptr, 10);
		seen = 1;
		number.clear();
	}
	*out = std::to_string(part[0] * 3600 + part[1] * 60 + part[2]);
	// Zero tells the caller that no unit letter was seen, as with an absolute time such as
	// 2030-01-01T00:00:00Z, so it can try another format.
	return seen;
}

// Has no failure result: a text that is no duration gives 0, just as "PT0S" does.
int64_t onvif_relay_parse_duration(std::string_view text)
{
	std::string seconds;
	onvif_event_parse_duration(&seconds, text);
	return strtoll(seconds.c_str(), nullptr, 10);
}

bool onvif_parse_consumer_address(std::string_view url, onvif_consumer_address *out)
{
	*out = onvif_consumer_address{};
	size_t slashes = url.find("//");
	if (slashes == std::string_view::npos)
		return false;
	std::string_view rest = url.substr(slashes + 2);
	size_t slash = rest.find('/');
	// Without a slash the length is npos, which takes the whole rest as host and port and leaves
	// the path empty.
	std::string_view hostport = rest.substr(0, slash);
	std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
	size_t colon = hostport.find(':');
	std::string host(hostport.substr(0, colon));
	if (colon != std::string_view::npos) {
		std::string_view port = hostport.substr(colon + 1);
		// Five digits at most keep p below 100000, so the sum cannot overflow before the range
		// check.
		if (port.empty() || port.size() > 5)
			return false;
		int32_t p = 0;
		for (char c : port) {
			if (c < '0' || c > '9')
				return false;
			p = p * 10 + (c - '0');
		}
		if (p < 1 || p > 65535)
			return false;
		out->port = p;
	}
	sockaddr_in a{};
	a.sin_family = AF_INET;
	// Fifteen characters is the longest dotted IPv4 address. Host names are refused as well, so a
	// delivery never waits for a name lookup.
	if (host.size() > 15 || inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1)
		return false;
	/* Notifications go to outside consumers only, never to the camera's
	 * own services, loopback, broadcast or multicast. */
	if (common_is_forbidden_peer(reinterpret_cast<const sockaddr *>(&a))) {
		*out = onvif_consumer_address{};
		return false;
	}
	// The limit lets the request header fit the fixed 512-byte buffer in post_notify.
	if (path.size() > 95)
		return false;
	// The path goes straight into the request line, where a space or line break would end it early
	// or start another header.
	for (char c : path)
		if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
			return false;
	out->host = host;
	out->path = std::string(path);
	return true;
}

// Reverses address_of: "pullpoint3.ab" gives type pull point, index 3 and key "ab". A null or
// unknown text gives back a reference whose index was never read, and without a key it cannot
// match.
onvif_subscription_ref onvif_subscription_ref_parse(const char *type_param)
{
	onvif_subscription_ref ref;
	if (!type_param)
		return ref;
	std::string_view t(type_param);
	if (size_t dot = t.find('.'); dot != std::string_view::npos) {
		// One character more than a real key is kept, so a key that is too long stays unequal
		// instead of being cut down to a match.
		ref.key = std::string(t.substr(dot + 1, ONVIF_SUBSCRIPTION_KEY_DIGITS + 1));
		t = t.substr(0, dot);
	}
	if (t.find("pullpoint") != std::string_view::npos)
		ref.type = SUBSCRIBE_PULLPOINT;
	else if (t.find("subscribe") != std::string_view::npos)
		ref.type = SUBSCRIBE_PUSH;
	else
		return ref;
	// Skips the nine-letter type word; strtol stops at the dot by itself. A text with no number
	// after the word gives index 0.
	ref.index = t.size() > 9 ? static_cast<int32_t>(strtol(type_param + 9, nullptr, 10)) : 0;
	return ref;
}

/* ================================ times ================================ */

int64_t onvif_subscription_seconds(const std::string &text, int64_t now, int64_t fallback)
{
	int64_t seconds = 0, when = 0;
	std::string parsed;
	// A duration is tried first, then an absolute time, which becomes its distance from now.
	// "PT60S" gives 60, and a time 90 seconds ahead gives 90.
	if (onvif_event_parse_duration(&parsed, text))
		seconds = strtoll(parsed.c_str(), nullptr, 10);
	else if (onvif_search_parse_time(text.c_str(), &when) == 0)
		seconds = when - now;
	// Catches missing and unreadable texts, zero, and absolute times already past, which come out
	// negative.
	if (seconds <= 0)
		seconds = fallback;
	/* Nobody keeps a subscription (and its queue) for long unasked. */
	return std::min<int64_t>(seconds, ONVIF_MAX_TERMINATION);
}

namespace {

struct times {
	std::string now_text, term_text;
	int64_t now = 0, termination = 0;
};

/* The times of a subscription that asked for text; the texts tell the
 * time it really got. */
times make_times(const std::string &text, int64_t fallback)
{
	times t;
	// One clock reading serves both times and both texts; separate readings could put the reported
	// term a second off the stored one.
	t.now = plat_wall_time();
	t.termination = t.now + onvif_subscription_seconds(text, t.now, fallback);
	t.now_text = onvif_utc_text(static_cast<time_t>(t.now));
	t.term_text = onvif_utc_text(static_cast<time_t>(t.termination));
	return t;
}

// A client names its subscription through the "type" parameter of the URL it was given, not in the
// SOAP body.
onvif_subscription_ref request_ref(parser_data *request)
{
	return onvif_subscription_ref_parse(http_get_param(request, "type", "GET"));
}

/* ================================ actions ================================ */

struct subscribe_request {
	std::string termination, expression, content, consumer;
};

// Names are matched by substring, so the namespace prefix does not matter. The texts are cut to
// the given sizes, and of several filters of one kind the last one counts.
subscribe_request read_request(soap_node action, size_t expression_max, size_t content_max)
{
	subscribe_request q;
	for (soap_node c = action.first_child(); c; c = c.next_sibling()) {
		std::string_view name = c.name();
		if (name.find("InitialTerminationTime") != std::string_view::npos)
			q.termination = c.text();
		if (name.find("ConsumerReference") != std::string_view::npos)
			q.consumer = std::string(c.child_text_containing("Address")).substr(0, 511);
		if (name.find("Filter") == std::string_view::npos)
			continue;
		for (soap_node f = c.first_child(); f; f = f.next_sibling()) {
			std::string_view fname = f.name();
			if (fname.find("TopicExpression") != std::string_view::npos)
				q.expression = std::string(f.text()).substr(0, expression_max);
			if (fname.find("MessageContent") != std::string_view::npos)
				q.content = std::string(f.text()).substr(0, content_max);
		}
	}
	return q;
}

/* Subscriptions of type in the list (the metadata stream's not counted). */
int32_t count_locked(int32_t type)
{
	int32_t n = 0;
	for (const subscribe_record &r : g_list)
		if (r.type == type && !r.metadata)
			n++;
	return n;
}

/* Creates a subscription of type with the request's filters: the record
 * as added, or a queue index of -1 when no subscriber queue is free or
 * the clients' subscriptions of that type are at their cap (every_topic:
 * the metadata stream's own, not counted). */
subscribe_record create(int32_t type, const subscribe_request &q, const times &t, bool every_topic)
{
	// Starts with queue index -1, which is what the early returns below hand back as failure.
	subscribe_record r;
	std::lock_guard guard(g_lock);
	// Ended records would still count towards the cap and hold their queues, so they are removed
	// before either is checked.
	sweep_locked(-1, plat_wall_time());
	const int32_t cap = type == SUBSCRIBE_PUSH ? ONVIF_MAX_SUBSCRIBE : ONVIF_MAX_PULLPOINTS;
	if (!every_topic && count_locked(type) >= cap) {
		CAMD_LOG(CLOG_ERROR, "%s refused: %d held\n", type == SUBSCRIBE_PUSH ? "subscription" : "pull point",
			 cap);
		return r;
	}
	r.queue_index = sevent_subscribe(t.termination + QUEUE_GRACE);
	if (r.queue_index < 0) {
		CAMD_LOG(CLOG_ERROR, "no free event queue for a subscription\n");
		return r;
	}
	r.metadata = every_topic;
	r.type = type;
	r.current_time = t.now;
	r.termination_time = t.termination;
	r.send_url = q.consumer;
	r.key = random_key();
	r.topics = onvif_topic_table_copy();
	// The metadata stream keeps the table as copied; the filters of a client narrow only its own
	// copy.
	if (!every_topic) {
		if (!q.expression.empty())
			AddFilter(q.expression, r.topics);
		std::string name, value;
		if (!q.content.empty()) {
			FindMessageContent(&name, &value, q.content);
			onvif_topic_apply_content(r.topics, name, value);
		}
	}
	// The list gets a copy and the caller keeps another, so the address can be built from index
	// and key without the lock.
	g_list.push_back(r);
	return r;
}

void subscribe_thread(void *arg);

} // namespace

int32_t Onvif_CreatePullPointSubscription(soap_call &call)
{
	soap_node action = call.action;
	if (!action)
		return ONVIF_FAULT_MustUnderstand;
	subscribe_request q = read_request(action, 255, 255);
	times t = make_times(q.termination, PULLPOINT_DEFAULT);
	subscribe_record r = create(SUBSCRIBE_PULLPOINT, q, t, false);
	// A full list and a lack of free event queues both arrive here as -1 and give the client the
	// same fault.
	if (r.queue_index < 0)
		return ONVIF_FAULT_SubscribeCreationFailed;
	call.reply.format(
		  "<tet:CreatePullPointSubscriptionResponse><tet:SubscriptionReference><wsa:Address>%s</wsa:Address>"
		  "</tet:SubscriptionReference><wsnt:CurrentTime>%s</wsnt:CurrentTime>"
		  "<wsnt:TerminationTime>%s</wsnt:TerminationTime></tet:CreatePullPointSubscriptionResponse>",
		  soap_xml_escape(address_of(r)).c_str(), t.now_text.c_str(), t.term_text.c_str());
	return SOAP_OK_CREATE_PULL_POINT;
}

int32_t Onvif_Subscribe(soap_call &call)
{
	soap_node action = call.action;
	if (!action)
		return ONVIF_FAULT_MustUnderstand;
	subscribe_request q = read_request(action, 511, 127);
	onvif_consumer_address consumer;
	// Checked before a record or queue is taken, so a bad address costs nothing and needs no
	// undoing.
	if (!onvif_parse_consumer_address(q.consumer, &consumer)) {
		CAMD_LOG(CLOG_ERROR, "[%s] consumer address refused\n", __func__);
		return ONVIF_FAULT_SubscribeCreationFailed;
	}
	times t = make_times(q.termination, PUSH_DEFAULT);
	subscribe_record r = create(SUBSCRIBE_PUSH, q, t, false);
	if (r.queue_index < 0)
		return ONVIF_FAULT_SubscribeCreationFailed;
	int32_t queued = -1;
	{
		std::lock_guard guard(g_lock);
		// Tested under the lock because subscribe_close takes the pool away under it. The worker
		// is given the queue number rather than a pointer, since the record may be erased before
		// or while it runs.
		if (g_pool)
			queued = tpool_add_task(g_pool, subscribe_thread,
						reinterpret_cast<void *>(static_cast<intptr_t>(r.queue_index)), 0);
	}
	if (queued != 0)
		subscribe_check_timeout_and_delete(r.queue_index);
	call.reply.format(
		  "<wsnt:SubscribeResponse><wsnt:SubscriptionReference><wsa:Address>%s</wsa:Address>"
		  "</wsnt:SubscriptionReference><wsnt:CurrentTime>%s</wsnt:CurrentTime>"
		  "<wsnt:TerminationTime>%s</wsnt:TerminationTime></wsnt:SubscribeResponse>",
		  soap_xml_escape(address_of(r)).c_str(), t.now_text.c_str(), t.term_text.c_str());
	return SOAP_OK_EVENT_PROPERTIES;
}

int32_t Onvif_Renew(soap_call &call)
{
	soap_node action = call.action;
	if (!action)
		return ONVIF_FAULT_MustUnderstand;
	// The new term counts from now, not from the old end, so a renewal can also shorten a
	// subscription.
	times t = make_times(std::string(action.child_text_containing("TerminationTime")), RENEW_DEFAULT);
	onvif_subscription_ref ref = request_ref(call.request);
	if (!subscribe_ref_exists(ref))
		return ONVIF_FAULT_ResourceUnknown;
	{
		std::lock_guard guard(g_lock);
		// Looked up again because the lock was free after the check above and a sweep may have
		// removed the record meanwhile.
		auto it = find_locked(ref.index);
		if (it == g_list.end())
			return ONVIF_FAULT_ResourceUnknown;
		it->current_time = t.now;
		it->termination_time = t.termination;
		// The queue's end moves with the record's, grace included; otherwise the queue could run
		// out under a renewed subscription.
		sevent_subscribe_renew(ref.index, t.termination + QUEUE_GRACE);
	}
	call.reply.format(
		  "<wsnt:RenewResponse><wsnt:TerminationTime>%s</wsnt:TerminationTime>"
		  "<wsnt:CurrentTime>%s</wsnt:CurrentTime></wsnt:RenewResponse>",
		 t.term_text.c_str(), t.now_text.c_str());
	return SOAP_OK_RENEW;
}

int32_t Onvif_Unsubscribe(soap_call &call)
{
	onvif_subscription_ref ref = request_ref(call.request);
	if (!subscribe_ref_exists(ref))
		return ONVIF_FAULT_ResourceUnknown;
	// No worker serves a pull point, so its record can go at once.
	if (ref.type == SUBSCRIBE_PULLPOINT) {
		subscribe_check_timeout_and_delete(ref.index);
	} else {
		{
			std::lock_guard guard(g_lock);
			auto it = find_locked(ref.index);
			if (it != g_list.end()) {
				// The record is marked ended, not erased: a worker that finds no record keeps the
				// last term it read and would go on until then. Its final sweep takes the record
				// off.
				it->termination_time = 0;
				it->current_time = plat_wall_time();
			}
		}
		plat_notify_all(g_wake);
		// Gives the worker time to see the mark and leave before the answer goes out; a worker in
		// the middle of a delivery may take longer.
		plat_sleep_us(500000);
	}
	call.reply.raw("<wsnt:UnsubscribeResponse></wsnt:UnsubscribeResponse>");
	return SOAP_OK_UNSUBSCRIBE;
}

int32_t Onvif_Subscription(soap_call &call)
{
	soap_node action = call.action;
	if (!action)
		return ONVIF_FAULT_MustUnderstand;
	for (soap_node c = action.first_child(); c; c = c.next_sibling())
		CAMD_LOG(CLOG_DEBUG, "Subscription %s=%s\n", c.name(), c.text());
	/* Nothing to tell, but a Body with no element in it would be no answer. */
	call.reply.raw("<tet:SubscriptionResponse></tet:SubscriptionResponse>");
	return SOAP_OK_EVENT_PROPERTIES;
}

int32_t Onvif_SetSynchronizationPoint(soap_call &call)
{
	soap_node action = call.action;
	if (!action)
		return ONVIF_FAULT_MustUnderstand;
	std::string token = std::string(action.child_text_containing("ProfileToken")).substr(0, ONVIF_TOKEN_MAX);
	onvif_subscription_ref ref = request_ref(call.request);
	bool metadata = false;
	// A request without a subscription URL but with a known ProfileToken means the metadata
	// stream. Its pull point is reached by the index kept in the profile model, so there is no key
	// to compare.
	if (!http_get_param(call.request, "type", "GET") && !token.empty()) {
		auto model = onvif_profile_current();
		int32_t slot = onvif_profile_find(*model, token);
		if (slot >= 0 && model->mc[0].metadata_queue_index >= 0) {
			ref.type = SUBSCRIBE_PULLPOINT;
			ref.index = model->mc[0].metadata_queue_index;
			metadata = true;
		}
	}
	int32_t service = onvif_get_service_type(call.doc);
	const char *prefix = service == ONVIF_SERVICE_MEDIA2 ? "tr2" : "trt";
	// Falls back to the direct test when the service type could not be told, so that the reply
	// still gets the event prefix.
	if (service == ONVIF_SERVICE_EVENTS || (service == -1 && onvif_is_service_request(call.doc, ONVIF_SERVICE_EVENTS)))
		prefix = "tet";
	if (service == ONVIF_SERVICE_EVENTS && (metadata || subscribe_ref_exists(ref)))
		subscribe_visit_topics(ref.index, [](onvif_topic_set &topics) {
			for (onvif_topic_entry &e : topics) {
				// An empty root marks the end of the used entries.
				if (e.root.empty())
					break;
				// Clearing the sent marks makes the topic count as not yet reported. Topics that
				// are off or filtered out keep theirs.
				if (e.enabled == 1 && e.selected == 1) {
					e.initial_sent = 0;
					e.points_sent = 0;
				}
			}
		});
	call.reply.format("<%s:SetSynchronizationPointResponse></%s:SetSynchronizationPointResponse>",
		 prefix, prefix);
	return SOAP_OK_SYNC_POINT;
}

int32_t Onvif_PullMessages(soap_call &call)
{
	soap_node action = call.action;
	if (!action)
		return ONVIF_FAULT_MustUnderstand;
	int64_t timeout = PULL_TIMEOUT_DEFAULT;
	// Stays at -1 when the client sets no limit.
	int32_t limit = -1;
	for (soap_node c = action.first_child(); c; c = c.next_sibling()) {
		std::string_view name = c.name();
		std::string seconds;
		if (name.find("Timeout") != std::string_view::npos && onvif_event_parse_duration(&seconds, c.text()))
			timeout = strtoll(seconds.c_str(), nullptr, 10);
		if (name.find("MessageLimit") != std::string_view::npos)
			limit = static_cast<int32_t>(strtol(c.text(), nullptr, 10));
	}
	/* The wait keeps a web worker: bounded, and only under a hold. */
	timeout = std::clamp<int64_t>(timeout, 0, ONVIF_MAX_PULL_TIMEOUT);
	onvif_subscription_ref ref = request_ref(call.request);
	std::string messages;
	/* A wrong number, type or key, or a pull point that has ended. */
	if (ref.type != SUBSCRIBE_PULLPOINT || !subscribe_ref_exists(ref))
		return ONVIF_FAULT_ResourceUnknown;
	// The first try needs no hold: waiting messages, or a timeout of 0, are answered at once.
	if (get_notification_message(ref.index, &messages, MESSAGE_ROOM, limit) <= 0 && timeout > 0) {
		/* Without a hold (all taken) the answer is what there is now. */
		connection_hold hold(CONNECTION_HOLD_WAIT, call.connection ? call.connection->account : "",
				     call.connection ? call.connection->remote_ip : "");
		// Measured on the monotonic clock, so a change of the camera's time neither cuts the wait
		// short nor stretches it.
		const int64_t deadline = plat_mono_us() + timeout * 1000000;
		// Polls every 100 ms, so a timeout of 5 seconds means about 50 tries. Messages are fetched
		// before the deadline is tested, which gives one last try when time is up.
		while (hold.admitted() && get_notification_message(ref.index, &messages, MESSAGE_ROOM, limit) <= 0) {
			// The reference is checked on each round because another request may cancel the
			// subscription during the wait.
			if (plat_mono_us() >= deadline || cgi_is_busy(1) || !subscribe_ref_exists(ref))
				break;
			plat_sleep_us(100000);
		}
	}
	/* The subscription's own end, as Create and Renew answered it. */
	int64_t termination = 0;
	{
		std::lock_guard guard(g_lock);
		auto it = find_locked(ref.index);
		if (it != g_list.end())
			termination = it->termination_time;
	}
	const int64_t now = plat_wall_time();
	// If the record went away during the wait there is no term left to report, and the current
	// time stands in for it.
	const std::string now_text = onvif_utc_text(static_cast<time_t>(now)),
			  term_text = onvif_utc_text(static_cast<time_t>(termination ? termination : now));
	call.reply.format(
		  "<tev:PullMessagesResponse><tev:CurrentTime>%s</tev:CurrentTime>"
		  "<tev:TerminationTime>%s</tev:TerminationTime>%s</tev:PullMessagesResponse>",
		  now_text.c_str(), term_text.c_str(), messages.c_str());
	return SOAP_OK_PULL_MESSAGES;
}

/* ================================ the metadata stream ================================ */

int32_t create_metadata_pullpoint()
{
	std::string now_text, term_text;
	times t;
	t.now = onvif_format_utc_times(METADATA_TERM, &now_text, &term_text);
	t.termination = t.now + METADATA_TERM;
	// The empty request and the last argument leave out the filters and the clients' cap; a free
	// event queue is still needed.
	subscribe_record r = create(SUBSCRIBE_PULLPOINT, subscribe_request{}, t, true);
	CAMD_LOG(CLOG_INFO, "metadata pullpoint l_queue_index %d, l_termination_time %d\n", r.queue_index,
		 static_cast<int32_t>(t.termination));
	if (r.queue_index < 0)
		return -1;
	onvif_profile_edit([&](onvif_stream_profile &m) {
		// Recorded in the profile model, where Onvif_SetSynchronizationPoint looks for it.
		m.mc[0].metadata_queue_index = r.queue_index;
		return 0;
	});
	return r.queue_index;
}

// Expects the index that create_metadata_pullpoint returned; a negative one would sweep ended
// records instead of removing this pull point.
int32_t delete_metadata_pullpoint(int32_t queue_index)
{
	CAMD_LOG(CLOG_INFO, "metadata pullpoint unregistered l_queue_index=%d\n", queue_index);
	subscribe_check_timeout_and_delete(queue_index);
	onvif_profile_edit([](onvif_stream_profile &m) {
		m.mc[0].metadata_queue_index = -1;
		return 0;
	});
	return 0;
}

/* ================================ push ================================ */

namespace {

#define NOTIFY_ACTION "http://docs.oasis-open.org/wsn/bw-2/NotificationConsumer/Notify"

// The address is plain text and is escaped here; messages goes in as it is and so must already be
// well-formed XML.
std::string notify_envelope(const std::string &to, const std::string &messages)
{
	return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope"
	       " xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\""
	       " xmlns:wsa5=\"http://www.w3.org/2005/08/addressing\""
	       " xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\" xmlns:tt=\"http://www.onvif.org/ver10/schema\""
	       " xmlns:tns1=\"http://www.onvif.org/ver10/topics\" xmlns:tnsavg=\"urn:camd:event-topics:2011\""
	       " xmlns:tnsaxis=\"urn:camd:event-topics:2009\"><SOAP-ENV:Header>"
	       "<wsa5:To SOAP-ENV:mustUnderstand=\"true\">" + soap_xml_escape(to) + "</wsa5:To>"
	       "<wsa5:Action SOAP-ENV:mustUnderstand=\"true\">" NOTIFY_ACTION "</wsa5:Action>"
	       "</SOAP-ENV:Header><SOAP-ENV:Body><wsnt:Notify>" + messages +
	       "</wsnt:Notify></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

/* POSTs the envelope once; false when the consumer cannot be reached or
 * does not take the whole request. */
bool post_notify(const onvif_consumer_address &c, const std::string &envelope)
{
	// Non-blocking, so that connecting and sending can each be limited to 3 seconds; a blocking
	// connect could hold the worker far longer.
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		CAMD_LOG(CLOG_ERROR, "failed to create socket errno:%d\n", errno);
		// A failure to get a socket is local, so it returns true and does not count against the
		// consumer.
		return true;
	}
	sockaddr_in to{};
	to.sin_family = AF_INET;
	to.sin_port = htons(static_cast<uint16_t>(c.port));
	inet_pton(AF_INET, c.host.c_str(), &to.sin_addr);
	pollfd p{fd, POLLOUT, 0};
	int r = connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to);
	int err = 0;
	socklen_t len = sizeof err;
	// EINPROGRESS is the normal start of a non-blocking connect. The socket turning writable only
	// says that the attempt is over; SO_ERROR tells whether it succeeded.
	if ((r != 0 && errno != EINPROGRESS) || plat_poll_until(&p, 1, plat_mono_us() + 3000000) != 1 ||
	    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
		CAMD_LOG(CLOG_ERROR, "failed to connect to %s:%d\n", c.host.c_str(), c.port);
		close(fd);
		return false;
	}
	char head[512];
	snprintf(head, sizeof head,
		  "POST %s HTTP/1.1\r\nHost: %s:%d\r\nContent-Type: application/soap+xml; charset=utf-8\r\n"
		  "Connection: close\r\nContent-Length: %zu\r\n\r\n",
		 c.path.empty() ? "/" : c.path.c_str(), c.host.c_str(), c.port, envelope.size());
	std::string request = head + envelope;
	size_t sent = 0;
	const int64_t deadline = plat_mono_us() + 3000000;
	while (sent < request.size() && plat_mono_us() < deadline) {
		// MSG_NOSIGNAL turns a connection closed by the consumer into an error return; otherwise
		// SIGPIPE would by default end the whole process.
		ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
		// A short send moves the offset on and the loop sends the rest. A full socket buffer waits
		// up to 100 ms for room, never past the deadline.
		if (n > 0)
			sent += static_cast<size_t>(n);
		else if (n < 0 && errno != EAGAIN && errno != EINTR)
			break;
		else
			plat_poll_until(&p, 1, std::min(deadline, plat_mono_us() + 100000));
	}
	// The consumer's HTTP answer is not read, so delivered means only that the socket took the
	// whole request.
	close(fd);
	if (sent < request.size()) {
		CAMD_LOG(CLOG_ERROR, "failed to send data\n");
		return false;
	}
	return true;
}

// Serves one push subscription for its whole life on one pool thread, re-reading the record on
// each pass so that renewals and cancellations take effect.
void subscribe_thread(void *arg)
{
	const int32_t index = static_cast<int32_t>(reinterpret_cast<intptr_t>(arg));
	std::string url;
	// Bounds the run if the record is already gone when the worker starts.
	int64_t termination = plat_wall_time() + PUSH_DEFAULT;
	int32_t failures = 0;
	for (;;) {
		int64_t now = plat_wall_time();
		{
			// Address and term are copied out and the lock is released, so a slow consumer does
			// not block the other subscriptions.
			std::unique_lock lock(g_lock);
			if (g_stopping)
				break;
			for (const subscribe_record &r : g_list)
				if (r.type == SUBSCRIBE_PUSH && r.queue_index == index) {
					url = r.send_url;
					termination = r.termination_time;
				}
		}
		if (termination == 0 || termination < now) {
			CAMD_LOG(CLOG_INFO, "push %d ends: now %lld termination %lld (%lld)\n", index,
				 static_cast<long long>(now), static_cast<long long>(termination),
				 static_cast<long long>(now - termination));
			break;
		}
		std::string messages;
		// One message at a time, so each notification succeeds or fails by itself.
		if (get_notification_message(index, &messages, MESSAGE_ROOM, 1) > 0) {
			onvif_consumer_address c;
			bool delivered = onvif_parse_consumer_address(url, &c) && post_notify(c, notify_envelope(url, messages));
			// Only failures in a row count; a single success starts the count again.
			failures = delivered ? 0 : failures + 1;
			/* A consumer that is gone gives its place back. */
			if (failures >= ONVIF_PUSH_FAILURES) {
				CAMD_LOG(CLOG_WARN, "push %d ends: %d deliveries failed in a row\n", index, failures);
				std::lock_guard guard(g_lock);
				auto it = find_locked(index);
				// The type is compared because the queue number may have passed to a pull point in
				// the meantime.
				if (it != g_list.end() && it->type == SUBSCRIBE_PUSH)
					it->termination_time = 0;
				break;
			}
		} else {
			std::unique_lock lock(g_lock);
			// With nothing to send, the queue is looked at again after at most 200 ms; a
			// cancellation or close ends the wait sooner.
			plat_wait_until(g_wake, lock, plat_mono_us() + 200000);
		}
		if (cgi_is_busy(1))
			break;
	}
	CAMD_LOG(CLOG_INFO, "exit while\n");
	// Removes each ended record, not just this worker's. It takes g_lock itself, so the loop must
	// be left with the lock released.
	subscribe_check_timeout_and_delete(-1);
}

} // namespace
