// The media profile model and its actions without a board: the rebuild from
// keys and a video setting of the test's own, the profile changes and what
// they store, stream addresses, the IR-cut text, answers too long for the
// reply buffer, and readers running while the model is rebuilt.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "component/video_setting.h"
#include "onvif/onvif_profile.h"
#include "onvif/onvif_service.h"
#include "onvif/soap_entry.h"
#include "onvif/soap_reply.h"
#include "onvif/soap_xml.h"
#include "tests/onvif/soap_fixture.h"

namespace {

// Guards g_settings inside the store calls, because reader threads and a rebuild can be in them at
// once. The tests fill g_settings and streams, call onvif_media_data_init to build the model from
// both, then send media actions as SOAP text and check the answer, the stored keys or the model
// itself. Direct writes to g_settings take no lock and are made only while no reader thread runs.
std::mutex g_lock;
std::map<std::string, std::string> g_settings;

// A missing key returns -1 and leaves the buffer as it was, while a key stored empty returns 0
// with an empty string. A value longer than the buffer is cut to size - 1 characters and still
// terminated by snprintf.
int32_t test_get(const char *key, char *buffer, int32_t size)
{
	std::lock_guard guard(g_lock);
	auto it = g_settings.find(key);
	if (it == g_settings.end())
		return -1;
	snprintf(buffer, static_cast<size_t>(size), "%s", it->second.c_str());
	return 0;
}
// Storing cannot fail here, so the tests see only refusals that the service itself decides on.
int32_t test_set(const char *key, const char *value)
{
	std::lock_guard guard(g_lock);
	g_settings[key] = value;
	return 0;
}
int32_t test_commit() { return 0; }
const onvif_store_ops k_store = {test_get, test_set, test_commit};

std::string setting(const std::string &key)
{
	std::lock_guard guard(g_lock);
	auto it = g_settings.find(key);
	return it == g_settings.end() ? "<none>" : it->second;
}

const char k_envelope[] = "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
			  "xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" "
			  "xmlns:tt=\"http://www.onvif.org/ver10/schema\"><s:Body>";

using soap_fixture::answer;
using soap_fixture::count;

/* Runs one media action as an operator. */
answer run(const std::string &action) { return soap_fixture::run_action(k_envelope, action, ONVIF_LEVEL_OPERATOR); }

bool parses(const std::string &text) { return soap_fixture::parses_with("", text); }

// Each test starts with a model built from four fixed profiles and four streams. A test that
// changes keys or streams behind that model must call onvif_media_data_init again before it looks
// at the model.
class OnvifMedia : public soap_fixture::attached {
protected:
	void SetUp() override
	{
		// Assigning the whole map clears what an earlier test, or an earlier row calling SetUp by
		// hand, has stored.
		g_settings = {{"ip.mode", "static"},
			      {"ip.address", "192.0.2.10"},
			      {"http.port", "80"},
			      {"rtsp.port", "554"},
			      {"FEATURE_AUDIO_IN", "1"},
			      {"FEATURE_AUDIO_OUT", "1"},
			      {"FEATURE_SYS_PTZ", "0"},
			      {"FEATURE_SYS_AUTO_FOCUS", "0"},
			      {"FEATURE_MAX_DIGITAL_INPUT", "12"},
			      {"FEATURE_MAX_DIGITAL_OUTPUT", "2"}};
		soap_fixture::fixed_profiles(g_settings, {"vsc.id", "mc.id", "asc.id", "aec.id"});
		// Stream k is reachable under the path "stream" plus k, which is what StreamAddresses
		// expects at the end of its addresses.
		for (int k = 0; k < 4; k++) {
			g_settings["rtsp.url" + std::to_string(k)] = "stream" + std::to_string(k);
			g_settings["sensor0.profile" + std::to_string(k) + ".enable"] = "1";
		}
		soap_fixture::four_streams(streams, 1);
		attach(&k_store);
		// Last in order, because the rebuild reads the keys through the attached store and the
		// streams set up above.
		onvif_media_data_init();
	}
};

} // namespace

