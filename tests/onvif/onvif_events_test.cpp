// The event topics, their filters, the texts a subscription reads from
// outside (durations, consumer addresses, its own address), the message
// bodies, and the digital inputs and relay outputs, without a board.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "component/events/smart_event.h"
#include "component/video_setting.h"
#include "onvif/onvif_deviceio.h"
#include "onvif/onvif_event_message.h"
#include "onvif/onvif_event_topic.h"
#include "onvif/onvif_profile.h"
#include "onvif/onvif_recording.h"
#include "onvif/onvif_replay.h"
#include "onvif/onvif_service.h"
#include "onvif/onvif_subscription.h"
#include "onvif/soap_entry.h"
#include "onvif/soap_reply.h"
#include "onvif/soap_xml.h"
#include "common_functions/ini_parser.h"
#include "component/media/protocol_http.h"
#include "tests/onvif/map_store.h"
#include "tests/onvif/soap_fixture.h"

namespace {

// Drives the event and device I/O code through its public calls and compares the XML, result codes
// and parsed values with literal text. The fixture fills a map that stands behind k_store,
// attaches it and builds the media data, so a model is described by the feature keys in that map.
// Requests enter as SOAP text through run() or, for a subscription's own address, run_at();
// parsers, filters and onvif_event_body are called directly. Topic tables are local copies that a
// test may alter, while relay settings, the recording model and the recorder's state lie outside
// the tests and carry over between calls.
const onvif_store_ops k_store = {map_store::get, map_store::set, map_store::commit};

using soap_fixture::answer;
using soap_fixture::count;

/* Runs one action as an operator. */
answer run(const std::string &action)
{
	// The envelope's opening stops after Body and declares just these prefixes, so an action
	// passed to run() must use tds, tmd, tev or tt. A request with another prefix needs its
	// namespace added here.
	return soap_fixture::run_action("<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
					"xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" "
					"xmlns:tmd=\"http://www.onvif.org/ver10/deviceIO/wsdl\" "
					"xmlns:tev=\"http://www.onvif.org/ver10/events/wsdl\" "
					"xmlns:tt=\"http://www.onvif.org/ver10/schema\"><s:Body>",
					action, ONVIF_LEVEL_OPERATOR);
}

bool parses(const std::string &text)
{
	// Event bodies and property fragments carry no declarations for these prefixes, so they are
	// bound around the text before it is parsed. A body that starts to use a new prefix needs it
	// in this list, or its test fails for the missing binding and not for its structure.
	return soap_fixture::parses_with(" xmlns:tt=\"t\" xmlns:tev=\"e\" xmlns:wsnt=\"n\" xmlns:wstop=\"w\" "
					 "xmlns:tns1=\"s\" xmlns:tmd=\"m\" xmlns:tds=\"d\"",
					 text);
}

// Each test starts from a model with four inputs, two relays, one stream and a stored profile0.
// The expected tokens IO_Input0 to IO_Input3, RelayOutput1 and RelayOutput2 follow from that.
class OnvifEvents : public soap_fixture::attached {
protected:
	void SetUp() override
	{
		// Assigning the whole map drops keys an earlier test wrote, such as a changed input count.
		// It comes before attach() and onvif_media_data_init(), because the lists and topics are
		// built for the model these values describe.
		map_store::values = {{"ip.mode", "static"}, {"ip.address", "192.0.2.10"}, {"http.port", "80"},
			      {"FEATURE_MAX_DIGITAL_INPUT", "4"}, {"FEATURE_MAX_DIGITAL_OUTPUT", "2"},
			      {"onvif.p0.token", "profile0"}, {"onvif.p0.name", "Profile0"}};
		soap_fixture::one_stream(streams);
		attach(&k_store);
		onvif_media_data_init();
	}
};

// Returns the first entry with this name, as a reference into t, so t must outlive the result. Two
// topics are called "State", and by name only the recording's is reached; tests that need the
// track's take t[5]. An unknown name gives a static empty entry, so the reference stays valid.
const onvif_topic_entry &topic(const onvif_topic_set &t, const std::string &name)
{
	for (const onvif_topic_entry &e : t)
		if (e.name == name)
			return e;
	static onvif_topic_entry none;
	return none;
}

// Joins the names in table order, not in the order of a filter expression, and puts a space after
// each. Expected strings therefore end with a space, and "" means that nothing is selected.
std::string selected_names(const onvif_topic_set &t)
{
	std::string s;
	for (const onvif_topic_entry &e : t) {
		// An entry without a root marks the end of the used part of the table; what follows holds
		// no topic.
		if (e.root.empty())
			break;
		if (e.selected)
			s += e.name + " ";
	}
	return s;
}

} // namespace

// One topic serves every input and one every relay; their messages name
// the input or relay, so the table names no token for them.
TEST_F(OnvifEvents, TableFollowsTheModelsInputsAndRelays)
{
	onvif_topic_set t = onvif_topic_table_copy();
	static const char *const order[] = {"MotionAlarm", "ImagingService", "ProfileChanged", "ConfigurationChanged",
					    "State", "State", "JobState", "RecordingConfiguration", "TrackConfiguration",
					    "RecordingJobConfiguration", "DigitalInput", "Relay", ""};
	// Twelve topics and the empty name that ends the table. Later tests rely on these positions: 4
	// and 5 are the recording's and the track's State, 10 and 11 the inputs' and relays' topics.
	for (int i = 0; i < 13; i++)
		EXPECT_EQ(t[i].name, order[i]) << i;
	EXPECT_EQ(t[10].path, "tns1:Device/Trigger/DigitalInput");
	EXPECT_EQ(t[10].source[0].name, "InputToken");
	EXPECT_EQ(t[11].path, "tns1:Device/Trigger/Relay");
	EXPECT_EQ(t[11].source[0].name, "RelayToken");
	for (int i : {10, 11}) {
		EXPECT_EQ(t[i].source[0].value, "") << i;
		EXPECT_TRUE(onvif_topic_is_per_point(t[i])) << i;
	}
	// A relay has a state type of its own: its messages say active or inactive, where an input's
	// say true or false.
	EXPECT_EQ(t[11].data[0].type, "tt:RelayLogicalState");
	// These two data items are whole XML elements, not name and value pairs: the job state's
	// Information and the recording's Configuration. The message writer gives them as ElementItem.
	EXPECT_EQ(t[6].data[1].is_element, 1);
	EXPECT_EQ(t[7].data[0].is_element, 1);

	/* A model without inputs or relays has neither topic. */
	map_store::values["FEATURE_MAX_DIGITAL_INPUT"] = "0";
	map_store::values["FEATURE_MAX_DIGITAL_OUTPUT"] = "0";
	attach(&k_store);
	onvif_media_data_init();
	// The table is a snapshot, so the copy made before the model changed still holds the old
	// topics and has to be taken again.
	t = onvif_topic_table_copy();
	// Position 10 held the inputs' topic. An empty name there means the table now ends after the
	// ten topics that need no input or relay.
	EXPECT_EQ(t[10].name, "");
}

