/*
 * timer.h - event timers: count-downs that rules start (action "timer") and
 * test (trigger type 8). When timer i runs out, trigger (8, i) turns 1 for
 * a moment and back to 0; while it runs, the trigger is re-reported once
 * per pass so that subscribers see the time left.
 */
#ifndef COMPONENT_TIMER_H
#define COMPONENT_TIMER_H

#include <cstdint>

/* Trigger type the timers report as. */
#define TIMER_TRIGGER_TYPE 8

/* One timer as the status query copies it. */
struct timer_status {
	int64_t duration; /* ms, > 0 while running */
	int64_t deadline; /* monotonic microseconds, 0 idle */
};

/* ---- open / close ---- */

/* Creates `count` idle timers and the thread "timer_monitor". 0, also when
 * present; -1 for count <= 0 or when the thread cannot start. */
int32_t timer_init(int32_t count);
/* Stops the thread and frees the timers. */
void timer_close();

/* ---- control ---- */

/* Starts timer `index` for `milliseconds` from now (a running one restarts);
 * 0 or less stops it and reports (8, index) as 0 at once. 0; -1 for a bad
 * index or without timers. Any thread. */
int32_t timer_set_countdown(int32_t index, int64_t milliseconds);

/* ---- queries ---- */

/* Copies the first min(length, count) timers. 0; -1 without timers, array
 * or for length <= 0. */
int32_t timer_get_status_list(timer_status *list, int32_t length);
/* Whole milliseconds left (0 when idle or past due); -1 for a bad index or
 * without timers. Takes no lock of the module (safe from the trigger
 * notify path, which runs while the monitor holds its mutex). */
int64_t timer_get_remaining_ms(int32_t index);

#endif
