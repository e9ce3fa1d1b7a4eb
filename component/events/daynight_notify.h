/*
 * daynight_notify.h - the day/night switch and the components that follow
 * it.
 *
 * A switch raises trigger 15 (day/night); the listeners run once before
 * and once after it (phase 0 and 1), with the applied video setting as
 * both old and new setting, so the analyses and image services can pause
 * and retune around the change. The listeners never run during a video
 * setting update: the settings store, which owns the applied setting and
 * the lock its own listeners run under, attaches daynight_store_ops.
 * Without a store every switch only raises the trigger.
 */
#ifndef COMPONENT_DAYNIGHT_NOTIFY_H
#define COMPONENT_DAYNIGHT_NOTIFY_H

#include <cstdint>

#include "component/video_setting.h"

/* ---- the settings store's side (attached by the chip's back ends) ---- */

struct daynight_store_ops {
	/* 1 while the store is open (listeners run only then). */
	int32_t (*is_open)();
	/* 1 while a video-setting update runs (a switch then runs nothing). */
	int32_t (*is_updating)();
	/* Copies the applied setting into *copy, then takes the store's
	 * listener lock (held until unlock_listeners). */
	void (*lock_applied)(video_setting *copy);
	void (*unlock_listeners)();
};

/* Attaches the store's table (nullptr detaches). Start-up thread. */
void daynight_attach_store(const daynight_store_ops *ops);

/* ---- listeners ---- */

/* Appends a listener (in order of registration): 0, or -1 without one. */
int32_t daynight_add_listener(setting_changing_callback callback, void *user_data);
/* Forgets every listener (the store closing). */
void daynight_clear_listeners();

/* ---- switching ---- */

/* Switches to day (is_day non-zero) or night: with execute_callbacks 0 or
 * no open store only raises trigger 15; else an unforced switch to the
 * mode in force does nothing, one during a setting update waits for its
 * end (at most 30 s, then does nothing), and any other runs the listeners
 * around raising the trigger. Not from a setting-changing callback. */
void daynight_notify_switch(int32_t is_day, int32_t force, int32_t execute_callbacks);

#endif
