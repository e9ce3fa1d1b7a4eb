/*
 * soap_reply.cpp - action and fault tables, envelope and reply writers.
 *
 * Sections: tables; lookups; escaping; writers; senders.
 */
#include "onvif/soap_reply.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "common_functions/common_log.h"
#include "component/protocol_http.h"
#include "onvif/onvif_audio.h"
#include "onvif/onvif_device.h"
#include "onvif/onvif_deviceio.h"
#include "onvif/onvif_event_topic.h"
#include "onvif/onvif_media2.h"
#include "onvif/onvif_imaging.h"
#include "onvif/onvif_media_profile.h"
#include "onvif/onvif_metadata.h"
#include "onvif/onvif_network.h"
#include "onvif/onvif_osd.h"
#include "onvif/onvif_ptz_config.h"
#include "onvif/onvif_ptz_move.h"
#include "onvif/onvif_recording.h"
#include "onvif/onvif_replay.h"
#include "onvif/onvif_search.h"
#include "onvif/onvif_stream_uri.h"
#include "onvif/onvif_subscription.h"
#include "onvif/onvif_users.h"
#include "onvif/onvif_video_encoder.h"
#include "onvif/onvif_video_source.h"

/* ================================ tables ================================ */

#define ONVIF_NS "http://www.onvif.org"

/* Accounts, the account list, the network settings, NTP, DNS and the
 * clock are the administrator's, as device actions (reboot, factory
 * defaults) are like the web's maintenance page; scope changes need an
 * operator, and so does starting or stopping multicast, which stores the
 * multicast setting as the web's operator page does. */
