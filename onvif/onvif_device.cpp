/*
 * onvif_device.cpp - device information, capabilities and services; clock,
 * zone, reboot, defaults, firmware and scopes.
 *
 * Sections: helpers; information; capabilities; services; clock; system;
 * scopes.
 */
#include "onvif/onvif_device.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "camd/ipcam_service.h"
#include "cgi_tavik/cgi_system.h"
#include "cgi_tavik/cgi_tavik.h"
#include "common_functions/common_log.h"
#include "component/media/protocol_http.h"
#include "nvramd/nvram_client.h"
#include "onvif/onvif_profile.h"
#include "onvif/onvif_recording.h"
#include "onvif/onvif_service.h"
#include "onvif/onvif_users.h"
#include "onvif/soap_call.h"
#include "onvif/soap_entry.h"
#include "onvif/soap_reply.h"

/* ================================ helpers ================================ */

namespace {

// Answers requests about the camera itself: identity, capabilities, service list, snapshot
// address, clock, reboot, defaults, firmware and scopes. A typical handler reads its arguments
// from call.action, nests el and attrs calls into one reply string and passes it to soap_answer; a
// refusal is a returned fault code. Capabilities and the service list ask the feature switches on
// each request through the same small helpers. Setting the clock and removing scopes check the
// whole request before they change anything. The handlers that lead to a reboot answer first and
// then return SOAP_OK_THEN_REBOOT.
#define ONVIF_NS "http://www.onvif.org"

/* "<tag>inner</tag>" of markup (tag with its prefix). */
constexpr auto el = soap_wrap;

std::string tf(bool v) { return v ? "true" : "false"; }

/* An element of attributes only: "<tag a="v" .../>" or with start and end
 * tags around inner. */
std::string attrs(const char *tag, std::initializer_list<std::pair<const char *, std::string>> list,
		  const std::string *inner = nullptr)
{
	std::string s = std::string("<") + tag;
	// Values are not escaped here, so callers pass constants and numbers; text from a setting or a
	// request would have to be escaped first.
	for (const auto &[name, value] : list)
		s += std::string(" ") + name + "=\"" + value + "\"";
	// A null inner gives the self-closing form, while a pointer to an empty string gives a start
	// and an end tag with nothing between them.
	if (!inner)
		return s + "/>";
	return s + ">" + *inner + "</" + tag + ">";
}

// The joined address is escaped as a whole, so callers can put it straight into markup.
std::string xaddr(const char *service) { return soap_xml_escape(onvif_make_http_url("onvif") + "/" + service); }

bool has_ptz() { return onvif_feature_ptz() > 0; }
bool has_sd() { return onvif_feature_sd_card() > 0; }
bool has_audio_in() { return onvif_feature_audio_in() > 0; }
/* As many as GetDigitalInputs and GetRelayOutputs list. */
std::string inputs() { return std::to_string(std::clamp(onvif_feature_max_digital_input(), 0, ONVIF_PROFILE_SLOTS)); }
// A negative feature value is reported as "0" and one above ONVIF_PROFILE_SLOTS is cut to that
// limit.
std::string relays() { return std::to_string(std::clamp(onvif_feature_max_digital_output(), 0, ONVIF_PROFILE_SLOTS)); }

} // namespace

/* ================================ information ================================ */

const char *onvif_manufacturer(const char *web_logo)
{
	// A null or empty logo, or text that atoi reads as 0, ends in the default name. The results
	// are string literals, so the caller may pass in a temporary string and has nothing to free.
	const int logo = web_logo && *web_logo ? atoi(web_logo) : 0;
	switch (logo) {
	case 1: return "ZORBY-TAVIK";
	case 47: return "KOLVE";
	case 57: return "Pexoda";
	default: return "ORBANEX";
	}
}

int32_t Onvif_GetDeviceInformation(soap_call &call)
{
	if (!call.doc)
		return ONVIF_FAULT_ActionNotSupported;
	std::string serial = onvif_mac_digits();
	// When no digits come back, a constant takes their place, so SerialNumber is not sent empty.
	if (serial.empty())
		serial = "0a5e71123456";
	// el takes its content as markup, which suits the manufacturer literals; the settings go
	// through soap_element as text.
	return soap_answer(call, el("tds:GetDeviceInformationResponse",
			     el("tds:Manufacturer", onvif_manufacturer(onvif_setting("WEB_LOGO").c_str())) +
				     soap_element("tds:Model", onvif_setting("model.name")) +
				     soap_element("tds:FirmwareVersion", onvif_setting("VERSION")) +
				     soap_element("tds:SerialNumber", serial) +
				     soap_element("tds:HardwareId", onvif_setting("MODEL_TYPE"))));
}

int32_t Onvif_GetWsdlUrl(soap_call &call)
{
	if (!call.doc)
		return ONVIF_FAULT_ActionNotSupported;
	return soap_answer(call, el("tds:GetWsdlUrlResponse", el("tds:WsdlUrl", ONVIF_NS "/ver10/device/wsdl")));
}

/* ================================ capabilities ================================ */

