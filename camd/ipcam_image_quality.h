/*
 * ipcam_image_quality.h - stored image settings turned into image-function
 * calls.
 *
 * When the video centre starts, this module fills the registry
 * (component/img_function_registry/img_function_registry.h): first the rows of one table of image
 * parameter back ends, then one row per light output the model carries.
 * Syncing a function means reading its stored keys (the variant for the
 * current phase of the day, the HDR variant when HDR mode 1 runs) and
 * pushing them with force. Video changes and phase changes re-push a fixed
 * list of thirty functions whose order depends on the phase. The module
 * also renders the shutter choices of the web pages as JSON.
 */
#ifndef CAMD_IPCAM_IMAGE_QUALITY_H
#define CAMD_IPCAM_IMAGE_QUALITY_H

#include <cstdint>
#include <span>
#include <string>

#include "component/img_function_registry/img_function_registry.h"

struct nvram_client;
struct video_setting;

/* One handler pair the start installs. */
struct img_quality_handler_row {
	uint32_t type;
	img_function_handler get;
	img_function_handler set;
};

/* The stream-setting file whose "shutter_range_info" section lists the
 * shutter modes. */
#define IMG_QUALITY_SHUTTER_FILE "/etc/ipcam/stream_setting/common.conf"

/* ---- open / close ---- */

/* Once per start: opens the registry and the three light-output drivers,
 * then fills the registry from img_quality_image_handlers (in its order)
 * and from the outputs the digital-I/O engine knows. Repeated calls change
 * nothing. Always 0. Video centre's start only. */
int32_t img_quality_init(nvram_client *client);
/* Frees the light-output records and closes the registry. */
void img_quality_close();

/* ---- synchronisation ---- */

/* Reads the keys of function `type` and sets it, forced; no result (a
 * refused or failing set is retried by the next synchronisation). Any
 * thread. Without settings (both null) the call counts as a web or ONVIF
 * change. */
void sync_to_img_quality(uint32_t type, const video_setting *old_setting, const video_setting *new_setting);
/* Setting-changing callback (video settings and day/night switches): in
 * phase 1 runs the day or the night order once per sensor of the new
 * setting; phase 0 does nothing. */
void img_quality_update_service_callback(const video_setting *old_setting, const video_setting *new_setting,
					 int32_t phase, void *user_data);

/* ---- shutter modes ---- */

/* The JSON list of shutter modes of the running TV system, whole whatever
 * its length (labels JSON-escaped). Empty list for an unknown TV system. */
std::string img_quality_get_shutter_list();

/* ---- tables ---- */

/* The image parameter handler pairs, in the order they are installed. */
std::span<const img_quality_handler_row> img_quality_image_handlers();
/* The day and the night re-apply orders (30 functions each). */
std::span<const uint32_t> img_quality_day_order();
std::span<const uint32_t> img_quality_night_order();

/* ---- test hooks ---- */

/* How keys are read: 0 with the value's text in buffer, else missing. */
typedef int32_t (*img_quality_key_reader)(const char *key, char *buffer, int32_t size);
/* Replaces the configuration reader (null: the configuration client). */
void img_quality_set_key_reader(img_quality_key_reader reader);
/* The pair function `type` is set with by day or by night, HDR mode
 * `hdr_mode`, TV system `tv_system` of the new setting (-1 without one);
 * `lparam2` gets the text read for the second value. 0 when there is
 * something to set, -1 when nothing is set for this type. */
int32_t img_quality_read_function(uint32_t type, int32_t is_day, int32_t hdr_mode, int32_t tv_system,
				  uint32_t *nParam1, int32_t *nParam2, std::string *lparam2);
/* A configuration key's text through the reader above; empty when
 * missing. Any thread. */
std::string img_quality_read_key(const char *key);
/* The shutter list of a stream-setting file for TV system 0 (NTSC) or 1
 * (PAL); anything else gives the empty list. */
std::string img_quality_build_shutter_list(const char *path, int32_t tv_system);

#endif