TEST_F(OnvifEvents, EventPropertiesListTheTopicsInTheirGroups)
{
	answer a = run("<tev:GetEventProperties/>");
	ASSERT_EQ(a.result, SOAP_OK_EVENT_PROPERTIES);
	EXPECT_TRUE(parses(a.text)) << a.text;
	/* The recording history's topics are delivered, so they are listed. */
	EXPECT_NE(a.text.find("<tns1:RecordingHistory wstop:topic=\"false\""
			      " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"><Recording wstop:topic=\"false\">"
			      "<State wstop:topic=\"true\">"),
		  std::string::npos)
		<< a.text;
	EXPECT_NE(a.text.find("<Track wstop:topic=\"false\"><State wstop:topic=\"true\">"), std::string::npos);
	/* One Trigger node holds both topics. */
	EXPECT_EQ(count(a.text, "<Trigger>"), 1);
	// The two counts check adjacency: DigitalInput opens directly after Trigger, and Relay
	// directly after DigitalInput closes. Together with the single Trigger above, this shows that
	// both topics share one node, as their paths Device/Trigger/DigitalInput and
	// Device/Trigger/Relay ask.
	EXPECT_EQ(count(a.text, "<Trigger><DigitalInput"), 1);
	EXPECT_EQ(count(a.text, "</DigitalInput><Relay wstop:topic=\"true\">"), 1);
	EXPECT_NE(a.text.find("<Trigger><DigitalInput wstop:topic=\"true\"><tt:MessageDescription IsProperty=\"true\">"
			      "<tt:Source><tt:SimpleItemDescription Name=\"InputToken\" Type=\"tt:ReferenceToken\" />"
			      "</tt:Source>"),
		  std::string::npos)
		<< a.text;
	/* ProfileChanged names its token as data, ConfigurationChanged as source. */
	EXPECT_NE(a.text.find("<ProfileChanged wstop:topic=\"true\"><tt:MessageDescription IsProperty=\"false\"><tt:Data>"
			      "<tt:SimpleItemDescription Name=\"Token\""),
		  std::string::npos);
	EXPECT_NE(a.text.find("<ConfigurationChanged wstop:topic=\"true\"><tt:MessageDescription IsProperty=\"false\">"
			      "<tt:Source><tt:SimpleItemDescription Name=\"Token\""),
		  std::string::npos);
	EXPECT_NE(a.text.find("<GlobalSceneChange wstop:topic=\"false\"><ImagingService"), std::string::npos);
	EXPECT_NE(a.text.find("<tt:ElementItemDescription Name=\"Information\""), std::string::npos);
	/* The groups stand in their order. */
	size_t v = a.text.find("<tns1:VideoSource"), d = a.text.find("<tns1:Device"), m = a.text.find("<tns1:Media"),
	       r = a.text.find("<tns1:RecordingConfig"), h = a.text.find("<tns1:RecordingHistory");
	// find() returns npos for a missing group, the greatest size_t, so the absence of any of the
	// first four makes a comparison fail. A missing RecordingHistory would pass here, but its node
	// is already checked above.
	EXPECT_TRUE(v < d && d < m && m < r && r < h) << a.text;
}

TEST_F(OnvifEvents, TopicExpressionsSelect)
{
	// Alternatives are split at '|'. A path ending in "//." takes the topics below it, and a full
	// path takes one topic. In the fifth row q1 to q9 fill nine places, Media/ProfileChanged is
	// the tenth and counts, and VideoSource is the eleventh and is dropped. An empty expression
	// leaves all twelve topics selected.
	struct row {
		const char *expression;
		const char *selected;
	} rows[] = {
		{"tns1:VideoSource//.|tns1:Device/Trigger/Relay", "MotionAlarm ImagingService Relay "},
		{"tns1:VideoSource/MotionAlarm", "MotionAlarm "},
		{"tns1:Device//.", "DigitalInput Relay "},
		{"tns1:Nothing", ""},
		/* Only the first ten alternatives count. */
		{"q1|q2|q3|q4|q5|q6|q7|q8|q9|tns1:Media/ProfileChanged|tns1:VideoSource", "ProfileChanged "},
		{"", "MotionAlarm ImagingService ProfileChanged ConfigurationChanged State State JobState "
		     "RecordingConfiguration TrackConfiguration RecordingJobConfiguration DigitalInput Relay "},
	};
	for (const row &r : rows) {
		// AddFilter changes the set in place, so each row needs a fresh copy; otherwise one row's
		// choice would narrow the next.
		onvif_topic_set t = onvif_topic_table_copy();
		AddFilter(r.expression, t);
		EXPECT_EQ(selected_names(t), r.selected) << r.expression;
	}
	onvif_topic_set t = onvif_topic_table_copy();
	// An expression of 601 characters, nearly all separators, must leave the selection exactly as
	// a fresh table has it.
	AddFilter(std::string(600, '|') + "x", t);
	EXPECT_EQ(selected_names(t), selected_names(onvif_topic_table_copy()));
}

