// The imaging service without a board: what GetImagingSettings answers
// lies within GetOptions and SetImagingSettings takes it back, the WDR
// levels of a camera with and without PTZ, and a refused change that
// leaves every setting as it was.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "onvif/soap_reply.h"
#include "tests/onvif/map_store.h"
#include "tests/onvif/soap_fixture.h"

namespace {

// Service and tests share one store: the service reads and writes settings through these three
// calls, while the tests seed and inspect the same map through g_settings. A test first fills the
// map with use_model, then sends actions as SOAP text through run, and compares the answer, the
// map and, for refusals, map_store::commits.
const onvif_store_ops k_store = {map_store::get, map_store::set, map_store::commit};
// A reference, not a copy, so assigning a whole new map to g_settings replaces the store's own
// contents.
std::map<std::string, std::string> &g_settings = map_store::values;

using soap_fixture::answer;

answer run(const std::string &action)
{
	// The envelope binds the prefixes timg and tt, so the action strings below can use both
	// without declaring them.
	return soap_fixture::run_action("<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
					"xmlns:timg=\"http://www.onvif.org/ver20/imaging/wsdl\" "
					"xmlns:tt=\"http://www.onvif.org/ver10/schema\"><s:Body>",
					action, ONVIF_LEVEL_OPERATOR);
}

answer set_image(const std::string &settings)
{
	// The settings go in verbatim, which lets a test send a single element, an out-of-range value
	// or the exact text of an earlier answer.
	return run("<timg:SetImagingSettings><timg:VideoSourceToken>vsc0</timg:VideoSourceToken><timg:ImagingSettings>" +
		   settings + "</timg:ImagingSettings></timg:SetImagingSettings>");
}

answer get_settings()
{
	return run("<timg:GetImagingSettings><timg:VideoSourceToken>vsc0</timg:VideoSourceToken></timg:GetImagingSettings>");
}

/* The text between <tag> and </tag> within the first <outer>, or "<none>". */
std::string inner(const std::string &text, const std::string &outer, const std::string &tag)
{
	// The match is plain text, so both tags must appear without attributes. Only the start of
	// outer limits the search, not its closing tag, so name an outer element that is known to hold
	// the tag.
	const size_t from = text.find("<" + outer + ">");
	if (from == std::string::npos)
		return "<none>";
	const size_t at = text.find("<" + tag + ">", from), end = text.find("</" + tag + ">", from);
	if (at == std::string::npos || end == std::string::npos || end < at)
		return "<none>";
	// The 2 stands for the angle brackets of the opening tag: for tt:Min, six characters long, the
	// content starts 8 past at and is end - at - 8 long.
	return text.substr(at + tag.size() + 2, end - at - tag.size() - 2);
}

// Tests call use_model themselves instead of relying on SetUp, because one test goes through
// several models or rows and needs a fresh store for each.
class OnvifImaging : public soap_fixture::attached {
protected:
	void use_model(bool ptz)
	{
		// Assigning the whole map also drops keys that an earlier row stored, so no row depends on
		// the one before it.
		g_settings = {{"FEATURE_SYS_PTZ", ptz ? "1" : "0"}, {"sensor0.hdr", "0"}, {"EIS", "0"},
			      {"image.dn.switch", "0"}};
		// Day and night get the same values, so what is read back does not depend on which phase
		// the service takes as current.
		for (const char *phase : {"day", "night"}) {
			for (const char *key : {"brightness", "contrast", "saturation", "sharpness"}) {
				g_settings[std::string("image.") + key + phase] = "50";
				g_settings[std::string("image.hdr.") + key + phase] = "50";
			}
			g_settings[std::string("image.wdr") + phase] = "off";
			g_settings[std::string("image.awb.mode") + phase] = "auto";
			g_settings[std::string("image.awb.rgain") + phase] = "128";
			g_settings[std::string("image.awb.bgain") + phase] = "128";
			g_settings[std::string("image.defog") + phase] = "0";
			g_settings[std::string("image.hdr.defog") + phase] = "0";
		}
		attach(&k_store);
	}
};

/* On either model the answered settings lie within the answered options
 * and a client writing them back unchanged is not refused. */
TEST_F(OnvifImaging, WhatGetAnswersSetTakesBack)
{
	for (bool ptz : {false, true}) {
		SCOPED_TRACE(ptz ? "PTZ model" : "model without PTZ");
		use_model(ptz);
		const answer got = get_settings();
		ASSERT_EQ(got.result, SOAP_OK);
		const answer options = run(
			"<timg:GetOptions><timg:VideoSourceToken>vsc0</timg:VideoSourceToken></timg:GetOptions>");
		ASSERT_EQ(options.result, SOAP_OK);
		const struct {
			const char *setting, *option_min, *option_max;
		} ranges[] = {{"tt:Sharpness", "tt:Min", "tt:Max"}};
		for (const auto &r : ranges) {
			const double value = std::stod(inner(got.text, "timg:ImagingSettings", r.setting));
			// Cutting the text at the setting's own element makes inner find that element's Min
			// and Max, not those of an earlier one. If the options lack the element, find returns
			// npos and substr throws, which fails the test.
			const std::string block = options.text.substr(options.text.find(std::string("<") + r.setting + ">"));
			EXPECT_GE(value, std::stod(inner(block, r.setting, r.option_min))) << r.setting;
			EXPECT_LE(value, std::stod(inner(block, r.setting, r.option_max))) << r.setting;
		}
		const double level = std::stod(inner(got.text, "tt:WideDynamicRange", "tt:Level"));
		// In the options Level is itself a range holding Min and Max, so the text is cut at
		// WideDynamicRange first and Level then serves as the outer element.
		const std::string wdr_options = options.text.substr(options.text.find("<tt:WideDynamicRange>"));
		EXPECT_GE(level, std::stod(inner(wdr_options, "tt:Level", "tt:Min")));
		EXPECT_LE(level, std::stod(inner(wdr_options, "tt:Level", "tt:Max")));
		const std::string settings = inner(got.text, "timg:GetImagingSettingsResponse", "timg:ImagingSettings");
		// This has to be a copy: g_settings refers to the live map, which the set below may
		// change.
		const auto before = g_settings;
		/* The IR-cut filter is left out: it drives the day/night machinery. */
		std::string back = settings;
		const size_t ir = back.find("<tt:IrCutFilter>");
		// 17 is the length of the closing IrCutFilter tag, so the erased stretch runs from the
		// opening tag through the end of the closing one.
		back.erase(ir, back.find("</tt:IrCutFilter>") + 17 - ir);
		const answer set = set_image(back);
		EXPECT_EQ(set.result, SOAP_OK) << back;
		for (const char *key : {"image.sharpnessday", "image.wdrday", "sensor0.hdr", "EIS"})
			EXPECT_EQ(g_settings[key], before.at(key)) << key;
		// Comparing the full text also catches a value that came back in another form or a
		// neighbouring setting that moved.
		EXPECT_EQ(get_settings().text, got.text);
	}
}

/* Without PTZ the level is the pipeline's stored image.wdr level. */
TEST_F(OnvifImaging, WideDynamicRangeWithoutPtz)
{
	// Both "off" and "auto" have no number of their own and read as level 2.0; only the mode tells
	// them apart. Stored numbers gain one decimal, so "5" reads as 5.0.
	const struct {
		const char *stored, *mode, *level;
	} reads[] = {{"off", "OFF", "2.0"}, {"auto", "ON", "2.0"}, {"1", "ON", "1.0"}, {"5", "ON", "5.0"}};
	for (const auto &r : reads) {
		use_model(false);
		g_settings["image.wdrday"] = g_settings["image.wdrnight"] = r.stored;
		const answer got = get_settings();
		EXPECT_EQ(inner(got.text, "tt:WideDynamicRange", "tt:Mode"), r.mode) << r.stored;
		EXPECT_EQ(inner(got.text, "tt:WideDynamicRange", "tt:Level"), r.level) << r.stored;
	}
	// Levels 1 to 5 are accepted, and 0, 6 or a missing level with mode ON are refused, leaving
	// the "off" that use_model stored. A fraction is cut, not rounded: 3.7 is stored as "3". With
	// mode OFF the level sent is not stored.
	const struct {
		const char *request;
		int32_t result;
		const char *stored; /* image.wdr of the phase afterwards */
	} writes[] = {
		{"<tt:Mode>ON</tt:Mode><tt:Level>0</tt:Level>", ONVIF_FAULT_SettingsInvalid, "off"},
		{"<tt:Mode>ON</tt:Mode><tt:Level>6</tt:Level>", ONVIF_FAULT_SettingsInvalid, "off"},
		{"<tt:Mode>ON</tt:Mode>", ONVIF_FAULT_SettingsInvalid, "off"},
		{"<tt:Mode>ON</tt:Mode><tt:Level>1</tt:Level>", SOAP_OK, "1"},
		{"<tt:Mode>ON</tt:Mode><tt:Level>5.0</tt:Level>", SOAP_OK, "5"},
		{"<tt:Mode>ON</tt:Mode><tt:Level>3.7</tt:Level>", SOAP_OK, "3"},
		{"<tt:Mode>OFF</tt:Mode><tt:Level>2.0</tt:Level>", SOAP_OK, "off"},
	};
	for (const auto &w : writes) {
		use_model(false);
		const answer set = set_image(std::string("<tt:WideDynamicRange>") + w.request + "</tt:WideDynamicRange>");
		EXPECT_EQ(set.result, w.result) << w.request;
		const std::string level = inner(get_settings().text, "tt:WideDynamicRange", "tt:Level");
		// The request changes the phase in effect, which the test does not fix, so the expected
		// value may stand under either key.
		EXPECT_TRUE(g_settings["image.wdrday"] == w.stored || g_settings["image.wdrnight"] == w.stored)
			<< w.request;
		// The "off" rows are left out because their answer shows 2.0, not the stored text.
		if (w.result == SOAP_OK && std::string(w.stored) != "off") {
			EXPECT_EQ(level, std::string(w.stored) + ".0") << w.request;
		}
	}
}

/* A request with one refused part switches and stores nothing, also the
 * parts that act at once when the request is accepted. */
TEST_F(OnvifImaging, RefusedChangeChangesNothing)
{
	// A case mostly pairs an acceptable part with a refused one. Brightness 10 precedes Sharpness
	// 101, for example, so a service that stored parts as it read them would leave 10 behind.
	// CrGain 256, Contrast -1 and the filter value NIGHT are refused in the same way.
	const struct {
		bool ptz;
		const char *settings;
	} cases[] = {
		{true, "<tt:WideDynamicRange><tt:Mode>ON</tt:Mode><tt:Level>0</tt:Level></tt:WideDynamicRange>"
		       "<tt:Brightness>101</tt:Brightness>"},
		{true, "<tt:Brightness>10</tt:Brightness><tt:WideDynamicRange><tt:Mode>ON</tt:Mode></tt:WideDynamicRange>"
		       "<tt:Sharpness>101</tt:Sharpness>"},
		{false, "<tt:WideDynamicRange><tt:Mode>ON</tt:Mode><tt:Level>3</tt:Level></tt:WideDynamicRange>"
			"<tt:Contrast>-1</tt:Contrast>"},
		{false, "<tt:Extension><tt:ImageStabilization><tt:Mode>ON</tt:Mode></tt:ImageStabilization></tt:Extension>"
			"<tt:WhiteBalance><tt:CrGain>256</tt:CrGain></tt:WhiteBalance>"},
		{true, "<tt:Extension><tt:ImageStabilization><tt:Mode>ON</tt:Mode></tt:ImageStabilization></tt:Extension>"
		       "<tt:IrCutFilter>NIGHT</tt:IrCutFilter>"},
	};
	for (const auto &c : cases) {
		use_model(c.ptz);
		const auto before = g_settings;
		// Taken after use_model, so that only the request can move the count.
		const int commits = map_store::commits;
		EXPECT_EQ(set_image(c.settings).result, ONVIF_FAULT_SettingsInvalid) << c.settings;
		// The whole map is compared, so a newly added key fails the test just as a changed value
		// does.
		EXPECT_EQ(g_settings, before) << c.settings;
		EXPECT_EQ(map_store::commits, commits) << c.settings;
	}
}

} // namespace