const soap_action_entry soap_action_table[] = {
	{"GetDeviceInformation", Onvif_GetDeviceInformation, 1},
	{"GetWsdlUrl", Onvif_GetWsdlUrl, 0},
	{"GetCapabilities", Onvif_GetCapabilities, 0},
	{"GetServices", Onvif_GetServices, 0},
	{"GetScopes", Onvif_GetScopes, 1},
	{"SetScopes", Onvif_SetScopes, 2},
	{"AddScopes", Onvif_AddScopes, 2},
	{"RemoveScopes", Onvif_RemoveScopes, 2},
	{"SystemReboot", Onvif_SystemReboot, 3},
	{"SetSystemFactoryDefault", Onvif_SetSystemFactoryDefault, 3},
	{"GetHostname", Onvif_GetHostname, 0},
	{"SetHostname", Onvif_SetHostname, 3},
	{"GetNetworkInterfaces", Onvif_GetNetworkInterfaces, 1},
	{"SetNetworkInterfaces", Onvif_SetNetworkInterfaces, 3},
	{"GetSystemDateAndTime", Onvif_GetSystemDateAndTime, 0},
	{"SetSystemDateAndTime", Onvif_SetSystemDateAndTime, 3},
	{"SetNetworkDefaultGateway", Onvif_SetNetworkDefaultGateway, 3},
	{"GetServiceCapabilities", Onvif_GetServiceCapabilities, 0},
	{"GetNetworkProtocols", Onvif_GetNetworkProtocols, 1},
	{"SetNetworkProtocols", Onvif_SetNetworkProtocols, 3},
	{"GetSnapshotUri", Onvif_GetSnapshotUri, 0},
	{"GetDNS", Onvif_GetDNS, 1},
	{"SetDNS", Onvif_SetDNS, 3},
	{"GetDynamicDNS", Onvif_GetDynamicDNS, 1},
	{"SetDynamicDNS", Onvif_SetDynamicDNS, 3},
	{"GetNetworkDefaultGateway", Onvif_GetNetworkDefaultGateway, 1},
	{"GetNTP", Onvif_GetNTP, 1},
	{"SetNTP", Onvif_SetNTP, 3},
	{"GetDiscoveryMode", Onvif_GetDiscoveryMode, 1},
	{"SetDiscoveryMode", Onvif_SetDiscoveryMode, 2},
	{"StartFirmwareUpgrade", Onvif_StartFirmwareUpgrade, 3},
	{"UpgradeSystemFirmware", Onvif_UpgradeSystemFirmware, 3},
	{"GetUsers", Onvif_GetUsers, 3},
	{"CreateUsers", Onvif_CreateUsers, 3},
	{"DeleteUsers", Onvif_DeleteUsers, 3},
	{"SetUser", Onvif_SetUser, 3},
	{"GetDigitalInputs", Onvif_GetDigitalInputs, 2},
	{"GetDigitalInputConfigurationOptions", Onvif_GetDigitalInputConfigurationOptions, 2},
	{"SetDigitalInputConfigurations", Onvif_SetDigitalInputConfgurations, 2},
	{"GetEventProperties", Onvif_GetEventProperties, 1},
	{"Subscribe", Onvif_Subscribe, 1},
	{"Unsubscribe", Onvif_Unsubscribe, 1},
	{"Renew", Onvif_Renew, 1},
	{"CreatePullPointSubscription", Onvif_CreatePullPointSubscription, 1},
	{"Subscription", Onvif_Subscription, 0},
	{"SetSynchronizationPoint", Onvif_SetSynchronizationPoint, 1},
	{"PullMessages", Onvif_PullMessages, 1},
	{"GetProfile", Onvif_GetProfile, 1},
	{"GetProfiles", Onvif_GetProfiles, 1},
	{"CreateProfile", Onvif_CreateProfile, 2},
	{"DeleteProfile", Onvif_DeleteProfile, 2},
	{"GetVideoSourceConfiguration", Onvif_GetVideoSourceConfiguration, 1},
	{"SetVideoSourceConfiguration", Onvif_SetVideoSourceConfiguration, 2},
	{"GetVideoSourceConfigurations", media2_or_GetVideoSourceConfigurations, 1},
	{"GetVideoSourceConfigurationOptions", Onvif_GetVideoSourceConfigurationOptions, 1},
	{"GetVideoEncoderConfiguration", Onvif_GetVideoEncoderConfiguration, 1},
	{"GetVideoEncoderConfigurations", media2_or_GetVideoEncoderConfigurations, 1},
	{"GetVideoEncoderConfigurationOptions", Onvif_GetVideoEncoderConfigurationOptions, 1},
	{"AddVideoSourceConfiguration", Onvif_AddVideoSourceConfiguration, 2},
	{"AddVideoEncoderConfiguration", Onvif_AddVideoEncoderConfiguration, 2},
	{"SetVideoEncoderConfiguration", Onvif_SetVideoEncoderConfiguration, 2},
	{"GetVideoSources", Onvif_GetVideoSources, 1},
	{"RemoveVideoSourceConfiguration", Onvif_RemoveVideoSourceConfiguration, 2},
	{"RemoveVideoEncoderConfiguration", Onvif_RemoveVideoEncoderConfiguration, 2},
	{"GetMetadataConfiguration", Onvif_GetMetadataConfiguration, 1},
	{"GetMetadataConfigurations", Onvif_GetMetadataConfigurations, 1},
	{"AddMetadataConfiguration", Onvif_AddMetadataConfiguration, 2},
	{"RemoveMetadataConfiguration", Onvif_RemoveMetadataConfiguration, 2},
	{"SetMetadataConfiguration", Onvif_SetMetadataConfiguration, 2},
	{"GetCompatibleMetadataConfigurations", Onvif_GetCompatibleMetadataConfigurations, 1},
	{"GetMetadataConfigurationOptions", Onvif_GetMetadataConfigurationOptions, 1},
	{"GetGuaranteedNumberOfVideoEncoderInstances", Onvif_GetGuaranteedNumberOfVideoEncoderInstances, 1},
	{"GetCompatibleVideoSourceConfigurations", Onvif_GetCompatibleVideoSourceConfigurations, 1},
	{"GetAudioSources", Onvif_GetAudioSources, 1},
	{"GetCompatibleAudioSourceConfigurations", Onvif_GetCompatibleAudioSourceConfigurations, 1},
	{"GetAudioSourceConfigurations", Onvif_GetAudioSourceConfigurations, 1},
	{"GetAudioSourceConfigurationOptions", Onvif_GetAudioSourceConfigurationOptions, 1},
	{"SetAudioSourceConfiguration", Onvif_SetAudioSourceConfiguration, 2},
	{"GetAudioSourceConfiguration", Onvif_GetAudioSourceConfiguration, 1},
	{"AddAudioSourceConfiguration", Onvif_AddAudioSourceConfiguration, 2},
	{"RemoveAudioSourceConfiguration", Onvif_RemoveAudioSourceConfiguration, 2},
	{"GetCompatibleAudioEncoderConfigurations", Onvif_GetCompatibleAudioEncoderConfigurations, 1},
	{"GetAudioEncoderConfigurations", Onvif_GetAudioEncoderConfigurations, 1},
	{"GetAudioEncoderConfigurationOptions", Onvif_GetAudioEncoderConfigurationOptions, 1},
	{"GetAudioEncoderConfiguration", Onvif_GetAudioEncoderConfiguration, 1},
	{"SetAudioEncoderConfiguration", Onvif_SetAudioEncoderConfiguration, 2},
	{"AddAudioEncoderConfiguration", Onvif_AddAudioEncoderConfiguration, 2},
	{"RemoveAudioEncoderConfiguration", Onvif_RemoveAudioEncoderConfiguration, 2},
	{"GetAudioDecoderConfigurationOptions", Onvif_GetAudioDecoderConfigurationOptions, 2},
	{"GetAudioDecoderConfigurations", Onvif_GetAudioDecoderConfigurations, 2},
	{"GetAudioDecoderConfiguration", Onvif_GetAudioDecoderConfiguration, 2},
	{"RemoveAudioDecoderConfiguration", Onvif_RemoveAudioDecoderConfiguration, 2},
	{"GetCompatibleVideoEncoderConfigurations", Onvif_GetCompatibleVideoEncoderConfigurations, 1},
	{"GetOptions", Onvif_GetOptions, 1},
	{"GetStreamUri", Onvif_GetStreamUri, 1},
	{"StartMulticastStreaming", Onvif_StartMulticastStreaming, 2},
	{"StopMulticastStreaming", Onvif_StopMulticastStreaming, 2},
	{"AddConfiguration", Onvif_AddConfiguration, 2},
	{"RemoveConfiguration", Onvif_RemoveConfiguration, 2},
	{"GetVideoEncoderInstances", media2_GetVideoEncoderInstances, 1},
	{"GetCompatibleConfigurations", Onvif_GetCompatibleConfigurations, 1},
	{"CreateOSD", media2_CreateOSD, 2},
	{"DeleteOSD", media2_DeleteOSD, 2},
	{"GetOSDs", media2_GetOSDs, 1},
	{"GetOSDOptions", media2_GetOSDOptions, 1},
	{"SetOSD", media2_SetOSD, 2},
	{"GetNodes", Onvif_GetNodes, 1},
	{"GetNode", Onvif_GetNode, 1},
	{"GetConfigurations", Onvif_GetConfigurations, 1},
	{"GetConfiguration", Onvif_GetConfiguration, 1},
	{"SetConfiguration", Onvif_SetConfiguration, 2},
	{"GetConfigurationOptions", Onvif_GetConfigurationOptions, 1},
	{"AddPTZConfiguration", Onvif_AddPTZConfiguration, 2},
	{"RemovePTZConfiguration", Onvif_RemovePTZConfiguration, 2},
	{"GetStatus", Onvif_GetStatus, 1},
	{"Stop", Onvif_Stop, 2},
	{"StopRequest", Onvif_Stop, 2},
	{"AbsoluteMove", Onvif_AbsoluteMove, 2},
	{"SetPreset", Onvif_SetPreset, 2},
	{"GetPresets", Onvif_GetPresets, 1},
	{"GotoPreset", Onvif_GotoPreset, 2},
	{"RemovePreset", Onvif_RemovePreset, 2},
	{"GotoHomePosition", Onvif_GotoHomePosition, 2},
	{"SetHomePosition", Onvif_SetHomePosition, 2},
	{"RelativeMove", Onvif_RelativeMove, 2},
	{"ContinuousMove", Onvif_ContinuousMove, 2},
	{"GetMoveOptions", Onvif_GetMoveOptions, 1},
	{"Move", Onvif_Move, 2},
	{"SendAuxiliaryCommand", Onvif_SendAuxiliaryCommand, 1},
	{"GetImagingSettings", Onvif_GetImagingSettings, 1},
	{"SetImagingSettings", Onvif_SetImagingSettings2, 2},
	{"GetOptions", Onvif_GetOptions, 1},
	{"GetRelayOutputs", Onvif_GetRelayOutputs, 1},
	{"SetRelayOutputSettings", Onvif_SetRelayOutputSettings, 2},
	{"SetRelayOutputState", Onvif_SetRelayOutputState, 2},
	{"GetRelayOutputOptions", Onvif_GetRelayOutputOptions, 1},
	{"GetRecordings", Onvif_GetRecordings, 1},
	{"GetRecordingConfiguration", Onvif_GetRecordingConfiguration, 1},
	{"GetRecordingJobs", Onvif_GetRecordingJobs, 1},
	{"GetRecordingJobConfiguration", Onvif_GetRecordingJobConfiguration, 1},
	{"GetRecordingJobState", Onvif_GetRecordingJobState, 1},
	{"SetRecordingJobMode", Onvif_SetRecordingJobMode, 2},
	{"GetTrackConfiguration", Onvif_GetTrackConfiguration, 1},
	{"SetTrackConfiguration", Onvif_SetTrackConfiguration, 2},
	{"CreateRecordingJob", Onvif_CreateRecordingJob, 3},
	{"DeleteRecordingJob", Onvif_DeleteRecordingJob, 3},
	{"GetRecordingOptions", Onvif_GetRecordingOptions, 1},
	{"SetRecordingConfiguration", Onvif_SetRecordingConfiguration, 3},
	{"SetRecordingJobConfiguration", Onvif_SetRecordingJobConfiguration, 3},
	{"GetReplayUri", Onvif_GetReplayUri, 1},
	{"GetReplayConfiguration", Onvif_GetReplayConfiguration, 1},
	{"SetReplayConfiguration", Onvif_SetReplayConfiguration, 2},
	{"GetRecordingInformation", Onvif_GetRecordingInformation, 1},
	{"FindRecordings", Onvif_FindRecordings, 1},
	{"GetRecordingSearchResults", Onvif_GetRecordingSearchResults, 1},
	{"EndSearch", Onvif_EndSearch, 1},
	{"GetRecordingSummary", Onvif_GetRecordingSummary, 1},
	{"GetMediaAttributes", Onvif_GetMediaAttributes, 1},
	{"FindEvents", Onvif_FindEvents, 1},
	{"GetEventSearchResults", Onvif_GetEventSearchResults, 1},
	{nullptr, nullptr, 0},
};
static_assert(sizeof soap_action_table / sizeof soap_action_table[0] == 161);

