// The PTZ service without a board: the mapping between the generic spaces
// and the centre's units both ways, the node and configuration answers,
// the refusals of bad values (before anything moves), the preset search
// and the imaging focus forms. There is no PTZ centre here, so every move
// reaches the centre's refusal; what a move does to a head is the board
// test's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "camd/zf_lens.h"
#include "common_functions/thread_pool.h"
#include "component/ptzfc/ptzf_center.h"
#include "component/video_setting.h"
#include "map_store.h"
#include "onvif/onvif_profile.h"
#include "onvif/onvif_ptz_config.h"
#include "onvif/onvif_ptz_move.h"
#include "onvif/onvif_service.h"
#include "onvif/soap_entry.h"
#include "onvif/soap_reply.h"
#include "onvif/soap_xml.h"
#include "tests/onvif/soap_fixture.h"

namespace {

// The service reads and writes settings through these three function pointers. Here they end in an
// in-memory map, so a test needs no settings file and can look at what a request stored.
const onvif_store_ops k_store = {map_store::get, map_store::set, map_store::commit};
// An alias, not a copy: a value put here by a test is what the service's next read through k_store
// returns, and what a request sets shows up here at once.
std::map<std::string, std::string> &g_settings = map_store::values;

std::string setting(const std::string &key)
{
	auto it = g_settings.find(key);
	return it == g_settings.end() ? "<none>" : it->second;
}

using soap_fixture::answer;
using soap_fixture::count;

/* Runs one action of the service named by its namespace as an operator. */
answer run(const std::string &action, const char *service = "http://www.onvif.org/ver20/ptz/wsdl")
{
	// The tptz prefix is bound to whichever service the caller names, while trt stays on the media
	// namespace. A media action therefore has to pass the media namespace as well as use trt, and
	// the imaging requests declare timg themselves because this envelope does not.
	std::string open = std::string("<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
				       "xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" xmlns:tptz=\"") +
			   service + "\" xmlns:tt=\"http://www.onvif.org/ver10/schema\"><s:Body>";
	return soap_fixture::run_action(open, action, ONVIF_LEVEL_OPERATOR);
}

const char k_imaging[] = "http://www.onvif.org/ver20/imaging/wsdl";

// Answers come back as bare fragments whose prefixes are declared nowhere in the text. A throwaway
// value for each prefix is enough here, since the check is that the fragment parses and not which
// namespace it belongs to.
bool parses(const std::string &text)
{
	return soap_fixture::parses_with(" xmlns:tt=\"t\" xmlns:tptz=\"p\" xmlns:trt=\"m\" xmlns:timg=\"i\"", text);
}

// Gives each test a freshly filled settings map and a profile model built from it. Tests that
// change a setting or the model therefore need not undo it for the next one.
class OnvifPtz : public soap_fixture::attached {
protected:
	void SetUp() override
	{
		// The assignment replaces the whole map, dropping what the previous test left. It has to
		// come first: the profile settings, the PTZ link and the presets below are added to it and
		// would be lost otherwise.
		g_settings = {{"ip.mode", "static"},	  {"ip.address", "192.0.2.10"}, {"http.port", "80"},
			      {"FEATURE_SYS_PTZ", "1"}, {"FEATURE_SYS_AUTO_FOCUS", "0"}};
		soap_fixture::fixed_profiles(g_settings, {"vsc.id"});
		// Ties profile 0 to PTZ configuration 0. The use count of 1, and the PTZ element expected
		// in profile0's media answer, go with this link; profile1 starts without one, so the add
		// test can use it.
		g_settings["onvif.p0.ptz.id"] = "0";
		for (int i = 1; i <= 256; i++) {
			char key[32];
			snprintf(key, sizeof key, "PresetX_%03d", i);
			// An X of -9999 marks a preset slot as unset. Slots 1 to 4 start out set but have no
			// title, so slot 5 is the first one a new preset name can take.
			g_settings[key] = i <= 4 ? "100" : "-9999";
		}
		soap_fixture::one_stream(streams);
		// Order matters from here: the store must be attached and the settings filled before
		// onvif_media_data_init() builds the model from them. A setting of the profiles changed
		// later reaches the model only through another build or a request that edits it.
		attach(&k_store);
		onvif_ptz_attach_writer();
		onvif_media_data_init();
	}
};

} // namespace

