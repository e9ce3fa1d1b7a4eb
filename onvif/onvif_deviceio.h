/*
 * onvif_deviceio.h - digital inputs and relay outputs for the device and
 * deviceIO services: their listing, the inputs' idle state (handed to the
 * digital I/O engine as the input's working mode), the relays' settings
 * (kept in the profile model only) and switching a relay. The lists hold
 * the inputs and relays the model has (the profile model's records with a
 * token), as many as the capabilities count; an idle state is "open" or
 * "closed", and a request that names an unknown input or another state
 * changes nothing.
 *
 * Answers carry the "tmd" prefix for deviceIO requests, else "tds".
 */
#ifndef ONVIF_ONVIF_DEVICEIO_H
#define ONVIF_ONVIF_DEVICEIO_H

#include <cstdint>
#include "onvif/soap_call.h"

struct connection_data;
struct parser_data;
class soap_document;

/* The digital I/O engine's trigger type of relay outputs. */
#define ONVIF_RELAY_TRIGGER 200

int32_t Onvif_GetDigitalInputs(soap_call &call);
int32_t Onvif_GetDigitalInputConfigurationOptions(soap_call &call);
int32_t Onvif_SetDigitalInputConfgurations(soap_call &call);
int32_t Onvif_GetRelayOutputs(soap_call &call);
int32_t Onvif_SetRelayOutputSettings(soap_call &call);
int32_t Onvif_SetRelayOutputState(soap_call &call);
int32_t Onvif_GetRelayOutputOptions(soap_call &call);

#endif