const soap_fault_entry soap_fault_table[] = {
	{0, "", "", "", "",
	 ""},
	{54, "DataEncodingUnknown", "DataEncodingUnknown", "DataEncodingUnknown", "Unsupported SOAP data encoding",
	 "SOAP header block or SOAP body child element information item is scoped with data encoding that is not supported by the device ."},
	{55, "MustUnderstand", "MustUnderstand", "MustUnderstand", "SOAP header blocks not understood",
	 "One or more mandatory SOAP header blocks were not understood."},
	{10, "Receiver", "ActionNotSupported", "NoSuchService", "NoSuchService",
	 "The requested WSDL service category is not supported by the device."},
	{11, "Receiver", "Action", "EmptyScope", "EmptyScope",
	 "Scope list is empty."},
	{12, "Sender", "InvalidArgVal", "InvalidTimeZone", "InvalidTimeZone",
	 "An invalid time zone was specified."},
	{13, "Sender", "InvalidArgVal", "InvalidDateTime", "InvalidDateTime",
	 "An invalid date or time was specified."},
	{14, "Sender", "InvalidArgVal", "InvalidGatewayAddress", "InvalidGatewayAddress",
	 "The supplied gateway address was invalid."},
	{15, "Sender", "InvalidArgVal", "InvalidNetworkInterface", "InvalidNetworkInterface",
	 "The supplied network interface token does not exist."},
	{16, "Sender", "InvalidArgVal", "InvalidMtuValue", "InvalidMtuValue",
	 "The MTU value is invalid."},
	{17, "Sender", "InvalidArgVal", "InvalidInterfaceSpeed", "InvalidInterfaceSpeed",
	 "The suggested speed is not supported."},
	{18, "Sender", "InvalidArgVal", "InvalidInterfaceType", "InvalidInterfaceType",
	 "The suggested network interface type is not supported."},
	{19, "Sender", "InvalidArgVal", "InvalidIPv4Address", "InvalidIPv4Address",
	 "The suggested IPv4 address is invalid."},
	{20, "Sender", "InvalidArgVal", "InvalidIPv6Address", "InvalidIPv6Address",
	 "The suggested IPv6 address is invalid."},
	{44, "Sender", "InvalidArgVal", "InvalidHostname", "InvalidHostname",
	 "The requested hostname cannot be accepted by the NVT."},
	{45, "Sender", "InvalidArgVal", "ServiceNotSupported", "ServiceNotSupported",
	 "The supplied network service is not supported."},
	{46, "Sender", "OperationProhibited", "UsernameClash", "UsernameClash",
	 "Username already exists."},
	{47, "Sender", "OperationProhibited", "PasswordTooLong", "PasswordTooLong",
	 "The password is too long."},
	{48, "Sender", "OperationProhibited", "UsernameTooLong", "UsernameTooLong",
	 "The username is too long."},
	{49, "Sender", "OperationProhibited", "PasswordTooWeak", "PasswordTooWeak",
	 "Too weak password."},
	{50, "Sender", "Action", "TooManyUsers", "TooManyUsers",
	 "Maximum number of supported users exceeded."},
	{51, "Sender", "InvalidArgVal", "UsernameMissing", "UsernameMissing",
	 "Username not recognized."},
	{52, "Sender", "InvalidArgVal", "FixedUser", "FixedUser",
	 "Username may not be deleted."},
	{57, "Sender", "InvalidArgVal", "NoSource", "NoSource",
	 "The requested VideoSource does not exist."},
	{58, "Sender", "InvalidArgVal", "NoEntity", "NoEntity",
	 "No such PTZNode on the NVT."},
	{59, "Sender", "InvalidArgVal", "InvalidPosition", "InvalidPosition",
	 "The requested position is out of bounds."},
	{60, "Receiver", "ActionNotSupported", "PTZNotSupported", "PTZNotSupported",
	 "PTZ is not supported by the NVT."},
	{21, "Sender", "InvalidArgVal", "NoProfile", "NoProfile",
	 "The requested profile token does not exist."},
	{22, "Sender", "InvalidArgVal", "ProfileExists", "ProfileExists",
	 "A profile with the token ProfileToken already exists."},
	{23, "Receiver", "Action", "MaxNVTProfiles", "MaxNVTProfiles",
	 "The maximum number of supported profiles supported by the device has been reached."},
	{24, "Receiver", "Action", "NullProfile", "NullProfile",
	 "The profile token null."},
	{25, "Sender", "Action", "DeletionOfFixedProfile", "DeletionOfFixedProfile",
	 "The fixed Profile cannot be deleted."},
	{27, "Sender", "InvalidArgVal", "NoConfig", "NoConfig",
	 "The requested configuration does not exist."},
	{26, "Sender", "InvalidArgVal", "NoConfig", "NoConfig",
	 "The VideoSourceConfiguration indicated by the ConfigurationToken does not exist."},
	{28, "Sender", "InvalidArgVal", "ConfigModify", "ConfigModify",
	 "The configuration parameters are not possible to set."},
	{29, "Receiver", "Action", "ConfigurationConflict", "ConfigurationConflict",
	 "Other configurations of the media profile conflicts with the one to add and adding it would cause a conflicting media profile."},
	{30, "Sender", "InvalidArgVal", "InvalidStreamSetup", "InvalidStreamSetup",
	 "The StreamType or Transport asked for in StreamSetup is not supported."},
	{31, "Sender", "OperationProhibited", "StreamConflict", "StreamConflict",
	 "The StreamType or Transport asked for in StreamSetup conflicts with other streams."},
	{32, "Receiver", "Action", "IncompleteConfiguration", "IncompleteConfiguration",
	 "The specified media profile does contain either unused sources or encoder configurations without a corresponding source."},
	{33, "Sender", "InvalidArgVal", "InvalidMulticastSettings", "InvalidMulticastSettings",
	 "Not all configurations are configured for multicast."},
	{39, "Sender", "NotAuthorized", "NotAuthorized", "Sender not Authorized",
	 "The security token could not be authenticated or authorized."},
	{37, "Receiver", "ActionNotSupported", "ActionNotSupported", "Optional Action Not Implemented",
	 "The requested action is optional and is not implemented by the device."},
	{38, "Receiver", "Action", "NoContent", "No Conetnt",
	 "No request content received."},
	{42, "Sender", "ActionNotSupported", "AudioNotSupported", "NVT does not support audio.",
	 "NVT does not support audio."},
	{43, "Sender", "InvalidArgVal", "SettingsInvalid", "SettingsInvalid",
	 "The configuration parameters are not possible to set."},
	{53, "Receiver", "Action", "MaxOSDs", "MaxOSDs",
	 "The maximum number of supported OSDs by the specific VideoSourceConfiguration has been reached."},
	{61, "Receiver", "", "", "SubscribeCreationFailedFault",
	 "SubscribeCreationFailedFault."},
	{62, "Sender", "InvalidArgVal", "NoRecording", "NoRecording",
	 "The RecordingToken does not reference an existing recording."},
	{63, "Sender", "InvalidArgVal", "NoRecordingJob", "NoRecordingJob",
	 "The JobToken does not reference an existing job."},
	{64, "Sender", "InvalidArgVal", "BadConfiguration", "BadConfiguration",
	 "The contents of the JobConfiguration are invalid."},
	{65, "Sender", "InvalidArgVal", "NoTrack", "NoTrack",
	 "The TrackToken does not reference an existing track of the recording."},
	{66, "Sender", "InvalidArgVal", "BadMode", "BadMode",
	 "The Mode is invalid."},
	{67, "Sender", "InvalidArgVal", "InvalidToken", "InvalidToken",
	 "The RecordingToken is not valid."},
	{68, "Receiver", "Action", "ResourceProblem", "ResourceProblem",
	 "Device is unable to create a new search session."},
};
const int32_t soap_fault_count = sizeof soap_fault_table / sizeof soap_fault_table[0];
static_assert(sizeof soap_fault_table / sizeof soap_fault_table[0] == 54);