// A content filter replaces the topic choice; on the inputs' or relays'
// topic it keeps the messages of the input or relay it names.
TEST_F(OnvifEvents, ContentFiltersReplaceTheTopicChoice)
{
	// The last two rows matter for the inputs' topic: its table entry has an empty source value,
	// yet a filter for InputToken with an empty value must not match it. Here a name was found, so
	// even ProfileChanged goes, unlike in the rows where neither Name nor Value could be read.
	struct row {
		const char *filter;
		int32_t found;
		const char *name, *value, *selected;
		const char *delivered; /* the inputs and relays whose changes still come */
	} rows[] = {
		/* Both of the picture's events name the video source. */
		{"boolean((//tt:SimpleItem[@Name=\"Source\" and @Value=\"vsc0\"]))", 1, "Source", "vsc0",
		 "MotionAlarm ImagingService ", ""},
		{"boolean((//tt:SimpleItem[@Name=\"RelayToken\" and @Value=\"RelayOutput2\"]))", 1, "RelayToken",
		 "RelayOutput2", "Relay ", "RelayOutput2 "},
		{"boolean((//tt:SimpleItem[@Name=\"InputToken\" and @Value=\"IO_Input2\"]))", 1, "InputToken",
		 "IO_Input2", "DigitalInput ", "IO_Input2 "},
		{"boolean((//tt:SimpleItem[@Name=\"InputToken\" and @Value=\"IO_Input9\"]))", 1, "InputToken",
		 "IO_Input9", "DigitalInput ", ""},
		/* Without Name and Value only topics without a source stay. */
		{"nothing", 0, "", "", "ProfileChanged ", ""},
		{"Name=", 0, "", "", "ProfileChanged ", ""},
		{"Value=\"x", 0, "", "", "ProfileChanged ", ""},
		{"Name=\"Source\" Value=", 0, "", "", "ProfileChanged ", ""},
		{"Name=\"Source\" Value=\"\"", 1, "Source", "", "", ""},
		{"Name=\"InputToken\" Value=\"\"", 1, "InputToken", "", "", ""},
	};
	for (const row &r : rows) {
		// The question marks show that FindMessageContent writes both strings even when it finds
		// nothing: the failing rows expect them empty. A half-read filter such as Name="Source"
		// with a broken Value must not leave the name behind.
		std::string name = "?", value = "?";
		EXPECT_EQ(FindMessageContent(&name, &value, r.filter), r.found) << r.filter;
		EXPECT_EQ(name, r.name) << r.filter;
		EXPECT_EQ(value, r.value) << r.filter;
		onvif_topic_set t = onvif_topic_table_copy();
		// Narrows the set to the inputs and relays first. The first row still ends with
		// MotionAlarm and ImagingService, which this filter had deselected, so the content filter
		// must decide over the whole table again.
		AddFilter("tns1:Device//.", t);
		onvif_topic_apply_content(t, name, value);
		EXPECT_EQ(selected_names(t), r.selected) << r.filter;
		std::string delivered;
		for (const onvif_topic_entry &e : t) {
			if (e.root.empty())
				break;
			if (!e.selected || !onvif_topic_is_per_point(e))
				continue;
			// Asks for a body for each possible input or relay number. Numbers the model lacks,
			// and those the content filter rules out, give an empty body. For IO_Input9 the topic
			// stays selected, yet no number yields a message.
			for (int32_t k = 0; k < ONVIF_PROFILE_SLOTS; k++) {
				const std::string body = onvif_event_body(e, false, "1", -1, true, k);
				const size_t at = body.find("Value=\"");
				// The Source stands before the Data, so the first Value is the token of the input
				// or relay. The 7 is the length of Value=" with its quote. An empty body gives
				// npos for the position, which is why it is tested before the position is used.
				if (!body.empty())
					delivered += body.substr(at + 7, body.find('"', at + 7) - at - 7) + " ";
			}
		}
		EXPECT_EQ(delivered, r.delivered) << r.filter;
	}
}

TEST(OnvifEventTexts, Durations)
{
	struct row {
		const char *text;
		int32_t result;
		const char *seconds;
	} rows[] = {
		{"PT", 0, "0"},           {"5", 0, "0"},          {"P1D", 0, "0"},
		{"PT90S", 1, "90"},       {"PT2M", 1, "120"},     {"PT1.5S", 1, "1"},
		{"PT1H2M3S", 1, "3723"},  {"PT60S", 1, "60"},     {"PT99999999999S", 1, "9999999"},
		{"PT-5S", 1, "-5"},       {"PTxS", 1, "0"},       {"", 0, "0"},
	};
	// The text "junk" must be replaced by "0" on a refusal too, so the output is written on both
	// outcomes. PT1H2M3S gives 3600 + 120 + 3 = 3723, and PT1.5S loses its fraction. A negative
	// duration is accepted here as -5; turning it into a fallback is the work of
	// onvif_subscription_seconds, tested below.
	for (const row &r : rows) {
		std::string out = "junk";
		EXPECT_EQ(onvif_event_parse_duration(&out, r.text), r.result) << r.text;
		EXPECT_EQ(out, r.seconds) << r.text;
	}
	// The relay's reader returns the seconds themselves and has no separate result, so an
	// unreadable text and a zero duration look the same to its caller.
	EXPECT_EQ(onvif_relay_parse_duration("PT5S"), 5);
	EXPECT_EQ(onvif_relay_parse_duration("PT10S"), 10);
	EXPECT_EQ(onvif_relay_parse_duration("open"), 0);
}

// The time a subscription asks for: a duration or an absolute time, the
// fallback for none, a past time or nothing at all, and never more than the
// cap, however far it reaches.
TEST(OnvifEventTexts, SubscriptionTimesAreBounded)
{
	// With this time, 22:15:20Z lies 120 seconds ahead. The same clock time at +01:00 is
	// 21:15:20Z, already past, and gives the fallback of 480. At -01:00 it is 23:15:20Z, 3720
	// seconds ahead, and is cut to the cap. The cases therefore hold only while
	// ONVIF_MAX_TERMINATION lies between 600, which PT10M must still get, and 3720.
	const int64_t now = 1700000000; /* 2023-11-14T22:13:20Z */
	struct time_case {
		const char *text;
		int64_t seconds;
	} cases[] = {
		{"PT60S", 60},
		{"PT10M", 600},
		{"PT9999999H", ONVIF_MAX_TERMINATION},
		{"PT0S", 480},
		{"PT-5S", 480},
		{"", 480},
		{"P1D", 480},
		{"2023-11-14T22:15:20Z", 120},
		{"2023-11-14T22:13:20Z", 480},
		{"2001-01-01T00:00:00Z", 480},
		{"3165-01-01T00:00:00Z", ONVIF_MAX_TERMINATION},
		{"2023-11-14T22:15:20+01:00", 480},
		{"2023-11-14T22:15:20-01:00", ONVIF_MAX_TERMINATION},
		{"tomorrow", 480},
	};
	// A time equal to now counts as none, since it leaves zero seconds. P1D gets the fallback and
	// not a day, because the duration reader accepts just the part after PT.
	for (const time_case &c : cases)
		EXPECT_EQ(onvif_subscription_seconds(c.text, now, 480), c.seconds) << c.text;
}