TEST_F(OnvifMedia, RebuildFollowsKeysAndStreams)
{
	/* Slot 5 holds a client's profile bound to encoder 1; stream 2 is the
	 * TV output, stream 3 has no size. */
	g_settings["onvif.p5.token"] = "cam";
	g_settings["onvif.p5.name"] = "cam";
	g_settings["onvif.p5.vec.encode.id"] = "1";
	g_settings["osd.enable"] = "0";
	streams.sensors[0].streams[2].tvout = 1;
	streams.sensors[0].streams[3].width = 0;
	// SetUp has already built a model from the defaults; this second build is what brings in the
	// changes above.
	onvif_media_data_init();
	auto m = onvif_profile_current();
	for (int k = 0; k < ONVIF_PROFILE_SLOTS; k++)
		EXPECT_EQ(m->profile[k].fixed, k < 4 ? "true" : "false") << k;
	// Slot 6 holds no profile: its encoder number is "-1", the same value that DeleteProfile
	// stores, and its encoder id stays empty.
	EXPECT_EQ(m->encoding_id[6], "-1");
	EXPECT_EQ(m->profile[6].vec_id, "");
	EXPECT_EQ(m->vec[0].encoding, "H264");
	EXPECT_EQ(m->vec[0].h264_profile, "High");
	EXPECT_EQ(m->vec[1].encoding, "H265");
	EXPECT_EQ(m->vec[1].bitrate_limit, "12288"); /* no bitrate, 720 lines */
	EXPECT_EQ(m->vec[2].token, "");
	EXPECT_EQ(m->vec[2].tvout, 1);
	EXPECT_EQ(m->vec[3].token, "");
	EXPECT_EQ(m->vec[3].width, "0");
	/* The client's profile comes back with its encoder. */
	EXPECT_EQ(m->vec[5].token, "vec1");
	// Slot 5 takes the size from encoder 1, to which it is bound, and not from a stream numbered
	// 5, which does not exist.
	EXPECT_EQ(m->vec[5].width, "1280");
	EXPECT_TRUE(m->osd[0].token.empty());
	// Two digital outputs are configured, so index 1 is the last relay and index 2 stays empty.
	// Relay tokens count from one while input tokens count from zero: index 1 is RelayOutput2, but
	// index 7 is IO_Input7.
	EXPECT_EQ(m->relay_output[1].token, "RelayOutput2");
	EXPECT_TRUE(m->relay_output[2].token.empty());
	EXPECT_EQ(m->digital_input[7].token, "IO_Input7");
	EXPECT_EQ(m->aec[0].token, "aec0");
}

TEST_F(OnvifMedia, EncoderNumbersFromStreamSettings)
{
	struct row {
		int32_t encode_type, height, bitrate, quality;
		const char *stored_quality;
		const char *bitrate_limit, *quality_text;
	};
	// A bitrate of 0 makes the limit depend on encode type and height: type 0 gives 5120 at 480
	// lines and 1024 at 240, type 2 gives 2048 at 240. A set bitrate such as 3000 is used as it
	// is. In the type 1 rows a stored quality of 60 replaces the stream's 70, but 85 lies above it
	// and 70 is shown.
	const row rows[] = {
		{0, 480, 0, 70, "", "5120", "70"},     {0, 240, 0, 70, "", "1024", "70"},
		{2, 240, 0, 70, "", "2048", "70"},     {0, 480, 3000, 70, "", "3000", "70"},
		{1, 360, 0, 70, "60", "1024", "60"}, {1, 360, 0, 70, "85", "1024", "70"},
	};
	for (const row &r : rows) {
		// The stream is filled by position, so a field added to or moved within the struct must be
		// followed here, or values land in the wrong field.
		streams.sensors[0].streams[0] = {640, r.height, 25, 0, r.encode_type, 0, 1, 0, 50, r.bitrate, r.quality};
		// Written for each row, also as an empty string, so the quality stored by the row before
		// does not carry over.
		g_settings["onvif.p0.vec.quality"] = r.stored_quality;
		onvif_media_data_init();
		auto m = onvif_profile_current();
		EXPECT_EQ(m->vec[0].bitrate_limit, r.bitrate_limit) << r.encode_type << " " << r.height;
		EXPECT_EQ(m->vec[0].quality, r.quality_text) << r.encode_type << " " << r.stored_quality;
	}
}

