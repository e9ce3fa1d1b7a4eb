/*
 * Keeps one entry per image-function type, routes set and get requests to its handlers and
 * remembers the last values that succeeded. Entries can be registered and reached only between
 * init and close, and close drops them, so they must be registered again afterwards. One mutex
 * guards the record and stays held while a handler runs, so a handler must not call back into the
 * functions that lock it.
 */
#include "component/img_function_registry/img_function_registry.h"

#include <list>
#include <mutex>

namespace {

struct img_function_entry {
	uint32_t type;
	int32_t enabled;
	// The values left by the last successful handler call, or IMG_FUNCTION_UNSET after
	// registration.
	int32_t nParam1;
	int32_t nParam2;
	img_function_handler set_handler;
	img_function_handler get_handler;
};

/* The record lives for the whole process so that a caller racing a close
 * finds "absent" under the lock instead of freed memory; close only empties
 * it. std::list keeps registration order and appends in O(1). */
struct registry {
	std::mutex lock;
	bool open = false;
	std::list<img_function_entry> entries;
};

registry &g_registry()
{
	static registry r;
	return r;
}

bool type_ok(uint32_t type) { return type > IMG_FUNCTION_UNKNOW && type < IMG_FUNCTION_MAX; }

// The caller holds the lock. The pointer stays valid while entries are added, as list nodes do not
// move, but not past a close.
img_function_entry *find(registry &r, uint32_t type)
{
	for (img_function_entry &e : r.entries)
		if (e.type == type)
			return &e;
	return nullptr;
}

// Indexed by type, so the order must follow the type values; the last slot answers for types out
// of range.
constexpr const char *k_names[IMG_FUNCTION_MAX + 1] = {
	"UNKNOW",	  "LOADIQ",	"MIRROR",     "FLIP",	     "ROTATE",	   "BRIGHTNESS", "CONSTRAST",
	"CONSTRAST_AUTO", "HUE",	"SATURATION", "SHARPNESS",   "COLORMODE",  "IRLED",	 "IRLED",
	"IRLEDFAR",	  "IRLEDNEAR",	"WHITE_LED",  "IRCUT",	     "FLICKERLESS", "EV",	 "EXPOSUREMODE",
	"WDR",		  "SHUTTER",	"AGC",	      "BLC",	     "AWB_MODE",   "AWB_RGAIN",	 "AWB_BGAIN",
	"AWB_ONEPUSH",	  "3DNR",	"SENSEUP",    "PIRIS_MODE",  "PIRIS_MIN",  "PIRIS_MAX",	 "DEFOG",
	"DCIRIS",	  "IRIS",	"EIS",	      "UNKNOW",
};

} // namespace

int32_t img_function_registry_init()
{
	registry &r = g_registry();
	std::lock_guard guard(r.lock);
	r.open = true;
	return 0;
}

void img_function_registry_close()
{
	registry &r = g_registry();
	std::lock_guard guard(r.lock);
	r.entries.clear();
	r.open = false;
}

int32_t img_function_register(int32_t channel, uint32_t type, img_function_handler get_handler,
			      img_function_handler set_handler)
{
	if (!type_ok(type) || channel != 0)
		return -1;
	registry &r = g_registry();
	std::lock_guard guard(r.lock);
	if (!r.open)
		return -1;
	// Registering a type again reuses its entry and place in the order, but replaces the handlers
	// and forgets the remembered values.
	img_function_entry *e = find(r, type);
	if (!e)
		e = &r.entries.emplace_back();
	*e = {.type = type,
	      .enabled = 1,
	      .nParam1 = IMG_FUNCTION_UNSET,
	      .nParam2 = IMG_FUNCTION_UNSET,
	      .set_handler = set_handler,
	      .get_handler = get_handler};
	return 0;
}

int32_t img_function_set(int32_t channel, uint32_t type, uint32_t nParam1, int32_t nParam2, int32_t force)
{
	if (!type_ok(type))
		return -1;
	registry &r = g_registry();
	std::lock_guard guard(r.lock);
	img_function_entry *e = r.open && channel == 0 ? find(r, type) : nullptr;
	if (!e || !e->enabled || !e->set_handler)
		return -1;
	// Unless forced, a repeat of both remembered values succeeds without calling the handler.
	if (!force && static_cast<int32_t>(nParam1) == e->nParam1 && nParam2 == e->nParam2)
		return 0;
	// The handler gets copies it may change, and what it leaves is remembered. If it turns 120
	// into 100, another request for 120 calls it again, while 100 is skipped.
	uint32_t p1 = nParam1;
	int32_t p2 = nParam2;
	const int32_t result = e->set_handler(0, type, &p1, &p2);
	if (result == 0) {
		e->nParam1 = static_cast<int32_t>(p1);
		e->nParam2 = p2;
	}
	return result;
}

int32_t img_function_get(int32_t channel, uint32_t type, uint32_t *nParam1, int32_t *nParam2)
{
	if (!nParam1 || !nParam2 || !type_ok(type))
		return -1;
	registry &r = g_registry();
	std::lock_guard guard(r.lock);
	img_function_entry *e = r.open && channel == 0 ? find(r, type) : nullptr;
	if (!e || !e->enabled)
		return -1;
	// Without a get handler the remembered values are the answer, which is IMG_FUNCTION_UNSET if
	// none were stored yet.
	if (!e->get_handler) {
		*nParam1 = static_cast<uint32_t>(e->nParam1);
		*nParam2 = e->nParam2;
		return 0;
	}
	const int32_t result = e->get_handler(0, type, nParam1, nParam2);
	// A failed read leaves the remembered values as they were.
	if (result == 0) {
		e->nParam1 = static_cast<int32_t>(*nParam1);
		e->nParam2 = *nParam2;
	}
	return result;
}

// Works in registration order and stops at the first failure; entries already sent stay applied. A
// channel above 0 has nothing to reapply and succeeds.
int32_t img_function_reapply_all(int32_t channel, int32_t force)
{
	if (channel > 0)
		return 0;
	registry &r = g_registry();
	std::lock_guard guard(r.lock);
	if (!r.open)
		return -1;
	for (img_function_entry &entry : r.entries) {
		img_function_entry *e = find(r, entry.type);
		if (!e->enabled || !e->set_handler)
			return -1;
		// Without force nothing is sent; the loop then only checks that entries are enabled and
		// have a set handler.
		if (!force)
			continue;
		uint32_t p1 = static_cast<uint32_t>(e->nParam1);
		int32_t p2 = e->nParam2;
		if (e->set_handler(0, e->type, &p1, &p2) != 0)
			return -1;
		e->nParam1 = static_cast<int32_t>(p1);
		e->nParam2 = p2;
	}
	return 0;
}

const char *img_function_name(uint32_t type) { return k_names[type < IMG_FUNCTION_MAX ? type : IMG_FUNCTION_MAX]; }