TEST(OnvifEventTexts, ConsumerAddresses)
{
	// The host must be a dotted IPv4 address; a name is refused. A port, if a colon announces one,
	// must be a whole number from 1 to 65535. The path runs from the slash to the end with its
	// query and stays empty without a slash. Blanks and control characters are refused: in HTTP a
	// space ends the request target and CR LF ends the line.
	struct row {
		const char *url;
		bool ok;
		const char *host;
		int32_t port;
		const char *path;
	} rows[] = {
		{"http://192.0.2.1:8080/events", true, "192.0.2.1", 8080, "/events"},
		{"http://192.0.2.1/a/b?c=d", true, "192.0.2.1", 80, "/a/b?c=d"},
		{"http://192.0.2.1", true, "192.0.2.1", 80, ""},
		{"http://192.0.2.1:65535/", true, "192.0.2.1", 65535, "/"},
		{"http://192.0.2.1:0/", false, "", 80, ""},
		{"http://192.0.2.1:65536/", false, "", 80, ""},
		{"http://192.0.2.1:/", false, "", 80, ""},
		{"http://192.0.2.1:80x/", false, "", 80, ""},
		{"http://host.example/", false, "", 80, ""},
		{"http://192.0.2.1/a b", false, "", 80, ""},
		{"http://192.0.2.1/a\r\nHost: x", false, "", 80, ""},
		{"http://192.0.2.1/a\tb", false, "", 80, ""},
		{"192.0.2.1:80/x", false, "", 80, ""},
		{"", false, "", 80, ""},
		{"http://999.0.2.1/", false, "", 80, ""},
		/* Never the camera itself nor a group: */
		{"http://127.0.0.1/notify", false, "", 80, ""},
		{"http://127.3.2.1:80/notify", false, "", 80, ""},
		{"http://0.0.0.0:80/notify", false, "", 80, ""},
		{"http://255.255.255.255/", false, "", 80, ""},
		{"http://224.0.0.1/", false, "", 80, ""},
		{"http://239.255.255.250:3702/", false, "", 80, ""},
	};
	for (const row &r : rows) {
		// A new object per row keeps one row's host or path from showing up in the next. After a
		// refusal the host and path are empty but the port reads 80, so a caller has to go by the
		// result and not by the port.
		onvif_consumer_address c;
		EXPECT_EQ(onvif_parse_consumer_address(r.url, &c), r.ok) << r.url;
		EXPECT_EQ(c.host, r.host) << r.url;
		EXPECT_EQ(c.port, r.port) << r.url;
		EXPECT_EQ(c.path, r.path) << r.url;
	}
	onvif_consumer_address c;
	// The slash and a hundred letters make a path of 101 characters, which is too long. Such a
	// path is refused as a whole, not cut short.
	EXPECT_FALSE(onvif_parse_consumer_address("http://192.0.2.1/" + std::string(100, 'a'), &c));
}

// The text is a kind word, a number and, after a dot, a key. A missing number reads as 0, so
// "pullpoint" points at index 0. An unknown word gives -999 and index 0 even if a number follows,
// though its key is still read.
TEST(OnvifEventTexts, SubscriptionReferences)
{
	struct row {
		const char *type;
		int32_t kind, index;
		const char *key;
	} rows[] = {
		{"pullpoint3.0123456789abcdef0123456789abcdef", SUBSCRIBE_PULLPOINT, 3, "0123456789abcdef0123456789abcdef"},
		{"subscribe12.", SUBSCRIBE_PUSH, 12, ""},
		{"pullpoint", SUBSCRIBE_PULLPOINT, 0, ""},
		{"pullpoint7", SUBSCRIBE_PULLPOINT, 7, ""},
		{"other7.k", -999, 0, "k"},
		{nullptr, -999, 0, ""},
	};
	for (const row &r : rows) {
		onvif_subscription_ref ref = onvif_subscription_ref_parse(r.type);
		// The null row must be accepted by the parser as if nothing had been given. The message
		// falls back to "-" because streaming a null char pointer is undefined.
		EXPECT_EQ(ref.type, r.kind) << (r.type ? r.type : "-");
		EXPECT_EQ(ref.index, r.index) << (r.type ? r.type : "-");
		EXPECT_EQ(ref.key, r.key) << (r.type ? r.type : "-");
	}
	/* No subscription at all: nothing matches, with or without a key. */
	EXPECT_EQ(subscribe_ref_exists(onvif_subscription_ref_parse("pullpoint1")), 0);
	EXPECT_EQ(subscribe_ref_exists(onvif_subscription_ref_parse("pullpoint1.00")), 0);
}

TEST_F(OnvifEvents, MessageBodies)
{
	onvif_topic_set t = onvif_topic_table_copy();
	// For a change, the state comes from the value text; for an initial message, from the status.
	// A value of two words fills two items: "profile1 VideoEncoder" becomes Token and Type. Index
	// numbers start at 0 for both kinds, but relay tokens start at 1: index 0 is RelayOutput1,
	// while input 0 is IO_Input0. Index 4 for inputs and 2 for relays lie just past this model's
	// count and give no text.
	struct row {
		const char *topic;
		bool initial;
		const char *value;
		int32_t status; /* the present state of an initial message, -1: unknown */
		const char *expected;
		// Rows for topics without inputs or relays leave this out and get 0.
		int32_t index = 0; /* the input or relay */
	} rows[] = {
		/* An input's or relay's message names it by its deviceIO token. */
		{"DigitalInput", false, "1", -1,
		 "<tt:Source><tt:SimpleItem Name=\"InputToken\" Value=\"IO_Input2\"></tt:SimpleItem>\r\n</tt:Source>\r\n"
		 "<tt:Data><tt:SimpleItem Name=\"LogicalState\" Value=\"true\"></tt:SimpleItem>\r\n</tt:Data>\r\n",
		 2},
		{"DigitalInput", true, "", 1,
		 "<tt:Source><tt:SimpleItem Name=\"InputToken\" Value=\"IO_Input0\"></tt:SimpleItem>\r\n</tt:Source>\r\n"
		 "<tt:Data><tt:SimpleItem Name=\"LogicalState\" Value=\"true\"></tt:SimpleItem>\r\n</tt:Data>\r\n",
		 0},
		{"DigitalInput", true, "", TRIGGER_STATUS_NONE,
		 "<tt:Source><tt:SimpleItem Name=\"InputToken\" Value=\"IO_Input3\"></tt:SimpleItem>\r\n</tt:Source>\r\n"
		 "<tt:Data><tt:SimpleItem Name=\"LogicalState\" Value=\"false\"></tt:SimpleItem>\r\n</tt:Data>\r\n",
		 3},
		/* No such input on this model (four): no message. */
		{"DigitalInput", false, "1", -1, "", 4},
		{"DigitalInput", false, "1", -1, "", -1},
		{"Relay", false, "1", -1,
		 "<tt:Source><tt:SimpleItem Name=\"RelayToken\" Value=\"RelayOutput1\"></tt:SimpleItem>\r\n</tt:Source>\r\n"
		 "<tt:Data><tt:SimpleItem Name=\"LogicalState\" Value=\"active\"></tt:SimpleItem>\r\n</tt:Data>\r\n",
		 0},
		{"Relay", false, "0", -1,
		 "<tt:Source><tt:SimpleItem Name=\"RelayToken\" Value=\"RelayOutput2\"></tt:SimpleItem>\r\n</tt:Source>\r\n"
		 "<tt:Data><tt:SimpleItem Name=\"LogicalState\" Value=\"inactive\"></tt:SimpleItem>\r\n</tt:Data>\r\n",
		 1},
		{"Relay", false, "1", -1, "", 2},
		/* The picture's events name the media service's video source. */
		{"MotionAlarm", true, "", 1,
		 "<tt:Source><tt:SimpleItem Name=\"Source\" Value=\"vsc0\"></tt:SimpleItem>\r\n</tt:Source>\r\n"
		 "<tt:Data><tt:SimpleItem Name=\"State\" Value=\"true\"></tt:SimpleItem>\r\n</tt:Data>\r\n"},
		{"MotionAlarm", true, "", -1,
		 "<tt:Source><tt:SimpleItem Name=\"Source\" Value=\"vsc0\"></tt:SimpleItem></tt:Source>"
		 "<tt:Data><tt:SimpleItem Name=\"State\" Value=\"false\"></tt:SimpleItem></tt:Data>"},
		{"ImagingService", false, "1", -1,
		 "<tt:Source><tt:SimpleItem Name=\"Source\" Value=\"vsc0\"></tt:SimpleItem>\r\n</tt:Source>\r\n"
		 "<tt:Data><tt:SimpleItem Name=\"State\" Value=\"true\"></tt:SimpleItem>\r\n</tt:Data>\r\n"},
		{"ConfigurationChanged", false, "profile1 VideoEncoder", -1,
		 "<tt:Source><tt:SimpleItem Name=\"Token\" Value=\"profile1\"></tt:SimpleItem>\r\n"
		 "<tt:SimpleItem Name=\"Type\" Value=\"VideoEncoder\"></tt:SimpleItem>\r\n</tt:Source>\r\n"},
		/* ProfileChanged's token is its Data. */
		{"ProfileChanged", true, "", -1,
		 "<tt:Data><tt:SimpleItem Name=\"Token\" Value=\"profile0\"></tt:SimpleItem></tt:Data>"},
		{"ProfileChanged", false, "", -1, ""},
		/* A trigger's text is escaped. The rows with an initial message
		 * and no motion state take the metadata track's compact form. */
		{"ProfileChanged", false, "a\"<&>", -1,
		 "<tt:Data><tt:SimpleItem Name=\"Token\" Value=\"a&quot;&lt;&amp;&gt;\"></tt:SimpleItem>\r\n"
		 "</tt:Data>\r\n"},
	};
	for (const row &r : rows) {
		// The compact form has no line breaks between the items. MotionAlarm shows both: with
		// status 1 it has \r\n after each part, with -1 it runs together and says false, the text
		// for an unknown state.
		bool compact = r.status == -1 && r.initial;
		EXPECT_EQ(onvif_event_body(topic(t, r.topic), r.initial, r.value, r.status, compact, r.index), r.expected)
			<< r.topic << " " << r.value << " " << r.index;
	}
	/* A recording's state names its recording and says true. */
	std::string rec = onvif_event_body(t[4], false, "RecordingToken1 true", -1, false);
	EXPECT_NE(rec.find("Name=\"RecordingToken\" Value=\"RecordingToken1\""), std::string::npos) << rec;
	EXPECT_NE(rec.find("Name=\"IsRecording\" Value=\"true\""), std::string::npos) << rec;
}