// Plain functions of their arguments, so no fixture, store or profile is needed. The expected
// numbers fix the scales: a full turn of pan is 36000, and zoom runs from 100 to 2500.
TEST(OnvifPtzMapping, GenericSpacesToCentreUnits)
{
	// The ordinary head maps -1..1 linearly onto its own range, so 0 lands in the middle: (9000 +
	// -1000) / 2 = 4000. For the two-mount head the limits are zero on purpose; the flag alone
	// must give -9000..9000.
	const onvif_ptz_tilt_limits ordinary{9000, -1000, false}, two_mount{0, 0, true};
	struct row {
		const char *what;
		int32_t got, want;
	};
	// Absolute pan is v * 18000, with a turn added when negative: -0.5 gives -9000 + 36000 =
	// 27000, and -1 meets 1 at 18000. Negative zero must stay 0 and not become 36000. Zoom is 100
	// + v * 2400, so 0.5 gives 1300. Speeds drop their fraction: 127.5 becomes 127 and 3.5 becomes
	// 3. Relative pan keeps its sign, and 0.255, which is 4590 by the plain scale, is expected as
	// 4500.
	const row rows[] = {
		{"pan -0.5", onvif_ptz_absolute_pan(-0.5), 27000},
		{"pan 0.5", onvif_ptz_absolute_pan(0.5), 9000},
		{"pan -1", onvif_ptz_absolute_pan(-1), 18000},
		{"pan 1", onvif_ptz_absolute_pan(1), 18000},
		{"pan -0", onvif_ptz_absolute_pan(-0.0), 0},
		{"tilt 1 ordinary", onvif_ptz_absolute_tilt(1, ordinary), 9000},
		{"tilt -1 ordinary", onvif_ptz_absolute_tilt(-1, ordinary), -1000},
		{"tilt 0 ordinary", onvif_ptz_absolute_tilt(0, ordinary), 4000},
		{"tilt 1 two mounts", onvif_ptz_absolute_tilt(1, two_mount), 9000},
		{"tilt -1 two mounts", onvif_ptz_absolute_tilt(-1, two_mount), -9000},
		{"zoom 0", onvif_ptz_absolute_zoom(0), 100},
		{"zoom 0.5", onvif_ptz_absolute_zoom(0.5), 1300},
		{"zoom 1", onvif_ptz_absolute_zoom(1), 2500},
		{"speed 1", onvif_ptz_pan_tilt_speed(1), 255},
		{"speed 0.5", onvif_ptz_pan_tilt_speed(0.5), 127},
		{"zoom speed 1", onvif_ptz_zoom_speed(1), 7},
		{"zoom speed 0.5", onvif_ptz_zoom_speed(0.5), 3},
		{"relative pan 0.255", onvif_ptz_relative_pan(0.255), 4500},
		{"relative pan -1", onvif_ptz_relative_pan(-1), -18000},
		{"relative tilt 1", onvif_ptz_relative_tilt(1), 9000},
		{"relative zoom -0.5", onvif_ptz_relative_zoom(-0.5), -50},
	};
	for (const row &r : rows)
		EXPECT_EQ(r.got, r.want) << r.what;

	struct velocity_row {
		double v;
		bool zoom;
		int32_t direction, speed;
	};
	// The size fits |v| * 8 with the fraction dropped: 0.6 gives 4.8, so 4, and 0.3 gives 2.4, so
	// 2. The direction of zoom is the reverse of pan and tilt: a positive zoom velocity yields -1.
	const velocity_row velocities[] = {
		{0.6, false, 1, 4}, {-1, false, -1, 8}, {0.3, true, -1, 2}, {-0.3, true, 1, 2}, {0, false, 0, 0},
	};
	for (const velocity_row &r : velocities) {
		// Both start at 9, a value no row expects, so the zero row shows that the function writes
		// direction and speed even when there is nothing to move.
		int32_t direction = 9, speed = 9;
		onvif_ptz_velocity(r.v, r.zoom, &direction, &speed);
		EXPECT_EQ(direction, r.direction) << r.v << (r.zoom ? " zoom" : "");
		EXPECT_EQ(speed, r.speed) << r.v << (r.zoom ? " zoom" : "");
	}
}

TEST(OnvifPtzMapping, CentreUnitsBackAndRoundTrip)
{
	// The same limits as in the forward test, so a tilt of 9000 must read back as 1 and -1000 as
	// -1.
	const onvif_ptz_tilt_limits ordinary{9000, -1000, false};
	EXPECT_DOUBLE_EQ(onvif_ptz_status_pan(27000), -0.5);
	EXPECT_DOUBLE_EQ(onvif_ptz_status_pan(9000), 0.5);
	// Half a turn is reached from both sides but can be told in one way only, and that is +1. The
	// round trip below has to allow for it.
	EXPECT_DOUBLE_EQ(onvif_ptz_status_pan(18000), 1.0);
	EXPECT_DOUBLE_EQ(onvif_ptz_status_tilt(9000, ordinary), 1.0);
	EXPECT_DOUBLE_EQ(onvif_ptz_status_tilt(-1000, ordinary), -1.0);
	EXPECT_DOUBLE_EQ(onvif_ptz_status_zoom(1300), 0.5);
	EXPECT_DOUBLE_EQ(onvif_ptz_status_zoom(0), 0.0); /* below 1x: shown as 0 */
	/* A head without a tilt range does not divide by zero. */
	EXPECT_DOUBLE_EQ(onvif_ptz_status_tilt(500, onvif_ptz_tilt_limits{0, 0, false}), 0.0);
	/* Every position of a grid there and back lands on itself. */
	for (int i = -100; i <= 100; i += 5) {
		// Counting in whole steps and dividing keeps rounding errors from adding up, and makes
		// -100 / 100.0 exactly -1, which the comparison on the next line relies on.
		const double v = i / 100.0;
		// The tolerance must cover the rounding to a whole centre unit. One unit of pan is
		// 1/18000, about 0.00006, so 1e-4 is enough; one of this head's tilt is 1/5000 and one of
		// zoom 1/2400, hence the wider 1e-3 for those.
		EXPECT_NEAR(onvif_ptz_status_pan(onvif_ptz_absolute_pan(v)), v == -1 ? 1 : v, 1e-4) << v;
		EXPECT_NEAR(onvif_ptz_status_tilt(onvif_ptz_absolute_tilt(v, ordinary), ordinary), v, 1e-3) << v;
		// The generic zoom position runs from 0 to 1, so the negative half of the grid has no zoom
		// to test.
		if (v >= 0) {
			EXPECT_NEAR(onvif_ptz_status_zoom(onvif_ptz_absolute_zoom(v)), v, 1e-3) << v;
		}
	}
}

