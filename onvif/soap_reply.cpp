/*
 * soap_reply.cpp - the fault table, envelope and reply writers.
 *
 * Sections: tables; escaping; writers; senders.
 */
#include "onvif/soap_reply.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "common_functions/common_log.h"
#include "component/media/protocol_http.h"

/* ================================ tables ================================ */

#define ONVIF_NS "http://www.onvif.org"

// Each row holds the code, the SOAP fault value, two nested subcodes, the reason and the detail.
// The value also sets the HTTP status in soap_fault_http_status. The texts go into the fault
// without escaping, so a new row must not contain bare markup characters. Both subcodes must be
// filled to be sent: the SubscribeCreationFailed row leaves them empty and gets no Subcode
// element. Rows are found by code, so their order is free.
const soap_fault_entry soap_fault_table[] = {
	{0, "", "", "", "",
	 ""},
	{ONVIF_FAULT_DataEncodingUnknown, "DataEncodingUnknown", "DataEncodingUnknown", "DataEncodingUnknown", "Unsupported SOAP data encoding",
	 "SOAP header block or SOAP body child element information item is scoped with data encoding that is not supported by the device ."},
	{ONVIF_FAULT_MustUnderstand, "MustUnderstand", "MustUnderstand", "MustUnderstand", "SOAP header blocks not understood",
	 "One or more mandatory SOAP header blocks were not understood."},
	{ONVIF_FAULT_NoSuchService, "Receiver", "ActionNotSupported", "NoSuchService", "NoSuchService",
	 "The requested WSDL service category is not supported by the device."},
	{ONVIF_FAULT_EmptyScope, "Receiver", "Action", "EmptyScope", "EmptyScope",
	 "Scope list is empty."},
	{ONVIF_FAULT_InvalidTimeZone, "Sender", "InvalidArgVal", "InvalidTimeZone", "InvalidTimeZone",
	 "An invalid time zone was specified."},
	{ONVIF_FAULT_InvalidDateTime, "Sender", "InvalidArgVal", "InvalidDateTime", "InvalidDateTime",
	 "An invalid date or time was specified."},
	{ONVIF_FAULT_InvalidGatewayAddress, "Sender", "InvalidArgVal", "InvalidGatewayAddress", "InvalidGatewayAddress",
	 "The supplied gateway address was invalid."},
	{ONVIF_FAULT_InvalidNetworkInterface, "Sender", "InvalidArgVal", "InvalidNetworkInterface", "InvalidNetworkInterface",
	 "The supplied network interface token does not exist."},
	{ONVIF_FAULT_InvalidMtuValue, "Sender", "InvalidArgVal", "InvalidMtuValue", "InvalidMtuValue",
	 "The MTU value is invalid."},
	{ONVIF_FAULT_InvalidInterfaceSpeed, "Sender", "InvalidArgVal", "InvalidInterfaceSpeed", "InvalidInterfaceSpeed",
	 "The suggested speed is not supported."},
	{ONVIF_FAULT_InvalidInterfaceType, "Sender", "InvalidArgVal", "InvalidInterfaceType", "InvalidInterfaceType",
	 "The suggested network interface type is not supported."},
	{ONVIF_FAULT_InvalidIPv4Address, "Sender", "InvalidArgVal", "InvalidIPv4Address", "InvalidIPv4Address",
	 "The suggested IPv4 address is invalid."},
	{ONVIF_FAULT_InvalidIPv6Address, "Sender", "InvalidArgVal", "InvalidIPv6Address", "InvalidIPv6Address",
	 "The suggested IPv6 address is invalid."},
	{ONVIF_FAULT_InvalidHostname, "Sender", "InvalidArgVal", "InvalidHostname", "InvalidHostname",
	 "The requested hostname cannot be accepted by the NVT."},
	{ONVIF_FAULT_ServiceNotSupported, "Sender", "InvalidArgVal", "ServiceNotSupported", "ServiceNotSupported",
	 "The supplied network service is not supported."},
	{ONVIF_FAULT_UsernameClash, "Sender", "OperationProhibited", "UsernameClash", "UsernameClash",
	 "Username already exists."},
	{ONVIF_FAULT_PasswordTooLong, "Sender", "OperationProhibited", "PasswordTooLong", "PasswordTooLong",
	 "The password is too long."},
	{ONVIF_FAULT_UsernameTooLong, "Sender", "OperationProhibited", "UsernameTooLong", "UsernameTooLong",
	 "The username is too long."},
	{ONVIF_FAULT_PasswordTooWeak, "Sender", "OperationProhibited", "PasswordTooWeak", "PasswordTooWeak",
	 "Too weak password."},
	{ONVIF_FAULT_TooManyUsers, "Sender", "Action", "TooManyUsers", "TooManyUsers",
	 "Maximum number of supported users exceeded."},
	{ONVIF_FAULT_UsernameMissing, "Sender", "InvalidArgVal", "UsernameMissing", "UsernameMissing",
	 "Username not recognized."},
	{ONVIF_FAULT_FixedUser, "Sender", "InvalidArgVal", "FixedUser", "FixedUser",
	 "Username may not be deleted."},
	{ONVIF_FAULT_NoSource, "Sender", "InvalidArgVal", "NoSource", "NoSource",
	 "The requested VideoSource does not exist."},
	{ONVIF_FAULT_NoEntity, "Sender", "InvalidArgVal", "NoEntity", "NoEntity",
	 "No such PTZNode on the NVT."},
	{ONVIF_FAULT_InvalidPosition, "Sender", "InvalidArgVal", "InvalidPosition", "InvalidPosition",
	 "The requested position is out of bounds."},
	{ONVIF_FAULT_PTZNotSupported, "Receiver", "ActionNotSupported", "PTZNotSupported", "PTZNotSupported",
	 "PTZ is not supported by the NVT."},
	{ONVIF_FAULT_NoProfile, "Sender", "InvalidArgVal", "NoProfile", "NoProfile",
	 "The requested profile token does not exist."},
	{ONVIF_FAULT_ProfileExists, "Sender", "InvalidArgVal", "ProfileExists", "ProfileExists",
	 "A profile with the token ProfileToken already exists."},
	{ONVIF_FAULT_MaxNVTProfiles, "Receiver", "Action", "MaxNVTProfiles", "MaxNVTProfiles",
	 "The maximum number of supported profiles supported by the device has been reached."},
	{ONVIF_FAULT_NullProfile, "Receiver", "Action", "NullProfile", "NullProfile",
	 "The profile token null."},
	{ONVIF_FAULT_DeletionOfFixedProfile, "Sender", "Action", "DeletionOfFixedProfile", "DeletionOfFixedProfile",
	 "The fixed Profile cannot be deleted."},
	{ONVIF_FAULT_NoConfig, "Sender", "InvalidArgVal", "NoConfig", "NoConfig",
	 "The requested configuration does not exist."},
	{ONVIF_FAULT_NoVideoSourceConfig, "Sender", "InvalidArgVal", "NoConfig", "NoConfig",
	 "The VideoSourceConfiguration indicated by the ConfigurationToken does not exist."},
	{ONVIF_FAULT_ConfigModify, "Sender", "InvalidArgVal", "ConfigModify", "ConfigModify",
	 "The configuration parameters are not possible to set."},
	{ONVIF_FAULT_ConfigurationConflict, "Receiver", "Action", "ConfigurationConflict", "ConfigurationConflict",
	 "Other configurations of the media profile conflicts with the one to add and adding it would cause a conflicting media profile."},
	{ONVIF_FAULT_InvalidStreamSetup, "Sender", "InvalidArgVal", "InvalidStreamSetup", "InvalidStreamSetup",
	 "The StreamType or Transport asked for in StreamSetup is not supported."},
	{ONVIF_FAULT_StreamConflict, "Sender", "OperationProhibited", "StreamConflict", "StreamConflict",
	 "The StreamType or Transport asked for in StreamSetup conflicts with other streams."},
	{ONVIF_FAULT_IncompleteConfiguration, "Receiver", "Action", "IncompleteConfiguration", "IncompleteConfiguration",
	 "The specified media profile does contain either unused sources or encoder configurations without a corresponding source."},
	{ONVIF_FAULT_InvalidMulticastSettings, "Sender", "InvalidArgVal", "InvalidMulticastSettings", "InvalidMulticastSettings",
	 "Not all configurations are configured for multicast."},
	{ONVIF_FAULT_NotAuthorized, "Sender", "NotAuthorized", "NotAuthorized", "Sender not Authorized",
	 "The security token could not be authenticated or authorized."},
	{ONVIF_FAULT_ActionNotSupported, "Receiver", "ActionNotSupported", "ActionNotSupported", "Optional Action Not Implemented",
	 "The requested action is optional and is not implemented by the device."},
	{ONVIF_FAULT_NoContent, "Receiver", "Action", "NoContent", "No Conetnt",
	 "No request content received."},
	{ONVIF_FAULT_AudioNotSupported, "Sender", "ActionNotSupported", "AudioNotSupported", "NVT does not support audio.",
	 "NVT does not support audio."},
	{ONVIF_FAULT_SettingsInvalid, "Sender", "InvalidArgVal", "SettingsInvalid", "SettingsInvalid",
	 "The configuration parameters are not possible to set."},
	{ONVIF_FAULT_MaxOSDs, "Receiver", "Action", "MaxOSDs", "MaxOSDs",
	 "The maximum number of supported OSDs by the specific VideoSourceConfiguration has been reached."},
	{ONVIF_FAULT_SubscribeCreationFailed, "Receiver", "", "", "SubscribeCreationFailedFault",
	 "SubscribeCreationFailedFault."},
	{ONVIF_FAULT_NoRecording, "Sender", "InvalidArgVal", "NoRecording", "NoRecording",
	 "The RecordingToken does not reference an existing recording."},
	{ONVIF_FAULT_NoRecordingJob, "Sender", "InvalidArgVal", "NoRecordingJob", "NoRecordingJob",
	 "The JobToken does not reference an existing job."},
	{ONVIF_FAULT_BadConfiguration, "Sender", "InvalidArgVal", "BadConfiguration", "BadConfiguration",
	 "The contents of the JobConfiguration are invalid."},
	{ONVIF_FAULT_NoTrack, "Sender", "InvalidArgVal", "NoTrack", "NoTrack",
	 "The TrackToken does not reference an existing track of the recording."},
	{ONVIF_FAULT_BadMode, "Sender", "InvalidArgVal", "BadMode", "BadMode",
	 "The Mode is invalid."},
	{ONVIF_FAULT_InvalidToken, "Sender", "InvalidArgVal", "InvalidToken", "InvalidToken",
	 "The RecordingToken is not valid."},
	{ONVIF_FAULT_ResourceProblem, "Receiver", "Action", "ResourceProblem", "ResourceProblem",
	 "Device is unable to create a new search session."},
	{ONVIF_FAULT_FixedScope, "Sender", "OperationProhibited", "FixedScope", "FixedScope",
	 "A fixed scope cannot be removed."},
	{ONVIF_FAULT_InvalidPresetName, "Sender", "InvalidArgVal", "InvalidPresetName", "InvalidPresetName",
	 "The preset name is longer than the camera keeps."},
	{ONVIF_FAULT_TooManyPresets, "Receiver", "Action", "TooManyPresets", "TooManyPresets",
	 "Every preset slot of the node is in use."},
	{ONVIF_FAULT_ResourceUnknown, "Sender", "InvalidArgVal", "ResourceUnknown", "ResourceUnknownFault",
	 "The subscription does not exist or has ended."},
	{ONVIF_FAULT_MaxRecordingJobs, "Receiver", "Action", "MaxRecordingJobs", "MaxRecordingJobs",
	 "Every recording job slot is in use."},
};
// Counts all rows, the one for code 0 included; fault_row uses it as its limit, as the table has
// no end mark.
const int32_t soap_fault_count = sizeof soap_fault_table / sizeof soap_fault_table[0];
// Adding or removing a row stops the build until this number is changed too, a reminder to keep
// the table and onvif_fault in step. It checks only the count: a code entered twice would pass,
// and the first row would win.
static_assert(sizeof soap_fault_table / sizeof soap_fault_table[0] == 59, "one row per onvif_fault");

