/* hal_osd.h - on-screen display front end (not built yet). */
#ifndef COMPONENT_HAL_OSD_H
#define COMPONENT_HAL_OSD_H

#include <cstdint>

/* One OSD window of a window-parameter record; -1 keeps a current value. */
struct hal_osd_window_param {
	int32_t id; /* 0 time, 1 name text, 2 status, 3 PTZ */
	int32_t enable;
	int32_t x;
	int32_t y;
	int32_t fg_color;
	int32_t bg_color;
	int32_t reserved;
	int32_t item_kind; /* 0 time, 1 text, 2 status, 4 PTZ */
	int32_t font_size; /* 0..3 */
	int32_t valid;     /* 1: apply this window's values */
	int32_t apply_all;
};

/* The window-parameter record of hal_osd_set_param. */
struct hal_osd_win_param {
	int32_t stream;
	hal_osd_window_param windows[4];
};
static_assert(sizeof(hal_osd_win_param) == 180);

struct nvram_client;

void hal_osd_init(nvram_client *client);
void hal_osd_refresh_osd_item(int32_t item_kind, int32_t value);
/* Passes the window layout to the OSD service as its job 4 and returns that
 * job's result; -1 if the OSD was never initialised or param is null. */
int32_t hal_osd_set_param(const hal_osd_win_param *param);
/* Start / stop jobs of the OSD service (orientation code of sensor 0). */
void hal_osd_start_service(int32_t orientation);
void hal_osd_stop_service();
void hal_osd_close();

#endif