TEST_F(OnvifPtz, NodeAndConfigurations)
{
	answer a = run("<tptz:GetNodes/>");
	ASSERT_EQ(a.result, SOAP_OK);
	EXPECT_TRUE(parses(a.text)) << a.text;
	EXPECT_EQ(count(a.text, "<tptz:PTZNode token=\"ptzt\">"), 1);
	EXPECT_EQ(count(a.text, "<tt:URI>"), 8);
	EXPECT_NE(a.text.find("<tt:MaximumNumberOfPresets>20</tt:MaximumNumberOfPresets>"
			      "<tt:HomeSupported>true</tt:HomeSupported></tptz:PTZNode>"),
		  std::string::npos);

	struct node_row {
		const char *request;
		int32_t result;
	};
	// The token may be left out, and a longer text that contains "ptzt" is answered as well; a
	// token without it is refused. A change to an exact comparison would break the third row.
	const node_row nodes[] = {
		{"<tptz:GetNode/>", SOAP_OK},
		{"<tptz:GetNode><tptz:NodeToken>ptzt</tptz:NodeToken></tptz:GetNode>", SOAP_OK},
		{"<tptz:GetNode><tptz:NodeToken>aptztb</tptz:NodeToken></tptz:GetNode>", SOAP_OK},
		{"<tptz:GetNode><tptz:NodeToken>other</tptz:NodeToken></tptz:GetNode>", ONVIF_FAULT_NoEntity},
	};
	for (const node_row &r : nodes) {
		a = run(r.request);
		EXPECT_EQ(a.result, r.result) << r.request;
		if (r.result == SOAP_OK) {
			EXPECT_NE(a.text.find("<tt:AuxiliaryCommands></tt:AuxiliaryCommands>"), std::string::npos);
		}
	}

	// Three ways of asking must give the same single configuration. The middle one names a token
	// that does not exist and is still answered with ptzc0, unlike SetConfiguration, which refuses
	// an unknown token.
	for (const char *request : {"<tptz:GetConfigurations/>",
				    "<tptz:GetConfiguration><tptz:PTZConfigurationToken>nope</tptz:PTZConfigurationToken>"
				    "</tptz:GetConfiguration>",
				    "<tptz:GetCompatibleConfigurations><tptz:ProfileToken>profile0</tptz:ProfileToken>"
				    "</tptz:GetCompatibleConfigurations>"}) {
		a = run(request);
		ASSERT_EQ(a.result, SOAP_OK) << request;
		EXPECT_TRUE(parses(a.text)) << a.text;
		EXPECT_EQ(count(a.text, "<tptz:PTZConfiguration token=\"ptzc0\">"), 1) << a.text;
		EXPECT_NE(a.text.find("<tt:UseCount>1</tt:UseCount><tt:NodeToken>ptzt</tt:NodeToken>"),
			  std::string::npos)
			<< a.text;
		EXPECT_NE(a.text.find("<tt:DefaultPTZTimeout>PT1S</tt:DefaultPTZTimeout>"), std::string::npos);
	}

	a = run("<tptz:GetConfigurationOptions/>");
	ASSERT_EQ(a.result, SOAP_OK);
	EXPECT_TRUE(parses(a.text)) << a.text;
	EXPECT_NE(a.text.find("<tt:PTZTimeout><tt:Min>PT1S</tt:Min><tt:Max>PT10S</tt:Max></tt:PTZTimeout>"),
		  std::string::npos);

	/* Profiles carry the element through the writers' hook. */
	a = run("<trt:GetProfile><trt:ProfileToken>profile0</trt:ProfileToken></trt:GetProfile>",
		"http://www.onvif.org/ver10/media/wsdl");
	EXPECT_NE(a.text.find("<tt:PTZConfiguration token=\"ptzc0\">"), std::string::npos) << a.text;
}

TEST_F(OnvifPtz, SetConfigurationInMemoryOnly)
{
	// The name arrives escaped, and the read below must give it back escaped: left raw, the "<"
	// would break the answer's XML. The request carries no speeds, so the check for 0.375 shows
	// that elements left out keep their former values.
	answer a = run("<tptz:SetConfiguration><tptz:PTZConfiguration token=\"ptzc0\"><tt:Name>a&lt;b</tt:Name>"
		       "</tptz:PTZConfiguration><tptz:ForcePersistence>true</tptz:ForcePersistence>"
		       "</tptz:SetConfiguration>");
	ASSERT_EQ(a.result, SOAP_OK) << a.text;
	a = run("<tptz:GetConfiguration/>");
	EXPECT_NE(a.text.find("<tt:Name>a&lt;b</tt:Name>"), std::string::npos) << a.text;
	EXPECT_NE(a.text.find("x=\"0.375\" y=\"0.375\""), std::string::npos) << "speeds kept: " << a.text;
	// The flag is kept as the text received. It does not cause the name to be stored: the rebuild
	// at the end of this test finds the old one.
	EXPECT_EQ(onvif_profile_current()->ptzc[0].force_persistence, "true");

	a = run("<tptz:SetConfiguration><tptz:PTZConfiguration token=\"ptzc9\"><tt:Name>x</tt:Name>"
		"</tptz:PTZConfiguration></tptz:SetConfiguration>");
	EXPECT_EQ(a.result, ONVIF_FAULT_NoConfig);

	/* A rebuild brings the stored name back. */
	onvif_media_data_init();
	EXPECT_EQ(onvif_profile_current()->ptzc[0].name, "ptzc0");
}

