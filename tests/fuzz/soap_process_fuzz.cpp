// The SOAP entry's dispatch on outside bytes, as an anonymous caller with
// whatever WS-Security Header the bytes carry (no account exists, so a
// token is never good): bad or truncated XML, no Body, deep nesting, long
// tokens. The answer is a result the entry knows how to send, and every
// reply text it lets out is well-formed XML, settings with markup in them
// included. Each input runs twice: anonymously, and logged in over a
// profile model of eight profiles whose long names are all markup, so the
// media actions' answers are checked whole too. The second run is an
// operator's for the profile changes (they only touch the fake store) and a
// user's for everything else (no clock or host setting is ever changed).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "common_functions/common_log.h"
#include "component/video_setting.h"
#include "onvif/onvif_audio.h"
#include "onvif/onvif_media2.h"
#include "onvif/onvif_media_profile.h"
#include "onvif/onvif_metadata.h"
#include "onvif/onvif_osd.h"
#include "onvif/onvif_profile.h"
#include "onvif/onvif_ptz_config.h"
#include "onvif/onvif_ptz_move.h"
#include "onvif/onvif_video_encoder.h"
#include "onvif/onvif_video_source.h"
#include "onvif/onvif_service.h"
#include "onvif/soap_actions.h"
#include "onvif/soap_entry.h"
#include "onvif/soap_reply.h"
#include "onvif/soap_xml.h"

namespace {

/* Eight profile slots, each streaming one of the four encoders, with
 * 63-character names that need escaping. */
bool profile_key(const char *key, char *buffer, int32_t size)
{
	int slot = 0;
	char what[32] = {};
	if (sscanf(key, "onvif.p%d.%31s", &slot, what) != 2)
		return false;
	std::string v;
	if (strcmp(what, "token") == 0)
		v = "profile" + std::to_string(slot);
	else if (strcmp(what, "name") == 0 || strcmp(what, "vec.name") == 0)
		v = std::string(63, "<&>\"'"[slot % 5]);
	else if (strcmp(what, "vec.encode.id") == 0)
		v = std::to_string(slot % 4);
	else if (strcmp(what, "vec.token") == 0)
		v = "vec" + std::to_string(slot);
	else
		v = "0";
	snprintf(buffer, static_cast<size_t>(size), "%s", v.c_str());
	return true;
}

/* Settings that need escaping wherever a reply shows them. */
int32_t fake_get(const char *key, char *buffer, int32_t size)
{
	if (profile_key(key, buffer, size))
		return 0;
	const char *v = "1";
	if (strcmp(key, "ip.address") == 0)
		v = "192.0.2.10&<x>";
	else if (strcmp(key, "http.port") == 0)
		v = "8080\"'";
	else if (strcmp(key, "time.ntp_timezone") == 0)
		v = "Asia/<Taipei>";
	else if (strcmp(key, "model.name") == 0)
		v = "M<&>\"'";
	snprintf(buffer, static_cast<size_t>(size), "%s", v);
	return 0;
}
int32_t fake_set(const char *, const char *) { return 0; }
int32_t fake_commit() { return 0; }
const onvif_store_ops k_store = {fake_get, fake_set, fake_commit};

/* The four live streams of the simulated camera. */
video_setting four_streams()
{
	video_setting s{};
	s.sensor_count = 1;
	s.sensors[0].stream_count = 4;
	s.sensors[0].streams[0] = {1920, 1080, 25, 0, 0, 2, 1, 0, 50, 4096, 80};
	s.sensors[0].streams[1] = {1280, 720, 25, 0, 2, 1, 1, 0, 60, 0, 80};
	s.sensors[0].streams[2] = {640, 360, 15, 0, 1, 0, 1, 0, 15, 0, 70};
	s.sensors[0].streams[3] = {640, 360, 15, 0, 1, 0, 1, 0, 15, 0, 70};
	return s;
}

/* The level of the logged-in run: an operator's for the profile changes. */
int32_t logged_in_level(const std::string &body)
{
	static const std::string_view k_changes[] = {
		"CreateProfile", "DeleteProfile", "AddVideoSourceConfiguration", "AddVideoEncoderConfiguration",
		"RemoveVideoSourceConfiguration", "RemoveVideoEncoderConfiguration",
		"SetVideoSourceConfiguration", "AddConfiguration", "RemoveConfiguration", "CreateOSD", "SetOSD",
		"DeleteOSD", "SetMetadataConfiguration", "AddMetadataConfiguration",
		"RemoveMetadataConfiguration", "SetAudioEncoderConfiguration", "SetAudioSourceConfiguration",
		"AddAudioSourceConfiguration", "AddAudioEncoderConfiguration", "RemoveAudioSourceConfiguration",
		"ContinuousMove", "AbsoluteMove", "RelativeMove", "Stop", "SetPreset", "GotoPreset",
		"RemovePreset", "GotoHomePosition", "SetHomePosition", "Move", "SetConfiguration",
		"AddPTZConfiguration", "RemovePTZConfiguration", "SetVideoEncoderConfiguration",
	};
	soap_document doc;
	if (!doc.parse(body.data(), body.size()))
		return ONVIF_LEVEL_USER;
	soap_node action = soap_get_action_node(&doc);
	const char *ns = action.namespace_uri();
	const soap_action_entry *row = soap_find_action(ns ? ns : "", action.local_name());
	for (std::string_view name : k_changes)
		if (row && name == row->action)
			return ONVIF_LEVEL_OPERATOR;
	return ONVIF_LEVEL_USER;
}

bool known_result(int32_t r)
{
	if ((r >= SOAP_OK && r <= SOAP_OK_THEN_REBOOT) || r == SOAP_CHALLENGE || r == SOAP_CHALLENGE_LEVEL)
		return true;
	for (int32_t i = 1; i < soap_fault_count; i++)
		if (soap_fault_table[i].code == r)
			return true;
	return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const bool quiet = (common_set_log_level(CLOG_FATAL), true);
	(void)quiet;
	static const video_setting streams = four_streams();
	static const bool ptz_writer = (onvif_ptz_attach_writer(), true);
	(void)ptz_writer;
	onvif_test_set_store(&k_store);
	onvif_test_set_video_setting(&streams);
	/* Every input starts from the same model. */
	onvif_media_data_init();
	std::string body(reinterpret_cast<const char *>(data), size);
	body.push_back('\0');
	for (int32_t level : {SOAP_AUTH_NONE, logged_in_level(body)}) {
		std::string reply;
		int32_t r = soap_process(nullptr, nullptr, body.data(), body.size(), &reply, level);
		if (!known_result(r))
			abort();
		/* Neither caller reaches a reboot. */
		if (r == SOAP_OK_THEN_REBOOT)
			abort();
		if (r >= SOAP_OK && r <= SOAP_OK_UNSUBSCRIBE) {
			if (reply.empty())
				abort();
			std::string wrapped = "<r>" + reply + "</r>";
			soap_document doc;
			if (!doc.parse(wrapped.data(), wrapped.size()))
				abort();
		}
	}
	return 0;
}