namespace {

// One xmlns declaration of the envelope's start tag. Both texts are written as they stand, without
// escaping.
struct ns_decl {
	const char *prefix;
	const char *uri;
};

// Declared on every reply that is not a fault, so a handler can use these prefixes in its markup
// without declaring them. Some URIs appear under two prefixes, such as tev and tet or wsa and
// wsa5; to an XML parser the two mean the same, but each must stay as long as some markup writes
// it. The whole block has to fit the 4096-byte head in soap_send_reply, with the Action header
// after it.
const ns_decl k_main_block[] = {
	{"SOAP-ENV", "http://www.w3.org/2003/05/soap-envelope"},
	{"SOAP-ENC", "http://www.w3.org/2003/05/soap-encoding"},
	{"xsi", "http://www.w3.org/2001/XMLSchema-instance"},
	{"xsd", "http://www.w3.org/2001/XMLSchema"},
	{"wsa", "http://www.w3.org/2005/08/addressing"},
	{"xm", "http://www.w3.org/2005/05/xmlmime"},
	{"tt", ONVIF_NS "/ver10/schema"},
	{"wsbf2", "http://docs.oasis-open.org/wsrf/bf-2"},
	{"wst1", "http://docs.oasis-open.org/wsn/t-1"},
	{"tds", ONVIF_NS "/ver10/device/wsdl"},
	{"tev", ONVIF_NS "/ver10/events/wsdl"},
	{"wsnt", "http://docs.oasis-open.org/wsn/b-2"},
	{"timg", ONVIF_NS "/ver20/imaging/wsdl"},
	{"tptz", ONVIF_NS "/ver20/ptz/wsdl"},
	{"wsaw", "http://www.w3.org/2006/05/addressing/wsdl"},
	{"tns1", ONVIF_NS "/ver10/topics"},
	{"tet", ONVIF_NS "/ver10/events/wsdl"},
	{"wstop", "http://docs.oasis-open.org/wsn/t-1"},
	{"wsa5", "http://www.w3.org/2005/08/addressing"},
	/* No element uses this prefix; a URI of our own keeps it declared. */
	{"tnsaxis", "urn:camd:event-topics:2009"},
	{"tmd", ONVIF_NS "/ver10/deviceIO/wsdl"},
	{"trv", ONVIF_NS "/ver10/receiver/wsdl"},
	{"trt", ONVIF_NS "/ver10/media/wsdl"},
	{"tr2", ONVIF_NS "/ver20/media/wsdl"},
	{"trc", ONVIF_NS "/ver10/recording/wsdl"},
	{"tse", ONVIF_NS "/ver10/search/wsdl"},
	{"trp", ONVIF_NS "/ver10/replay/wsdl"},
};

// The short list for faults: soap_write_fault_body writes its elements with SOAP-ENV and its
// subcodes with ter. Its xml:lang needs no row, since XML itself reserves the xml prefix.
const ns_decl k_fault_block[] = {
	{"SOAP-ENV", "http://www.w3.org/2003/05/soap-envelope"},
	{"ter", ONVIF_NS "/ver10/error"},
	{"xs", "http://www.w3.org/2000/10/XMLSchema"},
};

// Macros rather than constants, because the compiler joins neighbouring string literals only;
// action_of_kind builds its full texts this way, without any work at run time.
#define EVENTS_WSDL ONVIF_NS "/ver10/events/wsdl"
#define NOTIFY_WSDL "http://docs.oasis-open.org/wsn/bw-2"

/* The Action header of reply kinds 3..8 (kind 3 without mustUnderstand). */
const char *action_of_kind(int32_t kind)
{
	// onvif_request_handler reaches these kinds by adding 2 to the handler's result. For any other
	// kind the nullptr makes soap_write_envelope_head leave out the SOAP Header altogether.
	switch (kind) {
	case 3: return EVENTS_WSDL "/EventPortType/GetEventPropertiesResponse";
	case 4: return NOTIFY_WSDL "/SubscriptionManager/RenewResponse";
	case 5: return EVENTS_WSDL "/PullPointSubscription/SetSynchronizationPointResponse";
	case 6: return EVENTS_WSDL "/EventPortType/CreatePullPointSubscriptionResponse";
	case 7: return EVENTS_WSDL "/PullPointSubscription/PullMessagesResponse";
	case 8: return NOTIFY_WSDL "/SubscriptionManager/UnsubscribeResponse";
	default: return nullptr;
	}
}

// Returns a reference into the static table, so it stays valid and the caller has nothing to free.
// The first row with the code wins.
const soap_fault_entry &fault_row(int32_t code)
{
	for (int32_t i = 0; i < soap_fault_count; i++)
		if (soap_fault_table[i].code == code)
			return soap_fault_table[i];
	/* Handlers return only codes of the table; anything else is told as an
	 * action the device cannot do. */
	CAMD_LOG(CLOG_ERROR, "soap_send_fault, no fault row for code %d\n", code);
	// The call to itself ends after one step, because the table has a row for this code. Removing
	// that row would make it call itself without end.
	return fault_row(ONVIF_FAULT_ActionNotSupported);
}

// soap_send_reply both measures and sends these three, so a change to their text corrects the
// Content-Length by itself. They come to 15, 18 and 22 characters, the line ends included.
const char *const k_body_start = "<SOAP-ENV:Body>";
const char *const k_body_end = "</SOAP-ENV:Body>\r\n";
const char *const k_envelope_end = "</SOAP-ENV:Envelope>\r\n";

} // namespace