TEST_F(OnvifPtz, ConfigurationAddedToAndRemovedFromProfiles)
{
	const std::string add = "<trt:AddPTZConfiguration><trt:ProfileToken>%P</trt:ProfileToken>"
				"<trt:ConfigurationToken>%C</trt:ConfigurationToken></trt:AddPTZConfiguration>";
	// Each call fills a fresh copy of the template, so the placeholders are there to be found
	// every time. The action belongs to the media service, hence the namespace passed to run().
	auto add_request = [&](const std::string &p, const std::string &c) {
		std::string s = add;
		s.replace(s.find("%P"), 2, p);
		s.replace(s.find("%C"), 2, c);
		return run(s, "http://www.onvif.org/ver10/media/wsdl");
	};
	// An unknown profile and an unknown configuration have separate faults. Neither request may
	// leave anything behind, as the successful add after them starts from an empty profile1.
	EXPECT_EQ(add_request("nobody", "ptzc0").result, ONVIF_FAULT_NoProfile);
	EXPECT_EQ(add_request("profile1", "ptzc7").result, ONVIF_FAULT_NoConfig);
	answer a = add_request("profile1", "ptzc0");
	ASSERT_EQ(a.result, SOAP_OK);
	EXPECT_EQ(a.text, "<trt:AddPTZConfigurationResponse></trt:AddPTZConfigurationResponse>");
	// A successful add must reach both places: the stored id and token, which a later build reads,
	// and the model in memory, which answers use now.
	EXPECT_EQ(setting("onvif.p1.ptz.id"), "0");
	EXPECT_EQ(setting("onvif.p1.ptz.token"), "ptzc0");
	EXPECT_EQ(onvif_profile_current()->ptzc[1].token, "ptzc0");
	/* Slot 1 holds one now: only that one may be added again. */
	onvif_profile_edit([](onvif_stream_profile &m) {
		m.ptzc[1].token = "own";
		return 0;
	});
	// With slot 1 renamed to "own", the token accepted a moment ago is refused for profile1.
	// Adding "own" stores id 1, the slot's own index, where the first add had stored 0 for ptzc0.
	EXPECT_EQ(add_request("profile1", "ptzc0").result, ONVIF_FAULT_NoConfig);
	EXPECT_EQ(add_request("profile1", "own").result, SOAP_OK);
	EXPECT_EQ(setting("onvif.p1.ptz.id"), "1");

	a = run("<trt:RemovePTZConfiguration><trt:ProfileToken>profile1</trt:ProfileToken>"
		"</trt:RemovePTZConfiguration>",
		"http://www.onvif.org/ver10/media/wsdl");
	ASSERT_EQ(a.result, SOAP_OK);
	EXPECT_EQ(setting("onvif.p1.ptz.id"), "");
	EXPECT_EQ(setting("onvif.p1.ptz.token"), "");
	EXPECT_EQ(onvif_profile_current()->profile[1].ptz_id, "");
	// Removing from a profile that does not exist succeeds, whereas adding to one is refused with
	// NoProfile.
	EXPECT_EQ(run("<trt:RemovePTZConfiguration><trt:ProfileToken>nobody</trt:ProfileToken>"
		      "</trt:RemovePTZConfiguration>",
		      "http://www.onvif.org/ver10/media/wsdl")
			  .result,
		  SOAP_OK);
}

TEST_F(OnvifPtz, AuxiliaryCommandEchoedEscaped)
{
	struct row {
		std::string data, echo;
	};
	// The data is written here as it stands in the XML, so the second row checks that it is
	// unescaped on the way in and escaped again on the way out. The third shows the bound on the
	// echo: 250 characters come back as the first 199, with no fault.
	const row rows[] = {
		{"tt:Wiper|On", "tt:Wiper|On"},
		{"a&amp;b&lt;c", "a&amp;b&lt;c"},
		{std::string(250, 'z'), std::string(199, 'z')},
	};
	for (const row &r : rows) {
		answer a = run("<tptz:SendAuxiliaryCommand><tptz:ProfileToken>profile0</tptz:ProfileToken>"
			       "<tptz:AuxiliaryData>" + r.data + "</tptz:AuxiliaryData></tptz:SendAuxiliaryCommand>");
		ASSERT_EQ(a.result, SOAP_OK);
		EXPECT_EQ(a.text, "<tptz:SendAuxiliaryCommandResponse><tptz:AuxiliaryResponse>" + r.echo +
					  "</tptz:AuxiliaryResponse></tptz:SendAuxiliaryCommandResponse>");
	}
	EXPECT_EQ(run("<tptz:SendAuxiliaryCommand/>").text,
		  "<tptz:SendAuxiliaryCommandResponse><tptz:AuxiliaryResponse></tptz:AuxiliaryResponse>"
		  "</tptz:SendAuxiliaryCommandResponse>");
}

