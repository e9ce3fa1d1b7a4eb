/*
 * soap_reply.h - what the SOAP entry and the action handlers agree on:
 * the callers' levels, the handlers' results, the table of faults, and
 * everything written on the wire around a handler's text (HTTP/1.0 header,
 * envelope, fault body). The handler shape is in soap_call.h, the table of
 * actions in soap_actions.h.
 */
#ifndef ONVIF_SOAP_REPLY_H
#define ONVIF_SOAP_REPLY_H

#include <cstdint>
#include <string>
#include <string_view>

struct connection_data;
struct http_handler;

/* Levels of ONVIF callers (an account of group g has level 4 - g). */
enum onvif_level : int32_t {
	ONVIF_LEVEL_ANONYMOUS = 0,
	ONVIF_LEVEL_USER = 1,
	ONVIF_LEVEL_OPERATOR = 2,
	ONVIF_LEVEL_ADMIN = 3,
};

/* Handler results besides the fault codes. */
enum soap_result : int32_t {
	SOAP_OK = 0,
	SOAP_OK_EVENT_PROPERTIES = 1, /* 1..6: replies with an Action header */
	SOAP_OK_RENEW = 2,
	SOAP_OK_SYNC_POINT = 3,
	SOAP_OK_CREATE_PULL_POINT = 4,
	SOAP_OK_PULL_MESSAGES = 5,
	SOAP_OK_UNSUBSCRIBE = 6,
	SOAP_OK_THEN_REBOOT = 7,
	SOAP_CHALLENGE = 40, /* 40, 41: HTTP 401 */
	SOAP_CHALLENGE_LEVEL = 41,
};

/* Every fault this library answers with, by the name of its subcode; the
 * number is the row's key in soap_fault_table (its wire texts are there). */
enum onvif_fault : int32_t {
	ONVIF_FAULT_NoSuchService = 10,
	ONVIF_FAULT_EmptyScope = 11,
	ONVIF_FAULT_InvalidTimeZone = 12,
	ONVIF_FAULT_InvalidDateTime = 13,
	ONVIF_FAULT_InvalidGatewayAddress = 14,
	ONVIF_FAULT_InvalidNetworkInterface = 15,
	ONVIF_FAULT_InvalidMtuValue = 16,
	ONVIF_FAULT_InvalidInterfaceSpeed = 17,
	ONVIF_FAULT_InvalidInterfaceType = 18,
	ONVIF_FAULT_InvalidIPv4Address = 19,
	ONVIF_FAULT_InvalidIPv6Address = 20,
	ONVIF_FAULT_NoProfile = 21,
	ONVIF_FAULT_ProfileExists = 22,
	ONVIF_FAULT_MaxNVTProfiles = 23,
	ONVIF_FAULT_NullProfile = 24,
	ONVIF_FAULT_DeletionOfFixedProfile = 25,
	ONVIF_FAULT_NoVideoSourceConfig = 26, /* NoConfig, worded for a video source */
	ONVIF_FAULT_NoConfig = 27,
	ONVIF_FAULT_ConfigModify = 28,
	ONVIF_FAULT_ConfigurationConflict = 29,
	ONVIF_FAULT_InvalidStreamSetup = 30,
	ONVIF_FAULT_StreamConflict = 31,
	ONVIF_FAULT_IncompleteConfiguration = 32,
	ONVIF_FAULT_InvalidMulticastSettings = 33,
	ONVIF_FAULT_ActionNotSupported = 37,
	ONVIF_FAULT_NoContent = 38,
	ONVIF_FAULT_NotAuthorized = 39,
	ONVIF_FAULT_AudioNotSupported = 42,
	ONVIF_FAULT_SettingsInvalid = 43,
	ONVIF_FAULT_InvalidHostname = 44,
	ONVIF_FAULT_ServiceNotSupported = 45,
	ONVIF_FAULT_UsernameClash = 46,
	ONVIF_FAULT_PasswordTooLong = 47,
	ONVIF_FAULT_UsernameTooLong = 48,
	ONVIF_FAULT_PasswordTooWeak = 49,
	ONVIF_FAULT_TooManyUsers = 50,
	ONVIF_FAULT_UsernameMissing = 51,
	ONVIF_FAULT_FixedUser = 52,
	ONVIF_FAULT_MaxOSDs = 53,
	ONVIF_FAULT_DataEncodingUnknown = 54,
	ONVIF_FAULT_MustUnderstand = 55,
	ONVIF_FAULT_NoSource = 57,
	ONVIF_FAULT_NoEntity = 58,
	ONVIF_FAULT_InvalidPosition = 59,
	ONVIF_FAULT_PTZNotSupported = 60,
	ONVIF_FAULT_SubscribeCreationFailed = 61,
	ONVIF_FAULT_NoRecording = 62,
	ONVIF_FAULT_NoRecordingJob = 63,
	ONVIF_FAULT_BadConfiguration = 64,
	ONVIF_FAULT_NoTrack = 65,
	ONVIF_FAULT_BadMode = 66,
	ONVIF_FAULT_InvalidToken = 67,
	ONVIF_FAULT_ResourceProblem = 68,
	ONVIF_FAULT_FixedScope = 69,
	ONVIF_FAULT_InvalidPresetName = 70,
	ONVIF_FAULT_TooManyPresets = 71,
	ONVIF_FAULT_ResourceUnknown = 72, /* a subscription that has ended or never was */
	ONVIF_FAULT_MaxRecordingJobs = 73,
};

struct soap_fault_entry {
	int32_t code;         /* onvif_fault; 0 only in the empty row 0 */
	const char *value;    /* SOAP code without prefix */
	const char *subcode;  /* "ter:" subcodes; both empty: none */
	const char *subcode2;
	const char *reason;
	const char *detail;
};
/* An empty row 0 and the fault rows, one per onvif_fault. */
extern const soap_fault_entry soap_fault_table[];
extern const int32_t soap_fault_count;

/* Text with & < > " ' written as entities, for any value that did not come
 * from this program. */
std::string soap_xml_escape(std::string_view text);

/* Reply kinds: 0 plain, 3..8 with an Action header, 13 a fault. */
#define SOAP_KIND_PLAIN 0
#define SOAP_KIND_FAULT 13

/* The XML declaration, the Envelope start with the kind's namespaces and
 * the kind's Header into buffer (cut to size): the length written. */
int32_t soap_write_envelope_head(char *buffer, int32_t size, int32_t kind);
/* The fault body of code into buffer (cut to size): its length. */
int32_t soap_write_fault_body(int32_t code, char *buffer, int32_t size);
/* The HTTP/1.0 header of a reply of status with a body of length bytes. */
std::string soap_http_reply_header(int32_t length, int32_t status);
/* Sends a whole reply (the body text is the Body's inner text): 0, or -1
 * when a send failed or the connection is missing. The body is sent
 * whole, whatever its length. */
int32_t soap_send_reply(connection_data *connection, int32_t kind, std::string_view body, int32_t status);
/* The HTTP status of the fault of code: 400 for a Sender fault, else 500. */
int32_t soap_fault_http_status(int32_t code);
/* Sends the fault of code with its HTTP status. */
int32_t soap_send_fault(connection_data *connection, int32_t code);
/* The web server's 401 Digest challenge (its keyed nonce). */
void soap_send_auth_challenge(connection_data *connection, http_handler *handler);

#endif