/* ================================ escaping ================================ */

std::string soap_xml_escape(std::string_view text)
{
	std::string out;
	// Enough when nothing needs escaping; each replaced character makes the text longer, and the
	// string then grows by itself.
	out.reserve(text.size());
	for (char c : text) {
		switch (c) {
		// Each input character is looked at once, so the & of an entity just written is not
		// escaped again. Text that comes in already escaped is, however: &lt; becomes &amp;lt;, so
		// callers must pass the plain value, once.
		case '&': out += "&amp;"; break;
		case '<': out += "&lt;"; break;
		case '>': out += "&gt;"; break;
		case '"': out += "&quot;"; break;
		case '\'': out += "&apos;"; break;
		// The cast matters where char is signed: bytes of UTF-8 letters from 0x80 up would be
		// negative there, count as below 0x20 and be dropped. The break inside leaves only the
		// switch, and the loop goes on with the next character.
		default:
			/* Control characters other than tab and line ends are not
			 * allowed in XML 1.0 at all: dropped. */
			if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r')
				break;
			out += c;
		}
	}
	return out;
}

/* ================================ writers ================================ */

int32_t soap_write_envelope_head(char *buffer, int32_t size, int32_t kind)
{
	// Without room for even the terminating NUL nothing is written, and the length is 0.
	if (!buffer || size <= 0)
		return 0;
	std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<SOAP-ENV:Envelope";
	// A generic lambda, because the two blocks are arrays of different lengths; taking them by
	// reference keeps the length that the range loop needs.
	auto add = [&head](const auto &block) {
		for (const ns_decl &d : block)
			head.append(" xmlns:").append(d.prefix).append("=\"").append(d.uri).append("\"");
	};
	if (kind == SOAP_KIND_FAULT)
		add(k_fault_block);
	else
		add(k_main_block);
	head += ">";
	// The Header has to stand before the Body, so it is written here, right after the start tag.
	// The wsa5 prefix it uses comes from k_main_block, which every kind with an action gets.
	if (const char *action = action_of_kind(kind)) {
		head += "<SOAP-ENV:Header>";
		head += kind == 3 ? "<wsa5:Action>" : "<wsa5:Action SOAP-ENV:mustUnderstand=\"true\">";
		head.append(action).append("</wsa5:Action>\r\n</SOAP-ENV:Header>\r\n");
	}
	// snprintf returns the length it wanted, not what it wrote. When that does not fit, size - 1
	// characters are in the buffer: a head of 50 with size 10 gives 9. soap_send_reply sends and
	// counts exactly this many bytes, so the result must match the buffer.
	return snprintf(buffer, static_cast<size_t>(size), "%s", head.c_str()) >= size ? size - 1
											 : static_cast<int32_t>(head.size());
}