TEST_F(OnvifMedia, ProfilesCreatedBoundAndDeleted)
{
	// No token is sent, so the name becomes the token. Slots 0 to 3 are fixed, which makes slot 4
	// the first free one and onvif.p4 the prefix of the keys checked below.
	answer a = run("<trt:CreateProfile><trt:Name>bar</trt:Name></trt:CreateProfile>");
	ASSERT_EQ(a.result, SOAP_OK);
	EXPECT_NE(a.text.find("<trt:Profile token=\"bar\"><tt:Name>bar</tt:Name>"), std::string::npos);
	EXPECT_EQ(setting("onvif.p4.token"), "bar");
	EXPECT_EQ(run("<trt:CreateProfile><trt:Token>bar</trt:Token></trt:CreateProfile>").result,
		  ONVIF_FAULT_ProfileExists);
	EXPECT_EQ(run("<trt:CreateProfile><trt:Name>" + std::string(64, 'n') + "</trt:Name></trt:CreateProfile>").result,
		  ONVIF_FAULT_SettingsInvalid);
	// Slot 5 would be the next one taken; its token was never written, so neither the duplicate
	// nor the 64-character name got as far as the store.
	EXPECT_EQ(setting("onvif.p5.token"), "<none>");
	// With neither name nor token there is nothing to call the profile, which has a fault of its
	// own.
	EXPECT_EQ(run("<trt:CreateProfile/>").result, ONVIF_FAULT_NullProfile);

	/* A fresh client profile is listed; bound to encoder 1 it streams it. */
	a = run("<trt:GetProfiles/>");
	// The attribute fixed="false" marks it as a client's profile, one that DeleteProfile accepts
	// further down.
	EXPECT_NE(a.text.find("<trt:Profiles token=\"bar\" fixed=\"false\">"), std::string::npos) << a.text;
	a = run("<trt:AddVideoEncoderConfiguration><trt:ProfileToken>bar</trt:ProfileToken>"
		"<trt:ConfigurationToken>vec1</trt:ConfigurationToken></trt:AddVideoEncoderConfiguration>");
	ASSERT_EQ(a.result, SOAP_OK);
	EXPECT_EQ(setting("onvif.p4.vec.encode.id"), "1");
	EXPECT_EQ(setting("onvif.p4.vec.token"), "vec1");
	/* Encoder 1 is H.265, which the first media service cannot name: it
	 * is left out there, neither as "H265" nor as "H264". */
	a = run("<trt:GetProfile><trt:ProfileToken>bar</trt:ProfileToken></trt:GetProfile>");
	EXPECT_NE(a.text.find("<trt:Profile token=\"bar\""), std::string::npos) << a.text;
	EXPECT_EQ(a.text.find("vec1"), std::string::npos) << a.text;
	EXPECT_EQ(run("<trt:GetVideoEncoderConfiguration><trt:ConfigurationToken>vec1</trt:ConfigurationToken>"
		      "</trt:GetVideoEncoderConfiguration>")
			  .result,
		  ONVIF_FAULT_NoConfig);
	a = run("<trt:GetVideoEncoderConfigurations/>");
	EXPECT_NE(a.text.find("token=\"vec0\""), std::string::npos) << a.text;
	EXPECT_EQ(a.text.find("H265"), std::string::npos) << a.text;
	/* A refused binding changes nothing. */
	EXPECT_EQ(run("<trt:AddVideoEncoderConfiguration><trt:ProfileToken>bar</trt:ProfileToken>"
		      "<trt:ConfigurationToken>enc2</trt:ConfigurationToken></trt:AddVideoEncoderConfiguration>")
			  .result,
		  ONVIF_FAULT_NoConfig);
	// The store and the live model are checked separately, since a binding is written to both and
	// a refusal must leave both at encoder 1.
	EXPECT_EQ(setting("onvif.p4.vec.encode.id"), "1");
	EXPECT_EQ(onvif_profile_current()->encoding_id[4], "1");

	/* Binding a fixed slot to another encoder keeps that slot's own
	 * encoder keys: they name live stream 1. */
	g_settings["onvif.p1.vec.token"] = "";
	ASSERT_EQ(run("<trt:AddVideoEncoderConfiguration><trt:ProfileToken>profile1</trt:ProfileToken>"
		      "<trt:ConfigurationToken>vec2</trt:ConfigurationToken></trt:AddVideoEncoderConfiguration>")
			  .result,
		  SOAP_OK);
	// Only the binding moves to encoder 2. For the client's slot 4 the same action also wrote the
	// encoder token, but here vec.token keeps the empty value set just before.
	EXPECT_EQ(setting("onvif.p1.vec.encode.id"), "2");
	EXPECT_EQ(setting("onvif.p1.vec.token"), "");

	/* The stored profile survives a rebuild. */
	onvif_media_data_init();
	a = run("<trt:GetProfiles/>");
	EXPECT_NE(a.text.find("<trt:Profiles token=\"bar\" fixed=\"false\">"), std::string::npos);

	// The fixed profiles cannot be deleted, and the fault names that reason instead of NoProfile.
	EXPECT_EQ(run("<trt:DeleteProfile><trt:ProfileToken>profile2</trt:ProfileToken></trt:DeleteProfile>").result,
		  ONVIF_FAULT_DeletionOfFixedProfile);
	EXPECT_EQ(run("<trt:DeleteProfile><trt:ProfileToken>bar</trt:ProfileToken></trt:DeleteProfile>").result,
		  SOAP_OK);
	// Deleting blanks the keys and does not remove them: the token becomes empty and the encoder
	// number "-1". A later create in this slot therefore meets these leftovers, which
	// RecreatedProfileSurvivesARebuild goes through.
	EXPECT_EQ(setting("onvif.p4.token"), "");
	EXPECT_EQ(setting("onvif.p4.vec.encode.id"), "-1");
	EXPECT_EQ(run("<trt:DeleteProfile><trt:ProfileToken>bar</trt:ProfileToken></trt:DeleteProfile>").result,
		  ONVIF_FAULT_NoProfile);
	/* Removing from a profile that is not there is no fault for the
	 * source, but is for the encoder. */
	EXPECT_EQ(run("<trt:RemoveVideoSourceConfiguration><trt:ProfileToken>bar</trt:ProfileToken>"
		      "</trt:RemoveVideoSourceConfiguration>")
			  .result,
		  SOAP_OK);
	EXPECT_EQ(run("<trt:RemoveVideoEncoderConfiguration><trt:ProfileToken>bar</trt:ProfileToken>"
		      "</trt:RemoveVideoEncoderConfiguration>")
			  .result,
		  ONVIF_FAULT_NoProfile);
}