namespace {

std::string cap_device()
{
	std::string network = el("tt:IPFilter", "false") + el("tt:ZeroConfiguration", "false") +
			      el("tt:IPVersion6", "false") + el("tt:DynDNS", "true") +
			      el("tt:Extension", el("tt:Dot11Configuration", "false") +
							 el("tt:Extension", el("tt:DHCPv6", "false") +
										    el("tt:Dot1XConfigurations", "0")));
	// SupportedVersions is repeated once per version. The firmware flags match the handlers below:
	// StartFirmwareUpgrade hands out an HTTP upload address, while UpgradeSystemFirmware answers
	// ActionNotSupported.
	std::string system = el("tt:DiscoveryResolve", "false") + el("tt:DiscoveryBye", "true") +
			     el("tt:RemoteDiscovery", "false") + el("tt:SystemBackup", "false") +
			     el("tt:SystemLogging", "false") + el("tt:FirmwareUpgrade", "false") +
			     el("tt:SupportedVersions", el("tt:Major", "2") + el("tt:Minor", "0")) +
			     el("tt:SupportedVersions", el("tt:Major", "2") + el("tt:Minor", "60")) +
			     el("tt:Extension", el("tt:HttpFirmwareUpgrade", "true") + el("tt:HttpSystemBackup", "false") +
							el("tt:HttpSystemLogging", "false") +
							el("tt:HttpSupportInformation", "false"));
	// Both counts come from the helpers that service_caps uses too, so the answers of
	// GetCapabilities and of the service capabilities agree.
	std::string io = el("tt:InputConnectors", inputs()) + el("tt:RelayOutputs", relays()) +
			 el("tt:Extension", el("tt:Auxiliary", "false") + el("tt:AuxiliaryCommands", "nothing") +
						    el("tt:Extension", ""));
	/* No TLS is claimed: no certificate operation is offered. */
	std::string security =
		el("tt:TLS1.1", "false") + el("tt:TLS1.2", "false") + el("tt:OnboardKeyGeneration", "false") +
		el("tt:AccessPolicyConfig", "false") + el("tt:X.509Token", "false") + el("tt:SAMLToken", "false") +
		el("tt:KerberosToken", "false") + el("tt:RELToken", "false") +
		el("tt:Extension", el("tt:TLS1.0", "false") +
					   el("tt:Extension", el("tt:Dot1X", "false") + el("tt:SupportedEAPMethod", "0") +
								      el("tt:RemoteUserHandling", "false")));
	return el("tt:Device", el("tt:XAddr", xaddr("device_service")) + el("tt:Network", network) +
				       el("tt:System", system) + el("tt:IO", io) + el("tt:Security", security));
}

// The three flags appear again in the events branch of service_caps and have to be changed in both
// places.
std::string cap_events()
{
	return el("tt:Events", el("tt:XAddr", xaddr("event")) + el("tt:WSSubscriptionPolicySupport", "true") +
				       el("tt:WSPullPointSupport", "true") +
				       el("tt:WSPausableSubscriptionManagerInterfaceSupport", "false"));
}

std::string cap_imaging() { return el("tt:Imaging", el("tt:XAddr", xaddr("imaging"))); }

// The limit of 8 profiles is written again in both media branches of service_caps, so a change has
// to reach all three.
std::string cap_media()
{
	return el("tt:Media", el("tt:XAddr", xaddr("media")) +
				      el("tt:StreamingCapabilities", el("tt:RTPMulticast", "true") + el("tt:RTP_TCP", "true") +
									     el("tt:RTP_RTSP_TCP", "true")) +
				      el("tt:Extension", el("tt:ProfileCapabilities", el("tt:MaximumNumberOfProfiles", "8"))));
}

// Without PTZ the empty string just leaves the element out of a full answer, but turns a request
// for the PTZ category alone into NoSuchService.
std::string cap_ptz() { return has_ptz() ? el("tt:PTZ", el("tt:XAddr", xaddr("PTZ"))) : ""; }

std::string cap_extension()
{
	std::string s = el("tt:DeviceIO", el("tt:XAddr", xaddr("deviceIO")) + el("tt:VideoSources", "1") +
						  el("tt:VideoOutputs", "0") +
						  el("tt:AudioSources", std::to_string(onvif_feature_audio_in())) +
						  el("tt:AudioOutputs", "0") + el("tt:RelayOutputs", relays()) +
						  el("tt:SerialPorts", "0"));
	// has_sd also guards the recording, replay and search rows of k_services, so this answer and
	// GetServices offer the same set.
	if (has_sd())
		s += el("tt:Recording", el("tt:XAddr", xaddr("recording")) + el("tt:ReceiverSource", "false") +
						el("tt:MediaProfileSource", "true") + el("tt:DynamicRecordings", "false") +
						el("tt:DynamicTracks", "false") + el("tt:MaxStringLength", "32")) +
		     el("tt:Search", el("tt:XAddr", xaddr("search")) + el("tt:MetadataSearch", "false")) +
		     el("tt:Replay", el("tt:XAddr", xaddr("replay")));
	return el("tt:Extension", s);
}

} // namespace

