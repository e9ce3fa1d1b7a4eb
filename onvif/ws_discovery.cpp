/*
 * ws_discovery.cpp - WS-Discovery messages and Probe handling.
 *
 * Sections: sending; texts; messages; Probes.
 */
#include "onvif/ws_discovery.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "common_functions/common_function.h"
#include "common_functions/common_log.h"
#include "component/media/udp_server.h"
#include "onvif/onvif_service.h"
#include "onvif/soap_reply.h"
#include "onvif/soap_xml.h"
#include "platform/platform.h"

/* ================================ sending ================================ */

namespace {

void group_send(const char *data, int32_t length)
{
	udpserver_send_data(SEARCH_WSD_GROUP, SEARCH_WSD_PORT, data, length);
}

// The address is read as an IPv4 sockaddr_in. Without an address or a valid socket nothing is
// sent, and a failed send is only logged.
void sender_send(int32_t socket, const void *sender, const char *data, int32_t length)
{
	if (!sender || socket < 0)
		return;
	if (sendto(socket, data, static_cast<size_t>(length), 0, static_cast<const sockaddr *>(sender),
		   sizeof(sockaddr_in)) < 0)
		CAMD_LOG(CLOG_WARN, "ws-discovery: reply to the prober failed\n");
}

const onvif_discovery_sender k_sockets = {group_send, sender_send};
// Sends go through this pointer, so the socket functions can be swapped as a pair. The pointed-to
// object is not copied and must outlive its use here.
std::atomic<const onvif_discovery_sender *> g_sender{&k_sockets};
// Holds 0 or 1, and starts as 1 until the setting is loaded or the flag is set.
std::atomic<int32_t> g_discoverable{1};

void to_group(const std::string &text) { g_sender.load()->to_group(text.data(), static_cast<int32_t>(text.size())); }

} // namespace

void onvif_discovery_test_set_sender(const onvif_discovery_sender *sender) { g_sender = sender ? sender : &k_sockets; }

void onvif_discovery_load_mode() { g_discoverable = onvif_setting_int("onvif.DiscoveryMode") != 0 ? 1 : 0; }
void onvif_discovery_set_discoverable(int32_t flag) { g_discoverable = flag ? 1 : 0; }
int32_t onvif_discovery_is_discoverable() { return g_discoverable.load(); }

/* ================================ texts ================================ */

#define WSD_ENV "http://www.w3.org/2003/05/soap-envelope"
#define WSD_ENC "http://www.w3.org/2003/05/soap-encoding"
#define WSD_WSA "http://schemas.xmlsoap.org/ws/2004/08/addressing"
#define WSD_D "http://schemas.xmlsoap.org/ws/2005/04/discovery"
#define WSD_TDS "http://www.onvif.org/ver10/device/wsdl"
#define WSD_DN "http://www.onvif.org/ver10/network/wsdl"
#define WSD_TO "urn:schemas-xmlsoap-org:ws:2005:04:discovery"
#define WSD_TYPES "dn:NetworkVideoTransmitter tds:Device"
#define SCOPE "onvif://www.onvif.org/"