TEST_F(OnvifPtz, BadMoveValuesRefused)
{
	struct row {
		const char *request;
		int32_t result;
	};
	// Not-a-number, text and a huge but finite 1e308 must be refused like a plain 1.5. A negative
	// zoom position is refused too, though a negative pan is a valid one. A Speed is checked even
	// when the Position is good: leaving out x or giving y as 2 refuses the move, while the row
	// with x 7, y 1 and zoom 9 is accepted. A move without any values is accepted.
	const row rows[] = {
		{"<tptz:ContinuousMove><tptz:Velocity><tt:Zoom x=\"1.5\"/></tptz:Velocity></tptz:ContinuousMove>", 59},
		{"<tptz:ContinuousMove><tptz:Velocity><tt:PanTilt x=\"nan\" y=\"0\"/></tptz:Velocity>"
		 "</tptz:ContinuousMove>",
		 59},
		{"<tptz:ContinuousMove><tptz:Velocity><tt:PanTilt x=\"1e308\" y=\"0\"/></tptz:Velocity>"
		 "</tptz:ContinuousMove>",
		 59},
		{"<tptz:ContinuousMove><tptz:Velocity><tt:PanTilt x=\"left\" y=\"0\"/></tptz:Velocity>"
		 "</tptz:ContinuousMove>",
		 59},
		{"<tptz:ContinuousMove><tptz:Velocity><tt:PanTilt x=\"-0\" y=\"0.5\"/></tptz:Velocity>"
		 "<tptz:Timeout>PT5S</tptz:Timeout></tptz:ContinuousMove>",
		 SOAP_OK},
		{"<tptz:ContinuousMove/>", SOAP_OK},
		{"<tptz:AbsoluteMove><tptz:Position><tt:PanTilt x=\"1.01\" y=\"0\"/></tptz:Position></tptz:AbsoluteMove>",
		 59},
		{"<tptz:AbsoluteMove><tptz:Position><tt:Zoom x=\"-0.1\"/></tptz:Position></tptz:AbsoluteMove>", 59},
		{"<tptz:AbsoluteMove><tptz:Position><tt:PanTilt x=\"0.5\" y=\"0\"/></tptz:Position>"
		 "<tptz:Speed><tt:PanTilt y=\"0.5\"/></tptz:Speed></tptz:AbsoluteMove>",
		 59},
		{"<tptz:AbsoluteMove><tptz:Position><tt:PanTilt x=\"0.5\" y=\"0\"/></tptz:Position>"
		 "<tptz:Speed><tt:PanTilt x=\"0.5\" y=\"2\"/></tptz:Speed></tptz:AbsoluteMove>",
		 59},
		{"<tptz:AbsoluteMove><tptz:Position><tt:PanTilt x=\"0.5\" y=\"0\"/></tptz:Position>"
		 "<tptz:Speed><tt:PanTilt x=\"7\" y=\"1\"/><tt:Zoom x=\"9\"/></tptz:Speed></tptz:AbsoluteMove>",
		 SOAP_OK},
		/* Relative values out of range are passed over. */
		{"<tptz:RelativeMove><tptz:Translation><tt:PanTilt x=\"3\" y=\"nan\"/></tptz:Translation>"
		 "</tptz:RelativeMove>",
		 SOAP_OK},
	};
	for (const row &r : rows)
		EXPECT_EQ(run(r.request).result, r.result) << r.request;
}

/* The move's time-out is an xsd duration; what is no duration leaves the
 * centre its own bound (0 here). */
TEST_F(OnvifPtz, ContinuousMoveTimeoutReadAsADuration)
{
	// Parts add up: PT1H2M3S is 3600 + 120 + 3 = 3723, P1DT1S is 86400 + 1, and PT1.5M30S is 90 +
	// 30 = 120, so a fraction is taken in minutes as well. The zero rows lack the P, a number or a
	// known unit, use years, or hold a number far too large.
	const struct {
		const char *text;
		double seconds;
	} rows[] = {{"PT5S", 5},     {"PT0.5S", 0.5}, {"PT5M", 300},     {"PT1H2M3S", 3723}, {"P1DT1S", 86401},
		    {"PT1e300S", 0}, {"PT", 0},       {"5", 0},          {"PTS", 0},         {"P1Y", 0},
		    {"PT5X", 0},     {"PT5", 0},      {"PT1.5M30S", 120}};
	for (const auto &r : rows) {
		// The value outlives a request, so it is set to -1 before each one. A row expecting 0 then
		// passes only if this request wrote the 0, not because an earlier row left it.
		ptzfc_continuous_move_timeout = -1;
		ASSERT_EQ(run(std::string("<tptz:ContinuousMove><tptz:Velocity><tt:PanTilt x=\"0\" y=\"0\"/>"
					  "</tptz:Velocity><tptz:Timeout>") +
			      r.text + "</tptz:Timeout></tptz:ContinuousMove>")
				  .result,
			  SOAP_OK);
		EXPECT_DOUBLE_EQ(ptzfc_continuous_move_timeout.load(), r.seconds) << r.text;
	}
}