int32_t Onvif_GetCapabilities(soap_call &call)
{
	soap_node action = call.action;
	if (!action)
		return ONVIF_FAULT_MustUnderstand;
	// The buffer starts zeroed, so if the parser writes nothing, the category is empty and is
	// treated like "All".
	char category[32] = {};
	parser_ezxml_token(action, "Category", category, sizeof category);
	std::string caps;
	if (!category[0] || strcasecmp(category, "All") == 0)
		caps = cap_device() + cap_events() + cap_imaging() + cap_media() + cap_ptz() + cap_extension();
	else if (strcasecmp(category, "Device") == 0)
		caps = cap_device();
	else if (strcasecmp(category, "Events") == 0)
		caps = cap_events();
	else if (strcasecmp(category, "Imaging") == 0)
		caps = cap_imaging();
	else if (strcasecmp(category, "Media") == 0)
		caps = cap_media();
	else if (strcasecmp(category, "PTZ") == 0)
		caps = cap_ptz();
	// Nothing was built either because the category is not known or because it is PTZ on a camera
	// without PTZ; both get the same fault.
	if (caps.empty())
		return ONVIF_FAULT_NoSuchService;
	return soap_answer(call, el("tds:GetCapabilitiesResponse", el("tds:Capabilities", caps)));
}

/* ================================ services ================================ */

