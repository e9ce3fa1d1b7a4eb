/*
 * onvif_device.h - the device service's handlers for what the device is and
 * offers (information, WSDL address, capabilities, services, snapshot
 * address) and for its clock, zone, reboot, factory defaults, firmware
 * upgrade and discovery scopes. Each is a soap_action_handler (soap_reply.h)
 * run by the SOAP entry once the caller's level is checked.
 */
#ifndef ONVIF_ONVIF_DEVICE_H
#define ONVIF_ONVIF_DEVICE_H

#include <cstdint>

struct connection_data;
struct parser_data;
class soap_document;

#define ONVIF_DEVICE_HANDLER(name) \
	int32_t name(connection_data *connection, parser_data *request, const soap_document *doc, char *reply)

/* ---- what the device is and offers ---- */
ONVIF_DEVICE_HANDLER(Onvif_GetDeviceInformation);
ONVIF_DEVICE_HANDLER(Onvif_GetWsdlUrl);
ONVIF_DEVICE_HANDLER(Onvif_GetCapabilities);
ONVIF_DEVICE_HANDLER(Onvif_GetServices);
ONVIF_DEVICE_HANDLER(Onvif_GetServiceCapabilities);
ONVIF_DEVICE_HANDLER(Onvif_GetSnapshotUri);

/* ---- clock, system and scopes ---- */
ONVIF_DEVICE_HANDLER(Onvif_GetSystemDateAndTime);
ONVIF_DEVICE_HANDLER(Onvif_SetSystemDateAndTime);
ONVIF_DEVICE_HANDLER(Onvif_SystemReboot);
ONVIF_DEVICE_HANDLER(Onvif_SetSystemFactoryDefault);
ONVIF_DEVICE_HANDLER(Onvif_StartFirmwareUpgrade);
/* Fault 37: the device takes firmware only through StartFirmwareUpgrade's
 * upload address. */
ONVIF_DEVICE_HANDLER(Onvif_UpgradeSystemFirmware);
ONVIF_DEVICE_HANDLER(Onvif_GetScopes);
ONVIF_DEVICE_HANDLER(Onvif_SetScopes);
ONVIF_DEVICE_HANDLER(Onvif_AddScopes);
ONVIF_DEVICE_HANDLER(Onvif_RemoveScopes);

/* The manufacturer named for a WEB_LOGO value. */
const char *onvif_manufacturer(const char *web_logo);

#endif
