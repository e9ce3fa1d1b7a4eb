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
#define NS_TDS ONVIF_NS "/ver10/device/wsdl"
#define NS_TRT ONVIF_NS "/ver10/media/wsdl"
#define NS_TR2 ONVIF_NS "/ver20/media/wsdl"
#define NS_TEV ONVIF_NS "/ver10/events/wsdl"
#define NS_WSNT "http://docs.oasis-open.org/wsn/b-2"
#define NS_TPTZ ONVIF_NS "/ver20/ptz/wsdl"
#define NS_TIMG ONVIF_NS "/ver20/imaging/wsdl"
#define NS_TRC ONVIF_NS "/ver10/recording/wsdl"
#define NS_TSE ONVIF_NS "/ver10/search/wsdl"
#define NS_TRP ONVIF_NS "/ver10/replay/wsdl"
#define NS_TMD ONVIF_NS "/ver10/deviceIO/wsdl"

/* One row per operation of each service's description: a name that several
 * services share has a row for each service whose handler answers in that
 * service's own namespace, and none for the others (ActionNotSupported), so
 * no request gets another service's answer.
 * Accounts, the account list, the network settings, NTP, DNS and the
 * clock are the administrator's, as device actions (reboot, factory
 * defaults) are like the web's maintenance page; scope changes need an
 * operator, and so does starting or stopping multicast, which stores the
 * multicast setting as the web's operator page does. */