namespace {

// States in attribute form what cap_device states in elements, with some additions such as the
// user limits. Flags that occur in both have to be changed together, or a client gets different
// answers from the two requests.
std::string service_caps_device()
{
	return attrs("tds:Network", {{"IPFilter", "false"},
				     {"ZeroConfiguration", "false"},
				     {"IPVersion6", "false"},
				     {"DynDNS", "true"},
				     {"Dot11Configuration", "false"},
				     {"Dot1XConfigurations", "0"},
				     {"HostnameFromDHCP", "false"},
				     {"NTP", "1"},
				     {"DHCPv6", "false"}}) +
	       attrs("tds:Security", {{"TLS1.0", "false"},
				      {"TLS1.1", "false"},
				      {"TLS1.2", "false"},
				      {"OnboardKeyGeneration", "false"},
				      {"AccessPolicyConfig", "false"},
				      {"DefaultAccessPolicy", "false"},
				      {"Dot1X", "false"},
				      {"RemoteUserHandling", "false"},
				      {"X.509Token", "false"},
				      {"SAMLToken", "false"},
				      {"KerberosToken", "false"},
				      {"UsernameToken", "true"},
				      {"HttpDigest", "true"},
				      {"RELToken", "false"},
				      {"SupportedEAPMethods", "0"},
				      {"MaxUsers", "10"},
				      {"MaxUserNameLength", "32"},
				      {"MaxPasswordLength", std::to_string(ONVIF_USER_PASSWORD_MAX)}}) +
	       attrs("tds:System", {{"DiscoveryResolve", "false"},
				    {"DiscoveryBye", "true"},
				    {"RemoteDiscovery", "false"},
				    {"SystemBackup", "false"},
				    {"SystemLogging", "false"},
				    {"FirmwareUpgrade", "false"},
				    {"HttpFirmwareUpgrade", "true"},
				    {"HttpSystemBackup", "false"},
				    {"HttpSystemLogging", "false"},
				    {"HttpSupportInformation", "false"}});
}

// Returns the capability element of one service in that service's own prefix. A type without a
// case falls to the default branch and gets the device service's capabilities, which is also how
// ONVIF_SERVICE_DEVICE is served.
std::string service_caps(int32_t type)
{
	switch (type) {
	case ONVIF_SERVICE_MEDIA: {
		// attrs takes the nested markup by pointer, so it needs a named string that lives until
		// the call returns.
		std::string inner =
			attrs("trt:ProfileCapabilities", {{"MaximumNumberOfProfiles", "8"}}) +
			attrs("trt:StreamingCapabilities", {{"RTP_RTSP_TCP", "true"},
							    {"RTP_TCP", "true"},
							    {"RTPMulticast", "true"},
							    {"NonAggregateControl", "false"}});
		return attrs("trt:Capabilities",
			     {{"SnapshotUri", "true"}, {"Rotation", "false"}, {"VideoSourceMode", "false"}, {"OSD", "true"}},
			     &inner);
	}
	case ONVIF_SERVICE_MEDIA2: {
		// Each optional part brings its own leading space. With PTZ and audio input the list reads
		// "VideoSource VideoEncoder Metadata PTZ AudioSource AudioEncoder".
		std::string supported = std::string("VideoSource VideoEncoder Metadata") + (has_ptz() ? " PTZ" : "") +
					(has_audio_in() ? " AudioSource AudioEncoder" : "");
		// Its address, not its content, matters: it makes attrs write a start and an end tag
		// instead of the self-closing form.
		std::string none;
		std::string inner =
			attrs("tr2:ProfileCapabilities",
			      {{"MaximumNumberOfProfiles", "8"}, {"ConfigurationsSupported", supported}}, &none) +
			attrs("tr2:StreamingCapabilities", {{"RTSPStreaming", "true"},
							    {"RTPMulticast", "true"},
							    {"RTP_TCP", "true"},
							    {"RTP_RTSP_TCP", "true"},
							    {"NonAggregateControl", "false"},
							    {"AutoStartMulticast", "true"}},
			      &none);
		return attrs("tr2:Capabilities", {{"SnapshotUri", "true"},
						  {"Rotation", "false"},
						  {"VideoSourceMode", "false"},
						  {"OSD", "true"},
						  {"Mask", "false"},
						  {"SourceMask", "false"}},
			     &inner);
	}
	case ONVIF_SERVICE_EVENTS:
		return attrs("tet:Capabilities", {{"WSSubscriptionPolicySupport", "true"},
						  {"WSPullPointSupport", "true"},
						  {"WSPausableSubscriptionManagerInterfaceSupport", "false"},
						  {"MaxNotificationProducers", "10"},
						  {"MaxPullPoints", "10"},
						  {"PersistentNotificationStorage", "false"}});
	case ONVIF_SERVICE_IMAGING: return attrs("timg:Capabilities", {{"ImageStabilization", "false"}});
	// The job limit is the shared constant ONVIF_RECORDING_JOBS, while the other limits are
	// literals of this branch.
	case ONVIF_SERVICE_RECORDING:
		return attrs("trc:Capabilities", {{"DynamicRecordings", "false"},
						  {"DynamicTracks", "false"},
						  {"Encoding", "H264"},
						  {"MaxRate", "3000"},
						  {"MaxTotalRate", "3000"},
						  {"MaxRecordings", "1"},
						  {"MaxRecordingJobs", std::to_string(ONVIF_RECORDING_JOBS)},
						  {"MetadataRecording", "false"},
						  {"Options", "true"}});
	case ONVIF_SERVICE_REPLAY:
		return attrs("trp:Capabilities",
			     {{"ReversePlayback", "false"}, {"SessionTimeoutRange", "1 60"}, {"RTP_RTSP_TCP", "true"}});
	case ONVIF_SERVICE_SEARCH:
		return attrs("tse:Capabilities", {{"MetadataSearch", "false"}, {"GeneralStartEvents", "false"}});
	case ONVIF_SERVICE_PTZ:
		return attrs("tptz:Capabilities", {{"EFlip", "false"},
						   {"Reverse", "false"},
						   {"GetCompatibleConfigurations", "true"},
						   {"MoveStatus", "true"},
						   {"StatusPosition", "true"}});
	case ONVIF_SERVICE_DEVICEIO:
		return attrs("tmd:Capabilities", {{"VideoSources", "1"},
						  {"VideoOutputs", "0"},
						  {"AudioSources", std::to_string(onvif_feature_audio_in())},
						  {"AudioOutputs", "0"},
						  {"RelayOutputs", relays()},
						  {"SerialPorts", "0"},
						  {"DigitalInputs", inputs()},
						  {"DigitalInputOptions", "true"}});
	// The analytics and receiver types have no row in k_services, so these two branches are
	// reached through GetServiceCapabilities alone.
	case ONVIF_SERVICE_ANALYTICS:
		return attrs("tan:Capabilities", {{"RuleSupport", "true"},
						  {"AnalyticsModuleSupport", "true"},
						  {"CellBasedSceneDescriptionSupported", "true"}});
	case ONVIF_SERVICE_RECEIVER:
		return attrs("trv:Capabilities", {{"RTP_Multicast", "true"},
						  {"RTP_TCP", "true"},
						  {"RTP_RTSP_TCP", "true"},
						  {"SupportedReceivers", "2"},
						  {"MaximumRTSPURILength", "256"}});
	default: return el("tds:Capabilities", service_caps_device());
	}
}

// One service as GetServices lists it. The pointers refer to literals, and offered is called on
// each request, so it must not be null.
struct service_row {
	int32_t type;
	const char *path;       /* the service's onvif/ path */
	const char *ns;         /* namespace path under the ONVIF root */
	const char *major, *minor;
	bool (*offered)();
};

// Fills the offered column for services that depend on no feature, so the loop can call it without
// a null test.
bool always() { return true; }

// The order of the rows is the order of the answer. path is what xaddr appends to the base address
// and type selects the branch of service_caps, so a new row needs a matching case there.
const service_row k_services[] = {
	{ONVIF_SERVICE_DEVICE, "device_service", "/ver10/device/wsdl", "18", "6", always},
	{ONVIF_SERVICE_EVENTS, "event", "/ver10/events/wsdl", "2", "0", always},
	{ONVIF_SERVICE_IMAGING, "imaging", "/ver20/imaging/wsdl", "2", "0", always},
	{ONVIF_SERVICE_MEDIA, "media", "/ver10/media/wsdl", "2", "0", always},
	{ONVIF_SERVICE_MEDIA2, "media2", "/ver20/media/wsdl", "2", "0", always},
	{ONVIF_SERVICE_RECORDING, "recording", "/ver10/recording/wsdl", "16", "12", has_sd},
	{ONVIF_SERVICE_REPLAY, "replay", "/ver10/replay/wsdl", "2", "21", has_sd},
	{ONVIF_SERVICE_SEARCH, "search", "/ver10/search/wsdl", "2", "42", has_sd},
	{ONVIF_SERVICE_PTZ, "PTZ", "/ver20/ptz/wsdl", "2", "0", has_ptz},
	{ONVIF_SERVICE_DEVICEIO, "deviceIO", "/ver10/deviceIO/wsdl", "2", "0", always},
};

} // namespace

int32_t Onvif_GetServices(soap_call &call)
{
	soap_node action = call.action;
	if (!action)
		return ONVIF_FAULT_MustUnderstand;
	// The text must be exactly "true"; anything else leaves the capabilities out.
	const bool include = strcmp(action.child("IncludeCapability").text(), "true") == 0;
	std::string services;
	for (const service_row &s : k_services) {
		if (!s.offered())
			continue;
		std::string caps;
		if (include)
			caps = el("tds:Capabilities", service_caps(s.type));
		// An empty caps leaves no trace; otherwise the element sits between XAddr and Version.
		services += el("tds:Service", el("tds:Namespace", std::string(ONVIF_NS) + s.ns) +
						      el("tds:XAddr", xaddr(s.path)) + caps +
						      el("tds:Version", el("tt:Major", s.major) + el("tt:Minor", s.minor)));
	}
	return soap_answer(call, el("tds:GetServicesResponse", services));
}