TEST_F(OnvifMedia, FullSlotsAndTheTvOutSlot)
{
	// Four fixed profiles and four created ones, c4 to c7, fill the eight slots, so c8 finds no
	// room.
	for (int k = 4; k < 7; k++)
		ASSERT_EQ(run("<trt:CreateProfile><trt:Name>c" + std::to_string(k) + "</trt:Name></trt:CreateProfile>").result,
			  SOAP_OK);
	EXPECT_EQ(run("<trt:CreateProfile><trt:Name>c7</trt:Name></trt:CreateProfile>").result, SOAP_OK);
	EXPECT_EQ(run("<trt:CreateProfile><trt:Name>c8</trt:Name></trt:CreateProfile>").result,
		  ONVIF_FAULT_MaxNVTProfiles);
	/* Slot 3 free but feeding the TV output: not taken. */
	g_settings["onvif.p3.token"] = "";
	// Slot 7 is freed as well, so that one create can still succeed. The new c7 takes it, and c9
	// is left with slot 3 alone, which must be passed over.
	g_settings["onvif.p7.token"] = "";
	streams.sensors[0].streams[3].tvout = 1;
	onvif_media_data_init();
	ASSERT_EQ(run("<trt:CreateProfile><trt:Name>c7</trt:Name></trt:CreateProfile>").result, SOAP_OK);
	EXPECT_EQ(run("<trt:CreateProfile><trt:Name>c9</trt:Name></trt:CreateProfile>").result,
		  ONVIF_FAULT_MaxNVTProfiles);
}

TEST_F(OnvifMedia, StreamAddresses)
{
	struct row {
		const char *token, *stream, *protocol;
		int32_t result;
		const char *uri;
	};
	// Multicast over UDP still gets an rtsp address, with trans=multicast added; HTTP switches
	// both the scheme and the port, 80 instead of 554; an empty protocol is answered as RTSP. An
	// unknown token is refused, except that testprofileX is answered with stream 0.
	const row rows[] = {
		{"profile1", "RTP-Unicast", "RTSP", SOAP_OK, "rtsp://192.0.2.10:554/stream1"},
		{"profile1", "RTP-Multicast", "UDP", SOAP_OK, "rtsp://192.0.2.10:554/stream1?trans=multicast"},
		{"profile2", "RTP-Unicast", "HTTP", SOAP_OK, "http://192.0.2.10:80/stream2"},
		{"profile3", "RTP-Unicast", "", SOAP_OK, "rtsp://192.0.2.10:554/stream3"},
		{"nope", "RTP-Unicast", "RTSP", ONVIF_FAULT_NoProfile, nullptr},
		{"testprofileX", "RTP-Unicast", "RTSP", SOAP_OK, "rtsp://192.0.2.10:554/stream0"},
	};
	for (const row &r : rows) {
		answer a = run(std::string("<trt:GetStreamUri><trt:StreamSetup><tt:Stream>") + r.stream +
			       "</tt:Stream><tt:Transport><tt:Protocol>" + r.protocol +
			       "</tt:Protocol></tt:Transport></trt:StreamSetup><trt:ProfileToken>" + r.token +
			       "</trt:ProfileToken></trt:GetStreamUri>");
		EXPECT_EQ(a.result, r.result) << r.token << " " << r.protocol;
		// A refused row has no address to look for, only its fault.
		if (r.uri) {
			EXPECT_NE(a.text.find(std::string("<tt:Uri>") + r.uri + "</tt:Uri>"), std::string::npos)
				<< r.token << " " << a.text;
		}
	}
	/* No multicast service in this process: refused, nothing stored. */
	EXPECT_EQ(run("<trt:StartMulticastStreaming><trt:ProfileToken>profile0</trt:ProfileToken>"
		      "</trt:StartMulticastStreaming>")
			  .result,
		  ONVIF_FAULT_InvalidMulticastSettings);
	// The key must be missing altogether, not just off, to show that the refusal came before the
	// store was touched.
	EXPECT_EQ(setting("rtsp.multicast.enable0"), "<none>");
	// Without a profile token the request already fails at finding its profile, so the fault
	// differs from the one above.
	EXPECT_EQ(run("<trt:StartMulticastStreaming/>").result, ONVIF_FAULT_NoConfig);
}

