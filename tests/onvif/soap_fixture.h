// What the ONVIF unit tests share: one action run through the SOAP entry
// at a user level, one handler run on a parsed request, a check that an
// answer is well-formed, a counter of texts, the keys of the four fixed profiles, stream tables of a test's
// own, and a fixture that attaches a store and that table to the library.
#ifndef TESTS_ONVIF_SOAP_FIXTURE_H
#define TESTS_ONVIF_SOAP_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>

#include "component/video_setting.h"
#include "onvif/onvif_profile.h"
#include "onvif/onvif_service.h"
#include "onvif/soap_call.h"
#include "onvif/soap_entry.h"
#include "onvif/soap_reply.h"
#include "onvif/soap_xml.h"

namespace soap_fixture {

struct answer {
	int32_t result;
	std::string text;
};

/* Runs one action at a user level; open is the envelope's opening up to
 * and with <s:Body>, declaring the prefixes the action uses. */
inline answer run_action(const std::string &open, const std::string &action, int32_t level)
{
	std::string body = open + action + "</s:Body></s:Envelope>";
	std::string reply;
	int32_t r = soap_process(nullptr, nullptr, body.c_str(), body.size() + 1, &reply, level);
	return {r, reply};
}

/* Runs one handler on a parsed request, as the entry calls it. */
inline answer run_handler(soap_action_handler handler, const soap_document &doc, int32_t level = ONVIF_LEVEL_USER)
{
	soap_call call;
	call.doc = &doc;
	call.action = soap_get_action_node(&doc);
	call.level = level;
	int32_t r = handler(call);
	return {r, call.reply.str()};
}

/* A reply declares none of its prefixes: wrapped in an element that
 * declares them, it must be one well-formed element. */
inline bool parses_with(const std::string &declarations, const std::string &text)
{
	std::string wrapped = "<r" + declarations + ">" + text + "</r>";
	soap_document doc;
	return doc.parse(wrapped.data(), wrapped.size());
}

inline int count(const std::string &text, const std::string &part)
{
	int n = 0;
	for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
		n++;
	return n;
}

/* The keys of the fixed profiles 0-3, each on its own encoder, with the
 * named configuration ids ("vsc.id", ...) set to 0. */
inline void fixed_profiles(std::map<std::string, std::string> &keys, std::initializer_list<const char *> ids)
{
	for (int k = 0; k < 4; k++) {
		std::string p = "onvif.p" + std::to_string(k) + ".";
		keys[p + "token"] = "profile" + std::to_string(k);
		keys[p + "name"] = "Profile" + std::to_string(k);
		keys[p + "vec.encode.id"] = std::to_string(k);
		for (const char *id : ids)
			keys[p + id] = "0";
	}
}

/* One sensor; stream 0 is 1080p H.264 at 4096 kbit/s; with four streams,
 * a 720p H.265 and two 360p ones, the last in the given encoding. */
inline void one_stream(video_setting &streams)
{
	streams = {};
	streams.sensor_count = 1;
	streams.sensors[0].stream_count = 1;
	streams.sensors[0].streams[0] = {1920, 1080, 25, 0, 0, 2, 1, 0, 50, 4096, 80};
}

inline void four_streams(video_setting &streams, int32_t last_encode_type)
{
	one_stream(streams);
	streams.sensors[0].stream_count = 4;
	streams.sensors[0].streams[1] = {1280, 720, 25, 0, 2, 1, 1, 0, 60, 0, 80};
	streams.sensors[0].streams[2] = {640, 360, 15, 0, 1, 0, 1, 0, 15, 0, 70};
	streams.sensors[0].streams[3] = {640, 360, 15, 0, last_encode_type, 0, 1, 0, 15, 0, 70};
}

/* Attaches a store and the test's stream table; both go at the end. */
class attached : public ::testing::Test {
protected:
	void attach(const onvif_store_ops *store)
	{
		onvif_test_set_store(store);
		onvif_test_set_video_setting(&streams);
	}
	void TearDown() override
	{
		onvif_test_set_video_setting(nullptr);
		onvif_test_set_store(nullptr);
	}
	video_setting streams{};
};

} // namespace soap_fixture

#endif