int32_t Onvif_GetServiceCapabilities(soap_call &call)
{
	int32_t type = onvif_get_service_type(call.doc);
	// Only when the document's service type comes back as -1 is the type looked up by the action's
	// name.
	if (type == -1)
		type = onvif_check_name_type(call.doc, "GetServiceCapabilities");
	CAMD_LOG(CLOG_INFO, "l_service_type=%d\n", type);
	// Indexed by service type, so the entries must stay in the order of the ONVIF_SERVICE_
	// constants.
	static const char *const prefixes[] = {"tds", "trt", "tr2", "tet", "tptz", "timg",
					       "tan", "trc", "tse", "trp", "trv", "tmd"};
	// This test guards the index into prefixes. A type outside the range is answered as the device
	// service, with prefix and content chosen by the same flag so that they fit together.
	const bool known = type >= ONVIF_SERVICE_MEDIA && type <= ONVIF_SERVICE_DEVICEIO;
	std::string tag = std::string(known ? prefixes[type] : "tds") + ":GetServiceCapabilitiesResponse";
	soap_answer(call, el(tag.c_str(), service_caps(known ? type : ONVIF_SERVICE_DEVICE)));
	// The reply is already handed over at this point; the return value only marks the events
	// service with a code of its own.
	return type == ONVIF_SERVICE_EVENTS ? SOAP_OK_EVENT_PROPERTIES : SOAP_OK;
}

int32_t Onvif_GetSnapshotUri(soap_call &call)
{
	if (!call.action)
		return ONVIF_FAULT_MustUnderstand;
	// Both media services share this action name. The second one gets a bare tr2:Uri, the first a
	// MediaUri element with the validity fields around the same address.
	const bool media2 = onvif_is_service_request(call.doc, ONVIF_SERVICE_MEDIA2) == 1;
	std::string uri = soap_xml_escape(onvif_make_http_url("snap"));
	if (media2)
		return soap_answer(call, el("tr2:GetSnapshotUriResponse", el("tr2:Uri", uri)));
	return soap_answer(call, el("trt:GetSnapshotUriResponse",
			     el("trt:MediaUri", el("tt:Uri", uri) + el("tt:InvalidAfterConnect", "false") +
							el("tt:InvalidAfterReboot", "false") + el("tt:Timeout", "PT0S"))));
}

/* ================================ clock ================================ */