const soap_action_entry soap_action_table[] = {
	{NS_TDS, "GetDeviceInformation", Onvif_GetDeviceInformation, 1},
	{NS_TDS, "GetWsdlUrl", Onvif_GetWsdlUrl, 0},
	{NS_TDS, "GetCapabilities", Onvif_GetCapabilities, 0},
	{NS_TDS, "GetServices", Onvif_GetServices, 0},
	{NS_TDS, "GetScopes", Onvif_GetScopes, 1},
	{NS_TDS, "SetScopes", Onvif_SetScopes, 2},
	{NS_TDS, "AddScopes", Onvif_AddScopes, 2},
	{NS_TDS, "RemoveScopes", Onvif_RemoveScopes, 2},
	{NS_TDS, "SystemReboot", Onvif_SystemReboot, 3},
	{NS_TDS, "SetSystemFactoryDefault", Onvif_SetSystemFactoryDefault, 3},
	{NS_TDS, "GetHostname", Onvif_GetHostname, 0},
	{NS_TDS, "SetHostname", Onvif_SetHostname, 3},
	{NS_TDS, "GetNetworkInterfaces", Onvif_GetNetworkInterfaces, 1},
	{NS_TDS, "SetNetworkInterfaces", Onvif_SetNetworkInterfaces, 3},
	{NS_TDS, "GetSystemDateAndTime", Onvif_GetSystemDateAndTime, 0},
	{NS_TDS, "SetSystemDateAndTime", Onvif_SetSystemDateAndTime, 3},
	{NS_TDS, "SetNetworkDefaultGateway", Onvif_SetNetworkDefaultGateway, 3},
	{NS_TDS, "GetServiceCapabilities", Onvif_GetServiceCapabilities, 0},
	{NS_TRT, "GetServiceCapabilities", Onvif_GetServiceCapabilities, 0},
	{NS_TR2, "GetServiceCapabilities", Onvif_GetServiceCapabilities, 0},
	{NS_TEV, "GetServiceCapabilities", Onvif_GetServiceCapabilities, 0},
	{NS_TPTZ, "GetServiceCapabilities", Onvif_GetServiceCapabilities, 0},
	{NS_TIMG, "GetServiceCapabilities", Onvif_GetServiceCapabilities, 0},
	{NS_TRC, "GetServiceCapabilities", Onvif_GetServiceCapabilities, 0},
	{NS_TSE, "GetServiceCapabilities", Onvif_GetServiceCapabilities, 0},
	{NS_TRP, "GetServiceCapabilities", Onvif_GetServiceCapabilities, 0},
	{NS_TMD, "GetServiceCapabilities", Onvif_GetServiceCapabilities, 0},
	{NS_TDS, "GetNetworkProtocols", Onvif_GetNetworkProtocols, 1},
	{NS_TDS, "SetNetworkProtocols", Onvif_SetNetworkProtocols, 3},
	{NS_TRT, "GetSnapshotUri", Onvif_GetSnapshotUri, 1},
	{NS_TR2, "GetSnapshotUri", Onvif_GetSnapshotUri, 1},
	{NS_TDS, "GetDNS", Onvif_GetDNS, 1},
	{NS_TDS, "SetDNS", Onvif_SetDNS, 3},
	{NS_TDS, "GetDynamicDNS", Onvif_GetDynamicDNS, 1},
	{NS_TDS, "SetDynamicDNS", Onvif_SetDynamicDNS, 3},
	{NS_TDS, "GetNetworkDefaultGateway", Onvif_GetNetworkDefaultGateway, 1},
	{NS_TDS, "GetNTP", Onvif_GetNTP, 1},
	{NS_TDS, "SetNTP", Onvif_SetNTP, 3},
	{NS_TDS, "GetDiscoveryMode", Onvif_GetDiscoveryMode, 1},
	{NS_TDS, "SetDiscoveryMode", Onvif_SetDiscoveryMode, 2},
	{NS_TDS, "StartFirmwareUpgrade", Onvif_StartFirmwareUpgrade, 3},
	{NS_TDS, "UpgradeSystemFirmware", Onvif_UpgradeSystemFirmware, 3},
	{NS_TDS, "GetUsers", Onvif_GetUsers, 3},
	{NS_TDS, "CreateUsers", Onvif_CreateUsers, 3},
	{NS_TDS, "DeleteUsers", Onvif_DeleteUsers, 3},
	{NS_TDS, "SetUser", Onvif_SetUser, 3},
	{NS_TMD, "GetDigitalInputs", Onvif_GetDigitalInputs, 2},
	{NS_TMD, "GetDigitalInputConfigurationOptions", Onvif_GetDigitalInputConfigurationOptions, 2},
	{NS_TMD, "SetDigitalInputConfigurations", Onvif_SetDigitalInputConfgurations, 2},
	{NS_TEV, "GetEventProperties", Onvif_GetEventProperties, 1},
	{NS_WSNT, "Subscribe", Onvif_Subscribe, 1},
	{NS_WSNT, "Unsubscribe", Onvif_Unsubscribe, 1},
	{NS_WSNT, "Renew", Onvif_Renew, 1},
	{NS_TEV, "CreatePullPointSubscription", Onvif_CreatePullPointSubscription, 1},
	{NS_TRT, "SetSynchronizationPoint", Onvif_SetSynchronizationPoint, 1},
	{NS_TR2, "SetSynchronizationPoint", Onvif_SetSynchronizationPoint, 1},
	{NS_TEV, "SetSynchronizationPoint", Onvif_SetSynchronizationPoint, 1},
	{NS_TEV, "PullMessages", Onvif_PullMessages, 1},
	{NS_TRT, "GetProfile", Onvif_GetProfile, 1},
	{NS_TRT, "GetProfiles", Onvif_GetProfiles, 1},
	{NS_TR2, "GetProfiles", Onvif_GetProfiles, 1},
	{NS_TRT, "CreateProfile", Onvif_CreateProfile, 2},
	{NS_TR2, "CreateProfile", Onvif_CreateProfile, 2},
	{NS_TRT, "DeleteProfile", Onvif_DeleteProfile, 2},
	{NS_TR2, "DeleteProfile", Onvif_DeleteProfile, 2},
	{NS_TRT, "GetVideoSourceConfiguration", Onvif_GetVideoSourceConfiguration, 1},
	{NS_TRT, "SetVideoSourceConfiguration", Onvif_SetVideoSourceConfiguration, 2},
	{NS_TR2, "SetVideoSourceConfiguration", Onvif_SetVideoSourceConfiguration, 2},
	{NS_TRT, "GetVideoSourceConfigurations", media2_or_GetVideoSourceConfigurations, 1},
	{NS_TR2, "GetVideoSourceConfigurations", media2_or_GetVideoSourceConfigurations, 1},
	{NS_TRT, "GetVideoSourceConfigurationOptions", Onvif_GetVideoSourceConfigurationOptions, 1},
	{NS_TR2, "GetVideoSourceConfigurationOptions", Onvif_GetVideoSourceConfigurationOptions, 1},
	{NS_TRT, "GetVideoEncoderConfiguration", Onvif_GetVideoEncoderConfiguration, 1},
	{NS_TRT, "GetVideoEncoderConfigurations", media2_or_GetVideoEncoderConfigurations, 1},
	{NS_TR2, "GetVideoEncoderConfigurations", media2_or_GetVideoEncoderConfigurations, 1},
	{NS_TRT, "GetVideoEncoderConfigurationOptions", Onvif_GetVideoEncoderConfigurationOptions, 1},
	{NS_TR2, "GetVideoEncoderConfigurationOptions", Onvif_GetVideoEncoderConfigurationOptions, 1},
	{NS_TRT, "AddVideoSourceConfiguration", Onvif_AddVideoSourceConfiguration, 2},
	{NS_TRT, "AddVideoEncoderConfiguration", Onvif_AddVideoEncoderConfiguration, 2},
	{NS_TRT, "SetVideoEncoderConfiguration", Onvif_SetVideoEncoderConfiguration, 2},
	{NS_TR2, "SetVideoEncoderConfiguration", Onvif_SetVideoEncoderConfiguration, 2},
	{NS_TRT, "GetVideoSources", Onvif_GetVideoSources, 1},
	{NS_TMD, "GetVideoSources", Onvif_GetVideoSources, 1},
	{NS_TRT, "RemoveVideoSourceConfiguration", Onvif_RemoveVideoSourceConfiguration, 2},
	{NS_TRT, "RemoveVideoEncoderConfiguration", Onvif_RemoveVideoEncoderConfiguration, 2},
	{NS_TRT, "GetMetadataConfiguration", Onvif_GetMetadataConfiguration, 1},
	{NS_TRT, "GetMetadataConfigurations", Onvif_GetMetadataConfigurations, 1},
	{NS_TR2, "GetMetadataConfigurations", Onvif_GetMetadataConfigurations, 1},
	{NS_TRT, "AddMetadataConfiguration", Onvif_AddMetadataConfiguration, 2},
	{NS_TRT, "RemoveMetadataConfiguration", Onvif_RemoveMetadataConfiguration, 2},
	{NS_TRT, "SetMetadataConfiguration", Onvif_SetMetadataConfiguration, 2},
	{NS_TR2, "SetMetadataConfiguration", Onvif_SetMetadataConfiguration, 2},
	{NS_TRT, "GetCompatibleMetadataConfigurations", Onvif_GetCompatibleMetadataConfigurations, 1},
	{NS_TRT, "GetMetadataConfigurationOptions", Onvif_GetMetadataConfigurationOptions, 1},
	{NS_TR2, "GetMetadataConfigurationOptions", Onvif_GetMetadataConfigurationOptions, 1},
	{NS_TRT, "GetGuaranteedNumberOfVideoEncoderInstances", Onvif_GetGuaranteedNumberOfVideoEncoderInstances, 1},
	{NS_TRT, "GetCompatibleVideoSourceConfigurations", Onvif_GetCompatibleVideoSourceConfigurations, 1},
	{NS_TRT, "GetAudioSources", Onvif_GetAudioSources, 1},
	{NS_TMD, "GetAudioSources", Onvif_GetAudioSources, 1},
	{NS_TRT, "GetCompatibleAudioSourceConfigurations", Onvif_GetCompatibleAudioSourceConfigurations, 1},
	{NS_TRT, "GetAudioSourceConfigurations", Onvif_GetAudioSourceConfigurations, 1},
	{NS_TR2, "GetAudioSourceConfigurations", Onvif_GetAudioSourceConfigurations, 1},
	{NS_TRT, "GetAudioSourceConfigurationOptions", Onvif_GetAudioSourceConfigurationOptions, 1},
	{NS_TR2, "GetAudioSourceConfigurationOptions", Onvif_GetAudioSourceConfigurationOptions, 1},
	{NS_TMD, "GetAudioSourceConfigurationOptions", Onvif_GetAudioSourceConfigurationOptions, 1},
	{NS_TRT, "SetAudioSourceConfiguration", Onvif_SetAudioSourceConfiguration, 2},
	{NS_TR2, "SetAudioSourceConfiguration", Onvif_SetAudioSourceConfiguration, 2},
	{NS_TMD, "SetAudioSourceConfiguration", Onvif_SetAudioSourceConfiguration, 2},
	{NS_TRT, "GetAudioSourceConfiguration", Onvif_GetAudioSourceConfiguration, 1},
	{NS_TMD, "GetAudioSourceConfiguration", Onvif_GetAudioSourceConfiguration, 1},
	{NS_TRT, "AddAudioSourceConfiguration", Onvif_AddAudioSourceConfiguration, 2},
	{NS_TRT, "RemoveAudioSourceConfiguration", Onvif_RemoveAudioSourceConfiguration, 2},
	{NS_TRT, "GetCompatibleAudioEncoderConfigurations", Onvif_GetCompatibleAudioEncoderConfigurations, 1},
	{NS_TRT, "GetAudioEncoderConfigurations", Onvif_GetAudioEncoderConfigurations, 1},
	{NS_TR2, "GetAudioEncoderConfigurations", Onvif_GetAudioEncoderConfigurations, 1},
	{NS_TRT, "GetAudioEncoderConfigurationOptions", Onvif_GetAudioEncoderConfigurationOptions, 1},
	{NS_TR2, "GetAudioEncoderConfigurationOptions", Onvif_GetAudioEncoderConfigurationOptions, 1},
	{NS_TRT, "GetAudioEncoderConfiguration", Onvif_GetAudioEncoderConfiguration, 1},
	{NS_TRT, "SetAudioEncoderConfiguration", Onvif_SetAudioEncoderConfiguration, 2},
	{NS_TR2, "SetAudioEncoderConfiguration", Onvif_SetAudioEncoderConfiguration, 2},
	{NS_TRT, "AddAudioEncoderConfiguration", Onvif_AddAudioEncoderConfiguration, 2},
	{NS_TRT, "RemoveAudioEncoderConfiguration", Onvif_RemoveAudioEncoderConfiguration, 2},
	{NS_TRT, "GetAudioDecoderConfigurationOptions", Onvif_GetAudioDecoderConfigurationOptions, 2},
	{NS_TR2, "GetAudioDecoderConfigurationOptions", Onvif_GetAudioDecoderConfigurationOptions, 2},
	{NS_TRT, "GetAudioDecoderConfigurations", Onvif_GetAudioDecoderConfigurations, 2},
	{NS_TR2, "GetAudioDecoderConfigurations", Onvif_GetAudioDecoderConfigurations, 2},
	{NS_TRT, "GetAudioDecoderConfiguration", Onvif_GetAudioDecoderConfiguration, 2},
	{NS_TRT, "RemoveAudioDecoderConfiguration", Onvif_RemoveAudioDecoderConfiguration, 2},
	{NS_TRT, "GetCompatibleVideoEncoderConfigurations", Onvif_GetCompatibleVideoEncoderConfigurations, 1},
	{NS_TIMG, "GetOptions", Onvif_GetOptions, 1},
	{NS_TRT, "GetStreamUri", Onvif_GetStreamUri, 1},
	{NS_TR2, "GetStreamUri", Onvif_GetStreamUri, 1},
	{NS_TRT, "StartMulticastStreaming", Onvif_StartMulticastStreaming, 2},
	{NS_TR2, "StartMulticastStreaming", Onvif_StartMulticastStreaming, 2},
	{NS_TRT, "StopMulticastStreaming", Onvif_StopMulticastStreaming, 2},
	{NS_TR2, "StopMulticastStreaming", Onvif_StopMulticastStreaming, 2},
	{NS_TR2, "AddConfiguration", Onvif_AddConfiguration, 2},
	{NS_TR2, "RemoveConfiguration", Onvif_RemoveConfiguration, 2},
	{NS_TR2, "GetVideoEncoderInstances", media2_GetVideoEncoderInstances, 1},
	{NS_TPTZ, "GetCompatibleConfigurations", Onvif_GetCompatibleConfigurations, 1},
	{NS_TR2, "CreateOSD", media2_CreateOSD, 2},
	{NS_TR2, "DeleteOSD", media2_DeleteOSD, 2},
	{NS_TR2, "GetOSDs", media2_GetOSDs, 1},
	{NS_TR2, "GetOSDOptions", media2_GetOSDOptions, 1},
	{NS_TR2, "SetOSD", media2_SetOSD, 2},
	{NS_TPTZ, "GetNodes", Onvif_GetNodes, 1},
	{NS_TPTZ, "GetNode", Onvif_GetNode, 1},
	{NS_TPTZ, "GetConfigurations", Onvif_GetConfigurations, 1},
	{NS_TPTZ, "GetConfiguration", Onvif_GetConfiguration, 1},
	{NS_TPTZ, "SetConfiguration", Onvif_SetConfiguration, 2},
	{NS_TPTZ, "GetConfigurationOptions", Onvif_GetConfigurationOptions, 1},
	{NS_TRT, "AddPTZConfiguration", Onvif_AddPTZConfiguration, 2},
	{NS_TRT, "RemovePTZConfiguration", Onvif_RemovePTZConfiguration, 2},
	{NS_TPTZ, "GetStatus", Onvif_GetStatus, 1},
	{NS_TIMG, "GetStatus", Onvif_GetStatus, 1},
	{NS_TPTZ, "Stop", Onvif_Stop, 2},
	{NS_TIMG, "Stop", Onvif_Stop, 2},
	{NS_TPTZ, "AbsoluteMove", Onvif_AbsoluteMove, 2},
	{NS_TPTZ, "SetPreset", Onvif_SetPreset, 2},
	{NS_TPTZ, "GetPresets", Onvif_GetPresets, 1},
	{NS_TPTZ, "GotoPreset", Onvif_GotoPreset, 2},
	{NS_TPTZ, "RemovePreset", Onvif_RemovePreset, 2},
	{NS_TPTZ, "GotoHomePosition", Onvif_GotoHomePosition, 2},
	{NS_TPTZ, "SetHomePosition", Onvif_SetHomePosition, 2},
	{NS_TPTZ, "RelativeMove", Onvif_RelativeMove, 2},
	{NS_TPTZ, "ContinuousMove", Onvif_ContinuousMove, 2},
	{NS_TIMG, "GetMoveOptions", Onvif_GetMoveOptions, 1},
	{NS_TIMG, "Move", Onvif_Move, 2},
	{NS_TPTZ, "SendAuxiliaryCommand", Onvif_SendAuxiliaryCommand, 1},
	{NS_TIMG, "GetImagingSettings", Onvif_GetImagingSettings, 1},
	{NS_TIMG, "SetImagingSettings", Onvif_SetImagingSettings2, 2},
	{NS_TDS, "GetRelayOutputs", Onvif_GetRelayOutputs, 1},
	{NS_TMD, "GetRelayOutputs", Onvif_GetRelayOutputs, 1},
	{NS_TDS, "SetRelayOutputSettings", Onvif_SetRelayOutputSettings, 2},
	{NS_TMD, "SetRelayOutputSettings", Onvif_SetRelayOutputSettings, 2},
	{NS_TDS, "SetRelayOutputState", Onvif_SetRelayOutputState, 2},
	{NS_TMD, "SetRelayOutputState", Onvif_SetRelayOutputState, 2},
	{NS_TMD, "GetRelayOutputOptions", Onvif_GetRelayOutputOptions, 1},
	{NS_TRC, "GetRecordings", Onvif_GetRecordings, 1},
	{NS_TRC, "GetRecordingConfiguration", Onvif_GetRecordingConfiguration, 1},
	{NS_TRC, "GetRecordingJobs", Onvif_GetRecordingJobs, 1},
	{NS_TRC, "GetRecordingJobConfiguration", Onvif_GetRecordingJobConfiguration, 1},
	{NS_TRC, "GetRecordingJobState", Onvif_GetRecordingJobState, 1},
	{NS_TRC, "SetRecordingJobMode", Onvif_SetRecordingJobMode, 2},
	{NS_TRC, "GetTrackConfiguration", Onvif_GetTrackConfiguration, 1},
	{NS_TRC, "SetTrackConfiguration", Onvif_SetTrackConfiguration, 2},
	{NS_TRC, "CreateRecordingJob", Onvif_CreateRecordingJob, 3},
	{NS_TRC, "DeleteRecordingJob", Onvif_DeleteRecordingJob, 3},
	{NS_TRC, "GetRecordingOptions", Onvif_GetRecordingOptions, 1},
	{NS_TRC, "SetRecordingConfiguration", Onvif_SetRecordingConfiguration, 3},
	{NS_TRC, "SetRecordingJobConfiguration", Onvif_SetRecordingJobConfiguration, 3},
	{NS_TRP, "GetReplayUri", Onvif_GetReplayUri, 1},
	{NS_TRP, "GetReplayConfiguration", Onvif_GetReplayConfiguration, 1},
	{NS_TRP, "SetReplayConfiguration", Onvif_SetReplayConfiguration, 2},
	{NS_TSE, "GetRecordingInformation", Onvif_GetRecordingInformation, 1},
	{NS_TSE, "FindRecordings", Onvif_FindRecordings, 1},
	{NS_TSE, "GetRecordingSearchResults", Onvif_GetRecordingSearchResults, 1},
	{NS_TSE, "EndSearch", Onvif_EndSearch, 1},
	{NS_TSE, "GetRecordingSummary", Onvif_GetRecordingSummary, 1},
	{NS_TSE, "GetMediaAttributes", Onvif_GetMediaAttributes, 1},
	{NS_TSE, "FindEvents", Onvif_FindEvents, 1},
	{NS_TSE, "GetEventSearchResults", Onvif_GetEventSearchResults, 1},
	{nullptr, nullptr, nullptr, 0},
};
static_assert(sizeof soap_action_table / sizeof soap_action_table[0] == 203);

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
	{69, "Sender", "OperationProhibited", "FixedScope", "FixedScope",
	 "A fixed scope cannot be removed."},
	{70, "Sender", "InvalidArgVal", "InvalidPresetName", "InvalidPresetName",
	 "The preset name is longer than the camera keeps."},
	{71, "Receiver", "Action", "TooManyPresets", "TooManyPresets",
	 "Every preset slot of the node is in use."},
};
const int32_t soap_fault_count = sizeof soap_fault_table / sizeof soap_fault_table[0];
static_assert(sizeof soap_fault_table / sizeof soap_fault_table[0] == 57);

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

const soap_action_entry *soap_find_action(std::string_view ns, std::string_view local_name)
{
	for (const soap_action_entry *row = soap_action_table; row->action; row++)
		if (local_name == row->action && ns == row->ns)
			return row;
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
		 status, status == 400 ? "Bad Request" : status == 500 ? "Internal Server Error" : "OK", date, length);
	return header;
}

int32_t soap_fault_http_status(int32_t code)
{
	/* SOAP 1.2 over HTTP: the client's mistakes are 400, all else 500. */
	return strcmp(fault_row(code).value, "Sender") == 0 ? 400 : 500;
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
	return soap_send_reply(connection, SOAP_KIND_FAULT, body, soap_fault_http_status(code));
}

void soap_send_auth_challenge(connection_data *connection, http_handler *handler)
{
	http_send_auth_challenge(connection, handler);
}