// The recording history's first messages name the recording (and each
// track) and say whether the recorder writes it now.
TEST_F(OnvifEvents, RecordingHistoryStartsWithTheRecordingsState)
{
	onvif_topic_set t = onvif_topic_table_copy();
	const onvif_topic_entry &recording = t[4], &track = t[5];
	// The positions are asserted before use: if the table's order changed, the comparisons below
	// would report wrong texts for the wrong topic.
	ASSERT_EQ(recording.path, "tns1:RecordingHistory/Recording/State");
	ASSERT_EQ(track.path, "tns1:RecordingHistory/Track/State");
	struct state_case {
		const char *what;
		int32_t started;
		const char *value;
	} cases[] = {{"recording", 1, "true"}, {"stopped", 0, "false"}};
	for (const state_case &c : cases) {
		// The recorder's state is not passed to onvif_event_body, which reads it from what this
		// call left. The event must therefore come before the bodies of its round.
		onvif_recording_state_event(c.started, "", 1700000000, 2);
		// Both forms must give the same text for this first message: even the non-compact one has
		// no line breaks, unlike the bodies of a change.
		for (bool compact : {false, true}) {
			std::string body = onvif_event_body(recording, true, "", -1, compact);
			EXPECT_EQ(body, "<tt:Source><tt:SimpleItem Name=\"RecordingToken\" Value=\"RecordingToken1\">"
					"</tt:SimpleItem></tt:Source><tt:Data><tt:SimpleItem Name=\"IsRecording\" Value=\"" +
						std::string(c.value) + "\"></tt:SimpleItem></tt:Data>")
				<< c.what;
			// For the track's topic the index chooses the track: 0 video, 1 audio, 2 metadata.
			// Index 3 is past the last and must give an empty body, which tells a caller that
			// counts upwards where to stop.
			int32_t k = 0;
			for (const char *name : {"video_track", "audio_track", "meta_track"}) {
				body = onvif_event_body(track, true, "", -1, compact, k++);
				EXPECT_NE(body.find("<tt:SimpleItem Name=\"RecordingToken\" Value=\"RecordingToken1\">"
						    "</tt:SimpleItem><tt:SimpleItem Name=\"Track\" Value=\"" +
							    std::string(name) + "\">"),
					  std::string::npos)
					<< c.what << body;
				EXPECT_NE(body.find("Name=\"IsDataPresent\" Value=\"" + std::string(c.value) + "\""),
					  std::string::npos)
					<< c.what << body;
			}
			EXPECT_EQ(onvif_event_body(track, true, "", -1, compact, 3), "") << c.what;
		}
	}
	/* A change names the recording it reports. */
	EXPECT_NE(onvif_event_body(recording, false, "RecordingToken1 true", -1, false)
			  .find("Name=\"RecordingToken\" Value=\"RecordingToken1\""),
		  std::string::npos);
	onvif_replay_reset();
}

/* The recording topics' Data carries the recording model's elements for
 * the tokens the change names (the initial message: the table's tokens). */