int32_t soap_write_fault_body(int32_t code, char *buffer, int32_t size)
{
	if (!buffer || size <= 0)
		return 0;
	// An unknown code gets the ActionNotSupported row, so there is a fault to write in any case.
	const soap_fault_entry &f = fault_row(code);
	std::string sub;
	// The second subcode is nested inside the first, from general to specific:
	// ONVIF_FAULT_NoProfile gives the value Sender, within it ter:InvalidArgVal and within that
	// ter:NoProfile. With either one empty the whole element is left out, as an empty name behind
	// ter: would not be a valid value.
	if (f.subcode[0] && f.subcode2[0])
		sub = std::string("<SOAP-ENV:Subcode><SOAP-ENV:Value>ter:") + f.subcode +
		      "</SOAP-ENV:Value><SOAP-ENV:Subcode><SOAP-ENV:Value>ter:" + f.subcode2 +
		      "</SOAP-ENV:Value></SOAP-ENV:Subcode></SOAP-ENV:Subcode>";
	// Everything put in here comes from the fault table, nothing from the request, which is why no
	// value passes through soap_xml_escape.
	int n = snprintf(buffer, static_cast<size_t>(size),
			 "<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:%s</SOAP-ENV:Value>%s</SOAP-ENV:Code>"
			 "<SOAP-ENV:Reason><SOAP-ENV:Text xml:lang=\"en\">%s</SOAP-ENV:Text></SOAP-ENV:Reason>"
			 "<SOAP-ENV:Node>http://www.w3.org/2003/05/soap-envelope/node/ultimateReceiver</SOAP-ENV:Node>"
			 "<SOAP-ENV:Role>http://www.w3.org/2003/05/soap-envelope/role/ultimateReceiver</SOAP-ENV:Role>"
			 "<SOAP-ENV:Detail><SOAP-ENV:Text>%s</SOAP-ENV:Text></SOAP-ENV:Detail></SOAP-ENV:Fault>",
			 f.value, sub.c_str(), f.reason, f.detail);
	// The characters really in the buffer: 0 after an error, size - 1 when the text was cut.
	return n < 0 ? 0 : (n >= size ? size - 1 : n);
}

