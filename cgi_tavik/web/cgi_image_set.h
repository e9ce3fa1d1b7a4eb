/*
 * cgi_image_set.h - the "image" CGI of the web pages: reads the picture
 * settings, changes them (each change stored, then pushed to the image
 * pipeline), switches day and night, edits the privacy areas and the
 * smart-IR analysis, restores groups of defaults and starts a one-push white
 * balance. Calls the service core (day/night, image quality, PTZ centre), so
 * it lives above the registry (its rows handed in through cgi_web.h).
 *
 * The value checks are pure functions so that tests and the fuzzer reach
 * them without a camera.
 */
#ifndef CGI_TAVIK_CGI_IMAGE_SET_H
#define CGI_TAVIK_CGI_IMAGE_SET_H

#include <cstdint>
#include <string>
#include <vector>

#include "cgi_tavik/cgi_tavik.h"

int32_t cgih_image(CGI_HANDLER_ARGS);

/* What the checks need to know of the camera. */
struct image_hw {
	int32_t irled_type = 0;     /* irled_get_hw_type(0) */
	int32_t white_led_type = 0; /* white_led_get_hw_type() */
	int32_t hdr = 0;            /* 1 while sensor 0 runs in HDR mode */
	int32_t light_max = -1;     /* sevent_get_light_level_max(): -1 without a sensor */
};

/* One accepted picture key: the text to store, the image function to push
 * (0 none), and the number as received for the PTZ centre's immediate job. */
struct image_change {
	const char *key = nullptr;
	std::string value;
	uint32_t function = 0;
	int32_t job = 0; /* image_job */
	int64_t number = 0;
};

enum image_job : int32_t { IMAGE_JOB_NONE, IMAGE_JOB_IRLED_FAR, IMAGE_JOB_IRLED_NEAR, IMAGE_JOB_IRCUT, IMAGE_JOB_AE };

/* Looks the picture keys up in their fixed order and checks each one given:
 * 0 with the accepted ones in *changes (keys of the other HDR set are passed
 * over), or -1 at the first refused one, whose key and value go to
 * *refused_key / *refused_value. Nothing is stored or run here. */
int32_t image_parse_keys(parser_data *request, const image_hw &hw, std::vector<image_change> *changes,
			 std::string *refused_key, std::string *refused_value);

/* Checks an orientation key's value (image.mirror, image.flip,
 * image.rotate): 0 or 1, and no mirror or flip on a PTZ model (its head
 * turns the picture, and the video setting drops both at start). 0 or -1. */
int32_t image_check_orientation(const char *key, const char *value, bool ptz_model);

/* Checks one day/night key's value (light_max as image_hw): 0 or -1. */
int32_t image_check_daynight(const char *key, const char *value, int32_t light_max);

/* Reads a privacy-area number (width/height 1..9999, start 0..9999, clean
 * 0..4, by the key's name): 0 with the number, -1 refused. */
int32_t image_privacy_number(const char *key, const char *value, int64_t *number);

/* The motion block list that selects all 240 blocks ("0v1v...239v"). */
std::string image_all_motion_blocks();

#endif