TEST_F(OnvifEvents, RecordingTopicsCarryTheModelsElements)
{
	// The edit goes into the recording model that the bodies are built from. The job is put into
	// the second slot and the first is left alone, which the check of the initial message at the
	// end needs. The angle brackets and the ampersand are there to show that model texts are
	// escaped inside the elements.
	onvif_recording_edit([](onvif_recording_model &m) {
		m.job[1] = {"rc_job2", "RecordingToken1", "Active", "9", "Profile", "pro<file>1", "false"};
		m.recording[0].description = "yard & gate";
		return 0;
	});
	onvif_topic_set t = onvif_topic_table_copy();
	const std::string job2_config =
		"<tt:ElementItem Name=\"Configuration\"><tt:RecordingJobConfiguration>"
		"<tt:RecordingToken>RecordingToken1</tt:RecordingToken>\r\n<tt:Mode>Active</tt:Mode>\r\n"
		"<tt:Priority>9</tt:Priority>\r\n<tt:Source><tt:SourceToken Type=\"Profile\">\r\n"
		"<tt:Token>pro&lt;file&gt;1</tt:Token>\r\n</tt:SourceToken>\r\n</tt:Source>\r\n"
		"</tt:RecordingJobConfiguration>\r\n</tt:ElementItem>\r\n";
	const std::string recording_config =
		"<tt:ElementItem Name=\"Configuration\"><tt:RecordingConfiguration><tt:Source>"
		"<tt:SourceId>SourceId_1</tt:SourceId>\r\n<tt:Name>RecordingToken1</tt:Name>\r\n"
		"<tt:Location>Location</tt:Location>\r\n<tt:Description>yard &amp; gate</tt:Description>\r\n"
		"<tt:Address>http://www.onvif.org/ver10/schema/Profile</tt:Address>\r\n</tt:Source>\r\n"
		"<tt:Content>RecordingContent</tt:Content>\r\n<tt:MaximumRetentionTime>PT0S</tt:MaximumRetentionTime>\r\n"
		"</tt:RecordingConfiguration>\r\n</tt:ElementItem>\r\n";
	const std::string audio_config =
		"<tt:ElementItem Name=\"Configuration\"><tt:TrackConfiguration><tt:TrackType>Audio</tt:TrackType>\r\n"
		"<tt:Description>Audio</tt:Description>\r\n</tt:TrackConfiguration>\r\n</tt:ElementItem>\r\n";
	// The state element lists a video and an audio track for the job, each with the job's own
	// state, and none for metadata.
	const std::string job2_state =
		"<tt:ElementItem Name=\"Information\"><tt:RecordingJobStateInformation>"
		"<tt:RecordingToken>RecordingToken1</tt:RecordingToken>\r\n<tt:State>Active</tt:State>\r\n"
		"<tt:Sources><tt:SourceToken Type=\"Profile\"><tt:Token>pro&lt;file&gt;1</tt:Token></tt:SourceToken>\r\n"
		"<tt:State>Active</tt:State>\r\n<tt:Tracks>"
		"<tt:Track><tt:SourceTag>video_track</tt:SourceTag>\r\n<tt:Destination>Video</tt:Destination>\r\n"
		"<tt:State>Active</tt:State>\r\n</tt:Track>\r\n"
		"<tt:Track><tt:SourceTag>audio_track</tt:SourceTag>\r\n<tt:Destination>Audio</tt:Destination>\r\n"
		"<tt:State>Active</tt:State>\r\n</tt:Track>\r\n"
		"</tt:Tracks>\r\n</tt:Sources>\r\n</tt:RecordingJobStateInformation>\r\n</tt:ElementItem>\r\n";
	// Builds one SimpleItem as the writer does; nl is the line break of the normal form or "" for
	// the compact one. JobState uses it for its State in the Data as well.
	auto source = [](const char *name, const char *value, const char *nl) {
		return std::string("<tt:SimpleItem Name=\"") + name + "\" Value=\"" + value + "\"></tt:SimpleItem>" + nl;
	};
	// The value's first word is the token that the element is looked up by. The second differs by
	// topic: for TrackConfiguration it names the track, for JobState it is the state, and for the
	// other two it does not appear in the message. The texts are compared byte by byte, so
	// JobState's missing line break between Source and Data counts too.
	struct row {
		const char *topic;
		bool initial;
		const char *value;
		bool compact;
		std::string expected;
	} rows[] = {
		{"RecordingJobConfiguration", false, "rc_job2 job", false,
		 "<tt:Source>" + source("RecordingJobToken", "rc_job2", "\r\n") + "</tt:Source>\r\n<tt:Data>" +
			 job2_config + "</tt:Data>\r\n"},
		/* The metadata track's form keeps the element as it is. */
		{"RecordingJobConfiguration", false, "rc_job2 job", true,
		 "<tt:Source>" + source("RecordingJobToken", "rc_job2", "") + "</tt:Source><tt:Data>" + job2_config +
			 "</tt:Data>"},
		{"RecordingConfiguration", false, "RecordingToken1 Recording", false,
		 "<tt:Source>" + source("RecordingToken", "RecordingToken1", "\r\n") + "</tt:Source>\r\n<tt:Data>" +
			 recording_config + "</tt:Data>\r\n"},
		/* A recording the model does not have: no element. */
		{"RecordingConfiguration", false, "RecordingToken9 Recording", false,
		 "<tt:Source>" + source("RecordingToken", "RecordingToken9", "\r\n") +
			 "</tt:Source>\r\n<tt:Data></tt:Data>\r\n"},
		{"RecordingConfiguration", true, "", false,
		 "<tt:Source>" + source("RecordingToken", "RecordingToken1", "\r\n") + "</tt:Source>\r\n<tt:Data>" +
			 recording_config + "</tt:Data>\r\n"},
		{"TrackConfiguration", false, "RecordingToken1 audio_track", false,
		 "<tt:Source>" + source("RecordingToken", "RecordingToken1", "\r\n") +
			 source("TrackToken", "audio_track", "\r\n") + "</tt:Source>\r\n<tt:Data>" + audio_config +
			 "</tt:Data>\r\n"},
		{"JobState", false, "rc_job2 Active", false,
		 "<tt:Source>" + source("RecordingJobToken", "rc_job2", "\r\n") + "</tt:Source><tt:Data>" +
			 source("State", "Active", "\r\n") + job2_state + "</tt:Data>\r\n"},
	};
	for (const row &r : rows) {
		std::string body = onvif_event_body(topic(t, r.topic), r.initial, r.value, -1, r.compact);
		EXPECT_EQ(body, r.expected) << r.topic << " " << r.value;
		// Checked in addition to the text, so that a change made to both the writer and the
		// expected string still has to produce well-formed XML, also for the unknown recording
		// with its empty Data.
		EXPECT_TRUE(parses(body)) << body;
	}
	/* The table's job names rc_job1: with no such job the element
	 * describes the first slot, still a whole document. */
	std::string initial_job = onvif_event_body(topic(t, "JobState"), true, "", -1, false);
	EXPECT_NE(initial_job.find("Name=\"State\" Value=\"Idle\""), std::string::npos) << initial_job;
	EXPECT_NE(initial_job.find("<tt:ElementItem Name=\"Information\">"), std::string::npos) << initial_job;
	EXPECT_TRUE(parses(initial_job)) << initial_job;
	// Rebuilds the recording data, since rc_job2 and the changed description were written to the
	// shared model and not to this test's copy of the table.
	onvif_recording_data_init();
}

TEST(OnvifEventTexts, ValueTextsByKind)
{
	// One message is reused, so fields set earlier stay filled. Each step thus also shows that the
	// kind picks its own field and ignores the leftovers.
	trigger_notify_message m{};
	m.trigger_type = 1;
	m.info.kind = 1;
	m.info.status = 1;
	EXPECT_EQ(onvif_event_value_text(m), "1");
	m.info.kind = 2;
	m.info.value = 42;
	EXPECT_EQ(onvif_event_value_text(m), "42");
	m.info.kind = 3;
	// With no terminator in the field the reader has to stop by itself; it returns 63 characters
	// at most.
	memset(m.info.text, 'x', sizeof m.info.text); /* no terminator */
	EXPECT_EQ(onvif_event_value_text(m), std::string(63, 'x'));
	// Trigger type 8 reads other fields: with kind 1 the text is extra, 1500, although status
	// still holds 1, and with kind 0 it is the change time.
	m.trigger_type = 8;
	m.info.kind = 1;
	m.info.extra = 1500;
	EXPECT_EQ(onvif_event_value_text(m), "1500");
	m.info.kind = 0;
	m.info.change_time = 77;
	EXPECT_EQ(onvif_event_value_text(m), "77");
}