TEST_F(OnvifPtz, CornerMoveRefusesOneHomeSetting)
{
	// Full right, full up and full zoom in one absolute move is the combination that arms the
	// refusal. The order of the calls below is the test: the first home setting is refused and
	// uses the refusal up, so the second one passes.
	const char *corner = "<tptz:AbsoluteMove><tptz:Position><tt:PanTilt x=\"1\" y=\"1\"/><tt:Zoom x=\"1\"/>"
			     "</tptz:Position></tptz:AbsoluteMove>";
	const char *set_home = "<tptz:SetHomePosition><tptz:ProfileToken>profile0</tptz:ProfileToken>"
			       "</tptz:SetHomePosition>";
	ASSERT_EQ(run(corner).result, SOAP_OK);
	EXPECT_EQ(run(set_home).result, ONVIF_FAULT_PTZNotSupported);
	EXPECT_EQ(run(set_home).result, SOAP_OK);
	/* A status read clears the flag too. */
	ASSERT_EQ(run(corner).result, SOAP_OK);
	answer a = run("<tptz:GetStatus><tptz:ProfileToken>profile0</tptz:ProfileToken></tptz:GetStatus>");
	ASSERT_EQ(a.result, SOAP_OK);
	EXPECT_TRUE(parses(a.text)) << a.text;
	// With no centre to ask, the position is told as zeros and the request still succeeds.
	EXPECT_NE(a.text.find("<tt:PanTilt x=\"0.0000\" y=\"0.0000\""), std::string::npos) << a.text;
	/* Positions are told in the position spaces, not the speed ones. */
	EXPECT_EQ(count(a.text, "/PositionGenericSpace\""), 2) << a.text;
	EXPECT_EQ(a.text.find("SpeedSpace"), std::string::npos) << a.text;
	EXPECT_EQ(run(set_home).result, SOAP_OK);
}

/* A lens camera (no PTZ head) tells its lens's zoom and zoom move. */
int32_t lens_status(void *, uint64_t, zflens_onvif_request *request, zflens_onvif_status *status)
{
	if (request->mode != 7)
		return 0;
	status->zoom_position = 0.4f;
	status->zoom_moving = 1;
	return 0;
}

TEST_F(OnvifPtz, LensCameraStatusTellsTheLensZoom)
{
	// Changed after SetUp() has built the model, so this works because the setting is looked up
	// when the request is handled.
	g_settings["FEATURE_SYS_PTZ"] = "0";
	thread_pool *pool = tpool_create(1, 2, "lens_test");
	ASSERT_NE(pool, nullptr);
	// Value-initialised, so the callbacks this test does not fill in are null and not garbage.
	zflens_protocol_ops ops{};
	ops.lens_id = 1;
	ops.execute_onvif_request = lens_status;
	ASSERT_EQ(zflens_init_with_backend(nullptr, pool, ops), 0);
	ASSERT_EQ(zflens_enable(0), 0);
	answer a = run("<tptz:GetStatus><tptz:ProfileToken>profile0</tptz:ProfileToken></tptz:GetStatus>");
	// Torn down before the answer is checked: a failing ASSERT returns from the test at once and
	// would leave the lens module running on into later tests. The module goes first because it
	// was given the pool.
	zflens_deinit();
	tpool_destroy(pool, 1);
	ASSERT_EQ(a.result, SOAP_OK);
	EXPECT_NE(a.text.find("<tt:Zoom x=\"0.40\""), std::string::npos) << a.text;
	EXPECT_NE(a.text.find("<tt:Zoom>MOVING</tt:Zoom>"), std::string::npos) << a.text;
}

