/*
 * soap_actions.cpp - the table of ONVIF actions and its lookup.
 */
#include "onvif/soap_actions.h"

#include <string_view>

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
#include "onvif/soap_reply.h"

/* ================================ table ================================ */

#define ONVIF_NS "http://www.onvif.org"
// These macros join string literals at compile time, so ONVIF_NS has to remain a macro with a
// literal; a variable would not compile here. The lookup compares the result character by
// character, so a change of case, version or a trailing slash makes all rows of that service
// unreachable. In the table, the last number of a row rises with the rights needed: 2 stands on
// operator actions such as SetScopes, 3 on administrator actions such as SetUser.
#define NS_TDS ONVIF_NS "/ver10/device/wsdl"
// The first media service. It has one add and one remove operation per kind of configuration, such
// as AddVideoSourceConfiguration, and singular getters such as GetVideoEncoderConfiguration that
// have no row for the second service.
#define NS_TRT ONVIF_NS "/ver10/media/wsdl"
// Differs from the first media service only in the version part of the path. Where both have a
// row, the same handler usually serves both and looks at the request to choose its form, so adding
// a tr2 row is right only if the handler can answer in that namespace. The OSD operations and the
// general AddConfiguration and RemoveConfiguration exist in this service alone.
#define NS_TR2 ONVIF_NS "/ver20/media/wsdl"
// Pull point creation and PullMessages belong here, but Subscribe, Renew and Unsubscribe do not:
// they are looked up under NS_WSNT.
#define NS_TEV ONVIF_NS "/ver10/events/wsdl"
// The namespace of the OASIS notification standard, which ONVIF events build on, so it does not
// start with ONVIF_NS. A Renew sent in the events namespace finds no row.
#define NS_WSNT "http://docs.oasis-open.org/wsn/b-2"
// Shares the names GetStatus, Stop and GetServiceCapabilities with imaging, which is why a name
// alone cannot select a row. Moves and preset changes stand at 2, while SendAuxiliaryCommand
// stands at 1 like the queries.
#define NS_TPTZ ONVIF_NS "/ver20/ptz/wsdl"
// SetImagingSettings is served by Onvif_SetImagingSettings2, so the handler's name differs from
// the operation's; the lookup depends on the text in the row, not on the function name.
#define NS_TIMG ONVIF_NS "/ver20/imaging/wsdl"
// Creating or deleting a job and changing a recording or job configuration stand at 3, while
// switching the job mode or changing a track stands at 2. A new row for a changing operation
// should be placed with that split in mind.
#define NS_TRC ONVIF_NS "/ver10/recording/wsdl"
// Apart from GetServiceCapabilities at 0, every search row stands at 1, EndSearch included, so
// whoever may start a search may also end it.
#define NS_TSE ONVIF_NS "/ver10/search/wsdl"
// Reading the replay address and configuration stands at 1, changing the configuration at 2.
#define NS_TRP ONVIF_NS "/ver10/replay/wsdl"
// The capital letters in the path count, as the comparison is case sensitive. Relay operations are
// offered both here and by the device service through the same handlers, but GetRelayOutputOptions
// only here. GetVideoSources shares its handler with the first media service, and that handler
// checks the service to give the short token answer.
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
constexpr soap_action_entry soap_action_table[] = {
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
// The count includes the closing row of null pointers, so 203 means 202 operations. It stops the
// build when a row is added or lost without the number being changed as well; it says nothing
// about whether the rows are right, which is partly covered by rows_unique below.
static_assert(sizeof soap_action_table / sizeof soap_action_table[0] == 203);

namespace {

/* No (namespace, name) stands twice: the lookup would never reach the
 * second row. */
/* Stops at the first difference: a full length per pair takes clang past
 * its constant-evaluation step limit. */
constexpr bool same_text(const char *a, const char *b)
{
	// Testing a for its end is enough: if b ends first, its zero differs from the character in a
	// and the loop stops as well, so neither string is read past its terminator. Comparing
	// GetNodes with GetNode runs through seven equal characters and stops at the s against the
	// zero.
	while (*a && *a == *b) {
		a++;
		b++;
	}
	// True only if both strings ended together. For GetNodes and GetNode it compares the s with
	// the zero and gives false; for Stop and Stop it compares two zeros and gives true.
	return *a == *b;
}

constexpr bool rows_unique()
{
	// b starts one row after a, so each pair is compared once and no row with itself: 202
	// operations make 20301 pairs. For the last operation, b starts on the closing row and the
	// inner loop ends at once, so nothing beyond the array is read. The name is compared first
	// because most pairs differ there within a few characters, whereas the namespaces mostly share
	// a long beginning; swapping the two tests would cost many more evaluation steps.
	for (const soap_action_entry *a = soap_action_table; a->action; a++)
		for (const soap_action_entry *b = a + 1; b->action; b++)
			if (same_text(a->action, b->action) && same_text(a->ns, b->ns))
				return false;
	// Reached when every pair differs in name or namespace. The ten GetServiceCapabilities rows
	// pass because each has another namespace; a second one for imaging would fail. The handler
	// and the number are not compared, so a repeated pair is refused even if it names another
	// handler.
	return true;
}
// Evaluated by the compiler, so the check costs nothing at run time, and a duplicate stops the
// build. It needs the table to be constexpr and to end with the null row.
static_assert(rows_unique(), "an action row stands twice");

} // namespace

/* ================================ lookup ================================ */

const soap_action_entry *soap_find_action(std::string_view ns, std::string_view local_name)
{
	// A scan from the top, comparing name and namespace exactly. A GetStatus request for imaging
	// passes the PTZ row, where the name fits but the namespace does not, and is answered by the
	// row after it. The loop has to stop on the null action before the comparison, since comparing
	// a string_view with a null pointer is undefined. As no pair occurs twice, the order of the
	// rows does not affect the result. The row returned lies in the static table: it stays valid
	// for the whole run and is not to be freed.
	for (const soap_action_entry *row = soap_action_table; row->action; row++)
		if (local_name == row->action && ns == row->ns)
			return row;
	// Also the result for a known name in the wrong service, such as CreateOSD in the first media
	// namespace, and for an empty name or namespace, as no row has one. The caller has to test for
	// null before using the handler or the number.
	return nullptr;
}