namespace {

std::string date_time(const struct tm &t)
{
	// struct tm counts years from 1900 and months from 0, so tm_year 100 and tm_mon 0 are written
	// as 2000 and 1. The numbers carry no leading zeros.
	return el("tt:Time", el("tt:Hour", std::to_string(t.tm_hour)) + el("tt:Minute", std::to_string(t.tm_min)) +
				     el("tt:Second", std::to_string(t.tm_sec))) +
	       el("tt:Date", el("tt:Year", std::to_string(t.tm_year + 1900)) +
				     el("tt:Month", std::to_string(t.tm_mon + 1)) + el("tt:Day", std::to_string(t.tm_mday)));
}

bool all_digits(const std::string &s)
{
	// An empty string fails, and so does a sign, a blank or a point, so a following atoi reads the
	// whole text and not just its start.
	return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

/* The zone of a request's TZ text: by its offset, else its whole text as a
 * label or a POSIX string; nullptr when the table has none. */
const char *zone_of(const std::string &tz)
{
	// The first hit wins. An offset that is found in the text but not in the table does not end
	// the search: the label and the POSIX lookup still get the whole text.
	std::string offset = onvif_tz_extract_offset(tz.c_str());
	const char *zone = offset.empty() ? nullptr : onvif_tz_olson_by_offset(offset.c_str());
	if (!zone)
		zone = onvif_tz_olson_by_label(tz.c_str());
	if (!zone)
		zone = onvif_tz_olson_by_posix(tz.c_str());
	return zone;
}

void system_log(connection_data *connection, const std::string &text)
{
	// The client's address and login name are taken from the connection, so the entry shows who
	// made the change.
	service_add_system_log(1, http_get_client_ip(connection), http_get_login_user(connection), text.c_str(), "");
}

} // namespace

int32_t Onvif_GetSystemDateAndTime(soap_call &call)
{
	std::string sync = onvif_setting("time.ntp_sync", 10);
	// The digit test matters because atoi also gives 0 for empty or unreadable text: only a real
	// zero such as "0" means Manual, everything else is reported as NTP.
	const char *type = all_digits(sync) && atoi(sync.c_str()) == 0 ? "Manual" : "NTP";
	const bool dst = onvif_setting_int("time.daylight_saving") > 0;
	// One clock reading feeds both conversions, so UTC and local time describe the same second.
	// The _r functions fill the structs given here and not a buffer shared between threads.
	time_t now = time(nullptr);
	struct tm utc {}, local {};
	gmtime_r(&now, &utc);
	localtime_r(&now, &local);
	/* The text a client set is answered back as it wrote it; without one,
	 * the POSIX form of the offset the local time below is in. */
	std::string label = onvif_timezone_label();
	// A label of one or two characters is treated like a missing one. tm_gmtoff counts seconds
	// east of UTC, for example 3600 for one hour ahead.
	if (label.size() <= 2)
		label = onvif_posix_tz_of_offset(static_cast<int32_t>(local.tm_gmtoff));
	return soap_answer(call, el("tds:GetSystemDateAndTimeResponse",
			     el("tds:SystemDateAndTime",
				el("tt:DateTimeType", type) + el("tt:DaylightSavings", tf(dst)) +
					el("tt:TimeZone", soap_element("tt:TZ", label)) +
					el("tt:UTCDateTime", date_time(utc)) + el("tt:LocalDateTime", date_time(local)))));
}

// Works in stages: collect the fields, check zone and numbers, apply zone and clock to the system,
// store the settings, then restart or stop the NTP client. A fault from the checking stage leaves
// the camera as it was.
int32_t Onvif_SetSystemDateAndTime(soap_call &call)
{
	soap_node action = call.action;
	if (!action)
		return ONVIF_FAULT_MustUnderstand;
	// These values index names, lows, highs, field, given and value alike, so a new field needs an
	// entry at the same place in each table; FIELDS is their common size.
	enum { HOUR, MINUTE, SECOND, YEAR, MONTH, DAY, FIELDS };
	static const char *const names[FIELDS] = {"Hour", "Minute", "Second", "Year", "Month", "Day"};
	// Both limits are inclusive. A day is held against 31 here; whether its month has that day
	// shows only after timegm.
	static const int lows[FIELDS] = {0, 0, 0, 1900, 1, 1};
	static const int highs[FIELDS] = {23, 59, 59, 2050, 12, 31};
	std::string type, dst, tz, field[FIELDS];
	bool given_dst = false, given_tz = false, given[FIELDS] = {};
	// Names are matched as substrings, so the namespace prefix does not matter. The type and the
	// daylight flag are looked for on the first level, TZ on the second and the numbers on the
	// third, whatever their parents are called.
	for (soap_node one = action.first_child(); one; one = one.next_sibling()) {
		std::string_view n1(one.name());
		CAMD_LOG(CLOG_WARN, "l_xml_level_one->name=%s\n", one.name());
		if (n1.find("DateTimeType") != std::string_view::npos)
			type = std::string(one.text()).substr(0, 31);
		else if (n1.find("DaylightSavings") != std::string_view::npos)
			dst = std::string(one.text()).substr(0, 31), given_dst = true;
		for (soap_node two = one.first_child(); two; two = two.next_sibling()) {
			if (std::string_view(two.name()).find("TZ") != std::string_view::npos)
				tz = std::string(two.text()).substr(0, 127), given_tz = true;
			for (soap_node three = two.first_child(); three; three = three.next_sibling())
				for (int f = 0; f < FIELDS; f++)
					if (std::string_view(three.name()).find(names[f]) != std::string_view::npos) {
						// A later element of the same name replaces an earlier one. The cut to 31
						// characters cannot make a long number acceptable, because the check below
						// refuses more than four.
						field[f] = std::string(three.text()).substr(0, 31);
						given[f] = true;
					}
		}
	}
	// Any type without "NTP" in it counts as manual, and so does a missing one.
	const bool ntp = type.find("NTP") != std::string::npos;
	CAMD_LOG(CLOG_INFO, "l_val_DateTimeType=%s\n", type.c_str());

	/* Everything is checked before anything changes. */
	const char *zone = nullptr;
	// A TZ element with empty text still counts as given, so it has to pass the lookup like any
	// other.
	if (given_tz) {
		CAMD_LOG(CLOG_INFO, "l_val_TZ=%s\n", tz.c_str());
		if (tz.find("INVALIDTIMEZONE") != std::string::npos)
			return ONVIF_FAULT_InvalidTimeZone;
		zone = zone_of(tz);
		if (!zone) {
			CAMD_LOG(CLOG_ERROR, "Faield to get timezone:%s\n", tz.c_str());
			return ONVIF_FAULT_InvalidTimeZone;
		}
		// A name from the table is not enough: the system must accept the zone too, before
		// anything is applied or stored.
		if (!system_is_valid_timezone(zone)) {
			CAMD_LOG(CLOG_ERROR, "access tzfile: %s failed!\n", zone);
			return ONVIF_FAULT_InvalidTimeZone;
		}
	}
	int value[FIELDS] = {};
	// Fields that were not sent are skipped and keep the value 0.
	for (int f = 0; f < FIELDS; f++) {
		if (!given[f])
			continue;
		CAMD_LOG(CLOG_INFO, "l_val_%s=%s\n", names[f], field[f].c_str());
		// Four digits at most keep atoi far from overflow: "0009" passes as 9, "00009" is refused.
		if (!all_digits(field[f]) || field[f].size() > 4)
			return ONVIF_FAULT_InvalidDateTime;
		value[f] = atoi(field[f].c_str());
		if (value[f] < lows[f] || value[f] > highs[f])
			return ONVIF_FAULT_InvalidDateTime;
	}
	/* The clock is taken as UTC by the calendar alone (timegm): no zone
	 * switching in a process whose other threads read the zone. */
	const bool manual = !ntp && given[YEAR];
	int64_t clock = 0;
	char manual_text[32] = {};
	// Missing hours, minutes and seconds count as 0, but month and day are needed: their 0 becomes
	// tm_mon -1 or tm_mday 0, which timegm moves to an earlier date, and the comparison below then
	// refuses the request.
	if (manual) {
		struct tm t {};
		t.tm_year = value[YEAR] - 1900;
		t.tm_mon = value[MONTH] - 1;
		t.tm_mday = value[DAY];
		t.tm_hour = value[HOUR];
		t.tm_min = value[MINUTE];
		t.tm_sec = value[SECOND];
		// timegm normalises t in place, and the next test relies on that: day 31 with tm_mon 3
		// comes back as day 1 with tm_mon 4.
		time_t s = timegm(&t);
		/* A day the month does not have (31 April) comes back moved. */
		if (s == static_cast<time_t>(-1) || t.tm_mday != value[DAY] || t.tm_mon != value[MONTH] - 1) {
			CAMD_LOG(CLOG_ERROR, "set_time, ptime=%04d%02d%02d failed!\n", value[YEAR], value[MONTH], value[DAY]);
			return ONVIF_FAULT_InvalidDateTime;
		}
		// From here on s is a valid time, counted in seconds since the epoch.
		clock = s;
		// Fixed widths give 14 digits, which fit the buffer: year 2000, month 1, day 2 at 03:04:05
		// becomes "20000102030405". The same text is applied, logged and stored.
		snprintf(manual_text, sizeof manual_text, "%04d%02d%02d%02d%02d%02d", value[YEAR], value[MONTH],
			 value[DAY], value[HOUR], value[MINUTE], value[SECOND]);
	}

	int32_t result = SOAP_OK;
	if (zone || manual) {
		// Read before anything is applied or stored, so that the log entry below is written only
		// if the zone really changes.
		std::string old_zone = onvif_setting("time.ntp_timezone", 256);
		// A null pointer is passed for the part the request does not set. A failure counts only
		// when a clock was to be set, and the fault waits in result until the settings are stored.
		if (system_apply_time(zone, manual ? &clock : nullptr, manual_text) != 0 && manual)
			result = ONVIF_FAULT_ConfigModify;
		if (zone && old_zone != zone)
			system_log(call.connection, std::string("Update Time Zone Settings, ") + zone);
		if (manual)
			system_log(call.connection, std::string("Manual Time Settings, ") + manual_text);
	}
	// An empty value means that the key is left alone. For the daylight flag, any given text
	// without "false" in it is stored as "1".
	const std::pair<const char *, std::string> stores[] = {
		{"time.daylight_saving", given_dst ? (dst.find("false") != std::string::npos ? "0" : "1") : ""},
		{"time.ntp_timezone", zone ? zone : ""},
		{"time.manual", manual ? manual_text : ""},
	};
	bool stored = false;
	for (const auto &[key, v] : stores) {
		if (v.empty())
			continue;
		CAMD_LOG(CLOG_DEBUG, "SetSystemDateAndTime nvram set: %s=%s\n", key, v.c_str());
		if (onvif_setting_set(key, v.c_str()) != 0) {
			CAMD_LOG(CLOG_ERROR, "SetSystemDateAndTime, nvram set failed, %s=%s\n", key, v.c_str());
			return ONVIF_FAULT_ConfigModify;
		}
		stored = true;
	}
	if (stored) {
		// The client's own wording is kept beside the zone name, since GetSystemDateAndTime gives
		// this label back.
		if (given_tz)
			onvif_set_timezone_label(tz);
		// The stored flag and the running NTP client follow the same choice, so that a manual
		// clock is not corrected by a client still at work.
		onvif_setting_set("time.ntp_sync", ntp ? "1" : "0");
		// Both command lines are constants; no text from the request goes into them.
		cgih_run_fixed_command(ntp ? "/etc/init.d/S47ntpclient restart" : "/etc/init.d/S47ntpclient stop");
		// A single commit after the last write covers the whole group of settings.
		onvif_setting_commit();
	}
	// Reports the failed clock change held back above, now that zone and flags are stored.
	if (result != SOAP_OK)
		return result;
	return soap_answer(call, "<tds:SetSystemDateAndTimeResponse></tds:SetSystemDateAndTimeResponse>");
}

/* ================================ system ================================ */

int32_t Onvif_SystemReboot(soap_call &call)
{
	soap_request_reboot("Onvif_SystemReboot", __LINE__, "reboot by ONVIF");
	// The farewell goes out before the answer, while the camera is still on the network.
	onvif_send_bye();
	soap_answer(call, el("tds:SystemRebootResponse", el("tds:Message", "Rebooting in 40 seconds.")));
	// Returned in place of soap_answer's result, so the caller learns that a reboot is to follow
	// the answer.
	return SOAP_OK_THEN_REBOOT;
}

int32_t Onvif_SetSystemFactoryDefault(soap_call &call)
{
	soap_node action = call.action;
	if (!action)
		return ONVIF_FAULT_MustUnderstand;
	std::string kind = std::string(action.child("FactoryDefault").text()).substr(0, 31);
	// Numbers of the nvram files to delete. Every number in soft is also in hard, so a hard reset
	// covers all that a soft one does.
	static const int32_t hard[] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 16, 17, 18};
	static const int32_t soft[] = {6, 7, 13, 8, 9, 10};
	nvram_client *nv = service_get_context()->nvram;
	if (strcasecmp(kind.c_str(), "Hard") == 0)
		nvramc_delete_file(nv, hard, sizeof hard / sizeof hard[0]);
	else if (strcasecmp(kind.c_str(), "Soft") == 0)
		nvramc_delete_file(nv, soft, sizeof soft / sizeof soft[0]);
	soap_request_reboot("Onvif_SetSystemFactoryDefault", __LINE__, "load default setting ONVIF");
	soap_answer(call, "<tds:SetSystemFactoryDefaultResponse></tds:SetSystemFactoryDefaultResponse>");
	return SOAP_OK_THEN_REBOOT;
}

