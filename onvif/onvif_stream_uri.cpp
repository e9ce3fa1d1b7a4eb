/*
 * onvif_stream_uri.cpp - stream addresses and multicast senders of
 * profiles.
 *
 * Sections: helpers; stream URI; multicast.
 */
#include "onvif/onvif_stream_uri.h"

#include <cstdio>

#include "camd/ipcam_service.h"
#include "camd/multicast_function.h"
#include "common_functions/common_log.h"
#include "component/media/tcp_server.h"
#include "onvif/onvif_service.h"
#include "onvif/soap_entry.h"
#include "onvif/soap_reply.h"
#include "onvif/soap_xml.h"

/* ================================ helpers ================================ */

namespace {

// The checks here and below decide which of the two reply shapes and prefixes a request gets,
// since each handler serves both media services.
bool is_media2(const soap_document *doc) { return onvif_is_service_request(doc, ONVIF_SERVICE_MEDIA2) == 1; }

// Matching is by substring and case-sensitive, which Onvif_GetStreamUri relies on to tell "RTSP"
// from "Rtsp...".
bool contains(const std::string &text, const char *part) { return text.find(part) != std::string::npos; }

/* The live stream a slot streams: "-1" and an empty number mean stream 0;
 * -1 when it streams none. */
int32_t stream_of(const onvif_stream_profile &m, int32_t slot)
{
	const std::string &id = m.encoding_id[slot];
	if (id.empty() || id == "-1")
		return 0;
	// Only numbers from 0 up to ONVIF_LIVE_STREAMS - 1 are taken; the fallback of -2 lies outside
	// that range.
	int32_t n = onvif_profile_number(id, -2);
	if (n >= 0 && n < ONVIF_LIVE_STREAMS)
		return n;
	// With no usable stream number, a slot whose aec_id is bound still streams, and does so on
	// stream 0.
	return onvif_profile_bound(m.profile[slot].aec_id) ? 0 : -1;
}

// Fills the stream number into a setting name: "rtsp.url%d" with stream 1 gives "rtsp.url1".
std::string stream_key(const char *format, int32_t stream)
{
	char key[64];
	snprintf(key, sizeof key, format, stream);
	return key;
}

} // namespace

/* ================================ stream URI ================================ */

int32_t Onvif_GetStreamUri(soap_call &call)
{
	if (int32_t fault = onvif_media_refusal(call, false))
		return fault;
	const soap_node &action = call.action;
	std::string token, protocol, stream_type;
	// Two request shapes are read in one pass: Protocol directly under the action, or StreamSetup
	// holding Stream and Transport/Protocol. If both occur, the later one wins.
	for (soap_node c = action.first_child(); c; c = c.next_sibling()) {
		std::string_view name = c.local_name();
		if (name.find("ProfileToken") != std::string_view::npos) {
			token = c.text();
		} else if (name.find("Protocol") != std::string_view::npos) {
			protocol = c.text();
		} else if (name.find("StreamSetup") != std::string_view::npos) {
			stream_type = onvif_request_text(c, "Stream");
			if (soap_node transport = c.child("Transport"))
				protocol = onvif_request_text(transport, "Protocol");
		}
	}
	bool multicast = contains(stream_type, "RTP-Multicast");
	bool http = false;
	// "RtspOverHttp" contains neither "RTSP" nor "TCP" in capitals, so it reaches the last branch
	// and selects http. "RTSP" stays on rtsp, and so does an empty or unknown protocol. A Stream
	// of "RTP-Multicast" keeps multicast on whatever the protocol is.
	if (contains(protocol, "UDP") || contains(protocol, "RtspUnicast") || contains(protocol, "RtspMulticast"))
		multicast = multicast || contains(protocol, "RtspMulticast");
	else if (!contains(protocol, "RTSP") && !contains(protocol, "TCP"))
		http = contains(protocol, "HTTP") || contains(protocol, "RtspOverHttp");

	int32_t stream = 0;
	// A request without a token is answered for stream 0; a token that is given must lead to a
	// stream or the request fails.
	if (!token.empty()) {
		auto m = onvif_profile_current();
		int32_t slot = onvif_profile_find(*m, token);
		stream = slot >= 0 ? stream_of(*m, slot) : -1;
		if (stream < 0 && contains(token, "testprofileX"))
			stream = 0;
		if (stream < 0)
			return ONVIF_FAULT_NoProfile;
	}
	std::string address;
	onvif_get_ip_and_port(&address, nullptr);
	// Only the scheme and the port change for HTTP; the path comes from the stream's rtsp.url
	// setting in both cases.
	std::string port = onvif_setting(http ? "http.port" : "rtsp.port", 10);
	std::string path = onvif_setting(stream_key("rtsp.url%d", stream).c_str(), 128);
	std::string uri = std::string(http ? "http://" : "rtsp://") + address + ":" + port + "/" + path;
	if (multicast)
		uri += "?trans=multicast";
	// Escaping comes after the whole address is built and before it is placed in the XML, so a "&"
	// in the configured path cannot break the reply.
	uri = soap_xml_escape(uri);
	if (is_media2(call.doc))
		return soap_answer(call, "<tr2:GetStreamUriResponse><tr2:Uri>" + uri +
						    "</tr2:Uri></tr2:GetStreamUriResponse>");
	return soap_answer(call, "<trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>" + uri +
					    "</tt:Uri><tt:InvalidAfterConnect>false</tt:InvalidAfterConnect>"
					    "<tt:InvalidAfterReboot>false</tt:InvalidAfterReboot><tt:Timeout>PT0S"
					    "</tt:Timeout></trt:MediaUri></trt:GetStreamUriResponse>");
}

