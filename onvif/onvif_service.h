/*
 * onvif_service.h - the ONVIF services as a whole: their start, restart and
 * close, the flag that lets requests in, and the helpers every ONVIF
 * handler shares (settings, model features, the device's identity and
 * addresses, time texts and the time-zone table, scope slots, netmasks).
 *
 * Floors: onvif/ sits above camd_service and calls it (and cgi_tavik)
 * directly. Nothing below names it: camd_service reaches the life cycle
 * through service_onvif_ops, and the CGI registry reaches the request entry
 * and the time-zone label through cgi_onvif_ops (cgi_tavik/cgi_onvif_entry.h);
 * the program attaches both before the service starts.
 *
 * The life-cycle calls are serialised among themselves; the enabled flag
 * and the feature caches are atomic, the label and scope slots locked.
 */
#ifndef ONVIF_ONVIF_SERVICE_H
#define ONVIF_ONVIF_SERVICE_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "camd/ipcam_service.h"

/* ---- life cycle ---- */

/* Registers the ONVIF triggers, rebuilds what hangs on the video settings,
 * announces the device and lets requests in. */
void onvif_service_init();
/* Keeps requests out and frees the subscriptions. */
void onvif_service_close();
void onvif_service_restart();
void onvif_set_service_enabled(int32_t flag);
int32_t onvif_service_is_enabled();
void onvif_hello_job();

/* The entry points above, as the service core calls them. */
extern const service_onvif_ops onvif_service_ops;

/* Discovery messages to the WS-Discovery group when discoverable
 * (ws_discovery.cpp); the Hello job sends the Hello. */
void onvif_send_hello();
void onvif_send_bye();

/* ---- settings ---- */

/* The stored value of key ("" when it cannot be read), at most size - 1
 * characters. */
std::string onvif_setting(const char *key, int32_t size = 512);
/* The value as an integer, -1 when unreadable. */
int32_t onvif_setting_int(const char *key);
/* Stores a value (not committed): 0, else the store's error. */
int32_t onvif_setting_set(const char *key, const char *value);
int32_t onvif_setting_commit();

/* ---- identity and features ---- */

/* The 12 hexadecimal digits of ethaddr (case kept), "" when it has none. */
std::string onvif_mac_digits();
/* "00000000-0000-0000-0000-" and the MAC digits into buffer (cut to size). */
void onvif_device_uuid(char *buffer, size_t size);
int32_t onvif_feature_audio_out();
int32_t onvif_feature_audio_in();
int32_t onvif_feature_max_digital_output();
int32_t onvif_feature_max_digital_input();
/* Auto focus plus PTZ: above 0 with a PTZ service. */
int32_t onvif_feature_ptz();
int32_t onvif_feature_sd_card();
/* A card to record on is mounted now (the recordings and their index live
 * there): what the recording profile's claim rests on. */
bool onvif_has_recording_storage();
int32_t onvif_is_video_rotated();
int32_t onvif_count_enabled_profiles();
int32_t onvif_is_day_mode();

/* ---- addresses and texts ---- */

/* The device's IPv4 address (eth0's with DHCP, else ip.address) and
 * http.port. */
void onvif_get_ip_and_port(std::string *address, std::string *port);
/* "http://ADDRESS[:PORT]/" + path (the port only when it is not 80). */
std::string onvif_make_http_url(const char *path);
/* model.name or device.name, URL-encoded. */
std::string onvif_scope_model_text();
std::string onvif_scope_device_name_text();
/* The non-empty scope slots in order, each followed by a blank. */
std::string onvif_extra_scopes_text();
/* "YYYY-MM-DDThh:mm:ssZ" of seconds since the epoch. */
std::string onvif_utc_text(time_t seconds);
/* digits lowercase hexadecimal digits (even count) from the kernel's
 * random source: for names a client must not guess. */
std::string onvif_random_hex(size_t digits);
/* The current UTC time and that plus seconds as texts: the current time. */
time_t onvif_format_utc_times(int64_t seconds, std::string *now_text, std::string *later_text);
/* 1 and the bounds when key holds "<min,max,default>", else 0. */
int32_t onvif_get_nvram_range(const char *key, int32_t *minimum, int32_t *maximum);

/* ---- scope slots (0: SetScopes, 1..7: AddScopes) ---- */

#define ONVIF_SCOPE_SLOTS 8
#define ONVIF_SCOPE_MAX 199
std::string onvif_scope_slot(int32_t slot);
void onvif_set_scope_slot(int32_t slot, const std::string &text);
void onvif_clear_scope_slots();
/* Puts text into the lowest empty slot of 1..7; dropped when all are used
 * or when a slot holds it already (ignoring case). */
void onvif_add_scope(const char *text);
/* Clears the first slot whose text equals text, ignoring case: whether one
 * did. */
bool onvif_remove_scope(const char *text);

/* ---- time zones ---- */

/* The POSIX TZ text of a fixed offset east of UTC: "UTC0", "UTC-8",
 * "UTC-5:30", "UTC3". */
std::string onvif_posix_tz_of_offset(int32_t seconds_east);

struct onvif_timezone_entry {
	const char *offset; /* hours west of UTC, POSIX sign, optional ":MM" */
	const char *label;  /* "UTC+08:00" */
	const char *zone;   /* under /usr/share/zoneinfo */
	const char *posix;  /* POSIX TZ string */
};
/* 91 rows and a final row of nullptrs; lookups take the first match. */
extern const onvif_timezone_entry onvif_timezone_table[];

const char *onvif_tz_olson_by_offset(const char *offset);
const char *onvif_tz_olson_by_label(const char *label);
const char *onvif_tz_olson_by_posix(const char *posix);
const char *onvif_tz_label_by_olson(const char *zone);
/* The first run of "+-0123456789:" outside angle brackets (CST-8: "-8",
 * <+08>-8: "-8", GMT+08:00: "+08:00"), "" for none. */
std::string onvif_tz_extract_offset(const char *tz);
/* The label GetSystemDateAndTime shows. */
std::string onvif_timezone_label();
void onvif_set_timezone_label(const std::string &label);
/* The label of time.ntp_timezone's row, "GMT 08:00" when it has none. */
void onvif_update_timezone_label();

/* ---- netmasks and texts ---- */

int32_t onvif_netmask_to_prefix(const char *mask);
std::string onvif_prefix_to_netmask(int32_t prefix);
void onvif_str_toupper(char *text);

/* ---- test hooks ---- */

/* The store behind onvif_setting* (nullptr: the service's configuration
 * client). */
struct onvif_store_ops {
	int32_t (*get)(const char *key, char *buffer, int32_t size);
	int32_t (*set)(const char *key, const char *value);
	int32_t (*commit)();
};
void onvif_test_set_store(const onvif_store_ops *ops);

#endif