TEST_F(OnvifMedia, IrCutFilterAsTheImagingServiceShowsIt)
{
	// Only "1" and "2" give a fixed state; "0" and an empty value both read as AUTO.
	const std::pair<const char *, const char *> rows[] = {{"1", "ON"}, {"2", "OFF"}, {"0", "AUTO"}, {"", "AUTO"}};
	for (const auto &[dn, text] : rows) {
		// No rebuild follows, so the answer has to take the switch from the store and not from a
		// model built earlier.
		g_settings["image.dn.switch"] = dn;
		answer a = run("<trt:GetVideoSources/>");
		ASSERT_EQ(a.result, SOAP_OK);
		EXPECT_NE(a.text.find(std::string("<tt:IrCutFilter>") + text + "</tt:IrCutFilter>"), std::string::npos)
			<< dn;
	}
}

TEST_F(OnvifMedia, EightLongNamesStayWholeAndEscaped)
{
	/* Eight profiles named with 63 characters of markup. */
	for (int k = 0; k < 8; k++) {
		std::string p = "onvif.p" + std::to_string(k) + ".";
		g_settings[p + "token"] = "p" + std::to_string(k);
		// The five markup characters are used in turn, slots 5 to 7 starting over. Escaping makes
		// the names grow: 63 characters of < become 252 once each is written as &lt;, so a length
		// limit applied after escaping could cut an entity in half.
		g_settings[p + "name"] = std::string(63, "<&>\"'"[k % 5]);
		g_settings[p + "vec.encode.id"] = std::to_string(k % 4);
		g_settings[p + "vsc.id"] = g_settings[p + "mc.id"] = g_settings[p + "asc.id"] = g_settings[p + "aec.id"] =
			"0";
	}
	onvif_media_data_init();
	answer a = run("<trt:GetProfiles/>");
	ASSERT_EQ(a.result, SOAP_OK);
	EXPECT_TRUE(parses(a.text));
	// Opening and closing tags are counted apart, so an answer that broke off inside a profile
	// would show up as unequal numbers.
	EXPECT_EQ(count(a.text, "<trt:Profiles "), 8);
	EXPECT_EQ(count(a.text, "</trt:Profiles>"), 8);
	/* An answer past the old 32 KiB buffer is kept whole by the writer. */
	soap_call call;
	EXPECT_EQ(soap_answer(call, std::string(40000, 'x')), SOAP_OK);
	EXPECT_EQ(call.reply.size(), 40000u);
}

TEST_F(OnvifMedia, ReadersDuringRebuildsSeeWholeModels)
{
	std::atomic<bool> stop{false};
	// The readers count failures in bad and leave the one check to the main thread, after they
	// have all been joined. replies counts good and bad answers alike, so the rebuild loop ends
	// even when answers are wrong.
	std::atomic<int> bad{0}, replies{0};
	std::vector<std::thread> readers;
	for (int t = 0; t < 4; t++)
		readers.emplace_back([&] {
			while (!stop) {
				answer a = run("<trt:GetProfiles/>");
				// SetUp leaves four profiles and the rebuilds change no key, so an answer with
				// another number of profiles, or one that does not parse, was put together from a
				// model that was not whole.
				if (a.result != SOAP_OK || !parses(a.text) || count(a.text, "<trt:Profiles ") != 4)
					bad++;
				replies++;
			}
		});
	// Makes at least 200 rebuilds and goes on until 100 answers are in; otherwise the rebuilds
	// could be over before the threads have started and nothing would overlap.
	for (int i = 0; i < 200 || replies < 100; i++)
		onvif_media_data_init();
	// Set before the joins, since the readers loop until they see it. They hold references to this
	// function's locals and must have ended before it returns.
	stop = true;
	for (std::thread &t : readers)
		t.join();
	EXPECT_EQ(bad.load(), 0);
}