std::string soap_http_reply_header(int32_t length, int32_t status)
{
	char date[64];
	time_t now = time(nullptr);
	struct tm t {};
	// The _r form fills the caller's own struct; plain gmtime shares one among all threads, and
	// several workers may answer at once. HTTP dates are in GMT, whatever zone the camera is set
	// to.
	gmtime_r(&now, &t);
	strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &t);
	// The longest status text with a ten-digit length comes to about 170 characters, so 256 leaves
	// some room; a new header line has to fit in what is left, or the blank line at the end is cut
	// off.
	char header[256];
	snprintf(header, sizeof header,
		 "HTTP/1.0 %d %s\r\nServer: httpd\r\nDate: %s\r\nContent-Type: application/soap+xml; "
		 "charset=utf-8\r\nContent-Length: %d\r\n\r\n",
		 status, status == 400 ? "Bad Request" : status == 500 ? "Internal Server Error" : "OK", date, length);
	return header;
}

// The row's value decides, not the code: ONVIF_FAULT_NotAuthorized is a Sender fault and gives
// 400, ONVIF_FAULT_NoContent a Receiver fault and gives 500. MustUnderstand and
// DataEncodingUnknown are neither and give 500, as does an unknown code through its
// ActionNotSupported row.
int32_t soap_fault_http_status(int32_t code)
{
	/* SOAP 1.2 over HTTP: the client's mistakes are 400, all else 500. */
	return strcmp(fault_row(code).value, "Sender") == 0 ? 400 : 500;
}

