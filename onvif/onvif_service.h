/* onvif_service.h - ONVIF core services (not built yet, but for the address
 * lookup the service core needs). */
#ifndef ONVIF_ONVIF_SERVICE_H
#define ONVIF_ONVIF_SERVICE_H

#include <cstdint>

/* Writes the IPv4 address of the interface, dotted, into output (at least 16
 * bytes): 0, or negative (output untouched) when it has none. */
int32_t get_ip_by_interface(const char *interface_name, char *output);
void onvif_hello_job();
void onvif_service_close();
void onvif_service_restart();
void onvif_set_service_enabled(int32_t flag);

/* (Re)starts the ONVIF services after a video-setting update. */
void onvif_service_init();

#endif