TEST_F(OnvifPtz, PresetsFoundByTitle)
{
	/* The listing holds the stored presets of the node's 20 slots, each
	 * with its own position: never an empty token, never an unset slot
	 * (even with a title left over), and slots past the eighth too. */
	g_settings["PresetTitle_001"] = "door";
	g_settings["PresetX_001"] = "9000";
	g_settings["PresetY_001"] = "0";
	g_settings["PresetTitle_006"] = "left over";
	g_settings["PresetX_006"] = "-9999";
	g_settings["PresetTitle_003"] = "gate";
	g_settings["PresetX_003"] = "0";
	g_settings["PresetTitle_012"] = "twelfth";
	g_settings["PresetX_012"] = "100";
	g_settings["PresetTitle_021"] = "beyond";
	g_settings["PresetX_021"] = "100";
	answer a = run("<tptz:GetPresets><tptz:ProfileToken>profile0</tptz:ProfileToken></tptz:GetPresets>");
	ASSERT_EQ(a.result, SOAP_OK);
	EXPECT_TRUE(parses(a.text)) << a.text;
	// Slots 1, 3 and 12 make the three. Slots 2 and 4 are set but have no title, slot 6 has a
	// title but is unset, and slot 21 lies past the node's 20. The space in the pattern keeps
	// longer element names from being counted.
	EXPECT_EQ(count(a.text, "<tptz:Preset "), 3) << a.text;
	// Slot 1 was stored with X 9000, and 9000 / 18000 is the 0.5000 expected here. It differs from
	// the other slots' X, so a position taken from the wrong preset would show.
	EXPECT_NE(a.text.find("<tptz:Preset token=\"door\"><tt:Name>door</tt:Name><tt:PTZPosition><tt:PanTilt "
			      "x=\"0.5000\""),
		  std::string::npos)
		<< a.text;
	EXPECT_NE(a.text.find("<tptz:Preset token=\"twelfth\">"), std::string::npos) << a.text;
	EXPECT_EQ(a.text.find("token=\"\""), std::string::npos) << a.text;
	EXPECT_EQ(a.text.find("GenericSpeedSpace"), std::string::npos) << a.text;

	/* A stored title answers itself as the token; a new name takes the
	 * first unset preset (the centre stores the title; here there is
	 * none, so the profile token comes back). */
	a = run("<tptz:SetPreset><tptz:ProfileToken>profile0</tptz:ProfileToken><tptz:PresetName>gate"
		"</tptz:PresetName></tptz:SetPreset>");
	ASSERT_EQ(a.result, SOAP_OK);
	EXPECT_EQ(a.text, "<tptz:SetPresetResponse><tptz:PresetToken>gate</tptz:PresetToken></tptz:SetPresetResponse>");
	a = run("<tptz:SetPreset><tptz:ProfileToken>profile0</tptz:ProfileToken><tptz:PresetName>new"
		"</tptz:PresetName></tptz:SetPreset>");
	EXPECT_EQ(a.text,
		  "<tptz:SetPresetResponse><tptz:PresetToken>profile0</tptz:PresetToken></tptz:SetPresetResponse>");

	/* Names: the longest the centre keeps whole, and one more character. */
	struct name_case {
		std::string name;
		int32_t result;
	} names[] = {
		{std::string(ONVIF_PTZ_PRESET_NAME_MAX, 'n'), SOAP_OK},
		{std::string(ONVIF_PTZ_PRESET_NAME_MAX + 1, 'n'), ONVIF_FAULT_InvalidPresetName},
		{std::string(200, 'n'), ONVIF_FAULT_InvalidPresetName},
	};
	for (const name_case &n : names)
		EXPECT_EQ(run("<tptz:SetPreset><tptz:PresetName>" + n.name + "</tptz:PresetName></tptz:SetPreset>").result,
			  n.result)
			<< n.name.size();
	/* Every slot of the node in use: a new name is refused, a stored one
	 * is still set again. */
	for (int i = 1; i <= ONVIF_PTZ_PRESETS; i++)
		g_settings["PresetX_0" + std::string(i < 10 ? "0" : "") + std::to_string(i)] = "100";
	// No slot is free any more, so a new name has nowhere to go. "gate" is still the title of slot
	// 3 and is found before a free slot is needed.
	EXPECT_EQ(run("<tptz:SetPreset><tptz:PresetName>another</tptz:PresetName></tptz:SetPreset>").result,
		  ONVIF_FAULT_TooManyPresets);
	EXPECT_EQ(run("<tptz:SetPreset><tptz:PresetName>gate</tptz:PresetName></tptz:SetPreset>").result, SOAP_OK);

	// A preset that is not found, an empty token and a home position that was not set all answer
	// as a success, so a client cannot learn from the result that nothing moved.
	for (const char *request :
	     {"<tptz:GotoPreset><tptz:PresetToken>nowhere</tptz:PresetToken></tptz:GotoPreset>",
	      "<tptz:RemovePreset><tptz:PresetToken></tptz:PresetToken></tptz:RemovePreset>",
	      "<tptz:GotoHomePosition/>"})
		EXPECT_EQ(run(request).result, SOAP_OK) << request;
}