namespace {

/* The services' namespaces by the prefixes the dispatch table below uses. */
const std::map<std::string, std::string> k_service_ns = {
	{"tds", "http://www.onvif.org/ver10/device/wsdl"},   {"trt", "http://www.onvif.org/ver10/media/wsdl"},
	{"tr2", "http://www.onvif.org/ver20/media/wsdl"},    {"tev", "http://www.onvif.org/ver10/events/wsdl"},
	{"wsnt", "http://docs.oasis-open.org/wsn/b-2"},      {"tptz", "http://www.onvif.org/ver20/ptz/wsdl"},
	{"timg", "http://www.onvif.org/ver20/imaging/wsdl"}, {"trc", "http://www.onvif.org/ver10/recording/wsdl"},
	{"tse", "http://www.onvif.org/ver10/search/wsdl"},   {"trp", "http://www.onvif.org/ver10/replay/wsdl"},
	{"tmd", "http://www.onvif.org/ver10/deviceIO/wsdl"},
};

/* Sends the action with the request's prefix bound to another URI than
 * the answer uses, so only the namespace can pick the row. */
answer run_in(const std::string &prefix, const std::string &name, const std::string &inner)
{
	std::string open = "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
			   "xmlns:tt=\"http://www.onvif.org/ver10/schema\"><s:Body>";
	// The request uses the prefix q whichever service is meant, so the table's inner elements are
	// written with q too. A prefix missing from k_service_ns makes at() throw, which fails the
	// test.
	std::string action = "<q:" + name + " xmlns:q=\"" + k_service_ns.at(prefix) + "\">" + inner + "</q:" + name + ">";
	// Sent as ADMIN, where run uses OPERATOR, so that the access level is not what decides a row.
	return soap_fixture::run_action(open, action, ONVIF_LEVEL_ADMIN);
}

/* The answer's first element's namespace URI and local name. */
std::pair<std::string, std::string> answer_name(const std::string &text)
{
	// The answer is a fragment whose prefixes are declared outside it, so it would not parse by
	// itself. Wrapping it in an element that declares them lets the parser turn its prefix back
	// into a namespace URI.
	std::string declarations;
	for (const auto &[prefix, uri] : k_service_ns)
		declarations += " xmlns:" + prefix + "=\"" + uri + "\"";
	/* The events answers use a second prefix of their own. */
	declarations += " xmlns:tet=\"" + k_service_ns.at("tev") + "\"";
	std::string wrapped = "<r" + declarations + " xmlns:tt=\"http://www.onvif.org/ver10/schema\">" + text + "</r>";
	soap_document doc;
	// Returning the raw text as the local name makes the failing comparison print the answer that
	// could not be parsed.
	if (!doc.parse(wrapped.data(), wrapped.size()))
		return {"unparsed", text};
	soap_node first = doc.root().first_child();
	// Both parts are returned as strings of their own, because the wrapped text and the document
	// end with this function.
	return {first.namespace_uri(), std::string(first.local_name())};
}

} // namespace

/* Names that several services share, and names that end in another's: each
 * request is answered with its own service's element, or refused as an
 * action not supported, never with another service's answer. */