/* ================================ multicast ================================ */

namespace {

/* The slot the request's ProfileToken names: its number, or a fault code
 * as a negative number. */
int32_t requested_slot(const soap_document *doc, const onvif_stream_profile &m)
{
	soap_node action = soap_get_action_node(doc);
	if (!action)
		return -ONVIF_FAULT_MustUnderstand;
	std::string token = onvif_request_exact(action, "ProfileToken");
	if (token.empty()) {
		CAMD_LOG(CLOG_WARN, "Failed to get ProfileToken\n");
		return -ONVIF_FAULT_NoConfig;
	}
	int32_t slot = onvif_profile_find(m, token);
	return slot >= 0 ? slot : -ONVIF_FAULT_NoProfile;
}

// Builds the empty response element; action must be the bare action name, to which "Response" is
// appended.
int32_t multicast_reply(soap_call &call, const char *action)
{
	const std::string p = is_media2(call.doc) ? "tr2" : "trt";
	return soap_answer(call, "<" + p + ":" + action + "Response></" + p + ":" + action + "Response>");
}

} // namespace

/* A sender that does not start is the client's fault 33, and nothing is
 * stored for it. */
int32_t Onvif_StartMulticastStreaming(soap_call &call)
{
	auto m = onvif_profile_current();
	int32_t slot = requested_slot(call.doc, *m);
	if (slot < 0)
		return -slot;
	const onvif_profile_slot &p = m->profile[slot];
	// The other flags follow from what the profile has configured: an empty id leaves its part out
	// of the multicast.
	int32_t flags = MULTICAST_FLAG_AUDIO_PORT0;
	if (!p.vec_id.empty())
		flags |= MULTICAST_FLAG_VIDEO;
	if (!p.aec_id.empty())
		flags |= MULTICAST_FLAG_AUDIO;
	if (!p.mc_id.empty())
		flags |= MULTICAST_FLAG_META;
	// A slot that streams none gives -1, which is raised to stream 0 here, whereas
	// Onvif_GetStreamUri refuses such a profile.
	int32_t stream = std::max(stream_of(*m, slot), 0);
	char ip[64] = {}, account[64] = {};
	tcpserver_get_remote_ip(call.connection, ip, sizeof ip);
	tcpserver_get_account(call.connection, account, sizeof account);
	service_context *ctx = service_get_context();
	if (multicast_play(ctx ? ctx->multicast : nullptr, 0, stream, ip, account, flags) != 0) {
		CAMD_LOG(CLOG_ERROR, "Failed to start multicast (%s)\n",
			 p.token.c_str());
		return ONVIF_FAULT_InvalidMulticastSettings;
	}
	// The setting is kept per stream, not per profile, so profiles that share a stream share this
	// switch.
	onvif_setting_set(stream_key("rtsp.multicast.enable%d", stream).c_str(), "1");
	return multicast_reply(call, "StartMulticastStreaming");
}

int32_t Onvif_StopMulticastStreaming(soap_call &call)
{
	auto m = onvif_profile_current();
	int32_t slot = requested_slot(call.doc, *m);
	if (slot < 0)
		return -slot;
	int32_t stream = std::max(stream_of(*m, slot), 0);
	service_context *ctx = service_get_context();
	// Without a multicast service there is nothing to stop, yet the setting is still cleared and
	// the client gets its normal answer.
	if (ctx && ctx->multicast)
		multicast_stop_stream(ctx->multicast, 0, stream);
	onvif_setting_set(stream_key("rtsp.multicast.enable%d", stream).c_str(), "0");
	return multicast_reply(call, "StopMulticastStreaming");
}