TEST_F(OnvifEvents, DigitalInputsAndRelays)
{
	answer a = run("<tmd:GetDigitalInputs/>");
	ASSERT_EQ(a.result, SOAP_OK);
	EXPECT_EQ(a.text, "<tmd:GetDigitalInputsResponse>"
			  "<tmd:DigitalInputs token=\"IO_Input0\" IdleState=\"open\"></tmd:DigitalInputs>"
			  "<tmd:DigitalInputs token=\"IO_Input1\" IdleState=\"open\"></tmd:DigitalInputs>"
			  "<tmd:DigitalInputs token=\"IO_Input2\" IdleState=\"open\"></tmd:DigitalInputs>"
			  "<tmd:DigitalInputs token=\"IO_Input3\" IdleState=\"open\"></tmd:DigitalInputs>"
			  "</tmd:GetDigitalInputsResponse>");
	/* The device namespace answers with its own prefix. */
	a = run("<tds:GetRelayOutputs/>");
	EXPECT_EQ(count(a.text, "<tds:RelayOutputs token=\"RelayOutput"), 2) << a.text;
	EXPECT_TRUE(parses(a.text)) << a.text;

	// The first row's settings are read back further down, so it must succeed and no later row may
	// change RelayOutput1. RelayOutput3 is one past this model's two relays. A list of no inputs
	// is accepted, as there is nothing in it to refuse.
	struct row {
		const char *action;
		int32_t result;
	} rows[] = {
		{"<tmd:SetRelayOutputSettings><tmd:RelayOutputToken>RelayOutput1</tmd:RelayOutputToken><tmd:Properties>"
		 "<tt:Mode>Monostable</tt:Mode><tt:DelayTime>PT5S</tt:DelayTime><tt:IdleState>closed</tt:IdleState>"
		 "</tmd:Properties></tmd:SetRelayOutputSettings>", SOAP_OK},
		{"<tds:SetRelayOutputSettings><tds:RelayOutputToken>RelayOutput3</tds:RelayOutputToken>"
		 "</tds:SetRelayOutputSettings>", ONVIF_FAULT_SettingsInvalid},
		{"<tds:SetRelayOutputSettings/>", ONVIF_FAULT_SettingsInvalid},
		{"<tmd:SetRelayOutputState><tmd:RelayOutputToken>nothing</tmd:RelayOutputToken>"
		 "<tmd:LogicalState>active</tmd:LogicalState></tmd:SetRelayOutputState>", ONVIF_FAULT_SettingsInvalid},
		{"<tmd:SetDigitalInputConfigurations/>", SOAP_OK},
	};
	for (const row &r : rows)
		EXPECT_EQ(run(r.action).result, r.result) << r.action;

	/* An idle state changes the input it names, and only with a state the
	 * options offer; a refused request changes nothing. */
	struct idle_case {
		const char *what;
		const char *inputs; /* the DigitalInputs elements */
		int32_t result;
		const char *states; /* IO_Input0..3 afterwards */
	} idle_cases[] = {
		{"one input closed", "<tmd:DigitalInputs token=\"IO_Input1\" IdleState=\"closed\"/>", SOAP_OK,
		 "open closed open open"},
		{"another state", "<tmd:DigitalInputs token=\"IO_Input2\" IdleState=\"ajar\"/>",
		 ONVIF_FAULT_SettingsInvalid, "open closed open open"},
		{"no state", "<tmd:DigitalInputs token=\"IO_Input2\"/>", ONVIF_FAULT_SettingsInvalid,
		 "open closed open open"},
		{"an unknown input", "<tmd:DigitalInputs token=\"IO_Input9\" IdleState=\"closed\"/>",
		 ONVIF_FAULT_SettingsInvalid, "open closed open open"},
		{"no token", "<tmd:DigitalInputs IdleState=\"closed\"/>", ONVIF_FAULT_SettingsInvalid,
		 "open closed open open"},
		{"two inputs", "<tmd:DigitalInputs token=\"IO_Input3\" IdleState=\"closed\"/>"
			       "<tmd:DigitalInputs token=\"IO_Input1\" IdleState=\"open\"/>", SOAP_OK,
		 "open open open closed"},
		{"two inputs, one refused", "<tmd:DigitalInputs token=\"IO_Input0\" IdleState=\"closed\"/>"
					    "<tmd:DigitalInputs token=\"IO_Input1\" IdleState=\"Closed\"/>",
		 ONVIF_FAULT_SettingsInvalid, "open open open closed"},
	};
	for (const idle_case &c : idle_cases) {
		a = run(std::string("<tmd:SetDigitalInputConfigurations>") + c.inputs + "</tmd:SetDigitalInputConfigurations>");
		EXPECT_EQ(a.result, c.result) << c.what;
		a = run("<tmd:GetDigitalInputs/>");
		std::string states;
		// Collects the states in the order the inputs are listed, so the position in the string is
		// the input's number. The 11 is the length of IdleState=" with its quote, and searching on
		// from at + 1 moves past the match just read.
		for (size_t at = a.text.find("IdleState=\""); at != std::string::npos; at = a.text.find("IdleState=\"", at + 1))
			states += (states.empty() ? "" : " ") + a.text.substr(at + 11, a.text.find('"', at + 11) - at - 11);
		EXPECT_EQ(states, c.states) << c.what;
	}

	a = run("<tmd:GetRelayOutputs/>");
	EXPECT_NE(a.text.find("<tmd:RelayOutputs token=\"RelayOutput1\"><tt:Properties><tt:Mode>Monostable</tt:Mode>"
			      "<tt:DelayTime>PT5S</tt:DelayTime><tt:IdleState>closed</tt:IdleState>"),
		  std::string::npos)
		<< a.text;
	// With a token the answer holds that relay's options alone; without one, as in the next
	// request, those of both relays.
	a = run("<tmd:GetRelayOutputOptions><tmd:RelayOutputToken>RelayOutput2</tmd:RelayOutputToken>"
		"</tmd:GetRelayOutputOptions>");
	EXPECT_EQ(count(a.text, "<tmd:RelayOutputOptions "), 1) << a.text;
	EXPECT_NE(a.text.find("token=\"RelayOutput2\""), std::string::npos);
	a = run("<tmd:GetRelayOutputOptions/>");
	EXPECT_EQ(count(a.text, "<tmd:RelayOutputOptions "), 2) << a.text;
	/* A rebuild brings the relays' first settings back. */
	onvif_media_data_init();
	a = run("<tmd:GetRelayOutputs/>");
	// RelayOutput1 was set to Monostable with PT5S above. Finding the first settings twice shows
	// that it lost them in the rebuild.
	EXPECT_EQ(count(a.text, "<tt:Mode>Bistable</tt:Mode><tt:DelayTime>PT10S</tt:DelayTime>"), 2) << a.text;
}