int32_t Onvif_StartFirmwareUpgrade(soap_call &call)
{
	// PT0S lets the client upload at once; PT180S announces three minutes of down time.
	return soap_answer(call, el("tds:StartFirmwareUpgradeResponse",
			     soap_element("tds:UploadUri", onvif_make_http_url("maintenance?update=StartFirmwareUpgrade")) +
				     el("tds:UploadDelay", "PT0S") + el("tds:ExpectedDownTime", "PT180S")));
}

// Refused for every request, in line with the FirmwareUpgrade flag, which is "false" in both
// capability forms.
int32_t Onvif_UpgradeSystemFirmware(soap_call &)
{
	return ONVIF_FAULT_ActionNotSupported;
}

/* ================================ scopes ================================ */

namespace {

/* The scopes this camera states of itself, which no request changes. The
 * location is a configurable scope: a fixed one would be empty, and no
 * scope is sent without a value. */
std::vector<std::string> fixed_scopes()
{
	const std::string model = onvif_scope_model_text();
	// Items are collected without the common scope prefix, which the loop at the end puts in front
	// of each one.
	std::vector<std::string> items = {"type/video_encoder", "Profile/Streaming", "Profile/T"};
	/* Without a model name there is nothing to state. */
	if (!model.empty())
		items.insert(items.begin(), {"hardware/" + model, "name/" + model});
	// The list is built anew on each call, so this entry follows the storage state at that moment.
	if (onvif_has_recording_storage())
		items.push_back("Profile/G");
	if (has_audio_in())
		items.push_back("type/audio_encoder");
	// Iterates by reference, as the items are changed in place. Doing it last gives each item the
	// prefix exactly once, whichever branch added it.
	for (std::string &item : items)
		item = "onvif://www.onvif.org/" + item;
	return items;
}

bool is_fixed_scope(const char *item)
{
	// Compares complete scopes, prefix included, and ignores case. A null item matches nothing.
	for (const std::string &fixed : fixed_scopes())
		if (item && strcasecmp(fixed.c_str(), item) == 0)
			return true;
	return false;
}

std::string scope_entry(const char *def, const std::string &item)
{
	// def is one of two literals and goes in as markup; the item may come from a client and goes
	// through soap_element as text.
	return el("tds:Scopes", el("tt:ScopeDef", def) + soap_element("tt:ScopeItem", item));
}

} // namespace