namespace {

struct ns_decl {
	const char *prefix;
	const char *uri;
};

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

const ns_decl k_fault_block[] = {
	{"SOAP-ENV", "http://www.w3.org/2003/05/soap-envelope"},
	{"ter", ONVIF_NS "/ver10/error"},
	{"xs", "http://www.w3.org/2000/10/XMLSchema"},
};

#define EVENTS_WSDL ONVIF_NS "/ver10/events/wsdl"
#define NOTIFY_WSDL "http://docs.oasis-open.org/wsn/bw-2"

/* The Action header of reply kinds 3..8 (kind 3 without mustUnderstand). */
const char *action_of_kind(int32_t kind)
{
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

const soap_fault_entry &fault_row(int32_t code)
{
	for (int32_t i = 0; i < soap_fault_count; i++)
		if (soap_fault_table[i].code == code)
			return soap_fault_table[i];
	/* Handlers return only codes of the table; anything else is told as an
	 * action the device cannot do. */
	CAMD_LOG(CLOG_ERROR, "soap_send_fault, no fault row for code %d\n", code);
	return fault_row(ONVIF_FAULT_ActionNotSupported);
}

const char *const k_body_start = "<SOAP-ENV:Body>";
const char *const k_body_end = "</SOAP-ENV:Body>\r\n";
const char *const k_envelope_end = "</SOAP-ENV:Envelope>\r\n";

} // namespace

/* ================================ lookups ================================ */

const soap_action_entry *soap_find_action(std::string_view name)
{
	for (const soap_action_entry *row = soap_action_table; row->action; row++) {
		std::string_view action(row->action);
		size_t at = name.find(action);
		if (at != std::string_view::npos && at + action.size() == name.size())
			return row;
	}
	return nullptr;
}

/* ================================ escaping ================================ */

std::string soap_xml_escape(std::string_view text)
{
	std::string out;
	out.reserve(text.size());
	for (char c : text) {
		switch (c) {
		case '&': out += "&amp;"; break;
		case '<': out += "&lt;"; break;
		case '>': out += "&gt;"; break;
		case '"': out += "&quot;"; break;
		case '\'': out += "&apos;"; break;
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
	if (!buffer || size <= 0)
		return 0;
	std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<SOAP-ENV:Envelope";
	auto add = [&head](const auto &block) {
		for (const ns_decl &d : block)
			head.append(" xmlns:").append(d.prefix).append("=\"").append(d.uri).append("\"");
	};
	if (kind == SOAP_KIND_FAULT)
		add(k_fault_block);
	else
		add(k_main_block);
	head += ">";
	if (const char *action = action_of_kind(kind)) {
		head += "<SOAP-ENV:Header>";
		head += kind == 3 ? "<wsa5:Action>" : "<wsa5:Action SOAP-ENV:mustUnderstand=\"true\">";
		head.append(action).append("</wsa5:Action>\r\n</SOAP-ENV:Header>\r\n");
	}
	return snprintf(buffer, static_cast<size_t>(size), "%s", head.c_str()) >= size ? size - 1
											 : static_cast<int32_t>(head.size());
}

int32_t soap_write_fault_body(int32_t code, char *buffer, int32_t size)
{
	if (!buffer || size <= 0)
		return 0;
	const soap_fault_entry &f = fault_row(code);
	std::string sub;
	if (f.subcode[0] && f.subcode2[0])
		sub = std::string("<SOAP-ENV:Subcode><SOAP-ENV:Value>ter:") + f.subcode +
		      "</SOAP-ENV:Value><SOAP-ENV:Subcode><SOAP-ENV:Value>ter:" + f.subcode2 +
		      "</SOAP-ENV:Value></SOAP-ENV:Subcode></SOAP-ENV:Subcode>";
	int n = snprintf(buffer, static_cast<size_t>(size),
			 "<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:%s</SOAP-ENV:Value>%s</SOAP-ENV:Code>"
			 "<SOAP-ENV:Reason><SOAP-ENV:Text xml:lang=\"en\">%s</SOAP-ENV:Text></SOAP-ENV:Reason>"
			 "<SOAP-ENV:Node>http://www.w3.org/2003/05/soap-envelope/node/ultimateReceiver</SOAP-ENV:Node>"
			 "<SOAP-ENV:Role>http://www.w3.org/2003/05/soap-envelope/role/ultimateReceiver</SOAP-ENV:Role>"
			 "<SOAP-ENV:Detail><SOAP-ENV:Text>%s</SOAP-ENV:Text></SOAP-ENV:Detail></SOAP-ENV:Fault>",
			 f.value, sub.c_str(), f.reason, f.detail);
	return n < 0 ? 0 : (n >= size ? size - 1 : n);
}

std::string soap_http_reply_header(int32_t length, int32_t status)
{
	char date[64];
	time_t now = time(nullptr);
	struct tm t {};
	gmtime_r(&now, &t);
	strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &t);
	char header[256];
	snprintf(header, sizeof header,
		 "HTTP/1.0 %d %s\r\nServer: httpd\r\nDate: %s\r\nContent-Type: application/soap+xml; "
		 "charset=utf-8\r\nContent-Length: %d\r\n\r\n",
		 status, status == 400 ? "Bad Request" : "OK", date, length);
	return header;
}

/* ================================ senders ================================ */

int32_t soap_send_reply(connection_data *connection, int32_t kind, const char *body, int32_t status)
{
	if (!connection || !body)
		return -1;
	char head[4096];
	int32_t head_length = soap_write_envelope_head(head, sizeof head, kind);
	const int32_t body_length = static_cast<int32_t>(strlen(body));
	const int32_t length = head_length + body_length + static_cast<int32_t>(strlen(k_body_start) +
										 strlen(k_body_end) +
										 strlen(k_envelope_end));
	std::string header = soap_http_reply_header(length, status);
	int32_t r = 0;
	r |= http_send(connection, header.data(), static_cast<int32_t>(header.size()));
	r |= http_send(connection, head, head_length);
	r |= http_send(connection, k_body_start, static_cast<int32_t>(strlen(k_body_start)));
	if (body_length > 0)
		r |= http_send(connection, body, body_length);
	r |= http_send(connection, k_body_end, static_cast<int32_t>(strlen(k_body_end)));
	r |= http_send(connection, k_envelope_end, static_cast<int32_t>(strlen(k_envelope_end)));
	return r == 0 ? 0 : -1;
}

int32_t soap_send_fault(connection_data *connection, int32_t code)
{
	char body[4096];
	soap_write_fault_body(code, body, sizeof body);
	return soap_send_reply(connection, SOAP_KIND_FAULT, body, 400);
}

void soap_send_auth_challenge(connection_data *connection, http_handler *handler)
{
	http_send_auth_challenge(connection, handler);
}