namespace {

// The device's endpoint address, used in the EndpointReference of each message; message ids come
// from message_id() instead.
std::string uuid()
{
	char text[64];
	onvif_device_uuid(text, sizeof text);
	return text;
}

/* A message's own id, a random (version 4) UUID: clients drop a message
 * whose id they have seen, so no two messages may share one, nor take the
 * device's endpoint address. */
std::string message_id()
{
	uint8_t b[16];
	common_random_bytes(b, sizeof b);
	b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
	b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
	char text[40];
	snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
		 b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
	return text;
}

/* The AppSequence attributes of the next message: one instance for this
 * run of the service (its start time, so a later run has a larger one),
 * its messages numbered from 1 in the order they are made. */
std::atomic<uint32_t> g_message_number{0};

std::string app_sequence()
{
	// The clock is read once, when the first message is made, and the value then stays the same
	// for the life of the process.
	static const uint32_t instance = static_cast<uint32_t>(time(nullptr));
	// fetch_add returns the old count, hence the + 1 for a first number of 1. Being atomic, it
	// gives messages built on different threads different numbers.
	return "InstanceId=\"" + std::to_string(instance) + "\" MessageNumber=\"" +
	       std::to_string(g_message_number.fetch_add(1) + 1) + "\"";
}

/* The whole scopes of text (each followed by a blank) that fit in max
 * characters, XML-escaped. */
std::string scopes_within(const std::string &text, size_t max)
{
	// end stays just past the last blank accepted, so a scope is kept whole or dropped. For "aa
	// bbb cc" and max 5, the blank at 2 moves end to 3, the blank at 6 is too far, and "aa " is
	// returned. Text after the last blank is never included. The limit counts characters before
	// escaping, so the result can be longer than max.
	size_t end = 0;
	for (size_t blank; (blank = text.find(' ', end)) != std::string::npos && blank < max;)
		end = blank + 1;
	return soap_xml_escape(text.substr(0, end));
}

// Returned unescaped; the message builders escape it when they insert it.
std::string probe_xaddrs()
{
	std::string address, port;
	onvif_get_ip_and_port(&address, &port);
	return "http://" + address + ":" + port + "/onvif/device_service";
}

// The fixed scopes each end with a blank, so the extra scopes can be appended directly. The two
// parts are escaped separately because scopes_within() already escapes its own result.
std::string hello_scopes()
{
	std::string model = onvif_scope_model_text().substr(0, 255);
	std::string s = SCOPE "hardware/" + model + " " SCOPE "name/" + model + " " SCOPE "type/video_encoder " SCOPE
		"Profile/Streaming " SCOPE "Profile/T ";
	if (onvif_has_recording_storage())
		s += SCOPE "Profile/G ";
	/* Read once, on first use. */
	static const int32_t audio_in = onvif_setting_int("FEATURE_AUDIO_IN");
	// As the value is kept from the first call, a later change of this setting does not show in
	// Hello messages until the process restarts.
	if (audio_in > 0)
		s += SCOPE "type/audio_encoder ";
	return soap_xml_escape(s) + scopes_within(onvif_extra_scopes_text(), 511);
}

const char *const k_head =
	"<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
	"<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"" WSD_ENV "\"";

// Takes a fresh message id and the next message number on each call, so call it once per message.
// The action is the last path segment of the Action URI, such as "Hello" or "Bye".
std::string multicast_header(const char *action)
{
	return "<SOAP-ENV:Header><wsa:MessageID>uuid:" + message_id() +
	       "</wsa:MessageID><wsa:To SOAP-ENV:mustUnderstand=\"true\">" WSD_TO
	       "</wsa:To><wsa:Action SOAP-ENV:mustUnderstand=\"true\">" WSD_D "/" +
	       action + "</wsa:Action><d:AppSequence SOAP-ENV:mustUnderstand=\"true\" " + app_sequence() +
	       "></d:AppSequence></SOAP-ENV:Header>";
}

} // namespace

// Scopes for the answers to a Probe; unlike hello_scopes() it takes the audio and focus features
// from search_features(). The text ends with a blank unless it is cut, and the ProbeMatches
// builder relies on that when it appends the extra scopes.
std::string search_onvif_scopes()
{
	const search_feature_values &f = search_features();
	std::string model = onvif_scope_model_text().substr(0, 255);
	std::string s = SCOPE "hardware/" + model + " " SCOPE "name/" + model + " ";
	if (f.audio_in && f.audio_enable)
		s += SCOPE "type/audio_encoder ";
	s += SCOPE "location/country/global ";
	if (f.auto_focus)
		s += SCOPE "type/ptz ";
	s += SCOPE "Profile/Streaming " SCOPE "type/video_encoder " SCOPE "Profile/T ";
	if (onvif_has_recording_storage())
		s += SCOPE "Profile/G ";
	// Cutting before escaping keeps an entity from being split. With a model of 255 characters and
	// each optional scope present, the text is about 830 characters, so the limit leaves room for
	// a few more scopes.
	return soap_xml_escape(s.substr(0, 1023));
}