/* ================================ senders ================================ */

int32_t soap_send_reply(connection_data *connection, int32_t kind, std::string_view body, int32_t status)
{
	if (!connection)
		return -1;
	char head[4096];
	int32_t head_length = soap_write_envelope_head(head, sizeof head, kind);
	const int32_t body_length = static_cast<int32_t>(body.size());
	// Must equal the bytes sent below, or the client waits for more or cuts the envelope short.
	// The three fixed parts add 55, so a head of 1500 and a body of 200 give 1755. This is why the
	// head is built before the HTTP header that goes out first.
	const int32_t length = head_length + body_length + static_cast<int32_t>(strlen(k_body_start) +
										 strlen(k_body_end) +
										 strlen(k_envelope_end));
	std::string header = soap_http_reply_header(length, status);
	// Collects the results of all sends: a single one other than 0 turns the answer into -1. The
	// later parts are still attempted after a failure.
	int32_t r = 0;
	r |= http_send(connection, header.data(), static_cast<int32_t>(header.size()));
	r |= http_send(connection, head, head_length);
	r |= http_send(connection, k_body_start, static_cast<int32_t>(strlen(k_body_start)));
	// An empty body skips its send and still leaves a complete envelope with an empty Body, as
	// onvif_request_handler sends when Content-Length is missing.
	if (body_length > 0)
		r |= http_send(connection, body.data(), body_length);
	r |= http_send(connection, k_body_end, static_cast<int32_t>(strlen(k_body_end)));
	r |= http_send(connection, k_envelope_end, static_cast<int32_t>(strlen(k_envelope_end)));
	return r == 0 ? 0 : -1;
}

int32_t soap_send_fault(connection_data *connection, int32_t code)
{
	char body[4096];
	// The length returned is not needed: the buffer ends with a NUL, and the string_view made from
	// it below measures it again.
	soap_write_fault_body(code, body, sizeof body);
	// SOAP_KIND_FAULT has to go with this body, since only that kind declares the ter prefix of
	// the subcodes. The status is looked up from the same code, so it agrees with the fault value
	// in the text.
	return soap_send_reply(connection, SOAP_KIND_FAULT, body, soap_fault_http_status(code));
}

void soap_send_auth_challenge(connection_data *connection, http_handler *handler)
{
	// The challenge is written by the web server and carries no SOAP envelope from here, so a
	// client sees the same login as on its other pages.
	http_send_auth_challenge(connection, handler);
}