int32_t Onvif_GetScopes(soap_call &call)
{
	std::string scopes;
	for (const std::string &item : fixed_scopes())
		scopes += scope_entry("Fixed", item);
	// An empty slot is skipped and does not end the list, so later slots are still reported.
	for (int32_t slot = 0; slot < ONVIF_SCOPE_SLOTS; slot++)
		if (std::string item = onvif_scope_slot(slot); !item.empty())
			scopes += scope_entry("Configurable", item);
	return soap_answer(call, el("tds:GetScopesResponse", scopes));
}

int32_t Onvif_SetScopes(soap_call &call)
{
	soap_node action = call.action;
	if (!action)
		return ONVIF_FAULT_MustUnderstand;
	onvif_set_scope_slot(0, action.child_text_containing("Scopes"));
	return soap_answer(call, "<tds:SetScopesResponse></tds:SetScopesResponse>");
}

int32_t Onvif_AddScopes(soap_call &call)
{
	soap_node action = call.action;
	if (!action)
		return ONVIF_FAULT_MustUnderstand;
	/* A scope the camera has already (fixed or added) is not added twice. */
	for (soap_node item = action.child("ScopeItem"); item; item = item.next_same())
		if (*item.text() && !is_fixed_scope(item.text()))
			onvif_add_scope(item.text());
	// Posted once after the loop, not once per scope, so a request with several scopes leads to
	// one announcement job.
	service_post_discovery_hello_job(3000);
	return soap_answer(call, el("tds:AddScopesResponse", ""));
}

int32_t Onvif_RemoveScopes(soap_call &call)
{
	soap_node action = call.action;
	if (!action)
		return ONVIF_FAULT_MustUnderstand;
	/* A fixed scope refuses the whole request before anything changes. */
	for (soap_node item = action.child("ScopeItem"); item; item = item.next_same())
		if (is_fixed_scope(item.text()))
			return ONVIF_FAULT_FixedScope;
	// Collects the scopes that onvif_remove_scope reports as removed. One it does not report is
	// passed over without a fault, so the response can be empty.
	std::string removed;
	for (soap_node item = action.child("ScopeItem"); item; item = item.next_same())
		if (onvif_remove_scope(item.text()))
			removed += soap_element("tds:ScopeItem", item.text());
	service_post_discovery_hello_job(3000);
	return soap_answer(call, el("tds:RemoveScopesResponse", removed));
}