/* ================================ messages ================================ */

std::string onvif_discovery_hello_text()
{
	std::string id = uuid();
	return std::string(k_head) + " xmlns:wsa=\"" WSD_WSA "\" xmlns:d=\"" WSD_D "\" xmlns:tds=\"" WSD_TDS
		"\" xmlns:dn=\"" WSD_DN "\">" + multicast_header("Hello") +
	       "<SOAP-ENV:Body><d:Hello><wsa:EndpointReference><wsa:Address>urn:uuid:" + id +
	       "</wsa:Address></wsa:EndpointReference><d:Types>" WSD_TYPES "</d:Types><d:Scopes>" + hello_scopes() +
	       "</d:Scopes><d:XAddrs>" + soap_xml_escape(onvif_make_http_url("onvif/device_service")) +
	       "</d:XAddrs><d:MetadataVersion>6</d:MetadataVersion></d:Hello></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// A Bye carries just the endpoint address, which must be the one given in Hello for clients to
// know which device is leaving.
std::string onvif_discovery_bye_text()
{
	std::string id = uuid();
	return std::string(k_head) + " xmlns:wsa=\"" WSD_WSA "\" xmlns:d=\"" WSD_D "\" xmlns:dn=\"" WSD_DN "\">" +
	       multicast_header("Bye") +
	       "<SOAP-ENV:Body><d:Bye><wsa:EndpointReference><wsa:Address>urn:uuid:" + id +
	       "</wsa:Address></wsa:EndpointReference></d:Bye></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// The Hello multicast in answer to a Probe that names one of our types. It writes its own header
// with other prefixes, so a change in multicast_header() does not reach it. Its scopes leave out
// the extra ones.
std::string onvif_discovery_probe_hello_text()
{
	std::string id = uuid();
	return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope xmlns:a=\"" WSD_WSA "\" xmlns:d=\"" WSD_D
	       "\" xmlns:s=\"" WSD_ENV "\" xmlns:tds=\"" WSD_TDS "\" xmlns:dn=\"" WSD_DN
	       "\"><s:Header><a:Action>" WSD_D "/Hello</a:Action><a:MessageID>uuid:" + message_id() +
	       "</a:MessageID><a:To>" WSD_TO "</a:To><d:AppSequence " + app_sequence() + "/></s:Header>"
	       "<s:Body><d:Hello><a:EndpointReference><a:Address>urn:uuid:" + id +
	       "</a:Address></a:EndpointReference><d:Types>" WSD_TYPES "</d:Types><d:Scopes>" + search_onvif_scopes() +
	       "</d:Scopes><d:XAddrs>" + soap_xml_escape(probe_xaddrs()) +
	       "</d:XAddrs><d:MetadataVersion>1</d:MetadataVersion></d:Hello></s:Body></s:Envelope>";
}

// relates_to is the prober's own MessageID, by which it pairs the answer with its Probe. It comes
// from the network, so it is escaped before it goes into the header.
std::string onvif_discovery_probe_matches_text(const std::string &relates_to)
{
	std::string id = uuid();
	return std::string(k_head) + " xmlns:SOAP-ENC=\"" WSD_ENC "\" xmlns:wsa=\"" WSD_WSA "\" xmlns:d=\"" WSD_D
		"\" xmlns:tds=\"" WSD_TDS "\" xmlns:dn=\"" WSD_DN "\"><SOAP-ENV:Header><wsa:MessageID>uuid:" + message_id() +
	       "</wsa:MessageID><wsa:RelatesTo>" + soap_xml_escape(relates_to) +
	       "</wsa:RelatesTo><wsa:To SOAP-ENV:mustUnderstand=\"true\">" WSD_WSA
	       "/role/anonymous</wsa:To><wsa:Action SOAP-ENV:mustUnderstand=\"true\">" WSD_D
	       "/ProbeMatches</wsa:Action><d:AppSequence SOAP-ENV:mustUnderstand=\"true\" " + app_sequence() +
	       "></d:AppSequence></SOAP-ENV:Header><SOAP-ENV:Body><d:ProbeMatches>"
	       "<d:ProbeMatch><wsa:EndpointReference><wsa:Address>urn:uuid:" + id +
	       "</wsa:Address></wsa:EndpointReference><d:Types>" WSD_TYPES "</d:Types><d:Scopes>" +
	       search_onvif_scopes() + scopes_within(onvif_extra_scopes_text(), 255) + "</d:Scopes><d:XAddrs>" +
	       soap_xml_escape(probe_xaddrs()) +
	       "</d:XAddrs><d:MetadataVersion>1</d:MetadataVersion></d:ProbeMatch></d:ProbeMatches>"
	       "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

void onvif_send_hello()
{
	if (onvif_discovery_is_discoverable())
		to_group(onvif_discovery_hello_text());
}

// Sends nothing once the device is not discoverable, so when discovery is being switched off the
// Bye has to go out before the flag is cleared.
void onvif_send_bye()
{
	if (onvif_discovery_is_discoverable())
		to_group(onvif_discovery_bye_text());
}

void onvif_hello_job() { onvif_send_hello(); }

/* ================================ Probes ================================ */

namespace {

// Fields stay empty when their element is absent from the datagram, and read_probe() cuts each to
// a fixed length.
struct probe {
	std::string id, action, types, scopes;
};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// text must not be null; soap_node::text() meets this by giving "" for an empty node.
std::string cut(const char *text, size_t max) { return std::string(text).substr(0, max); }

/* Header values, then Types and Scopes one and two levels below the
 * Probe element: false when the datagram has no Body. */
bool read_probe(const soap_document &doc, probe *p)
{
	soap_node body = doc.root().first_child();
	// The header is optional: when the first child is already the Body, the id and action stay
	// empty, and the caller then ignores the datagram for want of a Probe action.
	if (body && !contains(body.name(), "Body")) {
		for (soap_node n = body.first_child(); n; n = n.next_sibling()) {
			if (contains(n.name(), "MessageID"))
				p->id = cut(n.text(), 63);
			else if (contains(n.name(), "Action"))
				p->action = cut(n.text(), 127);
		}
		// The element after the header is taken as the Body by its position.
		body = body.next_sibling();
	}
	if (!body)
		return false;
	// Names are matched by substring with their prefix, so "d:Types" and "Types" both count. If an
	// element occurs more than once, the last one read wins.
	auto take = [p](soap_node n) {
		if (contains(n.name(), "Types"))
			p->types = cut(n.text(), 127);
		else if (contains(n.name(), "Scopes"))
			p->scopes = cut(n.text(), 511);
	};
	// body.first_child() is the Probe element. With an empty Body the chain gives empty nodes, the
	// loop does not run, and the probe has neither types nor scopes.
	for (soap_node c = body.first_child().first_child(); c; c = c.next_sibling()) {
		take(c);
		for (soap_node g = c.first_child(); g; g = g.next_sibling())
			take(g);
	}
	return true;
}

// True when the prober's text contains one of the known scope paths or a configured scope. Only
// the path is compared for the known ones, so a "name" scope matches whatever name follows it.
bool scopes_match(const std::string &scopes)
{
	static const char *const known[] = {"hardware", "location/country", "name",	 "type",
					    "Profile/Streaming", "Profile", "Profile/T", "Profile/G"};
	for (const char *path : known)
		if (contains(scopes, std::string(SCOPE) + path))
			return true;
	for (int32_t slot = 0; slot < ONVIF_SCOPE_SLOTS; slot++) {
		std::string s = onvif_scope_slot(slot);
		// The empty check matters because an empty string is found in any text, and one unused
		// slot would then match every Probe.
		if (!s.empty() && contains(scopes, s))
			return true;
	}
	return false;
}

/* A Probe is small and its answers are large and go to the prober and the
 * group, so a flood of Probes with a forged source would be reflected and
 * multiplied. Answers are rationed per second, in all and per source
 * address; within the ration every Probe is answered as before. */
struct answer_budget {
	std::mutex mu;
	// A value no clock reading equals, so the first call starts a new second and resets the
	// counts.
	int64_t second = INT64_MIN;
	int32_t total = 0;
	std::map<uint32_t, int32_t> per_source; /* at most WSD_ANSWERS_PER_SECOND entries */
};
answer_budget g_budget;

// Counts an answer and returns true, or returns false with the counts unchanged when a limit is
// reached. Calls without a sender share the entry of address 0.
bool take_answer(const void *sender)
{
	uint32_t source = 0;
	if (sender)
		source = static_cast<const sockaddr_in *>(sender)->sin_addr.s_addr;
	// Held to the end, so the checks and both increments are one step for threads that answer at
	// the same time.
	std::lock_guard<std::mutex> lk(g_budget.mu);
	int64_t now = plat_mono_us() / 1000000;
	// Windows are whole seconds of the clock: 12,999,999 us falls in second 12 and 13,000,000 us
	// in second 13, where both counts start again from zero.
	if (now != g_budget.second) {
		g_budget.second = now;
		g_budget.total = 0;
		g_budget.per_source.clear();
	}
	if (g_budget.total >= WSD_ANSWERS_PER_SECOND)
		return false;
	// This creates the entry when the source is new, so it must follow the check of the total:
	// each new entry then goes with an answer counted, which is what bounds the map.
	int32_t &mine = g_budget.per_source[source];
	if (mine >= WSD_ANSWERS_PER_SOURCE)
		return false;
	mine++;
	g_budget.total++;
	return true;
}

} // namespace

// Handles one received datagram. Returns -1 when there is no data or the device is not
// discoverable, and 0 otherwise, whether the Probe was answered, ignored or refused by the ration.
int32_t search_callback_function_onvif(const char *data, int32_t length, const void *sender, int32_t socket)
{
	if (!data || length <= 0 || !onvif_discovery_is_discoverable())
		return -1;
	soap_document doc;
	probe p;
	if (!doc.parse(data, static_cast<size_t>(length)) || !read_probe(doc, &p))
		return 0;
	// ProbeMatches needs its own test because its action also contains "discovery/Probe". Without
	// it, an answer multicast by this or another device would be answered in turn.
	if (contains(p.action, "discovery/Hello") || contains(p.action, "/discovery/ProbeMatches") ||
	    !contains(p.action, "discovery/Probe"))
		return 0;
	const onvif_discovery_sender *out = g_sender.load();
	bool wanted = contains(p.types, "NetworkVideoTransmitter") || contains(p.types, "tds:Device");
	// Scopes are checked only when the types name none of ours. A scopes text shorter than two
	// characters counts as no filter, so a Probe without types or scopes is answered.
	if (!wanted && p.scopes.size() >= 2 && !scopes_match(p.scopes))
		return 0;
	// Comes after the filters, so datagrams that are ignored use up no ration. One unit covers the
	// whole answer, which is two sends, or three when the Hello is included.
	if (!take_answer(sender))
		return 0;
	if (wanted)
		to_group(onvif_discovery_probe_hello_text());
	{
		// Built once and sent twice, so the prober and the group get the same message id and
		// number, and a client that receives both can drop the second.
		std::string matches = onvif_discovery_probe_matches_text(p.id);
		out->to_sender(socket, sender, matches.data(), static_cast<int32_t>(matches.size()));
		out->to_group(matches.data(), static_cast<int32_t>(matches.size()));
	}
	return 0;
}

// The table through which the search code calls this protocol's datagram handler.
const search_discovery_ops onvif_discovery_ops = {search_callback_function_onvif};