TEST_F(OnvifMedia, ActionsDispatchedByNamespaceAndName)
{
	constexpr bool answered = true, refused = false;
	struct dispatch_case {
		const char *prefix;
		const char *name;
		const char *inner;
		bool answers;
	};
	const char *vsc = "<q:ConfigurationToken>vsc0</q:ConfigurationToken>";
	// Rows with the same name in several services show that the namespace decides: GetOSDs is
	// answered for tr2 and refused for trt. Rows such as GetProfile for tr2, next to GetProfiles,
	// show that a name must match whole and not by its beginning or end.
	const dispatch_case cases[] = {
		{"tds", "GetServiceCapabilities", "", answered},
		{"trt", "GetServiceCapabilities", "", answered},
		{"tr2", "GetServiceCapabilities", "", answered},
		{"tev", "GetServiceCapabilities", "", answered},
		{"tptz", "GetServiceCapabilities", "", answered},
		{"timg", "GetServiceCapabilities", "", answered},
		{"trc", "GetServiceCapabilities", "", answered},
		{"tse", "GetServiceCapabilities", "", answered},
		{"trp", "GetServiceCapabilities", "", answered},
		{"tmd", "GetServiceCapabilities", "", answered},
		{"trt", "GetProfiles", "", answered},
		{"tr2", "GetProfiles", "", answered},
		{"tr2", "GetProfile", "", refused},
		{"trt", "GetVideoSources", "", answered},
		{"tmd", "GetVideoSources", "", answered},
		{"trt", "GetVideoSourceConfigurations", "", answered},
		{"tr2", "GetVideoSourceConfigurations", "", answered},
		{"trt", "GetVideoSourceConfiguration", vsc, answered},
		{"tmd", "GetVideoSourceConfiguration", "<q:VideoSourceToken>0</q:VideoSourceToken>", refused},
		{"trt", "GetVideoSourceConfigurationOptions", "", answered},
		{"tr2", "GetVideoSourceConfigurationOptions", "", answered},
		{"tmd", "GetVideoSourceConfigurationOptions", "<q:VideoSourceToken>0</q:VideoSourceToken>", refused},
		{"trt", "GetVideoEncoderConfigurations", "", answered},
		{"tr2", "GetVideoEncoderConfigurations", "", answered},
		{"trt", "GetMetadataConfigurations", "", answered},
		{"tr2", "GetMetadataConfigurations", "", answered},
		{"trt", "GetAudioSources", "", answered},
		{"tmd", "GetAudioSources", "", answered},
		{"trt", "GetAudioSourceConfigurationOptions", "", answered},
		{"trt", "GetSnapshotUri", "<q:ProfileToken>profile0</q:ProfileToken>", answered},
		{"tr2", "GetSnapshotUri", "<q:ProfileToken>profile0</q:ProfileToken>", answered},
		{"trt", "GetOSDs", "", refused},
		{"tr2", "GetOSDs", "", answered},
		{"trt", "GetOSDOptions", vsc, refused},
		{"tr2", "GetOSDOptions", vsc, answered},
		{"trt", "CreateOSD", "", refused},
		{"trt", "SetOSD", "", refused},
		{"trt", "DeleteOSD", "", refused},
		{"timg", "GetPresets", "<q:VideoSourceToken>0</q:VideoSourceToken>", refused},
		{"tds", "SendAuxiliaryCommand", "<q:AuxiliaryCommand>tt:Wiper|On</q:AuxiliaryCommand>", refused},
		{"tds", "GetRelayOutputs", "", answered},
		{"tmd", "GetRelayOutputs", "", answered},
		{"tptz", "GeoMove", "", refused},
		{"wsnt", "PauseSubscription", "", refused},
		{"wsnt", "ResumeSubscription", "", refused},
		{"tev", "Subscription", "", refused},
		{"tds", "GetProfiles", "", refused},
		{"trt", "GetSystemDateAndTime", "", refused},
	};
	for (const dispatch_case &c : cases) {
		SCOPED_TRACE(std::string(c.prefix) + ":" + c.name);
		answer a = run_in(c.prefix, c.name, c.inner);
		if (!c.answers) {
			EXPECT_EQ(a.result, ONVIF_FAULT_ActionNotSupported) << a.text;
			continue;
		}
		// Success is a range of codes, not SOAP_OK alone, so the result is checked against both
		// ends. These are ASSERTs because without an answer the element name below has no meaning.
		ASSERT_GE(a.result, SOAP_OK) << a.text;
		ASSERT_LE(a.result, SOAP_OK_UNSUBSCRIBE) << a.result << " " << a.text;
		auto [ns, local] = answer_name(a.text);
		// Namespace and name are both needed: GetProfiles sent to tr2 must come back as
		// GetProfilesResponse in the ver20 media namespace, while the ver10 answer has the same
		// local name.
		EXPECT_EQ(ns, k_service_ns.at(c.prefix)) << a.text;
		EXPECT_EQ(local, std::string(c.name) + "Response");
	}
}

