/*
 * onvif_event_topic.cpp - the event topic table, its description for
 * GetEventProperties, and the subscription filters.
 *
 * Sections: the table; descriptions; filters.
 */
#include "onvif/onvif_event_topic.h"

#include <cstring>
#include <mutex>

#include "onvif/onvif_service.h"
#include "onvif/soap_reply.h"

namespace {

/* ================================ the table ================================ */

std::mutex g_table_lock;
// Guarded by g_table_lock. The used entries stand packed from index 0 and the first one with an
// empty root ends the list: each loop over a topic set stops there, so a gap would hide the
// entries behind it.
onvif_topic_set g_table;

/* One row of the builder: items written as "name:type=value"; an element
 * item is marked with a trailing '!'. */
struct topic_row {
	// The key that ties a queued change to its topic: a change yields messages only for entries
	// with an equal trigger type. It also picks the form of the body and of the description.
	int32_t trigger_type;
	// Must not be empty, as an empty root marks the end of the table. It must also equal one of
	// the roots in Onvif_GetEventProperties, or the topic is missing from that answer.
	const char *root;
	// Becomes an element name in the topic's description, so it has to be a valid XML name.
	const char *name;
	// The text that AddFilter searches and that messages carry as their topic.
	const char *path;
	const char *source[2][3]; /* name, type, value */
	const char *data[2][3];
	int32_t data_element; /* 1: the second data item is an element */
	const char *is_property;
};

// Initializers follow the field order of topic_row. An empty pair of braces leaves three null
// pointers, which make_item turns into an unused item; an empty string as the value is something
// else, an item that exists but has no value yet. Row order is table order, and so the order in
// which initial messages go out.
const topic_row k_fixed_rows[] = {
	{ONVIF_TRIGGER_MOTION, "tns1:VideoSource", "MotionAlarm", "tns1:VideoSource/MotionAlarm",
	 {{"Source", "tt:ReferenceToken", "vsc0"}, {}}, {{"State", "xsd:boolean", "0"}, {}}, 0, "true"},
	{ONVIF_TRIGGER_TAMPERING, "tns1:VideoSource", "ImagingService",
	 "tns1:VideoSource/GlobalSceneChange/ImagingService", {{"Source", "tt:ReferenceToken", "vsc0"}, {}},
	 {{"State", "xsd:boolean", "0"}, {}}, 0, "true"},
	{ONVIF_TRIGGER_PROFILE_CHANGED, "tns1:Media", "ProfileChanged", "tns1:Media/ProfileChanged", {{}, {}},
	 {{"Token", "tt:ReferenceToken", "profile0"}, {}}, 0, "false"},
	{ONVIF_TRIGGER_CONFIG_CHANGED, "tns1:Media", "ConfigurationChanged", "tns1:Media/ConfigurationChanged",
	 {{"Token", "tt:ReferenceToken", "profile0"}, {}}, {{"Type", "xsd:string", "VideoSource"}, {}}, 0, "false"},
	{ONVIF_TRIGGER_RECORDING_STATE, "tns1:RecordingHistory", "State", "tns1:RecordingHistory/Recording/State",
	 {{"RecordingToken", "tt:ReferenceToken", ""}, {}}, {{"IsRecording", "xsd:boolean", "false"}, {}}, 0, "true"},
	{ONVIF_TRIGGER_TRACK_STATE, "tns1:RecordingHistory", "State", "tns1:RecordingHistory/Track/State",
	 {{"RecordingToken", "tt:ReferenceToken", ""}, {"Track", "tt:ReferenceToken", ""}},
	 {{"IsDataPresent", "xsd:boolean", "false"}, {}}, 0, "true"},
	{ONVIF_TRIGGER_JOB_STATE, "tns1:RecordingConfig", "JobState", "tns1:RecordingConfig/JobState",
	 {{"RecordingJobToken", "tt:RecordingJobReference", "rc_job1"}, {}},
	 {{"State", "xsd:string", "Idle"}, {"Information", "tt:RecordingJobStateInformation", "0"}}, 1, "true"},
	{ONVIF_TRIGGER_RECORDING_CONFIG, "tns1:RecordingConfig", "RecordingConfiguration",
	 "tns1:RecordingConfig/RecordingConfiguration", {{"RecordingToken", "tt:RecordingReference", "RecordingToken1"}, {}},
	 {{"Configuration", "tt:RecordingConfiguration", ""}, {}}, -1, "false"},
	{ONVIF_TRIGGER_TRACK_CONFIG, "tns1:RecordingConfig", "TrackConfiguration",
	 "tns1:RecordingConfig/TrackConfiguration",
	 {{"RecordingToken", "tt:RecordingReference", "RecordingToken1"}, {"TrackToken", "tt:TrackReference", "video_track"}},
	 {{"Configuration", "tt:TrackConfiguration", ""}, {}}, -1, "false"},
	{ONVIF_TRIGGER_JOB_CONFIG, "tns1:RecordingConfig", "RecordingJobConfiguration",
	 "tns1:RecordingConfig/RecordingJobConfiguration",
	 {{"RecordingJobToken", "tt:RecordingJobReference", "rc_job1"}, {}},
	 {{"Configuration", "tt:RecordingJobConfiguration", ""}, {}}, -1, "false"},
};

/* The inputs' and the relays' topics, each there when the model has any.
 * One topic serves all inputs, one all relays: each message names its own
 * input or relay (onvif_event_message.cpp), so the rows leave the token
 * open. A content filter on a token narrows the topic to that one. */
struct point_row {
	// Called each time build runs, so a topic appears or goes according to the count at that
	// moment.
	int32_t (*count)();
	topic_row row;
};

const point_row k_point_rows[] = {
	{onvif_feature_max_digital_input,
	 {ONVIF_TRIGGER_DIGITAL_INPUT, "tns1:Device", "DigitalInput", "tns1:Device/Trigger/DigitalInput",
	  {{"InputToken", "tt:ReferenceToken", ""}, {}}, {{"LogicalState", "xsd:boolean", "0"}, {}}, 0, "true"}},
	{onvif_feature_max_digital_output,
	 {ONVIF_TRIGGER_RELAY, "tns1:Device", "Relay", "tns1:Device/Trigger/Relay",
	  {{"RelayToken", "tt:ReferenceToken", ""}, {}}, {{"LogicalState", "tt:RelayLogicalState", "0"}, {}}, 0,
	  "true"}},
};

// Turns three row fields into an item. An unused item comes back with its default, empty name,
// which is how items_part and the message bodies tell that there is nothing to write.
onvif_topic_item make_item(const char *const fields[3])
{
	onvif_topic_item item;
	// A std::string must not be assigned from a null pointer, so an unused item leaves before the
	// copies below.
	if (!fields[0])
		return item;
	item.name = fields[0];
	item.type = fields[1];
	item.value = fields[2];
	// Initial messages read their state from current_value, so it starts as the row's value: "0"
	// and "false" both give state 0.
	item.current_value = item.value;
	return item;
}

// A fresh entry is enabled and selected, so a topic set that no filter has touched delivers each
// of its topics.
onvif_topic_entry make_entry(const topic_row &row)
{
	onvif_topic_entry e;
	e.enabled = 1;
	e.selected = 1;
	e.trigger_type = row.trigger_type;
	e.root = row.root;
	e.name = row.name;
	e.path = row.path;
	e.is_property = row.is_property;
	for (int i = 0; i < 2; i++) {
		e.source[i] = make_item(row.source[i]);
		e.data[i] = make_item(row.data[i]);
	}
	/* -1: the first data item is an element (the configurations);
	 * 1: the second one (a job's state information). */
	if (row.data_element < 0)
		e.data[0].is_element = 1;
	else if (row.data_element > 0)
		e.data[1].is_element = 1;
	return e;
}

// Clears the first ONVIF_TOPIC_BUILT entries, then packs the rows from index 0. With relays but no
// inputs, the ten fixed rows take 0 to 9 and the relay topic takes 10, leaving no gap that would
// end the list early. All rows together need twelve places, so a new row needs room in
// ONVIF_TOPIC_BUILT as well.
void build(onvif_topic_set &t)
{
	for (int i = 0; i < ONVIF_TOPIC_BUILT; i++)
		t[i] = onvif_topic_entry{};
	int n = 0;
	for (const topic_row &row : k_fixed_rows)
		t[n++] = make_entry(row);
	for (const point_row &p : k_point_rows)
		if (p.count() > 0)
			t[n++] = make_entry(p.row);
}

/* ================================ descriptions ================================ */

std::string item_description(const onvif_topic_item &item, bool element)
{
	return std::string("<tt:") + (element ? "ElementItemDescription" : "SimpleItemDescription") + " Name=\"" +
	       item.name + "\" Type=\"" + item.type + "\" />";
}

// Writes the Source or Data part of a description. The first item decides: when its name is empty
// the whole part is left out, as for the profile change's Source, so a second item must not be
// filled without the first.
std::string items_part(const char *tag, const std::array<onvif_topic_item, 2> &items)
{
	if (items[0].name.empty())
		return "";
	std::string s = std::string("<tt:") + tag + ">" + item_description(items[0], items[0].is_element != 0);
	if (!items[1].name.empty())
		s += item_description(items[1], items[1].is_element != 0);
	return s + "</tt:" + tag + ">";
}

} // namespace

