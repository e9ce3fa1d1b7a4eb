/* onvif_service.h - ONVIF core services (not built yet). They sit above
 * camd_service and call it directly; the program hands their entry points
 * to the service core before it starts (service_attach_onvif). */
#ifndef ONVIF_ONVIF_SERVICE_H
#define ONVIF_ONVIF_SERVICE_H

#include <cstdint>

#include "camd/ipcam_service.h"

void onvif_hello_job();
void onvif_service_close();
void onvif_service_restart();
void onvif_set_service_enabled(int32_t flag);

/* (Re)starts the ONVIF services after a video-setting update. */
void onvif_service_init();

/* The entry points above, as the service core calls them. */
extern const service_onvif_ops onvif_service_ops;

#endif
