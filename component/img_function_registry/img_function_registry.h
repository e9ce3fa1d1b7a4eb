/*
 * img_function_registry.h - every image setting behind one number.
 *
 * Each image function (brightness, shutter, IR LED, IR-cut, ...) is served
 * by two callbacks, one reading and one writing, which its owning back end
 * installs under the function's number. Callers only ever go through img_function_set and
 * img_function_get. The registry keeps the last pair set or read for each
 * function, so an unforced set with unchanged values reaches no handler.
 *
 * One mutex guards the list and the cached pairs, and every handler runs
 * while it is held: all image-function calls of the process are serialised.
 * A handler must therefore never call back into the registry.
 */
#ifndef COMPONENT_IMG_FUNCTION_REGISTRY_H
#define COMPONENT_IMG_FUNCTION_REGISTRY_H

#include <cstdint>

/* Image-function numbers; the registry accepts 1..37 on channel 0 only. */
enum img_function_type : uint32_t {
	IMG_FUNCTION_UNKNOW = 0,
	IMG_FUNCTION_LOADIQ = 1,
	IMG_FUNCTION_MIRROR = 2,
	IMG_FUNCTION_FLIP = 3,
	IMG_FUNCTION_ROTATE = 4,
	IMG_FUNCTION_BRIGHTNESS = 5,
	IMG_FUNCTION_CONSTRAST = 6,
	IMG_FUNCTION_CONSTRAST_AUTO = 7,
	IMG_FUNCTION_HUE = 8,
	IMG_FUNCTION_SATURATION = 9,
	IMG_FUNCTION_SHARPNESS = 10,
	IMG_FUNCTION_COLORMODE = 11,
	IMG_FUNCTION_IRLED = 12,
	IMG_FUNCTION_IRLED2 = 13, /* the second IR LED key set */
	IMG_FUNCTION_IRLEDFAR = 14,
	IMG_FUNCTION_IRLEDNEAR = 15,
	IMG_FUNCTION_WHITE_LED = 16,
	IMG_FUNCTION_IRCUT = 17,
	IMG_FUNCTION_FLICKERLESS = 18,
	IMG_FUNCTION_EV = 19,
	IMG_FUNCTION_EXPOSUREMODE = 20,
	IMG_FUNCTION_WDR = 21,
	IMG_FUNCTION_SHUTTER = 22,
	IMG_FUNCTION_AGC = 23,
	IMG_FUNCTION_BLC = 24,
	IMG_FUNCTION_AWB_MODE = 25,
	IMG_FUNCTION_AWB_RGAIN = 26,
	IMG_FUNCTION_AWB_BGAIN = 27,
	IMG_FUNCTION_AWB_ONEPUSH = 28,
	IMG_FUNCTION_3DNR = 29,
	IMG_FUNCTION_SENSEUP = 30,
	IMG_FUNCTION_PIRIS_MODE = 31,
	IMG_FUNCTION_PIRIS_MIN = 32,
	IMG_FUNCTION_PIRIS_MAX = 33,
	IMG_FUNCTION_DEFOG = 34,
	IMG_FUNCTION_DCIRIS = 35,
	IMG_FUNCTION_IRIS = 36,
	IMG_FUNCTION_EIS = 37,
	IMG_FUNCTION_MAX = 38, /* first number past the accepted range */
};

/* The cached pair of a function never set or read. */
#define IMG_FUNCTION_UNSET (-99999)

/* Getter and setter alike: channel (0), type, the mode/switch and the
 * level. A setter may rewrite both; a getter writes what it can report.
 * 0 for success, anything else is the handler's own failure code. */
typedef int32_t (*img_function_handler)(int32_t channel, uint32_t type, uint32_t *nParam1, int32_t *nParam2);

/* ---- open / close ---- */

/* Creates the registry (empty) once: 0, also when it exists. */
int32_t img_function_registry_init();
/* Frees every entry and the registry; harmless when absent. Callers must
 * have left their handlers (shut-down only). */
void img_function_registry_close();

/* ---- registration ---- */

/* Installs (or replaces) the handlers of `type`; either may be null. The
 * entry is enabled and its cache reset to the unset pair. 0; -1 without a
 * registry, for a type outside 1..37 or a channel other than 0. */
int32_t img_function_register(int32_t channel, uint32_t type, img_function_handler get_handler,
			      img_function_handler set_handler);

/* ---- use ---- */

/* Sets a function. Unforced, values equal to the cached pair return 0
 * without calling the setter. Otherwise the setter runs; on 0 the pair it
 * left is cached, on failure the cache is kept and its code returned.
 * -1 without registry, for a bad type or channel, an unregistered or
 * disabled type or one without a setter. Any thread. */
int32_t img_function_set(int32_t channel, uint32_t type, uint32_t nParam1, int32_t nParam2, int32_t force);
/* Reads a function through its getter (on 0 both variables are cached) or,
 * without one, from the cache (the unset pair for a function never set).
 * -1 as for set, or for missing pointers; a getter's failure code is
 * returned unchanged and nothing cached. Any thread. */
int32_t img_function_get(int32_t channel, uint32_t type, uint32_t *nParam1, int32_t *nParam2);
/* With force, runs every setter again with its cached pair in registration
 * order; stops with -1 at a disabled entry, one without setter or a failing
 * setter. Without force nothing is called. 0 at the end of the list, and
 * for a channel above 0. */
int32_t img_function_reapply_all(int32_t channel, int32_t force);

/* ---- names ---- */

/* The printed name of a type ("UNKNOW" outside 1..37; 13 prints "IRLED"). */
const char *img_function_name(uint32_t type);

#endif