// Builds in a copy and takes the lock only to put the result in place, so readers see either the
// old table or the new one, and the count functions run without the lock. The lock must not be
// held around onvif_topic_table_copy, which takes the same non-recursive mutex.
void onvif_event_topic_table_init()
{
	onvif_topic_set fresh = onvif_topic_table_copy();
	build(fresh);
	std::lock_guard guard(g_table_lock);
	g_table = std::move(fresh);
}

// Returns by value: the caller may filter and mark its copy without the lock, and later changes to
// the table do not reach it.
onvif_topic_set onvif_topic_table_copy()
{
	std::lock_guard guard(g_table_lock);
	return g_table;
}

// Changes the shared table only; copies taken earlier keep their own mark. Without an input topic
// in the table nothing happens.
void onvif_topic_enable_digital_input()
{
	std::lock_guard guard(g_table_lock);
	for (onvif_topic_entry &e : g_table) {
		if (e.root.empty())
			break;
		if (e.name.find("DigitalInput") != std::string::npos) {
			e.enabled = 1;
			break;
		}
	}
}

// Nests the message description in the topic's own element and, for paths of three levels, in the
// middle one. The recording state's path, for example, gives State inside Recording, and the
// caller adds the RecordingHistory root around it.
std::string onvif_event_topic_description(const onvif_topic_entry &e)
{
	std::string message = "<tt:MessageDescription IsProperty=\"" + e.is_property + "\">" +
			      items_part("Source", e.source) + items_part("Data", e.data) + "</tt:MessageDescription>";
	// Points into the entry's own string, so it holds only while the entry is unchanged.
	const char *name = e.name.c_str();
	switch (e.trigger_type) {
	case ONVIF_TRIGGER_DIGITAL_INPUT: case ONVIF_TRIGGER_RELAY: case ONVIF_TRIGGER_MOTION:
	case ONVIF_TRIGGER_PROFILE_CHANGED: case ONVIF_TRIGGER_CONFIG_CHANGED: case ONVIF_TRIGGER_JOB_STATE:
	case ONVIF_TRIGGER_RECORDING_CONFIG: case ONVIF_TRIGGER_TRACK_CONFIG: case ONVIF_TRIGGER_JOB_CONFIG:
	case ONVIF_TRIGGER_TAMPERING: case ONVIF_TRIGGER_RECORDING_STATE: case ONVIF_TRIGGER_TRACK_STATE:
		break;
	default:
		name = "Trigger";
	}
	std::string topic = std::string("<") + name + " wstop:topic=\"true\">" + message + "</" + name + ">";
	std::string out;
	switch (e.trigger_type) {
	case ONVIF_TRIGGER_TAMPERING:
		out = "<GlobalSceneChange wstop:topic=\"false\">" + topic + "</GlobalSceneChange>";
		break;
	case ONVIF_TRIGGER_RECORDING_STATE:
		out = "<Recording wstop:topic=\"false\">" + topic + "</Recording>";
		break;
	case ONVIF_TRIGGER_TRACK_STATE:
		out = "<Track wstop:topic=\"false\">" + topic + "</Track>";
		break;
	case ONVIF_TRIGGER_DIGITAL_INPUT: case ONVIF_TRIGGER_RELAY:
		out = "<Trigger>" + topic + "</Trigger>";
		break;
	// Paths of two levels, such as tns1:Media/ProfileChanged, need no middle element.
	default:
		out = topic;
	}
	return out.substr(0, 1024);
}

