/*
 * onvif_device.h - the device service's handlers for what the device is and
 * offers (information, WSDL address, capabilities, services, snapshot
 * address) and for its clock, zone, reboot, factory defaults, firmware
 * upgrade and discovery scopes. Each is a soap_action_handler (soap_call.h)
 * run by the SOAP entry once the caller's level is checked.
 */
#ifndef ONVIF_ONVIF_DEVICE_H
#define ONVIF_ONVIF_DEVICE_H

#include <cstdint>

#include "onvif/soap_call.h"

/* ---- what the device is and offers ---- */
int32_t Onvif_GetDeviceInformation(soap_call &call);
int32_t Onvif_GetWsdlUrl(soap_call &call);
int32_t Onvif_GetCapabilities(soap_call &call);
int32_t Onvif_GetServices(soap_call &call);
int32_t Onvif_GetServiceCapabilities(soap_call &call);
int32_t Onvif_GetSnapshotUri(soap_call &call);

/* ---- clock, system and scopes ---- */
int32_t Onvif_GetSystemDateAndTime(soap_call &call);
int32_t Onvif_SetSystemDateAndTime(soap_call &call);
int32_t Onvif_SystemReboot(soap_call &call);
int32_t Onvif_SetSystemFactoryDefault(soap_call &call);
int32_t Onvif_StartFirmwareUpgrade(soap_call &call);
/* Fault 37: the device takes firmware only through StartFirmwareUpgrade's
 * upload address. */
int32_t Onvif_UpgradeSystemFirmware(soap_call &call);
int32_t Onvif_GetScopes(soap_call &call);
int32_t Onvif_SetScopes(soap_call &call);
int32_t Onvif_AddScopes(soap_call &call);
int32_t Onvif_RemoveScopes(soap_call &call);

/* The manufacturer named for a WEB_LOGO value. */
const char *onvif_manufacturer(const char *web_logo);

#endif
