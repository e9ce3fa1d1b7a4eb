/*
 * onvif_deviceio.h - digital inputs and relay outputs for the device and
 * deviceIO services: their listing, the inputs' idle state (handed to the
 * digital I/O engine as the input's working mode), the relays' settings
 * (kept in the profile model only) and switching a relay.
 *
 * Answers carry the "tmd" prefix for deviceIO requests, else "tds".
 */
#ifndef ONVIF_ONVIF_DEVICEIO_H
#define ONVIF_ONVIF_DEVICEIO_H

#include <cstdint>

struct connection_data;
struct parser_data;
class soap_document;

/* The digital I/O engine's trigger type of relay outputs. */
#define ONVIF_RELAY_TRIGGER 200
/* Inputs and relays the answers list (always this many entries). */
#define ONVIF_LISTED_INPUTS 4
#define ONVIF_LISTED_RELAYS 2

#define ONVIF_DEVICEIO_HANDLER(name) \
	int32_t name(connection_data *connection, parser_data *request, const soap_document *doc, char *reply)

ONVIF_DEVICEIO_HANDLER(Onvif_GetDigitalInputs);
ONVIF_DEVICEIO_HANDLER(Onvif_GetDigitalInputConfigurationOptions);
ONVIF_DEVICEIO_HANDLER(Onvif_SetDigitalInputConfgurations);
ONVIF_DEVICEIO_HANDLER(Onvif_GetRelayOutputs);
ONVIF_DEVICEIO_HANDLER(Onvif_SetRelayOutputSettings);
ONVIF_DEVICEIO_HANDLER(Onvif_SetRelayOutputState);
ONVIF_DEVICEIO_HANDLER(Onvif_GetRelayOutputOptions);

#endif