// Lists, capabilities and topics tell the inputs and relays the model has.
TEST_F(OnvifEvents, InputsAndRelaysAsManyAsTheModelHas)
{
	struct model_case {
		const char *inputs, *relays;
		int32_t listed_inputs, listed_relays;
	} cases[] = {
		{"4", "2", 4, 2}, {"1", "2", 1, 2}, {"6", "1", 6, 1}, {"12", "0", 8, 0}, {"0", "0", 0, 0},
	};
	for (const model_case &c : cases) {
		map_store::values["FEATURE_MAX_DIGITAL_INPUT"] = c.inputs;
		map_store::values["FEATURE_MAX_DIGITAL_OUTPUT"] = c.relays;
		// The feature keys alone change nothing already built, so the store is attached and the
		// media data built again for each model.
		attach(&k_store);
		onvif_media_data_init();
		const std::string what = std::string(c.inputs) + " inputs, " + c.relays + " relays";
		answer a = run("<tmd:GetDigitalInputs/>");
		EXPECT_EQ(count(a.text, "<tmd:DigitalInputs token=\"IO_Input"), c.listed_inputs) << what << a.text;
		// Slots beyond the model's count must be left out of the list, not written with an empty
		// token.
		EXPECT_EQ(count(a.text, "token=\"\""), 0) << what << a.text;
		a = run("<tmd:GetRelayOutputs/>");
		EXPECT_EQ(count(a.text, "<tmd:RelayOutputs token=\"RelayOutput"), c.listed_relays) << what << a.text;
		EXPECT_EQ(count(a.text, "token=\"\""), 0) << what << a.text;
		a = run("<tmd:GetRelayOutputOptions/>");
		EXPECT_EQ(count(a.text, "<tmd:RelayOutputOptions token=\"RelayOutput"), c.listed_relays) << what;
		a = run("<tds:GetCapabilities><tds:Category>All</tds:Category></tds:GetCapabilities>");
		// The text includes what follows each number, so a count of 1 is not satisfied by 12 or
		// another number that begins with the same digit.
		EXPECT_NE(a.text.find("<tt:InputConnectors>" + std::to_string(c.listed_inputs) +
				      "</tt:InputConnectors><tt:RelayOutputs>" + std::to_string(c.listed_relays) + "<"),
			  std::string::npos)
			<< what << a.text;
		a = run("<tev:GetEventProperties/>");
		EXPECT_EQ(count(a.text, "<DigitalInput "), c.listed_inputs > 0 ? 1 : 0) << what;
		EXPECT_EQ(count(a.text, "<Relay "), c.listed_relays > 0 ? 1 : 0) << what;
		// The Trigger group must go when both topics are missing, or an empty node would be left
		// in the topic tree.
		EXPECT_EQ(count(a.text, "<Trigger>"), c.listed_inputs + c.listed_relays > 0 ? 1 : 0) << what;
	}
}

TEST_F(OnvifEvents, RequestsWithoutAnActionElement)
{
	// The handlers are called directly, since a request without an action element could not be led
	// to one by its name. Each must notice that its element is missing before it reads any
	// parameter.
	struct row {
		soap_action_handler handler;
	} rows[] = {{Onvif_CreatePullPointSubscription}, {Onvif_Subscribe}, {Onvif_Renew},
		    {Onvif_SetSynchronizationPoint}, {Onvif_PullMessages}, {Onvif_SetRelayOutputState},
		    {Onvif_SetRelayOutputSettings}, {Onvif_SetDigitalInputConfgurations}};
	const char body[] = "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body/></s:Envelope>";
	soap_document doc;
	// The length leaves out the terminating zero. The assert stops the test if this fails, as the
	// handlers share this one document.
	ASSERT_TRUE(doc.parse(body, sizeof body - 1));
	for (const row &r : rows)
		EXPECT_EQ(soap_fixture::run_handler(r.handler, doc).result, ONVIF_FAULT_MustUnderstand);
}

namespace {

/* One action sent to a subscription's own address (its "type" parameter). */
answer run_at(const std::string &type, const std::string &action)
{
	auto request = std::make_unique<parser_data>();
	request->store = inip_init(nullptr);
	// The subscription's address arrives as the GET parameter "type", so it is stored in the
	// request where a parsed query would have left it. The length is passed along, and an empty
	// type is stored with length 0.
	inip_set_value(request->store, "GET", "type", type.c_str(), static_cast<int32_t>(type.size()));
	const std::string body = "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
				 "xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\" "
				 "xmlns:tev=\"http://www.onvif.org/ver10/events/wsdl\"><s:Body>" +
				 action + "</s:Body></s:Envelope>";
	std::string reply;
	const int32_t r =
		soap_process(nullptr, request.get(), body.c_str(), body.size() + 1, &reply, ONVIF_LEVEL_OPERATOR);
	// The store is freed after soap_process has read the type from it; the smart pointer owns the
	// request, not the store created for it.
	inip_free(request->store);
	return {r, reply};
}



// A zero timeout asks for an answer at once, so a pull does not hold up the test.
const char k_pull[] = "<tev:PullMessages><tev:Timeout>PT0S</tev:Timeout><tev:MessageLimit>10</tev:MessageLimit>"
		      "</tev:PullMessages>";

} // namespace

// A subscription address that names no live subscription (never made, a
// wrong key, no key, or the wrong kind) is a fault to PullMessages, Renew and
// Unsubscribe, not an empty success. The ends by Unsubscribe and by term are
// in the events board suite, where the event queues run.
TEST_F(OnvifEvents, AbsentSubscriptionsAreFaults)
{
	// Each address is tried with each action, fifteen requests in all. The push address is there
	// for PullMessages too, which belongs to the other kind, and the last two name no kind at all.
	const char *const types[] = {"pullpoint0.00000000000000000000000000000000", "pullpoint7",
				     "subscribe3.0123456789abcdef0123456789abcdef", "nothing", ""};
	const char *const actions[] = {k_pull, "<wsnt:Renew><wsnt:TerminationTime>PT60S</wsnt:TerminationTime></wsnt:Renew>",
				       "<wsnt:Unsubscribe/>"};
	for (const char *type : types)
		for (const char *action : actions)
			EXPECT_EQ(run_at(type, action).result, ONVIF_FAULT_ResourceUnknown) << type << " " << action;
}