int32_t Onvif_GetEventProperties(soap_call &call)
{
	/* Every group a subscription can deliver, the recording history too. */
	static const char *const roots[] = {"tns1:VideoSource", "tns1:Device", "tns1:Media", "tns1:RecordingConfig",
					    "tns1:RecordingHistory"};
	constexpr int k_groups = sizeof roots / sizeof roots[0];
	std::string groups[k_groups];
	// The xsd namespace is declared on groups 3 and 4, the two recording roots. This goes by
	// position, so a root inserted before them shifts the declaration to the wrong group.
	for (int g = 0; g < k_groups; g++)
		groups[g] = std::string("<") + roots[g] + " wstop:topic=\"false\"" +
			    (g >= 3 ? " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"" : "") + ">";
	// Working on a copy keeps the table lock free while the text is put together.
	const onvif_topic_set table = onvif_topic_table_copy();
	for (const onvif_topic_entry &e : table) {
		if (e.root.empty())
			break;
		if (e.enabled != 1)
			continue;
		for (int g = 0; g < k_groups; g++)
			if (e.root == roots[g])
				groups[g] += onvif_event_topic_description(e);
	}
	std::string set;
	// Joining works only for Trigger elements that directly follow each other. The input and relay
	// rows are neighbours at the end of the table, so their descriptions do; a tns1:Device topic
	// placed between them would leave two Trigger nodes.
	for (int g = 0; g < k_groups; g++) {
		/* The input and relay topics share one Trigger node: a topic
		 * tree names each branch once. */
		for (size_t at; (at = groups[g].find("</Trigger><Trigger>")) != std::string::npos;)
			groups[g].erase(at, sizeof "</Trigger><Trigger>" - 1);
		set += groups[g] + "</" + roots[g] + ">";
	}
	call.reply.raw(
		"<tev:GetEventPropertiesResponse>"
		"<tev:TopicNamespaceLocation>http://www.onvif.org/onvif/ver10/topics/topicns.xml</tev:TopicNamespaceLocation>"
		"<wsnt:FixedTopicSet>true</wsnt:FixedTopicSet>"
		"<wstop:TopicSet>" + set + "</wstop:TopicSet>"
		"<wsnt:TopicExpressionDialect>http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet</wsnt:TopicExpressionDialect>"
		"<wsnt:TopicExpressionDialect>http://docs.oasis-open.org/wsn/t-1/TopicExpression/Concrete</wsnt:TopicExpressionDialect>"
		"<tev:MessageContentFilterDialect>http://www.onvif.org/ver10/tev/messageContentFilter/ItemFilter</tev:MessageContentFilterDialect>"
		"<tev:MessageContentSchemaLocation>http://www.onvif.org/onvif/ver10/schema/onvif.xsd</tev:MessageContentSchemaLocation>"
		"</tev:GetEventPropertiesResponse>");
	return SOAP_OK_EVENT_PROPERTIES;
}

/* ================================ filters ================================ */

int32_t AddFilter(std::string_view expression, onvif_topic_set &topics)
{
	// The views below point into the caller's text and are used only within this call. At most 511
	// characters of the expression count, and 127 of each alternative.
	expression = expression.substr(0, 511);
	std::string_view alternatives[ONVIF_TOPIC_ALTERNATIVES];
	int count = 0;
	while (count < ONVIF_TOPIC_ALTERNATIVES) {
		size_t bar = expression.find('|');
		std::string_view alt = expression.substr(0, bar);
		// The subtree mark is cut off because matching is by substring anyway:
		// "tns1:Device/Trigger//." becomes "tns1:Device/Trigger", which is found in both the
		// input's and the relay's path.
		size_t cut = alt.find("//.");
		if (cut != std::string_view::npos)
			alt = alt.substr(0, cut);
		alternatives[count++] = alt.substr(0, 127);
		if (bar == std::string_view::npos)
			break;
		expression.remove_prefix(bar + 1);
	}
	for (onvif_topic_entry &e : topics) {
		if (e.root.empty())
			break;
		// Selection starts anew with each call, so a second expression replaces the first instead
		// of adding to it. Disabled topics end up unselected whatever the expression says.
		e.selected = 0;
		if (e.enabled != 1)
			continue;
		for (int i = 0; i < count; i++)
			if (e.path.find(alternatives[i]) != std::string::npos)
				e.selected = 1;
	}
	// The result is 0 even when no topic matched; only the selected marks tell.
	return 0;
}

namespace {

/* The text from skip characters past key up to the next double quote. */
bool quoted_after(std::string_view filter, std::string_view key, size_t skip, std::string *out)
{
	// Takes the first occurrence of key. skip covers the key and its opening quote: 6 for the five
	// characters of "Name=" plus one, 7 for "Value=". Without a closing quote the text runs to the
	// end of the filter, and in either case it stops at 127 characters.
	size_t at = filter.find(key);
	if (at == std::string_view::npos || at + skip > filter.size())
		return false;
	std::string_view rest = filter.substr(at + skip);
	*out = std::string(rest.substr(0, std::min<size_t>(rest.find('"'), 127)));
	return true;
}

} // namespace

// Gives both texts or neither: if one is absent, the other is cleared too, so a caller never sees
// half a pair.
int32_t FindMessageContent(std::string *name, std::string *value, std::string_view filter)
{
	name->clear();
	value->clear();
	bool has_name = quoted_after(filter, "Name=", 6, name);
	bool has_value = quoted_after(filter, "Value=", 7, value);
	if (has_name && has_value)
		return 1;
	name->clear();
	value->clear();
	return 0;
}

bool onvif_topic_is_per_point(const onvif_topic_entry &entry)
{
	return entry.trigger_type == ONVIF_TRIGGER_DIGITAL_INPUT || entry.trigger_type == ONVIF_TRIGGER_RELAY;
}

// Compares the first source item only and sets the mark without regard to its earlier value, so
// the order of this call and AddFilter matters. For example, "Source" with "vsc0" keeps the motion
// and tampering topics and unselects the other enabled ones.
void onvif_topic_apply_content(onvif_topic_set &topics, const std::string &name, const std::string &value)
{
	for (onvif_topic_entry &e : topics) {
		if (e.root.empty())
			break;
		if (e.enabled != 1)
			continue;
		if (onvif_topic_is_per_point(e)) {
			/* The input's or relay's topic keeps the one the filter names. */
			e.selected = e.source[0].name == name && !value.empty() ? 1 : 0;
			// onvif_event_body later compares this value with each point's token and gives no
			// message for the others. The token is not checked here: an unknown one leaves the
			// topic selected but silent.
			if (e.selected)
				e.source[0].value = value;
			continue;
		}
		e.selected = e.source[0].name == name && e.source[0].value == value ? 1 : 0;
	}
}