TEST_F(OnvifPtz, ImagingFocusForms)
{
	struct row {
		const char *request;
		int32_t result;
	};
	// An absent source token and an empty one differ: the first is refused, the second answered.
	// The Move rows also fix the order of the checks. An unknown token with a Relative move gives
	// the token's result, and an Absolute position of 1 gives the value's result, although neither
	// form is supported on this camera; 0.5 passes the value check and then meets
	// ActionNotSupported.
	const row rows[] = {
		{"<timg:GetMoveOptions xmlns:timg=\"http://www.onvif.org/ver20/imaging/wsdl\"/>", 37},
		{"<timg:GetMoveOptions xmlns:timg=\"http://www.onvif.org/ver20/imaging/wsdl\"><timg:VideoSourceToken>"
		 "vsc0</timg:VideoSourceToken></timg:GetMoveOptions>",
		 SOAP_OK},
		{"<timg:GetMoveOptions xmlns:timg=\"http://www.onvif.org/ver20/imaging/wsdl\"><timg:VideoSourceToken>"
		 "</timg:VideoSourceToken></timg:GetMoveOptions>",
		 SOAP_OK},
		/* A PTZ camera's zoom module moves its focus continuously only. */
		{"<timg:Move xmlns:timg=\"http://www.onvif.org/ver20/imaging/wsdl\"><timg:VideoSourceToken>vsc0"
		 "</timg:VideoSourceToken><timg:Focus><tt:Absolute><tt:Position>0.5</tt:Position></tt:Absolute>"
		 "</timg:Focus></timg:Move>",
		 ONVIF_FAULT_ActionNotSupported},
		{"<timg:Move xmlns:timg=\"http://www.onvif.org/ver20/imaging/wsdl\"><timg:VideoSourceToken>vsc0"
		 "</timg:VideoSourceToken><timg:Focus><tt:Relative><tt:Distance>0.2</tt:Distance></tt:Relative>"
		 "</timg:Focus></timg:Move>",
		 ONVIF_FAULT_ActionNotSupported},
		{"<timg:Move xmlns:timg=\"http://www.onvif.org/ver20/imaging/wsdl\"><timg:VideoSourceToken>vsc0"
		 "</timg:VideoSourceToken><timg:Focus><tt:Continuous><tt:Speed>0.5</tt:Speed></tt:Continuous>"
		 "</timg:Focus></timg:Move>",
		 SOAP_OK},
		{"<timg:Move xmlns:timg=\"http://www.onvif.org/ver20/imaging/wsdl\"><timg:VideoSourceToken>vsc0"
		 "</timg:VideoSourceToken><timg:Focus><tt:Absolute><tt:Position>1</tt:Position></tt:Absolute>"
		 "</timg:Focus></timg:Move>",
		 43},
		{"<timg:Move xmlns:timg=\"http://www.onvif.org/ver20/imaging/wsdl\"><timg:VideoSourceToken>vsc0"
		 "</timg:VideoSourceToken><timg:Focus><tt:Continuous><tt:Speed>nan</tt:Speed></tt:Continuous>"
		 "</timg:Focus></timg:Move>",
		 43},
		{"<timg:Move xmlns:timg=\"http://www.onvif.org/ver20/imaging/wsdl\"><timg:VideoSourceToken>other"
		 "</timg:VideoSourceToken><timg:Focus><tt:Relative><tt:Distance>0.2</tt:Distance></tt:Relative>"
		 "</timg:Focus></timg:Move>",
		 37},
		{"<timg:Stop xmlns:timg=\"http://www.onvif.org/ver20/imaging/wsdl\"><timg:VideoSourceToken>vsc0"
		 "</timg:VideoSourceToken></timg:Stop>",
		 SOAP_OK},
		{"<timg:Stop xmlns:timg=\"http://www.onvif.org/ver20/imaging/wsdl\"/>", 37},
		{"<timg:GetStatus xmlns:timg=\"http://www.onvif.org/ver20/imaging/wsdl\"><timg:VideoSourceToken>other"
		 "</timg:VideoSourceToken></timg:GetStatus>",
		 ONVIF_FAULT_NoProfile},
	};
	for (const row &r : rows)
		EXPECT_EQ(run(r.request, k_imaging).result, r.result) << r.request;
	answer options = run("<timg:GetMoveOptions xmlns:timg=\"http://www.onvif.org/ver20/imaging/wsdl\">"
			     "<timg:VideoSourceToken>vsc0</timg:VideoSourceToken></timg:GetMoveOptions>",
			     k_imaging);
	// The options must agree with what Move accepts: a form it refuses as unsupported may not be
	// offered to the client.
	EXPECT_EQ(options.text.find("<tt:Absolute>"), std::string::npos) << options.text;
	EXPECT_NE(options.text.find("<tt:Continuous>"), std::string::npos) << options.text;
	/* A lens camera moves its focus to a position too. */
	g_settings["FEATURE_SYS_PTZ"] = "0";
	EXPECT_EQ(run("<timg:Move xmlns:timg=\"http://www.onvif.org/ver20/imaging/wsdl\"><timg:VideoSourceToken>vsc0"
		      "</timg:VideoSourceToken><timg:Focus><tt:Absolute><tt:Position>0.5</tt:Position></tt:Absolute>"
		      "</timg:Focus></timg:Move>",
		      k_imaging)
			  .result,
		  SOAP_OK);
	options = run("<timg:GetMoveOptions xmlns:timg=\"http://www.onvif.org/ver20/imaging/wsdl\">"
		      "<timg:VideoSourceToken>vsc0</timg:VideoSourceToken></timg:GetMoveOptions>",
		      k_imaging);
	EXPECT_NE(options.text.find("<tt:Absolute>"), std::string::npos) << options.text;
	// Back to a PTZ camera, so that the status below is asked of the same kind of camera as the
	// table's requests.
	g_settings["FEATURE_SYS_PTZ"] = "1";
	answer a = run("<timg:GetStatus xmlns:timg=\"http://www.onvif.org/ver20/imaging/wsdl\"><timg:VideoSourceToken>"
		       "vsc0</timg:VideoSourceToken></timg:GetStatus>",
		       k_imaging);
	ASSERT_EQ(a.result, SOAP_OK);
	EXPECT_NE(a.text.find("<timg:GetStatusResponse><timg:Status><tt:FocusStatus20>"), std::string::npos) << a.text;
	/* The PTZ Stop answers with its own element. */
	EXPECT_EQ(run("<tptz:Stop><tptz:ProfileToken>profile0</tptz:ProfileToken></tptz:Stop>").text,
		  "<tptz:StopResponse></tptz:StopResponse>");
}