// An encoder's multicast settings and name are checked before anything is
// changed: a unicast group, port 0, TTL 0 and a name past 31 characters
// are refused, not taken or cut. (The token names no encoder, so a request
// that passes the checks ends at NoConfig and changes nothing.)
TEST_F(OnvifMedia, EncoderMulticastAndNameRefusals)
{
	struct row {
		const char *what, *ipv4, *port, *ttl;
		std::string name;
		int32_t result;
	} rows[] = {
		{"a group", "239.1.2.3", "5000", "1", "n", ONVIF_FAULT_NoConfig},
		{"the last group", "239.255.255.255", "65535", "255", std::string(31, 'n'), ONVIF_FAULT_NoConfig},
		{"unicast address", "192.0.2.20", "5000", "1", "n", ONVIF_FAULT_ConfigModify},
		{"broadcast address", "255.255.255.255", "5000", "1", "n", ONVIF_FAULT_ConfigModify},
		{"below the groups", "223.255.255.255", "5000", "1", "n", ONVIF_FAULT_ConfigModify},
		{"port 0", "239.1.2.3", "0", "1", "n", ONVIF_FAULT_ConfigModify},
		{"port 65536", "239.1.2.3", "65536", "1", "n", ONVIF_FAULT_ConfigModify},
		{"TTL 0", "239.1.2.3", "5000", "0", "n", ONVIF_FAULT_ConfigModify},
		{"TTL 256", "239.1.2.3", "5000", "256", "n", ONVIF_FAULT_ConfigModify},
		{"32-character name", "239.1.2.3", "5000", "1", std::string(32, 'n'), ONVIF_FAULT_ConfigModify},
	};
	for (const row &r : rows) {
		const std::string request =
			std::string("<trt:SetVideoEncoderConfiguration><trt:Configuration token=\"nothing\"><tt:Name>") +
			r.name + "</tt:Name><tt:Multicast><tt:Address><tt:Type>IPv4</tt:Type><tt:IPv4Address>" + r.ipv4 +
			"</tt:IPv4Address></tt:Address><tt:Port>" + r.port + "</tt:Port><tt:TTL>" + r.ttl +
			"</tt:TTL><tt:AutoStart>false</tt:AutoStart></tt:Multicast></trt:Configuration>"
			"<trt:ForcePersistence>true</trt:ForcePersistence></trt:SetVideoEncoderConfiguration>";
		// The two faults tell how far a request got: ConfigModify means a check refused it,
		// NoConfig that the checks passed and the encoder lookup failed.
		EXPECT_EQ(run(request).result, r.result) << r.what;
	}
}

// A client profile made again in a slot a deleted profile left is still
// listed after a rebuild (as after a restart), however it was deleted and
// bound.
TEST_F(OnvifMedia, RecreatedProfileSurvivesARebuild)
{
	const std::string create1 = "<trt:CreateProfile><trt:Name>first</trt:Name></trt:CreateProfile>";
	const std::string bind1 = "<trt:AddVideoEncoderConfiguration><trt:ProfileToken>first</trt:ProfileToken>"
				  "<trt:ConfigurationToken>vec0</trt:ConfigurationToken></trt:AddVideoEncoderConfiguration>";
	const std::string delete1 = "<trt:DeleteProfile><trt:ProfileToken>first</trt:ProfileToken></trt:DeleteProfile>";
	const std::string create2 = "<trt:CreateProfile><trt:Name>again</trt:Name></trt:CreateProfile>";
	const std::string bind2 = "<trt:AddVideoEncoderConfiguration><trt:ProfileToken>again</trt:ProfileToken>"
				  "<trt:ConfigurationToken>vec0</trt:ConfigurationToken></trt:AddVideoEncoderConfiguration>";
	// Binding writes encoder keys that plain creation may leave alone, so the four rows cover both
	// choices before and after the deletion.
	struct row {
		const char *what;
		bool bind_first, bind_again;
	} rows[] = {
		{"neither bound", false, false},
		{"the first bound", true, false},
		{"the second bound", false, true},
		{"both bound", true, true},
	};
	for (const row &r : rows) {
		// Called by hand to put keys, streams and model back for each row, as the fixture does so
		// only once per test. Without it the profile "again" of one row would still hold its slot
		// in the next.
		SetUp();
		ASSERT_EQ(run(create1).result, SOAP_OK) << r.what;
		if (r.bind_first) {
			ASSERT_EQ(run(bind1).result, SOAP_OK) << r.what;
		}
		// This leaves an empty token and the encoder number "-1" in the keys of slot 4, the first
		// free slot and so the one the next create takes.
		ASSERT_EQ(run(delete1).result, SOAP_OK) << r.what;
		ASSERT_EQ(run(create2).result, SOAP_OK) << r.what;
		if (r.bind_again) {
			ASSERT_EQ(run(bind2).result, SOAP_OK) << r.what;
		}
		// The model is built anew from the keys alone, so a profile that was right only in memory,
		// or was held back by a leftover of the deleted one, would be missing from the list.
		onvif_media_data_init();
		answer a = run("<trt:GetProfiles/>");
		EXPECT_NE(a.text.find("<trt:Profiles token=\"again\""), std::string::npos) << r.what << ": " << a.text;
	}
}
